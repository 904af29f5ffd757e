// One running instance per control socket: the socket is the name's and the user's, so a run of
// the same program in another settings folder is refused while one answers there, the
// command-line actions leave an instance of another folder alone, and a socket file that a dead
// run left behind blocks nothing.
#include "realprograms.h"

#include <QtTest>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

// Runs the real messenger service program and sets a second start, or a command-line action,
// against an instance that is already up. Before each test row init() fills m_env and m_arguments,
// from which the test starts its first instance, while prepareOther() derives a second folder and
// environment from the same base. Whether an instance is alive is asked over the socket with
// answers(), because the socket's file can exist with nobody behind it.
class tst_Instances : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup() { f.cleanup(); }
    void secondInstanceRefused_data();
    void secondInstanceRefused();
    void actionsKeepToTheirFolder_data();
    void actionsKeepToTheirFolder();
    void staleSocketFile();

private:
    // A second run folder with a data folder of its own, so that only the socket is shared.
    QStringList prepareOther(QProcessEnvironment *env, const QString &name);
    bool answers(const QString &socket);

    RealProgramFixture f;
    QProcessEnvironment m_env;
    QStringList m_arguments;
};

void tst_Instances::init()
{
    QString error;
    QVERIFY2(f.init(&error, realProgram(QStringLiteral("quvmessengerservice"))), qPrintable(error));
    m_arguments = f.prepare(&m_env);
    QVERIFY(!m_arguments.isEmpty());
}

QStringList tst_Instances::prepareOther(QProcessEnvironment *env, const QString &name)
{
    // The copy of m_env has to come first, since writeRunFolder() is handed the same environment
    // and works on top of it. For the name "other" the run folder is f.dir()/other and its data
    // folder f.dir()/other/data, the place where secondInstanceRefused() later looks for a log
    // folder.
    const QString run = f.dir() + QLatin1Char('/') + name;
    *env = m_env;
    const QStringList arguments = f.writeRunFolder(run, QStringLiteral("quvmessengerservice"), f.specialSettings(), env);
    ShellFixture::writeFile(run + QStringLiteral("/xdg/QuvZarn/Server.conf"),
                            "[General]\nDataDir=" + QFile::encodeName(run) + "/data\n");
    return arguments;
}

bool tst_Instances::answers(const QString &socket)
{
    // A refused connection already means "no", which is the result staleSocketFile() expects for
    // its dead socket. After connecting, only the four bytes "true" in reply to the alive command
    // count.
    ControlClient client;
    if (!client.connectTo(socket))
        return false;
    client.send("alive\r\n");
    return client.receive(4) == "true";
}

void tst_Instances::secondInstanceRefused_data()
{
    QTest::addColumn<bool>("foreground");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("foreground run") << true << 1;
    // An exit status is one byte wide, so the -4 of a failed daemon start arrives as 256 - 4 =
    // 252.
    QTest::newRow("daemon start") << false << 256 - 4;
}

void tst_Instances::secondInstanceRefused()
{
    QFETCH(bool, foreground);
    QFETCH(int, exitCode);
    ServiceProgram first(f, "MessengerService");
    QVERIFY2(first.startWith(m_env, m_arguments), first.log().right(3000).constData());

    QProcessEnvironment env;
    QStringList arguments = prepareOther(&env, QStringLiteral("other"));
    // The prepared arguments ask for a foreground run with -e; without it the same arguments start
    // a daemon.
    if (!foreground)
        arguments.removeAll(QStringLiteral("-e"));
    const ShellFixture::Result second = f.runOnce(arguments, env);
    QVERIFY(second.finished);
    QCOMPARE(second.exitCode, exitCode);
    // The message has to name the folder of the running instance, not the one the refused start
    // was given, so that the user learns which run holds the socket.
    const QString expected = QStringLiteral("The service Quv Zarn Messenger Service is already running. It uses the "
                                            "settings folder %1 and answers on %2; a second instance needs a control "
                                            "socket of its own: start it with -name and a name of its own.")
                                 .arg(QDir(f.settingsDir()).canonicalPath(), f.controlSocket());
    QVERIFY2(QString::fromLocal8Bit(second.err).contains(expected), second.err.constData());
    // The running one keeps its socket and its run.
    QVERIFY(answers(f.controlSocket()));
    QVERIFY(!first.waitForEnd(0));
    // No log folder in the second data folder shows that the start was refused before it wrote
    // anything there.
    QVERIFY(!QDir(f.dir() + QStringLiteral("/other/data/quvmessengerservice/log")).exists());

    // With a name of its own it gets a socket of its own and runs beside the first.
    GroupedProcess named;
    named.setProcessEnvironment(env);
    QStringList withName = arguments;
    // The named instance needs -e again, because the signal, the wait and the exit code below go
    // to the process started here; a daemon would run in another one.
    if (!foreground)
        withName.prepend(QStringLiteral("-e"));
    named.start(f.program(), withName + QStringList{QStringLiteral("-name"), QStringLiteral("Second")});
    QVERIFY(named.waitForStarted());
    // The name Second is expected at the socket file of "second", in lower case. Being started
    // says nothing about the socket yet, hence the polling for up to 30 seconds.
    const QString secondSocket = ShellFixture::socketFile(QStringLiteral("second"));
    QVERIFY2(ServiceFixture::waitFor([&] { return answers(secondSocket); }, 30000), named.readAllStandardError().constData());
    QCOMPARE(::kill(pid_t(named.processId()), SIGTERM), 0);
    QVERIFY(named.waitForFinished(30000));
    QCOMPARE(named.exitCode(), 0);
    QCOMPARE(first.terminate(), 0);
}

