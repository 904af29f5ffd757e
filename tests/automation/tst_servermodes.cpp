// The server modes of the automation program as the services start them: the real program as
// a child of the test, which plays the pool on a real channel and listens for the exit report.
#include "automationfixture.h"
#include "cscriptmanager.h"
#include "poolchannelstandin.h"
#include "qhttpresponseheader.h"
#include "scriptmanagerfixture.h"
#include "testpki.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int freePort()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0;
}

// The monitor row goes at the end of the run: a trigger keeps what each update wrote.
bool keepMonitorUpdates(QSqlDatabase db, const QString &engine)
{
    if (!AutomationTest::exec(db, "create table seen_updates (name varchar(255), connectionid varchar(255),"
                                  " mem_used integer)"))
        return false;
    if (engine == QLatin1String("sqlite"))
        return AutomationTest::exec(db, "create trigger keep_update after update on quv_cc_processes_monitor begin"
                                        " insert into seen_updates values (new.name, new.connectionid, new.mem_used); end");
    return AutomationTest::exec(db, "create function keep_update() returns trigger language plpgsql as $$ begin"
                                    " insert into seen_updates values (new.name, new.connectionid, new.mem_used);"
                                    " return new; end $$")
        && AutomationTest::exec(db, "create trigger keep_update after update on quv_cc_processes_monitor"
                                    " for each row execute function keep_update()");
}

// What a killed process leaves: a socket file that nobody listens on.
bool leaveStaleSocket(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (size_t(name.size()) >= sizeof(address.sun_path))
        return false;
    memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound && QFileInfo(path).exists();
}

QByteArray httpGet(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    if (!socket.waitForConnected(5000))
        return QByteArray();
    socket.write("GET /ws/none HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n");
    QByteArray answer;
    const bool answered = QTest::qWaitFor([&] {
        socket.waitForReadyRead(100);
        answer += socket.readAll();
        return answer.contains("Not Found") || socket.state() != QAbstractSocket::ConnectedState;
    }, 20000);
    return answered ? answer : QByteArray();
}

const QByteArray kRequest = "GET /ws/none HTTP/1.1\r\nHost: 127.0.0.1:7000\r\n\r\n";

} // namespace

class tst_ServerModes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void spawnerServes_data();
    void spawnerServes();
    void standbyEnds_data();
    void standbyEnds();
    void standbyRefusedStart();
    void standbyConnectionAhead_data();
    void standbyConnectionAhead();
    void standbyOtherConnection_data() { QuvTest::addEngineRows(); }
    void standbyOtherConnection();
    void idleTime();
    void poolQuit();
    void databaseEvents_data() { QuvTest::addEngineRows(); }
    void databaseEvents();
    void exchangeServerRow_data();
    void exchangeServerRow();
    void loginModes_data();
    void loginModes();
    void exchangeServer_data();
    void exchangeServer();
    void ownPort_data();
    void ownPort();
    void waitStaleSocket_data() { QuvTest::addEngineRows(); }
    void waitStaleSocket();
    void waitLiveListener_data() { QuvTest::addEngineRows(); }
    void waitLiveListener();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    QString ini() const { return path(QStringLiteral("quvautomation.ini")); }
    QString logPath() const { return path(QStringLiteral("run.log")); }
    // The login tables and the monitor tables in the fixture's database, and the settings
    // file naming it. With refuseLogin the database reads as being updated.
    bool prepare(QuvTest::DbFixture &fixture, bool refuseLogin = false, const QByteArray &extra = QByteArray());
    // The arguments of a service's back end: its monitor row in the same database.
    QStringList serviceArguments(const QString &url) const;
    bool start(const QStringList &arguments);
    // Waits for the end and the exit report; the report is empty when none came.
    int finish(QByteArray *report = nullptr);
    // name|connectionid|mem_used>0 of every update of the monitor row, in order.
    QStringList monitorUpdates(QuvTest::DbFixture &fixture);

    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<QProcess> m_process;
    QScopedPointer<QLocalServer> m_exitReport;
};

void tst_ServerModes::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_process.reset();
    m_exitReport.reset();
}

