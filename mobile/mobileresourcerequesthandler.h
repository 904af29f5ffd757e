#ifndef MOBILERESOURCEREQUESTHANDLER_H
#define MOBILERESOURCEREQUESTHANDLER_H

#include "mobilerequesthandler.h"

#include <QMap>
#include <QVariantMap>

// The resource handler (name "resource"). It claims nothing until what it serves is built.
class MobileResourceRequestHandler : public MobileRequestHandler
{
    Q_OBJECT
public:
    MobileResourceRequestHandler(MobileProxyServer *server, QObject *parent);

    void setDefaultLanguage(const QString &language);
    QString defaultLanguage() const;

    // Resources the session's worker registered, kept by session id for serving them.
    void setScriptProjectResources(const QString &sessionId, const QVariantMap &resources);
    void setPluginResources(const QString &sessionId, const QVariantMap &resources);
    void registerPocessResources(const QString &sessionId, const QVariantMap &resources);
    QVariantMap scriptProjectResources(const QString &sessionId) const;
    QVariantMap pluginResources(const QString &sessionId) const;
    QVariantMap processResources(const QString &sessionId) const;

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;

private:
    QString m_defaultLanguage;
    QMap<QString, QVariantMap> m_scriptProjectResources;
    QMap<QString, QVariantMap> m_pluginResources;
    QMap<QString, QVariantMap> m_processResources;
};

#endif
