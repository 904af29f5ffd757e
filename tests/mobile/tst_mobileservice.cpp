// What the mobile service reads and hands on without running: the workers' command line, the
// gateway's function bits, the companies of the organisation schema and the databases the SQL
// proxy may reach, on both engines.
#include "certificate.h"
#include "databaseentry.h"
#include "httpproxyserver.h"
#include "logcapture.h"
#include "mobileproxyserver.h"
#include "mobilerpcrequesthandler.h"
#include "mobileserviceprobe.h"
#include "quvsqlproxysocket.h"
#include "sqlproxywebsocket.h"
#include "rpcprocessor.h"
#include "quvsqlproxysettings.h"
#include "testpki.h"

#include <QDataStream>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

class tst_MobileService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void functionBits_data();
    void functionBits();
    void workerArguments_data();
    void workerArguments();
    void iniKeysFromDb();
    void companies_data() { QuvTest::addEngineRows(); }
    void companies();
    void firewallSettings_data() { QuvTest::addEngineRows(); }
    void firewallSettings();
    void serviceEndpoints_data();
    void serviceEndpoints();
    void archiveKeepsLiveStatus_data() { QuvTest::addEngineRows(); }
    void archiveKeepsLiveStatus();
    void dependentConnection_data() { QuvTest::addEngineRows(); }
    void dependentConnection();
    void proxyServerArguments_data() { QuvTest::addEngineRows(); }
    void proxyServerArguments();
    void entryPointSettings_data();
    void entryPointSettings();
    void sqlProxySettings_data();
    void sqlProxySettings();
    void rpcSettings_data();
    void rpcSettings();
    void renewalDue_data();
    void renewalDue();
    void renewalDomain_data();
    void renewalDomain();

private:
    static QByteArray streamed(const QVariant &value)
    {
        QByteArray bytes;
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        stream << value;
        return bytes;
    }
    static bool putSetting(QSqlDatabase db, const QString &key, const QByteArray &value)
    {
        QSqlQuery query(db);
        query.prepare(QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values (?, ?)"));
        query.addBindValue(key);
        query.addBindValue(value);
        if (!query.exec())
            qWarning() << query.lastError().text();
        return query.isActive();
    }
    static bool addEndpoint(QSqlDatabase db, const QString &service, const QString &address, int port, const QString &name)
    {
        return DatabaseEntry::addEntry(db, QStringLiteral("quv_server_services"),
                                       {{QStringLiteral("service"), service}, {QStringLiteral("address"), address},
                                        {QStringLiteral("port"), port}, {QStringLiteral("name"), name}});
    }
    // Two archive connections in the layout of every connection list.
    static QByteArray twoArchives()
    {
        return "companiesCount = 2\nconnectionId = arch2019\nconnectionName = Archive 2019\ndbType = postgresql\n"
               "host = archive-a.example\nport = 5433\ndbName = arch2019\nusername = a\npassword = pa\n"
               "connectionStatus = 1\nconnectionId1 = arch2020\nconnectionName1 = Archive 2020\ndbType1 = postgresql\n"
               "host1 = archive-b.example\nport1 = 5434\ndbName1 = arch2020\nusername1 = b\npassword1 = pb\n";
    }
};

void tst_MobileService::functionBits_data()
{
    QTest::addColumn<QStringList>("switches");
    QTest::addColumn<int>("bits");
    QTest::newRow("all missing") << QStringList{QString(), QString(), QString(), QString()} << 15;
    QTest::newRow("edge apps off") << QStringList{QStringLiteral("false"), QString(), QString(), QString()} << 14;
    QTest::newRow("web api and portal off")
        << QStringList{QString(), QStringLiteral("false"), QString(), QStringLiteral("false")} << 5;
    QTest::newRow("capital False stays on") << QStringList{QString(), QString(), QStringLiteral("False"), QString()} << 15;
    QTest::newRow("all off") << QStringList{QStringLiteral("false"), QStringLiteral("false"), QStringLiteral("false"),
                                            QStringLiteral("false")}
                             << 0;
}