bool tst_ServerModes::prepare(QuvTest::DbFixture &fixture, bool refuseLogin, const QByteArray &extra)
{
    QSqlDatabase db = fixture.checkConnection();
    QString error;
    if (!AutomationTest::createLoginTables(db, fixture.engine())
        || !AutomationTest::createTables(db, fixture.engine(), {"quv_cc_processes_monitor", "quv_cc_scripts_monitor"}, &error)) {
        qWarning() << error;
        return false;
    }
    if (!keepMonitorUpdates(db, fixture.engine()))
        return false;
    if (refuseLogin
        && !AutomationTest::exec(db, "INSERT INTO quv_ini_settings (ini_name, key_name, value) VALUES ('quvdatabase', 'updating', '1')"))
        return false;
    return AutomationTest::writeFile(ini(), AutomationTest::settingsText(fixture.url(), "logLevel = Debug\n" + extra));
}

QStringList tst_ServerModes::serviceArguments(const QString &url) const
{
    const QByteArray json = QJsonDocument::fromVariant(QVariantMap{{"connection", url}}).toJson();
    return {"-serviceid", "quvwsservice", "-diagnosticsparameters", QString::fromLatin1(json.toBase64())};
}

bool tst_ServerModes::start(const QStringList &arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), m_dir->path());
    env.remove(QStringLiteral("QUV_LOGIN"));
    env.remove(QStringLiteral("QUV_DIAGNOSTICS_PARAMETERS"));
    m_process.reset(new QProcess);
    m_process->setProcessEnvironment(env);
    m_process->setWorkingDirectory(m_dir->path());
    m_process->start(QStringLiteral(QUV_AUTOMATION_PROGRAM),
                     arguments + QStringList{"-ini", ini(), "-log", logPath()});
    if (!m_process->waitForStarted(10000))
        return false;
    // The report goes out only at the very end, long after the program has read its settings.
    m_exitReport.reset(new QLocalServer);
    return m_exitReport->listen(path(QStringLiteral("quvapp-%1").arg(m_process->processId())));
}

int tst_ServerModes::finish(QByteArray *report)
{
    if (!m_process->waitForFinished(30000))
        return -2;
    if (report) {
        report->clear();
        if (m_exitReport->waitForNewConnection(0) || m_exitReport->hasPendingConnections()) {
            QLocalSocket *socket = m_exitReport->nextPendingConnection();
            socket->waitForReadyRead(1000);
            *report = socket->readAll();
        }
    }
    return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
}

QStringList tst_ServerModes::monitorUpdates(QuvTest::DbFixture &fixture)
{
    QStringList list;
    QSqlQuery q(fixture.checkConnection());
    if (!q.exec(QStringLiteral("SELECT name, connectionid, mem_used FROM seen_updates")))
        return {QStringLiteral("<no table>")};
    while (q.next())
        list << QStringLiteral("%1|%2|%3").arg(q.value(0).toString(), q.value(1).toString(),
                                                q.value(2).toLongLong() > 0 ? "used" : "none");
    return list;
}

void tst_ServerModes::spawnerServes_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("standby");
    for (const char *engine : {"sqlite", "postgresql"}) {
        QTest::newRow(qPrintable(QString(engine) + " stand-by")) << QString(engine) << true;
        QTest::newRow(qPrintable(QString(engine) + " cold")) << QString(engine) << false;
    }
}

// The web-services pool's back end: on stand-by it waits without a database until the pool
// hands it a connection, then serves like a back end that logged in at its start; either way
// it leaves after the maximum serve count and tells the pool 0.
void tst_ServerModes::spawnerServes()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(bool, standby);
    QVERIFY(prepare(fixture));
    QuvTest::PoolChannelStandIn pool;
    QVERIFY(pool.isListening());
    QStringList arguments{"-servescriptspawner", pool.address(), "-scriptsoapskipssl", "-scriptsoapmaxservecount", "2"};
    if (standby)
        arguments << "-standby";
    else
        arguments << "-connection" << "Main";
    QVERIFY(start(arguments + serviceArguments(fixture.url())));
    QVERIFY(pool.waitForWorker());
    if (standby) {
        QVERIFY(pool.waitForState(QStringLiteral("StandBy")));
        QVERIFY(!readAll(logPath()).contains("AutomationApplication::login(): begin"));
        QVERIFY(pool.startConnection(QStringLiteral("Main")));
    }
    QVERIFY2(pool.waitForState(QStringLiteral("Ready")), readAll(logPath()).right(3000).constData());
    // The paths it publishes (none without a selected type) come before it says it is ready, so
    // that a front end never answers one of them with its own pages.
    const int paths = pool.waitForAction(QStringLiteral("Paths"), 0, 0);
    QVERIFY(paths >= 0);
    QCOMPARE(QJsonDocument::fromJson(pool.messages().at(paths).second).array().size(), 0);
    int ready = -1;
    for (int i = 0; i < pool.messages().size() && ready < 0; ++i)
        if (pool.messages().at(i).first.value(QStringLiteral("State")).toString() == QLatin1String("Ready"))
            ready = i;
    QVERIFY(paths < ready);
    for (int i = 0; i < 2; ++i) {
        const QString id = pool.sendHttpRequest(kRequest);
        QByteArray header, body;
        QVERIFY(pool.waitForHttpResponse(id, &header, &body));
        QVERIFY2(header.startsWith("HTTP/1.1 404"), header.constData());
    }
    QByteArray report;
    QCOMPARE(finish(&report), 0);
    QCOMPARE(report, QByteArray("0"));
    QVERIFY(readAll(logPath()).contains("served 2"));
    // The row tells the operator which database the back end serves once it has one.
    QCOMPARE(monitorUpdates(fixture), QStringList{"|Main|used"});
}

