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
