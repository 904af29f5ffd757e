// Settings are checked where they are read: a value that breaks its key's rule ends the start
// with a message naming the file, the key and the value, or, where the key has a default for a
// bad value, is warned about with the default used. Messages are English without a language,
// and a port that is taken is named.
#include "realprograms.h"

#include <QTcpServer>
#include <QtTest>

// Starts real service programs with a settings line, a common file or an option that must be
// refused or replaced, and reads the outcome from their exit code, error output and log. Every
// test builds its folders through prepare(), which fills m_env and gives the arguments for the
// run; these two belong together and must go to the same start. A start that must fail is run to
// its end with runOnce(), while one that must survive is held by a ServiceProgram and ended by the
// test. cleanup() runs after each data row, so no row sees the folders of the one before.
class tst_BadSettings : public QObject
{
    Q_OBJECT
private slots:
    void cleanup() { f.cleanup(); }
    void refused_data();
    void refused();
    void warned_data();
    void warned();
    void englishWithoutLanguage_data();
    void englishWithoutLanguage();
    void takenPortNamed_data();
    void takenPortNamed();
    void portOptionRefused_data();
    void portOptionRefused();

private:
    QStringList prepare(const QString &id, const QByteArray &extra);

    RealProgramFixture f;
    QProcessEnvironment m_env;
};

// Sets the fixture up for one program and gives its start arguments, or an empty list when that
// fails. It reports by its result because QVERIFY holds a plain return and cannot be used in a
// function that returns a value; callers therefore check for an empty list first.
QStringList tst_BadSettings::prepare(const QString &id, const QByteArray &extra)
{
    QString error;
    if (!f.init(&error, realProgram(id))) {
        // The text goes through "%s" so that a percent sign in it is not read as a format.
        qWarning("%s", qPrintable(error));
        return {};
    }
    return f.prepare(&m_env, extra);
}

void tst_BadSettings::refused_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("shown");
    const QString port = QStringLiteral("(a port number from 1 to 65535)");
    // For secret keys the expected text has this in place of the value, so the full message reads
    // "proxyPassword = (hidden) (Base64 text)".
    const QString base64 = QStringLiteral("= (hidden) (Base64 text)");
    QTest::newRow("messenger internalPort 70000") << "quvmessengerservice" << QByteArray("internalPort = 70000")
                                                  << QStringLiteral("internalPort = 70000 ") + port;
    QTest::newRow("sqlqueue internalPort abc") << "quvsqlqueueservice" << QByteArray("internalPort = abc")
                                               << QStringLiteral("internalPort = abc ") + port;
    QTest::newRow("scheduler httpThreads") << "quvschedulerservice" << QByteArray("httpThreads = many")
                                           << QStringLiteral("httpThreads = many (a whole number from 0 to 256)");
    QTest::newRow("ws wsHttpPort 99999") << "quvwsservice" << QByteArray("wsHttpPort = 99999")
                                         << QStringLiteral("wsHttpPort = 99999 ") + port;
    QTest::newRow("ws wsHttpsPort -1") << "quvwsservice" << QByteArray("wsHttpsPort = -1")
                                       << QStringLiteral("wsHttpsPort = -1 ") + port;
    // A number followed by a letter is refused as a whole; it must not be read as port 80.
    QTest::newRow("mobile mobileHttpPort") << "quvmobileservice" << QByteArray("mobileHttpPort = 80a")
                                           << QStringLiteral("mobileHttpPort = 80a ") + port;
    QTest::newRow("mobile proxyPassword") << "quvmobileservice" << QByteArray("proxyPassword = secret!")
                                          << QStringLiteral("proxyPassword ") + base64;
    QTest::newRow("mobile connectorKey") << "quvmobileservice" << QByteArray("connectorKey = a*b")
                                         << QStringLiteral("connectorKey ") + base64;
    QTest::newRow("exchange protocolsPort0") << "quvexchangeservice" << QByteArray("protocolsPort0 = 70000")
                                             << QStringLiteral("protocolsPort0 = 70000 ") + port;
}

