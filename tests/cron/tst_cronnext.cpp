#include "cron.h"

#include <QtTest>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

using cron::cron_field;

// Evaluation in local time, checked against walking every second of a year and looking at its
// local wall-clock time with the C library, which is what "matches in local time" means.
class tst_CronNext : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void next_data();
    void next();
    void never_data();
    void never();
    void agreesWithEverySecond_data();
    void agreesWithEverySecond();
};

static void useZone(const QByteArray &zone)
{
    qputenv("TZ", zone);
    tzset();
}

// Seconds since the epoch of a local wall-clock time "yyyy-MM-dd hh:mm:ss" (the earlier one
// when it occurs twice).
static std::time_t localTime(const QString &text)
{
    const QDateTime dt = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    for (int isdst : {1, 0}) { // summer time first, so the earlier of two equal wall times
        std::tm tm {};
        tm.tm_year = dt.date().year() - 1900;
        tm.tm_mon = dt.date().month() - 1;
        tm.tm_mday = dt.date().day();
        tm.tm_hour = dt.time().hour();
        tm.tm_min = dt.time().minute();
        tm.tm_sec = dt.time().second();
        tm.tm_isdst = isdst;
        const std::time_t t = std::mktime(&tm);
        std::tm back {};
        localtime_r(&t, &back);
        if (back.tm_hour == dt.time().hour() || isdst == 0)
            return t;
    }
    return -1;
}

static QString localText(std::time_t t)
{
    if (t == -1)
        return QStringLiteral("none");
    std::tm tm {};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
    return QString::fromLatin1(buf);
}

// The six masks of an expression tested with plain bit operations: the walk below looks at
// some 34 million seconds per zone.
struct Masks
{
    std::uint64_t second, minute, hour, day, month, weekday;
};

static Masks masksOf(const cron::cronexpr &cex)
{
    return {cex.mask(cron_field::second), cex.mask(cron_field::minute), cex.mask(cron_field::hour),
            cex.mask(cron_field::day_of_month), cex.mask(cron_field::month), cex.mask(cron_field::day_of_week)};
}

static inline bool matches(const Masks &m, const std::tm &tm)
{
    return (m.second >> tm.tm_sec & 1) && (m.minute >> tm.tm_min & 1) && (m.hour >> tm.tm_hour & 1)
        && (m.day >> tm.tm_mday & 1) && (m.month >> (tm.tm_mon + 1) & 1) && (m.weekday >> tm.tm_wday & 1);
}

void tst_CronNext::cleanup()
{
    useZone("Europe/Berlin");
}

void tst_CronNext::next_data()
{
    QTest::addColumn<QString>("expr");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("expected"); // local time and zone abbreviation

    QTest::newRow("every second") << "* * * * * *" << "2024-05-01 10:00:00" << "2024-05-01 10:00:01 CEST";
    QTest::newRow("strictly after a match") << "0 0 12 * * *" << "2024-05-01 12:00:00" << "2024-05-02 12:00:00 CEST";
    QTest::newRow("just before a match") << "0 0 12 * * *" << "2024-05-01 11:59:59" << "2024-05-01 12:00:00 CEST";
    QTest::newRow("across a year") << "0 0 0 1 1 *" << "2024-01-01 00:00:00" << "2025-01-01 00:00:00 CET";
    QTest::newRow("31st skips short months") << "0 0 0 31 * *" << "2024-04-01 00:00:00" << "2024-05-31 00:00:00 CEST";
    QTest::newRow("29 Feb waits for a leap year") << "0 0 0 29 2 *" << "2024-03-01 00:00:00" << "2028-02-29 00:00:00 CET";
    QTest::newRow("29 Feb skips 2100") << "0 0 0 29 2 *" << "2096-03-01 00:00:00" << "2104-02-29 00:00:00 CET";
    QTest::newRow("29 Feb on a Monday") << "0 0 0 29 2 MON" << "2024-01-01 00:00:00" << "2044-02-29 00:00:00 CET";
    QTest::newRow("day and weekday both") << "0 0 8 13 * FRI" << "2024-01-01 00:00:00" << "2024-09-13 08:00:00 CEST";
    QTest::newRow("weekdays") << "0 15 10 ? * MON-FRI" << "2024-05-03 10:15:00" << "2024-05-06 10:15:00 CEST";
    QTest::newRow("skipped hour is not made up") << "0 30 2 * * *" << "2024-03-31 00:00:00" << "2024-04-01 02:30:00 CEST";
    QTest::newRow("first after spring change") << "0 0 * * * *" << "2024-03-31 01:30:00" << "2024-03-31 03:00:00 CEST";
    QTest::newRow("repeated hour, first pass") << "0 30 2 * * *" << "2024-10-27 00:00:00" << "2024-10-27 02:30:00 CEST";
    QTest::newRow("repeated hour, second pass") << "0 30 2 * * *" << "2024-10-27 02:40:00" << "2024-10-27 02:30:00 CET";
    QTest::newRow("before the epoch") << "0 0 0 1 1 *" << "1960-06-01 00:00:00" << "1961-01-01 00:00:00 CET";
}

