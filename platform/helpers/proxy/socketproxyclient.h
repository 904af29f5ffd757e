#ifndef SOCKETPROXYCLIENT_H
#define SOCKETPROXYCLIENT_H

#include "proxyclientbase.h"

// The worker side of a pool that relays whole connections: the pool's "StartConnection"
// carries a data map ("ConnectionId", "ProtocolName", ...) beside the connection id, and each
// relayed connection's bytes travel as "SocketData" {"SocketId"} in both directions. A pool
// that relays raw connections announces each with "SocketOpen" {"SocketId"}, and either side
// ends one with "SocketClosed" {"SocketId"}.
class SocketProxyClient : public ProxyClientBase
{
    Q_OBJECT
public:
    explicit SocketProxyClient(QObject *parent = nullptr);
    bool sendSocketData(const QString &socketId, const QByteArray &data);
    // The header of the "SocketData" message that carries bytes of that connection.
    static QVariantMap dataMessage(const QString &socketId);
    bool sendSocketClosed(const QString &socketId);

signals:
    void startConnection(const QString &connectionId, const QVariantMap &data);
    void socketData(const QString &socketId, const QByteArray &data);
    void socketOpened(const QString &socketId);
    void socketClosed(const QString &socketId);

protected:
    void handleMessage(const QVariantMap &header, const QByteArray &payload) override;
};

#endif
