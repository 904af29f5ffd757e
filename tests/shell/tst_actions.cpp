// The command-line actions of a service program, run as the real program: install, uninstall,
// status and stop through systemctl, and the choice of the action.
#include "shellfixture.h"

#include <QRegularExpression>
#include <QSettings>
#include <QtTest>

#include <sys/stat.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Compared byte for byte with the installed file, so the order of the lines and the final line
// break count too.
const QByteArray ExpectedEnvironment =
    "QT_QPA_PLATFORM=offscreen\n"
    "LD_LIBRARY_PATH=/usr/local/lib64/quv\n"
    "TNS_ADMIN=/usr/local/lib/oracle/instantclient_12_1/network/admin\n"
    "QUV_DEBUG_FW=false\n"
    "QUV_DEBUG_SQLPROXY_SOCKET=false\n"
    "QUV_DEBUG_WEBSOCKET=false\n"
    "QUV_DEBUG_HTTP_SERVER=false\n"
    "OCI_DEBUG=false\n"
    "QUV_MOBILE_DISK_ROOT_PATH=/quvtraffic/quvmobileservice/documentroot\n";

// Keys without a value keep the blank after the equals sign; an editor that strips trailing blanks
// would break the comparison.
const QByteArray ExpectedCommonSettings =
    "companiesCount = 1\n"
    "connectionName = Services\n"
    "connectionId = Services\n"
    "dbName = \n"
    "dbType = \n"
    "host = \n"
    "password = \n"
    "port = \n"
    "username = \n"
    "valuesCount = 0\n"
    "passwordValuesCount = 0\n"
    "dbParamsCount = 0\n"
    "passwordDbParamsCount = 0\n"
    "notificationReceiverEmail = \n"
    "notificationSenderEmail = \n"
    "statusRefreshInterval = \n"
    "serviceRefreshInterval = \n"
    "endpoint = https://agency.quvzarn.com/endpoint\n"
    "servicesMode = single\n"
    "envCount = \n"
    "passwordEnvCount = \n"
    "contactCount = 0\n"
    "contactGroupCount = 0\n"
    "language = en\n"
    "smtpUseSSL = false\n"
    "useProxy = false\n"
    "logLevel = Debug\n"
    "connectionStatus = 2\n";

const QByteArray Loaded = "  Loaded: loaded (/usr/lib/systemd/system/quvmessengerservice.service; disabled)\n";
const QByteArray NotFound = "  Loaded: not-found (Reason: Unit quvmessengerservice.service not found.)\n";

// Only the description and the program path vary. The path is canonical, with symbolic links
// resolved, whereas the installer's message and its ProgramPath entry are compared with the merely
// absolute path.
QByteArray unitText(const QString &description)
{
    return "[Unit]\n"
           "Description=" + description.toUtf8() + "\n"
           "After=network.target\n"
           "\n"
           "[Service]\n"
           "Type=forking\n"
           "#EnvironmentFile=/etc/sysconfig/xxx\n"
           "EnvironmentFile=/etc/quvzarn/env.txt\n"
           "ExecStart=" + QFileInfo(ShellFixture::program()).canonicalFilePath().toUtf8() + "\n"
           "LimitNOFILE=50000\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// The settings are opened anew for each call, since another process wrote them. The group is the
// service name, as in "Night Mailer/DisplayName"; a missing entry gives an invalid QVariant, which
// install_unitNotWritable() relies on.
QVariant systemSetting(const QString &group, const QString &key)
{
    QSettings settings(QSettings::SystemScope, QStringLiteral("QuvZarn"), QStringLiteral("Services"));
    return settings.value(group + QLatin1Char('/') + key);
}

} // namespace

