/*
 * Offers each request to the router on the thread that serves its connection, and queues what the
 * router leaves, so that the listeners of newRequest run later from the event loop. Answers given
 * to sendResponseLater pass through the same queue, which keeps them in order with those requests.
 * A push that finds no event under way posts one, and customEvent then drains the queue through
 * runQueued. Answers that other objects post as events skip the queue and are sent from
 * customEvent.
 */
#include "mobileproxyhttpserver.h"

#include "mobilelog.h"
#include "mobileproxyprocess.h"
#include "proxyserverevent.h"

#include <QCoreApplication>
#include <QDebug>

namespace {

const QEvent::Type RunQueuedEvent = QEvent::Type(QEvent::registerEventType());

} // namespace

MobileProxyHttpServer::MobileProxyHttpServer(QObject *parent)
    : HttpServer(parent)
{
    // The public gateway: an answer nobody waits for any more is dropped, not pushed.
    setConnectionMode(ConnectionAnswersOnly);
}

void MobileProxyHttpServer::setConnectionRouter(const ConnectionRouter &router)
{
    // onNewRequest reads m_router without a lock, on the threads serving connections, so it must
    // not change once requests can arrive.
    m_router = router;
    setRequestThread(router ? RequestsOnConnectionThread : RequestsOnServerThread);
}

void MobileProxyHttpServer::onNewRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &socketId)
{
    if (m_router && m_router(header, body, socketId))
        return;
    Queued entry;
    entry.request.emplace(header);
    entry.body = body;
    entry.socketId = socketId;
    enqueue(std::move(entry));
}

void MobileProxyHttpServer::sendResponseLater(const QHttpResponseHeader &header, const QByteArray &body, const QString &socketId)
{
    Queued entry;
    entry.answer.emplace(header);
    entry.body = body;
    entry.socketId = socketId;
    enqueue(std::move(entry));
}

void MobileProxyHttpServer::enqueue(Queued &&entry)
{
    // push returns true only when no event is on its way; otherwise the event already posted will
    // carry this entry too.
    if (m_queue.push(std::move(entry)))
        QCoreApplication::postEvent(this, new QEvent(RunQueuedEvent));
}

void MobileProxyHttpServer::runQueued()
{
    // The calls routed in this turn go to their workers when it ends, each worker's together.
    const MobileProxyProcess::WakeUpHold hold;
    const bool more = m_queue.run([this](const Queued &entry) {
        if (entry.answer)
            sendResponse(*entry.answer, entry.body, entry.socketId);
        else if (entry.request)
            emit newRequest(*entry.request, entry.body, entry.socketId);
    });
    // The rest in a later turn, after the listeners and the events that came meanwhile.
    if (more)
        QCoreApplication::postEvent(this, new QEvent(RunQueuedEvent));
}

void MobileProxyHttpServer::start(int port, QHostAddress address, bool tls)
{
    if (port < 1 || address.isNull()) {
        qWarning().noquote() << "MobileProxyHttpServer::start: port is not defined!! " + QString::number(port);
        // A refused port or address is reported through the same signal as a failed listen, so the
        // caller gets an outcome either way.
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
    if (event->type() == RunQueuedEvent) {
        runQueued();
        return;
    }
    auto *e = ProxyServerEvent::from(event);
    if (!e)
        return;
    qCDebug(lcGateway).noquote() << "MobileProxyHttpServer::customEvent: " + QString::number(e->type());
    if (e->type() != ProxyServerEvent::HttpResponse)
        return;
    // The event carries either a ready header object or, when answer() is null, the header as
    // text, which is parsed below.
    if (const ProxyServerEvent::Answer *answer = e->answer()) {
        sendResponse(answer->header, answer->body, answer->socketId);
        return;
    }
    const ProxyServerEvent::Request r = e->request();
    sendResponse(QHttpResponseHeader(r.first), r.second, r.third);
}
