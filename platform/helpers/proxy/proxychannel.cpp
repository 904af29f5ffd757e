/*
 * Builds the frames of the pool's message channel and takes them apart again. An encoder starts
 * with four placeholder bytes, appends the kind and the contents, and writes the length over the
 * placeholder last. On the receiving side append() or readFrom() fills m_buffer, next() hands out
 * one whole frame at a time, and decode() or decodeHttp() parses it according to its kind byte.
 * Writers and parsers must name the entries in the same order, because a frame carries no names
 * for its positions. An oversized length sets m_error, and the codec then takes no more bytes and
 * yields no more frames.
 */
#include "proxychannel.h"

#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"
#include "socketstream.h"

#include <QDataStream>
#include <QtEndian>

namespace {

// The kind byte of one value inside a map frame, separate from ProxyChannelCodec::Kind, which
// names the whole frame. A new kind needs a branch in both appendValue() and Reader::valueOf(),
// which refuses letters it does not know.
enum Kind : char { KindText = 't', KindBytes = 'b', KindStream = 'v' };

// Clamps instead of wrapping: 300 is written as 255 and -1 as 0.
void appendNumber8(QByteArray *out, int n)
{
    out->append(char(quint8(qBound(0, n, 0xFF))));
}

// High byte first: 404 is 0x0194 and goes out as 01 94.
void appendNumber16(QByteArray *out, quint16 n)
{
    char b[2];
    qToBigEndian<quint16>(n, b);
    out->append(b, 2);
}

void appendNumber32(QByteArray *out, quint32 n)
{
    char b[4];
    qToBigEndian<quint32>(n, b);
    out->append(b, 4);
}

// A byte string within a frame: its 32-bit length, then the bytes. The body that ends a frame is
// not written this way, since the frame's own length bounds it.
void appendBytes(QByteArray *out, const char *data, int size)
{
    appendNumber32(out, quint32(size));
    out->append(data, size);
}

void appendBytes(QByteArray *out, const QByteArray &bytes)
{
    appendBytes(out, bytes.constData(), bytes.size());
}

// Header text is nearly always ASCII: written straight into the frame, no UTF-8 copy made.
void appendText(QByteArray *out, const QString &text)
{
    const QChar *c = text.constData();
    const int n = text.size();
    int i = 0;
    while (i < n && c[i].unicode() < 0x80)
        ++i;
    // One character outside ASCII sends the whole text through toUtf8(), because the length
    // written first counts bytes and not characters: "é" is one QChar but two bytes.
    if (i < n) {
        appendBytes(out, text.toUtf8());
        return;
    }
    // For pure ASCII the character count is also the UTF-8 byte count, so the length is known
    // before a byte is copied.
    appendNumber32(out, quint32(n));
    const int at = out->size();
    out->resize(at + n);
    // The pointer is taken after resize(), which may move the array's storage.
    char *to = out->data() + at;
    for (i = 0; i < n; ++i)
        to[i] = char(c[i].unicode());
}

// Starts a frame in out, keeping its room.
void beginFrame(QByteArray *out, char kind, const QByteArray &requestId, int majorVersion, int minorVersion)
{
    // resize(0) keeps the allocation only of an array that was reserved; clear() would give it up
    // in any case.
    out->resize(0);
    // Room for the frame length, which endFrame() fills in once the size is known.
    out->append(4, '\0');
    out->append(kind);
    appendBytes(out, requestId);
    appendNumber8(out, majorVersion);
    appendNumber8(out, minorVersion);
}

void appendFields(QByteArray *out, const QList<QPair<QString, QString>> &fields)
{
    appendNumber32(out, quint32(fields.size()));
    for (const auto &field : fields) {
        appendText(out, field.first);
        appendText(out, field.second);
    }
}

// Must come last: the body has no length of its own, so whatever is appended after it would be
// read as body. The length leaves out its own four bytes: an array of 104 bytes announces 100.
void endFrame(QByteArray *out, const QByteArray &body)
{
    out->append(body);
    qToBigEndian<quint32>(quint32(out->size() - 4), out->data());
}

// Text and byte arrays, told by their exact type, skip the QVariant stream form; any other type
// goes through QDataStream.
void appendValue(QByteArray *out, const QVariant &value)
{
    QByteArray bytes;
    char kind = KindStream;
    if (value.userType() == QMetaType::QString) {
        kind = KindText;
        bytes = value.toString().toUtf8();
    } else if (value.userType() == QMetaType::QByteArray) {
        kind = KindBytes;
        bytes = value.toByteArray();
    } else {
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        // The stream form of a QVariant depends on the version, so this must be the one
        // Reader::valueOf() sets.
        stream.setVersion(QDataStream::Qt_5_15);
        stream << value;
    }
    out->append(kind);
    appendNumber32(out, quint32(bytes.size()));
    out->append(bytes);
}

// Reads the entries of one frame, each bounded by what is left of it.
class Reader
{
public:
    // The reader keeps pointers only, so the frame's bytes must stay in place for as long as it is
    // used.
    Reader(const char *frame, int size) : m_at(frame), m_end(frame + size) {}

