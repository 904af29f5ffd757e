/*
 * Takes the WebSocket connections of connectors and hands each to a worker process registered for
 * the same user or session. Connections and processes are kept in two lists; a new entry in either
 * one leads to connectSocketAndProcess, which looks for a match. A paired socket moves to its
 * worker's thread, and unregisterProcess brings it back to the gateway's thread to wait again.
 * Since a socket changes threads, each move runs on the thread it lives on at that moment, and its
 * disconnect signal is received queued.
 */
#include "mobileconnectorrequesthandler.h"

#include "bsonwrapper.h"
#include "httpheader.h"
#include "httpserver.h"
#include "mobileconnectorwebsocket.h"
#include "mobilelog.h"
#include "mobileproxyprocess.h"
#include "mobileproxyserver.h"
#include "productdomain.h"
#include "proxyserverevent.h"
#include "quvsqlproxysettings.h"
#include "rpcresponse.h"

#include <QCoreApplication>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <openssl/crypto.h>

#include <algorithm>

namespace {

// Both non-empty and equal, compared in constant time.
bool sameSecret(const QString &a, const QString &b)
{
    // Two empty values do not count as equal, so an id missing on both sides makes no match. The
    // sizes must agree before CRYPTO_memcmp, which reads the same number of bytes from both.
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    return !x.isEmpty() && x.size() == y.size() && CRYPTO_memcmp(x.constData(), y.constData(), size_t(x.size())) == 0;
}

QByteArray statusEvent(const QString &status, bool asResponse)
{
    const QVariantMap value{{QStringLiteral("event"), QStringLiteral("statusChange")}, {QStringLiteral("status"), status}};
    if (!asResponse)
        return BSonWrapper::stringify(QVariantMap{{QStringLiteral("status"), QStringLiteral("Ok")}, {QStringLiteral("value"), value}});
    RpcResponse response;
    response.setStatus(RpcResponse::Ok);
    response.setValue(value);
    return BSonWrapper::stringify(response.toMap());
}

// The process entries keep ids, not pointers, so a worker is looked up anew whenever it is needed;
// null means that it is gone.
ProxyServerProcess *liveProcess(MobileProxyServer *server, quint64 id)
{
    ProxyServerProcess *found = nullptr;
    for (const QPointer<ProxyServerProcess> &p : server->processes()) {
        if (p && p->id() == id)
            found = p;
    }
    return found;
}

} // namespace

MobileConnectorRequestHandler::MobileConnectorRequestHandler(MobileProxyServer *server, QObject *parent)
    : MobileRequestHandler(server, parent)
{
    m_name = QStringLiteral("worker");
}

bool MobileConnectorRequestHandler::canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &)
{
    if (header.method().compare(QLatin1String("get"), Qt::CaseInsensitive) != 0)
        return false;
    const HttpHeader http(header);
    // The subprotocol sets a connector apart from other WebSocket clients; the path plays no part.
    const bool taken = http.hasValue(QStringLiteral("Connection"), QStringLiteral("Upgrade"))
        && http.hasValue(QStringLiteral("Upgrade"), QStringLiteral("websocket"))
        && http.hasValue(QStringLiteral("Sec-WebSocket-Protocol"), QStringLiteral("connector.") + QuvProductDomain());
    qCDebug(lcGateway) << "MobileConnectorRequestHandler::canHandleRequest:" << taken;
    return taken;
}

