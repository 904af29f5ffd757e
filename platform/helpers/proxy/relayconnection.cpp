/*
 * Turns a SocketStream's callbacks into Qt signals for an owner that reads and paces the
 * connection itself. Reading starts switched off, so the peer's bytes stay in the kernel until the
 * owner calls setReading(true).
 */
#include "relayconnection.h"

#include <QTimer>

RelayConnection::RelayConnection(int descriptor, QObject *parent)
    : QObject(parent)
    , m_stream(
          descriptor, this, [this] { emit readyRead(); }, [this] { emit bytesWritten(); },
          [this] { emit disconnected(); }, SocketStream::HalfClose)
{
    m_stream.setReading(false);
}

RelayConnection::~RelayConnection() = default;

QByteArray RelayConnection::read(qint64 max)
{
    if (!m_stream.isOpen() || m_stream.isReadClosed() || max <= 0)
        return QByteArray();
    QByteArray bytes(int(max), Qt::Uninitialized);
    const qint64 n = m_stream.read(bytes.data(), max);
    if (n <= 0)
        return QByteArray();
    // The buffer was made max bytes long and uninitialized, so it is cut to what was received.
    bytes.resize(int(n));
    return bytes;
}

void RelayConnection::closeWhenWritten()
{
    if (!m_stream.isOpen() || m_stream.isClosing())
        return;
    m_stream.disconnectFromHost();
    // A peer that never takes the rest does not keep the descriptor for good.
    if (m_stream.isOpen())
        QTimer::singleShot(CloseLinger, this, &RelayConnection::abort);
}
