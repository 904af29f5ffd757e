/*
 * Relays bytes between a script debugger on a local TCP connection and a browser's WebSocket. A
 * request with the "newDebugger" action makes newRequest open the TCP listener and answer with its
 * port; newConnection then takes the one connection. Browser data goes straight to the debugger,
 * or collects in m_pending until there is one, so the two ends may arrive in either order. When
 * the debugger goes, the browser is closed, and when the browser goes, the relay deletes itself.
 */
#include "mobiledebugsocket.h"

#include "httpserver.h"
#include "mobilelog.h"
#include "mobilewebsocket.h"
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"

#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>

// The start port is only noted here, 6677 when the variable is unset; nothing listens until
// startHttpServer is called.
MobileDebugSocket::MobileDebugSocket(QObject *parent)
    : QObject(parent)
    , m_http(new HttpServer(this))
{
    const QByteArray port = qgetenv("QUV_DEBUG_PORT");
    m_debugPort = port.isNull() ? DefaultDebugPort : port.toInt();
    connect(m_http, &HttpServer::newRequest, this, &MobileDebugSocket::newRequest);
}

MobileDebugSocket::~MobileDebugSocket() = default;

int MobileDebugSocket::debugPort() const { return m_debugPort; }
int MobileDebugSocket::tcpPort() const { return m_tcpPort; }

bool MobileDebugSocket::startHttpServer()
{
    // Counts up past ports that cannot be had: with 6677 and 6678 taken, it ends on 6679.
    bool listening = m_http->listen(QHostAddress::LocalHost, quint16(m_debugPort));
    while (!listening && m_debugPort <= LastPort) {
        ++m_debugPort;
        listening = m_http->listen(QHostAddress::LocalHost, quint16(m_debugPort));
    }
    if (listening) {
        // A start value that is no port (0 from a non-numeric QUV_DEBUG_PORT, or one past
        // 65535) still ends listening somewhere: the worker must be told where, not the text.
        m_debugPort = m_http->serverPort(QHostAddress::LocalHost);
        // The IPv6 loopback gets the same port for clients that resolve localhost to it. Its
        // result is not checked: listening on IPv4 alone counts as success.
        m_http->listen(QHostAddress::LocalHostIPv6, quint16(m_debugPort));
    }
    qCDebug(lcGateway) << "MobileDebugSocket::startHttpServer: listening=" << listening << m_debugPort;
    return listening;
}

bool MobileDebugSocket::startTcpServer()
{
    // The listener is created once and reused, so newConnection is connected only once.
    if (!m_tcp) {
        m_tcp = new QTcpServer(this);
        connect(m_tcp, &QTcpServer::newConnection, this, &MobileDebugSocket::newConnection);
    }
    // QTcpServer refuses to listen while it already does, so a repeated request has to close the
    // listener first.
    m_tcp->close();
    for (int port = FirstTcpPort; port <= LastPort; ++port) {
        const bool ok = m_tcp->listen(QHostAddress::LocalHost, quint16(port));
        qCDebug(lcGateway) << "MobileDebugSocket::startTcpServer: listen=" << ok << port;
        if (ok) {
            m_tcpPort = port;
            return true;
        }
    }
    return false;
}

void MobileDebugSocket::newRequest(const QHttpRequestHeader &header, const QByteArray &, const QString &socketId)
{
    QHttpResponseHeader answer(200, QStringLiteral("OK"), 1, 1);
    if (header.value(QStringLiteral("DebuggerAction")) == QLatin1String("newDebugger")) {
        answer.setValue(QStringLiteral("DebuggerHost"), QStringLiteral("127.0.0.1"));
        qCDebug(lcGateway).noquote() << "MobileDebugSocket::newRequest: newDebugger; pid="
                                            + QString::number(header.value(QStringLiteral("DebuggerPid")).toLongLong());
        // Has to run before the port header is set, because it is what fills m_tcpPort.
        startTcpServer();
        answer.setValue(QStringLiteral("DebuggerPort"), QString::number(m_tcpPort));
    }
    // Tells the client that no body follows, so it need not wait for the connection to close.
    answer.setValue(QStringLiteral("Content-Length"), QStringLiteral("0"));
    m_http->sendResponse(answer, socketId);
}

