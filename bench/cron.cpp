// cron_next against walking second by second through local time, for a table of expressions,
// and Timetable::sort of 10,000 entries against sorting that parses both cron strings in every
// comparison. Runs in Europe/Berlin so that the clock changes of 2024 are crossed. Every pair
// runs in turns with a warm-up round each; per expression the medians, spread and ratio.
// usage: bench_cron [ROUNDS]
#include "benchcompare.h"
#include "cron.h"
#include "timetable.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

using cron::cron_field;

namespace {

// The fields are joined with AND, so "0 0 8 13 * FRI" needs a 13th that is also a Friday. tm_mon
// counts from 0 and the month field from 1, hence the + 1; tm_wday is passed on as it is, with 0
// for Sunday.
bool matches(const cron::cronexpr &cex, const std::tm &tm)
{
    return cex.contains(cron_field::second, tm.tm_sec) && cex.contains(cron_field::minute, tm.tm_min)
        && cex.contains(cron_field::hour, tm.tm_hour) && cex.contains(cron_field::day_of_month, tm.tm_mday)
        && cex.contains(cron_field::month, tm.tm_mon + 1) && cex.contains(cron_field::day_of_week, tm.tm_wday);
}

// Begins at after + 1, so a start time that matches is not its own answer. Stepping through epoch
// seconds leaves the clock changes to localtime_r: for "0 30 2 * * *" from 30 March 2024 23:00,
// 02:30 does not exist on the 31st, and the walk ends at 02:30 on 1 April.
std::time_t bruteNext(const cron::cronexpr &cex, std::time_t after)
{
    // Bounds the walk to 158,112,000 seconds; an expression that can never match, such as 30
    // February, would otherwise loop without end.
    const std::time_t limit = after + 5LL * 366 * 86400;
    for (std::time_t t = after + 1; t <= limit; ++t) {
        std::tm tm {};
        localtime_r(&t, &tm);
        if (matches(cex, tm))
            return t;
    }
    return -1;
}

std::time_t local(int y, int mo, int d, int h, int mi, int s)
{
    std::tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // -1 lets mktime find out whether summer time applies. With 0, 01:30 on 27 October 2024 would
    // be read as winter time and come out an hour late.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Writes to a volatile must be carried out, so the compiler cannot drop the timed calls whose
// results are otherwise unused.
volatile long long sink = 0;

} // namespace

int main(int argc, char **argv)
{
    // Has to come before the first call of local(), which converts by the zone in force.
    // localtime_r need not read TZ itself, hence the explicit tzset.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    QCoreApplication app(argc, argv);
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    const char *const table[] = {
        "*/10 * * * * *", "0 */5 * * * *", "0 0 * * * *", "0 30 2 * * *", "0 0 8 * * MON-FRI",
        "0 0 0 1 * *", "0 0 8 13 * FRI", "0 0 0 1 1 *",
    };
    // An ordinary day, the evening before the spring change, the night of the autumn change and
    // the last second of a year. For "0 0 0 1 1 *" the first start costs the walk about 30 million
    // steps, the last a single one.
    const std::time_t starts[] = {local(2024, 1, 15, 10, 17, 23), local(2024, 3, 30, 23, 0, 0),
                                  local(2024, 10, 27, 1, 30, 0), local(2024, 12, 31, 23, 59, 59)};

    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::printf("cron_next against a second-by-second walk (us per call, %zu start times each)\n", std::size(starts));
    double totalWalk = 0, totalOurs = 0;
    bool agree = true;
    for (const char *text : table) {
        const cron::cronexpr cex = cron::make_cron(text);
        std::vector<std::time_t> expected;
        BenchCompare compare("us/call");
        // Fills expected, which the cron_next side indexes, so this side has to run first.
        const int walkSide = compare.addSide("walk", [&] {
            QElapsedTimer timer;
            timer.start();
            expected.clear();
            for (std::time_t start : starts)
                expected.push_back(bruteNext(cex, start));
            return timer.nsecsElapsed() / 1000.0 / std::size(starts);
        });
        // Many calls per round: one call is far below the clock's resolution.
        const int repeats = 20000;
        const int oursSide = compare.addSide("cron_next", [&] {
            QElapsedTimer timer;
            timer.start();
            for (int r = 0; r < repeats; ++r) {
                for (size_t i = 0; i < std::size(starts); ++i) {
                    // Odd repeats start one second later, so that successive passes do not ask for
                    // the same times. Only the first pass is compared, as expected holds the
                    // answers for the unshifted starts.
                    const std::time_t got = cron::cron_next(cex, starts[i] + (r & 1));
                    sink += got;
                    if (r == 0 && got != expected[i])
                        agree = false;
                }
            }
            return timer.nsecsElapsed() / 1000.0 / repeats / std::size(starts);
        });
        compare.run(rounds);
        std::printf("%s\n", text);
        compare.printSides();
        compare.printRatio(walkSide, oursSide);
        totalWalk += compare.median(walkSide);
        totalOurs += compare.median(oursSide);
    }
    // The totals add up medians per call, so the rare expressions, whose walks cover months,
    // decide this ratio.
    std::printf("whole table: walk %.1f us, cron_next %.3f us, ratio %.0f\n", totalWalk, totalOurs, totalWalk / totalOurs);
    std::printf("results %s\n\n", agree ? "agree" : "DIFFER");

    // 10,000 entries of a scheduler-like mix, a few invalid and a few that never run again
    QStringList crons;
    // A fixed seed gives the same list on each run with the same C library.
    std::srand(7);
    for (int i = 0; i < 10000; ++i) {
        // Of each 50 entries one has five fields instead of six and one asks for 30 February: 200
        // of each kind among the 10,000.
        const int kind = i % 50;
        if (kind == 0)
            crons << QStringLiteral("0 0 12 * *");
        else if (kind == 1)
            crons << QStringLiteral("0 0 0 30 2 *");
        else
            crons << QStringLiteral("%1 %2 %3 * * %4")
                         .arg(std::rand() % 60)
                         .arg(std::rand() % 60)
                         .arg(std::rand() % 24)
                         .arg(i % 3 == 0 ? QStringLiteral("MON-FRI") : QStringLiteral("*"));
    }
    // reference: parse both strings and compute both run times in every comparison
    const std::time_t now = std::time(nullptr);
    // now is read once and captured by value. Reading the clock in each comparison could change
    // the order halfway through the sort.
    auto runOf = [now](const QSharedPointer<ScheduleEntry> &entry, bool *ok) {
        try {
            *ok = true;
            return cron::cron_next(cron::make_cron(entry->scheduleString().toUtf8()), now);
        } catch (const cron::bad_cronexpr &) {
            *ok = false;
            return std::time_t(-1);
        }
    };
    BenchCompare sorting;
    const int oursSort = sorting.addSide("Timetable::sort", [&] {
        // Built anew each round and before the timer starts; sorting the same object again would
        // measure input already in order.
        Timetable timetable = Timetable::fromTimesList(crons);
        QElapsedTimer timer;
        timer.start();
        timetable.sort();
        return timer.nsecsElapsed() / 1e6;
    });
    const int parsingSort = sorting.addSide("sort parsing in every comparison", [&] {
        QList<QSharedPointer<ScheduleEntry>> reference = Timetable::fromTimesList(crons);
        QElapsedTimer timer;
        timer.start();
        std::stable_sort(reference.begin(), reference.end(),
                         [&runOf](const QSharedPointer<ScheduleEntry> &a, const QSharedPointer<ScheduleEntry> &b) {
                             bool okA, okB;
                             const std::time_t ta = runOf(a, &okA);
                             const std::time_t tb = runOf(b, &okB);
                             // Invalid entries go last. With two invalid ones this test gives
                             // false both ways round, so they count as equal and keep their order.
                             // Testing okB first would claim that each precedes the other, which
                             // std::stable_sort does not allow.
                             if (!okA)
                                 return false;
                             if (!okB)
                                 return true;
                             return ta < tb;
                         });
        return timer.nsecsElapsed() / 1e6;
    });
    sorting.run(std::max(rounds, 5));
    std::printf("sorting 10000 entries\n");
    sorting.printSides();
    sorting.printRatio(parsingSort, oursSort);
    const double best = sorting.median(oursSort);
    std::printf("  Timetable::sort under 50 ms: %s\n", best < 50 ? "met" : "MISSED");
    // The exit code is 0 only when the table agreed and the median sort stayed below 50 ms.
    return agree && best < 50 ? 0 : 1;
}
