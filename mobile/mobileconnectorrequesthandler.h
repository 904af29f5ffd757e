#ifndef MOBILECONNECTORREQUESTHANDLER_H
#define MOBILECONNECTORREQUESTHANDLER_H

#include "mobilerequesthandler.h"

#include <QMap>
#include <QVariantMap>

// The desktop-connector handler (name "worker"). It claims nothing until what it serves is built.
class MobileConnectorRequestHandler : public MobileRequestHandler
{
    Q_OBJECT
public:
    MobileConnectorRequestHandler(MobileProxyServer *server, QObject *parent);

    // The workers that reported a login, by worker identity; the pairing with desktop
    // connectors reads them.
    void registerProcess(quint64 id, const QVariantMap &session);
    void unregisterProcess(quint64 id);
    QMap<quint64, QVariantMap> registeredProcesses() const;

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;

private:
    QMap<quint64, QVariantMap> m_processes;
};

#endif
