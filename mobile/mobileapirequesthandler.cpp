/*
 * Serves the gateway's web API: the WSDL and OpenAPI documents, WebSocket upgrades, and calls
 * passed on to worker processes. A call with a session goes to the worker that holds it; a Login
 * goes to a free worker or, like the sockets given to addPendingSocket(), waits in a queue until
 * useReadyProcess() is offered one. Both queues number their entries from the shared counter
 * m_serial, and a timer calls expire() with that number to turn away what was not served in time.
 * A waiting socket is this handler's until it is moved to the worker's thread.
 */
#include "mobileapirequesthandler.h"

#include "httpheader.h"
#include "httpserver.h"
#include "mobileapiservice.h"
#include "mobileapiwebsocket.h"
#include "mobilelog.h"
#include "mobileproxyprocess.h"
#include "mobileproxyserver.h"
#include "proxyserverprocess.h"
#include "quvzlib.h"
#include "scriptsoapservice.h"
#include "websocketframe.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include <cstring>

namespace {

const char EmptySession[] = "Session id is empty! You must call Login method.";
const char InvalidSession[] = "Session id is not valid! You must call Login method.";
const char NoWorker[] = "No worker available";

QString sha1Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
}

} // namespace

MobileApiRequestHandler::MobileApiRequestHandler(MobileProxyServer *server, QObject *parent)
    : MobileRequestHandler(server, parent)
    , m_service(new MobileApiService(this))
{
    m_name = QStringLiteral("api");
}

MobileApiRequestHandler::~MobileApiRequestHandler() = default;

// All three headers must fit; a WebSocket request for another protocol is not an API upgrade.
bool MobileApiRequestHandler::isUpgrade(const QHttpRequestHeader &header)
{
    const HttpHeader http(header);
    return http.hasValue(QStringLiteral("Connection"), QStringLiteral("Upgrade"))
        && http.hasValue(QStringLiteral("Upgrade"), QStringLiteral("websocket"))
        && http.hasValue(QStringLiteral("Sec-WebSocket-Protocol"), MobileWebSocket::apiProtocol());
}

QString MobileApiRequestHandler::loggedName(const QString &name)
{
    // A name that does not fit this form is replaced in the log. Up to 64 characters fit, and an
    // empty name fits too.
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_.]{0,64}$"));
    return form.match(name).hasMatch() ? name : QStringLiteral("(no method name)");
}

bool MobileApiRequestHandler::validSessionId(const QString &sessionId)
{
    // Workers hand out GUID-like or hex tokens; nothing longer or with other characters is
    // worth a lookup, and nothing else can reach a log line or a worker through this check.
    // Asked once per call, so spelled out rather than matched.
    if (sessionId.isEmpty() || sessionId.size() > 128)
        return false;
    for (const QChar c : sessionId) {
        const ushort u = c.unicode();
        const bool alnum = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9');
        // strchr() also finds the closing zero of its list, so 0 has to be ruled out first. Values
        // from 0x80 on are ruled out before the cast to char cuts them down: U+012E would
        // otherwise pass as 0x2E, a full stop.
        if (!alnum && (u == 0 || u >= 0x80 || !std::strchr("{}._:+/=-", char(u))))
            return false;
    }
    return true;
}

bool MobileApiRequestHandler::canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path)
{
    // GET is judged by the raw path, other methods by the effective path, and for those the header
    // also has to be of a kind of call the service knows.
    bool claims = false;
    if (header.method().compare(QLatin1String("GET"), Qt::CaseInsensitive) == 0) {
        claims = header.path().startsWith(QLatin1String("/api")) || isUpgrade(header);
    } else {
        claims = MobileApiService::callKind(header) != MobileApiService::NoCall
            && path.effectivePath().startsWith(QLatin1String("/api"));
    }
    qCDebug(lcGateway).noquote() << "MobileApiRequestHandler::canHandleRequest: " + QString::fromLatin1(claims ? "true" : "false");
    return claims;
}

void MobileApiRequestHandler::handleRequest(const QHttpRequestHeader &header, const QByteArray &body,
                                            const QString &httpSocketId, MobileRequestPath path)
{
    const QString target = header.path();
    if (header.method().compare(QLatin1String("GET"), Qt::CaseInsensitive) == 0 && target.startsWith(QLatin1String("/api"))) {
        // With the web API function off, documents and upgrades are answered as if they did not
        // exist.
        if (!(server()->functions() & MobileProxyServer::FunctionWebApi)) {
            server()->notFoundResponse(httpSocketId, true);
        } else if (isUpgrade(header)) {
            upgrade(header, httpSocketId);
        } else if (target.endsWith(QLatin1String("?wsdl"))) {
            // Generated on the first request and kept for later ones; an empty result would be
            // generated again next time.
            if (m_wsdl.plain.isEmpty()) {
                m_wsdl.plain = m_service->soapService()->generateWsdlString().toUtf8();
                m_wsdl.contentType = QStringLiteral("text/xml");
            }
            sendDocument(header, path, m_wsdl, httpSocketId);
        } else if (target.endsWith(QLatin1String("/openapi.json"))) {
            if (m_openApi.plain.isEmpty()) {
                m_openApi.plain = m_service->soapService()->generateOpenAPISpecificationString().toUtf8();
                m_openApi.contentType = QStringLiteral("application/json");
            }
            sendDocument(header, path, m_openApi, httpSocketId);
        } else {
            server()->notFoundResponse(httpSocketId, true);
        }
        return;
    }
    routeCall(header, body, httpSocketId);
}

