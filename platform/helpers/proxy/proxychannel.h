#ifndef PROXYCHANNEL_H
#define PROXYCHANNEL_H

#include <QByteArray>
#include <QMetaType>
#include <QPair>
#include <QVariantMap>
#include <QVector>

class QHttpRequestHeader;
class QHttpResponseHeader;
class SocketStream;

// One HTTP call or its answer as it crosses a pool's channel: read from the frame once and
// handed on as it is, with no map of names and no header text to parse again. The fields stay
// bytes until the side that runs the call or writes the answer needs text.
struct ProxyHttpMessage
{
    using Field = QPair<QByteArray, QByteArray>;
    QByteArray requestId;
    // A call's request line.
    QByteArray method;
    QByteArray target;
    // An answer's status line.
    int status = 0;
    QByteArray reason;
    int majorVersion = 1;
    int minorVersion = 1;
    QVector<Field> fields;
    QByteArray body;

    QHttpRequestHeader requestHeader() const;
    QHttpResponseHeader responseHeader() const;
};
Q_DECLARE_METATYPE(ProxyHttpMessage)

// The framing of the message channel between a pool and its workers: a 32-bit big-endian
// length, then that many bytes, the first of which names the message's kind.
// A map message ('m'): the header map as a 16-bit entry count and its entries, then the payload
// to the end of the frame. An entry is the key's UTF-8 (16-bit length), a one-byte kind and the
// value (32-bit length): text as UTF-8, bytes as they are, any other value in its QDataStream
// (Qt 5.15) form.
// An HTTP call ('q') or answer ('a'), the messages every call sends: the request id, the major
// and minor version (a byte each), then method and target (a call) or status (16 bits) and
// reason (an answer), a 32-bit field count and each field's name and value, then the body to
// the end of the frame; every byte string has a 32-bit length before it. Both sides use this and
// nothing else; numbers are big-endian.
class ProxyChannelCodec
{
public:
    enum Kind : char { KindMap = 'm', KindCall = 'q', KindAnswer = 'a' };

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
    // Into out, over what it held: its room is kept from call to call once it was reserved.
    static void encodeCall(QByteArray *out, const QByteArray &requestId, const QHttpRequestHeader &header,
                           const QByteArray &body);
    static void encodeAnswer(QByteArray *out, const QByteArray &requestId, const QHttpResponseHeader &header,
                             const QByteArray &body);
    static void encodeAnswer(QByteArray *out, const ProxyHttpMessage &answer);

    // Takes bytes as they come; a length above MaxMessageSize or a body that does not decode
    // is an error, after which the channel must be closed. Nothing of a refused message is
    // kept, whatever length it announces.
    void append(const QByteArray &bytes);
    // Takes what the stream has now, at most max bytes, straight into the buffer (as
    // SocketStream::readAll reads, without a buffer of its own for each read).
    void readFrom(SocketStream *stream, qint64 max = 1024 * 1024);
    // The next whole message, when there is one.
    bool next(QByteArray *frame);
    // The same without a copy: the bytes stay valid until the codec is fed or asked again.
    bool next(const char **frame, int *size);
    // The frame's kind, 0 for an empty frame.
    static char kindOf(const char *frame, int size) { return size > 0 ? frame[0] : '\0'; }
    // False for a frame that does not decode exactly (another kind, a cut entry, an unknown
    // value kind, a value whose stream form does not end where its length says).
    static bool decode(const QByteArray &frame, QVariantMap *header, QByteArray *payload);
    static bool decode(const char *frame, int size, QVariantMap *header, QByteArray *payload);
    // A call or an answer; false for a frame of another kind or one that does not decode
    // exactly.
    static bool decodeHttp(const char *frame, int size, ProxyHttpMessage *message);
    bool hasError() const { return m_error; }

private:
    // Drops the messages taken; the room stays unless a large message made it large.
    void compact();

    // What one read of the channel keeps between messages, so that a call's bytes need no new
    // room each time.
    static constexpr int KeptRoom = 4096;
    QByteArray m_buffer;
    // Where the next message begins in m_buffer: the messages of one read are taken without
    // moving the rest each time.
    int m_read = 0;
    bool m_error = false;
};

#endif
