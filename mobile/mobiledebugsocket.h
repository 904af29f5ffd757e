#ifndef MOBILEDEBUGSOCKET_H
#define MOBILEDEBUGSOCKET_H

#include <QByteArray>
#include <QObject>
#include <QPointer>

class HttpServer;
class QHttpRequestHeader;
class QTcpServer;
class QTcpSocket;
class WebSocket;

// Script-debugger relay for a dedicated project worker: the worker's script runtime asks the
// relay's small HTTP server where its debugger is, the relay opens a one-connection TCP
// listener and then copies bytes between that connection and the browser's WebSocket, without
// looking into the debugging protocol. Everything listens on the loopback address only: the
// worker runs on this machine, and the browser reaches the relay through its WebSocket.
class MobileDebugSocket : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultDebugPort = 6677;
    static constexpr int FirstTcpPort = 6680;
    static constexpr int LastPort = 9999;
    // What the browser may send before the debugger connects; past it the browser is closed.
    static constexpr qint64 MaxPendingBytes = 16 * 1024 * 1024;

    explicit MobileDebugSocket(QObject *parent = nullptr);
    ~MobileDebugSocket() override;

    bool startHttpServer();
    int debugPort() const;
    int tcpPort() const;
    void setWebSocket(WebSocket *socket);
    bool startTcpServer();

public slots:
    void newRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &socketId);
    void newConnection();
    void newWebSocketMessage(const QByteArray &data, bool binary);
    void webSocketDisconnected();
    void onSocketReadyRead();
    void onSocketDisconnected();

private:
    HttpServer *m_http;
    QPointer<WebSocket> m_webSocket;
    QPointer<QTcpSocket> m_debugger;
    QTcpServer *m_tcp = nullptr;
    int m_debugPort;
    int m_tcpPort = 0;
    QByteArray m_pending;
};

#endif
