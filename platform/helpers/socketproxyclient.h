#ifndef SOCKETPROXYCLIENT_H
#define SOCKETPROXYCLIENT_H

#include "proxyclientbase.h"

// The worker side of a pool that relays whole connections: the pool's "StartConnection"
// carries a data map ("ConnectionId", "ProtocolName", ...) beside the connection id, and each
// relayed connection's bytes travel as "SocketData" {"SocketId"} in both directions.
class SocketProxyClient : public ProxyClientBase
{
    Q_OBJECT
public:
    explicit SocketProxyClient(QObject *parent = nullptr);
    bool sendSocketData(const QString &socketId, const QByteArray &data);

signals:
    void startConnection(const QString &connectionId, const QVariantMap &data);
    void socketData(const QString &socketId, const QByteArray &data);

protected:
    void handleMessage(const QVariantMap &header, const QByteArray &payload) override;
};

#endif
