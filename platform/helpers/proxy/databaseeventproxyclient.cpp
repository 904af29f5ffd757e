/*
 * Turns a pool's incoming messages into signals by their "Action" and sends the result of an event
 * back under its id. Whoever receives databaseEvent must keep the event id until it calls
 * sendEventDone.
 */
#include "databaseeventproxyclient.h"

DatabaseEventProxyClient::DatabaseEventProxyClient(QObject *application, QObject *parent)
    : ProxyClientBase(parent)
    , m_application(application)
{
}

bool DatabaseEventProxyClient::sendEventDone(const QString &eventId, int status)
{
    return sendMessage({{QStringLiteral("Action"), QStringLiteral("DatabaseEventDone")},
                        {QStringLiteral("EventId"), eventId},
                        {QStringLiteral("Status"), status}});
}

// Messages with another action are dropped without a trace.
void DatabaseEventProxyClient::handleMessage(const QVariantMap &header, const QByteArray &payload)
{
    const QString action = header.value(QStringLiteral("Action")).toString();
    if (action == QLatin1String("StartConnection"))
        emit startConnection(connectionId());
    else if (action == QLatin1String("DatabaseEvent"))
        emit databaseEvent(header.value(QStringLiteral("EventId")).toString(),
                           header.value(QStringLiteral("Name")).toString(), payload);
}
