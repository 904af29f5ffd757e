/*
 * Answers a WebSocket upgrade on a connection handed to it, then carries messages over that
 * connection until it closes. setSocket() has to come first, then a single handshake(). Incoming
 * bytes go through slotReadyRead() into m_reader, whose finished items reach handleItem() and, for
 * data, incomingMessage(); outgoing data goes through write() and writeFrame(). m_state moves from
 * idle through open and closing to closed and gates both directions, while m_closeSent prevents a
 * second close frame. finish() reports the end a single time.
 */
#include "websocket.h"

#include <QAbstractSocket>
#include <QCryptographicHash>
#include <QDebug>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTimer>
#include <QTimerEvent>

namespace {

// Joined to the client's key before the SHA-1 that gives Sec-WebSocket-Accept. The client computes
// the same value and compares, so changing one character here makes conforming clients drop the
// connection.
const char *const AcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

QHttpResponseHeader plainAnswer(int status)
{
    QHttpResponseHeader answer(status, QString(), 1, 1);
    answer.setValue(QStringLiteral("Connection"), QStringLiteral("close"));
    answer.setValue(QStringLiteral("Content-Length"), QStringLiteral("0"));
    return answer;
}

} // namespace

WebSocket::WebSocket(int mode, QObject *parent)
    : QObject(parent)
{
    if (mode != ModeServer)
        qWarning() << "WebSocket::WebSocket: only the answering side (mode 1) exists; mode" << mode << "taken as 1";
}

WebSocket::~WebSocket() = default;

void WebSocket::setSocket(QIODevice *device)
{
    // The slots act on whatever m_device holds now, so a former device must no longer be able to
    // trigger them.
    if (m_device)
        disconnect(m_device, nullptr, this, nullptr);
    m_device = device;
    if (!device)
        return;
    connect(device, &QIODevice::readyRead, this, &WebSocket::slotReadyRead);
    if (QAbstractSocket *s = tcp()) {
        connect(s, &QAbstractSocket::disconnected, this, &WebSocket::finish);
        connect(s, &QIODevice::bytesWritten, this, &WebSocket::bytesLeft);
        connect(s, &QAbstractSocket::errorOccurred, this, [this, s](QAbstractSocket::SocketError error) {
            // The peer hanging up is an ordinary end, already reported through disconnected(), so
            // it is not raised as an error too.
            if (error != QAbstractSocket::RemoteHostClosedError)
                emit socketError(int(error), s->errorString());
        });
    } else {
        connect(device, &QIODevice::aboutToClose, this, &WebSocket::finish);
    }
}

// Null for a device that is not a socket, and also once the device has been destroyed, because
// m_device is a QPointer. Callers therefore test the result each time.
QAbstractSocket *WebSocket::tcp() const
{
    return qobject_cast<QAbstractSocket *>(m_device.data());
}

