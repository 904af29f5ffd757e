/*
 * Translates between the pool's message format and Qt signals: outgoing bytes are wrapped in a
 * "SocketData" header, and incoming messages are told apart by their "Action".
 */
#include "socketproxyclient.h"

SocketProxyClient::SocketProxyClient(QObject *parent)
    : ProxyClientBase(parent)
{
}

bool SocketProxyClient::sendSocketData(const QString &socketId, const QByteArray &data)
{
    return sendMessage({{QStringLiteral("Action"), QStringLiteral("SocketData")}, {QStringLiteral("SocketId"), socketId}},
                       data);
}

// An action that is neither of these two is dropped without a signal.
void SocketProxyClient::handleMessage(const QVariantMap &header, const QByteArray &payload)
{
    const QString action = header.value(QStringLiteral("Action")).toString();
    if (action == QLatin1String("StartConnection"))
        emit startConnection(connectionId(), connectionData());
    else if (action == QLatin1String("SocketData"))
        emit socketData(header.value(QStringLiteral("SocketId")).toString(), payload);
}
