/*
 * Turns HTTP upgrade requests into WebSockets and finds each one an owner. handleRequest reads the
 * session details, then branches: SQL proxy upgrades get their handshake and proxy socket on a
 * pool thread, while browser upgrades are shaken hands with here and offered to the server's
 * workers. A browser that finds no worker waits in m_pending until useReadyProcess hands it over
 * or discardPendingConnections turns it away. The two connection maps and the limits are shared
 * with the proxy threads and guarded by m_lock; m_pending is not covered by that lock.
 */
#include "mobilewebsocketrequesthandler.h"

#include "bsonwrapper.h"
#include "httpheader.h"
#include "httpserver.h"
#include "json.h"
#include "mobilelog.h"
#include "mobileproxyserver.h"
#include "mobilewebsocket.h"
#include "productdomain.h"
#include "proxyserverevent.h"
#include "proxyserverprocess.h"
#include "quvsqlproxysettings.h"
#include "quvsqlproxysocket.h"
#include "rpcresponse.h"
#include "sqlproxywebsocket.h"
#include "threadpool.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

namespace {
// These keys are the source texts given to QCoreApplication::translate, so a browser receives the
// key itself when no translation is installed. The first is sent when the process limit is
// reached, the second when waiting connections are discarded.
const char SessionsFullKey[] = "MAXIMUM_SESSIONS_REACHED_PLEASE_TRY_AGAIN_LATER_OR_CONTACT_YOUR_SYSTEM_ADMINISTRATOR";
const char SystemFullKey[] = "MAXIMUM_SYSTEM_CAPACITY_REACHED_PLEASE_TRY_AGAIN_LATER_OR_CONTACT_YOUR_SYSTEM_ADMINISTRATOR";
} // namespace

MobileWebSocketRequestHandler::MobileWebSocketRequestHandler(MobileProxyServer *server, QObject *parent)
    : MobileRequestHandler(server, parent)
    , m_sqlProxyPool(new ThreadPool(5, this))
{
    m_name = QStringLiteral("websocket");
}

MobileWebSocketRequestHandler::~MobileWebSocketRequestHandler() = default;

bool MobileWebSocketRequestHandler::canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &)
{
    if (header.method().compare(QLatin1String("get"), Qt::CaseInsensitive) != 0)
        return false;
    const HttpHeader http(header);
    qCDebug(lcGateway).noquote() << "MobileWebSocketRequestHandler::canHandleRequest: method get, Connection="
                                        + header.value(QStringLiteral("Connection"))
                                 << "Upgrade=" + header.value(QStringLiteral("Upgrade"));
    // Both headers are required: Connection has to name Upgrade, and Upgrade has to name
    // websocket. A plain GET is therefore left unclaimed.
    return http.hasValue(QStringLiteral("Connection"), QStringLiteral("Upgrade"))
        && http.hasValue(QStringLiteral("Upgrade"), QStringLiteral("websocket"));
}

// Collects the session details from up to three places. Query items are read first, the cookies
// fill in a missing session id, and a signatureToken, when present, replaces both the pin and the
// session id whatever was found before.
MobileWebSocketRequestHandler::Upgrade MobileWebSocketRequestHandler::readUpgrade(const QHttpRequestHeader &header)
{
    Upgrade upgrade;
    QString target = header.path();
    if (!target.startsWith(QLatin1Char('/')))
        target.prepend(QLatin1Char('/'));
    const QUrlQuery query(QUrl(target, QUrl::TolerantMode));
    upgrade.signaturePin = query.queryItemValue(QStringLiteral("signaturePin"));
    upgrade.key = query.queryItemValue(QStringLiteral("key"));
    upgrade.fixed = query.queryItemValue(QStringLiteral("fixed")) == QLatin1String("true");
    upgrade.sessionId = query.queryItemValue(QStringLiteral("sessionId"));
    // Cookies are consulted only when the query names no session. The locale comes from this
    // branch alone, so it stays empty for a request with a sessionId in its query.
    if (upgrade.sessionId.isEmpty() && header.hasKey(QStringLiteral("Cookie"))) {
        QByteArray cookies = header.value(QStringLiteral("Cookie")).toLatin1();
        // Anything after a NUL byte is cut off before the cookies are parsed.
        const int nul = cookies.indexOf('\0');
        if (nul >= 0)
            cookies.truncate(nul);
        for (const QNetworkCookie &cookie : HttpHeader::parseCookieHeader(cookies)) {
            if (cookie.name() == "session_id")
                upgrade.sessionId = QString::fromUtf8(cookie.value());
            else if (cookie.name() == "locale")
                upgrade.locale = QString::fromUtf8(cookie.value());
        }
    }
    QString token = query.queryItemValue(QStringLiteral("signatureToken"));
    if (!token.isEmpty()) {
        // The token is Base64 with "_" written in place of the "=" padding, so "QQ__" is turned
        // back into "QQ==" before decoding.
        token.replace(QLatin1Char('_'), QLatin1Char('='));
        // If the decoded text does not parse to a map, toMap gives an empty one, and the pin and
        // session id both end up empty instead of keeping their earlier values.
        const QVariantMap values = JSon::parse(QString::fromUtf8(QByteArray::fromBase64(token.toLatin1()))).toMap();
        upgrade.signaturePin = values.value(QStringLiteral("p")).toString();
        upgrade.sessionId = values.value(QStringLiteral("s")).toString();
    }
    return upgrade;
}

