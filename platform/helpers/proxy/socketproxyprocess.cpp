#include "socketproxyprocess.h"

#include "proxyserverevent.h"
#include "socketproxyserver.h"

SocketProxyProcess::SocketProxyProcess(ProxyServerBase *server, QObject *parent)
    : ProxyServerProcess(server, parent)
{
}

void SocketProxyProcess::bytesToWorkerChanged(qint64 left)
{
    // The server stops reading this worker's connections above its high mark; it hears when
    // the channel has taken enough to go on.
    if (left > SocketProxyServer::LowWater) {
        m_aboveLow = true;
        return;
    }
    if (!m_aboveLow)
        return;
    m_aboveLow = false;
    postToServer(new ProxyServerEvent(ProxyServerEvent::RelayData, id(), pid(), QVariantMap{{QStringLiteral("drained"), true}}));
}

void SocketProxyProcess::handleProcessMessage(const QVariantMap &header, const QByteArray &payload)
{
    const QString action = header.value(QStringLiteral("Action")).toString();
    const bool closed = action == QLatin1String("SocketClosed");
    if (!closed && action != QLatin1String("SocketData")) {
        ProxyServerProcess::handleProcessMessage(header, payload);
        return;
    }
    // The server checks that the connection is this worker's before it touches it.
    postToServer(new ProxyServerEvent(ProxyServerEvent::RelayData, id(), pid(),
                                      QVariantMap{{QStringLiteral("socket"), header.value(QStringLiteral("SocketId"))},
                                                  {QStringLiteral("data"), payload},
                                                  {QStringLiteral("closed"), closed}}));
}