void MobileConnectorRequestHandler::handleRequest(const QHttpRequestHeader &header, const QByteArray &,
                                                  const QString &httpSocketId, MobileRequestPath)
{
    QString target = header.path();
    if (!target.startsWith(QLatin1Char('/')))
        target.prepend(QLatin1Char('/'));
    const QUrlQuery query(QUrl(target, QUrl::TolerantMode));
    Connection connection;
    connection.userId = query.queryItemValue(QStringLiteral("userId"));
    connection.clientKey = query.queryItemValue(QStringLiteral("clientKey"));
    connection.sessionId = query.queryItemValue(QStringLiteral("sessionId"));
    qCDebug(lcGateway).noquote() << "MobileConnectorRequestHandler::handleRequest: UserId=" + connection.userId
                                 << "ClientKey=" + maskedSecret(connection.clientKey)
                                 << "SessionId=" + maskedSecret(connection.sessionId);
    // Refused only when all three are missing. One value is enough to go on, though a user id
    // pairs only together with its client key.
    if (connection.userId.isEmpty() && connection.clientKey.isEmpty() && connection.sessionId.isEmpty()) {
        qCWarning(lcGateway) << "MobileConnectorRequestHandler::handleRequest: user id or client key is empty";
        QHttpResponseHeader answer(403, QString(), 1, 1);
        answer.setValue(QStringLiteral("Server"), QStringLiteral("MobileService"));
        answer.setValue(QStringLiteral("Connection"), QStringLiteral("close"));
        answer.setContentLength(0);
        emit sendResponse(answer, QByteArray(), httpSocketId);
        return;
    }
    const QString client = server()->clientAddress(httpSocketId, header).toString();
    QTcpSocket *tcp = server()->httpServer()->takeSocket(httpSocketId);
    if (!tcp)
        return;
    auto *ws = new MobileConnectorWebSocket(this);
    ws->setClientAddress(client);
    QUVSqlProxySettings settings;
    // The settings are a local object read on the next line, so a receiver has to fill them during
    // the emit.
    emit fillFirewallSettings(&settings);
    ws->setMainSqlProxyConnection(settings.connection(QStringLiteral("__MAIN__")));
    ws->setConnectorKey(m_connectorKey);
    ws->setAllowedClockSkew(m_clockSkew);
    // As a child, the TCP socket is deleted with ws and follows it when moveToThread takes ws to
    // another thread.
    tcp->setParent(ws);
    ws->setSocket(tcp);
    if (!ws->handshake(header)) {
        qCDebug(lcGateway) << "MobileConnectorRequestHandler::handleRequest: websocket handshake failed";
        ws->deleteAfterRefusal();
        return;
    }
    connection.socket = ws;
    m_lstConnections.append(connection);
    // Queued, so that it also arrives once the socket lives on a worker's thread.
    connect(ws, &WebSocket::disconnected, this, [this, ws] { socketDisconnected(ws); }, Qt::QueuedConnection);
    connectSocketAndProcess();
}

// User id and client key count only together; failing that, the session id decides alone. User
// "u1" with key "k1" does not match a process of "u1" with "k2" unless both carry the same session
// id.
bool MobileConnectorRequestHandler::matches(const Connection &connection, const Process &process) const
{
    if (sameSecret(connection.userId, process.userId) && sameSecret(connection.clientKey, process.clientKey))
        return true;
    return sameSecret(connection.sessionId, process.sessionId);
}

// Makes at most one pair per call, and the oldest waiting connection that has a match comes first.
// If two connections wait for a process that registers, that registration pairs the first, and the
// second waits for a later call.
void MobileConnectorRequestHandler::connectSocketAndProcess()
{
    qCDebug(lcGateway) << "MobileConnectorRequestHandler::connectSocketAndProcess: processes" << m_lstProcesses.size()
                       << "connections" << m_lstConnections.size();
    m_lstConnections.erase(std::remove_if(m_lstConnections.begin(), m_lstConnections.end(),
                                          [](const Connection &c) { return !c.socket; }),
                           m_lstConnections.end());
    for (Connection &connection : m_lstConnections) {
        // Zero stands for unpaired, so a process id must not be zero.
        if (connection.pairedWith)
            continue;
        for (const Process &process : qAsConst(m_lstProcesses)) {
            if (matches(connection, process) && liveProcess(server(), process.id)) {
                pair(connection, process);
                return;
            }
        }
    }
}

void MobileConnectorRequestHandler::pair(Connection &connection, const Process &process)
{
    ProxyServerProcess *worker = liveProcess(server(), process.id);
    MobileConnectorWebSocket *socket = connection.socket;
    // Marked at once, although the move below may run later, so that another
    // connectSocketAndProcess does not hand the socket out twice.
    connection.pairedWith = process.id;
    socket->setPaired(true);
    qCDebug(lcGateway) << "MobileConnectorRequestHandler::connectSocketAndProcess: forward";
    const QPointer<ProxyServerProcess> target(worker);
    // The socket moves itself, from the thread it lives on; the greeting is posted before the
    // socket event, so the connector hears "LoggedIn" before any frame of its worker.
    auto handOver = [socket, target] {
        // The worker may be deleted between the match and a queued hand-over; the socket then
        // stays where it is.
        if (!target) {
            return;
        }
        // Qt refuses to move an object that has a parent. From here on the handler no longer
        // deletes the socket as its child, which is why socketDisconnected may have to.
        socket->setParent(nullptr);
        socket->moveToThread(target->thread());
        QCoreApplication::postEvent(socket, new MobileConnectorWebSocketEvent(MobileConnectorWebSocketEvent::Binary,
                                                                              statusEvent(QStringLiteral("LoggedIn"), true)));
        QCoreApplication::postEvent(target, new ProxyServerEvent(ProxyServerEvent::Socket, QVariantMap{
                                                                     {QStringLiteral("socket"), QVariant::fromValue<QObject *>(socket)},
                                                                     {QStringLiteral("key"), QString()},
                                                                     {QStringLiteral("locale"), QString()},
                                                                     {QStringLiteral("protocol"), MobileWebSocket::connectorProtocol()},
                                                                 }));
    };
    // unregisterProcess frees a connection before its socket is back, so a new match can find the
    // socket still on the old worker's thread, and only that thread may move it.
    if (socket->thread() == QThread::currentThread())
        handOver();
    else
        QMetaObject::invokeMethod(socket, handOver, Qt::QueuedConnection);
}

