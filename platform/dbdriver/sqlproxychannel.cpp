#include "sqlproxychannel.h"

#include "relaypump.h"

#include <QDebug>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstring>

#include <unistd.h>

SqlProxyChannel::SqlProxyChannel(QTcpSocket *upstream, QTcpServer *listener, bool framed)
    : m_upstream(upstream)
    , m_listener(listener)
    , m_localPort(listener->serverPort())
    , m_framed(framed)
{
    m_upstream->setParent(this);
    m_listener->setParent(this);
}

SqlProxyChannel::~SqlProxyChannel() = default;

void SqlProxyChannel::start()
{
    connect(m_listener, &QTcpServer::newConnection, this, &SqlProxyChannel::acceptLocal);
    connect(m_upstream, &QTcpSocket::readyRead, this, &SqlProxyChannel::readUpstream);
    connect(m_upstream, &QTcpSocket::disconnected, this, &SqlProxyChannel::close);
    connect(m_upstream, &QAbstractSocket::errorOccurred, this, &SqlProxyChannel::close);
    m_upstream->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    if (m_upstream->state() != QAbstractSocket::ConnectedState) {
        close();
        return;
    }
    // A connection may already wait in the backlog while the Qt driver blocks in its open.
    if (m_listener->hasPendingConnections())
        acceptLocal();
}

void SqlProxyChannel::acceptLocal()
{
    while (QTcpSocket *socket = m_listener->nextPendingConnection()) {
        if (m_local || hasEnded()) {
            // One channel carries one database connection.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        attachLocal(socket);
    }
}

void SqlProxyChannel::attachLocal(QTcpSocket *socket)
{
    m_local = socket;
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_listener->close();
    if (goDirect())
        return;
    connect(socket, &QTcpSocket::readyRead, this, &SqlProxyChannel::readLocal);
    connect(socket, &QTcpSocket::disconnected, this, &SqlProxyChannel::close);
    readLocal();
    readUpstream();
}

void SqlProxyChannel::adoptLocal(qintptr descriptor)
{
    QMetaObject::invokeMethod(this, [this, descriptor] { takeLocal(descriptor); }, Qt::QueuedConnection);
}

void SqlProxyChannel::takeLocal(qintptr descriptor)
{
    auto *socket = new QTcpSocket(this);
    if (m_local || hasEnded() || !socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(int(descriptor));
        return;
    }
    attachLocal(socket);
}

// Each message of the database protocol is a round trip through this relay, so a plain TCP
// relay leaves the sockets and this thread's event loop to a pump blocking on the two
// descriptors; TLS keeps its socket.
bool SqlProxyChannel::goDirect()
{
    if (!RelayPump::canTake(m_upstream) || !RelayPump::canTake(m_local))
        return false;
    m_upstream->disconnect(this);
    m_local->disconnect(this);
    // What the sockets read already (the bytes after the set-up reply, say) goes first.
    QByteArray fromUpstream;
    QByteArray fromLocal;
    const int upstream = RelayPump::take(m_upstream, &fromUpstream);
    const int local = RelayPump::take(m_local, &fromLocal);
    m_pump.reset(new RelayPump(local, upstream, m_framed ? RelayPump::ClientFrames : RelayPump::Raw));
    if (upstream < 0 || local < 0) {
        qWarning() << "SqlProxyChannel::start: no descriptor left for the relay";
        close();
        return true;
    }
    m_pump->setEarly(fromLocal, fromUpstream);
    m_pump->onEnded([this] { QMetaObject::invokeMethod(this, &SqlProxyChannel::close, Qt::QueuedConnection); });
    if (!m_pump->start())
        close();
    return true;
}

void SqlProxyChannel::upstreamBytes(const char *data, qint64 size)
{
    if (!m_framed) {
        toLocal(data, size);
        if (m_local)
            m_local->flush();
        return;
    }
    m_frames.feed(data, size);
    while (m_frames.hasItem() && !hasEnded()) {
        const WebSocketFrameReader::Item item = m_frames.takeItem();
        switch (item.opcode) {
        case WebSocketFrameReader::OpText:
        case WebSocketFrameReader::OpBinary:
            toLocal(item.payload.constData(), item.payload.size());
            break;
        case WebSocketFrameReader::OpPing:
            toUpstream(clientFrame(item.payload, WebSocketFrameReader::OpPong));
            break;
        case WebSocketFrameReader::OpClose:
            toUpstream(clientFrame(item.payload.left(2), WebSocketFrameReader::OpClose));
            close();
            return;
        default:
            break;
        }
    }
    if (m_local)
        m_local->flush();
    if (m_frames.hasError() && !hasEnded()) {
        qWarning().noquote() << "SqlProxyChannel::readUpstream: the proxy broke the WebSocket framing:"
                             << m_frames.errorString();
        close();
    }
}

// Message payloads for the Qt connection; a socket's are flushed by the caller, once per read.
void SqlProxyChannel::toLocal(const char *data, qint64 size)
{
    if (m_local)
        m_local->write(data, size);
}

// Request and answer messages go out the moment they are written: a relay that let the kernel
// wait for more (Nagle) or waited for the next event-loop pass would add its delay to every
// round trip of the database protocol.
void SqlProxyChannel::toUpstream(const QByteArray &bytes)
{
    m_upstream->write(bytes);
    m_upstream->flush();
}

QByteArray SqlProxyChannel::clientFrame(const QByteArray &payload, WebSocketFrameReader::Opcode opcode)
{
    QByteArray mask(4, Qt::Uninitialized);
    const quint32 key = QRandomGenerator::global()->generate();
    memcpy(mask.data(), &key, 4);
    return WebSocketFrameReader::encode(opcode, payload, true, mask);
}

void SqlProxyChannel::readUpstream()
{
    if (!m_local)
        return;     // kept in the socket until the Qt driver has connected
    const QByteArray data = m_upstream->readAll();
    if (!data.isEmpty())
        upstreamBytes(data.constData(), data.size());
}

void SqlProxyChannel::readLocal()
{
    if (!m_local)
        return;
    const QByteArray data = m_local->readAll();
    if (!data.isEmpty())
        toUpstream(m_framed ? clientFrame(data) : data);
}

void SqlProxyChannel::setReverseConnectionEnabled(bool on)
{
    m_reverse = on;
}

void SqlProxyChannel::reverseConnectionPort(uint16_t *port, std::atomic_bool *enabled)
{
    if (port)
        *port = 0;
    if (enabled)
        *enabled = false;
}

bool SqlProxyChannel::hasEnded() const
{
    std::lock_guard<std::mutex> locker(m_lock);
    return m_ended;
}

void SqlProxyChannel::release()
{
    bool ended;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        m_released = true;
        ended = m_ended;
    }
    if (ended)
        QMetaObject::invokeMethod(this, "deleteLater", Qt::QueuedConnection);
}

void SqlProxyChannel::close()
{
    bool released;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        if (m_ended)
            return;
        m_ended = true;
        released = m_released;
    }
    qDebug() << "SqlProxyChannel::close: channel on local port" << m_localPort << "ended";
    m_listener->close();
    if (m_pump)
        m_pump->stop();
    if (m_local) {
        m_local->disconnect(this);
        m_local->abort();
        m_local->deleteLater();
    }
    m_upstream->disconnect(this);
    m_upstream->abort();
    emit disconnected();
    if (released)
        deleteLater();
}
