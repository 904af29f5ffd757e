// The exchange service's reading of its settings: pool sizes, idle limits, clean-up days and
// the worker arguments of one protocol.
#include "exchangeservice.h"

#include <QtTest>

// Holds two table-driven tests of static ExchangeService functions, which turn setting texts and a
// Protocol into plain values, so no service has to be running.
class tst_Settings : public QObject
{
    Q_OBJECT
private slots:
    // QtTest runs each private slot as a test, and calls the slot with the same name plus _data
    // first to fill its rows.
    void numbers_data();
    void numbers();
    void workerArguments_data();
    void workerArguments();
};

void tst_Settings::numbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("poolSize");
    QTest::addColumn<int>("idleMsecs");
    QTest::addColumn<int>("days");
    QTest::addColumn<int>("clientIdleMsecs");
    // Without a text each function falls back: one in the pool, 60 s and 120 s of idling, and for
    // days the 7 that numbers() passes in.
    QTest::newRow("missing") << QString() << 1 << 60000 << 7 << 120000;
    QTest::newRow("0") << QStringLiteral("0") << 1 << 60000 << 0 << 120000;
    // A negative number makes both idle limits 0, while 0 itself gives their defaults. The pool
    // size stays at 1 and the days keep their sign.
    QTest::newRow("-3") << QStringLiteral("-3") << 1 << 0 << -3 << 0;
    QTest::newRow("-5") << QStringLiteral("-5") << 1 << 0 << -5 << 0;
    // Unreadable text counts as 0 days, not as the fallback of 7 that a missing text gets.
    QTest::newRow("abc") << QStringLiteral("abc") << 1 << 60000 << 0 << 120000;
    // The idle settings are in seconds and the results in milliseconds, so 4 becomes 4000.
    QTest::newRow("4") << QStringLiteral("4") << 4 << 4000 << 4 << 4000;
    // 3000000 s would be 3000000000 ms, more than the 2147483647 an int holds, so both limits stop
    // at 2147483000, the last whole second that fits.
    QTest::newRow("past a timer's range") << QStringLiteral("3000000") << 3000000 << 2147483000 << 3000000 << 2147483000;
}

void tst_Settings::numbers()
{
    QFETCH(QString, text);
    QFETCH(int, poolSize);
    QFETCH(int, idleMsecs);
    QFETCH(int, days);
    QFETCH(int, clientIdleMsecs);
    QCOMPARE(ExchangeService::clientIdleMsecs(text), clientIdleMsecs);
    QCOMPARE(ExchangeService::poolSize(text), poolSize);
    QCOMPARE(ExchangeService::idleLimitMsecs(text), idleMsecs);
    QCOMPARE(ExchangeService::daysOr(text, 7), days);
}

void tst_Settings::workerArguments_data()
{
    QTest::addColumn<QString>("orgUnit");
    QTest::addColumn<QString>("transferType");
    QTest::addColumn<int>("maxServeCount");
    QTest::addColumn<QStringList>("tail");
    const QString ou = QStringLiteral("-exchangeorgunit");
    // The org unit flag stays even without a unit and is followed by an empty argument, whereas an
    // empty transfer type and a count of -1 drop their flags too.
    QTest::newRow("nothing optional") << QString() << QString() << -1 << QStringList{ou, QString()};
    QTest::newRow("all") << QStringLiteral("OU") << QStringLiteral("http") << 25
                         << QStringList{ou, QStringLiteral("OU"), QStringLiteral("-exchangetransfertype"), QStringLiteral("http"),
                                        QStringLiteral("-exchangemaxservecount"), QStringLiteral("25")};
}

void tst_Settings::workerArguments()
{
    QFETCH(QString, orgUnit);
    QFETCH(QString, transferType);
    QFETCH(int, maxServeCount);
    QFETCH(QStringList, tail);
    ExchangeService::Protocol p;
    p.name = QStringLiteral("proto");
    p.pluginName = QStringLiteral("plugin");
    p.orgUnit = orgUnit;
    p.transferType = transferType;
    p.maxServeCount = maxServeCount;
    // The project flag carries pluginName and the protocol flag carries name; their different
    // texts here would show a swap. The ini path is the folder passed in plus the file name.
    const QStringList head{QStringLiteral("-serviceid"),       QStringLiteral("quvexchangeservice"),
                           QStringLiteral("-ini"),             QStringLiteral("/etc/quvzarn/h/quvautomation.ini"),
                           QStringLiteral("-exchangeproject"), QStringLiteral("plugin"),
                           QStringLiteral("-exchangeprotocol"), QStringLiteral("proto")};
    QCOMPARE(ExchangeService::workerArguments(QStringLiteral("quvexchangeservice"), QStringLiteral("/etc/quvzarn/h"), p),
             head + tail);
}

QTEST_GUILESS_MAIN(tst_Settings)
#include "tst_settings.moc"
