#ifndef TCPSTREAM_H
#define TCPSTREAM_H

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <functional>

class QObject;
class QSocketNotifier;
class QTcpSocket;

// A connected plain TCP descriptor that its owner reads and writes itself: a read goes straight
// into the owner's buffer (no size query before it, no notifier switched off and on around
// it), a write goes out at once and only what the kernel does not take yet is kept. Used on
// one thread, the one that made it.
class TcpStream
{
public:
    // Takes the descriptor over (made non-blocking, small writes not held back). readable is
    // called while the descriptor has bytes or an end to read and reading is on; wrote when
    // kept bytes have left (some or all); closed once, through the owner's event queue, when the stream
    // ends for whatever reason.
    TcpStream(qintptr descriptor, QObject *owner, std::function<void()> readable, std::function<void()> wrote,
              std::function<void()> closed);
    ~TcpStream();
    TcpStream(const TcpStream &) = delete;
    TcpStream &operator=(const TcpStream &) = delete;

    bool isOpen() const { return m_descriptor >= 0; }
    bool isConnected() const { return m_descriptor >= 0 && !m_closing; }
    // Bytes read (at most size), 0 when none are there now, -1 when the peer has ended or the
    // connection failed: the stream is closed then.
    qint64 read(char *data, qint64 size);
    // Writes what the kernel takes now and keeps the rest for when the descriptor can take more.
    void write(const char *data, qint64 size);
    qint64 bytesToWrite() const { return m_unsent.size() - m_unsentFrom; }
    // Waits at most msecs for the kept bytes to leave; true when none are left.
    bool waitForBytesWritten(int msecs);
    void setReading(bool on);
    // Closes once what was written has left; at once when nothing waits.
    void disconnectFromHost();
    // Closes now; what was not sent is dropped.
    void abort();
    // A socket of the descriptor, with these bytes ahead of what it reads from it, for whoever
    // takes the connection over; the stream lets go of it. Null when the stream is closed.
    QTcpSocket *release(const QByteArray &unread);

    QString peerAddress() const { return m_peerAddress; }
    QString errorString() const { return m_error; }

private:
    void flushKept();
    // Sends what the kernel takes now: the count sent, or -1 once the stream has failed.
    qint64 sendNow(const char *data, qint64 size);
    void fail(int error);
    void closeNow();
    void dropNotifiers();
    void setWriting(bool on);

    int m_descriptor = -1;
    QObject *m_owner;
    std::function<void()> m_readable;
    std::function<void()> m_wrote;
    std::function<void()> m_closed;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QByteArray m_unsent;
    int m_unsentFrom = 0;
    bool m_closing = false;
    QString m_peerAddress;
    QString m_error;
};

#endif
