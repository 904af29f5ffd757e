// Cron texts come from settings files and scheduler rows. Parsing must end in an expression or
// bad_cronexpr, and an accepted expression's next run must lie after the asked time and be
// found again when asked from just before it.
#include "cron.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool zone = [] {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        return true;
    }();
    (void)zone;
    if (size < 4)
        return 0;
    // the first four bytes pick the time asked from, within some 136 years around 2000
    int32_t offset;
    std::memcpy(&offset, data, sizeof offset);
    // summed as time_t: as int the sum overflows for offsets past 2038
    const std::time_t after = std::time_t(946684800) + offset;
    const std::string_view text(reinterpret_cast<const char *>(data + 4), size - 4);
    try {
        const cron::cronexpr cex = cron::make_cron(text);
        const std::time_t next = cron::cron_next(cex, after);
        if (next != -1) {
            if (next <= after)
                abort();
            if (cron::cron_next(cex, next - 1) != next)
                abort();
        }
    } catch (const cron::bad_cronexpr &e) {
        if (!*e.what())
            abort();
    }
    return 0;
}
