#include "cron.h"

#include <algorithm>
#include <optional>

// The search works on local calendar days. Only days whose date matches the day-of-month, month
// and day-of-week fields can hold a match, and those are found with plain calendar arithmetic.
// For such a day the instants whose local date is that day are split into stretches of one UTC
// offset (normally a single stretch; two on a day with a clock change), and in each stretch the
// first matching time of day is found with the same arithmetic. So the time zone is asked only a
// few times per call, however far ahead the match lies, and the result is the same as walking
// every second and looking at its local time.

namespace cron {
namespace {

using field = cron_field;

constexpr long long secondsPerDay = 86400;
// Wider than any UTC offset the time zone database has known, so that the window around a day
// holds every instant whose local date is that day.
constexpr long long offsetReach = 18 * 3600;
// 400 years are one full cycle of the Gregorian calendar (146097 days): a date and weekday
// combination that does not occur within it never occurs.
constexpr long long searchDays = 146097 + 366;
// Beyond this the calendar arithmetic below is not needed by anybody; such times have no match.
constexpr std::time_t farTime = 1000000000000LL;

// Days since 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(long long y, int m, int d)
{
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(long long z, long long &y, int &m, int &d)
{
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

int weekday(long long z)
{
    // 1970-01-01 was a Thursday; Sunday is 0
    const long long w = (z + 4) % 7;
    return static_cast<int>(w < 0 ? w + 7 : w);
}

int daysInMonth(long long y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0))
        return 29;
    return days[m - 1];
}

// The lowest set bit at or above `from`, or -1.
int nextBit(std::uint64_t mask, int from)
{
    if (from < 0)
        from = 0;
    if (from > 63)
        return -1;
    const std::uint64_t rest = mask >> from;
    if (!rest)
        return -1;
    return from + __builtin_ctzll(rest);
}

// The first matching second of the day at or after `sod` (seconds since local midnight), or -1.
int nextTimeOfDay(const cronexpr &cex, int sod)
{
    const int h0 = sod / 3600, m0 = sod / 60 % 60, s0 = sod % 60;
    for (int h = nextBit(cex.mask(field::hour), h0); h >= 0; h = nextBit(cex.mask(field::hour), h + 1)) {
        const int mStart = h == h0 ? m0 : 0;
        for (int m = nextBit(cex.mask(field::minute), mStart); m >= 0;
             m = nextBit(cex.mask(field::minute), m + 1)) {
            const int s = nextBit(cex.mask(field::second), h == h0 && m == m0 ? s0 : 0);
            if (s >= 0)
                return h * 3600 + m * 60 + s;
        }
    }
    return -1;
}

// The first day number at or after z whose date matches, or nullopt when there is none up to limit.
std::optional<long long> nextMatchingDay(const cronexpr &cex, long long z, long long limit)
{
    long long y;
    int m, d;
    civilFromDays(z, y, m, d);
    while (true) {
        const int month = nextBit(cex.mask(field::month), m);
        if (month != m) {
            d = 1;
            if (month < 0) {
                ++y;
                m = nextBit(cex.mask(field::month), 1);
            } else {
                m = month;
            }
        }
        const long long first = daysFromCivil(y, m, 1);
        if (first > limit)
            return std::nullopt;
        const int dim = daysInMonth(y, m);
        for (d = nextBit(cex.mask(field::day_of_month), d); d > 0 && d <= dim;
             d = nextBit(cex.mask(field::day_of_month), d + 1)) {
            const long long day = first + d - 1;
            if (day > limit)
                return std::nullopt;
            if (cex.contains(field::day_of_week, weekday(day)))
                return day;
        }
        d = 1;
        if (++m > 12) {
            m = 1;
            ++y;
        }
    }
}

class LocalZone
{
public:
    // UTC offset in seconds at instant t; sets failed when the C library cannot convert t.
    long offset(std::time_t t)
    {
        std::tm tm {};
        if (!localtime_r(&t, &tm)) {
            failed = true;
            return 0;
        }
        return tm.tm_gmtoff;
    }
    bool failed = false;
};

struct DayResult
{
    std::optional<std::time_t> instant;
    bool clockChange = false;
};

// The earliest instant at or after `from` whose local date is day z and whose time matches.
DayResult firstOnDay(const cronexpr &cex, long long z, std::time_t from, LocalZone &zone)
{
    DayResult result;
    const long long midnight = z * secondsPerDay; // local midnight as a wall-clock count
    std::time_t s = std::max<std::time_t>(midnight - offsetReach, from);
    const std::time_t end = midnight + secondsPerDay + offsetReach;
    if (s > end)
        return result;
    long os = zone.offset(s);
    const long oe = zone.offset(end);
    // Stretches of one offset, in instant order. A clock change is found by halving the interval;
    // two changes that undo each other within the window (some 60 hours) would go unseen, which no
    // time zone has ever had.
    for (int stretch = 0; stretch < 8 && !zone.failed; ++stretch) {
        std::time_t e = end;
        if (os != oe) {
            result.clockChange = true;
            std::time_t lo = s, hi = end;
            while (hi - lo > 1) {
                const std::time_t mid = lo + (hi - lo) / 2;
                if (zone.offset(mid) == os)
                    lo = mid;
                else
                    hi = mid;
            }
            e = lo;
        }
        const long long wallFrom = std::max<long long>(s + os, midnight);
        const long long wallTo = std::min<long long>(e + os, midnight + secondsPerDay - 1);
        if (wallFrom <= wallTo) {
            const int tod = nextTimeOfDay(cex, static_cast<int>(wallFrom - midnight));
            if (tod >= 0 && midnight + tod <= wallTo) {
                result.instant = midnight + tod - os;
                return result;
            }
        }
        if (e >= end)
            break;
        s = e + 1;
        os = zone.offset(s);
    }
    return result;
}

} // namespace

std::time_t cron_next(const cronexpr &cex, std::time_t date)
{
    if (date >= farTime || date <= -farTime)
        return -1;
    for (int f = 0; f < 6; ++f) {
        if (!cex.mask(static_cast<field>(f)))
            return -1; // a default-constructed expression admits nothing
    }
    const std::time_t from = date + 1;
    std::tm tm {};
    if (!localtime_r(&from, &tm))
        return -1;
    const long long today = daysFromCivil(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday);
    const long long limit = today + searchDays;
    LocalZone zone;

    // Most expressions match again within a day or two. When the clock shows the same offset at
    // `from` and at that match, no change lies between them (two that cancel out within two days
    // do not occur, as above) and the wall-clock answer is the answer.
    {
        const long offset = tm.tm_gmtoff;
        const long long wall = from + offset;
        const int sod = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
        std::optional<long long> candidate;
        if (nextMatchingDay(cex, today, today)) {
            const int tod = nextTimeOfDay(cex, sod);
            if (tod >= 0)
                candidate = wall - sod + tod;
        }
        if (!candidate && nextMatchingDay(cex, today + 1, today + 1))
            candidate = wall - sod + secondsPerDay + nextTimeOfDay(cex, 0);
        if (candidate) {
            const std::time_t instant = *candidate - offset;
            if (zone.offset(instant) == offset && !zone.failed)
                return instant;
        }
    }

    // Start a day early: where the clock is put back across midnight, later instants can still
    // carry the previous date.
    for (std::optional<long long> day = nextMatchingDay(cex, today - 1, limit); day;
         day = nextMatchingDay(cex, *day + 1, limit)) {
        DayResult found = firstOnDay(cex, *day, from, zone);
        if (zone.failed)
            return -1;
        if (!found.instant)
            continue;
        if (found.clockChange) {
            // Around a clock change the following date may begin before this one ends.
            const std::optional<long long> next = nextMatchingDay(cex, *day + 1, *day + 1);
            if (next) {
                const DayResult other = firstOnDay(cex, *next, from, zone);
                if (other.instant && *other.instant < *found.instant)
                    found.instant = other.instant;
            }
        }
        return zone.failed ? -1 : *found.instant;
    }
    return -1;
}

} // namespace cron
