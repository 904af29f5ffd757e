/*
 * Accepts TCP clients and relays each one through a worker process, as messages tagged with a
 * socket id. A new client goes to dispatch(), or into m_waiting until a worker reports that it is
 * ready. From then on readClient() carries bytes to the worker, and relayFromWorker() writes the
 * worker's answers to the client. Both directions are held back when too much is queued. Relays
 * leave m_relays through dropRelay() while the server lives, which keeps m_openPerWorker, m_unread
 * and the held-back workers in step with it.
 */
#include "socketproxyserver.h"

#include "proxyserverevent.h"
#include "socketproxyprocess.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>

#include <utility>

namespace {

// What one waiting connection may have buffered before a worker takes it; the rest stays in
// the kernel until then.
const qint64 WaitingReadBuffer = 256 * 1024;

QVariantMap relayHeader(const char *action, const QString &socketId)
{
    return {{QStringLiteral("Action"), QLatin1String(action)}, {QStringLiteral("SocketId"), socketId}};
}

} // namespace

SocketProxyServer::SocketProxyServer(QObject *parent)
    : ProxyServerBase(parent)
    , m_tcp(new QTcpServer(this))
{
    connect(m_tcp, &QTcpServer::newConnection, this, &SocketProxyServer::acceptConnections);
}

SocketProxyServer::~SocketProxyServer()
{
    setDestroying();
    // The sockets are children; their last signals must not reach a half-destroyed server.
    for (const Relay &relay : qAsConst(m_relays)) {
        relay.socket->disconnect(this);
        delete relay.socket;
    }
    m_relays.clear();
    for (QTcpSocket *socket : qAsConst(m_waiting)) {
        socket->disconnect(this);
        delete socket;
    }
    m_waiting.clear();
}

// The pool gets processes of this type because they turn socket messages into the RelayData events
// that customEvent() handles.
ProxyServerProcess *SocketProxyServer::createProcess()
{
    return new SocketProxyProcess(this);
}

void SocketProxyServer::setPort(int port, const QHostAddress &address)
{
    m_port = port;
    m_address = address;
}

bool SocketProxyServer::startListen(QString *errorString)
{
    // The range is checked before the cast to quint16 below, which would wrap: 70000 would become
    // port 4464. Port 0, which Qt takes as "pick a free one", is refused as well.
    if (m_port < 1 || m_port > 65535 || m_address.isNull()) {
        if (errorString)
            *errorString = QStringLiteral("Port is not defined!");
        return false;
    }
    // A port or address set while listening has no effect until the listener has been closed and
    // started again.
    if (m_tcp->isListening())
        return true;
    if (!m_tcp->listen(m_address, quint16(m_port))) {
        if (errorString)
            *errorString = m_tcp->errorString();
        return false;
    }
    return true;
}

bool SocketProxyServer::isListening() const
{
    return m_tcp->isListening();
}

void SocketProxyServer::stop()
{
    m_tcp->close();
    // Set before the relays are dropped: from here on acceptConnections() no longer queues a
    // client that finds no worker.
    setStopping();
    // A copy of the keys, because dropRelay() removes entries from m_relays during the loop.
    const QStringList open = m_relays.keys();
    for (const QString &socketId : open) {
        // Posted before dropRelay(), which removes the entry that names the worker.
        postToWorker(m_relays.value(socketId).worker, relayHeader("SocketClosed", socketId), QByteArray());
        dropRelay(socketId, true);
    }
    closeWaiting();
    endAllProcesses();
}

void SocketProxyServer::acceptConnections()
{
    while (m_tcp->hasPendingConnections()) {
        QTcpSocket *socket = m_tcp->nextPendingConnection();
        // While others wait, a new client joins the end of the queue without trying a worker, so
        // clients are served in order of arrival.
        if (!m_waiting.isEmpty() || !dispatch(socket)) {
            if (isStopping() || m_waiting.size() >= MaxWaitingConnections) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            socket->setReadBufferSize(WaitingReadBuffer);
            // A client that leaves while it waits gives up its place. dispatch() and
            // closeWaiting() cut this connection when they take the socket over.
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                if (m_waiting.removeOne(socket))
                    socket->deleteLater();
            });
            m_waiting.append(socket);
            // Nobody will become ready unless a worker is on its way.
            if (startingProcessCount() == 0 && !isMaxProcessCountReached())
                fillAdditionalProcessPool();
        }
    }
}

