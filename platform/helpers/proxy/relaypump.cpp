/*
 * Relays bytes both ways between a plain and a framed descriptor on a thread of its own, either
 * unchanged or with WebSocket frames on the framed side. The descriptors can come from take(),
 * which detaches a connection from its Qt socket; setEarly() must precede start(), as the thread
 * sends those bytes before it first polls. The thread then repeats relayOnce() until a side ends,
 * an error occurs or stop() wakes it through an eventfd. What a side does not take at once waits
 * in its pending buffer, and reading pauses meanwhile.
 */
#include "relaypump.h"

#include <QAbstractSocket>
#include <QDebug>
#include <QRandomGenerator>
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

// Resetting to -1 makes a second close harmless: finish() and the destructor both close the same
// descriptors, whose numbers may be in use elsewhere by then.
void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

bool RelayPump::canTake(QAbstractSocket *socket)
{
    // A TLS socket's descriptor carries encrypted bytes, and bytes still unsent in Qt's buffer
    // would be lost by the abort in take(), so both are refused.
    return socket && !qobject_cast<QSslSocket *>(socket) && socket->state() == QAbstractSocket::ConnectedState
        && socket->bytesToWrite() == 0 && socket->socketDescriptor() >= 0;
}

int RelayPump::take(QAbstractSocket *socket, QByteArray *early)
{
    if (!canTake(socket))
        return -1;
    // The duplicate shares the socket's non-blocking mode and options (no delay); it is not
    // handed to programs this process starts.
    const int fd = ::fcntl(int(socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Bytes Qt has already read are gone from the kernel, so the duplicate would never deliver
    // them.
    if (early)
        early->append(socket->readAll());
    // This closes only Qt's own descriptor; the connection lives on through the duplicate, which
    // the caller now owns.
    socket->abort();
    return fd;
}

// Owns both descriptors from here on; finish() or the destructor closes them.
RelayPump::RelayPump(int plain, int framed, Framing framing)
    : m_framing(framing)
    , m_reader(framing == ServerFrames)
{
    m_plain.fd = plain;
    m_framed.fd = framed;
}

RelayPump::~RelayPump()
{
    stop();
    closeFd(m_plain.fd);
    closeFd(m_framed.fd);
    // finish() leaves this one open, because stop() may still write to it after the relay has
    // ended by itself.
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
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake >= 0) {
        try {
            m_thread = std::thread([this] { run(); });
            return true;
        } catch (const std::system_error &) {
        }
    }
    qWarning() << "RelayPump::start: no thread for the relay";
    // Closes both connections; m_ended is not called on this path, the caller learns of it from
    // the result.
    finish();
    return false;
}

void RelayPump::stop(quint16 closeCode)
{
    std::lock_guard<std::mutex> locker(m_stopLock);
    // Not joinable before start() or after an earlier stop(), so the destructor's call is then a
    // no-op.
    if (!m_thread.joinable())
        return;
    // Set before the flag, because end() reads the code once it sees m_stopping.
    m_stopCode = closeCode;
    m_stopping = true;
    const uint64_t one = 1;
    if (::write(m_wake, &one, sizeof one) < 0)
        qWarning() << "RelayPump::stop: could not wake the relay";
    // A thread cannot join itself, which is the case when stop() is called from a callback such as
    // m_ended.
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

void RelayPump::run()
{
    // Named, so that a relay's thread can be told apart in a process listing.
    pthread_setname_np(pthread_self(), "relay pump");
    // Room for a frame header in front of what is received, so that a frame goes out whole
    // with one send.
    std::vector<char> room(size_t(WebSocketFrameReader::MaxHeaderSize + Chunk));
    char *buffer = room.data();
    if (sendEarly(buffer)) {
        while (!m_stopping && relayOnce(buffer)) {
        }
    }
    end();
}

bool RelayPump::sendEarly(char *buffer)
{
    bool ok = true;
    if (!m_earlyPlain.isEmpty()) {
        const QByteArray early = std::exchange(m_earlyPlain, QByteArray());
        // The buffer has room for Chunk payload bytes, so early bytes go in pieces: 2 * Chunk + 10
        // of them leave as Chunk, Chunk and 10.
        for (int at = 0; ok && at < early.size(); at += Chunk) {
            const int n = qMin(Chunk, early.size() - at);
            if (m_framing == Raw) {
                ok = send(m_framed, early.constData() + at, n);
                continue;
            }
            // A frame is built in front of its payload, so the payload goes where the room is.
            memcpy(buffer + WebSocketFrameReader::MaxHeaderSize, early.constData() + at, size_t(n));
            ok = sendFrame(WebSocketFrameReader::OpBinary, buffer + WebSocketFrameReader::MaxHeaderSize, n);
        }
    }
    if (ok && !m_earlyFramed.isEmpty()) {
        const QByteArray early = std::exchange(m_earlyFramed, QByteArray());
        // Early framed bytes pass through the same reader as later ones, so a frame cut off at
        // their end is completed by the next receive.
        ok = m_framing == Raw ? send(m_plain, early.constData(), early.size()) : framedBytes(early.constData(), early.size());
    }
    return ok;
}

bool RelayPump::relayOnce(char *buffer)
{
    // Neither side is read while the other holds bytes it has not taken.
    const bool readPlain = m_framed.pending.isEmpty();
    // Framed input can cause output on both sides, payload to the plain one and pongs to the
    // framed one, so both must be empty. With bytes pending only for the plain side, the plain
    // side is still read and the framed side is not.
    const bool readFramed = m_plain.pending.isEmpty() && m_framed.pending.isEmpty();
    pollfd fds[3] = {
        {m_plain.fd, short((readPlain ? POLLIN : 0) | (m_plain.pending.isEmpty() ? 0 : POLLOUT)), 0},
        {m_framed.fd, short((readFramed ? POLLIN : 0) | (m_framed.pending.isEmpty() ? 0 : POLLOUT)), 0},
        {m_wake, POLLIN, 0},
    };
    if (::poll(fds, 3, -1) < 0)
        return errno == EINTR;
    if (fds[2].revents)
        return false;
    // poll reports these unasked; ignored on a side that is not read, they would make every poll
    // return at once.
    const short broken = POLLERR | POLLHUP | POLLNVAL;
    // A broken side that is not being read says so only here (its receive would).
    if (((fds[0].revents & broken) && !readPlain) || ((fds[1].revents & broken) && !readFramed))
        return false;
    if ((fds[0].revents & POLLOUT) && !flush(m_plain))
        return false;
    if ((fds[1].revents & POLLOUT) && !flush(m_framed))
        return false;
    if ((fds[0].revents & (POLLIN | broken)) && !fromPlain(buffer))
        return false;
    // Pending is checked again because fromPlain() just above may have filled the framed side's
    // buffer.
    if ((fds[1].revents & (POLLIN | broken)) && m_plain.pending.isEmpty() && m_framed.pending.isEmpty()
        && !fromFramed(buffer))
        return false;
    return true;
}

void RelayPump::end()
{
    if (m_stopping) {
        // A stop code of 0 ends the relay without a close frame.
        if (m_stopCode)
            closeFramed(m_stopCode);
        finish();
        return;
    }
    // The WebSocket peer learns that the connection behind the relay ended, as from the sockets.
    if (m_plainClosed)
        closeFramed(WebSocketFrameReader::CloseNormal);
    finish();
    // Called on the relay's thread, after the descriptors are closed, and only when the relay
    // ended without stop(). Nothing in end() or run() touches the object afterwards.
    if (m_ended)
        m_ended();
}

bool RelayPump::fromPlain(char *buffer)
{
    char *payload = buffer + WebSocketFrameReader::MaxHeaderSize;
    const ssize_t n = ::recv(m_plain.fd, payload, Chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return true;
    // An orderly end and a receive error are treated alike: end() then sends the framed peer a
    // normal close.
    if (n <= 0) {
        m_plainClosed = true;
        return false;
    }
    if (m_traffic)
        m_traffic(false, n);
    if (m_framing == Raw)
        return send(m_framed, payload, n);
    return sendFrame(WebSocketFrameReader::OpBinary, payload, n);
}

bool RelayPump::fromFramed(char *buffer)
{
    const ssize_t n = ::recv(m_framed.fd, buffer, Chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return true;
    if (n <= 0)
        return false;
    if (m_framing != Raw)
        return framedBytes(buffer, n);
    // Only raw bytes are counted here; with framing, framedBytes() counts each message's payload
    // without its headers.
    if (m_traffic)
        m_traffic(true, n);
    return send(m_plain, buffer, n);
}

bool RelayPump::framedBytes(const char *data, qint64 size)
{
    m_reader.feed(data, size);
    // One receive may complete no item or several. All are passed on even if the plain side stops
    // taking bytes, since send() queues the rest.
    while (m_reader.hasItem()) {
        const WebSocketFrameReader::Item item = m_reader.takeItem();
        switch (item.opcode) {
        case WebSocketFrameReader::OpText:
        case WebSocketFrameReader::OpBinary:
            if (m_traffic)
                m_traffic(true, item.payload.size());
            if (!send(m_plain, item.payload.constData(), item.payload.size()))
                return false;
            break;
        case WebSocketFrameReader::OpPing: {
            // The pong returns the ping's payload, copied behind the header room that sendFrame()
            // needs.
            QByteArray pong(WebSocketFrameReader::MaxHeaderSize + item.payload.size(), Qt::Uninitialized);
            memcpy(pong.data() + WebSocketFrameReader::MaxHeaderSize, item.payload.constData(), size_t(item.payload.size()));
            if (!sendFrame(WebSocketFrameReader::OpPong, pong.data() + WebSocketFrameReader::MaxHeaderSize, item.payload.size()))
                return false;
            break;
        }
        case WebSocketFrameReader::OpClose:
            closeFramed(item.closeCode ? item.closeCode : quint16(WebSocketFrameReader::CloseNormal));
            return false;
        default:
            break;
        }
    }
    // Checked after the loop, so messages completed ahead of the broken frame are still delivered.
    if (m_reader.hasError()) {
        qWarning().noquote() << "RelayPump: the peer broke the WebSocket framing:" << m_reader.errorString();
        closeFramed(m_reader.errorCode());
        return false;
    }
    return true;
}

// payload has MaxHeaderSize bytes of room in front of it; a client's payload is masked in place.
bool RelayPump::sendFrame(WebSocketFrameReader::Opcode opcode, char *payload, qint64 size)
{
    char header[WebSocketFrameReader::MaxHeaderSize];
    int headerSize;
    if (m_framing == ClientFrames) {
        // A new key for each frame; header and masking use the same four bytes in memory order, so
        // the machine's byte order does not matter.
        const quint32 key = QRandomGenerator::global()->generate();
        const char *mask = reinterpret_cast<const char *>(&key);
        headerSize = WebSocketFrameReader::writeHeader(header, opcode, size, true, mask);
        WebSocketFrameReader::applyMask(payload, size, mask);
    } else {
        headerSize = WebSocketFrameReader::writeHeader(header, opcode, size, true);
    }
    // The header ends right where the payload begins. For 5 payload bytes a masked header takes 6,
    // so the send starts at payload - 6 and covers 11 bytes.
    memcpy(payload - headerSize, header, size_t(headerSize));
    return send(m_framed, payload - headerSize, headerSize + size);
}

// True means sent or queued, false that the connection is broken. If the kernel takes 600 of 1000
// bytes, the other 400 go to pending.
bool RelayPump::send(Side &to, const char *data, qint64 size)
{
    qint64 done = 0;
    // Behind bytes that wait, new ones wait too: the order on the wire is the order sent.
    while (to.pending.isEmpty() && done < size) {
        // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE, which by
        // default ends the process.
        const ssize_t n = ::send(to.fd, data + done, size_t(size - done), MSG_NOSIGNAL);
        if (n > 0)
            done += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        else
            return false;
    }
    if (done < size)
        to.pending.append(data + done, int(size - done));
    return true;
}

bool RelayPump::flush(Side &to)
{
    // Pending must be emptied first, as send() writes nothing while it holds bytes; what is still
    // not taken is queued again.
    const QByteArray waiting = std::exchange(to.pending, QByteArray());
    return send(to, waiting.constData(), waiting.size());
}

// Best effort and without waiting: the relay ends right after.
void RelayPump::closeFramed(quint16 code)
{
    // Behind pending bytes the close frame would only be queued, and finish() would drop it.
    if (m_framing == Raw || m_framed.fd < 0 || !m_framed.pending.isEmpty())
        return;
    QByteArray payload = WebSocketFrameReader::closePayload(code);
    QByteArray frame(WebSocketFrameReader::MaxHeaderSize + payload.size(), Qt::Uninitialized);
    memcpy(frame.data() + WebSocketFrameReader::MaxHeaderSize, payload.constData(), size_t(payload.size()));
    sendFrame(WebSocketFrameReader::OpClose, frame.data() + WebSocketFrameReader::MaxHeaderSize, payload.size());
}

// Runs on the relay's thread, or on the caller's when start() fails; unsent bytes are dropped, and
// m_done is set once both descriptors are closed.
void RelayPump::finish()
{
    closeFd(m_plain.fd);
    closeFd(m_framed.fd);
    m_plain.pending.clear();
    m_framed.pending.clear();
    m_done = true;
}
