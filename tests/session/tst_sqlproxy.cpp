#include "csessionbase.h"
#include "databaseconnectionparams.h"
#include "dbfixture.h"
#include "sessiontest.h"
#include "sqlproxystandin.h"

#include <QSignalSpy>
#include <QUrl>
#include <QtTest>

// Qt Test runs a slot once for each row of its _data partner; proxifyConnections has no partner
// and runs once.
class tst_SqlProxy : public QObject
{
    Q_OBJECT
private slots:
    void proxifyParameters_data();
    void proxifyParameters();
    void proxifyConnections();
    void connectThroughProxy_data();
    void connectThroughProxy();
    void droppedChannelClosesConnection_data();
    void droppedChannelClosesConnection();
    void proxyRefuses_data();
    void proxyRefuses();
};

namespace {
// A session that works through the proxy without having connected, for the rewriting rules.
class ProxiedSession : public CSessionBase
{
public:
    // Sets the state directly that a session otherwise reaches by connecting, so the rewriting
    // rules can be tested without a server or a proxy.
    ProxiedSession() { m_isUsingProxy = true; }
};

// Leaves mode, protocol, path and certificate alone; a test that depends on one of them sets it
// itself.
void setProxy(CSessionBase &session, int port, const QString &password)
{
    session.setUseProxy(true);
    session.setProxyHost(QStringLiteral("127.0.0.1"));
    session.setProxyPort(port);
    session.setProxyPassword(password);
    session.setProxyConnection(QStringLiteral("__MAIN__"));
}

// The fixture's PostgreSQL server, where the stand-in relays to.
bool pgTarget(const QString &url, QString *host, int *port)
{
    const QUrl u(url);
    *host = u.host();
    *port = u.port(5432);
    return !host->isEmpty();
}
}

void tst_SqlProxy::proxifyParameters_data()
{
    QTest::addColumn<bool>("usingProxy");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("useProxy");
    QTest::addColumn<QString>("nameTemplate");
    QTest::addColumn<QString>("expectedName");     // empty: parameters stay as they were
    QTest::newRow("session without proxy") << false << "postgresql" << false << "__SHARD__.<connectionId>" << "";
    // The id 7 comes from the parameters the test fills in; the text around the placeholder is
    // kept.
    QTest::newRow("shard id") << true << "postgresql" << false << "__SHARD__.<connectionId>" << "__SHARD__.7";
    // The name occurs twice in the template, so replacing just the first match would fail here.
    // The row also shows that SQLite connections are rewritten.
    QTest::newRow("every placeholder") << true << "sqlite" << false << "<connectionName>/<connectionId>/<connectionName>"
                                       << "shard one/7/shard one";
    // Use-proxy is already set with an ordinary type, so the connection has a proxy of its own
    // that must not be overwritten.
    QTest::newRow("already proxied elsewhere") << true << "postgresql" << true << "__SHARD__.<connectionId>" << "";
    // With the type quvfw, use-proxy does not block the rewriting: the proxy settings and the name
    // are filled in anew.
    QTest::newRow("already through our proxy type") << true << "quvfw" << true << "x.<connectionId>" << "x.7";
}

void tst_SqlProxy::proxifyParameters()
{
    QFETCH(bool, usingProxy);
    QFETCH(QString, type);
    QFETCH(bool, useProxy);
    QFETCH(QString, nameTemplate);
    QFETCH(QString, expectedName);
    QScopedPointer<CSessionBase> session(usingProxy ? new ProxiedSession : new CSessionBase);
    // Both kinds of session get the full settings, so the row without proxy proves that
    // configuration alone, even with use-proxy on, rewrites nothing.
    setProxy(*session, 4711, QStringLiteral("proxy-secret"));
    session->setProxyMode(QStringLiteral("always"));
    session->setProxyProtocol(QStringLiteral("tcp"));
    session->setProxyPath(QStringLiteral("/sql"));
    session->setProxyServerCert(QStringLiteral("CERT"));

    DatabaseConnectionParams params;
    params.setConnectionName(QStringLiteral("shard one"));
    params.setConnectionId(QStringLiteral("7"));
    params.setDatabaseType(type);
    params.setUseProxy(useProxy);
    params.setHost(QStringLiteral("db1"));
    // Taken after the last setter and before the call, so that a difference can come from
    // proxifyConnection alone.
    const QString before = params.urlString();
    session->proxifyConnection(&params, nameTemplate);
    if (expectedName.isEmpty()) {
        QCOMPARE(params.urlString(), before);
        return;
    }
    QCOMPARE(params.databaseType(), QStringLiteral("quvfw"));
    QVERIFY(params.useProxy());
    QCOMPARE(params.proxyConnection(), expectedName);
    QCOMPARE(params.proxyHost(), QStringLiteral("127.0.0.1"));
    QCOMPARE(params.proxyPort(), 4711);
    QCOMPARE(params.proxyPassword(), QStringLiteral("proxy-secret"));
    QCOMPARE(params.proxyMode(), QStringLiteral("always"));
    QCOMPARE(params.proxyProtocol(), QStringLiteral("tcp"));
    QCOMPARE(params.proxyPath(), QStringLiteral("/sql"));
    QCOMPARE(params.proxyServerCert(), QStringLiteral("CERT"));
    // The database's own host survives, because the proxy address is kept in separate fields.
    QCOMPARE(params.host(), QStringLiteral("db1"));
}

