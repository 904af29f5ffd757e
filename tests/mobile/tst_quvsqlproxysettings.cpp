/*
 * Checks the proxy settings record and its connection entries without any network. Two of the
 * tests are table-driven: a function ending in _data fills columns and rows, and Qt Test then runs
 * the function of the same stem once for each row. Connections are stored under a key and read
 * back through that key, while the name inside an entry can differ from it. The password checks go
 * through the plain and the encrypted accessors of the same entry.
 */
#include "quvsqlproxysettings.h"

#include <QtTest>

namespace {

QUVSqlProxyConnection entry(const QString &name, const QString &host, int port = 5432)
{
    QUVSqlProxyConnection c;
    c.setName(name);
    c.setHost(host);
    c.setPort(port);
    return c;
}

} // namespace

class tst_QUVSqlProxySettings : public QObject
{
    Q_OBJECT
private slots:
    void freshRecord()
    {
        const QUVSqlProxySettings s;
        QVERIFY(s.connections().isEmpty());
        // Looking up a key that was never added must give an invalid entry, so callers can test
        // isValid() instead of checking first whether the key exists.
        QVERIFY(!s.connection(QStringLiteral("__MAIN__")).isValid());
        QCOMPARE(s.resetConnectionIdleTime(), 0);
        QVERIFY(s.resetAllConnectionsTime().isNull());
        QCOMPARE(s.maxProxySessions(), 0);
        QCOMPARE(s.maxConnectionsPerProxySession(), 0);
        QVERIFY(!s.logTraffic());
    }

    void entries_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QStringList>("ownNames");
        QTest::addColumn<QStringList>("expectedKeys");
        QTest::addColumn<QStringList>("expectedNames");
        // Both additions use one key, with ports 5432 and 5433. The second replaces the first, so
        // one key is left and its name is "second".
        QTest::newRow("replacing keeps one name")
            << QStringList{"__MAIN__", "__MAIN__"} << QStringList{"first", "second"}
            << QStringList{"__MAIN__"} << QStringList{"second"};
        // The stored entry must end up named after its key, because an entry without a name would
        // fail the isValid() check in entries().
        QTest::newRow("empty own name takes the key")
            << QStringList{"__SERVICE__.quvmessengerservice"} << QStringList{""}
            << QStringList{"__SERVICE__.quvmessengerservice"} << QStringList{"__SERVICE__.quvmessengerservice"};
        QTest::newRow("own name kept whatever the key")
            << QStringList{"__SERVICE__.x"} << QStringList{"mine"} << QStringList{"__SERVICE__.x"} << QStringList{"mine"};
        // The keys go in exactly reversed, so keeping insertion order would fail. "__SERVICE__"
        // precedes "__SHARD__" because E sorts before H.
        QTest::newRow("plain UTF-16 order")
            << QStringList{"__SHARD__.1", "__SERVICE__.a", "__MAIN__", "__EXTERNAL__.e"} << QStringList{"", "", "", ""}
            << QStringList{"__EXTERNAL__.e", "__MAIN__", "__SERVICE__.a", "__SHARD__.1"}
            << QStringList{"__EXTERNAL__.e", "__MAIN__", "__SERVICE__.a", "__SHARD__.1"};
        // Capital M (0x4D) sorts before small m (0x6D), and the two keys stay separate entries.
        QTest::newRow("names are case-sensitive")
            << QStringList{"main", "MAIN"} << QStringList{"", ""} << QStringList{"MAIN", "main"} << QStringList{"MAIN", "main"};
    }
    void entries()
    {
        QFETCH(QStringList, keys);
        QFETCH(QStringList, ownNames);
        QFETCH(QStringList, expectedKeys);
        QFETCH(QStringList, expectedNames);
        QUVSqlProxySettings s;
        for (int i = 0; i < keys.size(); ++i)
            s.addConnection(keys.at(i), entry(ownNames.at(i), QStringLiteral("db.example"), 5432 + i));
        QCOMPARE(s.connections(), expectedKeys);
        for (int i = 0; i < expectedKeys.size(); ++i) {
            QCOMPARE(s.connection(expectedKeys.at(i)).name(), expectedNames.at(i));
            QVERIFY(s.connection(expectedKeys.at(i)).isValid());
        }
    }

    void entryValidityAndPassword_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("valid");
        QTest::newRow("complete") << "__MAIN__" << "127.0.0.1" << 5432 << true;
        QTest::newRow("no name") << "" << "127.0.0.1" << 5432 << false;
        QTest::newRow("no host") << "__MAIN__" << "" << 5432 << false;
        QTest::newRow("no port") << "__MAIN__" << "127.0.0.1" << 0 << false;
    }
    void entryValidityAndPassword()
    {
        QFETCH(QString, name);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(bool, valid);
        QUVSqlProxyConnection c = entry(name, host, port);
        QCOMPARE(c.isValid(), valid);
        c.setProxyPassword(QStringLiteral("s3cret"));
        QVERIFY(!c.proxyPasswordEncrypted().contains("s3cret"));
        QCOMPARE(c.proxyPassword(), QStringLiteral("s3cret"));
        // The copy gets nothing but the encrypted form, so decrypting cannot depend on the name,
        // host or port of the entry that produced it.
        QUVSqlProxyConnection copy;
        copy.setProxyPasswordEncrypted(c.proxyPasswordEncrypted());
        QCOMPARE(copy.proxyPassword(), QStringLiteral("s3cret"));
        const QVariantMap data = c.data().toMap();
        QCOMPARE(data.value(QStringLiteral("host")).toString(), host);
        QCOMPARE(data.value(QStringLiteral("port")).toInt(), port);
        for (const QVariant &v : data)
            QVERIFY(!v.toString().contains(QStringLiteral("s3cret")));
    }
};

QTEST_MAIN(tst_QUVSqlProxySettings)
#include "tst_quvsqlproxysettings.moc"