// Qt Test calls init() and cleanup() around every data row, not just around every function, so
// files, answers and recorded calls never carry over from one row to the next. What a test needs
// beforehand it must therefore set up itself, before it runs the program.
class tst_Actions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void install_data();
    void install();
    void install_keepsExistingFiles();
    void install_alreadyInstalled();
    void install_unitNotWritable();
    void uninstall_data();
    void uninstall();
    void status_data();
    void status();
    void status_withoutSystemctl();
    void stop_data();
    void stop();
    void firstActionWins();
    void rejectedCommandLine();
    void firstLogFollowsNoLink_data();
    void firstLogFollowsNoLink();

private:
    ShellFixture f;
};

void tst_Actions::init()
{
    QString error;
    // A failure here makes Qt Test skip the test function, so no test runs on folders that were
    // not reset.
    if (!f.init(&error))
        QFAIL(qPrintable(error));
}

void tst_Actions::cleanup()
{
    f.cleanup();
}

void tst_Actions::install_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("umask");
    QTest::newRow("default name") << QStringList{QStringLiteral("-i")} << ShellFixture::serviceName() << 022;
    QTest::newRow("name option") << QStringList{QStringLiteral("-name"), QStringLiteral("Night Mailer"), QStringLiteral("-i")}
                                 << QStringLiteral("Night Mailer") << 022;
    // The default files still go to the one settings folder, whatever the home.
    QTest::newRow("home option") << QStringList{QStringLiteral("-home"), QStringLiteral("second"), QStringLiteral("-i")}
                                 << ShellFixture::serviceName() << 022;
    // The settings files come to hold passwords: an installer's open umask opens nothing.
    QTest::newRow("umask 0") << QStringList{QStringLiteral("-i")} << ShellFixture::serviceName() << 0;
}