// Values missing from session become empty strings, which sameSecret does not match. The entry
// goes in before the search, so a connector already waiting can be paired right away.
void MobileConnectorRequestHandler::registerProcess(quint64 id, const QVariantMap &session)
{
    Process process;
    process.id = id;
    process.sessionId = session.value(QStringLiteral("sessionId")).toString();
    process.userId = session.value(QStringLiteral("userId")).toString();
    process.clientKey = session.value(QStringLiteral("clientKey")).toString();
    qCDebug(lcGateway).noquote() << "MobileConnectorRequestHandler::registerProcess: begin; " + process.userId;
    m_lstProcesses.append(process);
    connectSocketAndProcess();
}

void MobileConnectorRequestHandler::unregisterProcess(quint64 id)
{
    // Backwards, so that a removal does not shift entries still to be looked at; every entry with
    // this id goes. This comes before the sockets look for a worker again, so the old entry cannot
    // match.
    for (int i = m_lstProcesses.size() - 1; i >= 0; --i) {
        if (m_lstProcesses.at(i).id == id)
            m_lstProcesses.removeAt(i);
    }
    QThread *gateway = thread();
    const QPointer<MobileConnectorRequestHandler> self(this);
    for (Connection &connection : m_lstConnections) {
        if (connection.pairedWith != id)
            continue;
        connection.pairedWith = 0;
        MobileConnectorWebSocket *socket = connection.socket;
        if (!socket)
            continue;
        socket->setPaired(false);
        // Back to the gateway's thread, moved by the thread it lives on; then it hears that its
        // worker went and waits for the next one of its user.
        QMetaObject::invokeMethod(socket, [socket, gateway, self] {
            socket->moveToThread(gateway);
            // The socket may be deleted before the gateway's event loop runs the inner call, so it
            // is checked again there.
            const QPointer<MobileConnectorWebSocket> moved(socket);
            QMetaObject::invokeMethod(self.data(), [moved, self] {
                if (!self || !moved)
                    return;
                moved->sendBinaryMessage(statusEvent(QStringLiteral("Connected"), false));
                // Comes after the message, so that "Connected" is sent before this search can hand
                // the socket on.
                self->connectSocketAndProcess();
            }, Qt::QueuedConnection);
        }, Qt::QueuedConnection);
    }
}

// A copy ordered by id; should an id be registered twice, the later entry replaces the earlier
// one.
QMap<quint64, QVariantMap> MobileConnectorRequestHandler::registeredProcesses() const
{
    QMap<quint64, QVariantMap> result;
    for (const Process &p : m_lstProcesses)
        result.insert(p.id, {{QStringLiteral("sessionId"), p.sessionId}, {QStringLiteral("userId"), p.userId},
                             {QStringLiteral("clientKey"), p.clientKey}});
    return result;
}

void MobileConnectorRequestHandler::socketDisconnected(MobileConnectorWebSocket *socket)
{
    for (int i = 0; i < m_lstConnections.size(); ++i) {
        // A copy, since the entry is still read after removeAt has taken it out of the list.
        const Connection connection = m_lstConnections.at(i);
        if (connection.socket != socket)
            continue;
        for (const Process &process : qAsConst(m_lstProcesses)) {
            if (!matches(connection, process))
                continue;
            // liveProcess gives null for a worker that is gone and qobject_cast passes null on, so
            // no message is sent then.
            if (auto *worker = qobject_cast<MobileProxyProcess *>(liveProcess(server(), process.id)))
                worker->sendConnectorMessage(QStringLiteral("closed"));
            break;
        }
        m_lstConnections.removeAt(i);
        // A connector that is with no worker has no other owner.
        if (!connection.pairedWith && connection.socket)
            connection.socket->deleteLater();
        return;
    }
}