void tst_MobileService::functionBits()
{
    QFETCH(QStringList, switches);
    QFETCH(int, bits);
    QCOMPARE(MobileService::functionBits(switches.at(0), switches.at(1), switches.at(2), switches.at(3)), bits);
}

void tst_MobileService::workerArguments_data()
{
    QTest::addColumn<QStringList>("debug");
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("deleteCount");
    QTest::addColumn<QStringList>("expected");
    const QStringList fixed{QStringLiteral("-ini"), QStringLiteral("/etc/quvzarn/h/quvautomation.ini"),
                            QStringLiteral("-serviceid"), QStringLiteral("quvmobileservice")};
    QTest::newRow("plain") << QStringList() << QString() << 0 << fixed;
    QTest::newRow("negative count") << QStringList() << QString() << -3 << fixed;
    const QString diagnostics = QString::fromLatin1(QByteArray(R"({"loggingDeleteCount":4})").toBase64());
    QTest::newRow("everything") << QStringList{QStringLiteral("-scriptdebug"), QStringLiteral("-debugport"), QStringLiteral("9000")}
                                << QStringLiteral("/tmp/form.ui") << 4
                                << fixed + QStringList{QStringLiteral("-scriptdebug"), QStringLiteral("-debugport"),
                                                       QStringLiteral("9000"), QStringLiteral("-loaddeveloperform"),
                                                       QStringLiteral("/tmp/form.ui"), QStringLiteral("-diagnosticsparameters"),
                                                       diagnostics};
}

void tst_MobileService::workerArguments()
{
    QFETCH(QStringList, debug);
    QFETCH(QString, form);
    QFETCH(int, deleteCount);
    QFETCH(QStringList, expected);
    QCOMPARE(MobileService::workerArguments(QStringLiteral("/etc/quvzarn/h"), QStringLiteral("quvmobileservice"), debug,
                                            form, deleteCount),
             expected);
}

void tst_MobileService::iniKeysFromDb()
{
    MobileServiceProbe probe;
    QCOMPARE(probe.iniKeys(), (QStringList{QStringLiteral("serviceError%"), QStringLiteral("loginLogo"),
                                           QStringLiteral("loginCaption")}));
}

void tst_MobileService::companies()
{
    QUV_TEST_DATABASE(db);
    QSqlDatabase check = db.checkConnection();
    QStringList ids;
    QMap<QString, QString> aliases;
    // Without the table: nothing, and the start goes on.
    MobileService::readCompanies(check, &ids, &aliases);
    QVERIFY(ids.isEmpty() && aliases.isEmpty());

    QSqlQuery query(check);
    QVERIFY2(query.exec(QStringLiteral("create table quv_organizationschema (id varchar(64) primary key, parentid varchar(64),"
                                       " unit_type integer, extra_data %1)").arg(QuvTest::blobType(engine))),
             qPrintable(query.lastError().text()));
    auto extra = [](const QString &alias) {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << QMap<QString, QString>{{QStringLiteral("aliasId"), alias}, {QStringLiteral("other"), QStringLiteral("x")}};
        return qCompress(bytes);
    };
    const QList<QVariantList> rows{{QStringLiteral("c1"), 5, extra(QStringLiteral("acme"))},
                                   {QStringLiteral("dept"), 3, extra(QStringLiteral("dept-alias"))},
                                   {QStringLiteral("c2"), 5, extra(QStringLiteral("acme"))},
                                   {QStringLiteral("c3"), 5, QByteArray()},
                                   {QStringLiteral("c4"), 5, QByteArray("no zlib stream")}};
    for (const QVariantList &row : rows) {
        query.prepare(QStringLiteral("insert into quv_organizationschema (id, unit_type, extra_data) values (?, ?, ?)"));
        for (const QVariant &v : row)
            query.addBindValue(v);
        QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
    }
    MobileService::readCompanies(check, &ids, &aliases);
    ids.sort();
    QCOMPARE(ids, (QStringList{QStringLiteral("c1"), QStringLiteral("c2"), QStringLiteral("c3"), QStringLiteral("c4")}));
    // The company read last keeps the shared alias.
    QCOMPARE(aliases, (QMap<QString, QString>{{QStringLiteral("acme"), QStringLiteral("c2")}}));
}

