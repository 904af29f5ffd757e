#ifndef SOCKETSTREAM_H
#define SOCKETSTREAM_H

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <functional>

class QObject;
class QSocketNotifier;
class QTcpSocket;

// A connected stream socket (TCP or Unix) that its owner reads and writes itself: a read goes
// straight into the owner's buffer (no size query before it, no notifier switched off and on
// around it), a write goes out at once and only what the kernel does not take yet is kept. Used
// on one thread, the one that made it.
class SocketStream
{
public:
    enum Option {
        NoOptions = 0,
        // The end of the peer's bytes ends only the reading: what this side writes still goes
        // out, for a peer that shut its sending side and waits for the answer. Without it that
        // end closes the stream. Closing sends the end of this side's bytes before the close.
        HalfClose = 0x1,
        // Small writes leave at once instead of being coalesced (TCP only).
        NoDelay = 0x2,
    };

    // Takes the descriptor over (made non-blocking). readable is called while the descriptor
    // has bytes or an end to read and reading is on; wrote when kept bytes have left (some or
    // all); closed once, through the owner's event queue, when the stream ends for whatever
    // reason.
    SocketStream(qintptr descriptor, QObject *owner, std::function<void()> readable, std::function<void()> wrote,
                 std::function<void()> closed, int options = NoOptions);
    ~SocketStream();
    SocketStream(const SocketStream &) = delete;
    SocketStream &operator=(const SocketStream &) = delete;

    bool isOpen() const { return m_descriptor >= 0; }
    bool isConnected() const { return m_descriptor >= 0 && !m_closing; }
    bool isClosing() const { return m_closing; }
    // Bytes read (at most size), 0 when none are there now, -1 when the peer has ended or the
    // connection failed: the stream is closed then; with HalfClose only the reading has ended
    // (isReadClosed), and a reset shows when a write fails.
    qint64 read(char *data, qint64 size);
    bool isReadClosed() const { return m_readClosed; }
    // What the kernel has now, at most max bytes (read in pieces of ReadPiece until one comes
    // short); the bytes read before the stream ended are returned too.
    static constexpr qint64 ReadPiece = 64 * 1024;
    QByteArray readAll(qint64 max = 1024 * 1024);
    // Writes what the kernel takes now and keeps the rest for when the descriptor can take more.
    void write(const char *data, qint64 size);
    qint64 bytesToWrite() const { return m_unsent.size() - m_unsentFrom; }
    // What the kernel holds of what was written: not sent yet, or sent and not acknowledged by
    // the peer; 0 when the stream is closed.
    qint64 bytesInKernel() const;
    // Waits at most msecs for the kept bytes to leave; true when none are left.
    bool waitForBytesWritten(int msecs);
    // Off, the kernel holds what the peer sends and the peer is held back. Stays off once the
    // reading has ended.
    void setReading(bool on);
    // Closes once what was written has left; at once when nothing waits.
    void disconnectFromHost();
    // Closes now; what was not sent is dropped.
    void abort();
    // Closes now with a reset: what the kernel still holds is dropped too, and the peer learns
    // of the end at once, even one that reads nothing.
    void reset();
    // A socket of the descriptor, with these bytes ahead of what it reads from it, for whoever
    // takes the connection over; the stream lets go of it. Null when the stream is closed.
    QTcpSocket *release(const QByteArray &unread);

    QString peerAddress() const { return m_peerAddress; }
    QString errorString() const { return m_error; }

private:
    qint64 readEnded(int error);
    void flushKept();
    // Sends what the kernel takes now: the count sent, or -1 once the stream has failed.
    qint64 sendNow(const char *data, qint64 size);
    void fail(int error);
    // endFirst: a half-closing stream sends the end of its bytes before the close.
    void closeNow(bool endFirst = true);
    void dropNotifiers();
    void setWriting(bool on);

    int m_descriptor = -1;
    int m_options;
    QObject *m_owner;
    std::function<void()> m_readable;
    std::function<void()> m_wrote;
    std::function<void()> m_closed;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QByteArray m_unsent;
    int m_unsentFrom = 0;
    bool m_closing = false;
    bool m_readClosed = false;
    QString m_peerAddress;
    QString m_error;
};

#endif