void tst_Instances::actionsKeepToTheirFolder_data()
{
    QTest::addColumn<QStringList>("action");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    const QByteArray other = "runs with the settings folder ";
    // An empty expected output is contained in every output, so the -t and -c rows check only the
    // exit code and the error text. The status row -s differs: it succeeds with 0 and still
    // reports the other folder on the error channel.
    QTest::newRow("-t") << QStringList{QStringLiteral("-t")} << 1 << QByteArray() << QByteArray("; nothing was stopped.\n");
    QTest::newRow("-c 100") << QStringList{QStringLiteral("-c"), QStringLiteral("100")} << 1 << QByteArray()
                            << QByteArray("; nothing was sent.\n");
    QTest::newRow("-s") << QStringList{QStringLiteral("-s")} << 0 << QByteArray(" and not running\n\n") << other;
}

void tst_Instances::actionsKeepToTheirFolder()
{
    QFETCH(QStringList, action);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    ServiceProgram first(f, "MessengerService");
    QVERIFY2(first.startWith(m_env, m_arguments), first.log().right(3000).constData());
    QProcessEnvironment env;
    const QStringList other = prepareOther(&env, QStringLiteral("other"));
    // The folder is the argument that follows -home in the prepared list.
    const QString otherHome = other.value(other.indexOf(QStringLiteral("-home")) + 1);

    const ShellFixture::Result result = f.runOnce(action + QStringList{QStringLiteral("-home"), otherHome}, env);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.out.contains(out), result.out.constData());
    const QString named = QStringLiteral("runs with the settings folder %1, not with %2")
                              .arg(QDir(f.settingsDir()).canonicalPath(), QDir(otherHome).canonicalPath());
    QVERIFY2(QString::fromLocal8Bit(result.err).contains(named), result.err.constData());
    QVERIFY2(result.err.contains(err), result.err.constData());
    QVERIFY(answers(f.controlSocket()));
    QVERIFY(!first.waitForEnd(0));

    // Named by its own folder, the same action reaches it.
    const ShellFixture::Result own = f.runOnce(QStringList{QStringLiteral("-s"), QStringLiteral("-home"), f.settingsDir()}, m_env);
    QVERIFY2(own.out.contains(" and running\n\n"), own.out.constData());
    const ShellFixture::Result stop = f.runOnce(QStringList{QStringLiteral("-t"), QStringLiteral("-home"), f.settingsDir()}, m_env);
    QCOMPARE(stop.exitCode, 0);
    QVERIFY(first.waitForEnd(30000));
    QCOMPARE(first.exitCode(), 0);
}

// A run killed with -9 leaves its socket file; nobody answers there, and a start takes it over.
void tst_Instances::staleSocketFile()
{
    const QByteArray path = QFile::encodeName(f.controlSocket());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    // The braces zero the whole address, which ends the path with a null byte; memcpy copies the
    // path without one.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    // bind() creates the socket file and closing the descriptor does not remove it. As nothing
    // listens on it, the file exists while a connection is refused, just as after a killed run.
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ::close(fd);
    QVERIFY(QFileInfo::exists(f.controlSocket()));
    QVERIFY(!answers(f.controlSocket()));

    ServiceProgram program(f, "MessengerService");
    QVERIFY2(program.startWith(m_env, m_arguments), program.log().right(3000).constData());
    QVERIFY(answers(f.controlSocket()));
    QCOMPARE(program.terminate(), 0);
    // A clean stop removes the socket file, including one that replaced a stale file.
    QVERIFY(!QFileInfo::exists(f.controlSocket()));
}

QTEST_GUILESS_MAIN(tst_Instances)
#include "tst_instances.moc"
