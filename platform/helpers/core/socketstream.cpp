#include "socketstream.h"

#include <QDeadlineTimer>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The peer as HttpSocket reports it: an IPv4 peer on an IPv6 listener in its IPv4 form.
QString peerOf(int descriptor)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return QString();
    const QHostAddress peer(reinterpret_cast<const sockaddr *>(&address));
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : peer.toString();
}

// A notifier that makes its call straight from the dispatcher's event: a plain one emits two
// signals per event, and a connection's notifier fires for every request.
class CallingNotifier : public QSocketNotifier
{
public:
    CallingNotifier(int descriptor, Type type, QObject *parent, std::function<void()> call)
        : QSocketNotifier(descriptor, type, parent)
        , m_call(std::move(call))
    {
    }

protected:
    bool event(QEvent *event) override
    {
        if (event->type() != QEvent::SockAct && event->type() != QEvent::SockClose)
            return QSocketNotifier::event(event);
        m_call();
        return true;
    }

private:
    std::function<void()> m_call;
};

} // namespace

SocketStream::SocketStream(qintptr descriptor, QObject *owner, std::function<void()> readable,
                           std::function<void()> wrote, std::function<void()> closed, int options)
    : m_descriptor(int(descriptor))
    , m_options(options)
    , m_owner(owner)
    , m_readable(std::move(readable))
    , m_wrote(std::move(wrote))
    , m_closed(std::move(closed))
{
    const int flags = ::fcntl(m_descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(m_descriptor, F_SETFL, flags | O_NONBLOCK) < 0) {
        fail(errno);
        return;
    }
    if (m_options & NoDelay) {
        const int one = 1;
        ::setsockopt(m_descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    m_peerAddress = peerOf(m_descriptor);
    m_readNotifier = new CallingNotifier(m_descriptor, QSocketNotifier::Read, owner, [this] { m_readable(); });
}

SocketStream::~SocketStream()
{
    delete m_readNotifier;
    delete m_writeNotifier;
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

qint64 SocketStream::read(char *data, qint64 size)
{
    if (m_descriptor < 0 || m_readClosed)
        return -1;
    if (size <= 0)
        return 0;
    for (;;) {
        const ssize_t n = ::read(m_descriptor, data, size_t(size));
        if (n > 0)
            return n;
        if (n == 0)
            return readEnded(0);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return readEnded(errno);
    }
}

QByteArray SocketStream::readAll(qint64 max)
{
    QByteArray bytes;
    qint64 size = 0;
    while (size < max) {
        const qint64 room = qMin(ReadPiece, max - size);
        bytes.resize(int(size + room));
        const qint64 n = read(bytes.data() + size, room);
        if (n > 0)
            size += n;
        // A short read has emptied the kernel's queue: asking again would only find it empty.
        if (n < room)
            break;
    }
    bytes.resize(int(size));
    return bytes;
}

// error: 0 at the end of the peer's bytes.
qint64 SocketStream::readEnded(int error)
{
    if (m_options & HalfClose) {
        // A reset shows here too; the next write fails on it and closes the stream.
        m_readClosed = true;
        setReading(false);
        return -1;
    }
    if (error == 0) {
        m_error = QStringLiteral("The remote host closed the connection");
        closeNow();
    } else {
        fail(error);
    }
    return -1;
}

void SocketStream::write(const char *data, qint64 size)
{
    if (m_descriptor < 0 || m_closing || size <= 0)
        return;
    if (bytesToWrite() == 0) {
        const qint64 sent = sendNow(data, size);
        if (sent < 0 || sent == size)
            return;
        data += sent;
        size -= sent;
    }
    m_unsent.append(data, int(size));
    setWriting(true);
}

qint64 SocketStream::sendNow(const char *data, qint64 size)
{
    qint64 sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(m_descriptor, data + sent, size_t(size - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        fail(n < 0 ? errno : EPIPE);
        return -1;
    }
    return sent;
}

void SocketStream::flushKept()
{
    const qint64 sent = sendNow(m_unsent.constData() + m_unsentFrom, bytesToWrite());
    if (sent < 0)
        return;
    m_unsentFrom += int(sent);
    if (bytesToWrite() > 0) {
        // What has left is dropped from the front now and then, so the kept bytes stay those
        // not sent.
        if (m_unsentFrom >= 64 * 1024 && m_unsentFrom >= m_unsent.size() / 2) {
            m_unsent.remove(0, m_unsentFrom);
            m_unsentFrom = 0;
        }
        if (sent > 0)
            m_wrote();
        return;
    }
    // All has left: the kept buffer goes, so an idle connection holds none.
    m_unsent = QByteArray();
    m_unsentFrom = 0;
    setWriting(false);
    if (m_closing) {
        closeNow();
        return;
    }
    m_wrote();
}

bool SocketStream::waitForBytesWritten(int msecs)
{
    QDeadlineTimer deadline(msecs);
    while (m_descriptor >= 0 && bytesToWrite() > 0) {
        pollfd writable {m_descriptor, POLLOUT, 0};
        const int ready = ::poll(&writable, 1, int(deadline.remainingTime()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        flushKept();
    }
    return m_descriptor >= 0 && bytesToWrite() == 0;
}

void SocketStream::setReading(bool on)
{
    on = on && !m_readClosed;
    if (m_readNotifier && m_readNotifier->isEnabled() != on)
        m_readNotifier->setEnabled(on);
}

void SocketStream::setWriting(bool on)
{
    if (!on) {
        if (m_writeNotifier)
            m_writeNotifier->setEnabled(false);
        return;
    }
    if (!m_writeNotifier) {
        m_writeNotifier = new CallingNotifier(m_descriptor, QSocketNotifier::Write, m_owner, [this] { flushKept(); });
    }
    m_writeNotifier->setEnabled(true);
}

void SocketStream::disconnectFromHost()
{
    if (m_descriptor < 0)
        return;
    m_closing = true;
    setReading(false);
    if (bytesToWrite() == 0)
        closeNow();
}

void SocketStream::abort()
{
    if (m_descriptor >= 0)
        closeNow();
}

void SocketStream::reset()
{
    if (m_descriptor < 0)
        return;
    // An end sent after bytes the peer does not take would never reach it, and the kernel would
    // keep those bytes for it long after the descriptor went.
    const linger now{1, 0};
    ::setsockopt(m_descriptor, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    closeNow(false);
}

qint64 SocketStream::bytesInKernel() const
{
    int queued = 0;
    if (m_descriptor < 0 || ::ioctl(m_descriptor, SIOCOUTQ, &queued) != 0)
        return 0;
    return queued;
}

void SocketStream::fail(int error)
{
    m_error = QString::fromLocal8Bit(std::strerror(error));
    closeNow();
}

void SocketStream::dropNotifiers()
{
    // Either may be the one whose signal runs now: each goes once its event is over.
    for (QSocketNotifier **notifier : {&m_readNotifier, &m_writeNotifier}) {
        if (!*notifier)
            continue;
        (*notifier)->setEnabled(false);
        (*notifier)->deleteLater();
        *notifier = nullptr;
    }
}

void SocketStream::closeNow(bool endFirst)
{
    dropNotifiers();
    if (m_descriptor >= 0) {
        // A peer that shut its sending side sees the end of ours before the descriptor goes.
        if (endFirst && (m_options & HalfClose))
            ::shutdown(m_descriptor, SHUT_WR);
        ::close(m_descriptor);
    }
    m_descriptor = -1;
    m_unsent = QByteArray();
    m_unsentFrom = 0;
    // Told through the owner's queue, as a Qt socket that ends inside a write tells it later:
    // whoever wrote is never torn down under its own call.
    QMetaObject::invokeMethod(m_owner, m_closed, Qt::QueuedConnection);
}

QTcpSocket *SocketStream::release(const QByteArray &unread)
{
    if (m_descriptor < 0)
        return nullptr;
    dropNotifiers();
    auto *socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(m_descriptor)) {
        delete socket;
        closeNow();
        return nullptr;
    }
    m_descriptor = -1;
    // Bytes this side read past what it used come first; the socket's own buffer gives them
    // back in order.
    for (int i = unread.size() - 1; i >= 0; --i)
        socket->ungetChar(unread.at(i));
    if (bytesToWrite() > 0)
        socket->write(m_unsent.constData() + m_unsentFrom, bytesToWrite());
    m_unsent = QByteArray();
    m_unsentFrom = 0;
    return socket;
}
