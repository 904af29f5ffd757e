/*
 * Carries HTTP requests from the server to one worker process and the answers back. A request
 * arrives as a posted event, is given a request id by newProcessRequest and is noted in m_waiting
 * with its socket id. An answer in either form takes that entry out through takeWaiting and is
 * posted to the server with the socket id. m_inFlight runs ahead of m_waiting, because the server
 * raises it before it posts the event.
 */
#include "httpproxyprocess.h"

#include "proxychannel.h"
#include "proxyserverbase.h"
#include "proxyserverevent.h"
#include "qhttpresponseheader.h"

#include <QDebug>

HttpProxyProcess::HttpProxyProcess(ProxyServerBase *server, QObject *parent)
    : ProxyServerProcess(server, parent)
{
}

int HttpProxyProcess::requestsInFlight() const
{
    return m_inFlight.loadRelaxed();
}

// To be called once for each request event, before it is posted; takeWaiting lowers the count
// again when the answer comes.
void HttpProxyProcess::reserveRequest()
{
    m_inFlight.ref();
}

void HttpProxyProcess::customEvent(QEvent *event)
{
    const ProxyServerEvent *e = ProxyServerEvent::from(event);
    if (e && e->type() == ProxyServerEvent::HttpRequest) {
        const ProxyServerEvent::Call *call = e->call();
        QString requestId;
        QString socketId;
        if (call) {
            requestId = newProcessRequest(call->header, call->body);
            socketId = call->socketId;
        } else {
            // In the text form the three parts are the header, the body and the socket id, in this
            // order.
            const ProxyServerEvent::Request r = e->request();
            requestId = newProcessRequest(r.first.toUtf8(), r.second);
            socketId = r.third;
        }
        m_waiting.insert(requestId, socketId);
        countServed();
        return;
    }
    ProxyServerProcess::customEvent(event);
}

// Entry and count go together, so a request is answered once: a second answer with the same id
// finds nothing, is logged, and leaves the count alone.
QString HttpProxyProcess::takeWaiting(const QString &requestId)
{
    const auto it = m_waiting.find(requestId);
    if (it == m_waiting.end()) {
        qWarning().noquote() << "HttpProxyProcess: answer for no waiting request" << requestId;
        return QString();
    }
    const QString socketId = it.value();
    m_waiting.erase(it);
    m_inFlight.deref();
    return socketId;
}

void HttpProxyProcess::handleProcessMessage(const QVariantMap &header, const QByteArray &payload)
{
    if (header.value(QStringLiteral("Action")).toString() != QLatin1String("HttpResponse")) {
        ProxyServerProcess::handleProcessMessage(header, payload);
        return;
    }
    const QString socketId = takeWaiting(header.value(QStringLiteral("RequestId")).toString());
    // Without a waiting connection there is nowhere to send the answer, so it is dropped here.
    if (socketId.isEmpty())
        return;
    const QByteArray text = ProxyChannelCodec::decodeAnswerHeader(header.value(QStringLiteral("ResponseHeader")).toByteArray());
    postToServer(new ProxyServerEvent(ProxyServerEvent::HttpResponse, id(), pid(),
                                      ProxyServerEvent::Request(QString::fromUtf8(text), payload, socketId)));
}

void HttpProxyProcess::handleProcessAnswer(const ProxyHttpMessage &answer)
{
    const QString socketId = takeWaiting(QString::fromLatin1(answer.requestId));
    if (socketId.isEmpty())
        return;
    // The typed answer already carries a parsed header, so the server need not read it from text
    // again.
    postToServer(new ProxyServerEvent(ProxyServerEvent::HttpResponse, id(), pid(),
                                      ProxyServerEvent::Answer{answer.responseHeader(), answer.body, socketId}));
}

void HttpProxyProcess::slotProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    // The connections that still wait are told at once instead of running into their time-out.
    QHttpResponseHeader failed(502, QString(), 1, 1);
    failed.setValue(QStringLiteral("Connection"), QStringLiteral("close"));
    // Each connection gets its own 502 with an empty body. The base class is called last, after
    // the answers are posted and the table is empty.
    for (const QString &socketId : qAsConst(m_waiting))
        postToServer(new ProxyServerEvent(ProxyServerEvent::HttpResponse, id(), pid(),
                                          ProxyServerEvent::Answer{failed, QByteArray(), socketId}));
    m_waiting.clear();
    m_inFlight.storeRelaxed(0);
    ProxyServerProcess::slotProcessFinished(exitCode, exitStatus);
}
