#ifndef DATABASEEVENTPROXYCLIENT_H
#define DATABASEEVENTPROXYCLIENT_H

#include "proxyclientbase.h"

// The worker side of a pool that hands database events to script servers: "DatabaseEvent"
// {"EventId", "Name"} with the event's data, answered by "DatabaseEventDone" {"EventId",
// "Status"}. The application is the object whose scripts serve the events.
class DatabaseEventProxyClient : public ProxyClientBase
{
    Q_OBJECT
public:
    DatabaseEventProxyClient(QObject *application, QObject *parent = nullptr);
    QObject *application() const { return m_application; }
    bool sendEventDone(const QString &eventId, int status);

signals:
    void startConnection(const QString &connectionId);
    void databaseEvent(const QString &eventId, const QString &name, const QByteArray &data);

protected:
    void handleMessage(const QVariantMap &header, const QByteArray &payload) override;

private:
    QObject *m_application;
};

#endif
