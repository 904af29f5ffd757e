#ifndef QUV_SCRIPTDATABASEEVENTSERVER_H
#define QUV_SCRIPTDATABASEEVENTSERVER_H

#include "scriptserverbase.h"

#include <QPointer>

#include "databaseeventproxyclient.h"

// The database-event server of a client program: the pool hands it database events, each
// served by the script service registered for the event's name and answered with its status
// (404 when no service is registered).
class ScriptDatabaseEventServer : public ScriptServerBase
{
    Q_OBJECT
public:
    explicit ScriptDatabaseEventServer(QObject *parent = nullptr);
    void setListener(DatabaseEventProxyClient *client);
    DatabaseEventProxyClient *listener() const { return m_listener; }

private:
    QPointer<DatabaseEventProxyClient> m_listener;
};

#endif