bool WebSocket::handshake(const QHttpRequestHeader &request)
{
    if (!m_device || m_state != StateIdle) {
        qWarning() << "WebSocket::handshake: no socket, or the handshake ran already";
        return false;
    }
    const HttpHeader header(request);
    m_host = request.value(QStringLiteral("Host"));
    // An IPv6 literal has colons of its own, so its brackets mark the end: "[::1]:8080" gives
    // "::1". Without brackets, exactly one colon means a port follows: "example.org:8080" gives
    // "example.org".
    if (m_host.startsWith(QLatin1Char('['))) {
        m_host = m_host.mid(1, m_host.indexOf(QLatin1Char(']')) - 1);
    } else if (m_host.count(QLatin1Char(':')) == 1) {
        m_host = m_host.left(m_host.indexOf(QLatin1Char(':')));
    }
    const QByteArray key = request.value(QStringLiteral("Sec-WebSocket-Key")).trimmed().toLatin1();
    const bool valid = request.method() == QLatin1String("GET") && header.hasValue(QStringLiteral("Upgrade"), QStringLiteral("websocket"))
        && header.hasValue(QStringLiteral("Connection"), QStringLiteral("Upgrade"))
        && QByteArray::fromBase64(key).size() == 16;
    if (!valid) {
        refuseUpgrade(400);
        return false;
    }
    if (request.value(QStringLiteral("Sec-WebSocket-Version")).trimmed() != QLatin1String("13")) {
        refuseUpgrade(426);
        return false;
    }
    QHttpResponseHeader answer(101, QStringLiteral("Switching Protocols"), 1, 1);
    answer.setValue(QStringLiteral("Upgrade"), QStringLiteral("websocket"));
    answer.setValue(QStringLiteral("Connection"), QStringLiteral("Upgrade"));
    answer.setValue(QStringLiteral("Sec-WebSocket-Accept"),
                    QString::fromLatin1(QCryptographicHash::hash(key + AcceptGuid, QCryptographicHash::Sha1).toBase64()));
    int status = 403;
    // Asked after the standard headers are set but before anything is written, so a subclass can
    // still add to the answer or turn it into a refusal. The status stays 403 unless the hook
    // changes it.
    if (!handshakeSubprotocol(header, answer, status)) {
        refuseUpgrade(status);
        return false;
    }
    m_device->write(answer.toString().toLatin1());
    // Out at once, without waiting and without reading: callers move an accepted socket to
    // another thread right after the handshake, and a TLS socket's pending output would not
    // follow it there.
    if (QAbstractSocket *s = tcp())
        s->flush();
    // Set before the hook runs, because write() refuses in any other state; frames the hook sends
    // then follow the 101 answer already written.
    m_state = StateOpen;
    handshakeCompleteSubprotocol(answer);
    // Frames may have come with the upgrade request; they are read once the caller had the
    // chance to connect to newMessage.
    if (m_device->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &WebSocket::slotReadyRead, Qt::QueuedConnection);
    return true;
}

// Leaves the state closed, so a second handshake() on this object fails. disconnectFromHost() lets
// pending output go out before it closes the socket, where abort() would discard it.
void WebSocket::refuseUpgrade(int status)
{
    qWarning().noquote() << "WebSocket::handshake: upgrade from" << peerAddress() << "refused with" << status;
    QHttpResponseHeader answer = plainAnswer(status);
    if (status == 426)
        answer.setValue(QStringLiteral("Sec-WebSocket-Version"), QStringLiteral("13"));
    m_device->write(answer.toString().toLatin1());
    m_state = StateClosed;
    if (QAbstractSocket *s = tcp()) {
        s->flush();
        s->disconnectFromHost();
    } else {
        m_device->close();
    }
}

void WebSocket::deleteAfterRefusal()
{
    QAbstractSocket *s = tcp();
    // A socket that is already unconnected will not emit disconnected() again, so there is nothing
    // left to wait for.
    if (!s || s->state() == QAbstractSocket::UnconnectedState) {
        deleteLater();
        return;
    }
    connect(s, &QAbstractSocket::disconnected, this, &QObject::deleteLater);
    QTimer::singleShot(RefusalLingerMsecs, this, &QObject::deleteLater);
}

int WebSocket::state() const
{
    return m_state;
}

void WebSocket::setMaxMessageSize(qint64 bytes)
{
    m_reader.setMaxMessage(bytes);
}

void WebSocket::setMaxWriteBacklog(qint64 bytes)
{
    m_maxWriteBacklog = bytes;
}

// Returns true while reading has to wait. A limit of zero or less turns the check off, and devices
// other than sockets are never paused. With the default limit, reading stops above 4 MiB of unsent
// output and starts again at 2 MiB; the gap keeps it from switching on and off around one value.
bool WebSocket::pauseWhileBacklogged()
{
    QAbstractSocket *s = tcp();
    if (!s || m_maxWriteBacklog <= 0 || s->bytesToWrite() <= m_maxWriteBacklog)
        return false;
    if (!m_readPaused) {
        m_readPaused = true;
        // Qt stops taking the peer's bytes from the kernel too, so the peer's sending stalls.
        s->setReadBufferSize(qMax<qint64>(s->bytesAvailable(), 64 * 1024));
    }
    return true;
}