void tst_Actions::install()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, name);
    QFETCH(int, umask);
    // Shows that the folders really start empty; otherwise files left from an earlier run could
    // satisfy the comparisons below.
    QVERIFY(!QFileInfo::exists(QStringLiteral("/etc/quvzarn/env.txt")));

    // The program inherits the mask of this process. It is restored before the first check,
    // because a failing QVERIFY or QCOMPARE returns at once and would leave the changed mask to
    // the tests that follow.
    const mode_t saved = ::umask(mode_t(umask));
    const ShellFixture::Result result = f.run(arguments);
    ::umask(saved);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    const QString path = QFileInfo(ShellFixture::program()).absoluteFilePath();
    QCOMPARE(QString::fromLocal8Bit(result.out),
             QStringLiteral("The service %1 has been installed under: %2\n").arg(name, path));
    QCOMPARE(ShellFixture::readFile(ShellFixture::unitFile()), unitText(name));
    QCOMPARE(ShellFixture::readFile(QStringLiteral("/etc/quvzarn/env.txt")), ExpectedEnvironment);
    QCOMPARE(ShellFixture::readFile(QStringLiteral("/etc/quvzarn/quvservices.ini")), ExpectedCommonSettings);
    // The wanted mode does not depend on the mask. A file created with the usual 0666 would end as
    // 0644 under umask 022 and as 0666 under umask 0, so both kinds of row would catch it. The
    // 07777 also covers the set-id and sticky bits.
    for (const char *file : {"/etc/quvzarn/env.txt", "/etc/quvzarn/quvservices.ini"}) {
        struct stat info {};
        QCOMPARE(::stat(file, &info), 0);
        QCOMPARE(int(info.st_mode & 07777), 0600);
    }
    // entryList() sorts by name, hence the order of the expected list. An additional visible file
    // in the folder would fail the test too; hidden ones are not listed.
    QCOMPARE(QDir(QStringLiteral("/etc/quvzarn")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             (QStringList{QStringLiteral("env.txt"), QStringLiteral("quvcrypt.key"), QStringLiteral("quvservices.ini")}));
    // A cipher key of this installation's own, closed to everyone but the service's user.
    const QByteArray key = ShellFixture::readFile(QStringLiteral("/etc/quvzarn/quvcrypt.key")).trimmed();
    // 64 lowercase hexadecimal digits stand for 32 bytes; the line break at the end of the file
    // was trimmed off before.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(QString::fromLatin1(key)).hasMatch());
    QVERIFY(!key.startsWith("ced971075fe499d8"));
    struct stat info {};
    QCOMPARE(::stat("/etc/quvzarn/quvcrypt.key", &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
    QCOMPARE(info.st_uid, ::getuid());
    // The name option changes the group but not the value: for "Night Mailer" the entry "Night
    // Mailer/DisplayName" still holds the default service name.
    QCOMPARE(systemSetting(name, QStringLiteral("DisplayName")).toString(), ShellFixture::serviceName());
    QCOMPARE(systemSetting(name, QStringLiteral("ProgramPath")).toString(), path);
    // Installing only asks systemd; it enables, starts and reloads nothing.
    QCOMPARE(f.calls(), QStringList{QStringLiteral("status quvmessengerservice.service")});
}

void tst_Actions::install_keepsExistingFiles()
{
    // writeFile() creates no folders and reports no error, so without this step the three files
    // would silently be missing and the installer would write its own.
    QVERIFY(QDir().mkpath(QStringLiteral("/etc/quvzarn")));
    ShellFixture::writeFile(QStringLiteral("/etc/quvzarn/env.txt"), "OWN=1\n");
    ShellFixture::writeFile(QStringLiteral("/etc/quvzarn/quvservices.ini"), "host = db.local\n");
    // This has the same form as a generated key, so the comparison after the run shows whether it
    // was replaced by another one.
    const QByteArray ownKey = QByteArray(64, 'b') + '\n';
    ShellFixture::writeFile(QStringLiteral("/etc/quvzarn/quvcrypt.key"), ownKey);

    const ShellFixture::Result result = f.run({QStringLiteral("-i")});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(ShellFixture::readFile(QStringLiteral("/etc/quvzarn/quvcrypt.key")), ownKey);
    QCOMPARE(ShellFixture::readFile(QStringLiteral("/etc/quvzarn/env.txt")), QByteArray("OWN=1\n"));
    QCOMPARE(ShellFixture::readFile(QStringLiteral("/etc/quvzarn/quvservices.ini")), QByteArray("host = db.local\n"));
    // Files already present hold back only their own defaults; the unit is still written.
    QCOMPARE(ShellFixture::readFile(ShellFixture::unitFile()), unitText(ShellFixture::serviceName()));
}

void tst_Actions::install_alreadyInstalled()
{
    QVERIFY(f.run({QStringLiteral("-i")}).exitCode == 0);
    // The unit and the settings left by the first run are changed, so that it shows which of the
    // two a second run writes again.
    ShellFixture::writeFile(ShellFixture::unitFile(), "edited by hand\n");
    // The temporary object is destroyed at the end of the statement, which writes the emptied
    // settings to disk before the program starts.
    QSettings(QSettings::SystemScope, QStringLiteral("QuvZarn"), QStringLiteral("Services")).clear();
    f.answer(QStringLiteral("status"), Loaded);

    const ShellFixture::Result result = f.run({QStringLiteral("-i")});
    QCOMPARE(result.exitCode, 0);
    // Already being installed counts as success, yet the message goes to the error stream and the
    // normal output stays empty.
    QCOMPARE(result.err, QByteArray("The service Quv Zarn Messenger Service is already installed\n"));
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(ShellFixture::readFile(ShellFixture::unitFile()), QByteArray("edited by hand\n"));
    // The entry cleared above is back: a repeated installation renews the settings even though it
    // leaves the unit alone.
    QCOMPARE(systemSetting(ShellFixture::serviceName(), QStringLiteral("DisplayName")).toString(),
             ShellFixture::serviceName());
}

void tst_Actions::install_unitNotWritable()
{
    // Makes writing fail even for root, which file permissions would not do. A remount needs the
    // folder to be a mount point of its own, and the private mount namespace keeps the change away
    // from the host.
    QVERIFY(::mount(nullptr, "/usr/lib/systemd/system", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);

    const ShellFixture::Result result = f.run({QStringLiteral("-i")});
    // An exit status keeps only the low eight bits, so -1 arrives here as 255.
    QCOMPARE(result.exitCode, 255);
    // The second line says which file could not be written and why.
    QCOMPARE(result.err, "The service Quv Zarn Messenger Service could not be installed\n"
                         + QFile::encodeName(ShellFixture::unitFile()) + ": Read-only file system\n");
    // A failed installation must leave no entry behind that would name a service without a unit.
    QVERIFY(!systemSetting(ShellFixture::serviceName(), QStringLiteral("DisplayName")).isValid());
}

void tst_Actions::uninstall_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<bool>("unitFile");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<QStringList>("calls");
    const QString status = QStringLiteral("status quvmessengerservice.service");
    // Only this row expects a daemon-reload: systemd has to forget the unit after its file was
    // removed.
    QTest::newRow("installed") << Loaded << true << 0
                               << QByteArray("The service Quv Zarn Messenger Service has been uninstalled.\n") << QByteArray()
                               << QStringList{status, QStringLiteral("daemon-reload")};
    QTest::newRow("not installed") << NotFound << false << 0
                                   << QByteArray() << QByteArray("The service Quv Zarn Messenger Service is not installed\n")
                                   << QStringList{status};
    // systemd still knows the unit whose file is gone: nothing to remove, nothing reloaded.
    QTest::newRow("unit file gone") << Loaded << false << 255
                                    << QByteArray()
                                    << "The service Quv Zarn Messenger Service could not be uninstalled\n"
                                       + QFile::encodeName(ShellFixture::unitFile()) + ": No such file or directory\n"
                                    << QStringList{status};
}

void tst_Actions::uninstall()
{
    QFETCH(QByteArray, status);
    QFETCH(bool, unitFile);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QFETCH(QStringList, calls);
    // The file and systemd's answer are set independently, which makes the row possible where
    // systemd knows a unit that has no file.
    if (unitFile)
        ShellFixture::writeFile(ShellFixture::unitFile(), unitText(ShellFixture::serviceName()));
    QVERIFY(QDir().mkpath(QStringLiteral("/etc/quvzarn")));
    ShellFixture::writeFile(QStringLiteral("/etc/quvzarn/env.txt"), ExpectedEnvironment);
    f.answer(QStringLiteral("status"), status);

    const ShellFixture::Result result = f.run({QStringLiteral("-u")});
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.out, out);
    QCOMPARE(result.err, err);
    QCOMPARE(f.calls(), calls);
    // Holds for every row, as the file was either removed or never there.
    QVERIFY(!QFileInfo::exists(ShellFixture::unitFile()));
    // Uninstalling leaves the settings alone.
    QVERIFY(QFileInfo::exists(QStringLiteral("/etc/quvzarn/env.txt")));
}

void tst_Actions::status_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("systemctlExit");
    QTest::addColumn<QByteArray>("state");
    // The three bytes are the UTF-8 form of the round bullet before the unit name. They make the
    // output start as systemctl's does, with a line that is neither Loaded: nor Active:.
    const QByteArray head = "\xe2\x97\x8f quvmessengerservice.service - Quv Zarn Messenger Service\n";
    QTest::newRow("running") << head + Loaded + "  Active: active (running) since Mon 2024-01-08 10:00:00 CET; 2h ago\n" << 0
                             << QByteArray("is installed and running\n\n");
    QTest::newRow("exited") << head + Loaded + "  Active: active (exited)\n" << 0 << QByteArray("is installed and running\n\n");
    QTest::newRow("activating") << head + Loaded + "  Active: activating (start)\n" << 3
                                << QByteArray("is installed and not running\n\n");
    QTest::newRow("deactivating") << head + Loaded + "  Active: deactivating (stop-sigterm)\n" << 3
                                  << QByteArray("is installed and not running\n\n");
    // "inactive" contains "active", so a plain search for that word would report this unit as
    // running.
    QTest::newRow("inactive") << head + Loaded + "  Active: inactive (dead)\n" << 3
                              << QByteArray("is installed and not running\n\n");
    QTest::newRow("not found") << NotFound + "  Active: inactive (dead)\n" << 4
                               << QByteArray("is not installed and not running\n\n");
    QTest::newRow("no output") << QByteArray() << 4 << QByteArray("is not installed and not running\n\n");
    // Only the first Loaded: and Active: lines count, and only at the start of a line.
    QTest::newRow("first line decides") << head + "  Note: Active: active\n" + NotFound + Loaded
                                               + "  Active: failed (Result: exit-code)\n  Active: active (running)\n"
                                        << 3 << QByteArray("is not installed and not running\n\n");
}