// Picks the ready worker with the fewest open relays; with 2, 0 and 1 open, the second gets the
// client. On a tie the first one visited wins. Returns false with the socket untouched when no
// worker can take it, so the caller can keep it waiting.
bool SocketProxyServer::dispatch(QTcpSocket *socket)
{
    // Zero stands for "none found yet", so this relies on worker ids not being zero.
    quint64 best = 0;
    int bestOpen = 0;
    forEachProcess([&](ProxyServerProcess *p) {
        if (!p->isChannelConnected() || !p->isReady())
            return true;
        const int open = m_openPerWorker.value(p->id());
        if (!best || open < bestOpen) {
            best = p->id();
            bestOpen = open;
        }
        return true;
    });
    // The number is used up even if the dispatch fails, so a socket id is not given out twice.
    const QString socketId = QString::number(++m_lastSocketId);
    if (!best || !postToWorker(best, relayHeader("SocketOpen", socketId), QByteArray()))
        return false;
    // Removes the handler of the waiting queue; the relay's own handlers follow below.
    socket->disconnect(this);
    // Zero lifts the limit that was set for waiting.
    socket->setReadBufferSize(0);
    m_relays.insert(socketId, Relay{socket, best});
    ++m_openPerWorker[best];
    connect(socket, &QTcpSocket::readyRead, this, [this, socketId] { readClient(socketId); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this, socketId] { clientTookBytes(socketId); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socketId] { clientClosed(socketId); });
    // Bytes buffered during the wait cause no new readyRead, so they are fetched here, after
    // "SocketOpen" has been posted.
    readClient(socketId);
    // It may have closed while it waited.
    if (socket->state() != QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0)
        clientClosed(socketId);
    return true;
}

// The socket leaves the queue only after dispatch() has taken it, so a failed attempt keeps its
// place at the front.
void SocketProxyServer::dispatchWaiting()
{
    while (!m_waiting.isEmpty() && dispatch(m_waiting.first()))
        m_waiting.removeFirst();
}