void tst_ServerModes::standbyEnds_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("option");
    QTest::addColumn<bool>("refuseLogin");
    QTest::addColumn<int>("exitCode");
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QString e = QString::fromLatin1(engine);
        QTest::newRow(qPrintable(e + " spawner, login refused")) << e << "-servescriptspawner" << true << 101;
        QTest::newRow(qPrintable(e + " database events, login refused")) << e << "-servescriptdbevent" << true << 101;
        QTest::newRow(qPrintable(e + " exchange, no serving protocol")) << e << "-serveexchangespawner" << false << 100;
    }
}

// A refused login after the hand-over is 101, a mode with nothing to serve 100: both reach the
// pool, which then stops refilling instead of starting back ends that fail the same way.
void tst_ServerModes::standbyEnds()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, option);
    QFETCH(bool, refuseLogin);
    QFETCH(int, exitCode);
    QVERIFY(prepare(fixture, refuseLogin));
    QuvTest::PoolChannelStandIn pool;
    QVERIFY(start(QStringList{option, pool.address(), "-standby"} + serviceArguments(fixture.url())));
    QVERIFY(pool.waitForState(QStringLiteral("StandBy")));
    QVERIFY(pool.startConnection(QStringLiteral("Main")));
    QByteArray report;
    QCOMPARE(finish(&report), exitCode);
    QVERIFY(!pool.states().contains(QStringLiteral("Ready")));
    const QByteArray log = readAll(logPath());
    QVERIFY(log.contains("main(): execRet=" + QByteArray::number(exitCode)));
    // A refused login leaves the row as it was; a mode without a server still records the connection.
    if (refuseLogin)
        QCOMPARE(monitorUpdates(fixture), QStringList());
    else
        QCOMPARE(monitorUpdates(fixture), QStringList{"Exchange|Main|used"});
    if (option != QLatin1String("-serveexchangespawner"))
        QCOMPARE(report, QByteArray::number(exitCode));
}

// No channel to join: 100 at once, the event loop never runs.
void tst_ServerModes::standbyRefusedStart()
{
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY(prepare(fixture));
    QVERIFY(start({"-servescriptspawner", path(QStringLiteral("nothing")), "-standby"}));
    QByteArray report;
    QCOMPARE(finish(&report), 100);
    QCOMPARE(report, QByteArray("100"));
    const QByteArray log = readAll(logPath());
    QVERIFY(log.contains("main(): waitOnStandBySOAPServer=false"));
    QVERIFY(!log.contains("main(): execRet="));
}

void tst_ServerModes::standbyConnectionAhead_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("dropConnection");
    for (const char *engine : {"sqlite", "postgresql"})
        QTest::newRow(qPrintable(QString(engine) + " kept")) << engine << false;
    QTest::newRow("postgresql lost while standing by") << "postgresql" << true;
}

