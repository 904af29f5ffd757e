#ifndef SOCKETPROXYPROCESS_H
#define SOCKETPROXYPROCESS_H

#include "proxyserverprocess.h"

// A pooled worker that serves relayed connections: what it sends for a connection
// ("SocketData", "SocketClosed") goes to the server object, which owns the connections.
class SocketProxyProcess : public ProxyServerProcess
{
    Q_OBJECT
public:
    explicit SocketProxyProcess(ProxyServerBase *server, QObject *parent = nullptr);

public slots:
    void handleProcessMessage(const QVariantMap &header, const QByteArray &payload) override;

protected:
    void bytesToWorkerChanged(qint64 left) override;

private:
    bool m_aboveLow = false;
};

#endif
