/*
 * Relays between one worker process and the browsers and desktop connectors attached to it.
 * Sockets arrive as posted events and are listed under an id; their frames go to the worker as
 * Data messages, and what the worker sends back is handed out by handleProcessMessage. HTTP calls
 * take a second path, under a request id kept in m_pendingRequests until an answer or the worker's
 * end removes it. The socket lists, pending calls and timers belong to this object's thread, while
 * m_lock guards the session facts other threads may read. When the last browser leaves, one timer
 * asks the worker to quit and another ends it by force.
 */
#include "mobileproxyprocess.h"

#include "bsonwrapper.h"
#include "mobilelog.h"
#include "mobileproxyserver.h"
#include "mobilewebsocket.h"
#include "proxyserverevent.h"
#include "rpcresponse.h"
#include "tlsserversocket.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDateTime>
#include <QJsonDocument>
#include <QSet>
#include <QDebug>
#include <QFile>
#include <QHostAddress>
#include <QTimer>
#include <QTimerEvent>

namespace {

// A missing field reads as an empty string, so the handlers test for empty and not for presence.
QString text(const QVariantMap &header, const char *name)
{
    return header.value(QLatin1String(name)).toString();
}

} // namespace

QString workerPeerAddress(const QString &address)
{
    const QHostAddress peer(address);
    QString out = QHostAddress(peer.toIPv4Address()).toString() + QLatin1Char('|')
        + QHostAddress(peer.toIPv6Address()).toString();
    if (peer.isLoopback())
        out += QStringLiteral("|127.0.0.1");
    return out;
}

MobileProxyProcess::MobileProxyProcess(ProxyServerBase *server, QObject *parent)
    : ProxyServerProcess(server, parent)
{
}

MobileProxyProcess::~MobileProxyProcess()
{
    m_deleteTimer.stop();
    m_killTimer.stop();
    // A socket still on its way to this object would be lost with the posted event, and its
    // browser left hanging: it is routed again (or closed) instead.
    m_dying = true;
    // Delivers the waiting events at once, through customEvent with m_dying set. It has to happen
    // in this destructor: in the base class's one the call would no longer reach this class's
    // customEvent. Qt delivers posted events only on the receiver's own thread, so the object must
    // be destroyed there.
    QCoreApplication::sendPostedEvents(this, ProxyServerEvent::staticType());
    for (const QList<SocketEntry> *list : {&m_frontend, &m_connectors}) {
        for (const SocketEntry &e : *list) {
            if (e.second) {
                // Cut first, so that the closing does not come back as a disconnected signal and
                // change the lists being walked.
                e.second->disconnect(this);
                e.second->closeAndDelete(WebSocketFrameReader::CloseGoingAway);
            }
        }
    }
}

QString MobileProxyProcess::sessionId() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_sessionId;
}

QString MobileProxyProcess::userId() const
{
    // The objects of other workers call this from onRedirectLogin and onWorkerMessage, possibly on
    // their own threads, hence the lock.
    std::lock_guard<std::mutex> lock(m_lock);
    return m_userId;
}

QString MobileProxyProcess::key() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_key;
}

QStringList MobileProxyProcess::signaturePins() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    // A list of its own: this object's thread changes the pins in place once no copy shares
    // them, which it learns from Qt's share count alone, read without ordering; a shared copy
    // read on the caller's thread would not be ordered before that change.
    return QStringList(m_signaturePins.cbegin(), m_signaturePins.cend());
}

QString MobileProxyProcess::logFile() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_logFile;
}

// A changed interval counts from the next start of its timer; a timer already running keeps its
// time.
void MobileProxyProcess::setDeleteInterval(int msecs) { m_deleteInterval = msecs; }
void MobileProxyProcess::setKillInterval(int msecs) { m_killInterval = msecs; }
void MobileProxyProcess::setFailedLoginDelayLimit(int msecs) { m_failedLoginDelayLimit = msecs; }

// certHash falls back on this certificate for sockets that are not encrypted themselves and so
// have none of their own to show.
void MobileProxyProcess::setProxyCertificate(const QByteArray &certificate)
{
    qCDebug(lcGateway) << "MobileProxyProcess::setProxyCertificate: " << certificate.size();
    std::lock_guard<std::mutex> lock(m_lock);
    m_proxyCertificate = certificate;
}

QString MobileProxyProcess::makeSocketId() const
{
    const QString base = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz")) + QLatin1Char('_')
        + QString::number(QCoreApplication::applicationPid()) + QLatin1Char('_') + QString::number(pid());
    // Two sockets attached within the same millisecond must still be told apart.
    auto taken = [this](const QString &id) {
        for (const QList<SocketEntry> *list : {&m_frontend, &m_connectors}) {
            for (const SocketEntry &e : *list) {
                if (e.first == id)
                    return true;
            }
        }
        return false;
    };
    QString id = base;
    // Counting starts at 2: if the plain base is taken, the next id ends in _2, the one after in
    // _3. Only the sockets attached now are compared, which is enough because ids are looked up in
    // these same lists.
    for (int n = 2; taken(id); ++n)
        id = base + QLatin1Char('_') + QString::number(n);
    return id;
}

QString MobileProxyProcess::makeTransferId()
{
    // The counter is raised before use, so two transfers of this object never share an id, even
    // within one millisecond; the two process numbers tell them apart from those of other workers.
    return QString::number(++m_transferCounter) + QLatin1Char('_') + QString::number(QCoreApplication::applicationPid())
        + QLatin1Char('_') + QString::number(pid());
}

