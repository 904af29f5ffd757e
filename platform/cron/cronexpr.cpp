/*
 * Turns a six-field cron text into a cronexpr that holds one 64-bit mask per field, in which bit v
 * is set when the value v is admitted. make_cron cuts the text at blanks and gives each piece,
 * with its FieldSpec, to parseField, which cuts it at commas and ORs together the bits that
 * parseItem works out. A mistake inside a field leaves through fail as bad_cronexpr, so the caller
 * gets a complete expression or an exception. One index runs through the text, fieldSpecs and
 * m_masks, so their orders must agree.
 */
#include "cron.h"

#include <QByteArray>

#include <cctype>
#include <vector>

namespace cron {

bad_cronexpr::bad_cronexpr(const std::string &message)
    : std::runtime_error(message)
{
}

bool cronexpr::contains(cron_field field, int value) const
{
    // Shifting by a negative count or by 64 and more is undefined, so such values are answered
    // first.
    if (value < 0 || value > 63)
        return false;
    return (mask(field) >> value) & 1u;
}

// The masks decide, not the text: "0-59" and "*" in the second field compare equal, as do "SUN"
// and "0" for the weekday.
bool cronexpr::operator==(const cronexpr &other) const
{
    for (int i = 0; i < 6; ++i) {
        if (m_masks[i] != other.m_masks[i])
            return false;
    }
    return true;
}

namespace {

// Both bounds are inclusive and double as bit numbers in the mask, so max has to stay below 64.
struct FieldSpec
{
    const char *name;
    int min;
    int max;
    const char *const *names; // three-letter names for min, min+1, ...; null when the field has none
};

const char *const monthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                  "JUL", "AUG", "SEP", "OCT", "NOV", "DEC", nullptr};
const char *const dayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT", nullptr};

// Sunday is 0 here; a 7 in the last field is out of range.
const FieldSpec fieldSpecs[6] = {
    {"second", 0, 59, nullptr},
    {"minute", 0, 59, nullptr},
    {"hour", 0, 23, nullptr},
    {"day-of-month", 1, 31, nullptr},
    {"month", 1, 12, monthNames},
    {"day-of-week", 0, 6, dayNames},
};

std::string quoted(std::string_view text)
{
    std::string result = "\"";
    result.append(text.data(), text.size());
    result += '"';
    return result;
}

[[noreturn]] void fail(const FieldSpec &spec, std::string_view field, const std::string &what)
{
    throw bad_cronexpr("invalid " + std::string(spec.name) + " field " + quoted(field) + ": " + what);
}

std::string rangeText(const FieldSpec &spec)
{
    return std::to_string(spec.min) + " to " + std::to_string(spec.max);
}

// A number or (where the field has them) a name.
int parseValue(const FieldSpec &spec, std::string_view field, std::string_view text)
{
    if (text.empty())
        fail(spec, field, "a value is missing");
    if (std::isdigit(static_cast<unsigned char>(text.front()))) {
        long value = 0;
        for (char c : text) {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                fail(spec, field, quoted(text) + " is not a number");
            value = value * 10 + (c - '0');
            if (value > 1000000)
                break; // far out of range already; stop before it could overflow
        }
        if (value < spec.min || value > spec.max)
            fail(spec, field, "value " + std::string(text) + " is out of range " + rangeText(spec));
        return static_cast<int>(value);
    }
    // Only three letters can match, in either case; the size test also keeps text[k] within
    // bounds. "feb" stops at index 1 and gives 1 + 1 = 2.
    if (spec.names && text.size() == 3) {
        for (int i = 0; spec.names[i]; ++i) {
            bool same = true;
            for (int k = 0; k < 3; ++k) {
                if (std::toupper(static_cast<unsigned char>(text[k])) != spec.names[i][k])
                    same = false;
            }
            if (same)
                return spec.min + i;
        }
    }
    fail(spec, field, quoted(text) + (spec.names ? " is neither a number nor a name" : " is not a number"));
}

int parseStep(const FieldSpec &spec, std::string_view field, std::string_view text)
{
    const int span = spec.max - spec.min + 1;
    bool digits = !text.empty();
    long step = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            digits = false;
            break;
        }
        step = step * 10 + (c - '0');
        if (step > 1000000)
            break;
    }
    // A step of 0 would keep the loop in parseItem from ever advancing. The upper limit is the
    // number of values in the field, so 60 for seconds and 12 for months.
    if (!digits || step < 1 || step > span)
        fail(spec, field, "step " + quoted(text) + " must be a number from 1 to " + std::to_string(span));
    return static_cast<int>(step);
}

std::uint64_t parseItem(const FieldSpec &spec, std::string_view field, std::string_view item)
{
    if (item.empty())
        fail(spec, field, "empty list item");
    int step = 1;
    std::string_view range = item;
    const size_t slash = item.find('/');
    bool stepped = false;
    if (slash != std::string_view::npos) {
        range = item.substr(0, slash);
        step = parseStep(spec, field, item.substr(slash + 1));
        stepped = true;
    }
    int from = spec.min;
    int to = spec.max;
    if (range == "*" || range == "?") {
        // the whole field
    } else {
        const size_t dash = range.find('-');
        if (dash == std::string_view::npos) {
            from = parseValue(spec, field, range);
            // "a/n" runs from a to the end of the field; a lone "a" is that value only
            if (!stepped)
                to = from;
        } else {
            from = parseValue(spec, field, range.substr(0, dash));
            to = parseValue(spec, field, range.substr(dash + 1));
            // There is no wrap-around: "FRI-MON" is 5 to 1 and fails, while "FRI-SAT,SUN-MON"
            // covers those days.
            if (from > to)
                fail(spec, field, "range " + quoted(range) + " runs backwards");
        }
    }
    std::uint64_t bits = 0;
    // "5-20/7" sets bits 5, 12 and 19; the upper end is included only when a step lands on it.
    for (int v = from; v <= to; v += step)
        bits |= std::uint64_t(1) << v;
    return bits;
}

std::uint64_t parseField(const FieldSpec &spec, std::string_view field)
{
    std::uint64_t bits = 0;
    size_t start = 0;
    while (true) {
        const size_t comma = field.find(',', start);
        const std::string_view item =
            field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        bits |= parseItem(spec, field, item);
        if (comma == std::string_view::npos)
            break;
        // After a trailing comma start equals the field's size; substr then gives an empty item,
        // which parseItem refuses.
        start = comma + 1;
    }
    return bits;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

cronexpr make_cron(std::string_view expr)
{
    // These views point into expr, so they serve only during this call; the text itself is copied
    // into the result below.
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < expr.size()) {
        while (i < expr.size() && isBlank(expr[i]))
            ++i;
        // Trailing blanks end here; without this test they would add an empty field.
        if (i >= expr.size())
            break;
        const size_t start = i;
        while (i < expr.size() && !isBlank(expr[i]))
            ++i;
        fields.push_back(expr.substr(start, i - start));
    }
    if (fields.size() != 6) {
        throw bad_cronexpr("cron expression " + quoted(expr)
                           + " must have six fields (second minute hour day-of-month month day-of-week), not "
                           + std::to_string(fields.size()));
    }
    cronexpr result;
    for (int f = 0; f < 6; ++f)
        result.m_masks[f] = parseField(fieldSpecs[f], fields[f]);
    result.m_text.assign(expr.data(), expr.size());
    return result;
}

cronexpr make_cron(const QByteArray &expr)
{
    return make_cron(std::string_view(expr.constData(), static_cast<size_t>(expr.size())));
}

} // namespace cron
