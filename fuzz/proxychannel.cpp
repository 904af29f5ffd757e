// Fuzz target over the framing of the pool-to-worker channel: the same bytes taken whole and in
// small slices give the same messages and the same refusal, no message passes the size bound,
// and every message that decodes comes back the same from its own encoding (a call is only
// decoded: no side encodes one from its decoded form).
#include "proxychannel.h"

#include <QList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void checkAt(bool condition, int line)
{
    if (!condition) {
        fprintf(stderr, "proxychannel: check on line %d failed\n", line);
        abort();
    }
}
#define check(condition) checkAt((condition), __LINE__)

struct Outcome
{
    QList<QByteArray> frames;
    bool error = false;
};

Outcome run(const QByteArray &bytes, int slice)
{
    ProxyChannelCodec codec;
    Outcome out;
    for (int at = 0; at < bytes.size() && !codec.hasError(); at += slice) {
        codec.append(bytes.mid(at, slice));
        QByteArray frame;
        while (codec.next(&frame)) {
            check(quint32(frame.size()) <= ProxyChannelCodec::MaxMessageSize);
            out.frames.append(frame);
        }
    }
    out.error = codec.hasError();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const Outcome whole = run(bytes, qMax(1, bytes.size()));
    const Outcome sliced = run(bytes, 3);
    check(whole.error == sliced.error);
    check(whole.frames == sliced.frames);
    for (const QByteArray &frame : whole.frames) {
        ProxyHttpMessage message;
        if (ProxyChannelCodec::decodeHttp(frame.constData(), frame.size(), &message)) {
            if (ProxyChannelCodec::kindOf(frame.constData(), frame.size()) != ProxyChannelCodec::KindAnswer)
                continue;
            QByteArray out;
            ProxyChannelCodec::encodeAnswer(&out, message);
            ProxyChannelCodec again;
            again.append(out);
            QByteArray reframed;
            check(again.next(&reframed));
            // Every part of an answer has one encoding.
            check(reframed == frame);
            continue;
        }
        QVariantMap header;
        QByteArray payload;
        if (!ProxyChannelCodec::decode(frame, &header, &payload))
            continue;
        ProxyChannelCodec again;
        again.append(ProxyChannelCodec::encode(header, payload));
        QByteArray reframed;
        check(again.next(&reframed));
        QVariantMap header2;
        QByteArray payload2;
        check(ProxyChannelCodec::decode(reframed, &header2, &payload2));
        check(payload2 == payload);
        check(header2.keys() == header.keys());
    }
    return 0;
}