// The connection opened while standing by serves the hand-over, but the login still reads the
// database as it is then: marked as updating after the stand-by began, it is refused (101). A
// session that the server ended meanwhile is opened anew; kept, its failing reads would let the
// login pass.
void tst_ServerModes::standbyConnectionAhead()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(bool, dropConnection);
    QVERIFY(prepare(fixture));
    QuvTest::PoolChannelStandIn pool;
    QVERIFY(start({"-servescriptspawner", pool.address(), "-standby", "-scriptsoapskipssl",
                   "-scriptsoapmaxservecount", "1"}));
    QVERIFY(pool.waitForState(QStringLiteral("StandBy")));
    QVERIFY(readAll(logPath()).contains("CApplicationBase::openConnectionAhead: Main true"));
    QSqlDatabase db = fixture.checkConnection();
    if (dropConnection)
        QVERIFY(AutomationTest::exec(db, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                         " WHERE datname = current_database() AND pid <> pg_backend_pid()"));
    QVERIFY(AutomationTest::exec(db, "INSERT INTO quv_ini_settings (ini_name, key_name, value)"
                                     " VALUES ('quvdatabase', 'updating', '1')"));
    QVERIFY(pool.startConnection(QStringLiteral("Main")));
    QByteArray report;
    QCOMPARE(finish(&report), 101);
    QCOMPARE(report, QByteArray("101"));
    const QByteArray log = readAll(logPath());
    QVERIFY2(log.contains(dropConnection ? "connection opened ahead lost, opened again" : "connection opened ahead kept"),
             log.right(3000).constData());
}

// The first connection of the settings does not open while standing by: nothing is reported
// (the run would end with 1), and a hand-over naming another connection opens that one.
void tst_ServerModes::standbyOtherConnection()
{
    QUV_TEST_DATABASE(fixture);
    QVERIFY(prepare(fixture));
    QByteArray second;
    for (const QByteArray &line : QByteArray("connectionName = Main\nconnectionId = main\n"
                                             + QuvTest::connectionSettings(fixture.url())).split('\n')) {
        const int equals = line.indexOf(" = ");
        if (equals > 0)
            second += line.left(equals) + '1' + line.mid(equals) + '\n';
    }
    QVERIFY(AutomationTest::writeFile(ini(), "companiesCount = 2\nconnectionName = Down\nconnectionId = down\n"
                                                 + QuvTest::connectionSettings(AutomationTest::closedPortUrl())
                                                 + second + "logLevel = Debug\n"));
    QuvTest::PoolChannelStandIn pool;
    QVERIFY(start({"-servescriptspawner", pool.address(), "-standby", "-scriptsoapskipssl",
                   "-scriptsoapmaxservecount", "1"}));
    QVERIFY(pool.waitForState(QStringLiteral("StandBy")));
    QVERIFY(readAll(logPath()).contains("CApplicationBase::openConnectionAhead: Down false"));
    QVERIFY(pool.startConnection(QStringLiteral("main")));
    QVERIFY2(pool.waitForState(QStringLiteral("Ready")), readAll(logPath()).right(3000).constData());
    QByteArray header, body;
    QVERIFY(pool.waitForHttpResponse(pool.sendHttpRequest(kRequest), &header, &body));
    QByteArray report;
    QCOMPARE(finish(&report), 0);
    QCOMPARE(report, QByteArray("0"));
    QVERIFY(readAll(logPath()).contains("AutomationApplication::init(): dbConnect main true"));
}

// A back end that gets no request for the idle time leaves on its own.
void tst_ServerModes::idleTime()
{
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY(prepare(fixture));
    QuvTest::PoolChannelStandIn pool;
    QVERIFY(start({"-servescriptspawner", pool.address(), "-connection", "Main", "-quitidletime", "300"}));
    QVERIFY(pool.waitForState(QStringLiteral("Ready")));
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(finish(), 0);
    QVERIFY(clock.elapsed() >= 250);
    QVERIFY(readAll(logPath()).contains("idle time over"));
}

// The pool's stop reaches back ends that have no serve count: "Quit", or the channel's loss.
void tst_ServerModes::poolQuit()
{
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY(prepare(fixture));
    {
        QuvTest::PoolChannelStandIn pool;
        QVERIFY(start({"-servescriptspawner", pool.address(), "-connection", "Main"}));
        QVERIFY(pool.waitForState(QStringLiteral("Ready")));
        QVERIFY(pool.send({{"Action", "Quit"}}));
        QCOMPARE(finish(), 0);
    }
    {
        auto *pool = new QuvTest::PoolChannelStandIn;
        QVERIFY(start({"-servescriptspawner", pool->address(), "-connection", "Main"}));
        QVERIFY(pool->waitForState(QStringLiteral("Ready")));
        delete pool;
        QCOMPARE(finish(), 0);
        QVERIFY(readAll(logPath()).contains("the pool went away"));
    }
}

