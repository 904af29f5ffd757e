#include "mobileapirequesthandler.h"
#include "mobilelog.h"
#include "mobileproxyserver.h"
#include "mobilewebsocket.h"

#include <QDebug>
#include <QPointer>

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

void MobileApiRequestHandler::addPendingSocket(MobileWebSocket *socket, const QString &sessionId)
{
    m_pending.append({socket, sessionId});
    const int starting = server()->startingProcessCount();
    qCDebug(lcGateway).noquote() << "MobileProxyServer::forwardSocket: starting=" + QString::number(starting)
            + ", queued count=" + QString::number(m_pending.size());
    if (starting < m_pending.size())
        server()->fillAdditionalProcessPool();
}

int MobileApiRequestHandler::pendingCount() const
{
    return m_pending.size();
}

bool MobileApiRequestHandler::useReadyProcess(ProxyServerProcess *)
{
    while (!m_pending.isEmpty()) {
        const Pending entry = m_pending.takeFirst();
        // A browser that left while it waited has nothing to route.
        MobileWebSocket *socket = entry.socket;
        if (!socket || socket->state() != WebSocket::StateOpen)
            continue;
        ForwardData forward;
        forward.qsSessionId = entry.sessionId;
        if (server()->forwardSocket(socket, forward))
            return true;
        m_pending.prepend(entry);
        return false;
    }
    return false;
}
