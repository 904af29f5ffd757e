// Fuzz target over the WebSocket frame reader: the same bytes fed whole and in small slices
// must give the same messages and the same refusal, nothing may pass the message bound, and a
// text message is always valid UTF-8.
#include "websocketframe.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

const qint64 MaxMessage = 64 * 1024;

// The failed line goes to the log, so a replayed find says which promise broke.
void checkAt(bool condition, int line)
{
    if (!condition) {
        fprintf(stderr, "websocketframe: check on line %d failed\n", line);
        abort();
    }
}
#define check(condition) checkAt((condition), __LINE__)

QStringList run(const char *data, qint64 size, qint64 slice, bool requireMask)
{
    WebSocketFrameReader reader(requireMask, MaxMessage);
    QStringList out;
    qint64 at = 0;
    while (at < size && !reader.hasError()) {
        const qint64 n = qMin(slice, size - at);
        const qint64 used = reader.feed(data + at, n);
        check(used >= 0 && used <= n);
        check(used == n || reader.hasError());
        at += used;
        while (reader.hasItem()) {
            const WebSocketFrameReader::Item item = reader.takeItem();
            check(item.payload.size() <= MaxMessage);
            if (item.opcode >= WebSocketFrameReader::OpClose)
                check(item.payload.size() <= WebSocketFrameReader::MaxControlPayload);
            if (item.opcode == WebSocketFrameReader::OpText)
                // With its size: the QByteArray form would stop at the first NUL byte.
                check(QString::fromUtf8(item.payload.constData(), item.payload.size()).toUtf8() == item.payload);
            out.append(QString::number(item.opcode) + QLatin1Char(':') + QString::fromLatin1(item.payload.toHex())
                       + QLatin1Char(':') + QString::number(item.closeCode));
        }
    }
    if (reader.hasError()) {
        const int code = reader.errorCode();
        check(code == 1002 || code == 1007 || code == 1009);
        out.append(QStringLiteral("error ") + QString::number(code));
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the side and the slice size, so one corpus covers both.
    const bool requireMask = data[0] & 1;
    const qint64 slice = 1 + (data[0] >> 1) % 7;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    const qint64 n = qint64(size - 1);
    check(run(bytes, n, n > 0 ? n : 1, requireMask) == run(bytes, n, slice, requireMask));
    return 0;
}
