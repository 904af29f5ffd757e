#ifndef WEBSOCKET_H
#define WEBSOCKET_H

#include "httpheader.h"
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"
#include "websocketframe.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QObject>
#include <QPointer>

class QIODevice;
class QAbstractSocket;

// The answering side of a WebSocket: takes over a connection whose upgrade request the HTTP
// server has already read (HttpServer::takeSocket), answers the upgrade and then carries
// messages both ways. Subclasses choose the subprotocol and take the messages.
class WebSocket : public QObject
{
    Q_OBJECT
public:
    enum Mode { ModeServer = 1 };
    enum State { StateIdle = 0, StateOpen = 1, StateClosing = 2, StateClosed = 3 };
    // Data messages larger than this go out in fragments of this size.
    static constexpr int OutgoingFragmentSize = 1024 * 1024;
    // How long a close we started waits for the peer's before the connection is cut.
    static constexpr int CloseTimeoutMsecs = 5000;
    // Past this many bytes waiting to go out to a peer that does not read, its frames are no
    // longer read (so it cannot make us queue its answers without end) until half is gone.
    static constexpr qint64 DefaultMaxWriteBacklog = 4 * 1024 * 1024;

    explicit WebSocket(int mode = ModeServer, QObject *parent = nullptr);
    ~WebSocket() override;

    // The connection, with the bytes that followed the upgrade request still unread. The
    // WebSocket does not take ownership; callers make the socket its child.
    void setSocket(QIODevice *device);
    // Answers the upgrade request: 101 and open, or a refusal (400 for a request that is not
    // a valid upgrade, 426 for another protocol version, the subclass's status otherwise),
    // after which the connection closes. True when open.
    bool handshake(const QHttpRequestHeader &request);
    // After a refused handshake: the object (with its socket) goes once the refusal has left,
    // that is when the connection has closed, or after a few seconds when the peer takes
    // nothing; deleting it at once would drop the status line unsent.
    void deleteAfterRefusal();
    static constexpr int RefusalLingerMsecs = 5000;

    int state() const;
    void setMaxMessageSize(qint64 bytes);
    qint64 maxMessageSize() const { return m_reader.maxMessage(); }
    // Whether the connection can be handed to another reader as it stands: open, no partial
    // frame or message read, no close begun, nothing waiting to go out.
    bool canHandOver() const;
    void setMaxWriteBacklog(qint64 bytes);
    QIODevice *socket() const;
    // The host the client asked for (its Host line without the port) and our port.
    QString host() const;
    int port() const;
    QString peerAddress() const;
    bool gotMessage() const;
    void setGotMessage(bool got);

    // Sends one data message; false when the connection is not open.
    bool write(const QByteArray &data, bool binary);
    bool ping(const QByteArray &payload = QByteArray());
    bool waitForBytesWritten(int msecs = 30000);
    // Starts the closing handshake with the code; the connection ends when the peer answers
    // or after CloseTimeoutMsecs.
    void close(quint16 code = WebSocketFrameReader::CloseNormal, const QString &reason = QString());

    // Subclass hooks, in the order they are met.
    // Adds what the subprotocol needs to the 101 answer; false refuses the upgrade with status.
    virtual bool handshakeSubprotocol(const HttpHeader &request, QHttpResponseHeader &answer, int &status);
    // The asking side's hook for its upgrade request; the answering side never calls it.
    virtual void startSubprotocol(QHttpRequestHeader &request, QByteArray &body);
    // The upgrade was answered with this header and the socket is open.
    virtual void handshakeCompleteSubprotocol(const QHttpResponseHeader &answer);
    virtual bool sendTextMessage(const QString &text);
    virtual bool sendBinaryMessage(const QByteArray &data);
    virtual bool sendMessage(const QByteArray &data, bool binary);
    // One complete data message from the peer; the base emits newMessage.
    virtual void incomingMessage(const QByteArray &data, bool binary);

public slots:
    void slotReadyRead();

signals:
    void newMessage(const QByteArray &data, bool binary);
    void pong(const QByteArray &payload);
    // A socket error (QAbstractSocket's code) or a protocol fault of the peer (the close code
    // we answered it with).
    void socketError(int code, const QString &text);
    void disconnected();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    bool writeFrame(WebSocketFrameReader::Opcode opcode, const QByteArray &payload, bool fin = true);
    void refuseUpgrade(int status);
    void protocolFault(quint16 code, const QString &text);
    void handleItem(const WebSocketFrameReader::Item &item);
    void finish();
    QAbstractSocket *tcp() const;
    bool pauseWhileBacklogged();
    void bytesLeft();

    QPointer<QIODevice> m_device;
    WebSocketFrameReader m_reader;
    State m_state = StateIdle;
    QString m_host;
    bool m_gotMessage = false;
    bool m_closeSent = false;
    bool m_finished = false;
    bool m_readPaused = false;
    qint64 m_maxWriteBacklog = DefaultMaxWriteBacklog;
    QBasicTimer m_closeTimer;
};

#endif
