#include "relaypump.h"

#include <QAbstractSocket>
#include <QDebug>
#include <QSslSocket>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// The pump's threads block in recv(); the socket was Qt's, which left it non-blocking.
bool setBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

} // namespace

bool RelayPump::canTake(QAbstractSocket *socket)
{
    return socket && !qobject_cast<QSslSocket *>(socket) && socket->state() == QAbstractSocket::ConnectedState
        && socket->bytesToWrite() == 0 && socket->socketDescriptor() >= 0;
}

int RelayPump::take(QAbstractSocket *socket, QByteArray *early)
{
    if (!canTake(socket))
        return -1;
    // The duplicate shares the socket's options (no delay); it is not handed to programs this
    // process starts.
    const int fd = ::fcntl(int(socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (early)
        early->append(socket->readAll());
    socket->abort();
    return fd;
}

RelayPump::RelayPump(int plain, int framed, Framing framing)
    : m_plain(plain)
    , m_framed(framed)
    , m_framing(framing)
    , m_reader(framing == ServerFrames)
{
}

RelayPump::~RelayPump()
{
    stop();
    closeFd(m_plain);
    closeFd(m_framed);
    closeFd(m_wake);
}

void RelayPump::setEarly(const QByteArray &fromPlain, const QByteArray &fromFramed)
{
    m_earlyPlain = fromPlain;
    m_earlyFramed = fromFramed;
}

bool RelayPump::start()
{
    m_reader.setMaxMessage(m_maxMessage);
    // A masking key only has to be unforeseeable to whoever chose the payload: one seed from
    // the system source per relay is enough, and no lock is shared between relays per frame.
    if (m_framing == ClientFrames)
        m_random.seed(QRandomGenerator::system()->generate());
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake >= 0 && setBlocking(m_plain) && setBlocking(m_framed)) {
        m_running = 2;
        bool first = false;
        try {
            m_fromPlain = std::thread([this] { runFromPlain(); });
            first = true;
            m_fromFramed = std::thread([this] { runFromFramed(); });
            return true;
        } catch (const std::system_error &) {
        }
        if (first) {
            // The direction that runs ends as after a stop; the one that never ran leaves here.
            m_stopping = true;
            m_ending = true;
            wakeThreads();
            leave();
            m_fromPlain.join();
        }
    }
    qWarning() << "RelayPump::start: no thread for the relay";
    finish();
    return false;
}

void RelayPump::stop(quint16 closeCode)
{
    std::lock_guard<std::mutex> locker(m_stopLock);
    if (!m_fromPlain.joinable() && !m_fromFramed.joinable())
        return;
    m_stopCode = closeCode;
    m_stopping = true;
    m_ending = true;
    wakeThreads();
    for (std::thread *thread : {&m_fromPlain, &m_fromFramed}) {
        if (!thread->joinable())
            continue;
        if (thread->get_id() == std::this_thread::get_id())
            thread->detach();
        else
            thread->join();
    }
}

void RelayPump::wakeThreads()
{
    // Ends a wait for a sink to take bytes; it stays readable, so every later wait ends too.
    const uint64_t one = 1;
    if (::write(m_wake, &one, sizeof one) < 0)
        qWarning() << "RelayPump: could not wake the relay";
    // A thread blocked in recv() returns at once, as if its source had closed; writing stays
    // possible, for the close frame.
    std::lock_guard<std::mutex> locker(m_fdLock);
    if (m_plain >= 0)
        ::shutdown(m_plain, SHUT_RD);
    if (m_framed >= 0)
        ::shutdown(m_framed, SHUT_RD);
}

// The first direction to end decides the close frame the WebSocket peer gets and ends the
// other direction.
void RelayPump::endRelay(quint16 closeCode)
{
    if (m_ending.exchange(true))
        return;
    m_closeCode = closeCode;
    wakeThreads();
}

// The last direction to leave sends the close frame, closes both descriptors and tells the owner.
void RelayPump::leave()
{
    if (m_running.fetch_sub(1) != 1)
        return;
    const bool stopped = m_stopping;
    const quint16 code = stopped ? m_stopCode.load() : m_closeCode.load();
    if (code && m_framing != Raw) {
        // Best effort and without waiting: the relay ends right after.
        const QByteArray payload = WebSocketFrameReader::closePayload(code);
        char frame[WebSocketFrameReader::MaxHeaderSize + WebSocketFrameReader::MaxControlPayload];
        memcpy(frame + WebSocketFrameReader::MaxHeaderSize, payload.constData(), size_t(payload.size()));
        sendFrame(WebSocketFrameReader::OpClose, frame + WebSocketFrameReader::MaxHeaderSize, payload.size(), -1);
    }
    finish();
    if (!stopped && m_ended)
        m_ended();
}

void RelayPump::runFromPlain()
{
    // Named, so that a relay's threads can be told apart in a process listing.
    pthread_setname_np(pthread_self(), "relay pump");
    // Room for a frame header in front of what is received, so that a frame goes out whole
    // with one send.
    std::vector<char> room(size_t(WebSocketFrameReader::MaxHeaderSize + Chunk));
    char *payload = room.data() + WebSocketFrameReader::MaxHeaderSize;
    const auto toFramed = [&](qint64 size) {
        return m_framing == Raw ? sendAll(m_framed, payload, size, m_plain)
                                : sendFrame(WebSocketFrameReader::OpBinary, payload, size, m_plain);
    };
    bool ok = true;
    const QByteArray early = std::exchange(m_earlyPlain, QByteArray());
    for (int at = 0; ok && at < early.size(); at += Chunk) {
        const int n = qMin(Chunk, early.size() - at);
        memcpy(payload, early.constData() + at, size_t(n));
        ok = toFramed(n);
    }
    quint16 closeCode = 0;
    while (ok && !m_ending) {
        const ssize_t n = ::recv(m_plain, payload, Chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The WebSocket peer learns that the connection behind the relay ended.
            closeCode = WebSocketFrameReader::CloseNormal;
            break;
        }
        if (m_traffic)
            m_traffic(false, n);
        ok = toFramed(n);
    }
    endRelay(closeCode);
    leave();
}

void RelayPump::runFromFramed()
{
    pthread_setname_np(pthread_self(), "relay pump");
    std::vector<char> room(static_cast<size_t>(Chunk));
    char *buffer = room.data();
    quint16 closeCode = 0;
    bool ok = true;
    const QByteArray early = std::exchange(m_earlyFramed, QByteArray());
    if (!early.isEmpty())
        ok = m_framing == Raw ? sendAll(m_plain, early.constData(), early.size(), m_framed)
                              : framedBytes(early.constData(), early.size(), &closeCode);
    while (ok && !m_ending) {
        const ssize_t n = ::recv(m_framed, buffer, Chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (m_framing != Raw) {
            ok = framedBytes(buffer, n, &closeCode);
            continue;
        }
        if (m_traffic)
            m_traffic(true, n);
        ok = sendAll(m_plain, buffer, n, m_framed);
    }
    endRelay(closeCode);
    leave();
}

// False once the relay is to end; closeCode is then the close frame that answers the peer
// (its own close, or a framing fault), if any.
bool RelayPump::framedBytes(const char *data, qint64 size, quint16 *closeCode)
{
    m_reader.feed(data, size);
    while (m_reader.hasItem()) {
        const WebSocketFrameReader::Item item = m_reader.takeItem();
        switch (item.opcode) {
        case WebSocketFrameReader::OpText:
        case WebSocketFrameReader::OpBinary:
            if (m_traffic)
                m_traffic(true, item.payload.size());
            if (!sendAll(m_plain, item.payload.constData(), item.payload.size(), m_framed))
                return false;
            break;
        case WebSocketFrameReader::OpPing: {
            // The reader refuses control payloads over MaxControlPayload.
            char pong[WebSocketFrameReader::MaxHeaderSize + WebSocketFrameReader::MaxControlPayload];
            memcpy(pong + WebSocketFrameReader::MaxHeaderSize, item.payload.constData(), size_t(item.payload.size()));
            if (!sendFrame(WebSocketFrameReader::OpPong, pong + WebSocketFrameReader::MaxHeaderSize, item.payload.size(), m_framed))
                return false;
            break;
        }
        case WebSocketFrameReader::OpClose:
            *closeCode = item.closeCode ? item.closeCode : quint16(WebSocketFrameReader::CloseNormal);
            return false;
        default:
            break;
        }
    }
    if (m_reader.hasError()) {
        qWarning().noquote() << "RelayPump: the peer broke the WebSocket framing:" << m_reader.errorString();
        *closeCode = m_reader.errorCode();
        return false;
    }
    return true;
}

// payload has MaxHeaderSize bytes of room in front of it; a client's payload is masked in place.
// A frame that did not go out whole leaves the framed side unusable: nothing follows it.
bool RelayPump::sendFrame(WebSocketFrameReader::Opcode opcode, char *payload, qint64 size, int source)
{
    char header[WebSocketFrameReader::MaxHeaderSize];
    int headerSize;
    std::lock_guard<std::mutex> locker(m_framedSend);
    if (m_framedBroken)
        return false;
    if (m_framing == ClientFrames) {
        const quint32 key = m_random.generate();
        const char *mask = reinterpret_cast<const char *>(&key);
        headerSize = WebSocketFrameReader::writeHeader(header, opcode, size, true, mask);
        WebSocketFrameReader::applyMask(payload, size, mask);
    } else {
        headerSize = WebSocketFrameReader::writeHeader(header, opcode, size, true);
    }
    memcpy(payload - headerSize, header, size_t(headerSize));
    if (sendAll(m_framed, payload - headerSize, headerSize + size, source))
        return true;
    m_framedBroken = true;
    return false;
}

// Waits while the sink takes no more, unless source is -1; a source that fails meanwhile (it
// is not read then) ends the wait, as its receive would.
bool RelayPump::sendAll(int fd, const char *data, qint64 size, int source)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::send(fd, data + done, size_t(size - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && source >= 0) {
            // The sink has not taken what came before: this direction reads nothing more until
            // it has, or until the relay ends.
            pollfd fds[3] = {{fd, POLLOUT, 0}, {m_wake, POLLIN, 0}, {source, 0, 0}};
            if (::poll(fds, 3, -1) < 0 && errno != EINTR)
                return false;
            if (fds[1].revents || (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)))
                return false;
            continue;
        }
        return false;
    }
    return true;
}

void RelayPump::finish()
{
    {
        std::lock_guard<std::mutex> locker(m_fdLock);
        closeFd(m_plain);
        closeFd(m_framed);
    }
    m_done = true;
}
