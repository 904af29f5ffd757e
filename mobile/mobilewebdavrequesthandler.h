#ifndef MOBILEWEBDAVREQUESTHANDLER_H
#define MOBILEWEBDAVREQUESTHANDLER_H

#include "mobilerequesthandler.h"

// The WebDAV handler (name "webdav"). It claims nothing until what it serves is built.
class MobileWebDAVRequestHandler : public MobileRequestHandler
{
    Q_OBJECT
public:
    MobileWebDAVRequestHandler(MobileProxyServer *server, QObject *parent);

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;
};

#endif