void tst_MobileService::firewallSettings()
{
    QUV_TEST_DATABASE(db);
    MobileServiceProbe probe;
    const QByteArray password = "proxy-secret-0815";
    QVERIFY(probe.configure(db, "logSqlProxyTraffic = TRUE\nmaxProxySessions = 12\nmaxConnectionsPerProxySession = x\n"
                                "proxyPassword = " + password.toBase64() + "\n"));
    QSqlDatabase main = probe.globalDatabase();
    QVERIFY(putSetting(main, QStringLiteral("SE_ShardDatabaseConnections"), twoArchives()));
    const QVariantMap external{{QStringLiteral("erp"), QStringLiteral("postgresql://erp:pw-erp@erp.example:5444/erpdb")}};
    QVERIFY(putSetting(main, QStringLiteral("ExternalDatabaseConnections"), streamed(streamed(external))));
    QVERIFY(addEndpoint(main, QStringLiteral("quvsqlqueueservice"), QStringLiteral("10.1.1.1"), 7001, QStringLiteral("q")));

    QuvTest::LogCapture log;
    QUVSqlProxySettings settings;
    probe.fillFirewallSettings(&settings);
    QVERIFY(!settings.logTraffic());
    QCOMPARE(settings.maxProxySessions(), 12);
    QCOMPARE(settings.maxConnectionsPerProxySession(), 0);
    // Service entries only with their own switch.
    QCOMPARE(settings.connections(),
             (QStringList{QStringLiteral("__EXTERNAL__.erp"), QStringLiteral("__MAIN__"), QStringLiteral("__SHARD__.__LIVE__"),
                          QStringLiteral("__SHARD__.arch2019"), QStringLiteral("__SHARD__.arch2020")}));
    for (const QString &name : settings.connections()) {
        QCOMPARE(settings.connection(name).name(), name);
        QCOMPARE(settings.connection(name).proxyPasswordEncrypted(), password);
    }
    const QUVSqlProxyConnection mainEntry = settings.connection(QStringLiteral("__MAIN__"));
    QCOMPARE(mainEntry.dbType(), engine);
    const QUVSqlProxyConnection live = settings.connection(QStringLiteral("__SHARD__.__LIVE__"));
    QCOMPARE(live.dbType(), mainEntry.dbType());
    QCOMPARE(live.host(), mainEntry.host());
    QCOMPARE(live.port(), mainEntry.port());
    QCOMPARE(live.dbName(), mainEntry.dbName());
    const QUVSqlProxyConnection shard = settings.connection(QStringLiteral("__SHARD__.arch2020"));
    QCOMPARE(shard.host(), QStringLiteral("archive-b.example"));
    QCOMPARE(shard.port(), 5434);
    QCOMPARE(shard.dbName(), QStringLiteral("arch2020"));
    const QUVSqlProxyConnection erp = settings.connection(QStringLiteral("__EXTERNAL__.erp"));
    QCOMPARE(erp.host(), QStringLiteral("erp.example"));
    QCOMPARE(erp.port(), 5444);
    QCOMPARE(erp.userName(), QStringLiteral("erp"));
    // Whether there is a password is logged, never the password.
    QVERIFY(log.contains(QStringLiteral("proxyPassword present")));
    QVERIFY(!log.contains(QString::fromLatin1(password)));
    QVERIFY(!log.contains(QStringLiteral("pw-erp")));
}

