// The mobile service program as it runs: command line, one-shot modes, start errors, the
// workers' command line, companies, internal commands, HTTPS with its chain and ciphers, the
// stop, and a run without workers as scripts/run.sh starts it; on both engines, in a private
// mount namespace with the fake worker and the fake automation program.
#include "mobileprogram.h"

#include "../envelope/certificatestore.h"
#include "certificate.h"
#include "cplugincommand.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databaseentry.h"
#include "mobilewebsocket.h"
#include "quvservices.h"
#include "testpki.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonDocument>
#include <QDataStream>
#include <QJsonObject>
#include <QSqlQuery>
#include <QUrl>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

#include <QtTest>

#include <sys/stat.h>
#include <utime.h>

namespace {

// Part of the expected error texts below, which have to match the program's messages letter by
// letter.
const QByteArray ServiceName = "Quv Zarn Mobile Service";
// A proxy password as the automation program stores it (any bytes that decode).
const QByteArray ProxyPassword = "proxyPassword = cHJveHk=\n";

} // namespace

// Each test writes a configuration, runs the real program through the fixture and judges it from
// outside: by exit status, output, log, database rows, HTTP answers and the arguments that the
// fake worker and the fake automation program recorded. Rows that the program needs at its start
// must be in the database before the program is started.
class tst_MobileProgram : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void commandLine();
    void proxyPassword_data();
    void proxyPassword();
    void installCertificate_data();
    void installCertificate();
    void installWithoutDatabase();
    void startErrors_data();
    void startErrors();
    void tracingSwitches_data();
    void tracingSwitches();
    void start_data() { QuvTest::addEngineRows(); }
    void start();
    void internalCommands_data() { QuvTest::addEngineRows(); }
    void internalCommands();
    void databaseTestOnlyFromLoopback();
    void https_data() { QuvTest::addEngineRows(); }
    void https();
    void httpsWithoutCertificate_data() { QuvTest::addEngineRows(); }
    void httpsWithoutCertificate();
    void proxyCertificateWithoutHttps_data() { QuvTest::addEngineRows(); }
    void proxyCertificateWithoutHttps();
    void withoutWorkersLikeRunScript();

private:
    // The installation's global settings, where the service publishes its address.
    static bool createGlobalSettings(QSqlDatabase db)
    {
        // The copy of QSqlDatabase refers to the same connection. A test that reads the published
        // address has to call this before the program starts, since the address is a row of this
        // table.
        return DatabaseDriverFactory::driverByName(db.driverName())
            ->updateTable(db, QUVServices::table(QStringLiteral("quv_global_settings")), false);
    }
    static QByteArray monitorError(QuvTest::DbFixture &db)
    {
        // Reads through the test's own connection and takes the last row of the service. Without a
        // row the result is empty, and a caller looking for an error text in it fails.
        const QList<QVariantMap> rows = ServiceFixture::rows(
            db.checkConnection(), QStringLiteral("select error_string from quv_cc_service_monitor where service = 'quvmobileservice'"));
        return rows.isEmpty() ? QByteArray() : rows.last().value(QStringLiteral("error_string")).toString().toUtf8();
    }
    // The program on a pseudo-terminal; what the terminal showed and the exit status.
    QPair<QByteArray, int> onTerminal(const QStringList &arguments, const QByteArray &typed)
    {
        // A password prompt needs a terminal, so a Python script runs the program on one. The
        // bytes to type travel as hex, which carries control bytes such as \x04 and Latin-1 bytes
        // such as \xe9 through the environment unchanged. PTY_PROMPT is the end of the program's
        // prompt.
        QProcess process;
        QProcessEnvironment env = f.environment();
        env.insert(QStringLiteral("PTY_PROMPT"), QStringLiteral("password: "));
        env.insert(QStringLiteral("PTY_TYPED_HEX"), QString::fromLatin1(typed.toHex()));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral("python3"), QStringList{QStringLiteral(QUV_MOBILE_SOURCE_DIR "/ptyrun.py"), f.program()} + arguments);
        // After 60 seconds the result is -1, which matches neither the 0 nor the 255 that callers
        // expect. The destructor of QProcess then kills the script.
        if (!process.waitForFinished(60000))
            return {QByteArray("did not end"), -1};
        return {process.readAllStandardOutput(), process.exitCode()};
    }
    // The closed input is what ends s_client: it connects, reads the end of input and quits, where
    // it would otherwise wait until the 30 seconds are over. Both output channels are merged, so
    // errors appear in the returned text.
    static QByteArray openssl(const QStringList &arguments, int *exitCode = nullptr)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("openssl"), arguments);
        process.closeWriteChannel();
        process.waitForFinished(30000);
        if (exitCode)
            *exitCode = process.exitCode();
        return process.readAll();
    }
    // Builds the body of an internal command. An empty map gives a command without parameters,
    // which internalCommands uses for a test without a URL.
    static QByteArray pluginCommand(const QString &name, const QVariantMap &parameters)
    {
        CPluginCommand command;
        command.setCommand(name);
        for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
            command.addParameter(it.key(), it.value());
        return command.serialize();
    }
    // Anything that is not a JSON object becomes an empty map, just like "{}". A caller that
    // expects an empty map therefore has to check the status as well.
    static QVariantMap json(const QByteArray &body) { return QJsonDocument::fromJson(body).object().toVariantMap(); }

    MobileFixture f;
};

void tst_MobileProgram::init()
{
    QString error;
    // QtTest has already set the current function's name when init runs. The flag is false for
    // that one test, which needs a program folder without a worker program.
    if (!f.init(&error, QByteArray(QTest::currentTestFunction()) != "withoutWorkersLikeRunScript"))
        QFAIL(qPrintable(error));
}

void tst_MobileProgram::cleanup()
{
    f.cleanup();
}

void tst_MobileProgram::commandLine()
{
    // Refused before anything is set up: no log file.
    const MobileFixture::Result rejected = f.runOnce({QStringLiteral("-port")}, f.environment());
    QVERIFY(rejected.finished);
    QCOMPARE(rejected.exitCode, 1);
    QVERIFY(!QFile::exists(f.firstLog()));

    // The help also ends with 1, so the exit status does not tell it from a refused command line;
    // the text on standard output does.
    const MobileFixture::Result help = f.runOnce({QStringLiteral("-h")}, f.environment());
    QCOMPARE(help.exitCode, 1);
    // The option and its description are looked for separately, which leaves the spacing of the
    // columns open.
    for (const char *row : {"-installhttpscert <text>", "install server certificate", "-proxypassword <text>",
                            "Manage database proxy password. [show|reset]", "-loaddeveloperform <text>",
                            "-initialpoolsize <number>", "-h, -help"})
        QVERIFY2(help.out.contains(row), row);
}

