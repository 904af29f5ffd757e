#ifndef SOCKETPROXYSERVER_H
#define SOCKETPROXYSERVER_H

#include "proxyserverbase.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QSet>

class QTcpServer;
class QTimer;
class RelayConnection;

// A pool of workers behind a plain TCP listener. Each accepted connection is given to the
// ready worker with the fewest open connections and relayed over that worker's message
// channel ("SocketOpen", "SocketData", "SocketClosed"); the connection itself stays here, so a
// worker that ends takes only its own connections with it. A client that shuts its sending
// side before the worker answered all its bytes still gets the answer: the connection ends
// HalfCloseQuiet after the answer's last bytes, when the worker ends it, or when no answer
// comes within halfCloseLinger. Either way the worker hears "SocketClosed" when it ends.
// A connection whose client does not take what the worker sends holds back only itself: it is
// not read until it has taken its bytes, its worker serves the others meanwhile, and once it
// has taken nothing for the idle time it is closed.
class SocketProxyServer : public ProxyServerBase
{
    Q_OBJECT
public:
    // Connections that wait for a ready worker; more are closed at once.
    static constexpr int MaxWaitingConnections = 1000;
    // Back-pressure: above the high mark of bytes on their way to a worker its connections are
    // not read, and a connection holding that many bytes its client has not taken is not read
    // either; each goes on below the low mark. What the worker sends to such a connection
    // meanwhile (its answers to what it had) is kept up to MaxUnsent; a connection past that
    // is closed.
    static constexpr qint64 HighWater = 1024 * 1024;
    static constexpr qint64 LowWater = 256 * 1024;
    static constexpr qint64 MaxUnsent = 16 * HighWater;
    static constexpr qint64 ReadChunk = 64 * 1024;
    static constexpr int DefaultHalfCloseLinger = 30000;
    static constexpr int HalfCloseQuiet = 1000;
    static constexpr int DefaultIdleTimeout = 120000;

    explicit SocketProxyServer(QObject *parent = nullptr);
    ~SocketProxyServer() override;

    ProxyServerProcess *createProcess() override;

    void setPort(int port, const QHostAddress &address = QHostAddress::Any);
    int port() const { return m_port; }
    QHostAddress address() const { return m_address; }
    // Listens on the port set before; false with the reason in errorString.
    bool startListen(QString *errorString = nullptr);
    // Closes the listener and every connection and ends the pool.
    void stop();
    bool isListening() const;
    // How long a connection whose client has shut its sending side waits for an answer.
    void setHalfCloseLinger(int msecs) { m_halfCloseLinger = msecs; }
    // How long a connection with bytes waiting for its client, here or in the kernel, may take
    // none before it is reset; 0 keeps it as long as the client stays connected.
    void setIdleTimeout(int msecs);
    int idleTimeout() const { return m_idleTimeout; }
    // Connections handed to a worker and not yet closed.
    int connectionCount() const { return m_relays.size(); }
    // Bytes this side holds for relayed connections: unsent to clients, unread from them, and
    // on their way to workers.
    qint64 bytesHeld() const;

protected:
    void customEvent(QEvent *event) override;

private:
    struct Relay
    {
        RelayConnection *socket = nullptr;
        quint64 worker = 0;
        QTimer *linger = nullptr; // set once the client has shut its sending side
        // Pieces relayed to the worker that it has not answered yet; a worker answers each
        // piece with one message or with none.
        int unanswered = 0;
        // The client holds more unsent bytes than the high mark: it is not read meanwhile.
        bool backlogged = false;
        // When the client last took bytes, or when bytes began to wait for it.
        qint64 lastTaken = 0;
        // Bytes held for the client here and in the kernel at the last look, and those written
        // since: a look that finds fewer shows that the client took some.
        qint64 held = 0;
    };
    // How a relay's connection ends: once what was written has gone out, at once, or at once
    // with a reset, for a client that takes nothing and would never reach a plain end.
    enum class Ending { AfterWritten, Now, Reset };
    void acceptConnections();
    bool dispatch(RelayConnection *socket);
    void dispatchWaiting();
    void closeWaiting();
    void readClient(const QString &socketId);
    void clientClosed(const QString &socketId);
    void clientHalfClosed(const QString &socketId);
    void relayFromWorker(quint64 worker, const QVariantMap &data);
    void dropWorkerConnections(quint64 worker);
    void dropRelay(const QString &socketId, Ending ending);
    // Posts one channel message to the worker while it is still in the pool.
    // counted: bytes already added to the worker's count of bytes on their way.
    bool postToWorker(quint64 worker, const QVariantMap &header, const QByteArray &payload, qint64 counted = 0);
    void workerDrained(quint64 worker);
    void clientTookBytes(const QString &socketId);
    // False when the connection was closed for holding too much.
    bool writeToClient(const QString &socketId, Relay &relay, const QByteArray &bytes);
    void closeIdleClients();

    QTcpServer *m_tcp;
    int m_port = 0;
    QHostAddress m_address = QHostAddress::Any;
    quint64 m_lastSocketId = 0;
    QHash<QString, Relay> m_relays;
    QHash<quint64, int> m_openPerWorker;
    int m_halfCloseLinger = DefaultHalfCloseLinger;
    int m_idleTimeout = DefaultIdleTimeout;
    QElapsedTimer m_clock;
    // Runs while some connection may hold bytes its client has not taken.
    QTimer *m_idleCheck;
    QList<RelayConnection *> m_waiting;
    QSet<QString> m_unread; // connections not read while their worker catches up
};

#endif
