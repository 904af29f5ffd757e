/*
 * Carries bytes between a desktop connector and its worker, and answers password requests itself.
 * Whichever send method is called, the message ends in the four-argument sendMessage, where
 * frame() builds the envelope for write(). Incoming binary frames pass readFrame first; the action
 * then picks between the base class, which gets the bare payload, and answerPassword. A thread
 * other than the socket's sends by posting a MobileConnectorWebSocketEvent, which customEvent
 * turns into an ordinary send. The key, clock skew and main connection are read when a password
 * request arrives, while the paired flag is atomic, so another thread may change it.
 */
#include "mobileconnectorwebsocket.h"

#include "httpserverthread.h"
#include "mobilelog.h"
#include "quvsymetriccrypt.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QJsonDocument>
#include <QJsonObject>

// The members are filled before releaseTo runs; a write placed after it would fall outside the
// order that customEvent picks up with acquireFrom.
MobileConnectorWebSocketEvent::MobileConnectorWebSocketEvent(Type type, const QVariant &data)
    : QEvent(staticType())
    , m_type(type)
    , m_data(data)
{
    // Made on the thread that posts it, read on the socket's: the event carries that order
    // itself, which Qt's queue gives but ThreadSanitizer does not see there.
    ThreadCallContext::releaseTo(this);
}

// The number is registered once, on the first call, and kept for the life of the process.
// Registering on each call would give a new number every time, and customEvent would never
// recognise a posted event.
QEvent::Type MobileConnectorWebSocketEvent::staticType()
{
    static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
    return type;
}

MobileConnectorWebSocket::MobileConnectorWebSocket(MobileConnectorRequestHandler *handler, QObject *parent)
    : MobileWebSocket(parent)
    , m_handler(handler)
{
}

bool MobileConnectorWebSocket::sendTextMessage(const QString &text)
{
    return sendMessage(text.toUtf8(), false);
}

bool MobileConnectorWebSocket::sendBinaryMessage(const QByteArray &data)
{
    return sendMessage(data, true);
}

// Ordinary traffic gets the action "Data" and an empty request id, because it answers no request.
bool MobileConnectorWebSocket::sendMessage(const QByteArray &data, bool binary)
{
    return sendMessage(data, binary, QStringLiteral("Data"), QString());
}

// The stream version goes first so that the reader can switch to it before decoding the map, whose
// encoding depends on it. The fixed part takes 6 bytes, 4 for the stream version and 2 for the
// format version; the map and the payload follow.
QByteArray MobileConnectorWebSocket::frame(const QString &action, const QString &requestId, const QByteArray &payload)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << qint32(out.version()) << qint16(1)
        << QVariantMap{{QStringLiteral("Action"), action}, {QStringLiteral("RequestId"), requestId}} << payload;
    return bytes;
}

bool MobileConnectorWebSocket::sendMessage(const QByteArray &payload, bool, const QString &action, const QString &requestId)
{
    // The flag does not travel: every connector frame is binary.
    return write(frame(action, requestId, payload), true);
}

bool MobileConnectorWebSocket::readFrame(const QByteArray &bytes, Frame *frame, QString *problem)
{
    QDataStream in(bytes);
    qint32 streamVersion = 0;
    qint16 formatVersion = 0;
    in >> streamVersion;
    // The version comes from the peer, so it is checked against the range this Qt build knows
    // before setVersion uses it. It can be read before that call because a qint32 is encoded alike
    // in all stream versions.
    if (in.status() != QDataStream::Ok || streamVersion < QDataStream::Qt_1_0
        || streamVersion > QDataStream::Qt_DefaultCompiledVersion) {
        *problem = QStringLiteral("unknown stream version %1").arg(streamVersion);
        return false;
    }
    in.setVersion(streamVersion);
    in >> formatVersion;
    if (in.status() != QDataStream::Ok || formatVersion != 1) {
        *problem = QStringLiteral("Unknown version number %1").arg(formatVersion);
        return false;
    }
    QVariantMap header;
    in >> header >> frame->payload;
    // A count or length past the frame's end leaves the stream failed: nothing is read beyond it.
    if (in.status() != QDataStream::Ok) {
        *problem = QStringLiteral("the frame ends before its fields do");
        return false;
    }
    // A missing key gives an empty string, not a failure; incomingMessage then finds no matching
    // action and ignores the frame.
    frame->action = header.value(QStringLiteral("Action")).toString();
    frame->requestId = header.value(QStringLiteral("RequestId")).toString();
    return true;
}

