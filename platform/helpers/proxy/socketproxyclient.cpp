/*
 * Turns calls about one relayed connection into messages whose header names an action and a socket
 * id, and turns messages arriving in that form back into one signal each.
 */
#include "socketproxyclient.h"

SocketProxyClient::SocketProxyClient(QObject *parent)
    : ProxyClientBase(parent)
{
}

bool SocketProxyClient::sendSocketData(const QString &socketId, const QByteArray &data)
{
    return sendMessage(dataMessage(socketId), data);
}

QVariantMap SocketProxyClient::dataMessage(const QString &socketId)
{
    return {{QStringLiteral("Action"), QStringLiteral("SocketData")}, {QStringLiteral("SocketId"), socketId}};
}

bool SocketProxyClient::sendSocketClosed(const QString &socketId)
{
    return sendMessage({{QStringLiteral("Action"), QStringLiteral("SocketClosed")}, {QStringLiteral("SocketId"), socketId}});
}

void SocketProxyClient::handleMessage(const QVariantMap &header, const QByteArray &payload)
{
    // The new connection's id and data come from the base class, not from this header, while the
    // other three actions read SocketId from it. An action outside these four is dropped without a
    // signal.
    const QString action = header.value(QStringLiteral("Action")).toString();
    if (action == QLatin1String("StartConnection"))
        emit startConnection(connectionId(), connectionData());
    else if (action == QLatin1String("SocketData"))
        emit socketData(header.value(QStringLiteral("SocketId")).toString(), payload);
    else if (action == QLatin1String("SocketOpen"))
        emit socketOpened(header.value(QStringLiteral("SocketId")).toString());
    else if (action == QLatin1String("SocketClosed"))
        emit socketClosed(header.value(QStringLiteral("SocketId")).toString());
}