// The fake automation program is told to exit with 7, so a 7 from the service program shows that
// the other's status is handed through. A status keeps only its low eight bits, which turns -2
// into 256 - 2 = 254.
void tst_MobileProgram::proxyPassword_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("automation");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("passed");
    QTest::newRow("show") << QStringList{QStringLiteral("-proxypassword"), QStringLiteral("show")} << true << 7
                          << QStringList{QStringLiteral("-proxypassword"), QStringLiteral("show")};
    QTest::newRow("any word is passed on") << QStringList{QStringLiteral("-proxypassword"), QStringLiteral("Reset now")} << true << 7
                                           << QStringList{QStringLiteral("-proxypassword"), QStringLiteral("Reset now")};
    // -2 from the process runner, as a shell sees it.
    QTest::newRow("no automation program") << QStringList{QStringLiteral("-proxypassword"), QStringLiteral("show")} << false
                                           << 254 << QStringList();
}

void tst_MobileProgram::proxyPassword()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, automation);
    QFETCH(int, exitCode);
    QFETCH(QStringList, passed);
    ShellFixture::writeFile(f.fakeDir() + QStringLiteral("/exits"), "7");
    // Removing the fake program is what makes the start of it fail. It then records no arguments
    // either, which is why that row expects an empty list.
    if (!automation)
        QVERIFY(QFile::remove(f.programDir() + QStringLiteral("/quvautomation4")));
    const MobileFixture::Result result = f.runOnce(arguments, f.environment());
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(f.automationArguments(1), passed);
    if (!automation)
        QVERIFY2(result.err.contains("Cannot start " + QFile::encodeName(f.programDir()) + "/quvautomation4"), result.err.constData());
    // The service was not started: it made no data folder.
    QVERIFY(!QFileInfo::exists(f.mobileDataDir()));
}

void tst_MobileProgram::installCertificate_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<bool>("pem");
    QTest::addColumn<bool>("added");
    // Four rows for each engine, eight in all. In the password literal the hex escape ends at e9
    // because t is no hex digit; a letter from a to f in its place would become part of the
    // escape.
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QString e = QString::fromLatin1(engine);
        QTest::addRow("%s, line end", engine) << e << QByteArray("s3cr\xe9t-Pw\r") << false << true;
        // Ctrl-D twice: the typed characters, then the end of input.
        QTest::addRow("%s, end of input", engine) << e << QByteArray("s3cr\xe9t-Pw\x04\x04") << false << true;
        QTest::addRow("%s, wrong password", engine) << e << QByteArray("wrong\r") << false << false;
        // A PEM file with its key in the clear asks for nothing.
        QTest::addRow("%s, PEM with key", engine) << e << QByteArray() << true << true;
    }
}

// Installs a certificate from a file and reads it back from the store. The expected values come
// from parsing the leaf's own PEM text, so they do not depend on what the program printed or
// stored.
void tst_MobileProgram::installCertificate()
{
    QFETCH(QByteArray, typed);
    QFETCH(bool, pem);
    QFETCH(bool, added);
    QUV_TEST_DATABASE(db);
    QUV_OPEN_CERTIFICATE_STORE(store, db);
    const TestPki::Identity root = TestPki::makeCa(QStringLiteral("Install Root"));
    const TestPki::Identity leaf = TestPki::issue(root, QStringLiteral("mobile.example.org"), 21);
    const QString file = f.dir() + (pem ? QStringLiteral("/server.pem") : QStringLiteral("/server.p12"));
    // The file's password is built from the same Latin-1 bytes that the terminal rows type, so the
    // byte \xe9 has to be read as one character for the file to open.
    ShellFixture::writeFile(file, pem ? leaf.pem() : TestPki::makePkcs12(leaf, QString::fromLatin1("s3cr\xe9t-Pw")));
    // The per-service settings are empty: the installation needs the database connection alone,
    // while a normal start with the same settings is an error.
    f.configure(db, QByteArray());
    // Together with -proxypassword only the installation runs.
    const QPair<QByteArray, int> shown = onTerminal({QStringLiteral("-installhttpscert"), file, QStringLiteral("-proxypassword"),
                                                     QStringLiteral("show")}, typed);
    QCOMPARE(shown.first.contains("Enter certificate's password: "), !pem);
    QVERIFY(f.automationArguments(1).isEmpty());
    // Nothing typed is echoed.
    QVERIFY2(!shown.first.contains("s3cr") && !shown.first.contains("wrong"), shown.first.constData());
    const Certificate certificate = Certificate::loadFromMemory(leaf.certPem, 36);
    // The entry carries just its id at first. findEntry looks the row up by that column and fills
    // in the others, which are compared further down.
    CCertificateEntry row;
    row.setId(certificate.id());
    if (!added) {
        QCOMPARE(shown.second, 255);
        // The message is framed by terminal codes: 31 switches to red, 32 to green for the success
        // below, and 0 switches back.
        QVERIFY2(shown.first.contains("\x1b[31mFailed to load certificate!\x1b[0m"), shown.first.constData());
        QVERIFY(!DatabaseEntry::findEntry(store, &row, QStringList{QStringLiteral("id")}));
        return;
    }
    QCOMPARE(shown.second, 0);
    QVERIFY2(shown.first.contains("\x1b[32mInsert OK! Certificate id: " + certificate.id().toLatin1() + "\x1b[0m"), shown.first.constData());
    // The switch belongs to the class and not to store or row. It is set before the read that
    // fetches the certificate bytes parsed below.
    DatabaseEntry::setCompressBlobs(true);
    QVERIFY(DatabaseEntry::findEntry(store, &row, QStringList{QStringLiteral("id")}));
    QCOMPARE(row.type(), 5);
    QCOMPARE(row.subjectName(), certificate.subjectName());
    QCOMPARE(row.issuerName(), certificate.issuerName());
    QCOMPARE(row.issuer(), certificate.issuer());
    QCOMPARE(row.serial(), certificate.serialNumber());
    QCOMPARE(row.validFrom(), certificate.validFrom());
    QCOMPARE(row.validTo(), certificate.validTo());
    QCOMPARE(row.certHash(), certificate.certHash());
    // The bytes are what the HTTPS listener needs: the PEM certificate with its key.
    const Certificate stored = Certificate::loadFromMemory(row.certificate(), 100);
    QVERIFY(!stored.isNull());
    // A certificate stored without its key would still have the right id and names, so the key is
    // checked on its own.
    QVERIFY(stored.hasPrivateKey());
    QCOMPARE(stored.id(), certificate.id());
    // The password reached no log.
    for (const QString &log : f.logFiles())
        QVERIFY(!ShellFixture::readFile(log).contains("s3cr"));
}

