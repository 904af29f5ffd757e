#include "proxychannel.h"

#include <QDataStream>
#include <QtEndian>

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
    QByteArray body;
    {
        QDataStream out(&body, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_15);
        out << header << payload;
    }
    char length[4];
    qToBigEndian<quint32>(quint32(body.size()), length);
    return QByteArray(length, 4) + body;
}

void ProxyChannelCodec::append(const QByteArray &bytes)
{
    if (!m_error)
        m_buffer.append(bytes);
}

bool ProxyChannelCodec::next(QByteArray *frame)
{
    if (m_error || m_buffer.size() < 4)
        return false;
    const quint32 length = qFromBigEndian<quint32>(m_buffer.constData());
    if (length > MaxMessageSize) {
        m_error = true;
        m_buffer.clear();
        return false;
    }
    if (quint32(m_buffer.size()) - 4 < length)
        return false;
    *frame = m_buffer.mid(4, int(length));
    m_buffer.remove(0, int(length) + 4);
    return true;
}

bool ProxyChannelCodec::decode(const QByteArray &frame, QVariantMap *header, QByteArray *payload)
{
    QDataStream in(frame);
    in.setVersion(QDataStream::Qt_5_15);
    in >> *header >> *payload;
    return in.status() == QDataStream::Ok && in.atEnd();
}