void MobileDebugSocket::newConnection()
{
    // Taken before close(), which discards connections still waiting in the listener.
    QTcpSocket *socket = m_tcp->nextPendingConnection();
    if (!socket)
        return;
    // One debugger per request: later attempts find nobody listening.
    m_tcp->close();
    if (m_debugger) {
        // abort() can emit disconnected at once; still connected, onSocketDisconnected would close
        // the browser that the new debugger is about to use.
        m_debugger->disconnect(this);
        m_debugger->abort();
        m_debugger->deleteLater();
    }
    m_debugger = socket;
    // The socket starts as a child of the listener; from here the relay owns it.
    socket->setParent(this);
    connect(socket, &QTcpSocket::disconnected, this, &MobileDebugSocket::onSocketDisconnected);
    connect(socket, &QTcpSocket::readyRead, this, &MobileDebugSocket::onSocketReadyRead);
    // The waiting bytes go out before any later browser message, which newWebSocketMessage now
    // writes directly, so the stream keeps its order.
    if (!m_pending.isEmpty())
        socket->write(std::exchange(m_pending, QByteArray()));
}

void MobileDebugSocket::setWebSocket(WebSocket *socket)
{
    m_webSocket = socket;
    if (!socket)
        return;
    // Frames that the socket has already queued are passed on before newMessage is connected, so
    // they stay ahead of later ones.
    if (auto *mobile = qobject_cast<MobileWebSocket *>(socket)) {
        while (mobile->hasQueuedMessage()) {
            const QPair<QByteArray, bool> frame = mobile->nextQueuedMessage();
            newWebSocketMessage(frame.first, frame.second);
        }
    }
    connect(socket, &WebSocket::newMessage, this, &MobileDebugSocket::newWebSocketMessage);
    connect(socket, &WebSocket::disconnected, this, &MobileDebugSocket::webSocketDisconnected);
}

// The text or binary flag is dropped, since a TCP stream has no message borders to keep it with.
void MobileDebugSocket::newWebSocketMessage(const QByteArray &data, bool)
{
    if (m_debugger) {
        m_debugger->write(data);
        return;
    }
    // The limit is 16777216 bytes and reaching it exactly is allowed: with 16777000 waiting, a
    // message of 216 bytes is kept, while one of 217 clears the buffer and closes the browser.
    if (m_pending.size() + data.size() > MaxPendingBytes) {
        qCWarning(lcGateway) << "MobileDebugSocket::newWebSocketMessage: no debugger and" << m_pending.size()
                             << "bytes waiting; closing the browser";
        m_pending.clear();
        if (m_webSocket)
            m_webSocket->close(WebSocketFrameReader::CloseTooBig);
        return;
    }
    m_pending += data;
}

void MobileDebugSocket::onSocketReadyRead()
{
    if (!m_debugger)
        return;
    // Read even when the browser is gone, in which case the bytes are discarded.
    const QByteArray bytes = m_debugger->readAll();
    if (!bytes.isEmpty() && m_webSocket)
        m_webSocket->sendBinaryMessage(bytes);
}

// disconnectFromHost lets bytes already written to the debugger go out first, which abort() would
// not. deleteLater keeps the object alive until the signal that called this slot has returned.
void MobileDebugSocket::webSocketDisconnected()
{
    if (m_debugger)
        m_debugger->disconnectFromHost();
    // Nobody is left to debug for: the relay goes with its browser.
    deleteLater();
}

// Closing the browser also ends the relay, once that socket reports its disconnect to
// webSocketDisconnected.
void MobileDebugSocket::onSocketDisconnected()
{
    if (m_webSocket)
        m_webSocket->close();
}
