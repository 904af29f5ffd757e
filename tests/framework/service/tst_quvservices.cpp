#include "quvservices.h"

#include <QTest>

class tst_QUVServices : public QObject
{
    Q_OBJECT

private slots:
    void catalogue_data();
    void catalogue();
    void unknownIds_data();
    void unknownIds();
    void numbersOutsideTable();
    void states_data();
    void states();
    void singleInstance();
};

void tst_QUVServices::catalogue_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");

    QTest::newRow("exchange") << 1 << "quvexchangeservice" << "Quv Zarn Exchange Service";
    QTest::newRow("ws") << 2 << "quvwsservice" << "Quv Zarn WS Service";
    QTest::newRow("worker") << 3 << "quvworkerservice" << "Quv Zarn Worker Service";
    QTest::newRow("sql queue") << 4 << "quvsqlqueueservice" << "Quv Zarn Sql Queue Service";
    QTest::newRow("settings") << 5 << "quvsettingsservice" << "Quv Zarn Settings Service";
    QTest::newRow("scheduler") << 6 << "quvschedulerservice" << "Quv Zarn Scheduler Service";
    QTest::newRow("mobile") << 7 << "quvmobileservice" << "Quv Zarn Mobile Service";
    QTest::newRow("messenger") << 8 << "quvmessengerservice" << "Quv Zarn Messenger Service";
    QTest::newRow("firewall") << 9 << "quvfirewallservice" << "Quv Zarn Firewall Service";
    QTest::newRow("control") << 10 << "quvcontrolservice" << "Quv Zarn Control Service";
}

void tst_QUVServices::catalogue()
{
    QFETCH(int, number);
    QFETCH(QString, id);
    QFETCH(QString, name);
    const auto svc = static_cast<QUVServices::SVC>(number);
    QCOMPARE(QUVServices::id(svc), id);
    QCOMPARE(QUVServices::baseName(svc), name);
    QCOMPARE(int(QUVServices::svc(id)), number);
    QCOMPARE(QUVServices::baseName(id), name);
}

void tst_QUVServices::unknownIds_data()
{
    QTest::addColumn<QString>("id");
    QTest::newRow("capitals") << "QUVMESSENGERSERVICE";
    QTest::newRow("empty") << "";
    QTest::newRow("null") << QString();
    QTest::newRow("prefix") << "quvmessenger";
    QTest::newRow("longer") << "quvmessengerservice2";
}

void tst_QUVServices::unknownIds()
{
    QFETCH(QString, id);
    QCOMPARE(QUVServices::svc(id), QUVServices::SvcNone);
    QVERIFY(QUVServices::baseName(id).isEmpty());
}

void tst_QUVServices::numbersOutsideTable()
{
    for (int n : {0, 11, -1, 1000}) {
        const auto svc = static_cast<QUVServices::SVC>(n);
        QVERIFY(QUVServices::id(svc).isNull());
        QVERIFY(QUVServices::baseName(svc).isEmpty());
    }
}

void tst_QUVServices::states_data()
{
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("expected");
    QTest::newRow("0") << 0 << 0;
    QTest::newRow("1") << 1 << 1;
    QTest::newRow("2") << 2 << 2;
    QTest::newRow("3") << 3 << 0;
    QTest::newRow("-1") << -1 << 0;
}

void tst_QUVServices::states()
{
    QFETCH(int, stored);
    QFETCH(int, expected);
    QCOMPARE(int(QUVServices::intToState(stored)), expected);
    QCOMPARE(int(QUVServices::intToStatus(stored)), expected);
}

void tst_QUVServices::singleInstance()
{
    QUVServices *first = QUVServices::instance();
    QVERIFY(first);
    QCOMPARE(QUVServices::instance(), first);
}

QTEST_GUILESS_MAIN(tst_QUVServices)
#include "tst_quvservices.moc"
