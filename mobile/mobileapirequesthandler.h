#ifndef MOBILEAPIREQUESTHANDLER_H
#define MOBILEAPIREQUESTHANDLER_H

#include "mobilerequesthandler.h"

#include <QList>
#include <QPointer>

class MobileWebSocket;

// The web API handler. While the web API is switched off (function bit 2) it answers GET
// requests under "/api" with the gateway's not-found answer; the API itself is served by the
// web API's own requests and sockets.
class MobileApiRequestHandler : public MobileRequestHandler
{
    Q_OBJECT
public:
    MobileApiRequestHandler(MobileProxyServer *server, QObject *parent);

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;

    // A web API socket that no worker could take yet waits here for the next ready one; more
    // workers are started while fewer are starting than sockets wait.
    void addPendingSocket(MobileWebSocket *socket, const QString &sessionId);
    int pendingCount() const;
    bool useReadyProcess(ProxyServerProcess *process) override;

private:
    struct Pending
    {
        QPointer<MobileWebSocket> socket;
        QString sessionId;
    };
    QList<Pending> m_pending;
};

#endif
