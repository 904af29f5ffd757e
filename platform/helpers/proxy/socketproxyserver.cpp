/*
 * Relays TCP clients to pooled worker processes, each client bound to one worker under a numeric
 * id. An accepted client is dispatched to a ready worker or queued; its bytes go out as posted
 * messages, and the worker's come back as events and are written to the client. Water marks hold
 * both directions back: a full worker channel or a client that takes nothing stops the reading of
 * that client. Handlers of a relay carry its id and look it up again, because it may have ended in
 * between.
 */
#include "socketproxyserver.h"

#include "proxyserverevent.h"
#include "relayconnection.h"
#include "relaypump.h"
#include "socketproxyprocess.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <utility>

namespace {

QVariantMap relayHeader(const char *action, const QString &socketId)
{
    return {{QStringLiteral("Action"), QLatin1String(action)}, {QStringLiteral("SocketId"), socketId}};
}

} // namespace

SocketProxyServer::SocketProxyServer(QObject *parent)
    : ProxyServerBase(parent)
    , m_tcp(new QTcpServer(this))
    , m_idleCheck(new QTimer(this))
{
    connect(m_tcp, &QTcpServer::newConnection, this, &SocketProxyServer::acceptConnections);
    connect(m_idleCheck, &QTimer::timeout, this, &SocketProxyServer::closeIdleClients);
    m_clock.start();
}

SocketProxyServer::~SocketProxyServer()
{
    setDestroying();
    // The sockets are children; their last signals must not reach a half-destroyed server.
    for (const Relay &relay : qAsConst(m_relays)) {
        relay.socket->disconnect(this);
        // A linger timer is a child of its socket, so it goes with it here.
        delete relay.socket;
    }
    m_relays.clear();
    for (RelayConnection *socket : qAsConst(m_waiting)) {
        socket->disconnect(this);
        delete socket;
    }
    m_waiting.clear();
}

ProxyServerProcess *SocketProxyServer::createProcess()
{
    return new SocketProxyProcess(this);
}

void SocketProxyServer::setPort(int port, const QHostAddress &address)
{
    m_port = port;
    m_address = address;
}

void SocketProxyServer::setIdleTimeout(int msecs)
{
    // Negative values count as zero, which turns the idle check off. A positive value applies from
    // the next check on, but a timer that already runs keeps its old interval.
    m_idleTimeout = qMax(0, msecs);
    if (m_idleTimeout == 0)
        m_idleCheck->stop();
}

bool SocketProxyServer::startListen(QString *errorString)
{
    // Port 0 is refused too, so the system never picks a port. Once listening, a further call
    // succeeds without looking at a port or address set since.
    if (m_port < 1 || m_port > 65535 || m_address.isNull()) {
        if (errorString)
            *errorString = QStringLiteral("Port is not defined!");
        return false;
    }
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
    setStopping();
    // A copy of the keys, because dropRelay removes entries from the map. The worker is told
    // first, while the relay still says which worker that is.
    const QStringList open = m_relays.keys();
    for (const QString &socketId : open) {
        postToWorker(m_relays.value(socketId).worker, relayHeader("SocketClosed", socketId), QByteArray());
        dropRelay(socketId, Ending::Now);
    }
    closeWaiting();
    endAllProcesses();
}