// Expects the program to end by itself with exit code 1, its message on the error channel, and
// neither lock file nor control socket left behind.
void tst_BadSettings::refused()
{
    QFETCH(QString, id);
    QFETCH(QByteArray, line);
    QFETCH(QString, shown);
    const QStringList arguments = prepare(id, line + '\n');
    QVERIFY(!arguments.isEmpty());
    const ShellFixture::Result result = f.runOnce(arguments, m_env);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 1);
    // The two-argument arg() fills both places in one pass, so a "%2" inside the file path would
    // stay as it is.
    const QString expected = QStringLiteral("Invalid setting in %1: %2").arg(f.specialFile(), shown);
    QVERIFY2(QString::fromLocal8Bit(result.err).contains(expected), result.err.constData());
    // A secret is named, never shown.
    if (shown.contains(QLatin1String("(hidden)")))
        QVERIFY(!result.err.contains(line.mid(line.indexOf('=') + 2)));
    // A lock file or socket left here would mean that the refused start had gone on too far or had
    // not tidied up after itself.
    QVERIFY(!QFileInfo::exists(f.lockFile()));
    QVERIFY(!QFileInfo::exists(f.controlSocket()));
}

void tst_BadSettings::warned_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("warning");
    QTest::newRow("sqlqueue maxQueueDelay") << "quvsqlqueueservice" << QByteArray("maxQueueDelay = abc")
        << QStringLiteral("maxQueueDelay = abc (a whole number from 1 to 86400); the default 10 is used");
    QTest::newRow("sqlqueue stopQueueWait") << "quvsqlqueueservice" << QByteArray("stopQueueWait = -5")
        << QStringLiteral("stopQueueWait = -5 (a whole number from 0 to 86400); the default 30 is used");
    QTest::newRow("exchange quitAfterIdleTime") << "quvexchangeservice" << QByteArray("quitAfterIdleTime = soon")
        << QStringLiteral("quitAfterIdleTime = soon (a whole number from -2147483648 to 2147483647); the default 60 is used");
    // The default -1 lies outside the range 0 to 35791 given for the key: the range binds what is
    // written in the file, not the default.
    QTest::newRow("scheduler idleTimeout") << "quvschedulerservice" << QByteArray("idleTimeout = 1h")
        << QStringLiteral("idleTimeout = 1h (a whole number from 0 to 35791); the default -1 is used");
    // The expected text stops before the number, so this row does not pin the default itself.
    QTest::newRow("messenger channelIdleTimeout") << "quvmessengerservice" << QByteArray("channelIdleTimeout = 0")
        << QStringLiteral("channelIdleTimeout = 0 (a whole number from 1 to 2147483); the default ");
    // A count the start would loop through for minutes.
    QTest::newRow("messenger envCount") << "quvmessengerservice" << QByteArray("envCount = 2000000000")
        << QStringLiteral("envCount = 2000000000 (a whole number from 0 to 10000); the default 0 is used");
    QTest::newRow("ws initialPoolSize") << "quvwsservice" << QByteArray("initialPoolSize = two")
        << QStringLiteral("initialPoolSize = two (a whole number from -2147483648 to 2147483647); the default 3 is used");
    // Exponent notation is not taken as a whole number. 1e3 would equal the default 1000, so only
    // the warning tells the two cases apart.
    QTest::newRow("mobile maxPoolSize") << "quvmobileservice" << QByteArray("maxPoolSize = 1e3")
        << QStringLiteral("maxPoolSize = 1e3 (a whole number from -2147483648 to 2147483647); the default 1000 is used");
}