void tst_MobileService::serviceEndpoints_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QByteArray>("switchValue");
    QTest::addColumn<bool>("added");
    for (const char *engine : {"sqlite", "postgresql"}) {
        QTest::addRow("%s, true", engine) << QString::fromLatin1(engine) << QByteArray("true") << true;
        QTest::addRow("%s, TRUE", engine) << QString::fromLatin1(engine) << QByteArray("TRUE") << false;
        QTest::addRow("%s, missing", engine) << QString::fromLatin1(engine) << QByteArray() << false;
    }
}

void tst_MobileService::serviceEndpoints()
{
    QFETCH(QByteArray, switchValue);
    QFETCH(bool, added);
    QUV_TEST_DATABASE(db);
    MobileServiceProbe probe;
    QByteArray special = "logSqlProxyTraffic = true\nproxyPassword = cHc=\n";
    if (!switchValue.isEmpty())
        special += "sqlProxyServiceEndpoints = " + switchValue + "\n";
    QVERIFY(probe.configure(db, special));
    QSqlDatabase main = probe.globalDatabase();
    QVERIFY(addEndpoint(main, QStringLiteral("quvsqlqueueservice"), QStringLiteral("10.1.1.1"), 7001, QStringLiteral("q")));
    QVERIFY(addEndpoint(main, QStringLiteral("quvwsservice"), QStringLiteral("10.1.1.2"), 7002, QStringLiteral("w")));
    QUVSqlProxySettings settings;
    probe.fillFirewallSettings(&settings);
    QVERIFY(settings.logTraffic());
    QCOMPARE(settings.connections().contains(QStringLiteral("__SERVICE__.quvwsservice")), added);
    if (added) {
        const QUVSqlProxyConnection ws = settings.connection(QStringLiteral("__SERVICE__.quvwsservice"));
        QCOMPARE(ws.host(), QStringLiteral("10.1.1.2"));
        QCOMPARE(ws.port(), 7002);
        QCOMPARE(ws.proxyPasswordEncrypted(), QByteArray("pw"));
        QCOMPARE(settings.connection(QStringLiteral("__SERVICE__.quvsqlqueueservice")).port(), 7001);
    }

    // A failing query keeps what came before it.
    QSqlQuery drop(main);
    QVERIFY(drop.exec(QStringLiteral("drop table quv_server_services")));
    QuvTest::LogCapture log;
    QUVSqlProxySettings second;
    probe.fillFirewallSettings(&second);
    QVERIFY(second.connections().contains(QStringLiteral("__MAIN__")));
    QVERIFY(second.connections().contains(QStringLiteral("__SHARD__.__LIVE__")));
    QCOMPARE(log.contains(QStringLiteral("MobileService::fillFirewallSettings: select failed, error=")), added);
}

void tst_MobileService::archiveKeepsLiveStatus()
{
    QUV_TEST_DATABASE(db);
    MobileServiceProbe probe;
    QVERIFY(probe.configure(db));
    QSqlDatabase main = probe.globalDatabase();
    // The archive list names the live database with a stale address and its own status.
    QVERIFY(putSetting(main, QStringLiteral("SE_ShardDatabaseConnections"),
                       twoArchives().replace("companiesCount = 2", "companiesCount = 3")
                           + "connectionId2 = __LIVE__\ndbType2 = postgresql\nhost2 = stale.example\ndbName2 = old\n"
                             "connectionStatus2 = 0\n"));
    const QList<MobileService::ArchiveConnection> archives = probe.archiveConnections();
    QCOMPARE(archives.size(), 3);
    QCOMPARE(archives.at(0).id, QStringLiteral("arch2019"));
    QCOMPARE(archives.at(0).status, 1);
    QCOMPARE(archives.at(1).status, 2);
    QCOMPARE(archives.at(2).id, QStringLiteral("__LIVE__"));
    QCOMPARE(archives.at(2).status, 0);
    QCOMPARE(archives.at(2).params.databaseType(), engine);
    QVERIFY(archives.at(2).params.host() != QLatin1String("stale.example"));

    // A query that fails gives nothing at all, not even the live database.
    QuvTest::LogCapture log;
    QSqlQuery drop(main);
    QVERIFY(drop.exec(QStringLiteral("drop table quv_global_settings")));
    QVERIFY(probe.archiveConnections().isEmpty());
    QVERIFY(log.contains(QStringLiteral("MobileService::archiveConnections: query failed, error=")));
}