// Null for an unknown id and also for a listed socket that has been deleted meanwhile, so callers
// need a single test.
MobileWebSocket *MobileProxyProcess::socketForId(const QString &id) const
{
    for (const QList<SocketEntry> *list : {&m_frontend, &m_connectors}) {
        for (const SocketEntry &e : *list) {
            if (e.first == id)
                return e.second.data();
        }
    }
    return nullptr;
}

QString MobileProxyProcess::idForSocket(MobileWebSocket *socket) const
{
    // Without this test a null argument would match an entry whose socket has been deleted, and
    // return that entry's id.
    if (!socket)
        return QString();
    for (const QList<SocketEntry> *list : {&m_frontend, &m_connectors}) {
        for (const SocketEntry &e : *list) {
            if (e.second == socket)
                return e.first;
        }
    }
    return QString();
}

void MobileProxyProcess::removeSocket(MobileWebSocket *socket)
{
    for (QList<SocketEntry> *list : {&m_frontend, &m_connectors}) {
        for (int i = 0; i < list->size(); ++i) {
            if (list->at(i).second == socket) {
                list->removeAt(i);
                // Leaving at once matters: the removal shifts the list under the index, and a
                // socket stands in one of the two lists only.
                return;
            }
        }
    }
}

// Both slotProcessError and slotProcessFinished end here, so it can run twice for one worker; the
// second run finds the lists empty.
void MobileProxyProcess::closeAll()
{
    for (const SocketEntry &e : qAsConst(m_frontend)) {
        if (e.second)
            e.second->close();
    }
    m_frontend.clear();
    // A desktop connector outlives its worker: the connector handler takes it back, tells it
    // the worker went, and pairs it with the next worker of its user.
    for (const SocketEntry &e : qAsConst(m_connectors)) {
        if (e.second)
            disconnect(e.second, nullptr, this, nullptr);
    }
    m_connectors.clear();
}

void MobileProxyProcess::answerOpenRequests()
{
    if (m_pendingRequests.isEmpty())
        return;
    // No answer can come any more: without this one each caller would wait out its connection's
    // idle time. The cross-origin field lets a browser's call read the status, as it reads the
    // worker's own answers.
    qCWarning(lcGateway).noquote() << "MobileProxyProcess::answerOpenRequests: worker " + QString::number(pid())
            + " ended with " + QString::number(m_pendingRequests.size()) + " call(s) unanswered";
    // 502 tells the caller that the gateway itself works but got no valid answer from the process
    // behind it. The body stays empty.
    QHttpResponseHeader failed(502, QString(), 1, 1);
    failed.setValue(QStringLiteral("Connection"), QStringLiteral("close"));
    failed.setValue(QStringLiteral("Access-Control-Allow-Origin"), QStringLiteral("*"));
    for (const QString &httpSocketId : qAsConst(m_pendingRequests))
        emit sendResponse(failed, QByteArray(), httpSocketId);
    // With the entries gone, an answer that still turns up finds no connection and is dropped, so
    // that no call is answered twice.
    m_pendingRequests.clear();
}

// Gives the SHA-1 of the certificate's DER form as 40 hex digits. The result is empty when no
// certificate is known, and hostHeader then leaves the CertHash field out instead of sending an
// empty one.
QString MobileProxyProcess::certHash(MobileWebSocket *socket) const
{
    QByteArray certificate;
    // A socket encrypted here shows its own local certificate. For a plain one the configured
    // certificate is taken, under the lock because setProxyCertificate may run on another thread.
    if (TlsServerSocket::isEncryptedSocket(socket->socket())) {
        certificate = TlsServerSocket::localCertificateOf(socket->socket()).toDer();
    } else {
        std::lock_guard<std::mutex> lock(m_lock);
        certificate = m_proxyCertificate;
    }
    if (certificate.isEmpty())
        return QString();
    return QString::fromLatin1(QCryptographicHash::hash(certificate, QCryptographicHash::Sha1).toHex());
}

// Builds the fields that forwardSocket and redirectSocket have in common; each adds its own ids.
// The socket is used without a test, so callers must rule out null first.
QVariantMap MobileProxyProcess::hostHeader(const QString &action, MobileWebSocket *socket) const
{
    QVariantMap header{{QStringLiteral("Action"), action},
                       {QStringLiteral("Host"), socket->host()},
                       {QStringLiteral("Port"), socket->port()},
                       {QStringLiteral("PeerAddress"), workerPeerAddress(socket->clientAddress())}};
    const QString hash = certHash(socket);
    if (!hash.isEmpty())
        header.insert(QStringLiteral("CertHash"), hash);
    return header;
}

// Attaches a new socket to the worker: it is listed, announced, its waiting frames are passed on,
// and only then are its signals connected. The worker thus hears SocketHost and InitialMobileData
// before the first Data message under this id.
void MobileProxyProcess::forwardSocket(MobileWebSocket *socket, const QString &key, const QString &locale,
                                       const QString &protocol)
{
    // The countdown begun when the last browser left must not end a worker that has just been
    // given a new socket.
    m_deleteTimer.stop();
    // A socket that reaches a worker already asked to quit keeps it: the new session must not
    // be ended a moment after it arrived.
    if (m_killTimer.isActive() || proxyState() == StateWaitingForShutdown)
        m_killTimer.stop();
    const QString socketId = makeSocketId();
    qCDebug(lcGateway).noquote() << "MobileProxyProcess::forwardSocket: qsProtocol=" + protocol;
    if (!socket) {
        qCWarning(lcGateway) << "MobileProxyProcess::forwardSocket: socket is null";
    } else {
        (protocol == MobileWebSocket::connectorProtocol() ? m_connectors : m_frontend).append({socketId, socket});
        QVariantMap host = hostHeader(QStringLiteral("SocketHost"), socket);
        // The socket was appended just above, so the lookup finds the id made for it, the same one
        // that InitialMobileData carries.
        host.insert(QStringLiteral("SocketId"), idForSocket(socket));
        sendMessage(host);
        sendMessage({{QStringLiteral("Action"), QStringLiteral("InitialMobileData")},
                     {QStringLiteral("Locale"), locale},
                     {QStringLiteral("Protocol"), protocol},
                     {QStringLiteral("SocketId"), socketId}});
        // The peer and the id are passed along because handleNewMessage is called directly here:
        // no signal is being delivered, so sender() could not name the socket.
        const QString peer = socket->clientAddress();
        while (socket->hasQueuedMessage()) {
            const QPair<QByteArray, bool> frame = socket->nextQueuedMessage();
            handleNewMessage(frame.first, frame.second, peer, socketId);
        }
        // Connected only after the queued frames went through, so that a newer frame cannot be
        // handled ahead of them.
        connectSocket(socket);
    }
    // The lock is given up before the state calls below: std::mutex is not recursive, and a getter
    // reached from them while it was held would deadlock.
    std::unique_lock<std::mutex> lock(m_lock);
    m_key = key;
    lock.unlock();
    setProxyStateInternal(StateHanded);
    countServed();
}