// Fixes the order of the steps: the database connection comes first. Nothing is expected to answer
// on port 1, and the named file was never written, so a program that read the file first would
// show the load error.
void tst_MobileProgram::installWithoutDatabase()
{
    f.configure("companiesCount = 1\nconnectionName = Services\nconnectionId = Services\ndbType = postgresql\n"
                "host = 127.0.0.1\nport = 1\ndbName = none\nusername = quv\npassword = x\n",
                QByteArray());
    const QPair<QByteArray, int> shown = onTerminal({QStringLiteral("-installhttpscert"), f.dir() + QStringLiteral("/none.p12")},
                                                    QByteArray("never\r"));
    QCOMPARE(shown.second, 255);
    QVERIFY2(shown.first.contains("Failed to connect to database: "), shown.first.constData());
    // No file read, no password asked.
    QVERIFY(!shown.first.contains("password"));
    QVERIFY(!shown.first.contains("Failed to load certificate!"));
}

// Each row gives the per-service settings, the text expected on standard error and in the monitor
// table, the text of the notice and its type. The marks %PORT% and %TAKEN% stand for ports that
// are known only when the row runs; startErrors fills them in.
void tst_MobileProgram::startErrors_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QByteArray>("special");
    QTest::addColumn<QByteArray>("error");
    QTest::addColumn<QByteArray>("notification");
    QTest::addColumn<int>("type");
    for (const char *engine : {"sqlite", "postgresql"}) {
        // Begins a row with the engine and returns the QTestData by reference, so that the caller
        // streams the remaining four columns into the same row.
        auto row = [&](const char *what) -> QTestData & { return QTest::addRow("%s, %s", engine, what) << QString::fromLatin1(engine); };
        const QByteArray noSettings = "Mobile port is not defined in settings for service " + ServiceName + "!";
        const QByteArray noRow = "Ssl certificate not found in database for service " + ServiceName + "!";
        const QByteArray refused = "Failed to load ssl certificate for service " + ServiceName + "!";
        const QByteArray noPassword = "Value for proxyPassword must be set in quvmobileservice.ini!";
        // Here the two texts differ: the error has 32 characters, the notice with the service's
        // name has 68. The log must therefore show "details size=68".
        row("no per-service settings") << QByteArray() << noSettings << noSettings << 4;
        row("both ports 0") << "mobileHttpPort = 0\n" + ProxyPassword << QByteArray("Set listening ports in settings!")
                            << "Set listening ports in settings for service " + ServiceName + "!" << 4;
        // The id of the certificate is the part before the bar; the rest is descriptive text. No
        // row "nosuch" exists, whereas "nokey" of the next case is put into the store by
        // startErrors, with a certificate and no key.
        row("certificate row missing") << "mobileHttpPort = %PORT%\nsslCertificate = nosuch|text after\n" + ProxyPassword
                                       << noRow << noRow << 4;
        row("certificate without key") << "mobileHttpsPort = %PORT%\nsslCertificate = nokey|Root\n" + ProxyPassword
                                       << refused << refused << 4;
        row("no proxy password") << QByteArray("mobileHttpPort = %PORT%\nproxyPassword = \n") << noPassword << noPassword << 4;
        // The HTTPS port is free here and only the plain one is occupied, so the row also shows
        // that the failed plain listener ends the start.
        row("plain port taken") << "mobileHttpPort = %TAKEN%\nmobileHttpsPort = %PORT%\n" + ProxyPassword
                                << QByteArray("Multiplexer failed to start! Failed to bind to port %TAKEN%! ")
                                << QByteArray("Multiplexer failed to start! Failed to bind to port %TAKEN%! ") << 6;
    }
}

// Runs the program into each error and follows the message to its three places: standard error,
// the monitor table and the notice in the log.
void tst_MobileProgram::startErrors()
{
    QFETCH(QByteArray, special);
    QFETCH(QByteArray, error);
    QFETCH(QByteArray, notification);
    QFETCH(int, type);
    QUV_TEST_DATABASE(db);
    QUV_OPEN_CERTIFICATE_STORE(store, db);
    const TestPki::Identity root = TestPki::makeCa(QStringLiteral("Mobile Root"));
    // Only the certificate is stored, without a private key, which is what the row "certificate
    // without key" needs.
    QVERIFY(addStoreRow(store, QStringLiteral("nokey"), 5, root.certPem));
    QTcpServer taken;
    // Port 0 lets the system choose a free port. The server object lives until the end of the
    // function, so the port stays occupied while the program tries to bind it.
    QVERIFY(taken.listen(QHostAddress::Any, 0));
    const int port = MobileFixture::freePort();
    // The marks are replaced before configure writes the settings, and in the expected texts too,
    // because the bind error names the port.
    for (QByteArray *text : {&special, &error, &notification}) {
        text->replace("%PORT%", QByteArray::number(port));
        text->replace("%TAKEN%", QByteArray::number(taken.serverPort()));
    }
    f.configure(db, special);
    MobileProgram program(f);
    // The program counts as not started, but it may still be running at this moment. The exit
    // status, the error text and the log are read once it has ended.
    QVERIFY(!program.start(f.environment()));
    QVERIFY(program.waitForEnd());
    QVERIFY(program.exitCode() != 0);
    QVERIFY2(program.standardError().contains(error), program.standardError().constData());
    QVERIFY2(monitorError(db).contains(error), monitorError(db).constData());
    // The notice carries its own text; only its size reaches the log.
    const QByteArray notice = "type=" + QByteArray::number(type) + " name="
        + (type == 6 ? QByteArray("PortListenFailed") : QByteArray("ServiceStartFailed")) + " details size=";
    QVERIFY2(program.log().contains(notice), program.log().right(3000).constData());
    if (type == 6) {
        QVERIFY(program.log().contains("MobileService::start: Multiplexer start failed!"));
        // No TLS listener was tried after the plain one failed.
        RawClient client;
        // The number is that of the free HTTPS port, so a refused connection means that no TLS
        // listener was opened.
        QVERIFY(!client.connectTo(quint16(port)));
        QVERIFY(!program.log().contains("listening on https port"));
    } else {
        // The space after the number belongs to the check: without it a size of 68 would also be
        // found in 680.
        QVERIFY(program.log().contains(notice + QByteArray::number(notification.size()) + " "));
    }
    // The fake worker records the arguments of each start, so an empty list means that the failed
    // service launched no worker.
    QVERIFY(f.workerArguments().isEmpty());
}

