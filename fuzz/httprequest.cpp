// Fuzz target over the request framing: the same bytes fed whole and in small slices must give
// the same requests and, when refused, be refused both ways (a request with two faults may be
// refused for either), and no request may pass a bound.
#include "httpmessageparser.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct Outcome
{
    QStringList requests;
    int refusal = 0;
    bool operator==(const Outcome &o) const
    {
        return requests == o.requests && (refusal == 0) == (o.refusal == 0);
    }
};

void check(bool condition)
{
    if (!condition)
        abort();
}

Outcome run(const char *data, qint64 size, qint64 slice, const HttpLimits &limits)
{
    HttpMessageParser parser(HttpMessageParser::Requests, limits);
    Outcome outcome;
    qint64 at = 0;
    while (at < size) {
        const qint64 used = parser.feed(data + at, qMin(slice, size - at));
        check(used >= 0 && used <= qMin(slice, size - at));
        at += used;
        if (parser.hasMessage()) {
            QHttpRequestHeader header;
            QByteArray body;
            parser.takeRequest(&header, &body);
            check(body.size() <= limits.maxBody);
            check(header.path().size() <= limits.maxRequestLine);
            QString text = header.toString();
            check(text.count(QLatin1String("\r\n")) == header.values().size() + 2);
            text += QString::number(parser.keepAlive()) + QString::number(parser.isUpgrade());
            outcome.requests.append(text + QString::fromLatin1(body.toHex()));
            continue;
        }
        if (parser.hasError()) {
            outcome.refusal = parser.errorStatus();
            check(outcome.refusal == 400 || outcome.refusal == 413 || outcome.refusal == 414
                  || outcome.refusal == 431 || outcome.refusal == 505);
            break;
        }
        if (used == 0)
            break; // a protocol switch: the rest is not ours to read
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the slice size and how tight the bounds are.
    const qint64 slice = 1 + (data[0] & 0x0f);
    HttpLimits limits;
    if (data[0] & 0x10) {
        limits.maxRequestLine = 64;
        limits.maxHeaderBlock = 256;
        limits.maxBody = 512;
    }
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    const qint64 length = qint64(size - 1);
    const Outcome whole = run(bytes, length, qMax<qint64>(length, 1), limits);
    const Outcome sliced = run(bytes, length, slice, limits);
    check(whole == sliced);
    return 0;
}