void MobileApiRequestHandler::upgrade(const QHttpRequestHeader &header, const QString &httpSocketId)
{
    // Asked before takeSocket(), while the id still stands for a socket of the server.
    const QString client = server()->clientAddress(httpSocketId, header).toString();
    QTcpSocket *tcp = server()->httpServer()->takeSocket(httpSocketId);
    if (!tcp)
        return;
    auto *ws = new MobileApiWebSocket(this);
    ws->setClientAddress(client);
    // The parent link ties the connection to the WebSocket object, so deleting ws frees tcp too.
    tcp->setParent(ws);
    ws->setSocket(tcp);
    // watch() comes only after a good handshake; a refused socket is left to deleteAfterRefusal().
    if (!ws->handshake(header) || ws->state() != WebSocket::StateOpen) {
        qCDebug(lcGateway) << "MobileApiRequestHandler::handleRequest: websocket handshake failed";
        ws->deleteAfterRefusal();
        return;
    }
    watch(ws);
}

void MobileApiRequestHandler::watch(MobileWebSocket *ws)
{
    // Until a worker takes it the socket is this handler's: one that leaves before is freed.
    const QPointer<MobileWebSocket> guarded(ws);
    // Dropping the queue entry here keeps a closed socket from using up a worker or being timed
    // out later. deleteLater() is needed because the socket is still in the middle of emitting
    // this signal.
    connect(ws, &WebSocket::disconnected, this, [this, guarded] {
        if (!guarded)
            return;
        for (int i = 0; i < m_pendingSockets.size(); ++i) {
            if (m_pendingSockets.at(i).socket == guarded) {
                m_pendingSockets.removeAt(i);
                break;
            }
        }
        guarded->deleteLater();
    });
}

void MobileApiRequestHandler::sendDocument(const QHttpRequestHeader &header, const MobileRequestPath &path,
                                           Document &document, const QString &httpSocketId)
{
    const bool deflate = header.value(QStringLiteral("Accept-Encoding")).contains(QLatin1String("deflate"))
        && !document.plain.isEmpty();
    // Both forms are made once: the documents never change while the gateway runs.
    if (deflate && document.deflated.isEmpty()) {
        // Each form has its own tag, as the bytes differ: a client that kept the deflated form
        // gets a 304 only while it asks for that form again.
        document.deflated = QUVZlib::deflate(document.plain);
        document.deflatedTag = sha1Hex(document.deflated);
    }
    if (document.plainTag.isEmpty())
        document.plainTag = sha1Hex(document.plain);
    const QByteArray &body = deflate ? document.deflated : document.plain;
    const QString &tag = deflate ? document.deflatedTag : document.plainTag;
    QString location = path.effectivePath();
    if (location.startsWith(QLatin1Char(':')))
        location.remove(0, 1);
    if (!location.startsWith(QLatin1Char('/')))
        location.prepend(QLatin1Char('/'));

    const QString asked = header.value(QStringLiteral("If-None-Match"));
    if (!asked.isEmpty() && asked == tag) {
        QHttpResponseHeader notModified(304, QString(), 1, 1);
        notModified.setValue(QStringLiteral("Server"), QStringLiteral("MobileService"));
        notModified.setValue(QStringLiteral("Content-Location"), location);
        notModified.setValue(QStringLiteral("ETag"), tag);
        emit sendResponse(notModified, QByteArray(), httpSocketId);
        return;
    }
    QHttpResponseHeader answer(200, QString(), 1, 1);
    answer.setValue(QStringLiteral("Server"), QStringLiteral("MobileService"));
    answer.setValue(QStringLiteral("Content-Location"), location);
    if (deflate)
        answer.setValue(QStringLiteral("Content-Encoding"), QStringLiteral("deflate"));
    answer.setContentLength(body.size());
    answer.setContentType(document.contentType);
    answer.setValue(QStringLiteral("Cache-control"), QStringLiteral("must-revalidate"));
    answer.setValue(QStringLiteral("ETag"), tag);
    answer.setValue(QStringLiteral("Max-Age"), QStringLiteral("0"));
    emit sendResponse(answer, body, httpSocketId);
}

