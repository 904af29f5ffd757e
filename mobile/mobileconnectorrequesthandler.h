#ifndef MOBILECONNECTORREQUESTHANDLER_H
#define MOBILECONNECTORREQUESTHANDLER_H

#include "mobilerequesthandler.h"

// The desktop-connector handler (name "worker"). It claims nothing until what it serves is built.
class MobileConnectorRequestHandler : public MobileRequestHandler
{
    Q_OBJECT
public:
    MobileConnectorRequestHandler(MobileProxyServer *server, QObject *parent);

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;
};

#endif