void SocketProxyServer::acceptConnections()
{
    while (m_tcp->hasPendingConnections()) {
        QTcpSocket *accepted = m_tcp->nextPendingConnection();
        // From here on the relay works on a duplicate descriptor, so the accepted socket object
        // can go at once. If none could be taken, deleting that object ends the client.
        const int descriptor = RelayPump::take(accepted, nullptr);
        delete accepted;
        if (descriptor < 0)
            continue;
        auto *socket = new RelayConnection(descriptor, this);
        // With others already waiting, dispatch is not even tried: a newcomer must not overtake
        // them.
        if (!m_waiting.isEmpty() || !dispatch(socket)) {
            if (isStopping() || m_waiting.size() >= MaxWaitingConnections) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            // Not read while it waits: what the client sends stays in the kernel until a
            // worker takes the connection.
            connect(socket, &RelayConnection::disconnected, this, [this, socket] {
                // Only a socket still in the queue is deleted here; one that was dispatched
                // belongs to its relay.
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

// Hands the socket to the connected, ready worker with the fewest open relays; false leaves it
// with the caller, unchanged. With workers 3, 4 and 5 holding 2, 0 and 1 relays, worker 4 gets it;
// on a tie the first one visited does. Zero in best means none found yet, so a worker's id must
// not be zero.
bool SocketProxyServer::dispatch(RelayConnection *socket)
{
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
    // Ids are not reused, even after a failed dispatch, so a late message for an ended connection
    // cannot reach a newer one. SocketOpen is posted before the first read, which puts it ahead of
    // any SocketData in the worker's queue.
    const QString socketId = QString::number(++m_lastSocketId);
    if (!best || !postToWorker(best, relayHeader("SocketOpen", socketId), QByteArray()))
        return false;
    // Removes the handler from the waiting time, which would otherwise still react to a
    // disconnect.
    socket->disconnect(this);
    m_relays.insert(socketId, Relay{socket, best});
    ++m_openPerWorker[best];
    connect(socket, &RelayConnection::readyRead, this, [this, socketId] { readClient(socketId); });
    connect(socket, &RelayConnection::bytesWritten, this, [this, socketId] { clientTookBytes(socketId); });
    connect(socket, &RelayConnection::disconnected, this, [this, socketId] { clientClosed(socketId); });
    socket->setReading(true);
    // Forwards what arrived while the client waited, without counting on another readyRead. The
    // relay may already end in this call; the result is still true, since the socket is no longer
    // the caller's.
    readClient(socketId);
    return true;
}

// Goes in order of arrival and stops at the first failure: if no worker takes this client, none
// will take the next.
void SocketProxyServer::dispatchWaiting()
{
    while (!m_waiting.isEmpty() && dispatch(m_waiting.first()))
        m_waiting.removeFirst();
}

void SocketProxyServer::closeWaiting()
{
    const QList<RelayConnection *> waiting = std::exchange(m_waiting, {});
    for (RelayConnection *socket : waiting) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

// Forwards what the client sent in messages of at most ReadChunk bytes, until nothing is left or
// the worker's channel is too full. An unknown id yields a relay without a socket and ends here.
void SocketProxyServer::readClient(const QString &socketId)
{
    const Relay relay = m_relays.value(socketId);
    // A client that does not take what it has is not read until it does.
    if (!relay.socket || relay.backlogged)
        return;
    ProxyServerProcess *process = processById(relay.worker);
    while (!relay.socket->isReadClosed()) {
        // Checked before each read, so one pass overshoots the mark by no more than one chunk.
        if (process && process->bytesToWorker() > HighWater) {
            // Read again once the worker's channel has taken enough; meanwhile the kernel and
            // TCP hold the client back.
            m_unread.insert(socketId);
            relay.socket->setReading(false);
            return;
        }
        const QByteArray bytes = relay.socket->read(ReadChunk);
        if (bytes.isEmpty())
            break;
        // Counted now, not when the posted event is handled; otherwise this loop could queue
        // without limit before the count moved.
        if (process)
            process->addBytesToWorker(bytes.size());
        // Counts messages, not bytes, and on the map's entry, since relay is a copy.
        ++m_relays[socketId].unanswered;
        postToWorker(relay.worker, relayHeader("SocketData", socketId), bytes, bytes.size());
    }
    // Looked at after the loop, so the last bytes reach the worker before the half close is acted
    // on.
    if (relay.socket->isReadClosed() && !relay.linger)
        clientHalfClosed(socketId);
}

void SocketProxyServer::workerDrained(quint64 worker)
{
    // The set is emptied first because readClient may put an id back: if the first client fills
    // the channel again, the ones after it return to the set and wait for the next drain.
    const QSet<QString> unread = std::exchange(m_unread, {});
    for (const QString &socketId : unread) {
        const Relay relay = m_relays.value(socketId);
        if (!relay.socket)
            continue;
        if (relay.worker != worker) {
            m_unread.insert(socketId);
            continue;
        }
        // A backlogged client is read again once it has taken its bytes.
        if (relay.backlogged)
            continue;
        relay.socket->setReading(true);
        readClient(socketId);
    }
}

// Reading resumes only at LowWater, not as soon as the amount falls below HighWater, so a slow
// client does not switch it on and off with every write. The worker's own mark still applies, in
// readClient.
void SocketProxyServer::clientTookBytes(const QString &socketId)
{
    auto relay = m_relays.find(socketId);
    if (relay == m_relays.end())
        return;
    relay->lastTaken = m_clock.elapsed();
    if (!relay->backlogged || relay->socket->bytesToWrite() > LowWater)
        return;
    relay->backlogged = false;
    relay->socket->setReading(true);
    readClient(socketId);
}

// Queues bytes for the client. False means the relay was reset and removed from the map: the
// reference passed in is then dangling and the caller must not touch it.
bool SocketProxyServer::writeToClient(const QString &socketId, Relay &relay, const QByteArray &bytes)
{
    // The idle time of a client counts from when bytes began to wait for it; more bytes for a
    // client that takes none do not start it again.
    if (relay.held == 0)
        relay.lastTaken = m_clock.elapsed();
    // Bytes sent but not known to be taken, in our buffer and the kernel's together;
    // closeIdleClients corrects it to what is really left.
    relay.held += bytes.size();
    relay.socket->write(bytes);
    const qint64 unsent = relay.socket->bytesToWrite();
    if (unsent > MaxUnsent) {
        qWarning().noquote() << "SocketProxyServer: connection" << socketId << "holds" << unsent
                             << "bytes its client has not taken; reset";
        postToWorker(relay.worker, relayHeader("SocketClosed", socketId), QByteArray());
        dropRelay(socketId, Ending::Reset);
        return false;
    }
    // Only this connection waits: its client is not read, so the worker gets nothing more of
    // it to answer, and the worker's other connections go on as before.
    if (unsent > HighWater && !relay.backlogged) {
        relay.backlogged = true;
        relay.socket->setReading(false);
        // From now on clientTookBytes restarts the reading, not a drain of the worker.
        m_unread.remove(socketId);
    }
    // Also when the kernel took every byte: a client that reads nothing leaves them there.
    if (m_idleTimeout > 0 && !m_idleCheck->isActive())
        m_idleCheck->start(qBound(10, m_idleTimeout / 4, 5000));
    return true;
}

// Resets clients that took nothing for longer than the idle timeout. The timer runs at a quarter
// of that timeout, kept between 10 and 5000 ms: a timeout of 8000 ms is checked every 2000 ms, so
// a reset can come about one interval late.
void SocketProxyServer::closeIdleClients()
{
    const qint64 now = m_clock.elapsed();
    QStringList idle;
    bool waiting = false;
    for (auto it = m_relays.begin(); it != m_relays.end(); ++it) {
        if (it->held == 0)
            continue;
        // What the kernel holds waits for the client as much as what is kept here: its buffers
        // can take every answer a client that reads nothing was sent.
        const qint64 held = it->socket->bytesToWrite() + it->socket->bytesInKernel();
        // Writes raise the recorded amount, so a smaller real one proves the client took
        // something. With 5000 recorded and 1000 more written, finding 5500 means 500 were taken
        // and the idle time starts again; finding 6000 leaves it running.
        if (held < it->held)
            it->lastTaken = now;
        it->held = held;
        if (held == 0)
            continue;
        if (now - it->lastTaken > m_idleTimeout)
            idle.append(it.key());
        else
            waiting = true;
    }
    // Collected first and dropped here, because dropRelay changes the map the loop above walks.
    for (const QString &socketId : qAsConst(idle)) {
        qWarning().noquote() << "SocketProxyServer: the client of connection" << socketId << "took nothing for"
                             << m_idleTimeout << "ms; reset";
        postToWorker(m_relays.value(socketId).worker, relayHeader("SocketClosed", socketId), QByteArray());
        dropRelay(socketId, Ending::Reset);
    }
    // Stops once no remaining client holds bytes; the next writeToClient starts it again.
    if (!waiting || m_idleTimeout == 0)
        m_idleCheck->stop();
}

// Adds up both directions: bytes not yet written to clients and bytes counted towards workers.
// What the kernel holds is left out.
qint64 SocketProxyServer::bytesHeld() const
{
    qint64 held = 0;
    for (const Relay &relay : m_relays)
        held += relay.socket->bytesToWrite();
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
    postToWorker(relay.worker, relayHeader("SocketClosed", socketId), QByteArray());
    dropRelay(socketId, Ending::Now);
}

// The client sends no more but may still read. Answered already, the connection ends as it did;
// else the relay stays for the answer.
void SocketProxyServer::clientHalfClosed(const QString &socketId)
{
    auto relay = m_relays.find(socketId);
    if (relay == m_relays.end() || relay->linger)
        return;
    // Every message had an answer, so nothing more is waited for; what is already written still
    // goes out.
    if (relay->unanswered == 0) {
        postToWorker(relay->worker, relayHeader("SocketClosed", socketId), QByteArray());
        dropRelay(socketId, Ending::AfterWritten);
        return;
    }
    // The first wait is m_halfCloseLinger, for an answer to begin; each piece that arrives then
    // restarts the timer with HalfCloseQuiet in relayFromWorker.
    relay->linger = new QTimer(relay->socket);
    relay->linger->setSingleShot(true);
    connect(relay->linger, &QTimer::timeout, this, [this, socketId] {
        const Relay ended = m_relays.value(socketId);
        if (!ended.socket)
            return;
        postToWorker(ended.worker, relayHeader("SocketClosed", socketId), QByteArray());
        dropRelay(socketId, Ending::AfterWritten);
    });
    relay->linger->start(m_halfCloseLinger);
}

// Handles a worker's event: either a drain notice, or bytes and a close for one connection. When
// both come together, the bytes are written first and the close lets them go out.
void SocketProxyServer::relayFromWorker(quint64 worker, const QVariantMap &data)
{
    if (data.value(QStringLiteral("drained")).toBool()) {
        workerDrained(worker);
        return;
    }
    const QString socketId = data.value(QStringLiteral("socket")).toString();
    const Relay relay = m_relays.value(socketId);
    // Another worker's connection, or one that has ended: not this worker's to write to.
    if (!relay.socket || relay.worker != worker)
        return;
    const QByteArray bytes = data.value(QStringLiteral("data")).toByteArray();
    if (!bytes.isEmpty()) {
        // The copy above served for the check; counters must change in the map's own entry.
        Relay &live = m_relays[socketId];
        if (!writeToClient(socketId, live, bytes))
            return;
        // Held at zero because one request may be answered in several messages: after one request
        // and three pieces the count goes 1, 0, 0, 0.
        live.unanswered = qMax(0, live.unanswered - 1);
        // The rest of an answer follows closely; once it stops, the answer is whole.
        if (live.linger)
            live.linger->start(HalfCloseQuiet);
    }
    if (data.value(QStringLiteral("closed")).toBool())
        dropRelay(socketId, Ending::AfterWritten);
}

// For a worker that has finished: its clients are aborted, and no SocketClosed is posted since
// nobody is left to read it.
void SocketProxyServer::dropWorkerConnections(quint64 worker)
{
    if (!m_openPerWorker.contains(worker))
        return;
    const QStringList ids = m_relays.keys();
    for (const QString &socketId : ids) {
        if (m_relays.value(socketId).worker == worker)
            dropRelay(socketId, Ending::Now);
    }
    m_openPerWorker.remove(worker);
}

// Ends a relay and settles its bookkeeping; telling the worker is left to the caller. The entry
// leaves the map first, so a second call for the same id finds nothing and the worker's count
// drops only once.
void SocketProxyServer::dropRelay(const QString &socketId, Ending ending)
{
    const Relay relay = m_relays.take(socketId);
    if (!relay.socket)
        return;
    m_unread.remove(socketId);
    if (--m_openPerWorker[relay.worker] <= 0)
        m_openPerWorker.remove(relay.worker);
    RelayConnection *socket = relay.socket;
    // Without this, the abort's disconnected signal could come back into clientClosed.
    socket->disconnect(this);
    delete relay.linger;
    // A socket that is no longer open cannot send its rest, so it is aborted even when the caller
    // asked for AfterWritten.
    if (ending != Ending::AfterWritten || !socket->isOpen()) {
        if (ending == Ending::Reset)
            socket->reset();
        else
            socket->abort();
        socket->deleteLater();
        return;
    }
    // What was written still goes out before the connection closes.
    connect(socket, &RelayConnection::disconnected, socket, &QObject::deleteLater);
    // Called after the connect above, so that a close happening at once still deletes the socket.
    socket->closeWhenWritten();
}

// Finds the worker by id on each call, so no pointer to an ended process is kept. True means the
// event was queued, not that the worker has the message. The counted argument is what the caller
// already added through addBytesToWorker.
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
    auto *e = ProxyServerEvent::from(event);
    if (!e)
        return;
    switch (e->type()) {
    case ProxyServerEvent::RelayData:
        relayFromWorker(e->id(), e->data());
        break;
    case ProxyServerEvent::StateChanged:
        // A worker that became ready is what queued clients wait for.
        if (e->data().value(QStringLiteral("state")).toInt() == ProxyServerProcess::StateReady)
            dispatchWaiting();
        break;
    case ProxyServerEvent::Finished:
        // Relays of the finished worker go before the base class handles its end. While stopping,
        // no worker will come for the queued clients, so they are closed as well.
        dropWorkerConnections(e->id());
        ProxyServerBase::customEvent(event);
        if (isStopping())
            closeWaiting();
        break;
    // Only queued clients are closed; established relays go on.
    case ProxyServerEvent::Discard:
        closeWaiting();
        break;
    default:
        ProxyServerBase::customEvent(event);
        break;
    }
}
