#ifndef RELAYEND_H
#define RELAYEND_H

#include <QByteArray>

#include <functional>

class QAbstractSocket;
class QSocketNotifier;

// One side of a byte relay, worked on the bare descriptor of a connected plain TCP socket: one
// receive and one send per message, where the socket classes add buffer copies, a size query
// per read, notifier toggles and signals to every message of a round trip. Lives on the thread
// of the relay that owns it, which deletes it with itself, never from one of its callbacks.
class RelayEnd
{
public:
    // The most a relay reads from one side per wake-up.
    static constexpr int Chunk = 64 * 1024;

    // Whether take would succeed short of running out of descriptors: a connected socket that
    // is not TLS and has nothing left to write.
    static bool canTake(QAbstractSocket *socket);
    // Takes over the connection: the end works on a duplicate of the descriptor and the socket
    // is aborted, which closes only its own (no signal of it reaches its receivers' slots that
    // were disconnected first). What the socket had read already is appended to early.
    // nullptr, the socket untouched, when it cannot be taken.
    static RelayEnd *take(QAbstractSocket *socket, QByteArray *early);
    ~RelayEnd();
    RelayEnd(const RelayEnd &) = delete;
    RelayEnd &operator=(const RelayEnd &) = delete;

    // Called when bytes (or the peer's close) wait to be received.
    void onReadyRead(std::function<void()> callback) { m_readyRead = std::move(callback); }
    // Called when every waiting byte went out.
    void onDrained(std::function<void()> callback) { m_drained = std::move(callback); }

    bool isOpen() const { return m_fd >= 0; }
    // At most size bytes: their count, 0 when there are none now, -1 when the peer closed or
    // the connection failed (the end is closed then).
    qint64 receive(char *buffer, qint64 size);
    // Sends the bytes behind any still waiting; what the kernel does not take waits and goes
    // out once it does (then the drained callback). False when the connection failed (the end is closed).
    bool send(const char *data, qint64 size);
    qint64 pending() const { return m_pending.size(); }
    // Off, the ready-read callback is not called: a relay stops reading one side while the other side
    // holds bytes it has not taken, so neither buffers more than one read.
    void setReading(bool on);
    // Closes the descriptor; bytes still waiting are dropped.
    void close();

private:
    explicit RelayEnd(int fd);
    void writable();

    int m_fd;
    QSocketNotifier *m_read;
    QSocketNotifier *m_write;
    QByteArray m_pending;
    std::function<void()> m_readyRead;
    std::function<void()> m_drained;
};

#endif
