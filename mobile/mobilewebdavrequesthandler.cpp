#include "mobilewebdavrequesthandler.h"

MobileWebDAVRequestHandler::MobileWebDAVRequestHandler(MobileProxyServer *server, QObject *parent)
    : MobileRequestHandler(server, parent)
{
    m_name = QStringLiteral("webdav");
}

bool MobileWebDAVRequestHandler::canHandleRequest(const QHttpRequestHeader &, const MobileRequestPath &)
{
    return false;
}

void MobileWebDAVRequestHandler::handleRequest(const QHttpRequestHeader &, const QByteArray &, const QString &, MobileRequestPath)
{
}
