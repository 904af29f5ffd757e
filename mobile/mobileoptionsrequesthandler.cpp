#include "mobileoptionsrequesthandler.h"

MobileOptionsRequestHandler::MobileOptionsRequestHandler(MobileProxyServer *server, QObject *parent)
    : MobileRequestHandler(server, parent)
{
    m_name = QStringLiteral("options");
}

bool MobileOptionsRequestHandler::canHandleRequest(const QHttpRequestHeader &, const MobileRequestPath &)
{
    return false;
}

void MobileOptionsRequestHandler::handleRequest(const QHttpRequestHeader &, const QByteArray &, const QString &, MobileRequestPath)
{
}