// Database events are answered with the status of their script service: none is registered.
void tst_ServerModes::databaseEvents()
{
    QUV_TEST_DATABASE(fixture);
    QVERIFY(prepare(fixture));
    QuvTest::PoolChannelStandIn pool;
    QVERIFY(start(QStringList{"-servescriptdbevent", pool.address(), "-standby", "-scriptsoapmaxservecount", "1"}
                  + serviceArguments(fixture.url())));
    QVERIFY(pool.waitForState(QStringLiteral("StandBy")));
    QVERIFY(pool.startConnection(QStringLiteral("main")));
    QVERIFY(pool.waitForState(QStringLiteral("Ready")));
    QVERIFY(pool.send({{"Action", "DatabaseEvent"}, {"EventId", "e1"}, {"Name", "documentSaved"}}, "{}"));
    const int at = pool.waitForAction(QStringLiteral("DatabaseEventDone"));
    QVERIFY(at >= 0);
    QCOMPARE(pool.messages().at(at).first.value("EventId").toString(), QStringLiteral("e1"));
    QCOMPARE(pool.messages().at(at).first.value("Status").toInt(), 404);
    QByteArray report;
    QCOMPARE(finish(&report), 0);
    QCOMPARE(report, QByteArray("0"));
    QCOMPARE(monitorUpdates(fixture), QStringList{"|main|used"});
}

void tst_ServerModes::exchangeServerRow_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QVariantMap>("data");
    QTest::addColumn<QString>("name");
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QString e = QString::fromLatin1(engine);
        QTest::newRow(qPrintable(e + " without protocol")) << e << QVariantMap{{"ConnectionId", "Main"}} << "Exchange Server";
        QTest::newRow(qPrintable(e + " with protocol"))
            << e << QVariantMap{{"ConnectionId", "Main"}, {"ProtocolName", "edi"}} << "Exchange Server - edi";
    }
}

// The exchange server takes its database from the hand-over's map and names its monitor row
// after the map's protocol; with no serving protocol it ends with 100 after the row is written.
void tst_ServerModes::exchangeServerRow()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QVariantMap, data);
    QFETCH(QString, name);
    QVERIFY(prepare(fixture));
    QuvTest::PoolChannelStandIn pool;
    // The name of the command line is the exchange service's; the map's protocol wins.
    QVERIFY(start(QStringList{"-exchangeserver", pool.address(), "-exchangeprotocol", "cli", "-standby"}
                  + serviceArguments(fixture.url())));
    QVERIFY(pool.waitForState(QStringLiteral("StandBy")));
    // The connection id of the message itself is only logged.
    QVERIFY(pool.startConnection(QStringLiteral("ignored"), data));
    QCOMPARE(finish(), 100);
    QCOMPARE(monitorUpdates(fixture), QStringList{name + "|Main|used"});
    QVERIFY(readAll(logPath()).contains("CApplicationBase::handleStartConnectionExchangeServer(): begin"));
}

void tst_ServerModes::loginModes_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("refuseLogin");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("logLine");
    struct Row
    {
        const char *tag;
        QStringList arguments;
        bool refuse;
        int exitCode;
        const char *logLine;
    };
    const QList<Row> rows{
        {"exchange server, login refused", {"-exchangeserver", "w1"}, true, 101, "AutomationApplication::login(): begin"},
        {"exchange server, nothing to serve", {"-exchangeserver", "w1", "-exchangeprotocol", "edi"}, false, 100,
         "main(): runScriptExchangePluginServer"},
        {"serve exchange outside stand-by", {"-serveexchange"}, false, 100, "main(): serveScriptExchangePlugin"},
        {"serve exchange on stand-by logs in", {"-serveexchange", "-standby", "-connection", "Main"}, false, 100,
         "main(): serveScriptExchangePlugin"},
        // No 100 or 101 here: the refused login's error line alone makes the 1.
        {"SOAP server, login refused", {"-servescriptsoap"}, true, 1, "main(): g_bServeScriptSoap"},
        {"script server, login refused", {"-servescript", "-scriptsoapskipssl"}, true, 101, "main(): serve script"},
        {"script server, TLS without certificate", {"-servescript", "-scriptsoapport", "1"}, false, 100,
         "main(): serve script ok false"},
    };
    for (const char *engine : {"sqlite", "postgresql"}) {
        for (const Row &r : rows)
            QTest::newRow(qPrintable(QString(engine) + " " + r.tag))
                << QString(engine) << r.arguments << r.refuse << r.exitCode << QByteArray(r.logLine);
    }
}