    // The comma expression converts the bytes only after take() has succeeded; on a cut frame *n
    // stays as it was.
    bool number16(quint16 *n) { return take(2) && (*n = qFromBigEndian<quint16>(m_taken), true); }
    bool number32(quint32 *n) { return take(4) && (*n = qFromBigEndian<quint32>(m_taken), true); }
    bool bytes(quint32 length, const char **data)
    {
        if (!take(length))
            return false;
        *data = m_taken;
        return true;
    }
    // Reads key length, key, kind, value length and value, in the order encode() and appendValue()
    // write them.
    bool entry(QVariantMap *header)
    {
        quint16 keyLength;
        const char *key;
        quint32 length;
        const char *value;
        if (!number16(&keyLength) || !bytes(keyLength, &key) || !take(1))
            return false;
        // Copied now, since the next take() moves m_taken on to the value's length.
        const char kind = *m_taken;
        if (!number32(&length) || !bytes(length, &value))
            return false;
        QVariant v;
        if (!valueOf(kind, value, int(length), &v))
            return false;
        // A key that occurs twice keeps its later value.
        header->insert(QString::fromUtf8(key, keyLength), v);
        return true;
    }
    // A copy, so the payload or body outlives the buffer the frame lies in.
    QByteArray rest() const { return QByteArray(m_at, int(m_end - m_at)); }
    bool number8(int *n) { return take(1) && (*n = quint8(*m_taken), true); }
    bool byteString(QByteArray *out)
    {
        quint32 length;
        const char *data;
        if (!number32(&length) || !bytes(length, &data))
            return false;
        *out = QByteArray(data, int(length));
        return true;
    }
    bool fields(QVector<ProxyHttpMessage::Field> *out)
    {
        quint32 count;
        if (!number32(&count))
            return false;
        // Each field takes at least its two lengths: a count beyond that is a lie, and no room
        // is reserved for it.
        if (count > quint32(m_end - m_at) / 8)
            return false;
        // The count is bounded by now: with 80 bytes left, at most 10 fields get past the check
        // above.
        out->resize(int(count));
        for (ProxyHttpMessage::Field &field : *out) {
            if (!byteString(&field.first) || !byteString(&field.second))
                return false;
        }
        return true;
    }

private:
    static bool valueOf(char kind, const char *data, int length, QVariant *v)
    {
        switch (kind) {
        case KindText:
            *v = QString::fromUtf8(data, length);
            return true;
        case KindBytes:
            *v = QByteArray(data, length);
            return true;
        case KindStream: {
            // Wraps the frame's bytes without copying them, which suffices because the stream is
            // done before this returns.
            const QByteArray bytes = QByteArray::fromRawData(data, length);
            QDataStream in(bytes);
            in.setVersion(QDataStream::Qt_5_15);
            in >> *v;
            // Bytes left over after the value mean that its length and its contents disagree, so
            // the entry is refused.
            return in.status() == QDataStream::Ok && in.atEnd();
        }
        default:
            return false;
        }
    }
    bool take(quint32 n)
    {
        // Compares with what is left instead of computing m_at + n first, so that a length like
        // 0xFFFFFFFF cannot carry the pointer beyond the end. On failure nothing moves.
        if (quint32(m_end - m_at) < n)
            return false;
        m_taken = m_at;
        m_at += n;
        return true;
    }

    const char *m_at;
    const char *m_end;
    // Start of the piece taken last; the next take() replaces it.
    const char *m_taken = nullptr;
};

} // namespace

// Tests the same constant as decodeAnswerHeader(), so the two stay inverse to each other whichever
// form is chosen.
QByteArray ProxyChannelCodec::encodeAnswerHeader(const QByteArray &text)
{
    return Protocol == 0 ? text.toBase64() : text;
}

QByteArray ProxyChannelCodec::decodeAnswerHeader(const QByteArray &value)
{
    return Protocol == 0 ? QByteArray::fromBase64(value) : value;
}