void MobileProxyProcess::connectSocket(MobileWebSocket *socket)
{
    // With this object as the context, sender() names the socket inside handleNewMessage, which
    // finds the peer and the id from it, and socket->disconnect(this) cuts this connection as
    // well.
    connect(socket, &WebSocket::newMessage, this, [this](const QByteArray &data, bool binary) { handleNewMessage(data, binary); });
    connect(socket, &WebSocket::disconnected, this, &MobileProxyProcess::handleDisconnected);
    // Bytes that came before the connections were made have already raised their signal, and it
    // may not come again until more arrive. The read is therefore started from the event loop, and
    // dropped if the socket is deleted first.
    if (socket->socket() && socket->socket()->bytesAvailable() > 0)
        QTimer::singleShot(0, socket, &WebSocket::slotReadyRead);
}

void MobileProxyProcess::handleNewMessage(const QByteArray &data, bool binary, const QString &peerAddress,
                                          const QString &socketId)
{
    if (data.isEmpty())
        return;
    auto *socket = qobject_cast<MobileWebSocket *>(sender());
    // The id and the peer come from the arguments when forwardSocket supplies them, otherwise from
    // the socket whose signal is being delivered.
    const QString id = socketId.isEmpty() ? idForSocket(socket) : socketId;
    const QString peer = !peerAddress.isEmpty() ? peerAddress : socket ? socket->clientAddress() : QString();
    quint64 failed = 0;
    {
        std::lock_guard<std::mutex> lock(m_failedLoginLock);
        // Failures are counted by peer address, not by socket: reconnecting does not reset the
        // count, and sockets from one address share it. An unknown peer reads as 0.
        failed = m_failedLogins.value(peer);
    }
    // A peer guessing passwords is slowed down, its frames held back in order by a timer: the
    // thread serves other users' workers and must never sleep.
    qint64 delay = failed > 3 ? qMin<qint64>(qint64(failed * 10 - 30) * 1000, m_failedLoginDelayLimit) : 0;
    // The delay grows by ten seconds a failure from the fourth on: 3 failures give none, 4 give
    // 10000 ms, 6 give 30000 ms, until m_failedLoginDelayLimit caps it.
    qint64 due = QDateTime::currentMSecsSinceEpoch() + delay;
    // A frame takes at least the due time of those already waiting from its peer. If one is due in
    // 8 seconds, a later frame with no delay of its own waits those 8 seconds too.
    for (const DelayedFrame &f : qAsConst(m_delayed)) {
        if (f.peer == peer)
            due = qMax(due, f.due);
    }
    if (due > QDateTime::currentMSecsSinceEpoch()) {
        m_delayed.append({peer, id, data, binary, due});
        // Called although the new frame is not due yet, because this also sets the timer for the
        // earliest frame waiting.
        releaseDelayedFrames();
        return;
    }
    sendData(data, binary, id);
}

void MobileProxyProcess::sendData(const QByteArray &data, bool binary, const QString &socketId)
{
    const QString transferId = makeTransferId();
    qCDebug(lcGateway).noquote() << "MobileProxyProcess::handleNewMessage: send data to process " + QString::number(pid())
            + ", TransferId=" + transferId + ", size=" + QString::number(data.size());
    // The frame travels unchanged as the payload. Binary has to go with it, as the bytes alone do
    // not tell whether they were sent as text.
    sendMessage({{QStringLiteral("Action"), QStringLiteral("Data")},
                 {QStringLiteral("TransferId"), transferId},
                 {QStringLiteral("SocketId"), socketId},
                 {QStringLiteral("Binary"), binary}},
                data);
}

void MobileProxyProcess::releaseDelayedFrames()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    qint64 next = 0;
    // Peers with a frame still held back in this pass. Given A1 due later, A2 due now and B1 due
    // now, A1 puts A into the set, A2 stays behind it, and B1 is sent.
    QSet<QString> waiting;
    for (int i = 0; i < m_delayed.size();) {
        // A copy, since removeAt destroys the entry before its data is sent. After a removal the
        // index stays, because the next frame has moved into its place.
        const DelayedFrame f = m_delayed.at(i);
        if (f.due <= now && !waiting.contains(f.peer)) {
            m_delayed.removeAt(i);
            sendData(f.data, f.binary, f.socketId);
            continue;
        }
        // Later frames of a peer never overtake its earlier ones.
        waiting.insert(f.peer);
        // Keeps the earliest due time among the frames left; 0 means that none has been seen yet.
        next = next ? qMin(next, f.due) : f.due;
        ++i;
    }
    // At least 1 ms: a frame kept behind an earlier one of its peer may be due already, and the
    // difference would then be zero or negative.
    if (next)
        m_delayTimer.start(int(qMax<qint64>(1, next - now)), this);
    else
        m_delayTimer.stop();
}

