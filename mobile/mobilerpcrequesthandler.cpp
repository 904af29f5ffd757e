#include "mobilerpcrequesthandler.h"

MobileRpcRequestHandler::MobileRpcRequestHandler(MobileProxyServer *server, QObject *parent)
    : MobileRequestHandler(server, parent)
{
    m_name = QStringLiteral("rpc");
}

bool MobileRpcRequestHandler::canHandleRequest(const QHttpRequestHeader &, const MobileRequestPath &)
{
    return false;
}

void MobileRpcRequestHandler::handleRequest(const QHttpRequestHeader &, const QByteArray &, const QString &, MobileRequestPath)
{
}
