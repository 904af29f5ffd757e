#include "mobileproxyhttpserver.h"

#include "mobilelog.h"
#include "proxyserverevent.h"

#include <QDebug>

MobileProxyHttpServer::MobileProxyHttpServer(QObject *parent)
    : HttpServer(parent)
{
    // The public gateway: an answer nobody waits for any more is dropped, not pushed.
    setConnectionMode(ConnectionAnswersOnly);
}

void MobileProxyHttpServer::setConnectionRouter(const ConnectionRouter &router)
{
    m_router = router;
    setRequestThread(router ? RequestsOnConnectionThread : RequestsOnServerThread);
}

void MobileProxyHttpServer::onNewRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &socketId)
{
    if (m_router && m_router(header, body, socketId))
        return;
    passToServerThread(header, body, socketId);
}

void MobileProxyHttpServer::start(int port, QHostAddress address, bool tls)
{
    if (port < 1 || address.isNull()) {
        qWarning().noquote() << "MobileProxyHttpServer::start: port is not defined!! " + QString::number(port);
        emit started(port, address, false, QString());
        return;
    }
    QString error;
    const bool listening = listen(address, quint16(port), tls ? ModeTls : ModePlain, &error);
    if (!listening)
        qWarning().noquote() << "MobileProxyHttpServer::start: FAILED to LISTEN on port " + QString::number(port) << error;
    emit started(port, address, listening, error);
}

void MobileProxyHttpServer::stop(int port, QHostAddress address)
{
    close(port, address);
    emit stopped(port, address);
}

void MobileProxyHttpServer::stop()
{
    closeAll();
}

void MobileProxyHttpServer::customEvent(QEvent *event)
{
    auto *e = ProxyServerEvent::from(event);
    if (!e)
        return;
    qCDebug(lcGateway).noquote() << "MobileProxyHttpServer::customEvent: " + QString::number(e->type());
    if (e->type() != ProxyServerEvent::HttpResponse)
        return;
    const ProxyServerEvent::Request r = e->request();
    sendResponse(QHttpResponseHeader(r.first), r.second, r.third);
}
