#ifndef MOBILEWEBDAVREQUESTHANDLER_H
#define MOBILEWEBDAVREQUESTHANDLER_H

#include "mobilerequesthandler.h"

// The WebDAV handler (name "webdav"): hands WebDAV requests and session downloads to the
// worker that holds the session named in them.
class MobileWebDAVRequestHandler : public MobileRequestHandler
{
    Q_OBJECT
public:
    MobileWebDAVRequestHandler(MobileProxyServer *server, QObject *parent);

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;

    // The session a request names: the second "-" piece of a WebDAV file name, else the query
    // item "sessionId".
    static QString sessionId(const QHttpRequestHeader &header);
};

#endif