void tst_ServerModes::loginModes()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QStringList, arguments);
    QFETCH(bool, refuseLogin);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, logLine);
    QVERIFY(prepare(fixture, refuseLogin));
    QVERIFY(start(arguments));
    QCOMPARE(finish(), exitCode);
    QVERIFY2(readAll(logPath()).contains(logLine), readAll(logPath()).right(2000).constData());
}

void tst_ServerModes::exchangeServer_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("capabilities");
    QTest::addColumn<QString>("transfer");
    QTest::addColumn<int>("quitIdle");   // 0: never
    QTest::addColumn<bool>("standby");
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QString e = QString::fromLatin1(engine);
        QTest::newRow(qPrintable(e + " http protocol")) << e << 1 << QStringLiteral("http") << 0 << false;
        QTest::newRow(qPrintable(e + " raw protocol")) << e << 1 << QString() << 0 << false;
        QTest::newRow(qPrintable(e + " raw protocol after a stand-by")) << e << 1 << QString() << 0 << true;
        QTest::newRow(qPrintable(e + " serving protocol, idle time")) << e << 1 << QStringLiteral("http") << 300 << false;
        QTest::newRow(qPrintable(e + " protocol that does not serve")) << e << 0 << QStringLiteral("http") << 0 << false;
    }
}

namespace {

// The company C1 with an exchange plug-in project whose protocol "edi" has the capabilities, and
// whose script answers HTTP requests and relayed bytes.
bool storeExchangeProject(QuvTest::DbFixture &fixture, int capabilities, QString *error)
{
    QSqlDatabase db = fixture.checkConnection();
    ScriptManagerFixture::Project project;
    project.name = QStringLiteral("exchange");
    project.extraCode = "function createInstance() {\n"
                        "  var p = new ExchangePlugin();\n"
                        "  p.setInfo({name: 'partner'});\n"
                        "  p.addProtocol('edi', " + QByteArray::number(capabilities) + ");\n"
                        "  p.serveRequest = function(r) {\n"
                        "    return {status: 201, headers: {'X-Protocol': r.protocol, 'X-Echo': 'a\\r\\nX-Evil: 1'},\n"
                        "            body: r.method + ' ' + r.path + ' ' + r.headers['X-Partner'] + ' ' + r.body};\n"
                        "  };\n"
                        "  p.serveData = function(c) { return c.protocol + ':' + c.data.toUpperCase(); };\n"
                        "  return p;\n"
                        "}\n";
    return ScriptManagerFixture::createProjectsTable(db, fixture.engine(), error)
        && ScriptManagerFixture::insertRow(db, 1, project.row(CScriptManager::RowActive | CScriptManager::RowExchangePlugin, 2,
                                                              QStringLiteral("C1")), error)
        && AutomationTest::exec(db, "INSERT INTO quv_org_units (id, parent_id, group_id, unit_type, headquarters, permissions)"
                                    " VALUES ('C1', '', 'g-c1', 5, 0, '')");
}

// One HTTP request through the pool's channel: the plug-in's status, headers and body come back.
void exchangeHttpRoundTrip(QuvTest::PoolChannelStandIn &pool)
{
    const QString id = pool.sendHttpRequest("POST /in HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Partner: acme\r\n"
                                            "Content-Length: 4\r\n\r\n",
                                            "<x/>");
    QByteArray answerHeader, answerBody;
    QVERIFY(pool.waitForHttpResponse(id, &answerHeader, &answerBody));
    const QHttpResponseHeader answer(QString::fromUtf8(answerHeader));
    QCOMPARE(answer.statusCode(), 201);
    QCOMPARE(answer.value(QStringLiteral("X-Protocol")), QStringLiteral("edi"));
    // A value with a line break would start header lines of its own: it is dropped.
    QVERIFY2(!answerHeader.contains("X-Evil") && !answerHeader.contains("X-Echo"), answerHeader.constData());
    QCOMPARE(answerBody, QByteArray("POST /in acme <x/>"));
}

// The bytes of one relayed connection: the plug-in's answer goes back on that connection.
void exchangeRawRoundTrip(QuvTest::PoolChannelStandIn &pool)
{
    const int from = pool.messages().size();
    QVERIFY(pool.send({{QStringLiteral("Action"), QStringLiteral("SocketOpen")}, {QStringLiteral("SocketId"), QStringLiteral("s1")}}));
    QVERIFY(pool.send({{QStringLiteral("Action"), QStringLiteral("SocketData")}, {QStringLiteral("SocketId"), QStringLiteral("s1")}},
                      "hello"));
    const int at = pool.waitForAction(QStringLiteral("SocketData"), from);
    QVERIFY(at >= 0);
    QCOMPARE(pool.messages().at(at).first.value(QStringLiteral("SocketId")).toString(), QStringLiteral("s1"));
    QCOMPARE(pool.messages().at(at).second, QByteArray("edi:HELLO"));
}

} // namespace

