/*
 * Drives one non-blocking stream socket through a read and a write notifier. Writes are tried at
 * once, and what the kernel refuses stays in m_pending until the write notifier calls writable.
 * Reading starts switched off; the owner turns it on with setReading and fetches bytes with read.
 * A failed send, abort and closeWhenWritten all end in finish, which closes the descriptor once
 * and reports disconnected from the event loop.
 */
#include "relayconnection.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

RelayConnection::RelayConnection(int descriptor, QObject *parent)
    : QObject(parent)
    , m_fd(descriptor)
{
    // A failure here ends in finish, whose signal is queued, so an owner that connects right after
    // construction still hears it. The notifiers then stay null, which is why setReading tests for
    // that.
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        finish();
        return;
    }
    m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    m_readNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &RelayConnection::readyRead);
    m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &RelayConnection::writable);
}

RelayConnection::~RelayConnection()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void RelayConnection::setReading(bool on)
{
    if (m_readNotifier)
        m_readNotifier->setEnabled(on && m_fd >= 0 && !m_readClosed);
}

// Empty means either nothing to read now or the end of the stream; m_readClosed tells them apart.
// Once it is set, the notifier stays off, since a socket at its end would keep reporting itself
// readable.
QByteArray RelayConnection::read(qint64 max)
{
    if (m_fd < 0 || m_readClosed || max <= 0)
        return QByteArray();
    QByteArray bytes(int(max), Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::recv(m_fd, bytes.data(), size_t(max), 0);
        if (n > 0) {
            bytes.resize(int(n));
            return bytes;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return QByteArray();
        break;
    }
    // The end of what the peer sends; a reset shows here too, and its sending fails next.
    m_readClosed = true;
    setReading(false);
    return QByteArray();
}

void RelayConnection::write(const QByteArray &bytes)
{
    if (m_fd < 0 || m_closing || bytes.isEmpty())
        return;
    if (m_sent > 0 && m_sent == m_pending.size()) {
        m_pending.clear();
        m_sent = 0;
    }
    m_pending += bytes;
    if (!flush())
        finish();
}

void RelayConnection::closeWhenWritten()
{
    if (m_fd < 0 || m_closing)
        return;
    m_closing = true;
    setReading(false);
    if (bytesToWrite() == 0) {
        finish();
        return;
    }
    // A peer that never takes the rest does not keep the descriptor for good.
    QTimer::singleShot(CloseLinger, this, &RelayConnection::abort);
}

void RelayConnection::abort()
{
    m_pending.clear();
    m_sent = 0;
    finish();
}

// False when the connection broke.
bool RelayConnection::flush()
{
    while (m_sent < m_pending.size()) {
        const ssize_t n = ::send(m_fd, m_pending.constData() + m_sent, size_t(m_pending.size() - m_sent), MSG_NOSIGNAL);
        if (n > 0) {
            m_sent += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        return false;
    }
    // What was sent is let go once it is a good part of the buffer, not byte by byte.
    if (m_sent == m_pending.size()) {
        m_pending.clear();
        m_sent = 0;
    } else if (m_sent > 1024 * 1024 && m_sent > m_pending.size() / 2) {
        // With 3 MiB buffered, 1.2 MiB sent stays in place; past 1.5 MiB the front is cut off.
        m_pending.remove(0, m_sent);
        m_sent = 0;
    }
    m_writeNotifier->setEnabled(bytesToWrite() > 0);
    return true;
}

void RelayConnection::writable()
{
    if (!flush()) {
        finish();
        return;
    }
    emit bytesWritten();
    // A receiver of bytesWritten may have written more or ended the connection, so both are looked
    // at again.
    if (m_closing && m_fd >= 0 && bytesToWrite() == 0)
        finish();
}

void RelayConnection::finish()
{
    if (m_fd < 0)
        return;
    // The notifiers go before the descriptor is closed, so neither watches a number the system may
    // hand out again.
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    ::shutdown(m_fd, SHUT_WR);
    ::close(m_fd);
    m_fd = -1;
    m_pending.clear();
    m_sent = 0;
    // Later, so that no caller of write or read finds itself deleted by a receiver.
    QMetaObject::invokeMethod(this, [this] { emit disconnected(); }, Qt::QueuedConnection);
}