void tst_Actions::status()
{
    QFETCH(QByteArray, output);
    QFETCH(int, systemctlExit);
    QFETCH(QByteArray, state);
    f.answer(QStringLiteral("status"), output, systemctlExit);

    const ShellFixture::Result result = f.run({QStringLiteral("-s")});
    // The program reports success for every state, also where systemctl itself returned 3 or 4;
    // the state is told in the text alone.
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(QString::fromLocal8Bit(result.out),
             QStringLiteral("The service\n\tQuv Zarn Messenger Service\n\t%1\n\n").arg(ShellFixture::program())
                 + QString::fromLatin1(state));
    // One question each, both to systemd; the control socket is not asked.
    QCOMPARE(f.calls(), (QStringList{QStringLiteral("status quvmessengerservice.service"),
                                     QStringLiteral("status quvmessengerservice.service")}));
}

void tst_Actions::status_withoutSystemctl()
{
    QProcessEnvironment env = f.environment();
    // This replaces the search path instead of extending it. The test's folder has an entry named
    // systemctl, but it is the subfolder made by the fixture, which cannot be executed, so the
    // start of the command fails.
    env.insert(QStringLiteral("PATH"), f.dir());
    const ShellFixture::Result result = f.run({QStringLiteral("-s")}, env);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.out.endsWith("is not installed and not running\n\n"), result.out.constData());
    // The reason goes to the first log, which lies in the test's folder because environment()
    // points TMPDIR there; the user just sees a service that is not installed.
    QVERIFY(ShellFixture::readFile(f.firstLog()).contains("QUVServiceControllerPrivate::systemctlStatus: failed to start"));
}

