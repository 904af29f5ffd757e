/*
 * Answers two kinds of request: CGI paths, each by a child process of its own, and RPC posts, by
 * the server's RpcProcessor within the call. An RPC service that cannot answer yet throws, and the
 * call waits in m_pending under the key it threw, with a timer. It leaves the map through
 * sendResponseForKey(), the time-out, a second call with the same key, a closed socket or the
 * destructor. Each of these takes the entry out together with its timer, so a parked call gets at
 * most one answer. CGI runs are counted and found as direct children of this object, not in a
 * list.
 */
#include "mobilerpcrequesthandler.h"

#include "httpserver.h"
#include "mobilelog.h"
#include "mobileproxyserver.h"
#include "mobilerpcprocess.h"
#include "rpcprocessor.h"
#include "rpcresponse.h"
#include "simpleexception.h"

#include <QDateTime>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTimer>

namespace {

// Request values become environment values of the child; control characters have no place
// in them and could confuse what the program logs or prints.
QString withoutControls(QString text)
{
    // Line breaks go as well, so a value of two lines arrives as one: "a", CR, LF, "b" becomes
    // "ab".
    text.remove(QRegularExpression(QStringLiteral("[\\x00-\\x1f\\x7f]")));
    return text;
}

} // namespace

MobileRpcRequestHandler::MobileRpcRequestHandler(MobileProxyServer *server, QObject *parent)
    : MobileRequestHandler(server, parent)
{
    // MobileService looks the handler up under this name to apply the CGI and time-out settings.
    m_name = QStringLiteral("rpc");
    if (RpcProcessor *processor = server->rpcProcessor())
        connect(processor, &RpcProcessor::deferredResponse, this, &MobileRpcRequestHandler::sendResponseForKey);
    // Queued, so that dropSocket() runs later from the event loop and does not kill runs or delete
    // timers in the middle of the server's own signal.
    if (HttpServer *http = server->httpServer())
        connect(http, &HttpServer::disconnected, this, &MobileRpcRequestHandler::dropSocket, Qt::QueuedConnection);
}

MobileRpcRequestHandler::~MobileRpcRequestHandler()
{
    // The map is emptied before the answers go out, so that code reached through sendResponse
    // finds no entry to answer again. The timers need no delete here: they are children of this
    // object and go with it.
    const QMap<QString, Pending> pending = m_pending;
    m_pending.clear();
    for (const Pending &p : pending)
        answerPendingWithError(p, RpcResponse::ServiceStopped, QStringLiteral("Service Stopped"));
}

bool MobileRpcRequestHandler::canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path)
{
    return path.cgi() || header.value(QStringLiteral("Custom-Handler")) == QLatin1String("rpc");
}

void MobileRpcRequestHandler::handleRequest(const QHttpRequestHeader &header, const QByteArray &body,
                                            const QString &httpSocketId, MobileRequestPath path)
{
    qCDebug(lcGateway) << "MobileRpcRequestHandler::handleRequest: POST";
    // CGI requests leave before the method check below, so a GET can run the program; its method
    // is handed over as REQUEST_METHOD.
    const bool cgi = path.cgi();
    if (cgi)
        rpcCall(header, body, httpSocketId, path);
    qCDebug(lcGateway) << "MobileRpcRequestHandler::handleRequest: done=" << cgi;
    if (cgi)
        return;
    if (header.method().compare(QLatin1String("POST"), Qt::CaseInsensitive) != 0) {
        // Only a POST carries a call; anything else would otherwise never be answered.
        refuse(405, QStringLiteral("Method Not Allowed"), httpSocketId, {QStringLiteral("Allow"), QStringLiteral("POST")});
        return;
    }
    RpcProcessor *processor = server()->rpcProcessor();
    QHttpResponseHeader responseHeader(200, QString(), 1, 1);
    responseHeader.setValue(QStringLiteral("Server"), QStringLiteral("MobileService"));
    // The processor is told whose call this is before it processes the post, as the connection is
    // not among the arguments of processPostRequest().
    processor->setCurrentConnection(server()->httpServer(), httpSocketId, header.value(QStringLiteral("X-Forwarded-For")),
                                    server()->trustedProxies());
    // The exception is the way a service defers its answer, not a failure: its message is the key
    // to park under. The request id is kept with it, since an error answer sent later must name
    // the call it belongs to.
    try {
        const QByteArray answer = processor->processPostRequest(header, body, responseHeader);
        emit sendResponse(responseHeader, answer, httpSocketId);
    } catch (const SimpleException &deferral) {
        park(deferral.message(), httpSocketId, processor->currentRequestId());
    }
}

