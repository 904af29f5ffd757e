/*
 * Takes HTTP requests from its listener and spreads them over a pool of back-end processes. A
 * request runs through forwardRequest to dispatch, which posts it to the ready process with the
 * fewest open requests; if there is none, it waits in m_waiting. The answer returns as an
 * HttpResponse event and leaves through the listener by socket id. The queue is emptied when a
 * process becomes ready, and refused with 503 on a Discard event or on stop.
 */
#include "httpproxyserver.h"

#include "httpproxyprocess.h"
#include "httpserver.h"
#include "proxyserverevent.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSslCertificate>
#include <QSslKey>

#include <algorithm>

HttpProxyServer::HttpProxyServer(QObject *parent)
    : ProxyServerBase(parent)
    , m_http(new HttpServer(this))
{
    // A connection's answers are paired with its requests in the order they are written, while
    // here two requests of one connection may go to two back ends, and a refusal or a page of
    // our own (a front end's) is given at once: a late back end's answer would go out as the
    // next request's. The next request of a connection is handed on once the answer before it
    // has gone.
    m_http->setRequestsInTurn(true);
    connect(m_http, &HttpServer::newRequest, this,
            [this](const QHttpRequestHeader &header, const QByteArray &body, const QString &socketId) {
                newRequest(header, body, socketId);
            });
    connect(m_http, &HttpServer::disconnected, this, &HttpProxyServer::connectionGone);
}

HttpProxyServer::~HttpProxyServer()
{
    setDestroying();
}

// dispatch considers only processes that are an HttpProxyProcess, so a subclass that creates
// another kind gets no requests sent to it that way.
ProxyServerProcess *HttpProxyServer::createProcess()
{
    return new HttpProxyProcess(this);
}

void HttpProxyServer::newRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &socketId)
{
    // The empty set of process ids means that any back end may serve the request.
    forwardRequest(QString(), header, body, socketId, {});
}

bool HttpProxyServer::forwardRequest(const QString &connectionId, const QString &headerText, const QByteArray &body,
                                     const QString &socketId, const QSet<qint64> &processIds)
{
    return forwardRequest(connectionId, QHttpRequestHeader(headerText), body, socketId, processIds);
}

// True means the request was posted or queued and its answer is still to come. False means the
// connection has already been answered with 503, so the caller must not answer it again.
bool HttpProxyServer::forwardRequest(const QString &, const QHttpRequestHeader &header, const QByteArray &body,
                                     const QString &socketId, const QSet<qint64> &processIds)
{
    const Waiting request{header, body, socketId, processIds};
    // While others wait, a new request is not even tried but goes to the end, so it cannot
    // overtake them.
    if (!m_waiting.isEmpty() || !dispatch(request)) {
        // A request that cannot be placed is refused when the server is stopping or the queue is
        // full, which keeps the queue at MaxWaitingRequests entries at most.
        if (isStopping() || m_waiting.size() >= MaxWaitingRequests) {
            answerStatus(503, socketId);
            return false;
        }
        m_waiting.append(request);
        // Nobody will become ready unless a back end is on its way.
        if (startingProcessCount() == 0 && !isMaxProcessCountReached())
            fillAdditionalProcessPool();
    }
    return true;
}

bool HttpProxyServer::dispatch(const Waiting &request)
{
    HttpProxyProcess *best = nullptr;
    forEachProcess([&](ProxyServerProcess *p) {
        auto *h = qobject_cast<HttpProxyProcess *>(p);
        if (!h || !h->isChannelConnected() || !h->isReady())
            return true;
        // A request bound to certain processes goes to one of these or to none; it waits rather
        // than move to another back end.
        if (!request.processIds.isEmpty() && !request.processIds.contains(h->pid()))
            return true;
        // The strict comparison keeps the first of equals: with 2, 0 and 0 open requests in
        // visiting order, the second process is chosen.
        if (!best || h->requestsInFlight() < best->requestsInFlight())
            best = h;
        return true;
    });
    if (!best)
        return false;
    // Counted before the event is handled, so requests that follow spread over the others.
    best->reserveRequest();
    // postEvent takes ownership of the event, which carries the header, the body and the socket id
    // to the process.
    QCoreApplication::postEvent(best, new ProxyServerEvent(ProxyServerEvent::HttpRequest,
                                                           ProxyServerEvent::Call{request.header, request.body,
                                                                                  request.socketId}));
    return true;
}

void HttpProxyServer::dispatchWaiting()
{
    // It stops at the first request that finds no back end, so the order of arrival holds. That
    // request stays at the head for the next process that becomes ready.
    while (!m_waiting.isEmpty() && dispatch(m_waiting.first()))
        m_waiting.removeFirst();
}

void HttpProxyServer::refuseWaiting()
{
    // The list is emptied before the first answer goes out, so a change to m_waiting while
    // answering, for instance by connectionGone, cannot disturb the loop.
    const QList<Waiting> waiting = std::exchange(m_waiting, {});
    for (const Waiting &w : waiting)
        answerStatus(503, w.socketId);
}

// Used for answers of the server's own: an empty body, and a header that announces the end of the
// connection.
void HttpProxyServer::answerStatus(int status, const QString &socketId)
{
    QHttpResponseHeader header(status, QString(), 1, 1);
    header.setValue(QStringLiteral("Connection"), QStringLiteral("close"));
    m_http->sendResponse(header, QByteArray(), socketId);
}

