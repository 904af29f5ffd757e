#ifndef MOBILECONNECTORREQUESTHANDLER_H
#define MOBILECONNECTORREQUESTHANDLER_H

#include "mobilerequesthandler.h"

#include <QList>
#include <QMap>
#include <QPointer>
#include <QVariantMap>

class MobileConnectorWebSocket;

// The desktop-connector handler (name "worker"): accepts connector upgrades and pairs each
// connector with the worker that serves the same user from the same client, telling each side
// when the other goes. A connector pairs only on a non-empty user id and client key that both
// match a worker's logged-in session, or on a non-empty session id of a live worker session.
class MobileConnectorRequestHandler : public MobileRequestHandler
{
    Q_OBJECT
public:
    MobileConnectorRequestHandler(MobileProxyServer *server, QObject *parent);

    // A worker reported its logged-in session {"sessionId", "userId", "clientKey"}; by worker
    // identity.
    void registerProcess(quint64 id, const QVariantMap &session);
    void unregisterProcess(quint64 id);
    QMap<quint64, QVariantMap> registeredProcesses() const;

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;

    // The cipher key shared with connectors for the password exchange (empty: the
    // installation's own key), and how far ahead of our clock a request's time may be.
    void setConnectorKey(const QByteArray &key) { m_connectorKey = key; }
    void setAllowedClockSkew(int seconds) { m_clockSkew = seconds; }
    int connectionCount() const { return m_lstConnections.size(); }
    int pairedCount() const
    {
        int paired = 0;
        for (const Connection &c : m_lstConnections)
            paired += c.pairedWith != 0;
        return paired;
    }

private:
    struct Connection
    {
        QPointer<MobileConnectorWebSocket> socket;
        QString userId;
        QString clientKey;
        QString sessionId;
        quint64 pairedWith = 0;
    };
    struct Process
    {
        quint64 id = 0;
        QString userId;
        QString clientKey;
        QString sessionId;
    };
    // Pairs the first live, matching connector not yet with its worker.
    void connectSocketAndProcess();
    bool matches(const Connection &connection, const Process &process) const;
    void pair(Connection &connection, const Process &process);
    void socketDisconnected(MobileConnectorWebSocket *socket);

    QList<Connection> m_lstConnections;
    QList<Process> m_lstProcesses;
    QByteArray m_connectorKey;
    int m_clockSkew = 300;
};

#endif