void MobileRpcRequestHandler::park(const QString &key, const QString &httpSocketId, const QString &requestId)
{
    // The key may be a PIN: it is never logged.
    auto found = m_pending.find(key);
    // One key holds one call. The earlier caller is answered with an error now, because the insert
    // below would overwrite its entry and leave it without an answer.
    if (found != m_pending.end()) {
        const Pending replaced = found.value();
        m_pending.erase(found);
        delete replaced.timer;
        answerPendingWithError(replaced, RpcResponse::AnswerReplaced, QStringLiteral("Replaced By Another Call"));
    }
    Pending pending;
    pending.httpSocketId = httpSocketId;
    pending.requestId = requestId;
    pending.timer = new QTimer(this);
    pending.timer->setSingleShot(true);
    // The lambda looks the entry up by key instead of holding on to it. It cannot hit a newer call
    // under the same key, because the old timer is deleted whenever its entry is replaced or
    // removed.
    connect(pending.timer, &QTimer::timeout, this, [this, key] {
        auto it = m_pending.find(key);
        if (it == m_pending.end())
            return;
        const Pending expired = it.value();
        m_pending.erase(it);
        // deleteLater() and not delete, because this code runs inside the timer's own timeout
        // signal.
        expired.timer->deleteLater();
        qCWarning(lcGateway) << "MobileRpcRequestHandler: a parked call was not answered in time";
        answerPendingWithError(expired, RpcResponse::AnswerTimedOut, QStringLiteral("Answer Timed Out"));
    });
    pending.timer->start(m_deferredTimeout);
    m_pending.insert(key, pending);
    qCDebug(lcGateway) << "MobileRpcRequestHandler::handleRequest: parked, pending" << m_pending.size();
}

void MobileRpcRequestHandler::answerPendingWithError(const Pending &pending, int code, const QString &message)
{
    // Without a socket there is nobody to send to.
    if (pending.httpSocketId.isEmpty())
        return;
    RpcResponse response(QVariantMap{{QStringLiteral("id"), pending.requestId}});
    response.setError(RpcResponse::errorObject(RpcResponse::ServerOrigin, RpcResponse::ErrorCode(code), message));
    emit sendResponse(RpcProcessor::jsonResponseHeader(), response.toJSon(), pending.httpSocketId);
}

void MobileRpcRequestHandler::sendResponseForKey(const QString &key, const QHttpResponseHeader &header, const QByteArray &body)
{
    // An answer whose key is gone is dropped: the call timed out, was replaced, or its client
    // left.
    auto found = m_pending.find(key);
    if (found == m_pending.end())
        return;
    // Copied and erased before the signal goes out, so that a receiver that parks or answers a
    // call meanwhile does not touch an entry still in use here.
    const Pending pending = found.value();
    m_pending.erase(found);
    delete pending.timer;
    if (!pending.httpSocketId.isEmpty())
        emit sendResponse(header, body, pending.httpSocketId);
}

void MobileRpcRequestHandler::dropSocket(const QString &httpSocketId)
{
    // Nobody waits for the answer of a run whose client has gone: it ends now, not at its limit.
    for (MobileRpcProcess *run : findChildren<MobileRpcProcess *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (run->httpSocketId() == httpSocketId)
            run->abandon();
    }
    // The whole map is searched, because it is ordered by key and one socket may have several
    // parked calls. erase() returns the next entry, so the iterator moves on only in the other
    // branch.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it.value().httpSocketId == httpSocketId) {
            delete it.value().timer;
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
}

void MobileRpcRequestHandler::refuse(int status, const QString &reason, const QString &httpSocketId,
                                     const QPair<QString, QString> &extra)
{
    QHttpResponseHeader refusal(status, reason, 1, 1);
    refusal.setValue(QStringLiteral("Server"), QStringLiteral("MobileService"));
    if (!extra.first.isEmpty())
        refusal.setValue(extra.first, extra.second);
    refusal.setContentLength(0);
    emit sendResponse(refusal, QByteArray(), httpSocketId);
}

