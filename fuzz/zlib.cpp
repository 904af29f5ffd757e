// Outside bytes into the zlib helper: first byte picks zlib, raw or gzip framing. Decoding must
// end with a result or an empty array, never a crash, and stay under the output cap.
#include "quvzlib.h"

#include <QLoggingCategory>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("*.warning=false"));
        return true;
    }();
    Q_UNUSED(quiet)
    if (size < 1)
        return 0;
    const int framing = data[0] % 3;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), int(size - 1));
    QUVZlib z;
    const qint64 limit = 8 * 1024 * 1024; // keeps runs quick; the cap logic is the same
    z.setInflateLimit(limit);
    if (!z.initInflate(framing == 1, framing == 2 ? QUVZlib::GzipWindowBits : QUVZlib::WindowBits))
        abort();
    const QByteArray out = z.inflateDirect(input, true);
    if (out.size() > limit)
        abort();
    return 0;
}