void MobileApiRequestHandler::routeCall(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId)
{
    QString method;
    QString sessionId;
    m_service->parseRequest(header, body, &method, &sessionId);
    // The session id alone selects the worker, so it is logged masked, and a malformed one is not
    // logged at all.
    qCDebug(lcGateway).noquote() << "MobileApiRequestHandler::handleRequest: method=" + loggedName(method)
            + ", sessionId=" + (sessionId.isEmpty() || validSessionId(sessionId) ? maskedSecret(sessionId) : QStringLiteral("(malformed)"));
    // Login is the one call that needs no session and so may go to any free worker.
    if (method == QLatin1String("Login")) {
        ProxyServerEvent::Call request{header, body, httpSocketId};
        if (MobileProxyProcess *worker = server()->findReadyProcess()) {
            // Reserved before the call is posted, so that the next Login does not find the same
            // worker ready.
            worker->setProxyState(ProxyServerProcess::StateReserved);
            worker->postRequest(std::move(request));
            return;
        }
        enqueue(std::move(request));
        return;
    }
    if (sessionId.isEmpty()) {
        returnSoapFault(ScriptSOAPFault(QStringLiteral("SOAP-ENV:Client"), QLatin1String(EmptySession)), httpSocketId);
        return;
    }
    // A malformed id is not looked up and gets the same fault as an unknown one.
    MobileProxyProcess *worker = validSessionId(sessionId) ? server()->findProcessBySessionId(sessionId) : nullptr;
    if (!worker) {
        returnSoapFault(ScriptSOAPFault(QStringLiteral("SOAP-ENV:Client"), QLatin1String(InvalidSession)), httpSocketId);
        return;
    }
    worker->postRequest(ProxyServerEvent::Call{header, body, httpSocketId});
}

void MobileApiRequestHandler::schedule(quint64 serial)
{
    // The timer is not stopped when the entry is served; expire() then finds no such serial and
    // does nothing. With this as context, Qt drops the timer if the handler is destroyed first.
    QTimer::singleShot(m_queueTimeout, this, [this, serial] { expire(serial); });
}

void MobileApiRequestHandler::enqueue(ProxyServerEvent::Call request)
{
    qCDebug(lcGateway) << "MobileApiRequestHandler::handleRequest: enqueue";
    // The counter grows before it is stored, and both queues draw on it, so no serial stands for
    // two waiting entries.
    m_pendingRequests.append({std::move(request), ++m_serial});
    schedule(m_serial);
    // More workers are asked for only when those already starting cannot cover the queue: with 2
    // starting and 3 calls waiting the pool is filled, with 3 and 3 it is not. The new call has to
    // be in the queue by now to be counted.
    if (server()->startingProcessCount() < m_pendingRequests.size())
        server()->fillAdditionalProcessPool();
}

void MobileApiRequestHandler::addPendingSocket(const QVariantMap &entry)
{
    // Anything but a MobileWebSocket gives null here and is left alone.
    auto *socket = qobject_cast<MobileWebSocket *>(entry.value(QStringLiteral("socket")).value<QObject *>());
    if (!socket)
        return;
    watch(socket);
    m_pendingSockets.append({socket, ++m_serial});
    schedule(m_serial);
    const int starting = server()->startingProcessCount();
    qCDebug(lcGateway).noquote() << "MobileProxyServer::forwardSocket: starting=" + QString::number(starting)
            + ", queued count=" + QString::number(m_pendingSockets.size());
    if (starting < m_pendingSockets.size())
        server()->fillAdditionalProcessPool();
}