// The time contributes 17 digits down to the millisecond, followed by the process id and the
// object number, joined by underscores. The result is 40 hexadecimal characters. The object number
// keeps two connections made in the same millisecond apart.
QString MobileWebSocketRequestHandler::proxySocketId(const QDateTime &time, qint64 pid, quintptr object)
{
    const QString text = time.toString(QStringLiteral("yyyyMMddhhmmsszzz")) + QLatin1Char('_') + QString::number(pid)
        + QLatin1Char('_') + QString::number(object);
    return QString::fromLatin1(QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Sha1).toHex());
}

void MobileWebSocketRequestHandler::handleRequest(const QHttpRequestHeader &header, const QByteArray &body,
                                                  const QString &httpSocketId, MobileRequestPath)
{
    const Upgrade upgrade = readUpgrade(header);
    // The pin and session id are written to the log only through maskedSecret, as is the key
    // below; further log lines should do the same.
    qCDebug(lcGateway).noquote() << "MobileWebSocketRequestHandler::handleRequest: qsSignaturePin=" + maskedSecret(upgrade.signaturePin)
                                 << "qsSessionId=" + maskedSecret(upgrade.sessionId) << "qsLocale=" + upgrade.locale;
    // With the connection already gone there is nothing to answer on, so the request is dropped
    // without a response.
    if (!server()->httpServer()->haveSocket(httpSocketId)) {
        qCWarning(lcGateway) << "MobileWebSocketRequestHandler::handleRequest: null socket";
        return;
    }
    const HttpHeader http(header);
    // Tested before the fixed key, so a SQL proxy upgrade never depends on a browser worker being
    // found.
    if (http.hasValue(QStringLiteral("Sec-WebSocket-Protocol"), QStringLiteral("sqlproxy.") + QuvProductDomain())) {
        sqlProxyUpgrade(header, httpSocketId);
        return;
    }
    // A fixed upgrade is bound to the worker with that key. If there is none, it is refused while
    // plain HTTP can still be answered, before the socket is taken from the server.
    if (upgrade.fixed && !server()->findProcessByKey(upgrade.key)) {
        qCWarning(lcGateway).noquote() << "MobileWebSocketRequestHandler::handleRequest: process with key not found "
                                              + maskedSecret(upgrade.key);
        refuse(httpSocketId);
        return;
    }
    browserUpgrade(header, body, httpSocketId, upgrade);
}

// Answers 403 with an empty body through the HTTP server, addressed by socket id. It is therefore
// meant for the time before takeSocket, while the server still holds the connection.
void MobileWebSocketRequestHandler::refuse(const QString &httpSocketId)
{
    QHttpResponseHeader answer(403, QString(), 1, 1);
    answer.setValue(QStringLiteral("Server"), QStringLiteral("MobileService"));
    answer.setContentLength(0);
    emit sendResponse(answer, QByteArray(), httpSocketId);
}