void tst_MobileService::dependentConnection()
{
    QUV_TEST_DATABASE(db);
    MobileServiceProbe probe;
    QVERIFY(probe.configure(db));
    QVERIFY(probe.findDependentConnection(QStringLiteral("c1")).isEmpty());
    const QVariantList companies{
        QVariantMap{{QStringLiteral("companyId"), QStringLiteral("c1")}, {QStringLiteral("database"), QStringLiteral("sqlite:///c1.db")}},
        QVariantMap{{QStringLiteral("companyId"), QStringLiteral("C2")}, {QStringLiteral("database"), QStringLiteral("sqlite:///c2.db")}},
        QVariantMap{{QStringLiteral("companyId"), QStringLiteral("c1")}, {QStringLiteral("database"), QStringLiteral("sqlite:///late.db")}}};
    QVERIFY(putSetting(probe.globalDatabase(), QStringLiteral("dependent_companies"), streamed(companies)));
    QCOMPARE(probe.findDependentConnection(QStringLiteral("c1")), QStringLiteral("sqlite:///c1.db"));
    QCOMPARE(probe.findDependentConnection(QStringLiteral("C2")), QStringLiteral("sqlite:///c2.db"));
    QVERIFY(probe.findDependentConnection(QStringLiteral("c2")).isEmpty());
    QVERIFY(probe.findDependentConnection(QString()).isEmpty());
}

void tst_MobileService::proxyServerArguments()
{
    QUV_TEST_DATABASE(db);
    MobileServiceProbe probe;
    QVERIFY(probe.configure(db));
    const QVariantList companies{QVariantMap{{QStringLiteral("companyId"), QStringLiteral("c1")},
                                             {QStringLiteral("database"), QStringLiteral("sqlite:///c1.db")}}};
    QVERIFY(putSetting(probe.globalDatabase(), QStringLiteral("dependent_companies"), streamed(companies)));
    const QString ini = probe.homePath() + QStringLiteral("/quvautomation.ini");

    HttpProxyServer *pool = probe.createProxyServer(QStringLiteral("u7"), QStringLiteral("pw"), QStringLiteral("c1"));
    QCOMPARE(pool->parent(), &probe);
    QCOMPARE(pool->property("userId").toString(), QStringLiteral("u7"));
    QCOMPARE(pool->program(), QCoreApplication::applicationDirPath() + QStringLiteral("/quvmobile"));
    QCOMPARE(pool->arguments(), (QStringList{QStringLiteral("-connection"), QStringLiteral("sqlite:///c1.db"), QStringLiteral("-ini"),
                                             ini, QStringLiteral("-login"), QStringLiteral("u7:pw")}));
    QCOMPARE(pool->keyArgument(), QStringLiteral("-messagesocket"));
    QCOMPARE(pool->initialPoolSize(), 1);
    QCOMPARE(pool->generatedArguments().size(), 1);
    QCOMPARE(pool->generatedArguments().first().value(0), QStringLiteral("-log"));
    QVERIFY(pool->generatedArguments().first().value(1).endsWith(QLatin1String("/mobilelog/quvmobile_$TIMESTAMP_$PID.log")));

    // An unknown company and no user: only the settings file.
    HttpProxyServer *plain = probe.createProxyServer(QString(), QString(), QStringLiteral("nobody"));
    QCOMPARE(plain->arguments(), (QStringList{QStringLiteral("-ini"), ini}));
}

