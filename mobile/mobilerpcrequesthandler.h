#ifndef MOBILERPCREQUESTHANDLER_H
#define MOBILERPCREQUESTHANDLER_H

#include "mobilerequesthandler.h"

// The JSON-RPC and CGI handler (name "rpc"). Requests under "/cgi-bin" each run the worker
// program once, CGI style (MobileRpcProcess).
class MobileRpcRequestHandler : public MobileRequestHandler
{
    Q_OBJECT
public:
    MobileRpcRequestHandler(MobileProxyServer *server, QObject *parent);

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;

    // How long one CGI run may take before it is killed and answered 504 (default 30 s).
    void setCgiTimeLimit(int msecs) { m_cgiTimeLimit = msecs; }
    int cgiTimeLimit() const { return m_cgiTimeLimit; }

    // The worker's command line for one CGI run: the pool's arguments, "-rpccall", the
    // connection, then the pool's generated arguments with "$TIMESTAMP" and "$THIS" filled in.
    QStringList cgiArguments(const QString &connectionId, const QDateTime &now) const;

private:
    void rpcCall(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                 const MobileRequestPath &path);

    int m_cgiTimeLimit = 30000;
};

#endif
