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

void HttpProxyProcess::reserveRequest()
{
    m_inFlight.ref();
}

void HttpProxyProcess::customEvent(QEvent *event)
{
    const ProxyServerEvent *e = ProxyServerEvent::from(event);
    if (e && e->type() == ProxyServerEvent::HttpRequest) {
        const ProxyServerEvent::Request r = e->request();
        const QString requestId = newProcessRequest(r.first.toUtf8(), r.second);
        m_waiting.insert(requestId, r.third);
        countServed();
        return;
    }
    ProxyServerProcess::customEvent(event);
}

void HttpProxyProcess::handleProcessMessage(const QVariantMap &header, const QByteArray &payload)
{
    if (header.value(QStringLiteral("Action")).toString() != QLatin1String("HttpResponse")) {
        ProxyServerProcess::handleProcessMessage(header, payload);
        return;
    }
    const QString requestId = header.value(QStringLiteral("RequestId")).toString();
    if (!m_waiting.contains(requestId)) {
        qWarning().noquote() << "HttpProxyProcess::handleProcessMessage: answer for no waiting request" << requestId;
        return;
    }
    const QString socketId = m_waiting.take(requestId);
    m_inFlight.deref();
    const QByteArray text = ProxyChannelCodec::decodeAnswerHeader(header.value(QStringLiteral("ResponseHeader")).toByteArray());
    postToServer(new ProxyServerEvent(ProxyServerEvent::HttpResponse, id(), pid(),
                                      ProxyServerEvent::Request(QString::fromUtf8(text), payload, socketId)));
}

void HttpProxyProcess::slotProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    // The connections that still wait are told at once instead of running into their time-out.
    QHttpResponseHeader failed(502, QString(), 1, 1);
    failed.setValue(QStringLiteral("Connection"), QStringLiteral("close"));
    for (const QString &socketId : qAsConst(m_waiting))
        postToServer(new ProxyServerEvent(ProxyServerEvent::HttpResponse,
                                          ProxyServerEvent::Request(failed.toString(), QByteArray(), socketId)));
    m_waiting.clear();
    m_inFlight.storeRelaxed(0);
    ProxyServerProcess::slotProcessFinished(exitCode, exitStatus);
}