void MobileProxyProcess::handleDisconnected()
{
    auto *socket = qobject_cast<MobileWebSocket *>(sender());
    if (!socket)
        return;
    // Taken out of the list before the browsers are counted below. The deletion waits for the
    // event loop because the socket is still emitting the signal that led here.
    removeSocket(socket);
    socket->deleteLater();
    qCDebug(lcGateway) << "MobileProxyProcess::handleDisconnected: state=" << state() << "browsers left" << m_frontend.size();
    // Connectors do not keep a worker alive; only browsers count. A worker that is not running has
    // nothing to be asked.
    if (state() == QProcess::Running && m_frontend.isEmpty()) {
        qCDebug(lcGateway) << "MobileProxyProcess::handleDisconnected: start timer";
        m_deleteTimer.start(m_deleteInterval, this);
    }
}

// The delete timer repeats and is not stopped here, so while no socket arrives this runs again at
// each interval and sends another Quit. The state set here also lets forwardSocket see that the
// worker was already asked to go.
void MobileProxyProcess::onDeleteTimeout()
{
    qCDebug(lcGateway) << "MobileProxyProcess::onDeleteTimeout: setProxyState StateWaitingForShutdown";
    setProxyStateInternal(StateWaitingForShutdown);
    // No wait for the bytes: the channel writes them from the event loop, and this thread
    // serves other workers too.
    sendMessage({{QStringLiteral("Action"), QStringLiteral("Quit")}});
    // A repeated Quit does not push the termination further out.
    if (!m_killTimer.isActive())
        m_killTimer.start(m_killInterval, this);
}

void MobileProxyProcess::timerEvent(QTimerEvent *event)
{
    // The basic timers share this one event handler and are told apart by id; ids that are not
    // ours belong to the base class.
    if (event->timerId() == m_deleteTimer.timerId()) {
        onDeleteTimeout();
    } else if (event->timerId() == m_delayTimer.timerId()) {
        releaseDelayedFrames();
    } else if (event->timerId() == m_killTimer.timerId()) {
        qCDebug(lcGateway) << "MobileProxyProcess::timerEvent: state=" << state();
        if (state() != QProcess::NotRunning) {
            // A worker we end ourselves did not crash: its log keeps its name.
            {
                // slotProcessFinished renames the log only when a name is set. On Unix an end by
                // signal counts as a crash exit, so without this a worker ended on purpose would
                // leave a crash log.
                std::lock_guard<std::mutex> lock(m_lock);
                m_logFile.clear();
            }
            qCDebug(lcGateway) << "MobileProxyProcess::timerEvent: force terminate";
            // The kill timer keeps running, so a worker that does not react is told again after
            // the next interval.
            terminate();
        }
    } else {
        ProxyServerProcess::timerEvent(event);
    }
}

// Sends an event of the gateway's own, in the shape of a successful RPC response, to one socket,
// or to the browsers when the id is empty.
void MobileProxyProcess::sendFrontendEvent(const QString &event, const QVariantMap &values, const QString &socketId)
{
    QVariantMap value = values;
    // Inserted after the values were copied, so the event's name wins over an entry called "event"
    // among them.
    value.insert(QStringLiteral("event"), event);
    RpcResponse response;
    response.setStatus(RpcResponse::Ok);
    response.setValue(value);
    // Serialised once for all receivers. The lambda may hold a reference to the bytes because
    // toFrontend calls it before returning.
    const QByteArray bytes = BSonWrapper::stringify(response.toMap());
    toFrontend(socketId, "sendFrontendEvent", [&bytes](MobileWebSocket *socket) { socket->sendBinaryMessage(bytes); });
}

void MobileProxyProcess::toFrontend(const QString &socketId, const char *caller,
                                    const std::function<void(MobileWebSocket *)> &send)
{
    // An id can name a browser or a connector. If it is not found, the message is dropped and not
    // spread to the others, since it was meant for one receiver.
    if (!socketId.isEmpty()) {
        if (MobileWebSocket *socket = socketForId(socketId))
            send(socket);
        else
            qCWarning(lcGateway).nospace() << "MobileProxyProcess::" << caller << ": socket for is not found";
        return;
    }
    // The loop walks a copy, so it stays valid if sending makes a socket disconnect and
    // handleDisconnected removes its entry.
    const QList<SocketEntry> sockets = m_frontend;
    for (const SocketEntry &e : sockets) {
        if (e.second)
            send(e.second);
    }
}

void MobileProxyProcess::slotProcessError(QProcess::ProcessError error)
{
    qCDebug(lcGateway) << "MobileProxyProcess::slotProcessError: error=" << error;
    // QProcess reports a crash both as an error and through the finished signal. The flag lets
    // whichever comes first tell the browsers, once, and this must precede closeAll, which empties
    // their list.
    if (error == QProcess::Crashed && !m_crashReported) {
        m_crashReported = true;
        sendFrontendEvent(QStringLiteral("backendCrash"));
    }
    ProxyServerProcess::slotProcessError(error);
    closeAll();
}

void MobileProxyProcess::slotProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    qCDebug(lcGateway) << "MobileProxyProcess::slotProcessFinished: exitCode=" << exitCode << ", exitStatus=" << exitStatus;
    const bool crashed = exitStatus == QProcess::CrashExit;
    if (crashed && !m_crashReported) {
        m_crashReported = true;
        sendFrontendEvent(QStringLiteral("backendCrash"));
    }
    // Open calls are answered before the base class handles the end, while their entries are still
    // known.
    answerOpenRequests();
    ProxyServerProcess::slotProcessFinished(exitCode, exitStatus);
    closeAll();
    const QString log = logFile();
    // The name is empty if the worker never reported a log file, or if timerEvent cleared it
    // before ending the worker; nothing is renamed then.
    if (crashed && !log.isEmpty())
        QFile::rename(log, log + QStringLiteral(".crash"));
}