void tst_SqlProxy::proxifyConnections()
{
    QVariantMap map;
    // The two entries differ on purpose: this one carries a ConnectionId, the next has none.
    map.insert(QStringLiteral("a"), QStringLiteral("postgresql://u:pw@db1:5432/one?ConnectionId=11"));
    map.insert(QStringLiteral("b"), QStringLiteral("sqlite:///data/two.db"));

    // A session that is not using the proxy must hand the map back unchanged.
    CSessionBase direct;
    QCOMPARE(direct.proxifyConnections(map, QStringLiteral("__SHARD__.<connectionId>")), map);

    ProxiedSession session;
    setProxy(session, 4711, QStringLiteral("proxy-secret"));
    const QVariantMap result = session.proxifyConnections(map, QStringLiteral("<connectionName>:<connectionId>"));
    QCOMPARE(result.keys(), map.keys());
    DatabaseConnectionParams a;
    QVERIFY(a.readFromUrl(result.value(QStringLiteral("a")).toString()));
    QCOMPARE(a.databaseType(), QStringLiteral("quvfw"));
    // The map key serves as the connection name and the URL's ConnectionId as the id, which makes
    // a:11.
    QCOMPARE(a.proxyConnection(), QStringLiteral("a:11"));
    QCOMPARE(a.databaseName(), QStringLiteral("one"));
    // The database password and the proxy password must both survive the trip through the URL
    // without replacing each other.
    QCOMPARE(a.password(), QStringLiteral("pw"));
    QCOMPARE(a.proxyPassword(), QStringLiteral("proxy-secret"));
    DatabaseConnectionParams b;
    QVERIFY(b.readFromUrl(result.value(QStringLiteral("b")).toString()));
    // A missing id is replaced by nothing, so the separator stays at the end of the name.
    QCOMPARE(b.proxyConnection(), QStringLiteral("b:"));
    QVERIFY(b.useProxy());
}

// Rows: how the session comes to use the proxy, and whether it must.
void tst_SqlProxy::connectThroughProxy_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("useProxy");
    QTest::addColumn<bool>("directPortClosed");
    QTest::addColumn<bool>("throughProxy");
    // The first value is the fixture's engine, the second the type set on the session; they differ
    // in the next row.
    QTest::newRow("mode always") << "postgresql" << "postgresql" << "always" << true << false << true;
    QTest::newRow("proxy type names the dialect") << "postgresql" << "quvfw" << "" << true << false << true;
    QTest::newRow("direct open fails, retried through the proxy") << "postgresql" << "postgresql" << "" << true << true
                                                                  << true;
    // The mode has no effect while use-proxy is off, so the session connects directly.
    QTest::newRow("mode always without use-proxy") << "postgresql" << "postgresql" << "always" << false << false
                                                   << false;
    // The counterpart of the retry row: the same settings, but an open that succeeds never turns
    // to the proxy.
    QTest::newRow("use-proxy, direct open works") << "postgresql" << "postgresql" << "" << true << false << false;
}

void tst_SqlProxy::connectThroughProxy()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, type);
    QFETCH(QString, mode);
    QFETCH(bool, useProxy);
    QFETCH(bool, directPortClosed);
    QFETCH(bool, throughProxy);
    QString host;
    int port = 0;
    QVERIFY(pgTarget(fixture.url(), &host, &port));
    QuvTest::SqlProxyStandIn proxy(host, port);
    QVERIFY(proxy.port() > 0);
    proxy.setPassword(QStringLiteral("pp"));
    proxy.setReplyType(QStringLiteral("postgresql"));

    CSessionBase session;
    session.setConnectionUrl(fixture.url());
    session.setDatabaseType(type);
    // Has to follow setConnectionUrl, which brings the real port; the row relies on the direct
    // open at port 1 failing.
    if (directPortClosed)
        session.setDatabasePort(1);
    setProxy(session, proxy.port(), QStringLiteral("pp"));
    // Replaces the true that setProxy has just set, so the order matters.
    session.setUseProxy(useProxy);
    session.setProxyMode(mode);
    QVERIFY2(session.dbConnect(), qPrintable(session.lastError()));
    QCOMPARE(session.isUsingProxy(), throughProxy);
    QCOMPARE(proxy.grantedCount(), throughProxy ? 1 : 0);
    QCOMPARE(session.databaseType(), QStringLiteral("postgresql"));
    QCOMPARE(session.databaseQType(), QStringLiteral("QPSQL"));
    if (throughProxy) {
        QCOMPARE(proxy.lastConnection(), QStringLiteral("__MAIN__"));
        QCOMPARE(session.database().hostName(), QStringLiteral("127.0.0.1"));
        QVERIFY(session.database().port() != port);
    }
    QVERIFY(session.execQuery(QStringLiteral("create table t (n integer)")));
    QVERIFY(session.execQuery(QStringLiteral("insert into t values (1)")));
    // Counted over the fixture's own connection, which shows that the statements reached the real
    // server.
    QCOMPARE(SessionTest::rowCount(fixture.checkConnection(), QStringLiteral("t")), 1);
    session.dbDisconnect();
    QVERIFY(!session.isUsingProxy());
    QTRY_COMPARE(proxy.openChannels(), 0);
}

