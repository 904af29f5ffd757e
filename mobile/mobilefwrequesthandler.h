#ifndef MOBILEFWREQUESTHANDLER_H
#define MOBILEFWREQUESTHANDLER_H

#include "mobilerequesthandler.h"

// The firewall channel handler (name "fw"): it recognises GETs under "/fw" and upgrades to the
// firewall subprotocol, and answers nothing. The gateway does not register it.
class MobileFwRequestHandler : public MobileRequestHandler
{
    Q_OBJECT
public:
    MobileFwRequestHandler(MobileProxyServer *server, QObject *parent);

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;
};

#endif
