#include "mobileapiwebsocket.h"

#include "mobileapirequesthandler.h"
#include "mobilelog.h"
#include "mobileproxyserver.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

MobileApiWebSocket::MobileApiWebSocket(MobileApiRequestHandler *handler, QObject *parent)
    : MobileWebSocket(parent)
    , m_handler(handler)
{
}

void MobileApiWebSocket::incomingMessage(const QByteArray &data, bool binary)
{
    if (!m_firstCall) {
        MobileWebSocket::incomingMessage(data, binary);
        return;
    }
    const QVariantMap call = QJsonDocument::fromJson(data).object().toVariantMap();
    const QString service = call.value(QStringLiteral("service")).toString();
    const QString method = call.value(QStringLiteral("method")).toString();
    qCDebug(lcGateway).noquote() << "MobileApiWebSocket::incomingMessage: " + MobileApiRequestHandler::loggedName(service) + " "
            + MobileApiRequestHandler::loggedName(method);
    if (service != apiProtocol() || method != QLatin1String("Login") || !m_handler)
        return;
    m_firstCall = false;
    // Queued before the worker is asked for: the worker must get the login as the first frame.
    enqueue(data, binary);
    ForwardData forward;
    forward.qsSessionId = call.value(QStringLiteral("params")).toMap().value(QStringLiteral("sessionId")).toString();
    forward.qsProtocol = apiProtocol();
    // Handed over from the event loop, not from inside this socket's own read: a socket moved
    // to a worker's thread while its reading goes on here loses its notifiers. Frames that come
    // meanwhile queue behind the login.
    QMetaObject::invokeMethod(this, [this, forward] {
        const QPointer<MobileApiRequestHandler> handler = m_handler;
        if (!handler || state() != StateOpen)
            return;
        // The handler lets go of the socket before it may move to a worker's thread.
        QObject::disconnect(this, nullptr, handler.data(), nullptr);
        if (!handler->server()->forwardSocket(this, forward))
            handler->addPendingSocket(QVariantMap{{QStringLiteral("socket"), QVariant::fromValue<QObject *>(this)}});
    }, Qt::QueuedConnection);
}