void MobileWebSocketRequestHandler::sqlProxyUpgrade(const QHttpRequestHeader &header, const QString &httpSocketId)
{
    if (!(server()->functions() & MobileProxyServer::FunctionEdgeApps)) {
        refuse(httpSocketId);
        return;
    }
    // Determined here because the lookup goes by httpSocketId, which takeSocket below detaches
    // from the server.
    const QHostAddress address = server()->clientAddress(httpSocketId, header);
    auto *settings = new QUVSqlProxySettings;
    // The limits are read right after the emit, so the receiver has to fill the settings during
    // the call; a queued connection would deliver them too late.
    emit fillFirewallSettings(settings);
    {
        std::lock_guard<std::mutex> locker(m_lock);
        // Each SQL proxy upgrade refreshes the limits, which lets changed firewall settings take
        // effect for all sessions without a restart.
        m_iMaxProxySessions = settings->maxProxySessions();
        m_iMaxConnectionsPerProxySession = settings->maxConnectionsPerProxySession();
    }
    QTcpSocket *tcp = server()->httpServer()->takeSocket(httpSocketId);
    // The connection can vanish between the first check and this point. Until the proxy socket
    // receives the settings, each early exit has to delete them.
    if (!tcp) {
        delete settings;
        return;
    }
    auto *ws = new SqlProxyWebSocket;
    // As a child of the WebSocket the TCP socket moves to the other thread along with it and is
    // destroyed with it.
    tcp->setParent(ws);
    ws->setSocket(tcp);
    // Moved before the handshake: a socket that already holds the client's next bytes does not
    // always deliver them after it moved to another thread.
    m_sqlProxyPool->add(ws);
    const QPointer<MobileWebSocketRequestHandler> self(this);
    // Everything in this function object runs on the pool thread that owns ws, so the handshake
    // and the creation of the proxy socket happen in the thread where they are used.
    m_sqlProxyPool->post(ws, [ws, settings, header, address, self] {
        if (!ws->handshake(header)) {
            qCDebug(lcGateway) << "MobileWebSocketRequestHandler::handleRequest: sqlproxy websocket handshake failed";
            delete settings;
            ws->deleteAfterRefusal();
            return;
        }
        if (!self) {
            delete settings;
            ws->deleteLater();
            return;
        }
        auto *socket = new QUVSqlProxySocket(ws, settings);
        socket->setHostAddress(address);
        // Queued connections bring these signals back to the handler's own thread, although the
        // proxy socket emits them on a pool thread.
        connect(socket, &QUVSqlProxySocket::error, self.data(), &MobileWebSocketRequestHandler::sqlSocketError, Qt::QueuedConnection);
        connect(socket, &QUVSqlProxySocket::data, self.data(),
                [self](const QString &id, const QVariantMap &setup) {
                    if (self)
                        self->sqlSocketData(id, setup);
                }, Qt::QueuedConnection);
        connect(socket, &QUVSqlProxySocket::closed, self.data(), &MobileWebSocketRequestHandler::sqlSocketClosed, Qt::QueuedConnection);
        // The id is the key under which checkForSession counts a connection and sqlSocketClosed
        // uncounts it, so two live connections must not share one.
        socket->setId(proxySocketId(QDateTime::currentDateTime(), QCoreApplication::applicationPid(), quintptr(socket)));
        socket->setSessionHandler(self.data());
    });
}

// Reports the failure inside a normal reply: the status is Ok, and the browser recognises the
// error by the "loginError" event in the value. The socket is given up here, so callers must not
// use it afterwards.
void MobileWebSocketRequestHandler::sendLoginError(MobileWebSocket *socket, const char *key)
{
    RpcResponse response;
    response.setStatus(RpcResponse::Ok);
    response.setValue(QVariantMap{{QStringLiteral("event"), QStringLiteral("loginError")},
                                  {QStringLiteral("message"), QCoreApplication::translate("MobileWebSocketRequestHandler", key)}});
    // Sent and closed without waiting: the close follows the frame out, and a slow browser
    // never holds up the gateway's thread.
    socket->sendBinaryMessage(BSonWrapper::stringify(response.toMap()));
    socket->closeAndDelete(WebSocketFrameReader::CloseNormal);
}