// Only the exact lower-case word "true" switches tracing on. The "unset" row holds a null array,
// which is different from an empty text: it keeps the variables out of the environment.
void tst_MobileProgram::tracingSwitches_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("on");
    QTest::newRow("true") << QByteArray("true") << true;
    QTest::newRow("TRUE") << QByteArray("TRUE") << false;
    QTest::newRow("1") << QByteArray("1") << false;
    QTest::newRow("unset") << QByteArray() << false;
}

void tst_MobileProgram::tracingSwitches()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, on);
    // The switches are read when the program loads; a start that fails soon after shows them.
    f.configure("companiesCount = 1\nconnectionName = Services\nconnectionId = Services\ndbType = sqlite\ndbName = "
                    + QFile::encodeName(f.dir()) + "/service.db\n",
                "mobileHttpPort = 0\n");
    QProcessEnvironment env = f.environment();
    if (!value.isNull()) {
        env.insert(QStringLiteral("QUV_DEBUG_PROXYSERVER"), QString::fromLatin1(value));
        env.insert(QStringLiteral("QUV_DEBUG_SQLPROXY_SOCKET"), QString::fromLatin1(value));
    }
    MobileProgram program(f);
    // With the plain port at 0 and no HTTPS port the start fails with the message about listening
    // ports, but not before the line about tracing is in the log.
    QVERIFY(!program.start(env));
    QVERIFY(program.waitForEnd());
    const QByteArray word = on ? "on" : "off";
    QVERIFY2(program.log().contains("MobileService::start: gateway tracing " + word + ", SQL-proxy socket tracing " + word),
             program.log().right(2000).constData());
}