void HttpProxyServer::connectionGone(const QString &socketId)
{
    // Nobody waits for these answers any more, and their bodies stopped counting against the
    // server's budget of held bodies with their connection: they are not kept for a back end.
    m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                                   [&socketId](const Waiting &w) { return w.socketId == socketId; }),
                    m_waiting.end());
}

void HttpProxyServer::customEvent(QEvent *event)
{
    auto *e = ProxyServerEvent::from(event);
    if (!e)
        return;
    switch (e->type()) {
    case ProxyServerEvent::HttpResponse: {
        // Answers arrive in two forms: with a parsed header, or as text that has to be parsed
        // first. Both end in sendResponse with the socket id of the connection that asked.
        if (const ProxyServerEvent::Answer *answer = e->answer()) {
            sendResponse(answer->header, answer->body, answer->socketId);
            break;
        }
        const ProxyServerEvent::Request answer = e->request();
        sendResponse(QHttpResponseHeader(answer.first), answer.second, answer.third);
        break;
    }
    case ProxyServerEvent::StateChanged:
        // Of the state changes only StateReady matters here, as it brings a back end that can take
        // waiting requests. Events of this type are not passed on to the base class.
        if (e->data().value(QStringLiteral("state")).toInt() == ProxyServerProcess::StateReady)
            dispatchWaiting();
        break;
    case ProxyServerEvent::Discard:
        refuseWaiting();
        break;
    default:
        ProxyServerBase::customEvent(event);
        break;
    }
}

bool HttpProxyServer::startListen(int port, const QHostAddress &address, bool tls, QString *errorString)
{
    // Port 0 is refused as well, so the system is not left to choose a free port.
    if (port < 1 || address.isNull()) {
        if (errorString)
            *errorString = QStringLiteral("Port is not defined!");
        return false;
    }
    return m_http->listen(address, quint16(port), tls ? HttpServer::ModeTls : HttpServer::ModePlain, errorString);
}

// Returns true only when both certificate and key were installed. The chain, the verify mode and
// the TLS mode are set whatever the outcome, so the result says nothing about them.
bool HttpProxyServer::installIdentity(HttpServer *server, const QByteArray &pem, const QString &password,
                                      const QByteArray &chain, QString *description, bool *certificateRead)
{
    bool ok = false;
    const QList<QSslCertificate> certs = QSslCertificate::fromData(pem, QSsl::Pem);
    // Together with the return value this tells two failures apart: no certificate in the data, or
    // a certificate whose key could not be read.
    if (certificateRead)
        *certificateRead = !certs.isEmpty();
    if (!certs.isEmpty()) {
        // The first certificate in the data is taken as the server's own; further ones in pem are
        // ignored, as intermediates come in through chain.
        const QSslCertificate &cert = certs.first();
        if (description) {
            auto names = [](const QSslCertificate &c, bool issuer) {
                auto info = [&](QSslCertificate::SubjectInfo what) {
                    return (issuer ? c.issuerInfo(what) : c.subjectInfo(what)).join(QLatin1Char(' '));
                };
                return info(QSslCertificate::CommonName) + QStringLiteral(", ") + info(QSslCertificate::Organization)
                    + QStringLiteral(", ") + info(QSslCertificate::OrganizationalUnitName);
            };
            *description = QStringLiteral("subject: ") + names(cert, false) + QStringLiteral("; issuer: ")
                + names(cert, true) + QStringLiteral("; validity: from ") + cert.effectiveDate().toString(Qt::ISODate)
                + QStringLiteral(" to ") + cert.expiryDate().toString(Qt::ISODate);
        }
        // The key is read as RSA from the same PEM data as the certificate. It is null when the
        // data holds no such key or the password does not open it.
        const QSslKey key(pem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, password.toUtf8());
        // Both or neither: a listener that already serves keeps a whole identity, never a new
        // certificate with the old key.
        if (!key.isNull()) {
            server->setServerCertificate(cert);
            server->setServerPrivateKey(key);
            ok = true;
        }
    }
    // An empty chain leaves the one set before in place.
    if (!chain.isEmpty())
        server->setServerCertificateChain(QSslCertificate::fromData(chain, QSsl::Pem));
    // Clients are not asked for a certificate of their own.
    server->setPeerVerifyMode(QSslSocket::VerifyNone);
    server->setMode(HttpServer::ModeTls);
    return ok;
}

bool HttpProxyServer::setServerCertificate(const QByteArray &pem, const QString &password, const QByteArray &chain)
{
    return installIdentity(m_http, pem, password, chain);
}

// Replaces the back ends while the listener stays open. The queue is not touched here, so its
// requests can go to the new processes as they become ready.
void HttpProxyServer::stopExistingProcesses()
{
    endAllProcesses();
    fillInitialProcessPool();
}

void HttpProxyServer::stop()
{
    m_http->closeAll();
    // The flag is set before the processes end, so from here on forwardRequest answers 503 to what
    // it cannot place instead of queueing it. The requests already queued are refused last.
    setStopping();
    endAllProcesses();
    refuseWaiting();
}

bool HttpProxyServer::sendResponse(const QHttpResponseHeader &header, const QByteArray &body, const QString &socketId)
{
    // An answer is matched to its connection by socket id alone, so it can also be one that no
    // back end produced.
    return m_http->sendResponse(header, body, socketId);
}

HttpServer *HttpProxyServer::httpServer() const
{
    return m_http;
}

void HttpProxyServer::setIdleTimeout(int msecs)
{
    m_http->setIdleTimeout(msecs);
}