bool MobileConnectorWebSocket::verifyMessage(const QVariantMap &request, const QString &command, const QDateTime &now, int skew)
{
    const QDateTime sent = QDateTime::fromString(request.value(QStringLiteral("ts")).toString(), Qt::ISODate);
    // A missing or unreadable time is refused like an old one. For a request sent at 12:00:00, a
    // clock at 12:00:03 still passes and one at 12:00:04 does not; with a skew of 300, a clock at
    // 11:55:00 passes the next check and one at 11:54:59 does not.
    if (!sent.isValid() || sent.addSecs(3) < now) {
        qCWarning(lcGateway) << "MobileConnectorWebSocket::incomingMessage: response too old";
        return false;
    }
    if (sent > now.addSecs(skew)) {
        qCWarning(lcGateway) << "MobileConnectorWebSocket::incomingMessage: request time too far ahead";
        return false;
    }
    const QString asked = request.value(QStringLiteral("c")).toString();
    if (asked != command) {
        qCWarning(lcGateway).noquote() << "MobileConnectorWebSocket::incomingMessage: invalid command " + asked;
        return false;
    }
    return true;
}

// Text messages skip the envelope and go to the base class as they are. A malformed frame is
// logged and dropped without closing the socket here, and an action other than "Data" or
// "Password" is ignored without a log line.
void MobileConnectorWebSocket::incomingMessage(const QByteArray &data, bool binary)
{
    if (!binary) {
        MobileWebSocket::incomingMessage(data, false);
        return;
    }
    Frame frame;
    QString problem;
    if (!readFrame(data, &frame, &problem)) {
        qCWarning(lcGateway).noquote() << "MobileConnectorWebSocket::incomingMessage: dropped a frame: " + problem;
        return;
    }
    if (frame.action == QLatin1String("Data"))
        MobileWebSocket::incomingMessage(frame.payload, true);
    else if (frame.action == QLatin1String("Password"))
        answerPassword(frame);
}

// Request and answer have the same layers: JSON, enciphered with the connector key, then base64. A
// refusal is sent too, as an empty payload under the same request id, so the connector can match
// it to its question.
void MobileConnectorWebSocket::answerPassword(const Frame &request)
{
    const QByteArray plain = QUVSymetricCrypt::decrypt(QByteArray::fromBase64(request.payload), m_connectorKey);
    const QVariantMap asked = QJsonDocument::fromJson(plain).object().toVariantMap();
    // The password goes only to a connector that is paired with a worker of its own user.
    if (!isPaired() || plain.isEmpty()
        || !verifyMessage(asked, QStringLiteral("proxy_password"), QDateTime::currentDateTime(), m_clockSkew)) {
        if (!isPaired())
            qCWarning(lcGateway) << "MobileConnectorWebSocket::incomingMessage: password asked by a connector that is not paired";
        sendMessage(QByteArray(), true, QStringLiteral("Password"), request.requestId);
        return;
    }
    // Without a key of their own, connectors get the stored form, enciphered with the
    // installation's key; with one, the password travels enciphered with that key only.
    QByteArray password = m_mainConnection.proxyPasswordEncrypted();
    // An empty password is left empty instead of being enciphered, so "p" is then an empty string.
    if (!m_connectorKey.isEmpty() && !password.isEmpty())
        password = QUVSymetricCrypt::encrypt(m_mainConnection.proxyPassword().toUtf8(), m_connectorKey);
    // The cipher bytes go into "p" as base64, since a JSON string cannot carry arbitrary bytes.
    const QJsonObject answer{{QStringLiteral("ts"), QDateTime::currentDateTime().toString(Qt::ISODate)},
                             {QStringLiteral("p"), QString::fromLatin1(password.toBase64())}};
    const QByteArray text = QJsonDocument(answer).toJson(QJsonDocument::Compact);
    sendMessage(QUVSymetricCrypt::encrypt(text, m_connectorKey).toBase64(), true, QStringLiteral("Password"), request.requestId);
}

void MobileConnectorWebSocket::customEvent(QEvent *event)
{
    // Counterpart of releaseTo in the event's constructor, so it has to come before the event's
    // fields are read.
    ThreadCallContext::acquireFrom(event);
    if (event->type() != MobileConnectorWebSocketEvent::staticType()) {
        MobileWebSocket::customEvent(event);
        return;
    }
    // The cast holds only because the type was compared above with the number registered for this
    // event class.
    auto *e = static_cast<MobileConnectorWebSocketEvent *>(event);
    qCDebug(lcGateway) << "MobileConnectorWebSocket::customEvent:" << e->kind();
    if (e->kind() == MobileConnectorWebSocketEvent::Text)
        sendTextMessage(e->data().toString());
    else if (e->kind() == MobileConnectorWebSocketEvent::Binary)
        sendBinaryMessage(e->data().toByteArray());
}
