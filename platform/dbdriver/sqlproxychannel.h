#ifndef QUV_SQLPROXYCHANNEL_H
#define QUV_SQLPROXYCHANNEL_H

#include "websocketframe.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class RelayPump;
class QTcpServer;
class QTcpSocket;

// One database connection carried through the SQL proxy: a listener on the loopback address
// that the Qt SQL driver connects to, and the set-up channel to the proxy, between which the
// bytes are relayed. Lives on the proxy client's relay thread, since the Qt drivers block
// their own thread while they wait for the database; once the Qt connection is attached over
// plain TCP, a RelayPump thread of the channel's own carries the bytes. Made by
// SqlProxyClient; it ends (and emits disconnected once) when either side goes away, and
// deletes itself once it has ended and its taker has called release, so the taker's pointer
// stays good until then.
class SqlProxyChannel : public QObject
{
    Q_OBJECT
public:
    // Takes over both objects; upstream has finished its set-up with the proxy. Over the
    // WebSocket transport (framed) every upstream message is a WebSocket frame.
    SqlProxyChannel(QTcpSocket *upstream, QTcpServer *listener, bool framed = false);

    // One binary message as a client sends it: masked with a fresh key.
    static QByteArray clientFrame(const QByteArray &payload,
                                  WebSocketFrameReader::Opcode opcode = WebSocketFrameReader::OpBinary);
    ~SqlProxyChannel() override;

    // Loopback port the Qt connection must go to.
    quint16 localPort() const { return m_localPort; }

    // Thread-safe: the taker no longer uses its pointer.
    void release();
    // Thread-safe: the channel has ended.
    bool hasEnded() const;

    // Thread-safe: relays an already accepted connection (a socket descriptor) instead of the
    // one the listener would accept, for a taker that holds the connection itself; the
    // listener closes. Refused (the descriptor closed) when the channel carries one already.
    void adoptLocal(qintptr descriptor);

    Q_INVOKABLE void setReverseConnectionEnabled(bool on);
    bool reverseConnectionEnabled() const { return m_reverse; }

signals:
    void disconnected();

public slots:
    // This client offers no reverse connections: the answer is always port 0, not enabled.
    void reverseConnectionPort(uint16_t *port, std::atomic_bool *enabled);
    // Ends the channel; safe to call more than once.
    void close();

private slots:
    void start();
    void acceptLocal();
    void takeLocal(qintptr descriptor);
    void readUpstream();
    void readLocal();

private:
    void attachLocal(QTcpSocket *socket);
    bool goDirect();
    void upstreamBytes(const char *data, qint64 size);
    void toLocal(const char *data, qint64 size);
    void toUpstream(const QByteArray &bytes);

    QTcpSocket *m_upstream;
    QTcpServer *m_listener;
    QPointer<QTcpSocket> m_local;
    quint16 m_localPort = 0;
    bool m_framed = false;
    WebSocketFrameReader m_frames{false};
    bool m_reverse = false;
    // The relay of both descriptors once attached (plain TCP).
    std::unique_ptr<RelayPump> m_pump;
    // A standard lock, whose order ThreadSanitizer sees (a waiting QMutex waits in Qt's code).
    mutable std::mutex m_lock;
    bool m_ended = false;
    bool m_released = false;

    friend class SqlProxyClient;
};

#endif