// Follows one run from start to stop. Old and new rows and files are laid out first, so that the
// program finds them when it starts; then come the pool, the workers' arguments, the published
// address, the routing by alias and what the stop leaves behind.
void tst_MobileProgram::start()
{
    QUV_TEST_DATABASE(db);
    QSqlDatabase check = db.checkConnection();
    QVERIFY(createGlobalSettings(check));
    QSqlQuery query(check);
    QVERIFY(query.exec(QStringLiteral("create table quv_organizationschema (id varchar(64) primary key, parentid varchar(64),"
                                      " unit_type integer, extra_data %1)").arg(QuvTest::blobType(engine))));
    // The extra data is a streamed string map. The inner block ends the stream before the bytes
    // are compressed and bound to the query.
    QByteArray extra;
    {
        QDataStream out(&extra, QIODevice::WriteOnly);
        out << QMap<QString, QString>{{QStringLiteral("aliasId"), QStringLiteral("acme")}};
    }
    query.prepare(QStringLiteral("insert into quv_organizationschema (id, unit_type, extra_data) values ('c1', 5, ?)"));
    query.addBindValue(qCompress(extra));
    QVERIFY(query.exec());
    // Old script exceptions of this service go at the start, those of others and new ones stay.
    QVERIFY(DatabaseDriverFactory::driverByName(check.driverName())
                ->updateTable(check, QUVServices::table(QStringLiteral("quv_cc_script_exceptions")), false));
    // Nine days is old enough to be removed. The id joins the service and the time, which keeps
    // the two rows of quvmobileservice apart.
    const QDateTime old = QDateTime::currentDateTime().addDays(-9);
    for (const auto &row : {qMakePair(QStringLiteral("quvmobileservice"), old), qMakePair(QStringLiteral("quvwsservice"), old),
                            qMakePair(QStringLiteral("quvmobileservice"), QDateTime::currentDateTime())})
        QVERIFY(DatabaseEntry::addEntry(check, QStringLiteral("quv_cc_script_exceptions"),
                                        {{QStringLiteral("id"), row.first + row.second.toString(Qt::ISODate)},
                                         {QStringLiteral("service"), row.first}, {QStringLiteral("time"), row.second}}));
    // An old worker log goes at the start; a crash report stays.
    const QString logDir = f.mobileDataDir() + QStringLiteral("/mobilelog");
    // The folder is made before the program's first start, because the old files have to be in it
    // already.
    QVERIFY(QDir().mkpath(logDir));
    const QByteArray oldLog = QFile::encodeName(logDir + QStringLiteral("/quvmobile_old.log"));
    const QByteArray oldCrash = QFile::encodeName(logDir + QStringLiteral("/quvmobile_old.log.crash"));
    for (const QByteArray &path : {oldLog, oldCrash}) {
        ShellFixture::writeFile(QFile::decodeName(path), "old");
        // Ten days back, or 864000 seconds. This old hides the date of the script exceptions
        // inside the loop only; the later comparison uses the outer one. Both the access and the
        // modification time are set, so the file looks old by either.
        const time_t old = time(nullptr) - 10 * 24 * 3600;
        utimbuf times{old, old};
        QCOMPARE(::utime(path.constData(), &times), 0);
    }

    const int settingsPort = MobileFixture::freePort();
    // The second port must differ from the first: the test later shows that the option's port
    // answers and the one from the settings stays closed.
    const int port = MobileFixture::freePortBesides(settingsPort);
    // Values out of range fall back to defaults, as the log line checked below shows: a pool size
    // of 0 becomes 3, and a maximum of -5 becomes 1000. The count for loggingDeleteCount is passed
    // on to the workers.
    f.configure(db, "mobileHttpPort = " + QByteArray::number(settingsPort) + "\ninitialPoolSize = 0\nmaxPoolSize = -5\n"
                        "loggingDeleteCount = 3\nenableWebApp = False\n" + ProxyPassword);
    MobileProgram program(f);
    QVERIFY2(program.start(f.environment(), {QStringLiteral("-port"), QString::number(port), QStringLiteral("-loaddeveloperform"),
                                             QStringLiteral("/forms/dev.ui")}),
             program.log().right(3000).constData());
    // Of these tables this function made only quv_cc_script_exceptions; the others are not created
    // by it.
    for (const char *table : {"quv_cc_processes_monitor", "quv_cc_scripts_monitor", "quv_cc_script_exceptions",
                              "quv_cc_firewall_monitor"})
        QVERIFY2(check.tables().contains(QLatin1String(table)), table);
    QVERIFY(program.log().contains("MobileService::start: pool 3 + 3 up to 1000, functions 15, worker "
                                   + QFile::encodeName(f.programDir()) + "/quvmobile"));

    // Three workers in advance, each with the fixed arguments, the key argument and its log.
    QVERIFY(ServiceFixture::waitFor([&] { return f.workerArguments().size() >= 3; }, 20000));
    // The wait ends at three or more, and this line then demands exactly three, so a surplus start
    // that is already recorded fails the test.
    QCOMPARE(f.workerArguments().size(), 3);
    const QStringList args = f.workerArguments().first();
    // The workers get the count as a small JSON object in Base64, which keeps quotes and braces
    // out of the command line.
    const QString diagnostics = QString::fromLatin1(QByteArray(R"({"loggingDeleteCount":3})").toBase64());
    QCOMPARE(args.mid(0, 8), (QStringList{QStringLiteral("-ini"), f.home() + QStringLiteral("/quvautomation.ini"),
                                          QStringLiteral("-serviceid"), QStringLiteral("quvmobileservice"),
                                          QStringLiteral("-loaddeveloperform"), QStringLiteral("/forms/dev.ui"),
                                          QStringLiteral("-diagnosticsparameters"), diagnostics}));
    // The twelve arguments are eight fixed ones, then -messagesocket with a value at index 9, then
    // -log with the path at index 11. The value at index 9 is left out of the comparison.
    QCOMPARE(args.value(8), QStringLiteral("-messagesocket"));
    QCOMPARE(args.size(), 12);
    QCOMPARE(args.value(10), QStringLiteral("-log"));
    // The folder is escaped because its path may hold characters with a meaning in a pattern, such
    // as a dot. The file name ends in two numbers that the test cannot predict.
    QVERIFY2(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(logDir) + QStringLiteral("/quvmobile_\\d+_\\d+\\.log$"))
                 .match(args.value(11)).hasMatch(),
             qPrintable(args.value(11)));

    // The option's port, not the settings'; the published address follows it.
    RawClient other;
    QVERIFY(!other.connectTo(quint16(settingsPort)));
    const QList<QVariantMap> server = ServiceFixture::rows(
        check, QStringLiteral("select settings_value from quv_global_settings where settings_key = 'MobileServer'"));
    // There must be a single row, and its address carries the port of the option, since that is
    // where the service can be reached.
    QCOMPARE(server.size(), 1);
    QCOMPARE(server.first().value(QStringLiteral("settings_value")).toByteArray(), "http://localhost:" + QByteArray::number(port));

    // The company is known before the listener opens, and its alias routes to it.
    const QByteArray log = program.log();
    const int companies = log.indexOf("MobileProxyServer::setConnectionIds:  (\"c1\")");
    // A missing line gives -1, which would pass the comparison of the order below, so it is ruled
    // out first.
    QVERIFY2(companies >= 0, log.right(3000).constData());
    QVERIFY(companies < log.indexOf("MobileService::start: listening on http port"));
    QHttpResponseHeader header;
    QVERIFY(MobileProgram::request(port, "GET /acme/index.html HTTP/1.1\r\nHost: h\r\n\r\n", &header));
    QCOMPARE(header.statusCode(), 200);
    QCOMPARE(header.value(QStringLiteral("Server")), QStringLiteral("MobileService"));
    // The space behind c1 keeps a longer id such as c10 from matching.
    QVERIFY(ServiceFixture::waitFor([&] { return program.log().contains("connectionId=c1 "); }));

    // The old log may go a little after the listener has opened, hence the wait. The crash report
    // is checked after that, when the cleaning has reached this folder.
    QVERIFY(ServiceFixture::waitFor([&] { return !QFile::exists(QFile::decodeName(oldLog)); }));
    QVERIFY(QFile::exists(QFile::decodeName(oldCrash)));
    const QList<QVariantMap> exceptions =
        ServiceFixture::rows(check, QStringLiteral("select service, time from quv_cc_script_exceptions order by service, time"));
    // Two of the three rows are left: this service's new one and the other service's old one.
    // Ordering by service puts quvmobileservice first.
    QCOMPARE(exceptions.size(), 2);
    QCOMPARE(exceptions.at(0).value(QStringLiteral("service")).toString(), QStringLiteral("quvmobileservice"));
    QVERIFY(exceptions.at(0).value(QStringLiteral("time")).toDateTime() > old);
    QCOMPARE(exceptions.at(1).value(QStringLiteral("service")).toString(), QStringLiteral("quvwsservice"));

    // The stop removes this service's worker and script rows, and only those.
    for (const char *table : {"quv_cc_processes_monitor", "quv_cc_scripts_monitor"}) {
        // The rows are added while the program runs, so it is the stop and not some cleaning at
        // the start that removes them.
        for (const QString &service : {QStringLiteral("quvmobileservice"), QStringLiteral("quvwsservice")})
            QVERIFY(DatabaseEntry::addEntry(check, QLatin1String(table),
                                            {{QStringLiteral("id"), service + QStringLiteral("-1")},
                                             {QStringLiteral("service"), service}}));
    }
    QCOMPARE(program.terminate(), 0);
    for (const char *table : {"quv_cc_processes_monitor", "quv_cc_scripts_monitor"}) {
        const QList<QVariantMap> rows = ServiceFixture::rows(check, QStringLiteral("select service from %1").arg(QLatin1String(table)));
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().value(QStringLiteral("service")).toString(), QStringLiteral("quvwsservice"));
    }
}

