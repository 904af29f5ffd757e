#ifndef MOBILERPCREQUESTHANDLER_H
#define MOBILERPCREQUESTHANDLER_H

#include "mobilerequesthandler.h"

// The JSON-RPC handler (name "rpc"). It claims nothing until what it serves is built.
class MobileRpcRequestHandler : public MobileRequestHandler
{
    Q_OBJECT
public:
    MobileRpcRequestHandler(MobileProxyServer *server, QObject *parent);

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;
};

#endif
