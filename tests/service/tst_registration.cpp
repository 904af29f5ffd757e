// The internal HTTP channel and the registration of a running service, run as the real test
// service program on SQLite and PostgreSQL: the published port in the monitor row and in
// quv_server_services, the settings reload over HTTP, the rows at stop, the dependent
// companies, and the listen address.
#include "freeports.h"
#include "servicefixture.h"

#include "cplugincommand.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "dbfixture.h"
#include "quvservices.h"

#include <QDataStream>
#include <QHostInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>

namespace {

bool isFree(int port)
{
    return QuvTest::isPortFree(port);
}

// The first of `count` consecutive free ports: `preferred` when it can be, else some run below
// 9000 that parallel test runs leave free.
int freeRun(int preferred, int count)
{
    return QuvTest::freePortRun(preferred, count, 8100, 9000);
}

struct Reply
{
    int status = 0;
    QByteArray body;
};

Reply request(const QString &host, int port, const QByteArray &raw)
{
    Reply reply;
    QTcpSocket socket;
    socket.connectToHost(host, quint16(port));
    if (!socket.waitForConnected(3000))
        return reply;
    socket.write(raw);
    QByteArray received;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000) {
        const int end = received.indexOf("\r\n\r\n");
        if (end >= 0) {
            const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("(?im)^content-length:\\s*(\\d+)"))
                                                  .match(QString::fromLatin1(received.left(end)));
            if (received.size() >= end + 4 + (m.hasMatch() ? m.captured(1).toInt() : 0)) {
                reply.status = received.split(' ').value(1).toInt();
                reply.body = received.mid(end + 4);
                return reply;
            }
        }
        if (!socket.waitForReadyRead(100) && socket.state() != QAbstractSocket::ConnectedState)
            break;
        received += socket.readAll();
    }
    return reply;
}

bool connects(const QString &host, int port)
{
    QTcpSocket socket;
    socket.connectToHost(host, quint16(port));
    return socket.waitForConnected(2000);
}

QByteArray streamed(const QVariant &value)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << value;
    return bytes;
}

QVariantMap registration(QSqlDatabase db)
{
    const QList<QVariantMap> rows = ServiceFixture::rows(db, QStringLiteral("select * from quv_server_services"));
    return rows.size() == 1 ? rows.first() : QVariantMap{{QStringLiteral("rows"), rows.size()}};
}

bool createTable(const QuvTest::DbFixture &db, const QString &name)
{
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(db.engine());
    QSqlDatabase check = const_cast<QuvTest::DbFixture &>(db).checkConnection();
    return driver && driver->updateTable(check, QUVServices::table(name), false);
}

} // namespace

class tst_Registration : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void publishedPortAndReload_data() { QuvTest::addEngineRows(); }
    void publishedPortAndReload();
    void nothingListens_data() { QuvTest::addEngineRows(); }
    void nothingListens();
    void earlierRowOverwritten_data() { QuvTest::addEngineRows(); }
    void earlierRowOverwritten();
    void dependentCompanies_data() { QuvTest::addEngineRows(); }
    void dependentCompanies();
    void failedStartUnregisters();
    void listenOnEveryAddress();
    void container();

private:
    void configure(const QuvTest::DbFixture &db, const QByteArray &special)
    {
        f.writeServiceSettings(ServiceFixture::commonSettings(db.url()));
        ServiceFixture::writeSpecialSettings(special);
    }
    void terminate(qint64 pid)
    {
        QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
        QCOMPARE(ShellFixture::waitForExit(pid, 10000), 0);
    }
    QString currentLog() const
    {
        return f.logDir() + QLatin1Char('/') + f.logFiles(QStringLiteral("quvmessengerservice_[0-9]*.log")).value(0);
    }

    ServiceFixture f;
};

void tst_Registration::init()
{
    QString error;
    if (!f.init(&error))
        QFAIL(qPrintable(error));
}

void tst_Registration::cleanup()
{
    f.cleanup();
}

