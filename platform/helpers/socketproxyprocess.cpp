/*
 * Sorts a worker's messages: those about relayed sockets are posted to the server as RelayData
 * events, and the rest go to the base class.
 */
#include "socketproxyprocess.h"

#include "proxyserverevent.h"

SocketProxyProcess::SocketProxyProcess(ProxyServerBase *server, QObject *parent)
    : ProxyServerProcess(server, parent)
{
}

// Both socket actions become the same event, told apart by "closed"; a payload that arrives with
// "SocketClosed" is passed on too, so the server can write it before closing.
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