// Sends commands to the internal port of a running program. The database that ExternalDatabaseTest
// tries is named in the command and is not the service's own, so the PostgreSQL cluster is needed
// on the sqlite row too.
void tst_MobileProgram::internalCommands()
{
    QUV_TEST_DATABASE(db);
    const QString pgUrl = QString::fromLocal8Bit(qgetenv("QUV_TEST_PG_URL"));
    if (pgUrl.isEmpty())
        QSKIP("no PostgreSQL test cluster");
    f.configure(db, "mobileHttpPort = " + QByteArray::number(MobileFixture::freePort()) + "\ninitialPoolSize = 1\n" + ProxyPassword);
    MobileProgram program(f);
    QVERIFY2(program.start(f.environment()), program.log().right(3000).constData());
    const int internal = program.internalPort();
    QVERIFY(internal > 0);

    QHttpResponseHeader header;
    QByteArray body;
    // Returns the parsed answer of a 200. Other outcomes become a map with "no answer" or the
    // status, so a failed comparison shows what happened. The header and body stay in the outer
    // variables, where the loop over the wrong URLs reads them.
    auto test = [&](const QVariantMap &parameters) {
        const QByteArray document = pluginCommand(QStringLiteral("ExternalDatabaseTest"), parameters);
        if (!MobileProgram::request(internal, MobileProgram::command("ExternalDatabaseTest", document), &header, &body))
            return QVariantMap{{QStringLiteral("no answer"), true}};
        return header.statusCode() == 200 ? json(body) : QVariantMap{{QStringLiteral("status"), header.statusCode()}};
    };
    // The same server and database with another password: the failure comes from the login and not
    // from the connection. The made-up password is also looked for in the log further down.
    QUrl wrong(pgUrl);
    wrong.setPassword(QStringLiteral("not-the-password"));
    const QString missingFile = f.dir() + QStringLiteral("/missing.db");
    const QString existingFile = f.dir() + QStringLiteral("/existing.db");
    {
        // The file is created through the project's own Database class and closed again before the
        // program opens it.
        bool ok = false;
        QSqlDatabase made = Database::open(QStringLiteral("sqlite://") + existingFile, &ok);
        QVERIFY(ok);
        Database::close(made);
    }
    QCOMPARE(test({{QStringLiteral("dbUrl"), pgUrl}}), (QVariantMap{{QStringLiteral("ok"), true}}));
    QCOMPARE(test({{QStringLiteral("dbUrl"), QStringLiteral("sqlite://") + existingFile}}), (QVariantMap{{QStringLiteral("ok"), true}}));
    // A command without dbUrl still gets a 200, with an empty object instead of ok and error.
    QCOMPARE(test({}), QVariantMap());
    // Four different failures: a refused login, a port where nothing is expected to answer, a file
    // that does not exist and a kind of database that is not supported. Each is reported as ok =
    // false with a text, not as an HTTP error.
    for (const QString &url : {wrong.toString(), QStringLiteral("postgresql://quv:x@127.0.0.1:1/none"),
                               QStringLiteral("sqlite://") + missingFile, QStringLiteral("odbc://h/x")}) {
        const QVariantMap answer = test({{QStringLiteral("dbUrl"), url}});
        QCOMPARE(answer.value(QStringLiteral("ok")), QVariant(false));
        QVERIFY2(!answer.value(QStringLiteral("error")).toString().isEmpty(), qPrintable(url));
        // The error text may hold more than ASCII, so the announced length has to count the bytes
        // of the body.
        QCOMPARE(header.contentLength(), uint(body.size()));
    }
    // No test makes a database file.
    QVERIFY(!QFile::exists(missingFile));
    // Neither URL's password reaches the log.
    QVERIFY(!program.log().contains(QUrl(pgUrl).password().toUtf8()));
    QVERIFY(!program.log().contains("not-the-password"));

    // A setting changed in the file is in effect after the reload: here the log level.
    QVERIFY(program.log().contains("MobileService::processInternalCommand(): ExternalDatabaseTest"));
    // The new file names neither a port nor a pool size, yet the running program goes on answering
    // on its internal port after the reload.
    ShellFixture::writeFile(f.home() + QStringLiteral("/quvmobileservice.ini"), "logLevel = Warning\n" + ProxyPassword);
    // The names of commands are case-sensitive: in lower case the command is unknown and gives
    // 404.
    QVERIFY(MobileProgram::request(internal, MobileProgram::command("reloadsettings"), &header));
    QCOMPARE(header.statusCode(), 404);
    QVERIFY(MobileProgram::request(internal, MobileProgram::command("ReloadSettings"), &header, &body));
    QCOMPARE(header.statusCode(), 200);
    // At the level Warning the line for each command is no longer written. The count is taken
    // after the reload, and one more command must leave it unchanged. That the line is written at
    // the earlier level was checked before the reload.
    const int before = program.log().count("MobileService::processInternalCommand(): ExternalDatabaseTest");
    QCOMPARE(test({}), QVariantMap());
    QCOMPARE(program.log().count("MobileService::processInternalCommand(): ExternalDatabaseTest"), before);
    QCOMPARE(program.terminate(), 0);
}

// The channel listening on every address (with its token) still runs the database test only for
// callers on this machine's loopback.
void tst_MobileProgram::databaseTestOnlyFromLoopback()
{
    QHostAddress outside;
    // The loop has no break and so ends with the last matching address; any address outside
    // loopback will do.
    for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback())
            outside = a;
    }
    if (outside.isNull())
        QSKIP("no address besides loopback");
    f.configure("companiesCount = 1\nconnectionName = Services\nconnectionId = Services\ndbType = sqlite\ndbName = "
                    + QFile::encodeName(f.dir()) + "/service.db\n",
                "mobileHttpPort = " + QByteArray::number(MobileFixture::freePort()) + "\ninitialPoolSize = 1\n" + ProxyPassword);
    QProcessEnvironment env = f.environment();
    // Makes the internal channel listen beyond loopback, so that the second address can reach it.
    env.insert(QStringLiteral("QUV_LISTEN_ADDRESS"), QStringLiteral("any"));
    MobileProgram program(f);
    QVERIFY2(program.start(env), program.log().right(3000).constData());
    // The program writes the token into its data folder. A line end would break the request header
    // it is put into, so the text is trimmed.
    const QByteArray token = ShellFixture::readFile(f.mobileDataDir() + QStringLiteral("/internalchannel.token")).trimmed();
    QVERIFY(!token.isEmpty());
    const QByteArray document = pluginCommand(QStringLiteral("ExternalDatabaseTest"),
                                              {{QStringLiteral("dbUrl"), QStringLiteral("postgresql://quv:x@127.0.0.1:1/none")}});
    // The request carries the valid token in both cases, so that a 403 can come from the caller's
    // address alone.
    const QByteArray request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\ncommand: ExternalDatabaseTest\r\nQuv-Internal-Token: "
        + token + "\r\nContent-Length: " + QByteArray::number(document.size()) + "\r\n\r\n" + document;
    // A connection to one of the machine's own addresses also comes from that address, so the
    // program sees a caller outside loopback although both ends are on this machine.
    for (const QHostAddress &peer : {outside, QHostAddress(QHostAddress::LocalHost)}) {
        QTcpSocket socket;
        socket.connectToHost(peer, quint16(program.internalPort()));
        QVERIFY(socket.waitForConnected(5000));
        socket.write(request);
        QByteArray answer;
        // Reads until the header is complete, or gives up after 20 seconds without data. The loop
        // does not wait for the body, because the status line is enough.
        while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(20000))
            answer += socket.readAll();
        const bool loopback = peer.isLoopback();
        // The loopback caller gets 200 although the tested database cannot be reached: the result
        // of the test is in the body, and the status only tells that the test ran.
        QVERIFY2(answer.startsWith(loopback ? "HTTP/1.1 200" : "HTTP/1.1 403"), answer.constData());
    }
    QCOMPARE(program.terminate(), 0);
}

