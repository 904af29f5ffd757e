#ifndef MOBILEOPTIONSREQUESTHANDLER_H
#define MOBILEOPTIONSREQUESTHANDLER_H

#include "mobilerequesthandler.h"

// The options (CORS pre-flight) handler (name "options"). It claims nothing until what it serves is built.
class MobileOptionsRequestHandler : public MobileRequestHandler
{
    Q_OBJECT
public:
    MobileOptionsRequestHandler(MobileProxyServer *server, QObject *parent);

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;
};

#endif
