/*
 * Accepts plain TCP connections and wraps each accepted descriptor in an HttpSocket, set up with
 * the server's limits, shared body budget and time bounds before newConnection announces it.
 * listen() adds an HttpListener whose callback leads to accept(), and the lookup and close methods
 * find listeners by the address they were asked to serve. Responses are simply passed on to the
 * connection.
 */
#include "httpsocketserver.h"

#include "httpbodybudget.h"
#include "httplistener.h"
#include "httpsocket.h"

// m_limits is declared before m_bodyBudget, so it is already initialised when the budget reads it;
// the order of the members matters here.
HttpSocketServer::HttpSocketServer(int mode, QObject *parent)
    : QObject(parent)
    , m_mode(mode)
    , m_bodyBudget(std::make_shared<HttpBodyBudget>(m_limits.maxHeldBodies))
    , m_bounds(HttpServer::defaultBounds())
{
    qRegisterMetaType<QHttpRequestHeader>();
    qRegisterMetaType<QHttpResponseHeader>();
}

HttpSocketServer::~HttpSocketServer() = default;

int HttpSocketServer::mode() const
{
    return m_mode;
}

bool HttpSocketServer::listen(const QHostAddress &address, quint16 port)
{
    if (m_mode != ModePlain) {
        m_errorString = QStringLiteral("unknown mode %1").arg(m_mode);
        return false;
    }
    for (HttpListener *listener : qAsConst(m_listeners)) {
        // Asking again for an address and fixed port already served succeeds without a second
        // listener. Port 0 skips this check, so each such call opens another listener.
        if (port != 0 && listener->requestedAddress() == address && listener->serverPort() == port)
            return true;
    }
    auto *listener = new HttpListener(
        m_mode, [this](qintptr descriptor, HttpListener *) { accept(descriptor); }, this);
    listener->setRequestedAddress(address);
    if (!listener->listen(address, port)) {
        m_errorString = listener->errorString();
        delete listener;
        return false;
    }
    m_listeners.append(listener);
    return true;
}

bool HttpSocketServer::isListening(const QHostAddress &address) const
{
    for (HttpListener *listener : m_listeners) {
        if (listener->requestedAddress() == address)
            return true;
    }
    return false;
}

quint16 HttpSocketServer::serverPort(const QHostAddress &address) const
{
    for (HttpListener *listener : m_listeners) {
        if (listener->requestedAddress() == address)
            return listener->serverPort();
    }
    return 0;
}

void HttpSocketServer::close(const QHostAddress &address)
{
    // Walks backwards because takeAt() moves later entries down; every listener of the address
    // goes, whatever its port.
    for (int i = m_listeners.size() - 1; i >= 0; --i) {
        if (m_listeners.at(i)->requestedAddress() == address) {
            HttpListener *listener = m_listeners.takeAt(i);
            listener->close();
            listener->deleteLater();
        }
    }
}

QString HttpSocketServer::errorString() const
{
    return m_errorString;
}

bool HttpSocketServer::sendResponse(const QHttpResponseHeader &header, HttpSocket *socket)
{
    return sendResponse(header, QByteArray(), socket);
}

bool HttpSocketServer::sendResponse(const QHttpResponseHeader &header, const QByteArray &body, HttpSocket *socket)
{
    if (!socket)
        return false;
    return socket->sendResponse(header, body);
}

void HttpSocketServer::accept(qintptr descriptor)
{
    auto *connection = new HttpSocket(descriptor, this);
    // All settings are in place before the signal, so a receiver gets a connection that is already
    // bounded.
    connection->setKeepAlive(HttpSocket::KeepAliveOpen);
    connection->setLimits(m_limits);
    connection->setBodyBudget(m_bodyBudget);
    connection->setRequestTimeout(m_bounds.requestTimeout);
    connection->setMinBodyRate(m_bounds.minBodyRate);
    connect(connection, &HttpSocket::disconnected, connection, &QObject::deleteLater);
    emit newConnection(connection);
}