// In contrast to refused(), the service has to come up, and the warning is looked for in its log.
// startWith() returns true only once the log holds the end of the start, so no further wait is
// needed before reading it.
void tst_BadSettings::warned()
{
    QFETCH(QString, id);
    QFETCH(QByteArray, line);
    QFETCH(QString, warning);
    const QStringList arguments = prepare(id, line + '\n');
    QVERIFY(!arguments.isEmpty());
    // Being local, it is destroyed before cleanup() runs: when a check fails early, its destructor
    // still kills the process and its group while the folders exist.
    ServiceProgram program(f, f.realProgram().className);
    QVERIFY2(program.startWith(m_env, arguments), program.log().right(3000).constData());
    const QString expected = QStringLiteral("Invalid setting in %1: %2").arg(f.specialFile(), warning);
    QVERIFY2(QString::fromLocal8Bit(program.log()).contains(expected), program.log().right(3000).constData());
    // terminate() gives -2 when the program does not end within 15 seconds, so a hanging stop
    // fails here as well.
    QCOMPARE(program.terminate(), 0);
}

void tst_BadSettings::englishWithoutLanguage_data()
{
    QTest::addColumn<QByteArray>("language");
    // An empty value adds no language line at all to the common file written by the test.
    QTest::newRow("no language") << QByteArray();
    QTest::newRow("language without a translation") << QByteArray("language = xx\n");
}

// The database cannot be opened, so the start fails with its translated text.
void tst_BadSettings::englishWithoutLanguage()
{
    QFETCH(QByteArray, language);
    const QStringList arguments = prepare(QStringLiteral("quvmessengerservice"), QByteArray());
    QVERIFY(!arguments.isEmpty());
    // Written after prepare() so that this content is what the run finds. SQLite creates a missing
    // database file but not a missing folder, which makes the open fail reliably.
    ShellFixture::writeFile(f.settingsDir() + QStringLiteral("/quvservices.ini"),
                            "companiesCount = 1\nconnectionName = Services\nconnectionId = Services\ndbType = sqlite\n"
                            "dbName = " + QFile::encodeName(f.dir()) + "/no/such/folder/service.db\n" + language);
    const ShellFixture::Result result = f.runOnce(arguments, m_env);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains("Could not connect to the database: "), result.err.constData());
    // The bare key would show up if no translation had been loaded, so its absence matters as much
    // as the English text.
    QVERIFY(!result.err.contains("FAILED_TO_CONNECT_TO_DATABASE"));
}

void tst_BadSettings::takenPortNamed_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("exchange") << "quvexchangeservice" << QByteArray("protocolsPort0")
                              << QByteArray("Exchange server multiplexer failed to start! Failed to bind to port ");
    QTest::newRow("ws") << "quvwsservice" << QByteArray("wsHttpPort")
                        << QByteArray("Multiplexer failed to start! Failed to bind to port ");
}

void tst_BadSettings::takenPortNamed()
{
    QFETCH(QString, id);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, text);
    QTcpServer taken;
    // Port 0 lets the system pick a free port. The server stays open until the function returns,
    // so the port is taken for the whole run of the program.
    QVERIFY(taken.listen(QHostAddress::Any, 0));
    const QByteArray port = QByteArray::number(taken.serverPort());
    const QStringList arguments = prepare(id, key + " = " + port + "\n");
    QVERIFY(!arguments.isEmpty());
    const ShellFixture::Result result = f.runOnce(arguments, m_env);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 1);
    // The closing "!" makes the whole number count: without it, port 4000 would also be found in a
    // message about 40001.
    QVERIFY2(result.err.contains(text + port + "!"), result.err.constData());
}

void tst_BadSettings::portOptionRefused_data()
{
    QTest::addColumn<QString>("id");
    QTest::newRow("ws") << "quvwsservice";
    QTest::newRow("mobile") << "quvmobileservice";
}

// The -port option overrides the settings' port; past the last port it would be cut to 16 bits.
void tst_BadSettings::portOptionRefused()
{
    QFETCH(QString, id);
    const QStringList arguments = prepare(id, QByteArray());
    QVERIFY(!arguments.isEmpty());
    // Cut to 16 bits, 99999 would become 34463 (99999 - 65536), a valid port, and the program
    // would listen there without a word.
    const ShellFixture::Result result = f.runOnce(arguments + QStringList{QStringLiteral("-port"), QStringLiteral("99999")}, m_env);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains("Invalid option -port 99999 (a port number from 1 to 65535)"), result.err.constData());
}

// Makes a main() with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_BadSettings)
#include "tst_badsettings.moc"