// An abandoned run gives its place free at once, even if its process is still ending. A run that
// has answered counts until deleteLater() has removed it.
int MobileRpcRequestHandler::runningCgi() const
{
    int running = 0;
    for (const MobileRpcProcess *run : findChildren<MobileRpcProcess *>(QString(), Qt::FindDirectChildrenOnly))
        running += !run->isAbandoned();
    return running;
}

QStringList MobileRpcRequestHandler::cgiArguments(const QString &connectionId, const QDateTime &now) const
{
    QStringList arguments = server()->arguments();
    arguments << QStringLiteral("-rpccall");
    if (!connectionId.isEmpty())
        arguments << QStringLiteral("-connection") << connectionId;
    const QString timestamp = now.toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss-zzz"));
    const QString self = QString::number(quintptr(this));
    // Each entry is a name and a value; one with either missing is skipped, so no option is left
    // without its value. A run at 09:05:00.007 gets a time stamp ending in "09-05-00-007". Other
    // placeholders, such as "$PID", stay in the text as they are.
    for (const QStringList &generated : server()->generatedArguments()) {
        const QString name = generated.value(0);
        QString value = generated.value(1);
        if (name.isEmpty() || value.isEmpty())
            continue;
        value.replace(QLatin1String("$TIMESTAMP"), timestamp);
        value.replace(QLatin1String("$THIS"), self);
        arguments << name << value;
    }
    return arguments;
}

void MobileRpcRequestHandler::rpcCall(const QHttpRequestHeader &header, const QByteArray &body,
                                      const QString &httpSocketId, const MobileRequestPath &path)
{
    qCDebug(lcGateway) << "MobileRpcRequestHandler::rpcCall: begin";
    const QString connectionId = header.value(QStringLiteral("ConnectionId"));
    // This header value becomes the "-connection" argument, so it must be one of the ids the
    // server knows. A request without the header passes, and the argument is left out.
    if (!connectionId.isEmpty() && !server()->connectionIds().contains(connectionId)) {
        qCWarning(lcGateway) << "MobileRpcRequestHandler::rpcCall: unknown connection in the ConnectionId header";
        refuse(400, QStringLiteral("Bad Request"), httpSocketId);
        return;
    }
    // Checked before anything is set up for the run: with the limit at 16, a seventeenth request
    // is turned away while 16 runs still count.
    if (runningCgi() >= m_maxCgiRuns) {
        qCWarning(lcGateway) << "MobileRpcRequestHandler::rpcCall:" << m_maxCgiRuns << "runs go already; refused";
        refuse(503, QStringLiteral("Service Unavailable"), httpSocketId, {QStringLiteral("Retry-After"), QStringLiteral("1")});
        return;
    }
    // Header values reach the program only as environment values, never on its command line
    // or through a shell.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("REQUEST_METHOD"), withoutControls(header.method()));
    environment.insert(QStringLiteral("CONTENT_LENGTH"), QString::number(header.contentLength()));
    environment.insert(QStringLiteral("QUERY_STRING"), withoutControls(path.queryString()));
    environment.insert(QStringLiteral("CONTENT_TYPE"), withoutControls(header.contentType()));
    environment.insert(QStringLiteral("REMOTE_ADDR"), server()->clientAddress(httpSocketId, header).toString());
    environment.insert(QStringLiteral("CONNECTION_ID"), withoutControls(path.connectionId()));

    // The handler must be the direct parent: runningCgi() and dropSocket() find the runs by that.
    // The process deletes itself after its answer.
    auto *process = new MobileRpcProcess(httpSocketId, this);
    process->setProcessEnvironment(environment);
    process->setTimeLimit(m_cgiTimeLimit);
    // Connected, like the environment and the limit are set, before run(): that call starts the
    // timer and the program, so a later limit would not reach this run, and an early failure would
    // have no receiver.
    connect(process, &MobileRpcProcess::sendResponse, this, &MobileRequestHandler::sendResponse);
    process->run(server()->program(), cgiArguments(connectionId, QDateTime::currentDateTime()), body);
    qCDebug(lcGateway) << "MobileRpcRequestHandler::rpcCall: started";
}