bool MobileApiRequestHandler::useReadyProcess(ProxyServerProcess *process)
{
    // Calls go before sockets, oldest first. A worker takes one entry; true says it is now
    // reserved, false that nothing was left to give it.
    while (!m_pendingRequests.isEmpty()) {
        qCDebug(lcGateway).noquote() << "MobileApiRequestHandler::useProcess: pending conections count="
                + QString::number(m_pendingRequests.size());
        const PendingRequest entry = m_pendingRequests.takeFirst();
        // A client that left while it waited has nothing to be answered.
        if (!server()->httpServer()->haveSocket(entry.request.socketId))
            continue;
        process->setProxyState(ProxyServerProcess::StateReserved);
        // A MobileProxyProcess takes the call directly; another kind of worker gets it as an
        // event, handled in the thread that worker lives in.
        if (auto *worker = qobject_cast<MobileProxyProcess *>(process))
            worker->postRequest(entry.request);
        else
            QCoreApplication::postEvent(process, new ProxyServerEvent(ProxyServerEvent::HttpRequest, entry.request));
        return true;
    }
    while (!m_pendingSockets.isEmpty()) {
        const PendingSocket entry = m_pendingSockets.takeFirst();
        MobileWebSocket *socket = entry.socket;
        // A socket that is gone or no longer open does not use up the worker.
        if (!socket || socket->state() != WebSocket::StateOpen)
            continue;
        // From now on the worker answers for the socket, its end included.
        disconnect(socket, nullptr, this, nullptr);
        process->setProxyState(ProxyServerProcess::StateReserved);
        // Qt refuses to move an object that has a parent, and only the thread an object lives in
        // may push it to another. Both steps come before the event, so when the worker receives
        // the socket it already lives in the worker's thread. Its child, the TCP socket, moves
        // along.
        socket->setParent(nullptr);
        socket->moveToThread(process->thread());
        QCoreApplication::postEvent(process, new ProxyServerEvent(ProxyServerEvent::Socket, QVariantMap{
                                                                      {QStringLiteral("socket"), QVariant::fromValue<QObject *>(socket)},
                                                                      {QStringLiteral("protocol"), MobileWebSocket::apiProtocol()},
                                                                  }));
        return true;
    }
    return false;
}

// Fills body first, since Content-Length is taken from it, and returns only the header, so the
// same answer can go out by the signal or be written directly.
QHttpResponseHeader MobileApiRequestHandler::faultAnswer(const ScriptSOAPFault &fault, int status, QByteArray *body) const
{
    const ScriptSOAPService *soap = m_service->soapService();
    *body = soap->generateResponse(fault).toUtf8();
    QHttpResponseHeader answer(status, QString(), 1, 1);
    answer.setContentType(soap->contentType());
    answer.setContentLength(body->size());
    answer.setValue(QStringLiteral("Access-Control-Allow-Origin"), QStringLiteral("*"));
    return answer;
}

void MobileApiRequestHandler::returnSoapFault(const ScriptSOAPFault &fault, const QString &httpSocketId, int status)
{
    QByteArray body;
    const QHttpResponseHeader answer = faultAnswer(fault, status, &body);
    emit sendResponse(answer, body, httpSocketId);
}

void MobileApiRequestHandler::answerUnserved(const QString &httpSocketId, bool now)
{
    const ScriptSOAPFault fault(QStringLiteral("SOAP-ENV:Server"), QLatin1String(NoWorker));
    if (!now) {
        returnSoapFault(fault, httpSocketId, 503);
        return;
    }
    // At the end the answer is written at once: no event loop may run to deliver it later.
    QByteArray body;
    const QHttpResponseHeader answer = faultAnswer(fault, 503, &body);
    server()->httpServer()->sendResponse(answer, body, httpSocketId);
}

void MobileApiRequestHandler::closeUnserved(MobileWebSocket *socket)
{
    if (!socket)
        return;
    // Cuts the socket off from watch(), whose slot would otherwise delete it too when the close
    // makes it disconnect.
    disconnect(socket, nullptr, this, nullptr);
    // "Going away" rather than the later "try again later" code, which clients of the first
    // protocol revision (Qt 5 among them) take for a protocol error.
    socket->closeAndDelete(WebSocketFrameReader::CloseGoingAway, QLatin1String(NoWorker));
}

void MobileApiRequestHandler::expire(quint64 serial)
{
    // Serials are unique, so at most one entry in the two queues matches. It is taken out before
    // the answer goes, so nothing reached from there can serve it again.
    for (int i = 0; i < m_pendingRequests.size(); ++i) {
        if (m_pendingRequests.at(i).serial == serial) {
            const PendingRequest entry = m_pendingRequests.takeAt(i);
            qCWarning(lcGateway) << "MobileApiRequestHandler: no worker within" << m_queueTimeout << "ms; the call is answered 503";
            answerUnserved(entry.request.socketId, false);
            return;
        }
    }
    for (int i = 0; i < m_pendingSockets.size(); ++i) {
        if (m_pendingSockets.at(i).serial == serial) {
            const PendingSocket entry = m_pendingSockets.takeAt(i);
            qCWarning(lcGateway) << "MobileApiRequestHandler: no worker within" << m_queueTimeout << "ms; the socket is closed";
            closeUnserved(entry.socket);
            return;
        }
    }
}

void MobileApiRequestHandler::releasePending()
{
    // Both queues are copied and emptied before the first answer, so any code run while answering
    // finds nothing pending, and timers still running expire without effect.
    const QList<PendingRequest> requests = m_pendingRequests;
    const QList<PendingSocket> sockets = m_pendingSockets;
    m_pendingRequests.clear();
    m_pendingSockets.clear();
    for (const PendingRequest &entry : requests)
        answerUnserved(entry.request.socketId, true);
    for (const PendingSocket &entry : sockets)
        closeUnserved(entry.socket);
}
