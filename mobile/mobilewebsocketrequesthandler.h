#ifndef MOBILEWEBSOCKETREQUESTHANDLER_H
#define MOBILEWEBSOCKETREQUESTHANDLER_H

#include "mobilerequesthandler.h"
#include "quvsqlproxysessioninterface.h"

#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>

#include <mutex>

class MobileWebSocket;
class ThreadPool;

// The WebSocket handler (name "websocket"): an upgrade asking for the SQL proxy becomes a
// proxied database connection on a thread of its own pool, any other upgrade a browser session
// handed to a worker, or kept until one is ready. It also counts proxied connections per user
// session against the firewall settings' limits.
class MobileWebSocketRequestHandler : public MobileRequestHandler, public QUVSqlProxySessionInterface
{
    Q_OBJECT
public:
    // What an upgrade request says about the session it belongs to.
    struct Upgrade
    {
        QString sessionId;
        QString signaturePin;
        QString key;
        bool fixed = false;
        QString locale;
    };

    MobileWebSocketRequestHandler(MobileProxyServer *server, QObject *parent);
    ~MobileWebSocketRequestHandler() override;

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;
    bool useReadyProcess(ProxyServerProcess *process) override;
    void discardPendingConnections() override;
    bool checkForSession(const QString &socketId, const QString &sessionId) override;

    void setMaxProxySessions(int count);
    void setMaxConnectionsPerProxySession(int count);
    int pendingCount() const { return m_pending.size(); }
    // Proxied connections counted now, and the sessions that hold them.
    int countedConnections() const;
    int countedSessions() const;

    static Upgrade readUpgrade(const QHttpRequestHeader &header);
    // The id of a proxied connection: SHA-1 of the time, the process id and a number unique to
    // the connection's object while it lives.
    static QString proxySocketId(const QDateTime &time, qint64 pid, quintptr object);

public slots:
    void sqlSocketError(const QString &id, const QString &error);
    void sqlSocketData(const QString &id, const QVariant &data);
    void sqlSocketClosed(const QString &id);

private:
    struct Pending
    {
        QPointer<MobileWebSocket> socket;
        QString key;
        QString locale;
        QString protocol;
    };
    void sqlProxyUpgrade(const QHttpRequestHeader &header, const QString &httpSocketId);
    void browserUpgrade(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                        const Upgrade &upgrade);
    void refuse(const QString &httpSocketId);
    static void sendLoginError(MobileWebSocket *socket, const char *key);

    ThreadPool *m_sqlProxyPool;
    QList<Pending> m_pending;
    // Taken by the SQL-proxy threads too: a standard lock, whose order ThreadSanitizer sees.
    mutable std::mutex m_lock;
    int m_iMaxProxySessions = 0;
    int m_iMaxConnectionsPerProxySession = 0;
    QMap<QString, QString> m_mapSessions;
    QMap<QString, int> m_mapSessionConnections;
};

#endif
