#ifndef MOBILE2FAREQUESTHANDLER_H
#define MOBILE2FAREQUESTHANDLER_H

#include "mobilerequesthandler.h"

// The two-factor login handler (name "2FA"). It claims nothing until what it serves is built.
class Mobile2FARequestHandler : public MobileRequestHandler
{
    Q_OBJECT
public:
    Mobile2FARequestHandler(MobileProxyServer *server, QObject *parent);

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;
};

#endif
