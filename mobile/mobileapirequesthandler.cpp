#include "mobileapirequesthandler.h"
#include "mobileproxyserver.h"

MobileApiRequestHandler::MobileApiRequestHandler(MobileProxyServer *server, QObject *parent)
    : MobileRequestHandler(server, parent)
{
    m_name = QStringLiteral("api");
}

bool MobileApiRequestHandler::canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path)
{
    return (server()->functions() & MobileProxyServer::FunctionWebApi) == 0 && header.method() == QLatin1String("GET")
        && path.effectivePath().startsWith(QLatin1String("/api"));
}

void MobileApiRequestHandler::handleRequest(const QHttpRequestHeader &, const QByteArray &, const QString &httpSocketId,
                                            MobileRequestPath)
{
    server()->notFoundResponse(httpSocketId);
}