void tst_Actions::stop_data()
{
    QTest::addColumn<QByteArray>("statusBefore");
    QTest::addColumn<QByteArray>("statusAfter");
    QTest::addColumn<int>("stopExit");
    QTest::addColumn<int>("exitCode");
    const QByteArray active = Loaded + "  Active: active (running)\n";
    QTest::newRow("stopped") << active << QByteArray(Loaded + "  Active: inactive (dead)\n") << 0 << 0;
    QTest::newRow("still stopping") << active << QByteArray(Loaded + "  Active: deactivating (stop-sigterm)\n") << 0 << 0;
    // systemctl's own exit code is not examined; the state one second later decides.
    QTest::newRow("unit gone meanwhile") << active << QByteArray(NotFound) << 5 << 0;
    // The only row where a stop is requested and fails: systemctl returns 0, but the second status
    // still says active, so the program returns 1.
    QTest::newRow("still active") << active << active << 0 << 1;
    // Nothing ran, neither under systemd nor on the control socket: nothing was stopped.
    QTest::newRow("not running") << QByteArray(Loaded + "  Active: inactive (dead)\n") << QByteArray() << 0 << 1;
    QTest::newRow("unit not loaded") << QByteArray(NotFound) << QByteArray() << 5 << 1;
}

void tst_Actions::stop()
{
    QFETCH(QByteArray, statusBefore);
    QFETCH(QByteArray, statusAfter);
    QFETCH(int, stopExit);
    QFETCH(int, exitCode);
    f.answer(QStringLiteral("stop"), QByteArray(), stopExit);
    // The answers are numbered because the same question must get different replies before and
    // after the stop. In rows where nothing is active the second one is never fetched.
    f.answer(QStringLiteral("status"), 1, statusBefore);
    f.answer(QStringLiteral("status"), 2, statusAfter);

    const ShellFixture::Result result = f.run({QStringLiteral("-t")});
    QCOMPARE(result.exitCode, exitCode);
    // "Active: inactive" does not contain "Active: active", so this is true just for the rows that
    // start with a running unit.
    const bool wasActive = statusBefore.contains("Active: active");
    QStringList calls{QStringLiteral("status quvmessengerservice.service")};
    // A running unit leads to three calls, status, stop and status; otherwise the first status is
    // the only one.
    if (wasActive)
        calls << QStringLiteral("stop quvmessengerservice.service") << QStringLiteral("status quvmessengerservice.service");
    QCOMPARE(f.calls(), calls);
    // The two kinds of failure are told apart. "still active" leaves the line in the log, while
    // "not running" also returns 1 but writes its message to the error stream and no such line to
    // the log.
    QCOMPARE(ShellFixture::readFile(f.firstLog()).contains("The service could not be stopped."), wasActive && exitCode != 0);
    QCOMPARE(result.err.contains("is not running"), !wasActive);
}

