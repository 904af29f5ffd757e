/*
 * Relays bytes over the raw descriptor of a connection taken from a Qt socket. take builds the
 * object, the read notifier runs the owner's callback so that it can call receive, and send puts
 * bytes on the wire or queues the remainder in m_pending for writable to send later. Failures and
 * the destructor both lead to close, which sets the descriptor to -1; from then on receive and
 * send fail at once.
 */
#include "relayend.h"

#include <QAbstractSocket>
#include <QObject>
#include <QSocketNotifier>
#include <QSslSocket>

#include <cerrno>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

RelayEnd::RelayEnd(int fd)
    : m_fd(fd)
    , m_read(new QSocketNotifier(fd, QSocketNotifier::Read))
    , m_write(new QSocketNotifier(fd, QSocketNotifier::Write))
{
    m_write->setEnabled(false);
    QObject::connect(m_read, &QSocketNotifier::activated, m_read, [this] {
        if (m_readyRead)
            m_readyRead();
    });
    QObject::connect(m_write, &QSocketNotifier::activated, m_write, [this] { writable(); });
}

RelayEnd::~RelayEnd()
{
    close();
    delete m_read;
    delete m_write;
}

bool RelayEnd::canTake(QAbstractSocket *socket)
{
    return socket && !qobject_cast<QSslSocket *>(socket) && socket->state() == QAbstractSocket::ConnectedState
        && socket->bytesToWrite() == 0 && socket->socketDescriptor() >= 0;
}

RelayEnd *RelayEnd::take(QAbstractSocket *socket, QByteArray *early)
{
    if (!canTake(socket))
        return nullptr;
    // The duplicate shares the socket's non-blocking mode and options (no delay).
    const int fd = ::dup(int(socket->socketDescriptor()));
    if (fd < 0)
        return nullptr;
    // Fetched before abort, which throws away the socket's own read buffer. The duplicate already
    // exists, so closing the original descriptor leaves the connection up.
    if (early)
        early->append(socket->readAll());
    socket->abort();
    return new RelayEnd(fd);
}

// size must be above zero: recv returns 0 for an empty buffer, which is taken here as the peer's
// close.
qint64 RelayEnd::receive(char *buffer, qint64 size)
{
    if (m_fd < 0)
        return -1;
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer, size_t(size), 0);
        if (n > 0)
            return n;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        close();
        return -1;
    }
}

bool RelayEnd::send(const char *data, qint64 size)
{
    if (m_fd < 0)
        return false;
    qint64 done = 0;
    // Behind bytes that wait, new ones wait too: the order on the wire is the order sent.
    while (m_pending.isEmpty() && done < size) {
        const ssize_t n = ::send(m_fd, data + done, size_t(size - done), MSG_NOSIGNAL);
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            close();
            return false;
        }
    }
    // If the kernel takes 60 of 100 bytes, the other 40 are queued and the call still returns
    // true; a following send of 10 skips the loop and makes the queue 50.
    if (done < size) {
        m_pending.append(data + done, int(size - done));
        m_write->setEnabled(true);
    }
    return true;
}

void RelayEnd::writable()
{
    // The queue is emptied first because send writes directly only when nothing waits; what still
    // does not fit goes back into it.
    const QByteArray waiting = std::exchange(m_pending, QByteArray());
    if (!send(waiting.constData(), waiting.size()))
        return;
    if (m_pending.isEmpty()) {
        m_write->setEnabled(false);
        if (m_drained)
            m_drained();
    }
}

void RelayEnd::setReading(bool on)
{
    if (m_fd >= 0)
        m_read->setEnabled(on);
}

void RelayEnd::close()
{
    if (m_fd < 0)
        return;
    // Off at once (their activation may be what runs now); the notifiers go with this object.
    m_read->setEnabled(false);
    m_write->setEnabled(false);
    ::close(m_fd);
    m_fd = -1;
    m_pending.clear();
}
