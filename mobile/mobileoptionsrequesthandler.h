#ifndef MOBILEOPTIONSREQUESTHANDLER_H
#define MOBILEOPTIONSREQUESTHANDLER_H

#include "mobilerequesthandler.h"

#include <QHostAddress>
#include <QList>

// The options handler (name "options"): CORS pre-flights, and the registration of the agency
// endpoint environment.
class MobileOptionsRequestHandler : public MobileRequestHandler
{
    Q_OBJECT
public:
    MobileOptionsRequestHandler(MobileProxyServer *server, QObject *parent);

    // Peers besides loopback that may register the endpoint; none unless listed.
    void setRegisterEndpointPeers(const QList<QHostAddress> &peers) { m_registerPeers = peers; }

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;

private:
    static bool isRegistration(const QHttpRequestHeader &header);
    bool mayRegister(const QString &httpSocketId, const QHttpRequestHeader &header) const;

    QList<QHostAddress> m_registerPeers;
};

#endif