void tst_Actions::firstActionWins()
{
    ShellFixture::writeFile(ShellFixture::unitFile(), "x");
    f.answer(QStringLiteral("status"), NotFound);
    // The order on the command line does not decide: -s comes first, yet the uninstallation runs.
    // Its message is on the error stream, the normal output has no status text, and there is one
    // systemctl call where a status action makes two.
    const ShellFixture::Result result = f.run({QStringLiteral("-s"), QStringLiteral("-u")});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QByteArray("The service Quv Zarn Messenger Service is not installed\n"));
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(f.calls().size(), 1);
}

void tst_Actions::rejectedCommandLine()
{
    // The option lacks its value. The program then ends with 0 before it creates a log, starts the
    // service or calls systemctl.
    const ShellFixture::Result result = f.run({QStringLiteral("-name")});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QVERIFY(!QFileInfo::exists(f.firstLog()));
    QVERIFY(f.trace().isEmpty());
    QVERIFY(f.calls().isEmpty());
}

void tst_Actions::firstLogFollowsNoLink_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("symbolic link") << QStringLiteral("symlink");
    QTest::newRow("hard link") << QStringLiteral("hardlink");
}

// The first log lies in the temporary folder, where anybody may lay a link to a file of ours.
void tst_Actions::firstLogFollowsNoLink()
{
    QFETCH(QString, kind);
    // The file lies in the same folder as the log, hence on the same file system, which a hard
    // link requires.
    const QString victim = f.dir() + QStringLiteral("/victim");
    ShellFixture::writeFile(victim, "keep\n");
    // Both links take the log's name before the program runs, so the program finds it occupied
    // when it opens its first log.
    if (kind == QLatin1String("symlink"))
        QVERIFY(QFile::link(victim, f.firstLog()));
    else
        QCOMPARE(::link(QFile::encodeName(victim).constData(), QFile::encodeName(f.firstLog()).constData()), 0);

    const ShellFixture::Result result = f.run({QStringLiteral("-s")});
    QCOMPARE(result.exitCode, 0);
    // Writing through either link would have changed this text, whether by appending to it or by
    // emptying the file first.
    QCOMPARE(ShellFixture::readFile(victim), QByteArray("keep\n"));
}

// The guiless variant creates a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(tst_Actions)
#include "tst_actions.moc"
