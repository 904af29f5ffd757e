#include "database.h"
#include "databaseconnectionparams.h"

#include <QtTest>

class tst_ConnectionParams : public QObject
{
    Q_OBJECT
private slots:
    void urlRoundTrip_data();
    void urlRoundTrip();
    void passwordsHeldEnciphered();
};

// Each row: parameters written to a URL and read back must come back equal, and the masked
// URL must hold neither password.
void tst_ConnectionParams::urlRoundTrip_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("options");
    QTest::addColumn<bool>("proxy");
    QTest::newRow("sqlite file with blanks") << "sqlite" << "" << -1 << "" << "/data/my files/quv #1.db" << "" << ""
                                             << "" << false;
    QTest::newRow("postgresql, awkward password") << "postgresql" << "db.example" << 5433 << "quv"
                                                  << "" << "quv user" << "p@ss:w/rd&x=%?#" << "sslmode=require;timeout=5"
                                                  << false;
    QTest::newRow("no port") << "postgresql" << "db" << -1 << "quv" << "" << "u" << "" << "" << false;
    QTest::newRow("through the proxy") << "quvfw" << "db" << 5432 << "quv" << "" << "u" << "pw1" << ""
                                       << true;
}

void tst_ConnectionParams::urlRoundTrip()
{
    QFETCH(QString, type);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, database);
    QFETCH(QString, file);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, options);
    QFETCH(bool, proxy);

    DatabaseConnectionParams p;
    p.setDatabaseType(type);
    p.setHost(host);
    p.setPort(port);
    p.setDatabaseName(database);
    p.setDatabaseFilePath(file);
    p.setUserName(user);
    p.setPassword(password);
    QMap<QString, QString> driverOptions, layerOptions;
    Database::parseConnectOptionsUrl(options, driverOptions, layerOptions);
    p.setConnectOptions(driverOptions, layerOptions);
    p.setConnectionId(QStringLiteral("id&1"));
    if (proxy) {
        p.setUseProxy(true);
        p.setProxyMode(QStringLiteral("always"));
        p.setProxyConnection(QStringLiteral("__SHARD__.id&1"));
        p.setProxyHost(QStringLiteral("gw"));
        p.setProxyPort(8443);
        p.setProxyPassword(QStringLiteral("proxy+secret=1"));
        p.setProxyProtocol(QStringLiteral("tcp"));
        p.setProxyPath(QStringLiteral("/sql proxy"));
    }

    DatabaseConnectionParams back;
    QVERIFY(back.readFromUrl(p.urlString()));
    QCOMPARE(back.databaseType(), type);
    QCOMPARE(back.host(), host);
    QCOMPARE(back.port(), port);
    QCOMPARE(back.databaseName(), database);
    QCOMPARE(back.databaseFilePath(), file);
    QCOMPARE(back.userName(), user);
    QCOMPARE(back.password(), password);
    QCOMPARE(back.dbParamsString(), p.dbParamsString());
    QCOMPARE(back.layerOptions(), p.layerOptions());
    QCOMPARE(back.connectionId(), p.connectionId());
    QCOMPARE(back.useProxy(), proxy);
    QCOMPARE(back.proxyMode(), p.proxyMode());
    QCOMPARE(back.proxyConnection(), p.proxyConnection());
    QCOMPARE(back.proxyHost(), p.proxyHost());
    QCOMPARE(back.proxyPort(), p.proxyPort());
    QCOMPARE(back.proxyPassword(), p.proxyPassword());
    QCOMPARE(back.proxyProtocol(), p.proxyProtocol());
    QCOMPARE(back.proxyPath(), p.proxyPath());

    const QString masked = Database::urlHidePassword(p.urlString());
    if (!password.isEmpty()) {
        QVERIFY2(!masked.contains(QString::fromUtf8(QUrl::toPercentEncoding(password))), qPrintable(masked));
        QVERIFY2(!masked.contains(password), qPrintable(masked));
    }
    if (proxy)
        QVERIFY2(!masked.contains(QString::fromLatin1(p.proxyPasswordEncrypted().toBase64())), qPrintable(masked));
}

void tst_ConnectionParams::passwordsHeldEnciphered()
{
    DatabaseConnectionParams p;
    p.setPassword(QStringLiteral("clear-text-pw"));
    p.setProxyPassword(QStringLiteral("proxy-pw"));
    QVERIFY(!p.passwordEncrypted().contains("clear-text-pw"));
    QVERIFY(!p.proxyPasswordEncrypted().contains("proxy-pw"));
    QCOMPARE(p.password(), QStringLiteral("clear-text-pw"));
    QCOMPARE(p.proxyPassword(), QStringLiteral("proxy-pw"));
    // Bytes that were never enciphered give no password rather than garbage.
    p.setPasswordEncrypted(QByteArray("plain"));
    QVERIFY(p.password().isEmpty());
}

QTEST_GUILESS_MAIN(tst_ConnectionParams)
#include "tst_connectionparams.moc"