namespace {

// A list and not a map, so repeated field names and their order are kept.
QList<QPair<QString, QString>> headerValues(const QVector<ProxyHttpMessage::Field> &fields)
{
    QList<QPair<QString, QString>> values;
    values.reserve(fields.size());
    for (const ProxyHttpMessage::Field &field : fields)
        values.append(qMakePair(QString::fromUtf8(field.first), QString::fromUtf8(field.second)));
    return values;
}

} // namespace

// Converts the bytes to text anew on each call, so a caller that needs the header more than once
// should hold on to the result.
QHttpRequestHeader ProxyHttpMessage::requestHeader() const
{
    QHttpRequestHeader header(QString::fromLatin1(method), QString::fromUtf8(target), majorVersion, minorVersion);
    header.setValues(headerValues(fields));
    return header;
}

QHttpResponseHeader ProxyHttpMessage::responseHeader() const
{
    QHttpResponseHeader header(status, QString::fromUtf8(reason), majorVersion, minorVersion);
    header.setValues(headerValues(fields));
    return header;
}

// The order of the appends is the order in which decodeHttp() reads a call; change both together.
void ProxyChannelCodec::encodeCall(QByteArray *out, const QByteArray &requestId, const QHttpRequestHeader &header,
                                   const QByteArray &body)
{
    beginFrame(out, KindCall, requestId, header.majorVersion(), header.minorVersion());
    appendText(out, header.method());
    appendText(out, header.path());
    appendFields(out, header.values());
    endFrame(out, body);
}

void ProxyChannelCodec::encodeAnswer(QByteArray *out, const QByteArray &requestId, const QHttpResponseHeader &header,
                                     const QByteArray &body)
{
    beginFrame(out, KindAnswer, requestId, header.majorVersion(), header.minorVersion());
    // Clamped before the cast, which would otherwise wrap: 70000 would become 4464, but goes out
    // as 65535.
    appendNumber16(out, quint16(qBound(0, header.statusCode(), 0xFFFF)));
    appendText(out, header.reasonPhrase());
    appendFields(out, header.values());
    endFrame(out, body);
}

// The same layout as the overload above, so decodeHttp() reads both, but reason and fields are
// bytes already and need no conversion.
void ProxyChannelCodec::encodeAnswer(QByteArray *out, const ProxyHttpMessage &answer)
{
    beginFrame(out, KindAnswer, answer.requestId, answer.majorVersion, answer.minorVersion);
    appendNumber16(out, quint16(qBound(0, answer.status, 0xFFFF)));
    appendBytes(out, answer.reason);
    appendNumber32(out, quint32(answer.fields.size()));
    for (const ProxyHttpMessage::Field &field : answer.fields) {
        appendBytes(out, field.first);
        appendBytes(out, field.second);
    }
    endFrame(out, answer.body);
}

QByteArray ProxyChannelCodec::encode(const QVariantMap &header, const QByteArray &payload)
{
    QByteArray out;
    // An estimate only: length, kind and count, then 32 bytes for each entry. Longer entries make
    // the array grow.
    out.reserve(4 + 1 + 2 + header.size() * 32 + payload.size());
    out.append(4, '\0');
    out.append(KindMap);
    // The channel's maps hold a handful of fixed names; the bounds only keep a frame whole.
    const int count = qMin(header.size(), 0xFFFF);
    appendNumber16(&out, quint16(count));
    auto it = header.cbegin();
    for (int i = 0; i < count; ++i, ++it) {
        // Cut before its size is written, so that the 16-bit length always matches the bytes that
        // follow.
        const QByteArray key = it.key().toUtf8().left(0xFFFF);
        appendNumber16(&out, quint16(key.size()));
        out.append(key);
        appendValue(&out, it.value());
    }
    out.append(payload);
    qToBigEndian<quint32>(quint32(out.size() - 4), out.data());
    return out;
}

// Moves the bytes not yet taken to the front: with 350 bytes held and 300 taken, 50 remain and
// m_read returns to 0. This invalidates frame pointers handed out by next().
void ProxyChannelCodec::compact()
{
    if (m_read > 0) {
        // A large message's room is given back once it has been taken; a call's is kept.
        if (m_read == m_buffer.size() && m_buffer.capacity() > KeptRoom)
            m_buffer = QByteArray();
        else
            m_buffer.remove(0, m_read);
        m_read = 0;
    }
    if (m_buffer.capacity() < KeptRoom)
        m_buffer.reserve(KeptRoom);
}

