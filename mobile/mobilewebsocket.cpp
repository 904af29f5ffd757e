/*
 * Server side of a browser connection that may exist before anything listens to it. The handshake
 * echoes a known subprotocol, after which incoming frames are either emitted at once or, while
 * newMessage has no receiver, stored in a bounded queue. Whoever takes the socket over drains that
 * queue with hasQueuedMessage and nextQueuedMessage. The frame list and its byte count must change
 * together, since the limit check relies on both.
 */
#include "mobilewebsocket.h"

#include "mobilelog.h"
#include "productdomain.h"

#include <QDebug>
#include <QMetaMethod>

MobileWebSocket::MobileWebSocket(QObject *parent)
    : WebSocket(ModeServer, parent)
{
}

QString MobileWebSocket::apiProtocol() { return QStringLiteral("api.") + QuvProductDomain(); }
QString MobileWebSocket::mobileProtocol() { return QStringLiteral("mobile.") + QuvProductDomain(); }
QString MobileWebSocket::connectorProtocol() { return QStringLiteral("connector.") + QuvProductDomain(); }

bool MobileWebSocket::handshakeSubprotocol(const HttpHeader &request, QHttpResponseHeader &answer, int &)
{
    // Order matters: a client offering several gets the web API first.
    for (const QString &name : {apiProtocol(), mobileProtocol(), connectorProtocol()}) {
        if (request.hasValue(QStringLiteral("Sec-WebSocket-Protocol"), name)) {
            answer.setValue(QStringLiteral("Sec-WebSocket-Protocol"), name);
            break;
        }
    }
    // An unknown subprotocol is still served: the worker decides what it speaks.
    return true;
}

void MobileWebSocket::incomingMessage(const QByteArray &data, bool binary)
{
    // Only the presence of a receiver is tested, not the queue: frames stored earlier are not
    // emitted from here and have to be fetched by the new listener.
    static const QMetaMethod signal = QMetaMethod::fromSignal(&WebSocket::newMessage);
    if (isSignalConnected(signal)) {
        emit newMessage(data, binary);
        return;
    }
    enqueue(data, binary);
}

void MobileWebSocket::enqueue(const QByteArray &data, bool binary)
{
    if (state() != StateOpen)
        return;
    // Checked before the frame is added: with a limit of 1024 frames the 1025th closes the socket,
    // while a frame that brings the bytes exactly to the limit is still accepted.
    if (m_queue.size() >= m_maxFrames || m_queuedBytes + data.size() > m_maxBytes) {
        qCWarning(lcGateway).noquote() << "MobileWebSocket::incomingMessage: queue full (" << m_queue.size() << "frames,"
                                      << m_queuedBytes << "bytes); closing";
        m_queue.clear();
        m_queuedBytes = 0;
        close(WebSocketFrameReader::CloseTooBig, QStringLiteral("too many frames before the session was ready"));
        return;
    }
    qCDebug(lcGateway) << "MobileWebSocket::incomingMessage: not connected; enqueue " << this;
    m_queue.append({data, binary});
    m_queuedBytes += data.size();
}

bool MobileWebSocket::hasQueuedMessage() const
{
    return !m_queue.isEmpty();
}

// The queue must not be empty, as takeFirst requires an element; ask hasQueuedMessage first.
QPair<QByteArray, bool> MobileWebSocket::nextQueuedMessage()
{
    const QPair<QByteArray, bool> next = m_queue.takeFirst();
    m_queuedBytes -= next.first.size();
    return next;
}

int MobileWebSocket::queuedCount() const
{
    return m_queue.size();
}

// New limits apply from the next frame to be queued; frames already stored stay.
void MobileWebSocket::setQueueLimits(int frames, qint64 bytes)
{
    m_maxFrames = frames;
    m_maxBytes = bytes;
}

void MobileWebSocket::closeAndDelete(quint16 code, const QString &reason)
{
    // A socket that is closed or was never opened has no disconnection ahead to trigger the
    // deletion, so it is scheduled directly.
    if (state() == StateClosed || state() == StateIdle) {
        deleteLater();
        return;
    }
    // Connected before close, so that a disconnection during the call is not missed;
    // UniqueConnection keeps a repeated call from connecting twice.
    connect(this, &WebSocket::disconnected, this, &QObject::deleteLater, Qt::UniqueConnection);
    close(code, reason);
}