// A real TLS listener with a chain made now: the server certificate (with its key) in the store
// under the id that sslCertificate names, the intermediate a qualified certificate, the root a
// trusted authority in DER.
void tst_MobileProgram::https()
{
    QUV_TEST_DATABASE(db);
    QUV_OPEN_CERTIFICATE_STORE(store, db);
    const TestPki::Identity root = TestPki::makeCa(QStringLiteral("Mobile Root"));
    const TestPki::Identity intermediate = TestPki::crossCertify(TestPki::makeCa(QStringLiteral("Mobile Intermediate")), root);
    const TestPki::Identity leaf = TestPki::issue(intermediate, QStringLiteral("localhost"), 5);
    // Set before the rows are added, so that the certificates are written in the compressed form.
    DatabaseEntry::setCompressBlobs(true);
    QVERIFY(addStoreRow(store, QStringLiteral("server-1"), 1, leaf.pem()));
    QVERIFY(addStoreRow(store, QStringLiteral("intermediate-1"), 5, intermediate.certPem));
    QVERIFY(addAuthorityRow(store, engine, QStringLiteral("root"), QStringLiteral("DER"), root.certDer));
    const int port = MobileFixture::freePort();
    // Only the HTTPS port is configured. The id before the bar names the row that was added with
    // both certificate and key.
    f.configure(db, "mobileHttpsPort = " + QByteArray::number(port) + "\nsslCertificate = server-1|Server certificate\n"
                        "initialPoolSize = 1\n" + ProxyPassword);
    MobileProgram program(f);
    QVERIFY2(program.start(f.environment()), program.log().right(3000).constData());

    const QString address = QStringLiteral("127.0.0.1:") + QString::number(port);
    // With -showcerts the client prints each certificate that the server sends: the leaf, the
    // intermediate and the root make three. The server finds the latter two in the store, as the
    // configuration names only the leaf.
    const QByteArray shown = openssl({QStringLiteral("s_client"), QStringLiteral("-connect"), address, QStringLiteral("-showcerts")});
    QCOMPARE(shown.count("-----BEGIN CERTIFICATE-----"), 3);
    QVERIFY2(shown.contains("CN = Mobile Intermediate") && shown.contains("CN = Mobile Root"), shown.constData());
    QVERIFY(!shown.contains("PRIVATE KEY"));

    // Under TLS 1.2 neither RC4 nor the finite-field Diffie-Hellman suites are agreed.
    int code = 0;
    // The client offers nothing but the suites that have to be refused, so no other suite can
    // rescue the handshake. The version is fixed at TLS 1.2 because the -cipher list does not
    // govern the suites of TLS 1.3.
    const QByteArray refused = openssl({QStringLiteral("s_client"), QStringLiteral("-connect"), address, QStringLiteral("-tls1_2"),
                                        QStringLiteral("-cipher"), QStringLiteral("DHE:kDHE:RC4")}, &code);
    QVERIFY2(code != 0, refused.constData());
    // The same connection with the client's usual list has to succeed, which shows that the
    // failure before came from the suites and not from TLS 1.2.
    const QByteArray agreed = openssl({QStringLiteral("s_client"), QStringLiteral("-connect"), address, QStringLiteral("-tls1_2")});
    const QRegularExpressionMatch cipher = QRegularExpression(QStringLiteral("Cipher is (\\S+)")).match(QString::fromLatin1(agreed));
    QVERIFY2(cipher.hasMatch(), agreed.constData());
    QVERIFY(!cipher.captured(1).contains(QLatin1String("RC4")));
    // The start of the name is compared and not any part of it: the allowed elliptic-curve suites
    // are called ECDHE-..., which contains DHE- but does not begin with it.
    QVERIFY(!cipher.captured(1).startsWith(QLatin1String("DHE-")) && !cipher.captured(1).startsWith(QLatin1String("DH-")));

    // The gateway answers over TLS.
    QProcess curl;
    // The option -k is needed because curl does not know the root made for this test. The body
    // goes to /dev/null and -w prints the status, so standard output holds the three digits alone.
    curl.start(QStringLiteral("curl"), {QStringLiteral("-sk"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                                        QStringLiteral("%{http_code}"), QStringLiteral("https://") + address + QStringLiteral("/")});
    QVERIFY(curl.waitForFinished(30000));
    QCOMPARE(curl.readAllStandardOutput(), QByteArray("200"));
    QCOMPARE(program.terminate(), 0);
}

void tst_MobileProgram::httpsWithoutCertificate()
{
    // No certificate and no ACME: the start goes on, every handler is off, every request that
    // reaches the gateway is unhandled.
    QUV_TEST_DATABASE(db);
    const int plain = MobileFixture::freePort();
    // Both ports are configured, but no certificate is. The plain listener is what the requests
    // below use to see the refusals.
    const int secure = MobileFixture::freePortBesides(plain);
    QSqlDatabase check = db.checkConnection();
    QVERIFY(createGlobalSettings(check));
    f.configure(db, "mobileHttpPort = " + QByteArray::number(plain) + "\nmobileHttpsPort = " + QByteArray::number(secure)
                        + "\ninitialPoolSize = 1\n" + ProxyPassword);
    MobileProgram program(f);
    // Options of 0 leave the settings in force.
    QVERIFY2(program.start(f.environment(), {QStringLiteral("-port"), QStringLiteral("0"), QStringLiteral("-initialpoolsize"),
                                             QStringLiteral("0")}),
             program.log().right(3000).constData());
    // The 1 comes from the settings. If the option's 0 had replaced it, the default of 3 would be
    // in the log, as in the start test.
    QVERIFY(program.log().contains("MobileService::start: pool 1 + 3 up to 1000"));
    QVERIFY(program.log().contains("MobileService::start: no server certificate; every handler is off"));
    const QList<QVariantMap> server = ServiceFixture::rows(
        db.checkConnection(), QStringLiteral("select settings_value from quv_global_settings where settings_key = 'MobileServer'"));
    // When both ports are set, the published address is the HTTPS one, even without a certificate.
    // If the row is missing, value(0) gives an empty map and the comparison fails.
    QCOMPARE(server.value(0).value(QStringLiteral("settings_value")).toByteArray(), "https://localhost:" + QByteArray::number(secure));
    // The paths cover the index in both spellings and a path below a first folder; with the
    // handlers on, the index would be answered with 200.
    for (const QByteArray &path : {QByteArray("/"), QByteArray("/index.html"), QByteArray("/acme/x")}) {
        QHttpResponseHeader header;
        QVERIFY(MobileProgram::request(plain, "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n", &header));
        QCOMPARE(header.statusCode(), 403);
    }
    QCOMPARE(program.terminate(), 0);
}

// A stored certificate names the service to its workers also when it has no HTTPS listener: a
// browser socket on the plain port reaches its worker with the hash of that certificate's DER
// form, which the worker hands back as the first frame.
void tst_MobileProgram::proxyCertificateWithoutHttps()
{
    QUV_TEST_DATABASE(db);
    QUV_OPEN_CERTIFICATE_STORE(store, db);
    const TestPki::Identity root = TestPki::makeCa(QStringLiteral("Mobile Root"));
    const TestPki::Identity leaf = TestPki::issue(root, QStringLiteral("localhost"), 6);
    DatabaseEntry::setCompressBlobs(true);
    QVERIFY(addStoreRow(store, QStringLiteral("server-1"), 1, leaf.pem()));
    const int port = MobileFixture::freePort();
    // The certificate is configured but mobileHttpsPort is not, so there is a plain listener
    // alone.
    f.configure(db, "mobileHttpPort = " + QByteArray::number(port) + "\nsslCertificate = server-1|Server certificate\n"
                        "initialPoolSize = 1\n" + ProxyPassword);
    MobileProgram program(f);
    QVERIFY2(program.start(f.environment()), program.log().right(3000).constData());

    QWebSocket browser;
    QList<QByteArray> frames;
    QObject::connect(&browser, &QWebSocket::textMessageReceived, [&](const QString &m) { frames.append(m.toUtf8()); });
    QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port)));
    // QWebSocket is given the sub-protocol as a raw header of the opening request. The name comes
    // from MobileWebSocket, so test and service cannot drift apart.
    request.setRawHeader("Sec-WebSocket-Protocol", MobileWebSocket::mobileProtocol().toLatin1());
    browser.open(request);
    // The wait has to run the event loop, because the socket connects and delivers its frames
    // through signals.
    QVERIFY2(QTest::qWaitFor([&] { return !frames.isEmpty(); }, 20000), program.log().right(3000).constData());
    const QVariantMap host = QJsonDocument::fromJson(frames.first()).object().toVariantMap();
    QCOMPARE(host.value(QStringLiteral("Action")).toString(), QStringLiteral("SocketHost"));
    // The hash is taken over the DER bytes and not over the PEM text that is in the store. It is
    // compared as lower-case hex, 40 digits for SHA-1.
    QCOMPARE(host.value(QStringLiteral("CertHash")).toString(),
             QString::fromLatin1(QCryptographicHash::hash(leaf.certDer, QCryptographicHash::Sha1).toHex()));
    browser.close();
    QCOMPARE(program.terminate(), 0);
}

