/*
 * Opens a QPSQL connection on the local address that connectThroughProxy() hands back and checks
 * that data crosses a Proxy fixture unchanged, over ws and wss. proxiedParams() builds the
 * client's settings from the test server's URL, and connectThroughProxy() takes them as a URL and
 * fills in the address, an error text and a channel. The database connection must be closed before
 * the channel can end and be released. A second test gives a wrong proxy password and expects the
 * refusal to reach the caller as text.
 */
#include "databaseconnectionparams.h"
#include "sqlproxychannel.h"
#include "sqlproxyclient.h"
#include "sqlproxyfixture.h"
#include "testpki.h"

#include <QCryptographicHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

// The session's proxy client over the WebSocket transport, end to end: a real PostgreSQL
// connection of Qt's driver through the gateway's SQL proxy.
class tst_SqlProxyClient : public QObject
{
    Q_OBJECT
private slots:
    // A skip here skips the whole class. Where PostgreSQL is required, the tests run even without
    // a URL, so that its absence is not passed over.
    void initTestCase()
    {
        if (QuvTest::pgUrl().isEmpty() && !QuvTest::pgRequired())
            QSKIP("no PostgreSQL (QUV_TEST_PG_URL)");
    }
    void queriesThroughTheProxy_data();
    void queriesThroughTheProxy();
    void refusedWithTheProxysReason();
};

namespace {

// The password is the one for the proxy. The database password is not part of these parameters;
// the test gives it to the driver itself.
DatabaseConnectionParams proxiedParams(quint16 proxyPort, const QString &protocol, const QString &password = Password)
{
    const QUrl pg(QuvTest::pgUrl());
    DatabaseConnectionParams p;
    p.setConnectionName(QStringLiteral("main"));
    p.setDatabaseType(QStringLiteral("postgresql"));
    p.setHost(pg.host());
    p.setPort(pg.port(5432));
    p.setDatabaseName(QStringLiteral("postgres"));
    p.setUserName(pg.userName());
    p.setUseProxy(true);
    // The test certificate is issued for "localhost", so over wss the client has to connect by
    // that name; plain ws has no name to match.
    p.setProxyHost(protocol == QLatin1String("wss") ? QStringLiteral("localhost") : QStringLiteral("127.0.0.1"));
    p.setProxyPort(proxyPort);
    p.setProxyProtocol(protocol);
    p.setProxyConnection(QStringLiteral("__MAIN__"));
    p.setProxyPassword(password);
    return p;
}

} // namespace

void tst_SqlProxyClient::queriesThroughTheProxy_data()
{
    QTest::addColumn<QString>("protocol");
    QTest::newRow("ws") << "ws";
    QTest::newRow("wss, test certificate") << "wss";
}

void tst_SqlProxyClient::queriesThroughTheProxy()
{
    QFETCH(QString, protocol);
    const TestPki::Identity ca = TestPki::makeCa("Test Root");
    const TestPki::Identity leaf = TestPki::issue(ca, "localhost", 2);
    // Only the wss row gives the proxy a certificate; an empty one goes with plain ws.
    Proxy proxy(databaseEntry(), false, 0, QTime(), protocol == QLatin1String("wss") ? leaf.pem() : QByteArray());
    DatabaseConnectionParams params = proxiedParams(proxy.port, protocol);
    // The client gets the root, not the proxy's own certificate, so it has to accept the leaf
    // through its issuer.
    params.setProxyServerCert(QString::fromLatin1(ca.certPem));
    QUrl proxied;
    QString error;
    QObject *channel = nullptr;
    // The client blocks its caller; the proxy runs on this thread's loop and its pool thread.
    QVERIFY2(connectThroughProxy(params.url(), &proxied, &error, &channel), qPrintable(error));
    QCOMPARE(proxied.host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(proxied.path(), QStringLiteral("/postgres"));
    {
        // The inner block ends the life of db and q before removeDatabase(), which must not be
        // called while either still uses the connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("viaproxy"));
        db.setHostName(proxied.host());
        db.setPort(proxied.port());
        db.setDatabaseName(QStringLiteral("postgres"));
        db.setUserName(QUrl(QuvTest::pgUrl()).userName());
        db.setPassword(QUrl(QuvTest::pgUrl()).password());
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("create temporary table t (n int, s text)")));
        QVERIFY(db.transaction());
        for (int i = 0; i < 100; ++i) {
            q.prepare(QStringLiteral("insert into t values (?, ?)"));
            q.addBindValue(i);
            q.addBindValue(QString(1000, QLatin1Char('x')));
            QVERIFY(q.exec());
        }
        QVERIFY(db.commit());
        QVERIFY(q.exec(QStringLiteral("select count(*), sum(n) from t")) && q.next());
        QCOMPARE(q.value(0).toInt(), 100);
        // 0 + 1 + ... + 99 = 99 * 100 / 2 = 4950, so a wrong value shows even if the row count is
        // right.
        QCOMPARE(q.value(1).toInt(), 4950);
        // A value many relay reads long, numbered so that a lost, doubled or reordered piece
        // shows, crosses whole both ways.
        QString big;
        for (int i = 0; big.size() < 3 * 1024 * 1024; ++i)
            big += QString::number(i) + QLatin1Char(',');
        // The server computes the md5 from what it received, which checks the way there alone; the
        // echoed text then checks the way back.
        q.prepare(QStringLiteral("select md5(?::text), ?::text"));
        q.addBindValue(big);
        q.addBindValue(big);
        QVERIFY2(q.exec() && q.next(), qPrintable(q.lastError().text()));
        QCOMPARE(q.value(0).toString(),
                 QString::fromLatin1(QCryptographicHash::hash(big.toUtf8(), QCryptographicHash::Md5).toHex()));
        QVERIFY(q.value(1).toString() == big);
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("viaproxy"));
    auto *c = static_cast<SqlProxyChannel *>(channel);
    // Closing the database ends the channel only after the event loop has run, hence the wait
    // before release() and another for the proxy's count.
    QTRY_VERIFY_WITH_TIMEOUT(c->hasEnded(), 10000);
    c->release();
    QTRY_COMPARE_WITH_TIMEOUT(proxy.closed, 1, 10000);
}

void tst_SqlProxyClient::refusedWithTheProxysReason()
{
    Proxy proxy(databaseEntry());
    const DatabaseConnectionParams params = proxiedParams(proxy.port, QStringLiteral("ws"), QStringLiteral("wrong"));
    QUrl proxied;
    QString error;
    QObject *channel = nullptr;
    QVERIFY(!connectThroughProxy(params.url(), &proxied, &error, &channel));
    // Compares the beginning only, as more text may follow the proxy's message.
    QVERIFY2(error.startsWith(QStringLiteral("the SQL proxy refused the connection: FATAL: Firewall authentication failed.")),
             qPrintable(error));
    QVERIFY(!error.contains(QStringLiteral("wrong")));
}

QTEST_MAIN(tst_SqlProxyClient)
#include "tst_sqlproxyclient.moc"
