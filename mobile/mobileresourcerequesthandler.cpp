#include "mobileresourcerequesthandler.h"

#include "mobilelog.h"

#include <QDebug>

MobileResourceRequestHandler::MobileResourceRequestHandler(MobileProxyServer *server, QObject *parent)
    : MobileRequestHandler(server, parent)
{
    m_name = QStringLiteral("resource");
}

void MobileResourceRequestHandler::setDefaultLanguage(const QString &language)
{
    qCDebug(lcGateway).noquote() << "MobileResourceRequestHandler::setDefaultLanguage: " + language;
    m_defaultLanguage = language;
}

QString MobileResourceRequestHandler::defaultLanguage() const
{
    return m_defaultLanguage;
}

bool MobileResourceRequestHandler::canHandleRequest(const QHttpRequestHeader &, const MobileRequestPath &)
{
    return false;
}

void MobileResourceRequestHandler::handleRequest(const QHttpRequestHeader &, const QByteArray &, const QString &, MobileRequestPath)
{
}

namespace {

void merge(QVariantMap &into, const QVariantMap &entries)
{
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        into.insert(it.key(), it.value());
}

} // namespace

void MobileResourceRequestHandler::setScriptProjectResources(const QString &sessionId, const QVariantMap &resources)
{
    merge(m_scriptProjectResources[sessionId], resources);
}

void MobileResourceRequestHandler::setPluginResources(const QString &sessionId, const QVariantMap &resources)
{
    merge(m_pluginResources[sessionId], resources);
}

void MobileResourceRequestHandler::registerPocessResources(const QString &sessionId, const QVariantMap &resources)
{
    merge(m_processResources[sessionId], resources);
}

QVariantMap MobileResourceRequestHandler::scriptProjectResources(const QString &sessionId) const
{
    return m_scriptProjectResources.value(sessionId);
}

QVariantMap MobileResourceRequestHandler::pluginResources(const QString &sessionId) const
{
    return m_pluginResources.value(sessionId);
}

QVariantMap MobileResourceRequestHandler::processResources(const QString &sessionId) const
{
    return m_processResources.value(sessionId);
}