void WebSocket::bytesLeft()
{
    QAbstractSocket *s = tcp();
    // Runs after each write to the network but acts only when a pause is in force and the backlog
    // has fallen to half the limit.
    if (!m_readPaused || !s || s->bytesToWrite() > m_maxWriteBacklog / 2)
        return;
    m_readPaused = false;
    s->setReadBufferSize(0);
    // Bytes that arrived during the pause sit in the buffer and may bring no further readyRead, so
    // reading is restarted by hand. Queued, it runs outside the bytesWritten signal.
    QMetaObject::invokeMethod(this, &WebSocket::slotReadyRead, Qt::QueuedConnection);
}

bool WebSocket::canHandOver() const
{
    QAbstractSocket *s = tcp();
    return m_state == StateOpen && !m_closeSent && !m_readPaused && m_reader.isIdle() && s && s->bytesToWrite() == 0;
}

QIODevice *WebSocket::socket() const
{
    return m_device;
}

QString WebSocket::host() const
{
    if (!m_host.isEmpty())
        return m_host;
    QAbstractSocket *s = tcp();
    return s ? s->localAddress().toString() : QString();
}

int WebSocket::port() const
{
    QAbstractSocket *s = tcp();
    return s ? s->localPort() : 0;
}

QString WebSocket::peerAddress() const
{
    QAbstractSocket *s = tcp();
    return s ? s->peerAddress().toString() : QString();
}

bool WebSocket::gotMessage() const
{
    return m_gotMessage;
}

void WebSocket::setGotMessage(bool got)
{
    m_gotMessage = got;
}

// True means that the device accepted the frame for output, not that the peer has received it.
bool WebSocket::writeFrame(WebSocketFrameReader::Opcode opcode, const QByteArray &payload, bool fin)
{
    if (!m_device || !m_device->isOpen())
        return false;
    return m_device->write(WebSocketFrameReader::encode(opcode, payload, fin)) >= 0;
}

bool WebSocket::write(const QByteArray &data, bool binary)
{
    if (m_state != StateOpen)
        return false;
    const auto first = binary ? WebSocketFrameReader::OpBinary : WebSocketFrameReader::OpText;
    if (data.size() <= OutgoingFragmentSize)
        return writeFrame(first, data);
    // A message of 2.5 MiB becomes three frames: the first with the text or binary opcode, then
    // two continuations of 1 MiB and 0.5 MiB, with fin set on the last alone. A failure midway
    // leaves the message unfinished on the wire.
    for (int at = 0; at < data.size(); at += OutgoingFragmentSize) {
        const bool last = at + OutgoingFragmentSize >= data.size();
        if (!writeFrame(at == 0 ? first : WebSocketFrameReader::OpContinuation, data.mid(at, OutgoingFragmentSize), last))
            return false;
    }
    return true;
}

bool WebSocket::ping(const QByteArray &payload)
{
    if (m_state != StateOpen || payload.size() > WebSocketFrameReader::MaxControlPayload)
        return false;
    return writeFrame(WebSocketFrameReader::OpPing, payload);
}

bool WebSocket::waitForBytesWritten(int msecs)
{
    QAbstractSocket *s = tcp();
    if (!s)
        return m_device && m_device->waitForBytesWritten(msecs);
    QElapsedTimer clock;
    clock.start();
    // One wait may write only part of the output, so the loop repeats it with the time left; msecs
    // bounds the whole call, not each round.
    while (s->bytesToWrite() > 0 && s->state() == QAbstractSocket::ConnectedState) {
        const int left = msecs - int(clock.elapsed());
        if (left <= 0 || !s->waitForBytesWritten(left))
            return false;
    }
    return s->bytesToWrite() == 0;
}

void WebSocket::close(quint16 code, const QString &reason)
{
    if (m_state != StateOpen)
        return;
    // From here write(), ping() and another close() do nothing, so no data frame can follow the
    // close frame. Reading goes on, since the peer's own close frame is still expected.
    m_state = StateClosing;
    writeFrame(WebSocketFrameReader::OpClose, WebSocketFrameReader::closePayload(code, reason));
    m_closeSent = true;
    m_closeTimer.start(CloseTimeoutMsecs, this);
}

