#ifndef QUV_CRON_H
#define QUV_CRON_H

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

class QByteArray;

// Six-field cron expressions, seconds first:
//     second minute hour day-of-month month day-of-week
// Each field takes numbers, "*", "?" (the same as "*"), ranges "a-b", steps "*/n", "a/n" and
// "a-b/n", and lists of these separated by ",". Months may be written JAN..DEC and weekdays
// SUN..SAT (any letter case); weekdays run from 0 (Sunday) to 6 (Saturday). A day must match
// both the day-of-month and the day-of-week field.
namespace cron {

// Thrown by make_cron for every text that is not a valid expression; what() says what is wrong.
class bad_cronexpr : public std::runtime_error
{
public:
    explicit bad_cronexpr(const std::string &message);
};

enum class cron_field { second, minute, hour, day_of_month, month, day_of_week };

// A parsed expression: one bit per admitted value of each field (bit n stands for value n).
class cronexpr
{
public:
    cronexpr() = default;

    bool contains(cron_field field, int value) const;
    std::uint64_t mask(cron_field field) const { return m_masks[static_cast<int>(field)]; }
    // The text the expression was parsed from.
    const std::string &text() const { return m_text; }

    bool operator==(const cronexpr &other) const;
    bool operator!=(const cronexpr &other) const { return !(*this == other); }

private:
    friend cronexpr make_cron(std::string_view expr);
    std::uint64_t m_masks[6] = {0, 0, 0, 0, 0, 0};
    std::string m_text;
};

// Parses an expression; throws bad_cronexpr when the text is not one.
cronexpr make_cron(std::string_view expr);
cronexpr make_cron(const QByteArray &expr);
inline cronexpr make_cron(const char *expr) { return make_cron(std::string_view(expr)); }

// The first second strictly after `date` (seconds since the epoch) whose local wall-clock time
// matches the expression, or -1 when there is none. Local time is the process's time zone (TZ).
// Across a clock change a wall time that is skipped does not match and one that is repeated
// matches both times. The search looks 400 years ahead, one full cycle of the calendar, so a
// -1 means the expression can never match (the 30th of February).
std::time_t cron_next(const cronexpr &cex, std::time_t date);

} // namespace cron

#endif