// As scripts/run.sh starts it (settings of run/settings named by -home, the default per-service
// file it writes) in a program folder without a worker program: the service stays up, answers,
// and gives up starting workers after a few tries.
void tst_MobileProgram::withoutWorkersLikeRunScript()
{
    const QString run = f.dir() + QStringLiteral("/run");
    const int port = MobileFixture::freePort();
    QProcessEnvironment env = f.environment();
    // The call is given the environment by address and so may change it; it has to come before the
    // program is started with env. An empty argument list means that the folder could not be
    // prepared.
    const QStringList arguments = f.writeRunFolder(run, QStringLiteral("quvmobileservice"),
                                                   "logLevel = Debug\nmobileHttpPort = " + QByteArray::number(port) + "\nproxyPassword = "
                                                       + QByteArray("0123456789abcdef0123456789abcdef").toBase64() + "\n",
                                                   &env);
    QVERIFY(!arguments.isEmpty());
    MobileProgram program(f);
    QVERIFY2(program.startWith(env, arguments),
             program.log().right(3000).constData());
    QVERIFY(ServiceFixture::waitFor([&] { return program.log().contains("times in a row; the pool is not refilled"); }, 30000));
    // Five failures in a row end the refill; the starts already under way add their own, and
    // only once the last of them ended is the pool empty, which is when the gateway discards.
    QVERIFY(ServiceFixture::waitFor([&] { return program.log().contains("MobileProxyServer::customEvent: 3, pid=0"); }, 30000));
    const QByteArray cannotStart = "ProxyServerProcess::slotProcessError: cannot start";
    // The count is taken once the pool is empty, so no further start is under way. It lies between
    // 5 and 8: the five failures that end the refill and up to three starts that had already
    // begun.
    const int failures = program.log().count(cannotStart);
    QVERIFY2(failures >= 5 && failures <= 5 + 3, QByteArray::number(failures).constData());
    QHttpResponseHeader header;
    QVERIFY(MobileProgram::request(port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", &header));
    // The start page needs no worker: the gateway answers it by itself.
    QCOMPARE(header.statusCode(), 200);
    // The request started no further worker.
    QCOMPARE(program.log().count(cannotStart), failures);
    QCOMPARE(program.terminate(), 0);
}

// Creates a QCoreApplication, so the sockets and waits have an event loop and the test needs no
// display.
QTEST_GUILESS_MAIN(tst_MobileProgram)
#include "tst_mobileprogram.moc"