void WebSocket::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_closeTimer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    m_closeTimer.stop();
    if (QAbstractSocket *s = tcp())
        s->abort();
    // abort() may already have brought finish() about through the disconnected signal; m_finished
    // makes the second call silent.
    finish();
}

bool WebSocket::handshakeSubprotocol(const HttpHeader &, QHttpResponseHeader &, int &)
{
    return true;
}

void WebSocket::startSubprotocol(QHttpRequestHeader &, QByteArray &)
{
}

void WebSocket::handshakeCompleteSubprotocol(const QHttpResponseHeader &)
{
}

bool WebSocket::sendTextMessage(const QString &text)
{
    return sendMessage(text.toUtf8(), false);
}

bool WebSocket::sendBinaryMessage(const QByteArray &data)
{
    return sendMessage(data, true);
}

// Text and binary sends both come through here, so one override in a subclass catches either kind.
bool WebSocket::sendMessage(const QByteArray &data, bool binary)
{
    return write(data, binary);
}

void WebSocket::incomingMessage(const QByteArray &data, bool binary)
{
    emit newMessage(data, binary);
}

void WebSocket::slotReadyRead()
{
    if (!m_device || (m_state != StateOpen && m_state != StateClosing))
        return;
    // Handlers of the signals emitted below may delete this object, so the guard is tested before
    // members are touched again.
    QPointer<WebSocket> guard(this);
    char buffer[16384];
    while (guard && m_device && !m_reader.hasError() && m_state != StateClosed && !pauseWhileBacklogged()) {
        const qint64 n = m_device->read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        m_reader.feed(buffer, n);
        // Finished items are handed out before the error is examined, so messages completed ahead
        // of a faulty frame in the same read still arrive.
        while (guard && m_reader.hasItem() && m_state != StateClosed)
            handleItem(m_reader.takeItem());
        if (guard && m_reader.hasError())
            protocolFault(m_reader.errorCode(), m_reader.errorString());
    }
}

void WebSocket::handleItem(const WebSocketFrameReader::Item &item)
{
    switch (item.opcode) {
    case WebSocketFrameReader::OpText:
    case WebSocketFrameReader::OpBinary:
        // After our close the peer may still send; RFC 6455 lets us drop those messages.
        if (m_state != StateOpen)
            return;
        m_gotMessage = true;
        incomingMessage(item.payload, item.opcode == WebSocketFrameReader::OpBinary);
        return;
    case WebSocketFrameReader::OpPing:
        if (m_state == StateOpen)
            writeFrame(WebSocketFrameReader::OpPong, item.payload);
        return;
    case WebSocketFrameReader::OpPong:
        emit pong(item.payload);
        return;
    case WebSocketFrameReader::OpClose:
        if (!m_closeSent) {
            // Answers with the peer's own code, or 1000 when its close frame carried none. If our
            // close went out first, this frame is the reply to it and nothing more is sent.
            const quint16 code = item.closeCode ? item.closeCode : quint16(WebSocketFrameReader::CloseNormal);
            writeFrame(WebSocketFrameReader::OpClose, WebSocketFrameReader::closePayload(code));
            m_closeSent = true;
        }
        m_state = StateClosed;
        m_closeTimer.stop();
        if (QAbstractSocket *s = tcp())
            s->disconnectFromHost();
        return;
    default:
        return;
    }
}

void WebSocket::protocolFault(quint16 code, const QString &text)
{
    // The reader stays in error after a fault, so the connection ends here without waiting for the
    // peer's close frame.
    qWarning().noquote() << "WebSocket::slotReadyRead: closing the connection from" << peerAddress() << "with" << code
                         << text;
    if (!m_closeSent)
        writeFrame(WebSocketFrameReader::OpClose, WebSocketFrameReader::closePayload(code));
    m_closeSent = true;
    m_state = StateClosed;
    emit socketError(code, text);
    if (QAbstractSocket *s = tcp())
        s->disconnectFromHost();
}

void WebSocket::finish()
{
    m_state = StateClosed;
    m_closeTimer.stop();
    // The socket's signal and the close timer can both lead here; disconnected() is emitted for
    // the first arrival only.
    if (m_finished)
        return;
    m_finished = true;
    emit disconnected();
}