void tst_SqlProxy::droppedChannelClosesConnection_data()
{
    QuvTest::addEngineColumn();
    QuvTest::addEngineRow(QStringLiteral("postgresql"));
}

void tst_SqlProxy::droppedChannelClosesConnection()
{
    QUV_TEST_DATABASE(fixture);
    QString host;
    int port = 0;
    QVERIFY(pgTarget(fixture.url(), &host, &port));
    QuvTest::SqlProxyStandIn proxy(host, port);
    CSessionBase session;
    session.setConnectionUrl(fixture.url());
    setProxy(session, proxy.port(), QString());
    session.setProxyMode(QStringLiteral("always"));
    QVERIFY2(session.dbConnect(), qPrintable(session.lastError()));
    QVERIFY(session.isConnected());
    // Makes sure that the drop below hits the channel this session is using.
    QCOMPARE(proxy.openChannels(), 1);
    proxy.dropChannels();
    QTRY_VERIFY(!session.isConnected());
    // The next set-up asks the proxy for a new channel.
    QVERIFY2(session.dbConnect(), qPrintable(session.lastError()));
    QCOMPARE(proxy.grantedCount(), 2);
    QVERIFY(session.execQuery(QStringLiteral("create table t (n integer)")));
    session.dbDisconnect();
}

void tst_SqlProxy::proxyRefuses_data()
{
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("proxyListening");
    QTest::addColumn<QString>("expected");
    // The password is right here, so the refusal text is the sole cause of the failure. The last
    // value is a part of the message, not the whole.
    QTest::newRow("firewall refuses") << "No firewall entry for connection __MAIN__" << "pp" << true
                                      << "No firewall entry";
    QTest::newRow("wrong proxy password") << "" << "wrong" << true << "authentication failed";
    QTest::newRow("no proxy listening") << "" << "pp" << false << "cannot reach the SQL proxy";
}

// The proxy answers before any database is reached, so no server is needed.
void tst_SqlProxy::proxyRefuses()
{
    QFETCH(QString, refusal);
    QFETCH(QString, password);
    QFETCH(bool, proxyListening);
    QFETCH(QString, expected);
    // Held by pointer so that one row can destroy it before the session connects.
    QScopedPointer<QuvTest::SqlProxyStandIn> proxy(new QuvTest::SqlProxyStandIn(QStringLiteral("127.0.0.1"), 1));
    proxy->setPassword(QStringLiteral("pp"));
    proxy->setRefusal(refusal);
    const int port = proxy->port();
    if (!proxyListening)
        proxy.reset();

    CSessionBase session;
    session.setConnectionUrl(QStringLiteral("postgresql://quv:x@127.0.0.1:1/quv"));
    setProxy(session, port, password);
    session.setProxyMode(QStringLiteral("always"));
    QSignalSpy errors(&session, &CSessionBase::queryError);
    QVERIFY(!session.dbConnect());
    QVERIFY2(session.lastError().startsWith(QStringLiteral("Proxy error: ")), qPrintable(session.lastError()));
    QVERIFY2(session.lastError().contains(expected), qPrintable(session.lastError()));
    // The rejected password must not appear in the message. The value pp is exempt, so this check
    // bears on the row with the wrong password.
    QVERIFY(!session.lastError().contains(password) || password == QLatin1String("pp"));
    // One failed connect must give one report, not one for each stage it passes through.
    QCOMPARE(errors.count(), 1);
    QVERIFY(!session.isConnected());
    QVERIFY(!session.isUsingProxy());
}

// The tests need an event loop for signals and polling but no display, so a core application is
// enough.
QTEST_GUILESS_MAIN(tst_SqlProxy)
#include "tst_sqlproxy.moc"
