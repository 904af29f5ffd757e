// The local time zone pinned at a program's start: the same local times as before, and a zone
// the process was given is never replaced.
#include "os.h"

#include <QDateTime>
#include <QtTest>

#include <ctime>

namespace {

// Local clock times of instants spread over two years, so that a summer time would show.
QStringList localTimes()
{
    QStringList times;
    for (qint64 day = 0; day < 730; day += 7)
        times << QDateTime::fromSecsSinceEpoch(1700000000 + day * 86400).toString(Qt::ISODateWithMs);
    return times;
}

void setZone(bool set, const QByteArray &value)
{
    if (set)
        qputenv("TZ", value);
    else
        qunsetenv("TZ");
    tzset();
}

} // namespace

class tst_LocalTimeZone : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void pinned_data();
    void pinned();

private:
    bool m_hadZone = false;
    QByteArray m_zone;
};

void tst_LocalTimeZone::initTestCase()
{
    m_hadZone = qEnvironmentVariableIsSet("TZ");
    m_zone = qgetenv("TZ");
}

void tst_LocalTimeZone::cleanupTestCase()
{
    setZone(m_hadZone, m_zone);
}

void tst_LocalTimeZone::pinned_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("none: the machine's zone file") << false << QByteArray() << QByteArray(":/etc/localtime");
    // An empty TZ is UTC to the C library, whatever the machine's zone.
    QTest::newRow("empty: kept") << true << QByteArray() << QByteArray();
    QTest::newRow("a named zone: kept") << true << QByteArray("Europe/Berlin") << QByteArray("Europe/Berlin");
    QTest::newRow("a zone file: kept") << true << QByteArray(":/usr/share/zoneinfo/America/New_York")
                                       << QByteArray(":/usr/share/zoneinfo/America/New_York");
}

void tst_LocalTimeZone::pinned()
{
    QFETCH(bool, set);
    QFETCH(QByteArray, zone);
    QFETCH(QByteArray, expected);
    setZone(set, zone);
    const QStringList before = localTimes();
    OS::pinLocalTimeZone();
    QVERIFY(qEnvironmentVariableIsSet("TZ"));
    QCOMPARE(qgetenv("TZ"), expected);
    QCOMPARE(localTimes(), before);
}

QTEST_GUILESS_MAIN(tst_LocalTimeZone)
#include "tst_localtimezone.moc"