void MobileProxyProcess::handleProcessMessage(const QVariantMap &header, const QByteArray &payload)
{
    using Handler = void (MobileProxyProcess::*)(const QVariantMap &, const QByteArray &);
    // Built once, on the first message, and only read afterwards, so the objects of all workers
    // share it. An action missing here yields a null handler and is just logged. A handler listed
    // under several actions reads Action again to tell them apart.
    static const QHash<QString, Handler> handlers{
        {QStringLiteral("StateChange"), &MobileProxyProcess::onStateChange},
        {QStringLiteral("Data"), &MobileProxyProcess::onData},
        {QStringLiteral("LogFile"), &MobileProxyProcess::onSessionFacts},
        {QStringLiteral("SessionId"), &MobileProxyProcess::onSessionId},
        {QStringLiteral("AddSignaturePin"), &MobileProxyProcess::onSessionFacts},
        {QStringLiteral("RemoveSignaturePin"), &MobileProxyProcess::onSessionFacts},
        {QStringLiteral("FailedLoginAttempt"), &MobileProxyProcess::onLoginOutcome},
        {QStringLiteral("SuccessfulLogin"), &MobileProxyProcess::onLoginOutcome},
        {QStringLiteral("HttpResponse"), &MobileProxyProcess::onHttpResponse},
        {QStringLiteral("RegisterScriptProjectResources"), &MobileProxyProcess::onResources},
        {QStringLiteral("RegisterPluginResources"), &MobileProxyProcess::onResources},
        {QStringLiteral("RegisterProcessResources"), &MobileProxyProcess::onResources},
        {QStringLiteral("TryToRedirectLogin"), &MobileProxyProcess::onRedirectLogin},
        {QStringLiteral("SystemMessage"), &MobileProxyProcess::onWorkerMessage},
        {QStringLiteral("ScriptMessage"), &MobileProxyProcess::onWorkerMessage},
        {QStringLiteral("SessionList"), &MobileProxyProcess::onSessionList},
    };
    const QString action = text(header, "Action");
    if (const Handler handler = handlers.value(action))
        (this->*handler)(header, payload);
    else
        qCDebug(lcGateway).noquote() << "MobileProxyProcess::handleProcessMessage: ignored " + action;
}

void MobileProxyProcess::onStateChange(const QVariantMap &header, const QByteArray &payload)
{
    ProxyServerProcess::handleProcessMessage(header, payload);
    const QString state = text(header, "State");
    qCDebug(lcGateway).noquote() << "MobileProxyProcess::handleProcessMessage: state=" + state;
    // The base class has handled the change by now, so Hello follows it. A worker that reports
    // Stopped or HaveSocket gets none.
    if (state != QLatin1String("Stopped") && state != QLatin1String("HaveSocket"))
        sendMessage({{QStringLiteral("Action"), QStringLiteral("Hello")}});
}

void MobileProxyProcess::onData(const QVariantMap &header, const QByteArray &payload)
{
    // A message without the Binary field counts as text, and its payload is then decoded as UTF-8.
    const bool binary = header.value(QStringLiteral("Binary")).toBool();
    const QString socketId = text(header, "SocketId");
    // Worker payloads are the users' data: their size only.
    qCDebug(lcGateway) << "MobileProxyProcess::handleProcessMessage: wrapped data size=" << payload.size()
                       << "isBinary=" << binary;
    toFrontend(socketId, "handleProcessMessage", [&](MobileWebSocket *socket) {
        if (binary)
            socket->sendBinaryMessage(payload);
        else
            socket->sendTextMessage(QString::fromUtf8(payload));
    });
}

// Keeps the log file name and the signature pins. The last branch is meant for RemoveSignaturePin,
// the one other action the table sends here: a new action listed for this handler needs a branch
// of its own, or it would remove pins. A pin added twice goes with a single removal.
void MobileProxyProcess::onSessionFacts(const QVariantMap &header, const QByteArray &)
{
    const QString action = text(header, "Action");
    std::lock_guard<std::mutex> lock(m_lock);
    if (action == QLatin1String("LogFile"))
        m_logFile = text(header, "FileName");
    else if (action == QLatin1String("AddSignaturePin"))
        m_signaturePins.append(text(header, "SignaturePin"));
    else
        m_signaturePins.removeAll(text(header, "SignaturePin"));
}

void MobileProxyProcess::onSessionId(const QVariantMap &header, const QByteArray &)
{
    // A copy for the code after the locked block, so that logging and posting happen without
    // holding m_lock.
    QString sessionId;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_sessionId = sessionId = text(header, "SessionId");
        m_userId = text(header, "UserId");
        m_userName = text(header, "UserName");
        m_clientKey = text(header, "ClientKey");
        m_companyName = text(header, "CompanyName");
        m_socketId = text(header, "SocketId");
    }
    qCDebug(lcGateway).noquote() << "MobileProxyProcess::handleProcessMessage: d->m_qsSessionId=" + maskedSecret(sessionId)
            + ", d->m_qsClientKey=" + maskedSecret(text(header, "ClientKey")) + ", pid=" + QString::number(pid());
    // The session is posted ahead of the resources below, so that the server hears of it before it
    // gets anything filed under its id.
    postToServer(new ProxyServerEvent(ProxyServerEvent::Session, id(), pid(),
                                      QVariantMap{{QStringLiteral("sessionId"), sessionId},
                                                  {QStringLiteral("userId"), text(header, "UserId")},
                                                  {QStringLiteral("clientKey"), text(header, "ClientKey")}}));
    if (!m_pluginResources.isEmpty()) {
        postToServer(new ProxyServerEvent(ProxyServerEvent::PluginResources, sessionId, m_pluginResources));
        // Cleared once passed on, so that a second SessionId message does not register the same
        // resources again.
        m_pluginResources.clear();
    }
    if (!m_scriptProjectResources.isEmpty()) {
        postToServer(new ProxyServerEvent(ProxyServerEvent::ScriptProjectResources, sessionId, m_scriptProjectResources));
        m_scriptProjectResources.clear();
    }
}

