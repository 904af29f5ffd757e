#ifndef QUV_TEST_FLOODCLIENT_H
#define QUV_TEST_FLOODCLIENT_H

// A client that sends and never reads, on a plain descriptor of its own: nothing of what
// comes back is taken in by the test's side (its kernel holds a small window of it), and what
// the server did to the connection is seen through poll. Waits run the test's event loop, so
// a server in the test's own process goes on meanwhile.

#include <QByteArray>
#include <QElapsedTimer>
#include <QtTest>

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

class FloodClient
{
public:
    FloodClient() = default;
    ~FloodClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FloodClient(const FloodClient &) = delete;
    FloodClient &operator=(const FloodClient &) = delete;

    bool connectTo(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        // Set before connecting: the window stays this small instead of growing to megabytes.
        const int window = 64 * 1024;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return false;
        return ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK) == 0;
    }

    // Sends unit after unit until total bytes have gone or the server has taken nothing for
    // quietMsecs (0: what the kernel takes now); the bytes sent.
    qint64 flood(const QByteArray &unit, qint64 total, int quietMsecs)
    {
        QElapsedTimer quiet;
        quiet.start();
        qint64 offset = m_sent % unit.size();
        while (m_sent < total) {
            const qint64 n = ::send(m_fd, unit.constData() + offset, size_t(qMin(unit.size() - offset, total - m_sent)),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                m_sent += n;
                offset = (offset + n) % unit.size();
                quiet.restart();
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                break;
            if (quiet.elapsed() >= quietMsecs)
                break;
            QTest::qWait(5);
        }
        return m_sent;
    }
    qint64 sent() const { return m_sent; }

    // Bytes that came back and wait unread in this side's kernel.
    int waiting() const
    {
        int n = 0;
        return ::ioctl(m_fd, FIONREAD, &n) == 0 ? n : -1;
    }
    // Waits until nothing more comes back for quietMsecs, at most msecs: the server holds what
    // it has for this client.
    bool settle(int quietMsecs, int msecs)
    {
        QElapsedTimer all;
        all.start();
        QElapsedTimer quiet;
        quiet.start();
        int last = waiting();
        while (all.elapsed() < msecs) {
            QTest::qWait(20);
            const int now = waiting();
            if (now != last) {
                last = now;
                quiet.restart();
            } else if (quiet.elapsed() >= quietMsecs && now > 0) {
                return true;
            }
        }
        return false;
    }
    // The server has closed or reset the connection.
    bool hungUp() const
    {
        pollfd p{m_fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }

private:
    int m_fd = -1;
    qint64 m_sent = 0;
};

#endif