void tst_MobileService::entryPointSettings_data()
{
    QTest::addColumn<QByteArray>("special");
    QTest::addColumn<bool>("projects");
    QTest::addColumn<bool>("debug");
    QTest::addColumn<int>("cgiLimit");
    QTest::newRow("defaults: code from browsers refused") << QByteArray() << false << false << 30000;
    QTest::newRow("only exactly true allows") << QByteArray("allowBrowserScriptProjects = TRUE\nallowScriptDebug = yes\n")
                                              << false << false << 30000;
    QTest::newRow("allowed") << QByteArray("allowBrowserScriptProjects = true\nallowScriptDebug = true\ncgiTimeout = 5\n")
                             << true << true << 5000;
    QTest::newRow("a bad time limit keeps the default") << QByteArray("cgiTimeout = -3\n") << false << false << 30000;
}

// The service hands its file's settings to the gateway it makes; the authorities that sign
// browser projects are looked up in the service's own database.
void tst_MobileService::entryPointSettings()
{
    QFETCH(QByteArray, special);
    QFETCH(bool, projects);
    QFETCH(bool, debug);
    QFETCH(int, cgiLimit);
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY2(db.isReady(), qPrintable(db.error()));
    MobileServiceProbe probe;
    QVERIFY(probe.configure(db, special));
    MobileProxyServer gateway(nullptr, 15);
    probe.applyEntryPointSettings(&gateway);
    QCOMPARE(gateway.browserProjectsAllowed(), projects);
    QCOMPARE(gateway.scriptDebugAllowed(), debug);
    auto *rpc = qobject_cast<MobileRpcRequestHandler *>(gateway.handler(QStringLiteral("rpc")));
    QVERIFY(rpc);
    QCOMPARE(rpc->cgiTimeLimit(), cgiLimit);
    QVERIFY(!probe.mainConnectionUrl().isEmpty());
}

void tst_MobileService::sqlProxySettings_data()
{
    QTest::addColumn<QByteArray>("special");
    QTest::addColumn<bool>("reverse");
    QTest::addColumn<int>("lowest");
    QTest::addColumn<int>("highest");
    QTest::addColumn<int>("sockets");
    QTest::addColumn<int>("keyword");
    const int keyword = QUVSqlProxySocket::DefaultAddressKeyword;
    QTest::newRow("defaults: reverse mode off") << QByteArray() << false << 16383 << 65534 << 256 << keyword;
    QTest::newRow("set") << QByteArray("sqlProxyReverseMode = true\nsqlProxyReversePorts = 40000-40010\n"
                                       "sqlProxyMaxReverseSockets = 3\nsqlProxyAddressKeyword = 0x10\n")
                         << true << 40000 << 40010 << 3 << 16;
    QTest::newRow("bad values keep the defaults")
        << QByteArray("sqlProxyReverseMode = yes\nsqlProxyReversePorts = 9-2\nsqlProxyMaxReverseSockets = -1\n"
                      "sqlProxyAddressKeyword = word\n")
        << false << 16383 << 65534 << 256 << keyword;
}

void tst_MobileService::sqlProxySettings()
{
    QFETCH(QByteArray, special);
    QFETCH(bool, reverse);
    QFETCH(int, lowest);
    QFETCH(int, highest);
    QFETCH(int, sockets);
    QFETCH(int, keyword);
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY2(db.isReady(), qPrintable(db.error()));
    MobileServiceProbe probe;
    QVERIFY(probe.configure(db, special));
    // What an earlier start left must not stand.
    SqlProxyWebSocket::setReverseModeAllowed(!reverse);
    MobileProxyServer gateway(nullptr, 15);
    probe.applyEntryPointSettings(&gateway);
    QCOMPARE(SqlProxyWebSocket::reverseModeAllowed(), reverse);
    QCOMPARE(int(SqlProxyWebSocket::reversePortRange().first), lowest);
    QCOMPARE(int(SqlProxyWebSocket::reversePortRange().second), highest);
    QCOMPARE(SqlProxyWebSocket::maxReverseSockets(), sockets);
    QCOMPARE(int(QUVSqlProxySocket::addressKeyword()), keyword);
}

