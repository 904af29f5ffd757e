/*
 * Packs a header map and a payload into one length-prefixed frame and takes such frames apart
 * again. On the receiving side bytes go into append in whatever pieces they arrive, next is called
 * until it returns false, and each frame it yields goes to decode, which keeps no state. append
 * and next share the buffer, the read offset and the error flag; once next has set the flag, both
 * do nothing more, so the reader needs a fresh codec. A frame that decode rejects does not set
 * that flag.
 */
#include "proxychannel.h"

#include <QDataStream>
#include <QtEndian>

namespace {

enum Kind : char { KindText = 't', KindBytes = 'b', KindStream = 'v' };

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
    explicit Reader(const QByteArray &frame) : m_at(frame.constData()), m_end(frame.constData() + frame.size()) {}

    bool number16(quint16 *n) { return take(2) && (*n = qFromBigEndian<quint16>(m_taken), true); }
    bool number32(quint32 *n) { return take(4) && (*n = qFromBigEndian<quint32>(m_taken), true); }
    bool bytes(quint32 length, const char **data)
    {
        if (!take(length))
            return false;
        *data = m_taken;
        return true;
    }
    // Bounds each field before using it. The key's address is copied out and the kind byte is read
    // before the next take, because take overwrites m_taken each time. A repeated key replaces the
    // earlier value.
    bool entry(QVariantMap *header)
    {
        quint16 keyLength;
        const char *key;
        quint32 length;
        const char *value;
        if (!number16(&keyLength) || !bytes(keyLength, &key) || !take(1))
            return false;
        const char kind = *m_taken;
        if (!number32(&length) || !bytes(length, &value))
            return false;
        QVariant v;
        if (!valueOf(kind, value, int(length), &v))
            return false;
        header->insert(QString::fromUtf8(key, keyLength), v);
        return true;
    }
    QByteArray rest() const { return QByteArray(m_at, int(m_end - m_at)); }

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
            // Wraps the frame's bytes without copying them, which works because the frame outlives
            // this stream. Bytes left over after the value count as a failure, just like a short
            // read.
            const QByteArray bytes = QByteArray::fromRawData(data, length);
            QDataStream in(bytes);
            in.setVersion(QDataStream::Qt_5_15);
            in >> *v;
            return in.status() == QDataStream::Ok && in.atEnd();
        }
        default:
            return false;
        }
    }
    bool take(quint32 n)
    {
        // Compares with what is left before moving the pointer, so a huge announced length fails
        // here and m_at stays put.
        if (quint32(m_end - m_at) < n)
            return false;
        m_taken = m_at;
        m_at += n;
        return true;
    }

    const char *m_at;
    const char *m_end;
    const char *m_taken = nullptr;
};

} // namespace

QByteArray ProxyChannelCodec::encodeAnswerHeader(const QByteArray &text)
{
    return Protocol == 0 ? text.toBase64() : text;
}

QByteArray ProxyChannelCodec::decodeAnswerHeader(const QByteArray &value)
{
    return Protocol == 0 ? QByteArray::fromBase64(value) : value;
}

QByteArray ProxyChannelCodec::encode(const QVariantMap &header, const QByteArray &payload)
{
    QByteArray out;
    out.reserve(4 + 2 + header.size() * 32 + payload.size());
    // Holds the place of the frame length, which is known only at the end. With an empty map and a
    // 3-byte payload, out grows to 4 + 2 + 3 = 9 bytes and the length written is 5, as it does not
    // count itself.
    out.append(4, '\0');
    // The channel's maps hold a handful of fixed names; the bounds only keep a frame whole.
    const int count = qMin(header.size(), 0xFFFF);
    appendNumber16(&out, quint16(count));
    auto it = header.cbegin();
    for (int i = 0; i < count; ++i, ++it) {
        const QByteArray key = it.key().toUtf8().left(0xFFFF);
        appendNumber16(&out, quint16(key.size()));
        out.append(key);
        appendValue(&out, it.value());
    }
    out.append(payload);
    qToBigEndian<quint32>(quint32(out.size() - 4), out.data());
    return out;
}

void ProxyChannelCodec::append(const QByteArray &bytes)
{
    if (m_error)
        return;
    if (m_read > 0) {
        m_buffer.remove(0, m_read);
        m_read = 0;
    }
    m_buffer.append(bytes);
}

bool ProxyChannelCodec::next(QByteArray *frame)
{
    const int left = m_buffer.size() - m_read;
    if (m_error || left < 4)
        return false;
    const quint32 length = qFromBigEndian<quint32>(m_buffer.constData() + m_read);
    if (length > MaxMessageSize) {
        m_error = true;
        m_buffer.clear();
        m_read = 0;
        return false;
    }
    // left is at least 4 here, so the subtraction cannot wrap. With 10 bytes left, a length of 6
    // is taken whole, while 7 waits for another append.
    if (quint32(left) - 4 < length)
        return false;
    *frame = m_buffer.mid(m_read + 4, int(length));
    m_read += int(length) + 4;
    if (m_read == m_buffer.size()) {
        m_buffer.clear();
        m_read = 0;
    }
    return true;
}

bool ProxyChannelCodec::decode(const QByteArray &frame, QVariantMap *header, QByteArray *payload)
{
    header->clear();
    Reader in(frame);
    quint16 count;
    if (!in.number16(&count))
        return false;
    // A failed entry leaves the ones before it in header and payload untouched, so the results
    // count only on true.
    for (quint16 i = 0; i < count; ++i) {
        if (!in.entry(header))
            return false;
    }
    *payload = in.rest();
    return true;
}