void MobileProxyProcess::onLoginOutcome(const QVariantMap &header, const QByteArray &)
{
    // Failures are counted by address, and only the socket knows it; an outcome whose socket has
    // gone is therefore not counted.
    MobileWebSocket *socket = socketForId(text(header, "SocketId"));
    if (!socket)
        return;
    const bool success = text(header, "Action") == QLatin1String("SuccessfulLogin");
    const QString peer = socket->clientAddress();
    {
        std::lock_guard<std::mutex> lock(m_failedLoginLock);
        if (success)
            m_failedLogins.remove(peer);
        else
            ++m_failedLogins[peer];
    }
    if (!success)
        return;
    // A due time of 0 has always passed, so the call below sends this peer's held frames at once,
    // in their order. Frames of other peers keep their times.
    for (DelayedFrame &f : m_delayed) {
        if (f.peer == peer)
            f.due = 0;
    }
    releaseDelayedFrames();
}

void MobileProxyProcess::onHttpResponse(const QVariantMap &header, const QByteArray &payload)
{
    const QString requestId = text(header, "RequestId");
    // Answered once: the entry goes, or the map would grow for the worker's whole life.
    const QString httpSocketId = m_pendingRequests.take(requestId);
    // No entry means the request is unknown or was answered before, and the answer is dropped.
    if (httpSocketId.isEmpty())
        return;
    QByteArray raw = header.value(QStringLiteral("ResponseHeader")).toByteArray();
    // With protocol 0 the header text comes as Base64. The decoded form replaces it only if
    // decoding yields something.
    if (server()->protocol() == 0) {
        const QByteArray decoded = QByteArray::fromBase64(raw);
        if (!decoded.isEmpty())
            raw = decoded;
    }
    QHttpResponseHeader response(QString::fromUtf8(raw));
    response.setValue(QStringLiteral("Access-Control-Allow-Origin"), QStringLiteral("*"));
    emit sendResponse(response, payload, httpSocketId);
}

// Does the work of onHttpResponse for an answer that comes as a ProxyHttpMessage, where no Base64
// step is needed. Both take the entry out of the same map, so a request is answered by the first
// of them only.
void MobileProxyProcess::handleProcessAnswer(const ProxyHttpMessage &answer)
{
    const QString httpSocketId = m_pendingRequests.take(QString::fromLatin1(answer.requestId));
    if (httpSocketId.isEmpty())
        return;
    QHttpResponseHeader response = answer.responseHeader();
    response.setValue(QStringLiteral("Access-Control-Allow-Origin"), QStringLiteral("*"));
    emit sendResponse(response, answer.body, httpSocketId);
}

// Resources a worker registers go to the server under its session; those that come before the
// session is known wait here until it is.
void MobileProxyProcess::onResources(const QVariantMap &header, const QByteArray &payload)
{
    const QString action = text(header, "Action");
    const QString session = sessionId();
    if (action == QLatin1String("RegisterProcessResources")) {
        if (!session.isEmpty())
            postToServer(new ProxyServerEvent(ProxyServerEvent::ProcessResources, session,
                                              QVariantMap{{text(header, "FileName"), payload}}));
        return;
    }
    QDataStream in(payload);
    // The stream version is fixed so that reading does not depend on the Qt version the gateway
    // runs with; the worker must write in the same one.
    in.setVersion(QDataStream::Qt_5_15);
    if (action == QLatin1String("RegisterScriptProjectResources")) {
        QString name;
        QVariantMap resources;
        in >> name >> resources;
        if (!session.isEmpty())
            postToServer(new ProxyServerEvent(ProxyServerEvent::ScriptProjectResources, session, QVariantMap{{name, resources}}));
        else
            m_scriptProjectResources.insert(name, resources);
        return;
    }
    // Before the session is known, plugin resources are held as one map that a later registration
    // replaces, whereas script projects are held by name, side by side.
    QVariantMap resources;
    in >> resources;
    if (!session.isEmpty())
        postToServer(new ProxyServerEvent(ProxyServerEvent::PluginResources, session, resources));
    else
        m_pluginResources = resources;
}

void MobileProxyProcess::onRedirectLogin(const QVariantMap &header, const QByteArray &)
{
    auto *gateway = qobject_cast<MobileProxyServer *>(server());
    if (!gateway)
        return;
    const QString userId = text(header, "UserId");
    const QString socketId = text(header, "SocketId");
    // The lambda's result steers the search: true goes on to the next worker, false ends it. The
    // first worker of this user decides, and if that is this very worker, nothing moves.
    bool moved = false;
    // The other worker is used while the pool's lock is held: it cannot leave the pool, and so
    // cannot be deleted on its own thread, between being found and being handed the socket.
    gateway->forEachProcess([&](ProxyServerProcess *p) {
        auto *other = qobject_cast<MobileProxyProcess *>(p);
        if (!other || other->userId() != userId)
            return true;
        // Only the socket the login came on moves, and only when it is still here.
        moved = other != this && other->state() == QProcess::Running && socketForId(socketId);
        if (moved)
            redirectToProcess(other, text(header, "ClientKey"), socketId, text(header, "RequestId"));
        return false;
    });
    // Sent whether or not a socket moved, so the worker learns the result in both cases.
    sendMessage({{QStringLiteral("Action"), QStringLiteral("Redirected")}, {QStringLiteral("Result"), moved}});
}

