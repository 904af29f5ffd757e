#ifndef MOBILERESOURCEREQUESTHANDLER_H
#define MOBILERESOURCEREQUESTHANDLER_H

#include "mobilerequesthandler.h"

// The resource handler (name "resource"). It claims nothing until what it serves is built.
class MobileResourceRequestHandler : public MobileRequestHandler
{
    Q_OBJECT
public:
    MobileResourceRequestHandler(MobileProxyServer *server, QObject *parent);

    void setDefaultLanguage(const QString &language);
    QString defaultLanguage() const;

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;

private:
    QString m_defaultLanguage;
};

#endif
