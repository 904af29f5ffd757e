/*
 * Answers each database event of the current listener with status 404 and then counts it as
 * served.
 */
#include "scriptdatabaseeventserver.h"

#include "databaseeventproxyclient.h"

#include <QtDebug>

ScriptDatabaseEventServer::ScriptDatabaseEventServer(QObject *parent)
    : ScriptServerBase(parent)
{
}

void ScriptDatabaseEventServer::setListener(DatabaseEventProxyClient *client)
{
    // Without this, events of the former client would still reach the handler, which answers
    // through m_listener, by then the new client.
    if (m_listener)
        disconnect(m_listener, nullptr, this, nullptr);
    m_listener = client;
    // A null client just detaches the old one.
    if (!client)
        return;
    connect(client, &DatabaseEventProxyClient::databaseEvent, this,
            [this](const QString &eventId, const QString &name, const QByteArray &) {
                // No script service is registered with this program for any event.
                qDebug().noquote() << "ScriptDatabaseEventServer: event " + name + " has no script service";
                m_listener->sendEventDone(eventId, 404);
                served();
            });
    watchPool(client);
    startIdleTimer();
}