void MobileProxyProcess::onWorkerMessage(const QVariantMap &header, const QByteArray &payload)
{
    auto *gateway = qobject_cast<MobileProxyServer *>(server());
    if (!gateway)
        return;
    const QString action = text(header, "Action");
    const QString userId = text(header, "UserId");
    // Only a ScriptMessage can go to all workers; the Broadcast field has no effect on a
    // SystemMessage.
    const bool broadcast = action == QLatin1String("ScriptMessage") && header.value(QStringLiteral("Broadcast")).toBool();
    // An empty user id would match workers that have no user yet, so a ScriptMessage without one
    // stops here. A SystemMessage may pass and then reaches such a worker.
    if (!broadcast && userId.isEmpty() && action != QLatin1String("SystemMessage"))
        return;
    // Posted under the pool's lock, like the redirect: a worker found is still in the pool.
    gateway->forEachProcess([&](ProxyServerProcess *p) {
        auto *worker = qobject_cast<MobileProxyProcess *>(p);
        if (!worker || (!broadcast && worker->userId() != userId))
            return true;
        postToWorker(worker, header, payload);
        // A broadcast goes on through the whole pool, the sending worker included; a message to a
        // user ends with the first worker found.
        return broadcast;
    });
}

// Posts to this object instead of writing to the channel, so it can be called from another thread.
// customEvent has no case for this kind and leaves it to the base class.
void MobileProxyProcess::sendConnectorMessage(const QString &status)
{
    QCoreApplication::postEvent(this, new ProxyServerEvent(ProxyServerEvent::Message, QVariantMap{
                                          {QStringLiteral("header"), QVariantMap{{QStringLiteral("Action"), QStringLiteral("ConnectorMessage")},
                                                                                 {QStringLiteral("Status"), status}}}}));
}

void MobileProxyProcess::onSessionList(const QVariantMap &, const QByteArray &)
{
    auto *gateway = qobject_cast<MobileProxyServer *>(server());
    if (!gateway)
        return;
    qCDebug(lcGateway) << "MobileProxyProcess::handleProcessMessage: return session list";
    // The list travels as compact JSON in the payload, under the same action name the worker used
    // to ask for it.
    sendMessage({{QStringLiteral("Action"), QStringLiteral("SessionList")}},
                QJsonDocument::fromVariant(gateway->liveSessions()).toJson(QJsonDocument::Compact));
}

namespace {

const QEvent::Type PostedRequestsEvent = QEvent::Type(QEvent::registerEventType());

// The outermost hold alive on this thread, or null. postRequest looks here to decide whether a
// wake-up is collected or posted at once.
thread_local MobileProxyProcess::WakeUpHold *t_wakeUpHold = nullptr;

} // namespace

MobileProxyProcess::WakeUpHold::WakeUpHold()
    : m_outer(t_wakeUpHold)
{
    // A hold made inside another leaves the pointer alone, and its destructor does nothing: the
    // wake-ups stay with the outermost one and go out when that ends. Holds must therefore end in
    // the reverse order of their making.
    if (!m_outer)
        t_wakeUpHold = this;
}

MobileProxyProcess::WakeUpHold::~WakeUpHold()
{
    if (m_outer)
        return;
    // Cleared before the events go out, so that a later postRequest on this thread does not add to
    // a hold that is being destroyed.
    t_wakeUpHold = nullptr;
    // Each worker object is here once: only the push that found no event on its way holds one.
    for (const QPointer<MobileProxyProcess> &process : m_held) {
        if (process)
            QCoreApplication::postEvent(process, new QEvent(PostedRequestsEvent));
    }
}

void MobileProxyProcess::postRequest(ProxyServerEvent::Call call)
{
    // False means an event is already on its way, and it will bring this call along: three calls
    // pushed before the worker's thread gets to run cost one event.
    if (!m_postedRequests.push(std::move(call)))
        return;
    if (t_wakeUpHold)
        t_wakeUpHold->m_held.emplace_back(this);
    else
        QCoreApplication::postEvent(this, new QEvent(PostedRequestsEvent));
}

void MobileProxyProcess::postRequest(const ProxyServerEvent::Request &request)
{
    // The header text is parsed here, on the caller's thread, so the worker's thread receives a
    // ready object.
    postRequest(ProxyServerEvent::Call{QHttpRequestHeader(request.first), request.second, request.third});
}

void MobileProxyProcess::forwardPostedRequests()
{
    // The calls of one turn cross the channel in one write.
    holdFrames();
    const bool more = m_postedRequests.run([this](const ProxyServerEvent::Call &call) {
        // A dying object forwards nothing, as with a request posted as an event of its own.
        if (!m_dying)
            forwardRequest(call);
    });
    // Has to follow holdFrames on every way out of this function, or the frames collected in
    // between would stay unsent.
    sendHeldFrames();
    // The rest in a later turn: the thread's other workers and sockets come in between.
    if (more)
        QCoreApplication::postEvent(this, new QEvent(PostedRequestsEvent));
}