void tst_MobileService::rpcSettings_data()
{
    QTest::addColumn<QByteArray>("special");
    QTest::addColumn<bool>("testService");
    QTest::addColumn<QStringList>("fileServices");
    QTest::addColumn<int>("deferredTimeout");
    QTest::newRow("defaults") << QByteArray() << false << QStringList{QStringLiteral("shareportal")} << 300000;
    QTest::newRow("only exactly true") << QByteArray("enableRpcTestService = True\nrpcDeferredTimeout = -1\n") << false
                                       << QStringList{QStringLiteral("shareportal")} << 300000;
    QTest::newRow("set") << QByteArray("enableRpcTestService = true\nrpcServices = a.b, c\nrpcDeferredTimeout = 5\n") << true
                         << QStringList{QStringLiteral("a.b"), QStringLiteral("c"), QStringLiteral("shareportal")} << 5000;
}

void tst_MobileService::rpcSettings()
{
    QFETCH(QByteArray, special);
    QFETCH(bool, testService);
    QFETCH(QStringList, fileServices);
    QFETCH(int, deferredTimeout);
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY2(db.isReady(), qPrintable(db.error()));
    MobileServiceProbe probe;
    QVERIFY(probe.configure(db, special));
    MobileProxyServer gateway(nullptr, MobileProxyServer::FunctionPortal);
    probe.applyEntryPointSettings(&gateway);
    QCOMPARE(gateway.rpcProcessor()->testServiceEnabled(), testService);
    QCOMPARE(gateway.rpcProcessor()->fileServices(), fileServices);
    QCOMPARE(qobject_cast<MobileRpcRequestHandler *>(gateway.handler(QStringLiteral("rpc")))->deferredTimeout(), deferredTimeout);
}

// Renewed when there is no certificate or fewer than 7 days are left.
void tst_MobileService::renewalDue_data()
{
    QTest::addColumn<int>("daysLeft");
    QTest::addColumn<bool>("none");
    QTest::addColumn<bool>("due");
    QTest::newRow("30 days") << 30 << false << false;
    QTest::newRow("8 days") << 8 << false << false;
    QTest::newRow("3 days") << 3 << false << true;
    QTest::newRow("expired") << -2 << false << true;
    QTest::newRow("no certificate") << 0 << true << true;
}

void tst_MobileService::renewalDue()
{
    QFETCH(int, daysLeft);
    QFETCH(bool, none);
    QFETCH(bool, due);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    Certificate current;
    if (!none) {
        const TestPki::Identity ca = TestPki::makeCa(QStringLiteral("Renewal Root"));
        current = Certificate(TestPki::issue(ca, QStringLiteral("acme.test"), 2, now.addDays(-60), now.addDays(daysLeft)).certDer);
        QVERIFY(!current.isNull());
    }
    QCOMPARE(MobileService::renewalDue(current, now), due);
}

void tst_MobileService::renewalDomain_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("domain");
    QTest::newRow("scheme, host and port") << "https://mobile.example.org:8443/path" << "mobile.example.org";
    QTest::newRow("host and port") << "mobile.example.org:8443" << "mobile.example.org";
    QTest::newRow("host alone") << "mobile.example.org" << "mobile.example.org";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("port alone") << ":443" << "";
}

void tst_MobileService::renewalDomain()
{
    QFETCH(QString, server);
    QFETCH(QString, domain);
    QCOMPARE(MobileService::renewalDomain(server), domain);
}

QTEST_GUILESS_MAIN(tst_MobileService)
#include "tst_mobileservice.moc"