void MobileWebSocketRequestHandler::browserUpgrade(const QHttpRequestHeader &header, const QByteArray &body,
                                                   const QString &httpSocketId, const Upgrade &upgrade)
{
    // Looked up while the server still holds the connection.
    const QString client = server()->clientAddress(httpSocketId, header).toString();
    QTcpSocket *tcp = server()->httpServer()->takeSocket(httpSocketId);
    // The browser may have left since the check in handleRequest; nothing has been allocated yet,
    // so there is nothing to clean up.
    if (!tcp)
        return;
    // Created without a parent, because QObject cannot move an object with a parent to another
    // thread. Until a worker takes it, this handler has to see to its deletion.
    auto *ws = new MobileWebSocket;
    ws->setClientAddress(client);
    tcp->setParent(ws);
    ws->setSocket(tcp);
    if (!ws->handshake(header)) {
        qCDebug(lcGateway) << "MobileWebSocketRequestHandler::handleRequest: websocket handshake failed";
        ws->deleteAfterRefusal();
        return;
    }
    ForwardData data;
    data.qsSessionId = upgrade.sessionId;
    data.qsSignaturePin = upgrade.signaturePin;
    data.qsKey = upgrade.key;
    data.bFixed = upgrade.fixed;
    data.qsLocale = upgrade.locale;
    // This is the client's whole offer as sent, not the single subprotocol chosen in the
    // handshake.
    data.qsProtocol = header.value(QStringLiteral("Sec-WebSocket-Protocol"));
    data.qbaProjectData = body;
    // forwardSocket may close or delete the socket even when it returns false, so the raw pointer
    // must not be used again before this guarded one has been checked.
    const QPointer<MobileWebSocket> socket(ws);
    if (server()->forwardSocket(ws, data))
        return;
    // Refused and closed by the gateway itself (a fixed key whose worker went meanwhile).
    if (!socket || socket->state() != WebSocket::StateOpen)
        return;
    // False with an open socket means that no worker took it. The pool is asked to grow first; if
    // the process limit is then reached, the browser is told at once instead of being queued.
    server()->fillAdditionalProcessPool();
    if (server()->isMaxProcessCountReached()) {
        qCDebug(lcGateway) << "MobileProxyServer::forwardSocket: max pool size exceeded";
        sendLoginError(ws, SessionsFullKey);
        return;
    }
    qCDebug(lcGateway) << "MobileProxyServer::forwardSocket: enqueue";
    // Entries are served in order of arrival. Frames the browser sends while waiting collect in
    // the socket's own queue.
    m_pending.append({socket, upgrade.key, upgrade.locale, data.qsProtocol});
    // A browser that leaves while it waits gives up its place, so that no ready worker is
    // reserved for nobody.
    connect(ws, &WebSocket::disconnected, this, [this, ws] {
        for (int i = 0; i < m_pending.size(); ++i) {
            if (m_pending.at(i).socket == ws) {
                m_pending.removeAt(i);
                ws->deleteLater();
                return;
            }
        }
    });
}

// Gives a worker that became ready to the longest-waiting browser that is still connected. Returns
// true once one socket is handed over, and false with the process left unreserved if nobody usable
// is waiting.
bool MobileWebSocketRequestHandler::useReadyProcess(ProxyServerProcess *process)
{
    while (!m_pending.isEmpty()) {
        qCDebug(lcGateway) << "MobileWebSocketRequestHandler::useProcess: pending conections count=" << m_pending.size();
        const Pending entry = m_pending.takeFirst();
        MobileWebSocket *socket = entry.socket;
        // A dead entry is skipped and the loop goes on, so the worker is not lost to the next
        // browser in line.
        if (!socket || socket->state() != WebSocket::StateOpen)
            continue;
        // From here on the worker decides over the socket, so the handler's own reaction to a
        // disconnection has to go before the thread changes.
        disconnect(socket, &WebSocket::disconnected, this, nullptr);
        // Reserved immediately, because the event below is handled only later; until then the
        // process would still look free.
        process->setProxyState(ProxyServerProcess::StateReserved);
        socket->setParent(nullptr);
        // Has to run in the socket's present thread, and before the event is posted, so that the
        // worker finds the socket already living in its own thread.
        socket->moveToThread(process->thread());
        qCDebug(lcGateway) << "MobileWebSocketRequestHandler::useProcess: forward to pid=" << process->pid();
        QCoreApplication::postEvent(process, new ProxyServerEvent(ProxyServerEvent::Socket, QVariantMap{
                                                                      {QStringLiteral("socket"), QVariant::fromValue<QObject *>(socket)},
                                                                      {QStringLiteral("key"), entry.key},
                                                                      {QStringLiteral("locale"), entry.locale},
                                                                      {QStringLiteral("protocol"), entry.protocol},
                                                                  }));
        return true;
    }
    return false;
}

