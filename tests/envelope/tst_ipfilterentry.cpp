/*
 * Checks how a filter entry turns its text into a network and decides whether a peer address falls
 * inside it. The table-driven test pairs filter texts with addresses, and Qt Test calls its test
 * function once per row. The remaining tests take one entry through changes of state: defaults,
 * disabling, a new filter text, and a copy edited apart from its original. Entries are built
 * afresh inside each test, so no test relies on another having run.
 */
#include "ipfilterentry.h"
#include "network.h"
#include "warnings.h"

#include <QtTest>

class tst_IpFilterEntry : public QObject
{
    Q_OBJECT

private:
    // Only the filter text is set, so the entry keeps its defaults, including being enabled; the
    // match tests depend on that.
    static IpFilterEntry entry(const QString &filter)
    {
        IpFilterEntry e;
        e.setFilter(filter);
        return e;
    }

private slots:
    void newEntry()
    {
        const IpFilterEntry e;
        QVERIFY(e.enabled());
        QCOMPARE(int(e.type()), 0);
        QVERIFY(e.filter().isEmpty());
        QVERIFY(e.description().isEmpty());
        // No filter text is no network: it lets nothing through.
        QVERIFY(!e.matches(QHostAddress("127.0.0.1")));
    }

    void matches_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("expected");
        QTest::newRow("v4 single, same") << "192.168.1.10" << "192.168.1.10" << true;
        QTest::newRow("v4 single, other") << "192.168.1.10" << "192.168.1.11" << false;
        QTest::newRow("v4 single, padded text") << " 10.0.0.1 " << "10.0.0.1" << true;
        QTest::newRow("v4 wildcard last") << "192.168.1.*" << "192.168.1.200" << true;
        QTest::newRow("v4 wildcard last, outside") << "192.168.1.*" << "192.168.2.1" << false;
        QTest::newRow("v4 short wildcard") << "10.*" << "10.250.3.4" << true;
        QTest::newRow("v4 short wildcard, outside") << "10.*" << "11.0.0.1" << false;
        QTest::newRow("v4 inner wildcard") << "10.*.*.5" << "10.9.8.5" << true;
        QTest::newRow("v4 inner wildcard, outside") << "10.*.*.5" << "10.9.8.6" << false;
        // A /12 fixes the first octet and the top four bits of the second: 16 to 31 share 0001,
        // while 32 starts with 0010.
        QTest::newRow("v4 prefix") << "172.16.0.0/12" << "172.31.255.255" << true;
        QTest::newRow("v4 prefix, outside") << "172.16.0.0/12" << "172.32.0.0" << false;
        QTest::newRow("v4 netmask") << "10.1.0.0/255.255.0.0" << "10.1.77.1" << true;
        QTest::newRow("v4 netmask, outside") << "10.1.0.0/255.255.0.0" << "10.2.0.1" << false;
        QTest::newRow("v4 prefix from host bits") << "192.168.1.77/24" << "192.168.1.3" << true;
        QTest::newRow("v4 /0") << "0.0.0.0/0" << "8.8.8.8" << true;
        QTest::newRow("v4 /32") << "8.8.8.8/32" << "8.8.8.9" << false;
        QTest::newRow("v4 rule, mapped peer") << "192.168.1.*" << "::ffff:192.168.1.9" << true;
        QTest::newRow("mapped rule, v4 peer") << "::ffff:10.0.0.0/104" << "10.20.30.40" << true;
        QTest::newRow("v4 rule, v6 peer") << "0.0.0.0/0" << "2001:db8::1" << false;
        QTest::newRow("v6 single") << "2001:db8::1" << "2001:0db8:0:0::1" << true;
        QTest::newRow("v6 single, other") << "2001:db8::1" << "2001:db8::2" << false;
        QTest::newRow("v6 prefix") << "2001:db8::/32" << "2001:db8:ffff::1" << true;
        QTest::newRow("v6 prefix, outside") << "2001:db8::/32" << "2001:db9::1" << false;
        // Ten bits end inside the first group: fe80 to febf share them, and fec0 is the first
        // value beyond.
        QTest::newRow("v6 odd prefix") << "fe80::/10" << "febf::1" << true;
        QTest::newRow("v6 odd prefix, outside") << "fe80::/10" << "fec0::1" << false;
        QTest::newRow("v6 trailing wildcard") << "2001:db8:*" << "2001:db8:1:2:3:4:5:6" << true;
        QTest::newRow("v6 trailing wildcard, outside") << "2001:db8:*" << "2001:db9::" << false;
        // After a gap the star stands for the last group alone. In fe80::1:abcd the seventh group
        // is 1 where the rule has 0, so it fails.
        QTest::newRow("v6 wildcard after gap") << "fe80::*" << "fe80::abcd" << true;
        QTest::newRow("v6 wildcard after gap, outside") << "fe80::*" << "fe80::1:abcd" << false;
        QTest::newRow("v6 upper case") << "2001:DB8::*:1" << "2001:db8::77:1" << true;
        QTest::newRow("v6 rule, v4 peer") << "::/0" << "10.0.0.1" << false;
        QTest::newRow("any, v4") << "*" << "1.2.3.4" << true;
        QTest::newRow("any, v6") << "*" << "::1" << true;
        // An empty string gives a null QHostAddress, which even the catch-all rule must refuse.
        QTest::newRow("any, no address") << "*" << "" << false;
        QTest::newRow("garbage") << "not a network" << "10.0.0.1" << false;
        // The address is what a parser wrapping at 8 bits would produce: 256 becomes 0 here, and
        // 300 becomes 44 in the next row.
        QTest::newRow("octet too big") << "10.0.0.256" << "10.0.0.0" << false;
        QTest::newRow("wildcard octet too big") << "300.*" << "44.0.0.1" << false;
        QTest::newRow("bad prefix") << "10.0.0.0/33" << "10.0.0.1" << false;
        QTest::newRow("too many v6 groups") << "1:2:3:4:5:6:7:8:*" << "1:2:3:4:5:6:7:8" << false;
        QTest::newRow("two gaps") << "1::2::*" << "1::2:0:0:5" << false;
    }
    void matches()
    {
        QFETCH(QString, filter);
        QFETCH(QString, address);
        QFETCH(bool, expected);
        MessageLog quiet; // bad filter texts warn once; the result is what counts here
        QCOMPARE(entry(filter).matches(QHostAddress(address)), expected);
    }

    // The star accepts either family, so a refusal can only come from the flag; enabling again
    // shows the filter survived.
    void disabledMatchesNothing()
    {
        IpFilterEntry e = entry("*");
        e.setEnabled(false);
        QVERIFY(!e.matches(QHostAddress("10.0.0.1")));
        e.setEnabled(true);
        QVERIFY(e.matches(QHostAddress("10.0.0.1")));
    }

    void newFilterTextTakesEffect()
    {
        IpFilterEntry e = entry("10.0.0.0/8");
        // Matching before the change matters: a network worked out from the old text must not
        // outlive it.
        QVERIFY(e.matches(QHostAddress("10.1.1.1")));
        e.setFilter("192.168.0.0/16");
        QVERIFY(!e.matches(QHostAddress("10.1.1.1")));
        QVERIFY(e.matches(QHostAddress("192.168.3.3")));
        QCOMPARE(e.network().text(), QStringLiteral("192.168.0.0/16"));
    }

    void copiesAreIndependent()
    {
        IpFilterEntry original = entry("10.0.0.0/8");
        original.setDescription("office");
        QVERIFY(original.matches(QHostAddress("10.0.0.1"))); // network now cached in the shared data
        IpFilterEntry copy = original;
        copy.setFilter("192.168.0.0/16");
        copy.setEnabled(false);
        copy.setDescription("lab");
        // Any value other than the default 0 would do, so that a change leaking into the original
        // shows up.
        copy.setType(IpFilterEntry::Type(2));
        QVERIFY(original.matches(QHostAddress("10.0.0.1")));
        QVERIFY(!original.matches(QHostAddress("192.168.0.1")));
        QCOMPARE(original.filter(), QStringLiteral("10.0.0.0/8"));
        QCOMPARE(original.description(), QStringLiteral("office"));
        QCOMPARE(int(original.type()), 0);
        QVERIFY(original.enabled());
        // The copy was disabled above and would refuse every address, hiding whether its new
        // filter works.
        copy.setEnabled(true);
        QVERIFY(copy.matches(QHostAddress("192.168.0.1")));
    }
};

QTEST_GUILESS_MAIN(tst_IpFilterEntry)
#include "tst_ipfilterentry.moc"
