#include "mobileproxyprocess.h"

#include "bsonwrapper.h"
#include "mobilelog.h"
#include "mobileproxyserver.h"
#include "mobilewebsocket.h"
#include "proxyserverevent.h"
#include "rpcresponse.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QHostAddress>
#include <QMutexLocker>
#include <QSslSocket>
#include <QTimer>
#include <QTimerEvent>

namespace {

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
    QCoreApplication::sendPostedEvents(this, ProxyServerEvent::staticType());
    for (const QList<SocketEntry> *list : {&m_frontend, &m_connectors}) {
        for (const SocketEntry &e : *list) {
            if (e.second) {
                e.second->disconnect(this);
                e.second->closeAndDelete(WebSocketFrameReader::CloseGoingAway);
            }
        }
    }
}

QString MobileProxyProcess::sessionId() const
{
    QMutexLocker lock(&m_lock);
    return m_sessionId;
}

QString MobileProxyProcess::userId() const
{
    QMutexLocker lock(&m_lock);
    return m_userId;
}

QString MobileProxyProcess::key() const
{
    QMutexLocker lock(&m_lock);
    return m_key;
}

QStringList MobileProxyProcess::signaturePins() const
{
    QMutexLocker lock(&m_lock);
    return m_signaturePins;
}

QString MobileProxyProcess::logFile() const
{
    QMutexLocker lock(&m_lock);
    return m_logFile;
}

void MobileProxyProcess::setDeleteInterval(int msecs) { m_deleteInterval = msecs; }
void MobileProxyProcess::setKillInterval(int msecs) { m_killInterval = msecs; }

void MobileProxyProcess::setProxyCertificate(const QByteArray &certificate)
{
    qCDebug(lcGateway) << "MobileProxyProcess::setProxyCertificate: " << certificate.size();
    QMutexLocker lock(&m_lock);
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
    for (int n = 2; taken(id); ++n)
        id = base + QLatin1Char('_') + QString::number(n);
    return id;
}

QString MobileProxyProcess::makeTransferId()
{
    return QString::number(++m_transferCounter) + QLatin1Char('_') + QString::number(QCoreApplication::applicationPid())
        + QLatin1Char('_') + QString::number(pid());
}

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
                return;
            }
        }
    }
}

void MobileProxyProcess::closeAll()
{
    for (const QList<SocketEntry> *list : {&m_frontend, &m_connectors}) {
        for (const SocketEntry &e : *list) {
            if (e.second)
                e.second->close();
        }
    }
    m_frontend.clear();
}

QString MobileProxyProcess::certHash(MobileWebSocket *socket) const
{
    QByteArray certificate;
    if (auto *tls = qobject_cast<QSslSocket *>(socket->socket()); tls && tls->isEncrypted()) {
        certificate = tls->localCertificate().toDer();
    } else {
        QMutexLocker lock(&m_lock);
        certificate = m_proxyCertificate;
    }
    if (certificate.isEmpty())
        return QString();
    return QString::fromLatin1(QCryptographicHash::hash(certificate, QCryptographicHash::Sha1).toHex());
}

void MobileProxyProcess::sendSocketHost(MobileWebSocket *socket, const QString &socketId)
{
    QVariantMap header{{QStringLiteral("Action"), QStringLiteral("SocketHost")},
                       {QStringLiteral("SocketId"), socketId},
                       {QStringLiteral("Host"), socket->host()},
                       {QStringLiteral("Port"), socket->port()},
                       {QStringLiteral("PeerAddress"), workerPeerAddress(socket->peerAddress())}};
    const QString hash = certHash(socket);
    if (!hash.isEmpty())
        header.insert(QStringLiteral("CertHash"), hash);
    sendMessage(header);
}

void MobileProxyProcess::forwardSocket(MobileWebSocket *socket, const QString &key, const QString &locale,
                                       const QString &protocol)
{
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
        sendSocketHost(socket, idForSocket(socket));
        sendMessage({{QStringLiteral("Action"), QStringLiteral("InitialMobileData")},
                     {QStringLiteral("Locale"), locale},
                     {QStringLiteral("Protocol"), protocol},
                     {QStringLiteral("SocketId"), socketId}});
        const QString peer = socket->peerAddress();
        while (socket->hasQueuedMessage()) {
            const QPair<QByteArray, bool> frame = socket->nextQueuedMessage();
            handleNewMessage(frame.first, frame.second, peer, socketId);
        }
        connect(socket, &WebSocket::newMessage, this,
                [this](const QByteArray &data, bool binary) { handleNewMessage(data, binary); });
        connect(socket, &WebSocket::disconnected, this, &MobileProxyProcess::handleDisconnected);
        if (socket->socket() && socket->socket()->bytesAvailable() > 0)
            QTimer::singleShot(0, socket, &WebSocket::slotReadyRead);
    }
    QMutexLocker lock(&m_lock);
    m_key = key;
    lock.unlock();
    setProxyStateInternal(StateHanded);
    countServed();
}

void MobileProxyProcess::handleNewMessage(const QByteArray &data, bool binary, const QString &peerAddress,
                                          const QString &socketId)
{
    Q_UNUSED(peerAddress)
    if (data.isEmpty())
        return;
    QString id = socketId;
    if (id.isEmpty())
        id = idForSocket(qobject_cast<MobileWebSocket *>(sender()));
    const QString transferId = makeTransferId();
    qCDebug(lcGateway).noquote() << "MobileProxyProcess::handleNewMessage: send data to process " + QString::number(pid())
            + ", TransferId=" + transferId + ", size=" + QString::number(data.size());
    sendMessage({{QStringLiteral("Action"), QStringLiteral("Data")},
                 {QStringLiteral("TransferId"), transferId},
                 {QStringLiteral("SocketId"), id},
                 {QStringLiteral("Binary"), binary}},
                data);
}

