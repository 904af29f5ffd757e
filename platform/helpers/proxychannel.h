#ifndef PROXYCHANNEL_H
#define PROXYCHANNEL_H

#include <QByteArray>
#include <QVariantMap>

// The framing of the message channel between a pool and its workers: a 32-bit big-endian
// length, then that many bytes: the header map as a 16-bit entry count and its entries, then
// the payload to the end of the frame. An entry is the key's UTF-8 (16-bit length), a one-byte
// kind and the value (32-bit length): text as UTF-8, bytes as they are, any other value in its
// QDataStream (Qt 5.15) form. Every call crosses this channel twice, and the calls' fields are
// all text or bytes, so they are copied rather than streamed. Both sides use this and nothing
// else; numbers are big-endian.
class ProxyChannelCodec
{
public:
    // Room for the largest HTTP body (64 MiB) and its header.
    static constexpr quint32 MaxMessageSize = 80 * 1024 * 1024;

    // The pool protocol: how a worker's HTTP answer header travels in "ResponseHeader" of an
    // "HttpResponse" (1: as text; 0 would be Base64). Every pool and every worker of this build
    // read this one value and neither side has a setting for it, so that no program can pair a
    // pool with workers that write the header another way.
    static constexpr int Protocol = 1;
    static QByteArray encodeAnswerHeader(const QByteArray &text);
    static QByteArray decodeAnswerHeader(const QByteArray &value);

    static QByteArray encode(const QVariantMap &header, const QByteArray &payload);

    // Takes bytes as they come; a length above MaxMessageSize or a body that does not decode
    // is an error, after which the channel must be closed. Nothing of a refused message is
    // kept, whatever length it announces.
    void append(const QByteArray &bytes);
    // The next whole message, when there is one.
    bool next(QByteArray *frame);
    // False for a frame that does not decode exactly (a cut entry, an unknown kind, a value
    // whose stream form does not end where its length says).
    static bool decode(const QByteArray &frame, QVariantMap *header, QByteArray *payload);
    bool hasError() const { return m_error; }

private:
    QByteArray m_buffer;
    // Where the next message begins in m_buffer: the messages of one read are taken without
    // moving the rest each time.
    int m_read = 0;
    bool m_error = false;
};

#endif
