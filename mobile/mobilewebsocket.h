#ifndef MOBILEWEBSOCKET_H
#define MOBILEWEBSOCKET_H

#include "websocket.h"

#include <QList>
#include <QPair>

// A browser's WebSocket on the gateway. It answers the subprotocol it recognises and keeps
// the frames that arrive before a worker object listens, so that the worker gets them all and
// in order once it takes the socket.
class MobileWebSocket : public WebSocket
{
    Q_OBJECT
public:
    // A browser that keeps sending while no worker is free must not grow the gateway without end.
    static constexpr int DefaultMaxQueuedFrames = 1024;
    static constexpr qint64 DefaultMaxQueuedBytes = 16 * 1024 * 1024;

    explicit MobileWebSocket(QObject *parent = nullptr);

    static QString apiProtocol();
    static QString mobileProtocol();
    static QString connectorProtocol();

    bool handshakeSubprotocol(const HttpHeader &request, QHttpResponseHeader &answer, int &status) override;
    void incomingMessage(const QByteArray &data, bool binary) override;

    bool hasQueuedMessage() const;
    QPair<QByteArray, bool> nextQueuedMessage();
    int queuedCount() const;
    // Closes and deletes the socket once its connection ended, so that what was written to it
    // still leaves (deleting it at once would cut the connection with the bytes unsent).
    void closeAndDelete(quint16 code, const QString &reason = QString());
    // Past either bound the socket is closed with 1009 and the queue dropped.
    void setQueueLimits(int frames, qint64 bytes);
    // Who the client is (MobileProxyServer::clientAddress: behind a trusted proxy, the address
    // it forwarded), set at the upgrade; the direct peer when none was set.
    void setClientAddress(const QString &address) { m_clientAddress = address; }
    QString clientAddress() const { return m_clientAddress.isEmpty() ? peerAddress() : m_clientAddress; }

protected:
    void enqueue(const QByteArray &data, bool binary);

private:
    QList<QPair<QByteArray, bool>> m_queue;
    qint64 m_queuedBytes = 0;
    int m_maxFrames = DefaultMaxQueuedFrames;
    qint64 m_maxBytes = DefaultMaxQueuedBytes;
    QString m_clientAddress;
};

#endif