void tst_CronNext::next()
{
    QFETCH(QString, expr);
    QFETCH(QString, after);
    QFETCH(QString, expected);
    useZone("Europe/Berlin");
    const cron::cronexpr cex = cron::make_cron(expr.toUtf8());
    QCOMPARE(localText(cron::cron_next(cex, localTime(after))), expected);
}

void tst_CronNext::never_data()
{
    QTest::addColumn<QString>("expr");
    QTest::newRow("30 February") << "0 0 0 30 2 *";
    QTest::newRow("31 April") << "0 0 0 31 4 *";
    QTest::newRow("31 of short months only") << "0 0 0 31 2,4,6,9,11 *";
}

void tst_CronNext::never()
{
    QFETCH(QString, expr);
    const cron::cronexpr cex = cron::make_cron(expr.toUtf8());
    QCOMPARE(cron::cron_next(cex, localTime("2024-01-01 00:00:00")), std::time_t(-1));
    QCOMPARE(cron::cron_next(cron::cronexpr(), 0), std::time_t(-1));
}

void tst_CronNext::agreesWithEverySecond_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<int>("year");
    // Berlin changes the clock at 02:00 and 03:00, Lord Howe by half an hour, Santiago at midnight
    // (so some days have no midnight at all).
    QTest::newRow("Europe/Berlin 2024") << QByteArray("Europe/Berlin") << 2024;
    QTest::newRow("Australia/Lord_Howe 2024") << QByteArray("Australia/Lord_Howe") << 2024;
    QTest::newRow("America/Santiago 2023") << QByteArray("America/Santiago") << 2023;
}

void tst_CronNext::agreesWithEverySecond()
{
    QFETCH(QByteArray, zone);
    QFETCH(int, year);
    useZone(zone);

    const char *const texts[] = {
        "* * * * * *",
        "0 0 12 * * *",
        "0 0 0 * * *",
        "0 30 2 * * *",
        "0 0 2 * * *",
        "59 59 1 * * *",
        "0 0 3 * * *",
        "*/20 15,45 1-3 * * *",
        "0 */7 * * * SUN,SAT",
        "59 59 23 28-31 * *",
        "0 0 0 31 * *",
        "0 0 0 1 * *",
        "0 0 0 29 FEB ?",
        "30 0 0 29 2 THU",
        "0 15 10 ? * MON-FRI",
        "0 0 8 13 * FRI",
        "5/20 10-50/10 0-23/5 1,15 JAN-MAR,OCT-DEC *",
        "0 0 0 30 2 *",
    };
    const size_t count = sizeof texts / sizeof texts[0];
    std::vector<cron::cronexpr> exprs;
    std::vector<Masks> masks;
    for (const char *text : texts) {
        exprs.push_back(cron::make_cron(text));
        masks.push_back(masksOf(exprs.back()));
    }

    std::tm start {};
    start.tm_year = year - 1900;
    start.tm_mday = 1;
    start.tm_isdst = -1;
    const std::time_t first = std::mktime(&start) - 3600;
    start.tm_year += 1;
    start.tm_mon = 1; // a month into the following year, so that the last queries have an answer
    start.tm_isdst = -1;
    const std::time_t last = std::mktime(&start);

    // Walk backwards: before looking at second t, next[i] is the first match after t.
    std::vector<std::time_t> next(count, -1);
    int queries = 0;
    for (std::time_t t = last; t >= first; --t) {
        std::tm tm {};
        localtime_r(&t, &tm);
        // every 997th second, and every five minutes or so in the small hours where clocks change
        const bool query = t % 997 == 0 || (tm.tm_hour <= 4 && t % 293 == 0);
        if (query && t < last - 3600 * 24 * 3) {
            ++queries;
            for (size_t i = 0; i < count; ++i) {
                const std::time_t got = cron::cron_next(exprs[i], t);
                if (next[i] == -1) {
                    // no match up to the end of the walk
                    if (got != -1 && got <= last)
                        QFAIL(qPrintable(QStringLiteral("%1 after %2: got %3, no match up to %4")
                                             .arg(QLatin1String(texts[i]), localText(t), localText(got),
                                                  localText(last))));
                } else if (got != next[i]) {
                    QFAIL(qPrintable(QStringLiteral("%1 after %2: got %3, expected %4")
                                         .arg(QLatin1String(texts[i]), localText(t), localText(got),
                                              localText(next[i]))));
                }
            }
        }
        const Masks *m = masks.data();
        for (size_t i = 0; i < count; ++i) {
            if (matches(m[i], tm))
                next[i] = t;
        }
    }
    QVERIFY(queries > 30000);
}

QTEST_APPLESS_MAIN(tst_CronNext)
#include "tst_cronnext.moc"
