// Fuzz target over the answer side of the framing, with which clients and the pools read what
// back ends answer: the same bytes fed whole and in small slices must give the same answers
// and, when refused, be refused both ways; no answer may pass a bound, and an answer taken
// must write back as a header block that reads as itself.
#include "httpmessageparser.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct Outcome
{
    QStringList answers;
    bool refused = false;
    bool operator==(const Outcome &o) const { return answers == o.answers && refused == o.refused; }
};

void check(bool condition)
{
    if (!condition)
        abort();
}

QList<QPair<QString, QString>> trimmed(const QHttpResponseHeader &header)
{
    QList<QPair<QString, QString>> values = header.values();
    for (auto &value : values)
        value.second = value.second.trimmed();
    return values;
}

// The bits of `heads` say which answers reply to HEAD requests (and so carry no body).
Outcome run(const char *data, qint64 size, qint64 slice, const HttpLimits &limits, quint8 heads, bool closeAtEnd)
{
    HttpMessageParser parser(HttpMessageParser::Responses, limits);
    Outcome outcome;
    int taken = 0;
    parser.expectHeadResponse(heads & 1);
    qint64 at = 0;
    const auto take = [&] {
        QHttpResponseHeader header;
        QByteArray body;
        parser.takeResponse(&header, &body);
        check(body.size() <= limits.maxBody);
        check(header.statusCode() >= 100 && header.statusCode() <= 999);
        const QString text = header.toString();
        check(text.count(QLatin1String("\r\n")) == header.values().size() + 2);
        // Read again from its text, the answer keeps its status and its values; both readers
        // trim only spaces and tabs, and the edges of a value are no part of it.
        const QHttpResponseHeader again(text);
        check(again.isValid() && again.statusCode() == header.statusCode() && trimmed(again) == trimmed(header));
        outcome.answers.append(text + QString::number(parser.keepAlive()) + QString::fromLatin1(body.toHex()));
        ++taken;
        parser.expectHeadResponse((heads >> (taken % 8)) & 1);
    };
    while (at < size) {
        const qint64 used = parser.feed(data + at, qMin(slice, size - at));
        check(used >= 0 && used <= qMin(slice, size - at));
        at += used;
        if (parser.hasMessage()) {
            take();
            continue;
        }
        if (parser.hasError()) {
            outcome.refused = true;
            return outcome;
        }
        if (used == 0)
            break; // a protocol switch: the rest is not ours to read
    }
    if (closeAtEnd) {
        parser.finish();
        if (parser.hasMessage())
            take();
        outcome.refused = parser.hasError();
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte picks the slice size, how tight the bounds are and whether the peer closes
    // at the end; the second which answers reply to HEAD.
    const qint64 slice = 1 + (data[0] & 0x0f);
    HttpLimits limits;
    if (data[0] & 0x10) {
        limits.maxHeaderBlock = 256;
        limits.maxBody = 512;
    }
    const bool closeAtEnd = data[0] & 0x20;
    const quint8 heads = data[1];
    const char *bytes = reinterpret_cast<const char *>(data + 2);
    const qint64 length = qint64(size - 2);
    const Outcome whole = run(bytes, length, qMax<qint64>(length, 1), limits, heads, closeAtEnd);
    const Outcome sliced = run(bytes, length, slice, limits, heads, closeAtEnd);
    check(whole == sliced);
    return 0;
}