// An exchange server with a company's plug-in project joins its pool's channel, tells its
// parent the request header and hands what the pool relays to the plug-in's script: whole
// HTTP requests under the "http" transfer type, a connection's bytes under any other. A
// protocol without the serving capability leaves nothing to serve.
void tst_ServerModes::exchangeServer()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(int, capabilities);
    QFETCH(QString, transfer);
    QFETCH(int, quitIdle);
    QFETCH(bool, standby);
    QVERIFY(prepare(fixture));
    QString error;
    QVERIFY2(storeExchangeProject(fixture, capabilities, &error), qPrintable(error));
    QuvTest::PoolChannelStandIn pool;
    QStringList arguments{"-exchangeserver", pool.address(), "-exchangeprotocol", "edi"};
    if (!transfer.isEmpty())
        arguments << "-exchangetransfertype" << transfer;
    if (quitIdle > 0)
        arguments << "-quitidletime" << QString::number(quitIdle);
    if (standby) {
        // The hand-over names the database and the protocol; the process serves from then on.
        QVERIFY(start(arguments + QStringList{"-standby"} + serviceArguments(fixture.url())));
        QVERIFY(pool.waitForState(QStringLiteral("StandBy")));
        QVERIFY(pool.startConnection(QStringLiteral("ignored"),
                                     {{QStringLiteral("ConnectionId"), QStringLiteral("Main")},
                                      {QStringLiteral("ProtocolName"), QStringLiteral("edi")}}));
    } else {
        QVERIFY(start(arguments));
    }
    if (capabilities == 0) {
        QCOMPARE(finish(), 100);
        QVERIFY(readAll(logPath()).contains("no plug-in serves edi"));
        return;
    }
    if (!standby) {
        // The system user works for no company of its own.
        const QByteArray header = "POST / HTTP/1.1\r\nCompanyId: \r\n\r\n";
        QByteArray out;
        QVERIFY2(QTest::qWaitFor([&] {
            out += m_process->readAllStandardOutput();
            return out.size() >= header.size() || m_process->state() == QProcess::NotRunning;
        }, 20000), readAll(logPath()).right(3000).constData());
        out += m_process->readAllStandardOutput();
        QCOMPARE(out, header);
    }
    QVERIFY2(pool.waitForState(QStringLiteral("Ready")), readAll(logPath()).right(3000).constData());
    if (quitIdle > 0) {
        QCOMPARE(finish(), 0);
        QVERIFY(readAll(logPath()).contains("idle time over"));
        return;
    }
    if (transfer == QLatin1String("http"))
        exchangeHttpRoundTrip(pool);
    else
        exchangeRawRoundTrip(pool);
    if (QTest::currentTestFailed())
        return;
    // Serving: without an idle time the event loop runs until the pool ends the program.
    QCOMPARE(m_process->state(), QProcess::Running);
    QVERIFY(pool.send({{QStringLiteral("Action"), QStringLiteral("Quit")}}));
    QCOMPARE(finish(), 0);
}

void tst_ServerModes::ownPort_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("tls");
    for (const char *engine : {"sqlite", "postgresql"}) {
        QTest::newRow(qPrintable(QString(engine) + " plain")) << QString(engine) << false;
        QTest::newRow(qPrintable(QString(engine) + " TLS")) << QString(engine) << true;
    }
}