// Empties the waiting list and sends each browser still there the system capacity message. Entries
// are removed before their socket is closed, so a disconnection during the loop cannot disturb the
// list.
void MobileWebSocketRequestHandler::discardPendingConnections()
{
    while (!m_pending.isEmpty()) {
        qCDebug(lcGateway) << "MobileWebSocketRequestHandler::discardPendingConnections: pending conections count="
                           << m_pending.size();
        const Pending entry = m_pending.takeFirst();
        if (!entry.socket)
            continue;
        // Removes only this handler's connection; closeAndDelete sets up its own deletion for when
        // the connection ends.
        disconnect(entry.socket, &WebSocket::disconnected, this, nullptr);
        sendLoginError(entry.socket, SystemFullKey);
    }
}

// The value lasts until the next SQL proxy upgrade, which overwrites it from the firewall
// settings. Lowering it does not end connections already counted.
void MobileWebSocketRequestHandler::setMaxProxySessions(int count)
{
    std::lock_guard<std::mutex> locker(m_lock);
    m_iMaxProxySessions = count;
}

void MobileWebSocketRequestHandler::setMaxConnectionsPerProxySession(int count)
{
    std::lock_guard<std::mutex> locker(m_lock);
    m_iMaxConnectionsPerProxySession = count;
}

// Connections admitted while the limits were switched off are not in the map and so are missing
// from this number.
int MobileWebSocketRequestHandler::countedConnections() const
{
    std::lock_guard<std::mutex> locker(m_lock);
    return m_mapSessions.size();
}

int MobileWebSocketRequestHandler::countedSessions() const
{
    std::lock_guard<std::mutex> locker(m_lock);
    return m_mapSessionConnections.size();
}

// Decides whether a proxied connection may join its user session, and counts it if so. Check and
// count happen under one lock, so two threads cannot both take the last place. Expects one
// successful call per socketId, which keeps the per-session count equal to the entries in
// m_mapSessions.
bool MobileWebSocketRequestHandler::checkForSession(const QString &socketId, const QString &sessionId)
{
    std::lock_guard<std::mutex> locker(m_lock);
    qCDebug(lcGateway).noquote() << "MobileWebSocketRequestHandler::sqlCheckForSession: id=" + socketId
                                 << "session id=" + maskedSecret(sessionId);
    if (sessionId.isEmpty()) {
        qCWarning(lcGateway) << "MobileWebSocketRequestHandler::sqlCheckForSession: session is is empty";
        return false;
    }
    // A value below 1 in either limit switches off both checks, and the connection is admitted
    // without being counted.
    if (m_iMaxProxySessions < 1 || m_iMaxConnectionsPerProxySession < 1)
        return true;
    const int existing = m_mapSessionConnections.value(sessionId);
    // Only a session with no counted connection needs a new place. With limits of 2 sessions and 3
    // connections, and A holding 3 and B holding 1, a new session C is refused here, A is refused
    // below, and B goes up to 2.
    if (existing == 0 && m_mapSessionConnections.size() >= m_iMaxProxySessions) {
        qCWarning(lcGateway) << "MobileWebSocketRequestHandler::sqlCheckForSession: max session count reached";
        return false;
    }
    if (existing >= m_iMaxConnectionsPerProxySession) {
        qCWarning(lcGateway) << "MobileWebSocketRequestHandler::sqlCheckForSession: max connections per session reached";
        return false;
    }
    m_mapSessions.insert(socketId, sessionId);
    m_mapSessionConnections.insert(sessionId, existing + 1);
    return true;
}

void MobileWebSocketRequestHandler::sqlSocketError(const QString &, const QString &)
{
}

void MobileWebSocketRequestHandler::sqlSocketData(const QString &, const QVariant &)
{
}

void MobileWebSocketRequestHandler::sqlSocketClosed(const QString &id)
{
    std::lock_guard<std::mutex> locker(m_lock);
    // take returns an empty string for an id that was refused, never counted or already removed,
    // so such a close leaves the counts alone.
    const QString sessionId = m_mapSessions.take(id);
    if (sessionId.isEmpty())
        return;
    const int remaining = m_mapSessionConnections.value(sessionId) - 1;
    // A session is removed with its last connection instead of staying at 0, because the size of
    // this map is what checkForSession compares with the session limit.
    if (remaining < 1)
        m_mapSessionConnections.remove(sessionId);
    else
        m_mapSessionConnections.insert(sessionId, remaining);
    qCDebug(lcGateway) << "MobileWebSocketRequestHandler::sqlSocketClosed: existing sessions=" << m_mapSessionConnections.size();
}