void MobileProxyProcess::handleDisconnected()
{
    auto *socket = qobject_cast<MobileWebSocket *>(sender());
    if (!socket)
        return;
    removeSocket(socket);
    socket->deleteLater();
    qCDebug(lcGateway) << "MobileProxyProcess::handleDisconnected: state=" << state() << "browsers left" << m_frontend.size();
    if (state() == QProcess::Running && m_frontend.isEmpty()) {
        qCDebug(lcGateway) << "MobileProxyProcess::handleDisconnected: start timer";
        m_deleteTimer.start(m_deleteInterval, this);
    }
}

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
    if (event->timerId() == m_deleteTimer.timerId()) {
        onDeleteTimeout();
    } else if (event->timerId() == m_killTimer.timerId()) {
        qCDebug(lcGateway) << "MobileProxyProcess::timerEvent: state=" << state();
        if (state() != QProcess::NotRunning) {
            // A worker we end ourselves did not crash: its log keeps its name.
            {
                QMutexLocker lock(&m_lock);
                m_logFile.clear();
            }
            qCDebug(lcGateway) << "MobileProxyProcess::timerEvent: force terminate";
            terminate();
        }
    } else {
        ProxyServerProcess::timerEvent(event);
    }
}

void MobileProxyProcess::sendFrontendEvent(const QString &event, const QVariantMap &values, const QString &socketId)
{
    QVariantMap value = values;
    value.insert(QStringLiteral("event"), event);
    RpcResponse response;
    response.setStatus(RpcResponse::Ok);
    response.setValue(value);
    const QByteArray bytes = BSonWrapper::stringify(response.toMap());
    if (!socketId.isEmpty()) {
        if (MobileWebSocket *socket = socketForId(socketId))
            socket->sendBinaryMessage(bytes);
        else
            qCWarning(lcGateway) << "MobileProxyProcess::sendFrontendEvent: socket for is not found";
        return;
    }
    const QList<SocketEntry> sockets = m_frontend;
    for (const SocketEntry &e : sockets) {
        if (e.second)
            e.second->sendBinaryMessage(bytes);
    }
}

void MobileProxyProcess::slotProcessError(QProcess::ProcessError error)
{
    qCDebug(lcGateway) << "MobileProxyProcess::slotProcessError: error=" << error;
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
    ProxyServerProcess::slotProcessFinished(exitCode, exitStatus);
    closeAll();
    const QString log = logFile();
    if (crashed && !log.isEmpty())
        QFile::rename(log, log + QStringLiteral(".crash"));
}

void MobileProxyProcess::handleProcessMessage(const QVariantMap &header, const QByteArray &payload)
{
    const QString action = text(header, "Action");
    if (action == QLatin1String("StateChange")) {
        ProxyServerProcess::handleProcessMessage(header, payload);
        const QString state = text(header, "State");
        qCDebug(lcGateway).noquote() << "MobileProxyProcess::handleProcessMessage: state=" + state;
        if (state != QLatin1String("Stopped") && state != QLatin1String("HaveSocket"))
            sendMessage({{QStringLiteral("Action"), QStringLiteral("Hello")}});
    } else if (action == QLatin1String("Data")) {
        const bool binary = header.value(QStringLiteral("Binary")).toBool();
        const QString socketId = text(header, "SocketId");
        // Worker payloads are the users' data: their size only.
        qCDebug(lcGateway) << "MobileProxyProcess::handleProcessMessage: wrapped data size=" << payload.size()
                           << "isBinary=" << binary;
        auto send = [&](MobileWebSocket *socket) {
            if (binary)
                socket->sendBinaryMessage(payload);
            else
                socket->sendTextMessage(QString::fromUtf8(payload));
        };
        if (!socketId.isEmpty()) {
            if (MobileWebSocket *socket = socketForId(socketId))
                send(socket);
            else
                qCWarning(lcGateway) << "MobileProxyProcess::handleProcessMessage: socket for is not found";
        } else {
            const QList<SocketEntry> sockets = m_frontend;
            for (const SocketEntry &e : sockets) {
                if (e.second)
                    send(e.second);
            }
        }
    } else if (action == QLatin1String("LogFile")) {
        QMutexLocker lock(&m_lock);
        m_logFile = text(header, "FileName");
    } else {
        qCDebug(lcGateway).noquote() << "MobileProxyProcess::handleProcessMessage: ignored " + action;
    }
}

void MobileProxyProcess::customEvent(QEvent *event)
{
    if (event->type() == ProxyServerEvent::staticType()) {
        auto *e = static_cast<ProxyServerEvent *>(event);
        if (m_dying) {
            if (e->type() == ProxyServerEvent::Socket)
                handBack(e->data());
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
    if (!server() || server()->isStopping()) {
        socket->closeAndDelete(WebSocketFrameReader::CloseGoingAway);
        return;
    }
    socket->moveToThread(server()->thread());
    QVariantMap data = event;
    data.insert(QStringLiteral("socket"), QVariant::fromValue<QObject *>(socket));
    postToServer(new ProxyServerEvent(ProxyServerEvent::SocketHandedBack, id(), pid(), data));
}