void ProxyChannelCodec::append(const QByteArray &bytes)
{
    if (m_error)
        return;
    compact();
    m_buffer.append(bytes);
}

void ProxyChannelCodec::readFrom(SocketStream *stream, qint64 max)
{
    if (m_error)
        return;
    // Done before the room is measured, so that the space of messages already taken counts as
    // free.
    compact();
    // The first read goes into the room the buffer has; only a full one asks for more.
    qint64 room = m_buffer.capacity() - m_buffer.size();
    qint64 taken = 0;
    while (taken < max) {
        // Too little room is not worth a read of its own: with 3500 of 4096 bytes in use, 596 are
        // left and a full ReadPiece is asked for instead.
        if (room < 1024)
            room = SocketStream::ReadPiece;
        room = qMin(room, max - taken);
        const int at = m_buffer.size();
        // Grown first so that the stream can write straight into the buffer, then cut back to what
        // really came; a negative result counts as nothing.
        m_buffer.resize(at + int(room));
        const qint64 n = stream->read(m_buffer.data() + at, room);
        m_buffer.resize(at + int(qMax<qint64>(n, 0)));
        if (n > 0)
            taken += n;
        // A short read has emptied the kernel's queue: asking again would only find it empty.
        if (n < room)
            break;
        // A full read may have left more behind, so the next turn asks for a new piece.
        room = 0;
    }
}

bool ProxyChannelCodec::next(QByteArray *frame)
{
    const char *data;
    int size;
    if (!next(&data, &size))
        return false;
    *frame = QByteArray(data, size);
    return true;
}

bool ProxyChannelCodec::next(const char **frame, int *size)
{
    const int left = m_buffer.size() - m_read;
    if (left == 0 && m_buffer.capacity() > KeptRoom) {
        // The large message taken last is done with: its room does not wait for the next read.
        m_buffer = QByteArray();
        m_read = 0;
    }
    if (m_error || left < 4)
        return false;
    const quint32 length = qFromBigEndian<quint32>(m_buffer.constData() + m_read);
    // Judged on the four length bytes alone, so the buffer never grows to hold a refused message.
    // The error stays until the codec is replaced by a fresh one.
    if (length > MaxMessageSize) {
        m_error = true;
        m_buffer.clear();
        m_read = 0;
        return false;
    }
    // At least 4 bytes are there, so the subtraction cannot wrap. With 64 bytes held and 100
    // announced, 60 are fewer than 100 and the message waits for more.
    if (quint32(left) - 4 < length)
        return false;
    *frame = m_buffer.constData() + m_read + 4;
    *size = int(length);
    // The room stays for the next read; append() moves what is left to the front.
    m_read += int(length) + 4;
    return true;
}

bool ProxyChannelCodec::decode(const QByteArray &frame, QVariantMap *header, QByteArray *payload)
{
    return decode(frame.constData(), frame.size(), header, payload);
}

bool ProxyChannelCodec::decode(const char *frame, int size, QVariantMap *header, QByteArray *payload)
{
    // Entries read before a bad one stay in the map, so header counts only when this returns true;
    // payload is set on success alone.
    header->clear();
    if (kindOf(frame, size) != KindMap)
        return false;
    // An empty frame has kind 0 and was refused above, so there is a first byte to step over.
    Reader in(frame + 1, size - 1);
    quint16 count;
    if (!in.number16(&count))
        return false;
    for (quint16 i = 0; i < count; ++i) {
        if (!in.entry(header))
            return false;
    }
    *payload = in.rest();
    return true;
}

// Fills message as it reads, so after false it may be half filled and must not be used.
bool ProxyChannelCodec::decodeHttp(const char *frame, int size, ProxyHttpMessage *message)
{
    const char kind = kindOf(frame, size);
    if (kind != KindCall && kind != KindAnswer)
        return false;
    Reader in(frame + 1, size - 1);
    if (!in.byteString(&message->requestId) || !in.number8(&message->majorVersion) || !in.number8(&message->minorVersion))
        return false;
    if (kind == KindCall) {
        if (!in.byteString(&message->method) || !in.byteString(&message->target))
            return false;
    } else {
        // Read into a 16-bit local because the message keeps its status as an int.
        quint16 status;
        if (!in.number16(&status) || !in.byteString(&message->reason))
            return false;
        message->status = status;
    }
    if (!in.fields(&message->fields))
        return false;
    message->body = in.rest();
    return true;
}