// A script server on a port of its own, over TLS with the configured certificate unless told
// to skip it; both the -servescript and the -servescriptsoap form.
void tst_ServerModes::ownPort()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(bool, tls);
    const TestPki::Identity ca = TestPki::makeCa(QStringLiteral("Test CA"));
    const TestPki::Identity server = TestPki::issue(ca, QStringLiteral("127.0.0.1"), 2);
    QVERIFY(AutomationTest::writeFile(path("server.pem"), server.certPem));
    QVERIFY(AutomationTest::writeFile(path("server.key"), server.keyPem));
    QVERIFY(prepare(fixture, false,
                    "scriptSoapCertificate = " + path("server.pem").toUtf8() + "\nscriptSoapPrivateKey = "
                        + path("server.key").toUtf8() + "\n"));
    for (const char *mode : {"-servescript", "-servescriptsoap"}) {
        const int port = freePort();
        QStringList arguments{mode, "-scriptsoapport", QString::number(port), "-scriptsoapmaxservecount", "1"};
        if (!tls)
            arguments << "-scriptsoapskipssl";
        QVERIFY(start(arguments));
        QSslSocket socket;
        QVERIFY(QTest::qWaitFor([&] {
            if (tls) {
                QSslConfiguration config = socket.sslConfiguration();
                config.setCaCertificates({QSslCertificate(ca.certPem)});
                config.setPeerVerifyMode(QSslSocket::VerifyPeer);
                socket.setSslConfiguration(config);
                socket.setPeerVerifyName(QStringLiteral("127.0.0.1"));
                socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), quint16(port));
                if (socket.waitForEncrypted(2000))
                    return true;
            } else {
                socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
                if (socket.waitForConnected(2000))
                    return true;
            }
            socket.abort();
            return m_process->state() != QProcess::Running;
        }, 20000));
        QVERIFY2(socket.state() == QAbstractSocket::ConnectedState, readAll(logPath()).right(2000).constData());
        socket.write("GET /ws/none HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n");
        QByteArray answer;
        QVERIFY(QTest::qWaitFor([&] {
            socket.waitForReadyRead(100);
            answer += socket.readAll();
            return answer.contains("Not Found") || socket.state() != QAbstractSocket::ConnectedState;
        }, 20000));
        QVERIFY2(answer.startsWith("HTTP/1.1 404"), answer.constData());
        QCOMPARE(finish(), 0);
    }
}

// A run that was killed left its socket behind: the first preparation clears it and fails, the
// second listens, and a parent that connects there hands requests like a pool; the script
// server on its own port serves as well. The parent reads nothing on standard output.
void tst_ServerModes::waitStaleSocket()
{
    QUV_TEST_DATABASE(fixture);
    QVERIFY(prepare(fixture));
    const QString name = path(QStringLiteral("wait"));
    QVERIFY(leaveStaleSocket(name));
    const int port = freePort();
    QVERIFY(start(QStringList{"-servescriptwait", name, "-scriptsoapport", QString::number(port), "-scriptsoapskipssl",
                              "-scriptsoapmaxservecount", "2", "-connection", "Main"}
                  + serviceArguments(fixture.url())));
    QuvTest::PoolChannelStandIn parent;
    QVERIFY2(QTest::qWaitFor([&] { return parent.connectToWorker(name, 200) || m_process->state() != QProcess::Running; },
                             20000),
             readAll(logPath()).right(3000).constData());
    QVERIFY2(parent.waitForState(QStringLiteral("Ready")), readAll(logPath()).right(3000).constData());
    QVERIFY(readAll(logPath()).contains("removed the stale socket"));
    const QString id = parent.sendHttpRequest(kRequest);
    QByteArray header, body;
    QVERIFY(parent.waitForHttpResponse(id, &header, &body));
    QVERIFY2(header.startsWith("HTTP/1.1 404"), header.constData());
    const QByteArray answer = httpGet(port);
    QVERIFY2(answer.startsWith("HTTP/1.1 404"), answer.constData());
    QCOMPARE(finish(), 0);
    QCOMPARE(m_process->readAllStandardOutput(), QByteArray());
    QVERIFY(readAll(logPath()).contains("served 2"));
}

// Another process listens at the name: both preparations fail, its socket stays and keeps
// answering, and the run ends with 100 after a login that worked.
void tst_ServerModes::waitLiveListener()
{
    QUV_TEST_DATABASE(fixture);
    QVERIFY(prepare(fixture));
    QLocalServer other;
    const QString name = path(QStringLiteral("wait"));
    QVERIFY(other.listen(name));
    QVERIFY(start(QStringList{"-servescriptwait", name, "-scriptsoapskipssl", "-connection", "Main"}
                  + serviceArguments(fixture.url())));
    // The program's probes wait in the listener's backlog, which is all a live listener shows.
    QCOMPARE(finish(), 100);
    QCOMPARE(m_process->readAllStandardOutput(), QByteArray());
    QVERIFY(readAll(logPath()).contains("is served by another process"));
    QVERIFY(readAll(logPath()).contains("AutomationApplication::login(): end"));
    QVERIFY(other.isListening());
    QLocalSocket socket;
    socket.connectToServer(name);
    QVERIFY(socket.waitForConnected(2000));
}

QTEST_GUILESS_MAIN(tst_ServerModes)
#include "tst_servermodes.moc"
