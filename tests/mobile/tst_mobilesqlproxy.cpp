// The gateway's SQL proxy with the firewall entry the mobile service fills from its own settings:
// a real PostgreSQL connection of Qt's driver reaches the service's main database as "__MAIN__"
// with the proxy password of quvmobileservice.ini, and a wrong password is refused.
#include "databaseconnectionparams.h"
#include "mobileserviceprobe.h"
#include "quvsymetriccrypt.h"
#include "sqlproxychannel.h"
#include "sqlproxyclient.h"
#include "sqlproxyfixture.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

class tst_MobileSqlProxy : public QObject
{
    Q_OBJECT
private slots:
    void mainDatabase_data();
    void mainDatabase();
};

void tst_MobileSqlProxy::mainDatabase_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("password");
    QTest::newRow("postgresql, the service's password") << QStringLiteral("postgresql") << Password;
    QTest::newRow("postgresql, another password") << QStringLiteral("postgresql") << QStringLiteral("not-it");
}

void tst_MobileSqlProxy::mainDatabase()
{
    QFETCH(QString, password);
    QUV_TEST_DATABASE(db);
    MobileServiceProbe probe;
    // As the automation program stores it: enciphered with the installation's key, Base64.
    QVERIFY(probe.configure(db, "proxyPassword = " + QUVSymetricCrypt::encrypt(Password.toUtf8()).toBase64() + "\n"));
    QUVSqlProxySettings settings;
    probe.fillFirewallSettings(&settings);
    const QUVSqlProxyConnection entry = settings.connection(QStringLiteral("__MAIN__"));
    QVERIFY(entry.isValid());
    QCOMPARE(entry.proxyPassword(), Password);

    Proxy proxy(entry);
    const QUrl url(db.url());
    DatabaseConnectionParams params;
    params.setConnectionName(QStringLiteral("main"));
    params.setDatabaseType(QStringLiteral("postgresql"));
    params.setHost(url.host());
    params.setPort(url.port(5432));
    params.setDatabaseName(url.path().mid(1));
    params.setUserName(url.userName());
    params.setUseProxy(true);
    params.setProxyHost(QStringLiteral("127.0.0.1"));
    params.setProxyPort(proxy.port);
    params.setProxyProtocol(QStringLiteral("ws"));
    params.setProxyConnection(QStringLiteral("__MAIN__"));
    params.setProxyPassword(password);
    QUrl proxied;
    QString error;
    QObject *channel = nullptr;
    const bool ok = connectThroughProxy(params.url(), &proxied, &error, &channel);
    if (password != Password) {
        QVERIFY(!ok);
        QVERIFY2(error.contains(QStringLiteral("Firewall authentication failed.")), qPrintable(error));
        return;
    }
    QVERIFY2(ok, qPrintable(error));
    {
        QSqlDatabase viaProxy = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("viaproxy"));
        viaProxy.setHostName(proxied.host());
        viaProxy.setPort(proxied.port());
        viaProxy.setDatabaseName(url.path().mid(1));
        viaProxy.setUserName(url.userName());
        viaProxy.setPassword(url.password());
        QVERIFY2(viaProxy.open(), qPrintable(viaProxy.lastError().text()));
        QSqlQuery q(viaProxy);
        // The service's own tables are there: this is its main database.
        QVERIFY(q.exec(QStringLiteral("select count(*) from quv_server_services")) && q.next());
        viaProxy.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("viaproxy"));
    auto *c = static_cast<SqlProxyChannel *>(channel);
    QTRY_VERIFY_WITH_TIMEOUT(c->hasEnded(), 10000);
    c->release();
    QTRY_COMPARE_WITH_TIMEOUT(proxy.closed, 1, 10000);
}

QTEST_MAIN(tst_MobileSqlProxy)
#include "tst_mobilesqlproxy.moc"
