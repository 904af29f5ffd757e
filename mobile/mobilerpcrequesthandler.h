#ifndef MOBILERPCREQUESTHANDLER_H
#define MOBILERPCREQUESTHANDLER_H

#include "mobilerequesthandler.h"

#include <QMap>

class QTimer;

// The JSON-RPC and CGI handler (name "rpc"). Requests under "/cgi-bin" each run the worker
// program once, CGI style (MobileRpcProcess); a POST marked "Custom-Handler: rpc" goes to the
// gateway's RPC processor.
//
// A service that can only answer later throws SimpleException(key): the connection is parked
// under that key until sendResponseForKey answers it. A parked call is never left hanging: it
// gets a JSON-RPC error when its time-out passes, when another call is parked under its key,
// or when the gateway goes away.
class MobileRpcRequestHandler : public MobileRequestHandler
{
    Q_OBJECT
public:
    MobileRpcRequestHandler(MobileProxyServer *server, QObject *parent);
    ~MobileRpcRequestHandler() override;

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;
    void sendResponseForKey(const QString &key, const QHttpResponseHeader &header, const QByteArray &body) override;

    // How long one CGI run may take before it is killed and answered 504 (default 30 s).
    void setCgiTimeLimit(int msecs) { m_cgiTimeLimit = msecs; }
    int cgiTimeLimit() const { return m_cgiTimeLimit; }
    // How many /cgi-bin runs may go at once; a request beyond them is answered 503.
    static constexpr int DefaultMaxCgiRuns = 16;
    void setMaxCgiRuns(int count) { m_maxCgiRuns = qMax(1, count); }
    int maxCgiRuns() const { return m_maxCgiRuns; }
    // How long a parked call waits for its answer (default 300 s).
    void setDeferredTimeout(int msecs) { m_deferredTimeout = msecs; }
    int deferredTimeout() const { return m_deferredTimeout; }
    bool isPending(const QString &key) const { return m_pending.contains(key); }
    int pendingCount() const { return m_pending.size(); }

    // The worker's command line for one CGI run: the pool's arguments, "-rpccall", the
    // connection, then the pool's generated arguments with "$TIMESTAMP" and "$THIS" filled in.
    QStringList cgiArguments(const QString &connectionId, const QDateTime &now) const;

private:
    struct Pending
    {
        QString httpSocketId;
        QString requestId;
        QTimer *timer = nullptr;
    };

    void rpcCall(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                 const MobileRequestPath &path);
    void park(const QString &key, const QString &httpSocketId, const QString &requestId);
    void answerPendingWithError(const Pending &pending, int code, const QString &message);
    void dropSocket(const QString &httpSocketId);
    // Runs that still answer someone.
    int runningCgi() const;
    // An empty answer of the gateway with that status and, when named, one header more.
    void refuse(int status, const QString &reason, const QString &httpSocketId, const QPair<QString, QString> &extra = {});

    QMap<QString, Pending> m_pending;
    int m_cgiTimeLimit = 30000;
    int m_maxCgiRuns = DefaultMaxCgiRuns;
    int m_deferredTimeout = 300000;
};

#endif