void tst_Registration::publishedPortAndReload()
{
    QUV_TEST_DATABASE(db);
    const int first = freeRun(7005, 3);
    QVERIFY(first > 0);
    QTcpServer taken1, taken2;
    QVERIFY(taken1.listen(QHostAddress::LocalHost, quint16(first)));
    QVERIFY(taken2.listen(QHostAddress::LocalHost, quint16(first + 1)));
    const QByteArray special = "internalPort = " + QByteArray::number(first) + '\n';
    configure(db, special);

    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    const qint64 pid = f.startDaemon();
    QVERIFY(pid > 0);
    const int port = first + 2;
    QSqlDatabase check = db.checkConnection();
    const QList<QVariantMap> monitor = ServiceFixture::monitorRows(check);
    QCOMPARE(monitor.size(), 1);
    QCOMPARE(monitor.first().value(QStringLiteral("port")).toInt(), port);

    QVariantMap row = registration(check);
    QCOMPARE(row.value(QStringLiteral("service")).toString(), ShellFixture::serviceId());
    QCOMPARE(row.value(QStringLiteral("name")).toString(), ShellFixture::serviceName());
    QCOMPARE(row.value(QStringLiteral("address")).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(row.value(QStringLiteral("port")).toInt(), port);
    QCOMPARE(row.value(QStringLiteral("status")).toInt(), 1);
    const QDateTime started = row.value(QStringLiteral("start_date")).toDateTime();
    QVERIFY(started >= before && started <= QDateTime::currentDateTime());
    QVERIFY(row.value(QStringLiteral("stop_date")).isNull());
    QVERIFY(row.value(QStringLiteral("session_id")).isNull());
    QVERIFY(row.value(QStringLiteral("internal_connection_id")).toString().isEmpty());

    // A lower-case command and a document from another client are not answered.
    QCOMPARE(request(QStringLiteral("127.0.0.1"), port, "GET / HTTP/1.1\r\nHost: x\r\ncommand: reloadsettings\r\n\r\n").status, 404);
    CPluginCommand command;
    command.setCommand(QStringLiteral("ReloadSettings"));
    const QByteArray document = command.serialize();
    const QByteArray post = "POST / HTTP/1.1\r\nHost: x\r\nUser-Agent: %1\r\nContent-Length: "
        + QByteArray::number(document.size()) + "\r\n\r\n" + document;
    QCOMPARE(request(QStringLiteral("127.0.0.1"), port, QByteArray(post).replace("%1", "curl/8.0")).status, 404);

    // The reload switches debug lines off: the request after it leaves no header line.
    const QString log = currentLog();
    ServiceFixture::writeSpecialSettings(special + "logLevel = Info\n");
    Reply reply = request(QStringLiteral("127.0.0.1"), port, "GET / HTTP/1.1\r\nHost: x\r\ncommand: ReloadSettings\r\n\r\n");
    QCOMPARE(reply.status, 200);
    QVERIFY(reply.body.isEmpty());
    const int headerLines = ShellFixture::readFile(log).count("QUVServiceBase::newInternalRequest: header=");
    QCOMPARE(request(QStringLiteral("127.0.0.1"), port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 404);
    QCOMPARE(ShellFixture::readFile(log).count("QUVServiceBase::newInternalRequest: header="), headerLines);

    // The same reload by the automation client's document switches them on again.
    ServiceFixture::writeSpecialSettings(special);
    reply = request(QStringLiteral("127.0.0.1"), port, QByteArray(post).replace("%1", "automationclient"));
    QCOMPARE(reply.status, 200);
    QCOMPARE(request(QStringLiteral("127.0.0.1"), port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 404);
    QVERIFY(ServiceFixture::waitFor([&] {
        return ShellFixture::readFile(log).count("QUVServiceBase::newInternalRequest: header=") > headerLines;
    }));

    terminate(pid);
    QVERIFY(!connects(QStringLiteral("127.0.0.1"), port));
    row = registration(check);
    QCOMPARE(row.value(QStringLiteral("status")).toInt(), 0);
    QCOMPARE(row.value(QStringLiteral("address")).toString(), QHostInfo::localHostName());
    QVERIFY(row.value(QStringLiteral("port")).isNull());
    QVERIFY(row.value(QStringLiteral("internal_connection_id")).isNull());
    QCOMPARE(row.value(QStringLiteral("start_date")).toDateTime(), started);
    QVERIFY(row.value(QStringLiteral("stop_date")).toDateTime() >= started);
    QVERIFY(ServiceFixture::monitorRows(check).isEmpty());
}

void tst_Registration::nothingListens()
{
    QUV_TEST_DATABASE(db);
    QTcpServer taken;
    if (!taken.listen(QHostAddress::LocalHost, 12000))
        QSKIP("port 12000 is in use by another program");
    // Past the search range the taken port is the only one tried; the start goes on.
    configure(db, "internalPort = 12000\ninternalHostname = svc.example\n");
    const qint64 pid = f.startDaemon();
    QVERIFY(pid > 0);
    QSqlDatabase check = db.checkConnection();
    const QList<QVariantMap> monitor = ServiceFixture::monitorRows(check);
    QCOMPARE(monitor.size(), 1);
    QVERIFY(monitor.first().value(QStringLiteral("port")).isNull());
    QVariantMap row = registration(check);
    QCOMPARE(row.value(QStringLiteral("status")).toInt(), 1);
    QCOMPARE(row.value(QStringLiteral("address")).toString(), QStringLiteral("svc.example"));
    // Nothing of the service listens on 12000: it is not published.
    QVERIFY(row.value(QStringLiteral("port")).isNull());

    terminate(pid);
    row = registration(check);
    QCOMPARE(row.value(QStringLiteral("status")).toInt(), 0);
    QCOMPARE(row.value(QStringLiteral("address")).toString(), QStringLiteral("svc.example"));
}

void tst_Registration::earlierRowOverwritten()
{
    QUV_TEST_DATABASE(db);
    configure(db, QByteArray());
    // A row that a killed run left behind, and a row of another service.
    QVERIFY(createTable(db, QStringLiteral("quv_server_services")));
    QSqlDatabase check = db.checkConnection();
    QSqlQuery insert(check);
    QVERIFY(insert.exec(QStringLiteral("insert into quv_server_services (service, name, address, port, status, session_id, internal_connection_id) "
                                       "values ('quvmessengerservice', 'old', '10.0.0.9', 7777, 1, 'sess', 'conn')")));
    QVERIFY(insert.exec(QStringLiteral("insert into quv_server_services (service, name, port, status) "
                                       "values ('quvschedulerservice', 'Scheduler', 7100, 1)")));
    const qint64 pid = f.startDaemon();
    QVERIFY(pid > 0);
    const QList<QVariantMap> rows = ServiceFixture::rows(
        check, QStringLiteral("select * from quv_server_services where service = 'quvmessengerservice'"));
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value(QStringLiteral("name")).toString(), ShellFixture::serviceName());
    QCOMPARE(rows.first().value(QStringLiteral("address")).toString(), QStringLiteral("127.0.0.1"));
    QVERIFY(rows.first().value(QStringLiteral("port")).toInt() >= 7000);
    QVERIFY(rows.first().value(QStringLiteral("session_id")).isNull());
    terminate(pid);

    // The other service's row is left alone; a stop after our row vanished inserts nothing.
    QSqlQuery del(check);
    QVERIFY(del.exec(QStringLiteral("delete from quv_server_services where service = 'quvmessengerservice'")));
    const qint64 second = f.startDaemon();
    QVERIFY(second > 0);
    QVERIFY(del.exec(QStringLiteral("delete from quv_server_services where service = 'quvmessengerservice'")));
    terminate(second);
    const QList<QVariantMap> left = ServiceFixture::rows(check, QStringLiteral("select * from quv_server_services"));
    QCOMPARE(left.size(), 1);
    QCOMPARE(left.first().value(QStringLiteral("service")).toString(), QStringLiteral("quvschedulerservice"));
    QCOMPARE(left.first().value(QStringLiteral("port")).toInt(), 7100);
    QCOMPARE(left.first().value(QStringLiteral("status")).toInt(), 1);
}

void tst_Registration::dependentCompanies()
{
    QUV_TEST_DATABASE(db);
    QuvTest::DbFixture company(engine);
    QVERIFY2(company.isReady(), qPrintable(company.error()));
    QVERIFY(createTable(company, QStringLiteral("quv_server_services")));
    configure(db, QByteArray());

    // The first company's database cannot be opened; its URL's password must not be logged.
    const QString badUrl = engine == QLatin1String("sqlite")
        ? QStringLiteral("sqlite:///nonexistent-folder-5e1/company.db?ConnectOptions=password%3Dbadpw-51e0")
        : QStringLiteral("postgresql://quv:badpw-51e0@127.0.0.1:1/company");
    const QVariantList companies{
        QVariantMap{{QStringLiteral("database"), badUrl}, {QStringLiteral("companyId"), QStringLiteral("c1")}},
        QVariantMap{{QStringLiteral("database"), company.url()}, {QStringLiteral("companyId"), QStringLiteral("c2")}}};
    QVERIFY(createTable(db, QStringLiteral("quv_global_settings")));
    QSqlDatabase check = db.checkConnection();
    QSqlQuery insert(check);
    insert.prepare(QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values ('dependent_companies', ?)"));
    insert.addBindValue(streamed(companies));
    QVERIFY(insert.exec());

    const qint64 pid = f.startDaemon();
    QVERIFY(pid > 0);
    const QVariantMap own = registration(check);
    QCOMPARE(own.value(QStringLiteral("status")).toInt(), 1);
    QVariantMap row = registration(company.checkConnection());
    QCOMPARE(row.value(QStringLiteral("service")).toString(), ShellFixture::serviceId());
    QCOMPARE(row.value(QStringLiteral("status")).toInt(), 1);
    QCOMPARE(row.value(QStringLiteral("port")).toInt(), own.value(QStringLiteral("port")).toInt());

    terminate(pid);
    row = registration(company.checkConnection());
    QCOMPARE(row.value(QStringLiteral("status")).toInt(), 0);
    QVERIFY(row.value(QStringLiteral("port")).isNull());

    const QByteArray log = ShellFixture::readFile(currentLog());
    QVERIFY(log.contains("QUVServiceBase::registerDependentCompanies: "));
    QVERIFY(!log.contains("badpw-51e0"));
    QVERIFY(!ShellFixture::readFile(f.firstLog()).contains("badpw-51e0"));
}

void tst_Registration::failedStartUnregisters()
{
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY(db.isReady());
    configure(db, QByteArray());
    QProcessEnvironment env = f.environment();
    env.insert(QStringLiteral("QUV_TESTSERVICE_FAIL_START"), QStringLiteral("no licence"));
    const ShellFixture::Result result = f.run({}, env);
    QCOMPARE(result.exitCode, 252);
    // The start registered the service; ending the failed start marks it stopped again and
    // leaves no channel behind.
    const QVariantMap row = registration(db.checkConnection());
    QCOMPARE(row.value(QStringLiteral("status")).toInt(), 0);
    QVERIFY(row.value(QStringLiteral("port")).isNull());
    QVERIFY(row.value(QStringLiteral("stop_date")).toDateTime().isValid());
}

void tst_Registration::listenOnEveryAddress()
{
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY(db.isReady());
    const int first = freeRun(7005, 1);
    QVERIFY(first > 0);
    configure(db, "internalPort = " + QByteArray::number(first) + '\n');
    QProcessEnvironment env = f.environment();
    env.insert(QStringLiteral("QUV_LISTEN_ADDRESS"), QStringLiteral("any"));
    const qint64 pid = f.startDaemon(env);
    QVERIFY(pid > 0);
    // Another program may take the free port before the service does; the published one counts.
    const int port = registration(db.checkConnection()).value(QStringLiteral("port")).toInt();
    QVERIFY2(port >= first, qPrintable(QString::number(port)));
    // Beyond loopback the channel asks for the token that the first start laid into the data
    // folder, readable by the service's user only.
    const QString tokenFile = f.dataDir() + QStringLiteral("/internalchannel.token");
    QCOMPARE(QFile::permissions(tokenFile), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                                                | QFileDevice::WriteUser);
    const QByteArray token = ShellFixture::readFile(tokenFile).trimmed();
    QCOMPARE(token.size(), 64);
    const QByteArray reload = "GET / HTTP/1.1\r\nHost: x\r\ncommand: ReloadSettings\r\n";
    QCOMPARE(request(QStringLiteral("127.0.0.2"), port, reload + "\r\n").status, 401);
    QCOMPARE(request(QStringLiteral("127.0.0.2"), port, reload + "Quv-Internal-Token: " + token + "\r\n\r\n").status, 200);
    const QString log = f.logDir() + QLatin1Char('/') + f.logFiles(QStringLiteral("*.log")).value(0);
    QVERIFY(ShellFixture::readFile(log).contains("must carry the token of " + QFile::encodeName(tokenFile)));
    QCOMPARE(ShellFixture::readFile(log).count("QUVServiceBase::reloadSettings: end"), 1);
    terminate(pid);
}

void tst_Registration::container()
{
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY(db.isReady());
    if (!isFree(7000))
        QSKIP("port 7000 is in use by another program");
    configure(db, "internalPort = 7005\n");
    QProcessEnvironment env = f.environment();
    env.insert(QStringLiteral("QUV_ENVIRONMENT"), QStringLiteral("docker"));
    const qint64 pid = f.startDaemon(env);
    QVERIFY(pid > 0);
    QSqlDatabase check = db.checkConnection();
    QCOMPARE(ServiceFixture::monitorRows(check).value(0).value(QStringLiteral("port")).toInt(), 7000);
    QCOMPARE(registration(check).value(QStringLiteral("port")).toInt(), 7000);
    QVERIFY(connects(QStringLiteral("127.0.0.2"), 7000));
    terminate(pid);
}

QTEST_GUILESS_MAIN(tst_Registration)
#include "tst_registration.moc"
