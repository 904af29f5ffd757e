#include "sqlproxychannel.h"

#include "relayend.h"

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
// relay leaves the sockets' buffers and works on the descriptors; TLS keeps its socket.
bool SqlProxyChannel::goDirect()
{
    if (!RelayEnd::canTake(m_upstream) || !RelayEnd::canTake(m_local))
        return false;
    m_upstream->disconnect(this);
    m_local->disconnect(this);
    // What the sockets read already (the bytes after the set-up reply, say) goes first.
    QByteArray fromUpstream;
    QByteArray fromLocal;
    m_upstreamEnd.reset(RelayEnd::take(m_upstream, &fromUpstream));
    m_localEnd.reset(RelayEnd::take(m_local, &fromLocal));
    if (!m_upstreamEnd || !m_localEnd) {
        qWarning() << "SqlProxyChannel::start: no descriptor left for the relay";
        close();
        return true;
    }
    m_directBuffer.resize(WebSocketFrameReader::MaxHeaderSize + RelayEnd::Chunk);
    m_upstreamEnd->onReadyRead([this] { directFromUpstream(); });
    m_localEnd->onReadyRead([this] { directFromLocal(); });
    m_upstreamEnd->onDrained([this] { directReading(); });
    m_localEnd->onDrained([this] { directReading(); });
    if (!fromLocal.isEmpty())
        toUpstream(m_framed ? clientFrame(fromLocal) : fromLocal);
    if (!fromUpstream.isEmpty() && !hasEnded())
        upstreamBytes(fromUpstream.constData(), fromUpstream.size());
    return true;
}

void SqlProxyChannel::directFromLocal()
{
    // Received behind room for the frame header, so that the frame goes out in one send.
    char *payload = m_directBuffer.data() + WebSocketFrameReader::MaxHeaderSize;
    const qint64 n = m_localEnd->receive(payload, RelayEnd::Chunk);
    if (n < 0) {
        close();
        return;
    }
    if (n == 0)
        return;
    if (!m_framed) {
        directSend(m_upstreamEnd.get(), payload, n);
        return;
    }
    const quint32 key = QRandomGenerator::global()->generate();
    const char *mask = reinterpret_cast<const char *>(&key);
    char header[WebSocketFrameReader::MaxHeaderSize];
    const int headerSize = WebSocketFrameReader::writeHeader(header, WebSocketFrameReader::OpBinary, n, true, mask);
    WebSocketFrameReader::applyMask(payload, n, mask);
    memcpy(payload - headerSize, header, size_t(headerSize));
    directSend(m_upstreamEnd.get(), payload - headerSize, headerSize + n);
}

void SqlProxyChannel::directFromUpstream()
{
    const qint64 n = m_upstreamEnd->receive(m_directBuffer.data(), RelayEnd::Chunk);
    if (n < 0)
        close();
    else if (n > 0)
        upstreamBytes(m_directBuffer.constData(), n);
}

void SqlProxyChannel::upstreamBytes(const char *data, qint64 size)
{
    if (!m_framed) {
        toLocal(data, size);
        if (!m_localEnd && m_local)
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
    if (!m_localEnd && m_local)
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
    if (m_localEnd)
        directSend(m_localEnd.get(), data, size);
    else if (m_local)
        m_local->write(data, size);
}

// Request and answer messages go out the moment they are written: a relay that let the kernel
// wait for more (Nagle) or waited for the next event-loop pass would add its delay to every
// round trip of the database protocol.
void SqlProxyChannel::toUpstream(const QByteArray &bytes)
{
    if (m_upstreamEnd) {
        directSend(m_upstreamEnd.get(), bytes.constData(), bytes.size());
    } else {
        m_upstream->write(bytes);
        m_upstream->flush();
    }
}

void SqlProxyChannel::directSend(RelayEnd *to, const char *data, qint64 size)
{
    if (!to->send(data, size)) {
        close();
        return;
    }
    if (to->pending() > 0)
        directReading();
}

// Nothing is read that would add to bytes a side has not taken yet, so each side holds at most
// one read's worth; reading resumes once they went out.
void SqlProxyChannel::directReading()
{
    if (hasEnded())
        return;
    m_upstreamEnd->setReading(m_localEnd->pending() == 0 && m_upstreamEnd->pending() == 0);
    m_localEnd->setReading(m_upstreamEnd->pending() == 0);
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
    QMutexLocker locker(&m_lock);
    return m_ended;
}

void SqlProxyChannel::release()
{
    bool ended;
    {
        QMutexLocker locker(&m_lock);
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
        QMutexLocker locker(&m_lock);
        if (m_ended)
            return;
        m_ended = true;
        released = m_released;
    }
    qDebug() << "SqlProxyChannel::close: channel on local port" << m_localPort << "ended";
    m_listener->close();
    if (m_localEnd)
        m_localEnd->close();
    if (m_upstreamEnd)
        m_upstreamEnd->close();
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