void MobileProxyProcess::customEvent(QEvent *event)
{
    if (event->type() == PostedRequestsEvent) {
        forwardPostedRequests();
        return;
    }
    if (auto *e = ProxyServerEvent::from(event)) {
        // In the destructor only sockets are worth saving; other events are dropped here and do
        // not reach the base class.
        if (m_dying) {
            if (e->type() == ProxyServerEvent::Socket || e->type() == ProxyServerEvent::MovedSocket)
                handBack(e->data());
            return;
        }
        if (e->type() == ProxyServerEvent::HttpRequest) {
            // The event holds either a parsed call or its header as text, which the overload for
            // text parses first.
            if (const ProxyServerEvent::Call *call = e->call()) {
                forwardRequest(*call);
                return;
            }
            const ProxyServerEvent::Request r = e->request();
            forwardRequest(r.first, r.second, r.third);
            return;
        }
        // A moved socket keeps the id its former worker gave it, while a Socket event further down
        // gets a new one in forwardSocket.
        if (e->type() == ProxyServerEvent::MovedSocket) {
            const QVariantMap m = e->data();
            redirectSocket(qobject_cast<MobileWebSocket *>(m.value(QStringLiteral("socket")).value<QObject *>()),
                           m.value(QStringLiteral("clientKey")).toString(), m.value(QStringLiteral("socketId")).toString(),
                           m.value(QStringLiteral("requestId")).toString());
            return;
        }
        if (e->type() == ProxyServerEvent::Socket) {
            const QVariantMap m = e->data();
            auto *socket = qobject_cast<MobileWebSocket *>(m.value(QStringLiteral("socket")).value<QObject *>());
            forwardSocket(socket, m.value(QStringLiteral("key")).toString(), m.value(QStringLiteral("locale")).toString(),
                          m.value(QStringLiteral("protocol")).toString());
            return;
        }
    }
    ProxyServerProcess::customEvent(event);
}

void MobileProxyProcess::handBack(const QVariantMap &event)
{
    auto *socket = qobject_cast<MobileWebSocket *>(event.value(QStringLiteral("socket")).value<QObject *>());
    if (!socket)
        return;
    // With the server gone or stopping, nobody could route the socket again, so the browser is
    // told that this end is going away.
    if (!server() || server()->isStopping()) {
        socket->closeAndDelete(WebSocketFrameReader::CloseGoingAway);
        return;
    }
    // Qt lets an object be moved only from the thread it lives in, which is this one. The move
    // comes before the post, so that the server finds the socket on its own thread.
    socket->moveToThread(server()->thread());
    // The whole event is copied, so that the key, locale and protocol that came with the socket go
    // back along with it.
    QVariantMap data = event;
    data.insert(QStringLiteral("socket"), QVariant::fromValue<QObject *>(socket));
    postToServer(new ProxyServerEvent(ProxyServerEvent::SocketHandedBack, id(), pid(), data));
}

void MobileProxyProcess::postToWorker(MobileProxyProcess *worker, const QVariantMap &header, const QByteArray &payload)
{
    // The message is posted, not sent, because the other worker's channel belongs to that worker's
    // thread.
    if (worker)
        QCoreApplication::postEvent(worker, new ProxyServerEvent(ProxyServerEvent::Message,
                                                                 QVariantMap{{QStringLiteral("header"), header},
                                                                             {QStringLiteral("data"), payload}}));
}

void MobileProxyProcess::forwardRequest(const QString &header, const QByteArray &body, const QString &httpSocketId)
{
    if (header.isEmpty()) {
        qCWarning(lcGateway) << "MobileProxyProcess::forwardRequest: header is empty!!";
        return;
    }
    forwardRequest(ProxyServerEvent::Call{QHttpRequestHeader(header), body, httpSocketId});
}

void MobileProxyProcess::forwardRequest(const ProxyServerEvent::Call &call)
{
    const QString requestId = newProcessRequest(call.header, call.body);
    // Both answer handlers look the connection up by this id, so an answer can reach its caller
    // only through this entry.
    m_pendingRequests.insert(requestId, call.socketId);
    countServed();
    setProxyStateInternal(StateHanded);
}

void MobileProxyProcess::redirectToProcess(MobileProxyProcess *other, const QString &clientKey, const QString &socketId,
                                           const QString &requestId)
{
    // Only browsers are searched; desktop connectors are not moved between workers here.
    for (int i = 0; i < m_frontend.size(); ++i) {
        MobileWebSocket *socket = m_frontend.at(i).second;
        if (!socket || m_frontend.at(i).first != socketId)
            continue;
        // Cut from this object first, so that no frame reaches it after the move.
        socket->disconnect(this);
        m_frontend.removeAt(i);
        // Done from the thread that still owns the socket, as Qt requires, and before the event is
        // posted, so that the other worker finds it on its own thread.
        socket->moveToThread(other->thread());
        QCoreApplication::postEvent(other, new ProxyServerEvent(ProxyServerEvent::MovedSocket, QVariantMap{
                                                                    {QStringLiteral("socket"), QVariant::fromValue<QObject *>(socket)},
                                                                    {QStringLiteral("socketId"), socketId},
                                                                    {QStringLiteral("requestId"), requestId},
                                                                    {QStringLiteral("clientKey"), clientKey}}));
        return;
    }
}

void MobileProxyProcess::redirectSocket(MobileWebSocket *socket, const QString &clientKey, const QString &socketId,
                                        const QString &requestId)
{
    if (!socket)
        return;
    // The id contains the process number of the worker that gave it, which tells it apart from the
    // ids made here.
    m_frontend.append({socketId, socket});
    QVariantMap header = hostHeader(QStringLiteral("RedirectRequest"), socket);
    header.insert(QStringLiteral("SocketId"), socketId);
    header.insert(QStringLiteral("RequestId"), requestId);
    header.insert(QStringLiteral("ClientKey"), clientKey);
    sendMessage(header);
    // Connected last, so that the worker hears RedirectRequest before the first frame.
    // connectSocket also picks up bytes that came during the move.
    connectSocket(socket);
}