void SocketProxyServer::closeWaiting()
{
    const QList<QTcpSocket *> waiting = std::exchange(m_waiting, {});
    for (QTcpSocket *socket : waiting) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

// Moves the client's bytes to its worker in pieces of at most ReadChunk. The limit is checked
// before each piece, so the count can pass HighWater by one piece. With force the limit is
// ignored, for a client that has closed and whose last bytes must go out now.
void SocketProxyServer::readClient(const QString &socketId, bool force)
{
    const Relay relay = m_relays.value(socketId);
    if (!relay.socket)
        return;
    ProxyServerProcess *process = processById(relay.worker);
    while (relay.socket->bytesAvailable() > 0) {
        if (!force && process && process->bytesToWorker() > HighWater) {
            // Read again once the worker's channel has taken enough; meanwhile TCP holds the
            // client back.
            m_unread.insert(socketId);
            // A small buffer keeps Qt from reading on from the kernel while the relay is paused.
            relay.socket->setReadBufferSize(ReadChunk);
            return;
        }
        const QByteArray bytes = relay.socket->read(ReadChunk);
        // Counted before posting, so the next turn of the loop already sees this piece.
        if (process)
            process->addBytesToWorker(bytes.size());
        postToWorker(relay.worker, relayHeader("SocketData", socketId), bytes, bytes.size());
    }
}

void SocketProxyServer::workerDrained(quint64 worker)
{
    // The set is swapped out first because readClient() may put a socket back into it while this
    // loop runs.
    const QSet<QString> unread = std::exchange(m_unread, {});
    for (const QString &socketId : unread) {
        const Relay relay = m_relays.value(socketId);
        if (!relay.socket)
            continue;
        if (relay.worker != worker) {
            m_unread.insert(socketId);
            continue;
        }
        relay.socket->setReadBufferSize(0);
        readClient(socketId);
    }
}

// Holding back starts above HighWater and is lifted here once the client's queue is down to
// LowWater, so the worker is not switched at every write.
void SocketProxyServer::clientTookBytes(const QString &socketId)
{
    const Relay relay = m_relays.value(socketId);
    if (relay.socket && relay.socket->bytesToWrite() <= LowWater)
        releaseWorker(relay.worker, socketId);
}

// Sums what relayed sockets hold in both directions and what is on its way to the workers. Clients
// still in m_waiting are not included.
qint64 SocketProxyServer::bytesHeld() const
{
    qint64 held = 0;
    for (const Relay &relay : m_relays)
        held += relay.socket->bytesToWrite() + relay.socket->bytesAvailable();
    forEachProcess([&held](ProxyServerProcess *p) {
        held += p->bytesToWorker();
        return true;
    });
    return held;
}

void SocketProxyServer::clientClosed(const QString &socketId)
{
    const Relay relay = m_relays.value(socketId);
    if (!relay.socket)
        return;
    // The remaining data must be posted before "SocketClosed", so that the worker gets it first.
    readClient(socketId, true);
    postToWorker(relay.worker, relayHeader("SocketClosed", socketId), QByteArray());
    dropRelay(socketId, false);
}

void SocketProxyServer::relayFromWorker(quint64 worker, const QVariantMap &data)
{
    // A "drained" notice concerns the worker's whole channel and names no socket.
    if (data.value(QStringLiteral("drained")).toBool()) {
        workerDrained(worker);
        return;
    }
    const QString socketId = data.value(QStringLiteral("socket")).toString();
    const Relay relay = m_relays.value(socketId);
    // Another worker's connection, or one that has ended: not this worker's to write to.
    if (!relay.socket || relay.worker != worker)
        return;
    // Data is written before "closed" is looked at, so a last payload still reaches the client.
    const QByteArray bytes = data.value(QStringLiteral("data")).toByteArray();
    if (!bytes.isEmpty()) {
        relay.socket->write(bytes);
        if (relay.socket->bytesToWrite() > HighWater)
            holdBackWorker(relay.worker, socketId);
    }
    if (data.value(QStringLiteral("closed")).toBool())
        dropRelay(socketId, false);
}

void SocketProxyServer::dropWorkerConnections(quint64 worker)
{
    if (!m_openPerWorker.contains(worker))
        return;
    const QStringList ids = m_relays.keys();
    for (const QString &socketId : ids) {
        if (m_relays.value(socketId).worker == worker)
            dropRelay(socketId, true);
    }
    m_openPerWorker.remove(worker);
    forgetHeldBack(worker);
}

void SocketProxyServer::dropRelay(const QString &socketId, bool abort)
{
    const Relay relay = m_relays.take(socketId);
    if (!relay.socket)
        return;
    // A closed client can no longer report that it took bytes, so its hold on the worker has to be
    // lifted here.
    m_unread.remove(socketId);
    releaseWorker(relay.worker, socketId);
    // An entry goes when its count reaches zero; dropWorkerConnections() takes a missing entry to
    // mean that nothing is open.
    if (--m_openPerWorker[relay.worker] <= 0)
        m_openPerWorker.remove(relay.worker);
    QTcpSocket *socket = relay.socket;
    // Cut before abort(), whose disconnected signal would otherwise call clientClosed().
    socket->disconnect(this);
    if (abort || socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // What was written still goes out before the connection closes.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // With nothing left to write the signal can come during this call, which is why the deletion
    // is connected first.
    socket->disconnectFromHost();
}

// True means that the worker was found and the event queued, not that it has been handled. The
// event queue owns the event from then on.
bool SocketProxyServer::postToWorker(quint64 worker, const QVariantMap &header, const QByteArray &payload, qint64 counted)
{
    bool posted = false;
    forEachProcess([&](ProxyServerProcess *p) {
        if (p->id() != worker)
            return true;
        QCoreApplication::postEvent(p, new ProxyServerEvent(ProxyServerEvent::Message,
                                                            QVariantMap{{QStringLiteral("header"), header},
                                                                        {QStringLiteral("data"), payload},
                                                                        {QStringLiteral("counted"), counted}}));
        posted = true;
        return false;
    });
    return posted;
}

void SocketProxyServer::customEvent(QEvent *event)
{
    if (event->type() != ProxyServerEvent::staticType())
        return;
    auto *e = static_cast<ProxyServerEvent *>(event);
    switch (e->type()) {
    case ProxyServerEvent::RelayData:
        relayFromWorker(e->id(), e->data());
        break;
    case ProxyServerEvent::StateChanged:
        // Other state changes give a waiting client nothing, so they are ignored.
        if (e->data().value(QStringLiteral("state")).toInt() == ProxyServerProcess::StateReady)
            dispatchWaiting();
        break;
    case ProxyServerEvent::Finished:
        dropWorkerConnections(e->id());
        ProxyServerBase::customEvent(event);
        if (isStopping())
            closeWaiting();
        break;
    case ProxyServerEvent::Discard:
        closeWaiting();
        break;
    default:
        ProxyServerBase::customEvent(event);
        break;
    }
}
