/*
 * Carries one client's database connection from a WebSocket to a TCP socket in phases. A JSON
 * set-up message is checked against the firewall entry; a pass starts an asynchronous connect,
 * during which client bytes gather in m_early. Once connected, the client is answered, the
 * gathered bytes go out, and both connections move to a RelayPump where possible; otherwise socket
 * signals go on carrying the bytes. Timers end idle, refused and overlong cases and make the daily
 * reset. Closing one side closes the other, and the object deletes itself after both sockets are
 * destroyed.
 */
#include "quvsqlproxysocket.h"

#include "databaseconnectionparams.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "json.h"
#include "mobilelog.h"
#include "mobileproxyserver.h"
#include "quvsqlproxysessioninterface.h"
#include "quvsqlproxysettings.h"
#include "relaypump.h"
#include "sqlproxywebsocket.h"

#include <QAtomicInt>
#include <QCryptographicHash>
#include <QDebug>
#include <QTcpSocket>
#include <QTime>
#include <QTimer>
#include <QTimerEvent>
#include <QtEndian>

#include <openssl/crypto.h>

#include <chrono>

namespace {

// Milliseconds, shared by all relays of the process and read when a close is armed: a change
// leaves timers already running as they are.
QAtomicInt closeDelay{10000};
QAtomicInt keyword{QUVSqlProxySocket::DefaultAddressKeyword};

// Compared exactly: "TRUE" or "1" leaves the traces off.
QAtomicInt detailed{qgetenv("QUV_DEBUG_SQLPROXY_SOCKET") == "true"};

// Line feeds are replaced too, so a logged message stays on one line; read as Latin-1, 0xB7 shows
// as a middle dot.
QByteArray printable(const QByteArray &bytes)
{
    QByteArray out = bytes;
    for (char &c : out) {
        const uchar u = uchar(c);
        if (u < 0x20 || u > 0x7F)
            c = char(0xB7);
    }
    return out;
}

// Steady clock, so that setting the system time neither triggers nor delays an idle reset.
qint64 monotonicMsecs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CRYPTO_memcmp needs equal lengths, hence the size test first; its running time does not tell
// where the digests differ.
bool sameDigest(const QByteArray &a, const QByteArray &b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

} // namespace

// Both pointers must be non-null, as they are used at once. The database socket is made here but
// stays unconnected until a set-up message is accepted.
QUVSqlProxySocket::QUVSqlProxySocket(SqlProxyWebSocket *webSocket, QUVSqlProxySettings *settings, QObject *parent)
    : QObject(parent)
    , m_serverSocket(webSocket)
    , m_settings(settings)
{
    webSocket->setParent(this);
    connect(webSocket, &WebSocket::newMessage, this, &QUVSqlProxySocket::newServerSocketMessage);
    connect(webSocket, &WebSocket::socketError, this, &QUVSqlProxySocket::serverSocketError);
    connect(webSocket, &WebSocket::disconnected, this, &QUVSqlProxySocket::serverSocketDisconnected);
    connect(webSocket, &QObject::destroyed, this, &QUVSqlProxySocket::serverSocketDestroyed);
    auto *client = new QTcpSocket(this);
    m_clientSocket = client;
    connect(client, &QTcpSocket::readyRead, this, &QUVSqlProxySocket::readClientSocket);
    connect(client, &QTcpSocket::disconnected, this, &QUVSqlProxySocket::clientSocketDisconnected);
    connect(client, &QObject::destroyed, this, &QUVSqlProxySocket::clientSocketDestroyed);
    connect(client, &QTcpSocket::connected, this, [this] { connectFinished(true); });
    // Ends a pending attempt only; the loss of an established connection arrives through the
    // disconnected signal.
    connect(client, &QTcpSocket::errorOccurred, this, [this] {
        if (m_connecting)
            connectFinished(false);
    });
    // Armed before any set-up, so a client that connects and then stays silent is reset as well.
    restartIdleTimer();
    const QTime at = m_settings->resetAllConnectionsTime();
    if (at.isValid()) {
        // Negative when the time has passed today: at 23:00 with a reset at 02:00 it is -75600000,
        // and adding a day's 86400000 gives 10800000, three hours ahead.
        int msecs = QTime::currentTime().msecsTo(at);
        // The current second is now, not tomorrow; an earlier time of day is tomorrow's.
        if (msecs < 0 && msecs > -1000)
            msecs = 0;
        else if (msecs < 0)
            msecs += 86400000;
        m_resetAllTimer.start(msecs, this);
    }
}

QUVSqlProxySocket::~QUVSqlProxySocket()
{
    // The pump goes first, because its callbacks use this object's members and signals.
    m_pump.reset();
    m_idleTimer.stop();
    m_resetAllTimer.stop();
    delete m_settings;
}

QString QUVSqlProxySocket::id() const { return m_id; }
void QUVSqlProxySocket::setId(const QString &id) { m_id = id; }
// Not owned. Without a handler, the default, connectionAllowed skips the session check.
void QUVSqlProxySocket::setSessionHandler(QUVSqlProxySessionInterface *handler) { m_sessionHandler = handler; }
void QUVSqlProxySocket::setHostAddress(const QHostAddress &address) { m_hostAddress = address; }
bool QUVSqlProxySocket::isPassed() const { return m_passed; }
void QUVSqlProxySocket::setCloseDelay(int msecs) { closeDelay.storeRelaxed(msecs); }
void QUVSqlProxySocket::setAddressKeyword(qint32 value) { keyword.storeRelaxed(value); }
qint32 QUVSqlProxySocket::addressKeyword() { return keyword.loadRelaxed(); }
bool QUVSqlProxySocket::detailedTrace() { return detailed.loadRelaxed(); }
void QUVSqlProxySocket::setDetailedTrace(bool on) { detailed.storeRelaxed(on); }

// Size and, where that reveals nothing, a short digest that lets the two ends of a relay be
// matched; client bytes holding an authentication message ('p', or bytes that do not parse as
// messages) get no digest, which would be one of the password.
void QUVSqlProxySocket::traceTraffic(const char *direction, const QByteArray &bytes, bool fromClient)
{
    const QByteArray shown = printableTraffic(bytes, fromClient);
    if (detailedTrace()) {
        // Both placeholders of printableTraffic end in these characters, so the two texts must
        // change together. Client text that happens to contain them only loses its digest.
        const bool masked = fromClient && shown.contains(" bytes]");
        qCDebug(lcGateway).noquote() << "QUVSqlProxySocket::relay:" << direction << "id=" + m_id
                                     << "size=" + QString::number(bytes.size())
                                     << (masked ? QStringLiteral("sha256=(withheld)")
                                                : QStringLiteral("sha256=") + QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(16)));
    }
    qCDebug(lcGateway).noquote() << direction << QString::fromLatin1(shown);
}

bool QUVSqlProxySocket::isQUVServiceConnection(const QString &name)
{
    static const QStringList names{QStringLiteral("quvmessengerservice"), QStringLiteral("quvexchangeservice"),
                                   QStringLiteral("quvsqlqueueservice"), QStringLiteral("quvschedulerservice")};
    return names.contains(name);
}

// Walks client bytes as messages of one type byte, a big-endian length that counts itself but not
// the type byte, and the body. A query "SELECT 1" has length 4 + 8 + 1 = 13 and takes 14 bytes. A
// piece that does not fit this form replaces the whole result by a size, including text already
// gathered.
QByteArray QUVSqlProxySocket::printableTraffic(const QByteArray &bytes, bool fromClient)
{
    if (!fromClient)
        return printable(bytes);
    // The start-up message has no type byte; it names user and database, never a password.
    if (bytes.size() >= 8 && bytes.at(0) == 0) {
        // This length counts the entire message, so it must equal the size exactly; its top byte
        // is the zero tested above.
        const quint32 len = qFromBigEndian<quint32>(bytes.constData());
        if (len == quint32(bytes.size()))
            return printable(bytes);
    }
    QByteArray out;
    int at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 5)
            return "[" + QByteArray::number(bytes.size()) + " bytes]";
        const char type = bytes.at(at);
        // Below 4 the length could not even cover itself. The upper bound keeps the message within
        // the buffer and makes the casts to int below fit.
        const quint32 len = qFromBigEndian<quint32>(bytes.constData() + at + 1);
        if (len < 4 || len > quint32(bytes.size() - at - 1))
            return "[" + QByteArray::number(bytes.size()) + " bytes]";
        if (type == 'p')
            out += "[p message of " + QByteArray::number(len + 1) + " bytes]";
        else
            out += printable(bytes.mid(at, int(len) + 1));
        at += int(len) + 1;
    }
    return out;
}

// Sorts each message by phase: relayed once passed, held while connecting, dropped after a
// refusal, otherwise read as set-up. An address request changes no phase, so a set-up may still
// follow it on the same WebSocket.
void QUVSqlProxySocket::newServerSocketMessage(const QByteArray &message, bool)
{
    if (m_passed) {
        relayToDatabase(message);
        return;
    }
    // The cap is on the sum: with 60000 bytes held, a further 6000 make 66000, above 65536, and
    // the WebSocket is closed instead.
    if (m_connecting) {
        // The client waits for its reply; anything it sends early goes out once connected.
        if (m_early.size() + message.size() > MaxSetupMessage) {
            qWarning() << "QUVSqlProxySocket::newServerSocketMessage: too much data before the connection was made";
            closeServerSocket();
            return;
        }
        m_early += message;
        return;
    }
    // A refused connection is done with: a further try could guess the proof on and on, and
    // after a failed connect there is no client socket left to try with.
    if (m_refused) {
        qWarning() << "QUVSqlProxySocket::newServerSocketMessage: set-up message after a refusal, not tried";
        return;
    }
    handleSetup(message);
}

// An empty message writes nothing to the database but still counts as client activity for the idle
// reset.
void QUVSqlProxySocket::relayToDatabase(const QByteArray &message)
{
    if (!message.isEmpty()) {
        if (!m_clientSocket) {
            qWarning() << "QUVSqlProxySocket::newServerSocketMessage: null client socket";
        } else {
            m_clientSocket->write(message);
            // Hands the bytes to the system now instead of on a later pass of the event loop.
            m_clientSocket->flush();
        }
        m_bytesIn += message.size();
        emit inTraffic(m_id, message.size());
        if (m_settings->logTraffic() || detailedTrace())
            traceTraffic("<--", message, true);
    }
    restartIdleTimer();
}

QVariantMap QUVSqlProxySocket::readSetup(const QByteArray &message)
{
    const int nul = message.indexOf('\0');
    return JSon::read(nul < 0 ? message : message.left(nul)).toMap();
}

void QUVSqlProxySocket::handleSetup(const QByteArray &message)
{
    // Tested before parsing, so the parser's work is bounded by MaxSetupMessage.
    if (message.size() > MaxSetupMessage) {
        refuse(QStringLiteral("Set-up message too large."));
        return;
    }
    const QVariantMap setup = readSetup(message);
    // Emitted before any decision, so receivers also see set-ups that are refused afterwards.
    emit data(m_id, setup);
    // Keys only, since the values include the password digest and the session id.
    qCDebug(lcGateway).noquote() << "QUVSqlProxySocket::newServerSocketMessage: set-up with" << setup.keys();
    if (detailedTrace())
        qCDebug(lcGateway).noquote() << "QUVSqlProxySocket::newServerSocketMessage: set-up id=" + m_id
                                     << "size=" + QString::number(message.size())
                                     << "connection=" + setup.value(QStringLiteral("connection")).toString()
                                     << "database=" + setup.value(QStringLiteral("database")).toString()
                                     << "type=" + setup.value(QStringLiteral("type")).toString()
                                     << "sessionId=" + maskedSecret(setup.value(QStringLiteral("sessionId")).toString());
    // Answered without marking the connection refused; the WebSocket then closes after the delay
    // unless a database connection is made first.
    if (setup.value(QStringLiteral("request")).toString() == QLatin1String("connectionData")) {
        reply(connectionData(setup));
        scheduleClose();
        return;
    }
    // Refused by name before the firewall is asked, and unlike refuse() without an error text or
    // an error signal.
    if (setup.value(QStringLiteral("connection")).toString() == QLatin1String("LogonUserRemote")) {
        reply({{QStringLiteral("status"), false}});
        m_refused = true;
        scheduleClose();
        return;
    }
    // A host address that was set wins over the WebSocket's peer. The result appears in the
    // refusal text.
    const QHostAddress client = !m_hostAddress.isNull() || !m_serverSocket
        ? m_hostAddress
        : QHostAddress(m_serverSocket->peerAddress());
    QUVSqlProxyConnection entry;
    QString reason;
    if (!connectionAllowed(setup, client, &entry, &reason)) {
        refuse(reason);
        return;
    }
    openDatabase(entry);
}

// Tells the log, the client and the error signal, then blocks further set-up. The WebSocket is not
// closed at once, so that the reply can still reach the client.
void QUVSqlProxySocket::refuse(const QString &reason)
{
    qWarning().noquote() << "QUVSqlProxySocket::newServerSocketMessage:" << reason;
    reply({{QStringLiteral("status"), false}, {QStringLiteral("error"), QStringLiteral("FATAL: ") + reason}});
    emit error(m_id, reason);
    m_refused = true;
    scheduleClose();
}

// Checks entry, password proof and session in that order, and writes *entry only when all have
// passed. It needs the WebSocket alive, whose challenge is part of the digest.
bool QUVSqlProxySocket::connectionAllowed(const QVariantMap &setup, const QHostAddress &client,
                                          QUVSqlProxyConnection *entry, QString *reason) const
{
    const QString name = setup.value(QStringLiteral("connection")).toString();
    if (name.isEmpty())
        return false;
    const QUVSqlProxyConnection found = m_settings->connection(name);
    if (!found.isValid()) {
        *reason = QStringLiteral("No firewall entry for connection \"%1\".").arg(name);
        return false;
    }
    // One text for both failures below, so an entry without a password reads like a wrong digest.
    // The three-argument arg() fills all places in one pass: a "%3" inside a connection name is
    // not expanded.
    const QString authFailed = QStringLiteral("Firewall authentication failed. Peer address=\"%1\", connection=\"%2\", database=\"%3\".")
                                   .arg(client.toString(), name, setup.value(QStringLiteral("database")).toString());
    const QString password = found.proxyPassword();
    // Without a password the digest would be of the challenge alone, which travels in the
    // clear: that proves nothing, so such an entry admits nobody.
    if (password.isEmpty() || !m_serverSocket) {
        *reason = authFailed;
        return false;
    }
    // Password first, then challenge, as UTF-8; the result is 64 lower-case hex digits. The client
    // must send the same form, since upper-case digits would not match, and a digest made for
    // another challenge fails.
    const QByteArray expected = QCryptographicHash::hash((password + m_serverSocket->passwordChallenge()).toUtf8(),
                                                         QCryptographicHash::Sha256)
                                    .toHex();
    if (!sameDigest(setup.value(QStringLiteral("proxypassword")).toString().toLatin1(), expected)) {
        *reason = authFailed;
        return false;
    }
    // Asked last, so a client that failed the password proof never reaches the session handler.
    if (m_sessionHandler) {
        const QString sessionId = setup.value(QStringLiteral("sessionId")).toString();
        if (sessionId.isEmpty()) {
            *reason = QStringLiteral("Protocol version too old.");
            return false;
        }
        if (!m_sessionHandler->checkForSession(m_id, sessionId)) {
            *reason = QStringLiteral("Firewall maximum connections exceeded.");
            return false;
        }
    }
    *entry = found;
    return true;
}

QVariantMap QUVSqlProxySocket::connectionData(const QVariantMap &setup) const
{
    bool ok = false;
    // ok tells a missing or non-numeric keyword from a genuine 0. A mismatch is answered with an
    // empty object that has no status at all.
    const qint32 given = setup.value(QStringLiteral("keyword")).toInt(&ok);
    if (!ok || given != addressKeyword())
        return QVariantMap();
    const QString name = setup.value(QStringLiteral("connection")).toString();
    const QUVSqlProxyConnection entry = m_settings->connection(name);
    return {{QStringLiteral("connection"), name},
            {QStringLiteral("host"), entry.host()},
            {QStringLiteral("port"), entry.port()},
            {QStringLiteral("status"), true}};
}

// Prepares the target and starts the connect; the outcome arrives later in connectFinished. A host
// with a backslash names an instance, which is split off because the TCP connect needs the bare
// host name.
void QUVSqlProxySocket::openDatabase(QUVSqlProxyConnection entry)
{
    QString host = DatabaseConnectionParams::decodeHost(entry.host());
    int port = entry.port();
    QString instance;
    if (host.contains(QLatin1Char('\\'))) {
        // An entry without a type is treated as msql.
        const QString type = entry.dbType().isEmpty() ? QStringLiteral("msql") : entry.dbType();
        bool resolved = false;
        if (type == QLatin1String("msql") || type == QLatin1String("msqlfstr")) {
            if (DatabaseDriver *driver = DatabaseDriverFactory::driverByName(type)) {
                Q_UNUSED(driver);
                // No driver of these kinds resolves instances here; the split below applies.
            } else {
                resolved = true; // no driver: the host is used unchanged
            }
        }
        if (!resolved) {
            instance = DatabaseConnectionParams::decodeInstance(host);
            host = DatabaseConnectionParams::decodeHostName(host);
        }
    }
    // Kept in members because connectFinished runs after this method has returned.
    m_entry = entry;
    m_connectHost = host;
    m_connectPort = port;
    m_instance = instance;
    // Set before the connect starts, since connectFinished ignores any outcome while this is
    // false.
    m_connecting = true;
    if (detailedTrace())
        qCDebug(lcGateway).noquote() << "QUVSqlProxySocket::newServerSocketMessage: connecting id=" + m_id
                                     << "entry=" + entry.name() << "host=" + host << "port=" + QString::number(port)
                                     << "instance=" + instance;
    // Asynchronous, so that a slow or unreachable database stalls no other relay of this thread.
    m_connectTimer.start(ConnectTimeoutMsecs, this);
    m_clientSocket->connectToHost(host, quint16(port));
}

// Reached from the connected signal, the error signal and the connect timer. The first to arrive
// clears m_connecting, so a late or nested second call returns at once and the client gets a
// single answer.
void QUVSqlProxySocket::connectFinished(bool connected)
{
    if (!m_connecting)
        return;
    m_connecting = false;
    m_connectTimer.stop();
    if (connected) {
        // A copy for the client, without database address or proxy password; m_entry stays
        // complete.
        QUVSqlProxyConnection entry = m_entry;
        // An instance goes back with one backslash in front, SALES as \SALES, so the client still
        // learns which one is meant.
        entry.setHost(m_instance.isEmpty() ? QString() : QStringLiteral("\\") + m_instance);
        entry.setPort(0);
        entry.setProxyPasswordEncrypted(QByteArray());
        // From here on newServerSocketMessage relays client bytes instead of reading them as
        // set-up.
        m_passed = true;
        if (detailedTrace())
            qCDebug(lcGateway).noquote() << "QUVSqlProxySocket::newServerSocketMessage: connected id=" + m_id
                                         << "early bytes=" + QString::number(m_early.size());
        // Small request and answer messages: none may wait for the kernel to gather more.
        m_clientSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        if (auto *tcp = qobject_cast<QAbstractSocket *>(m_serverSocket ? m_serverSocket->socket() : nullptr))
            tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // A close armed by an earlier address request or refusal would cut this relay.
        m_closeTimer.stop();
        // Must be the first message the client gets, ahead of any database bytes, because it
        // decides how the client reads what follows.
        reply({{QStringLiteral("status"), true}, {QStringLiteral("connection"), entry.data()}});
        restartIdleTimer();
        // Before goDirect, which takes the connection away from the socket these bytes are written
        // to. The exchange also empties the buffer.
        if (!m_early.isEmpty())
            relayToDatabase(std::exchange(m_early, QByteArray()));
        // The result can be ignored: on false the sockets simply go on relaying.
        goDirect();
        return;
    }
    // The error text, host and port go to the log and the error signal; the client is told only
    // the entry's name.
    const QString errorText = m_clientSocket ? m_clientSocket->errorString() : QStringLiteral("Connection timed out");
    qWarning().noquote() << "QUVSqlProxySocket::newServerSocketMessage: connect failed, error=" + errorText << m_connectHost
                         << m_connectPort;
    reply({{QStringLiteral("status"), false},
           {QStringLiteral("error"),
            QStringLiteral("FATAL: failed to connect to connection \"%1\" on firewall server.").arg(m_entry.name())}});
    emit error(m_id, QStringLiteral("Connect to host %1:%2 failed: %3").arg(m_connectHost).arg(m_connectPort).arg(errorText));
    // Nothing is established that would need an orderly end, so the attempt is dropped. Deleting
    // the socket is half of what checkForSockets waits for.
    if (m_clientSocket) {
        m_clientSocket->abort();
        m_clientSocket->deleteLater();
    }
    m_refused = true;
    scheduleClose();
}

// Sends the answer as a binary JSON message and flushes it, so it leaves without waiting for the
// event loop. Does nothing once the WebSocket is gone.
void QUVSqlProxySocket::reply(const QVariantMap &answer)
{
    if (!m_serverSocket)
        return;
    m_serverSocket->sendBinaryMessage(JSon::writeToByteArray(answer));
    if (auto *tcp = qobject_cast<QAbstractSocket *>(m_serverSocket->socket()))
        tcp->flush();
}

void QUVSqlProxySocket::scheduleClose()
{
    // The first close armed holds: a later refusal must not put the end off.
    if (m_closeTimer.isActive())
        return;
    // Armed at 0 s with the default 10000 ms, it still fires at 10 s when a refusal at 4 s comes
    // here again.
    m_closeTimer.start(closeDelay.loadRelaxed(), this);
}

// Every message of a database round trip crosses this relay, so once the firewall let the
// connection pass and both connections are plain TCP, a pump on a thread of its own carries
// the bytes, parsing and building the frames itself, with no event loop, socket buffer or
// signal per message. The traffic log and the reverse feature keep the sockets.
bool QUVSqlProxySocket::goDirect()
{
    // Traffic carried by the pump never passes traceTraffic, so logging or tracing rules it out.
    if (m_settings->logTraffic() || detailedTrace() || !m_serverSocket || !m_clientSocket
        || m_serverSocket->reverseEnabled() || !m_serverSocket->canHandOver())
        return false;
    auto *webSocketTcp = qobject_cast<QAbstractSocket *>(m_serverSocket->socket());
    // The last point of return: so far nothing has been changed and the sockets can carry on. Once
    // the descriptors are taken, even a failure returns true, because it has to end the relay.
    if (!RelayPump::canTake(webSocketTcp) || !RelayPump::canTake(m_clientSocket))
        return false;
    // Their aborts below must reach none of the relay's slots.
    webSocketTcp->disconnect(m_serverSocket);
    m_clientSocket->disconnect(this);
    // The disconnect above removed this link too, and checkForSockets needs it to notice the
    // socket's end.
    connect(m_clientSocket, &QObject::destroyed, this, &QUVSqlProxySocket::clientSocketDestroyed);
    // Bytes the sockets had already read but not delivered; the pump sends them first, so none are
    // lost or reordered.
    QByteArray fromClient;
    QByteArray fromDatabase;
    const int framed = RelayPump::take(webSocketTcp, &fromClient);
    const int plain = RelayPump::take(m_clientSocket, &fromDatabase);
    m_pump.reset(new RelayPump(plain, framed, RelayPump::ServerFrames));
    m_pump->setMaxMessage(m_serverSocket->maxMessageSize());
    m_pump->setEarly(fromDatabase, fromClient);
    // Runs on the pump's thread, which is why the counters and m_clientActive are atomic. As on
    // the socket path, only client bytes count as activity; database answers do not put off the
    // idle reset.
    m_pump->onTraffic([this](bool fromFramed, qint64 bytes) {
        if (fromFramed) {
            m_clientActive = monotonicMsecs();
            m_bytesIn += bytes;
            emit inTraffic(m_id, bytes);
        } else {
            m_bytesOut += bytes;
            emit outTraffic(m_id, bytes);
        }
    });
    // Queued, so directEnded stops the pump from this object's thread and not from within the
    // pump's own callback.
    m_pump->onEnded([this] { QMetaObject::invokeMethod(this, [this] { directEnded(0); }, Qt::QueuedConnection); });
    if (framed < 0 || plain < 0 || !m_pump->start()) {
        qWarning() << "QUVSqlProxySocket::goDirect: no descriptor or thread left for the relay";
        directEnded(WebSocketFrameReader::CloseGoingAway);
    }
    return true;
}

// Either side closed, or we close both (with the code for the client's close frame); the
// sockets, whose connections the pump had, go as they would have after their disconnects.
void QUVSqlProxySocket::directEnded(quint16 closeCode)
{
    // m_pump stays set after the stop, so later close calls come here again and not to sockets
    // that no longer hold a connection.
    if (m_pump)
        m_pump->stop(closeCode);
    if (m_serverSocket)
        m_serverSocket->deleteLater();
    if (m_clientSocket)
        m_clientSocket->deleteLater();
}

void QUVSqlProxySocket::restartIdleTimer()
{
    // Only the time stamp moves for each message; the timer is started when none is running. An
    // idle time of 0 or less turns the reset off.
    m_clientActive = monotonicMsecs();
    if (m_settings->resetConnectionIdleTime() > 0 && !m_idleTimer.isActive())
        m_idleTimer.start(m_settings->resetConnectionIdleTime() * 1000, this);
}

void QUVSqlProxySocket::idleTimerFired()
{
    // With a limit of 60 s and the last client message 45 s after arming, the timer fires at 60 s
    // with 15 s idle: left is 45000, and it fires again at 105 s.
    const qint64 left = qint64(m_settings->resetConnectionIdleTime()) * 1000 - (monotonicMsecs() - m_clientActive);
    if (left > 0) {
        m_idleTimer.start(int(left), this);
        return;
    }
    if (detailedTrace())
        qCDebug(lcGateway).noquote() << "QUVSqlProxySocket::timerEvent: idle reset id=" + m_id << "after"
                                     << m_settings->resetConnectionIdleTime() << "s";
    m_idleTimer.stop();
    m_resetAllTimer.stop();
    closeServerSocket();
    closeClientSocket();
}

void QUVSqlProxySocket::readClientSocket()
{
    if (!m_clientSocket)
        return;
    // Takes whatever has arrived, so one WebSocket message may hold several database messages or
    // part of one.
    const QByteArray bytes = m_clientSocket->readAll();
    if (bytes.isEmpty())
        return;
    if (!m_serverSocket) {
        qWarning() << "QUVSqlProxySocket::readClientSocket(): null server socket";
        return;
    }
    m_serverSocket->sendBinaryMessage(bytes);
    // Out now rather than on the next pass of the event loop: every answer is on the path of
    // a client's round trip.
    if (auto *tcp = qobject_cast<QAbstractSocket *>(m_serverSocket->socket()))
        tcp->flush();
    m_bytesOut += bytes.size();
    emit outTraffic(m_id, bytes.size());
    if (m_settings->logTraffic() || detailedTrace())
        traceTraffic("-->", bytes, false);
}

// A basic timer repeats until stopped, hence the stops before acting. A stopped one has id 0,
// which no timer event carries.
void QUVSqlProxySocket::timerEvent(QTimerEvent *event)
{
    const int id = event->timerId();
    if (id == m_closeTimer.timerId()) {
        m_closeTimer.stop();
        closeServerSocket();
    } else if (id == m_connectTimer.timerId()) {
        m_connectTimer.stop();
        // A timeout takes the same path as a failed connect.
        connectFinished(false);
    } else if (id == m_idleTimer.timerId()) {
        idleTimerFired();
    } else if (id == m_resetAllTimer.timerId()) {
        if (detailedTrace())
            qCDebug(lcGateway).noquote() << "QUVSqlProxySocket::timerEvent: daily reset id=" + m_id;
        m_idleTimer.stop();
        m_resetAllTimer.stop();
        closeServerSocket();
        closeClientSocket();
    } else {
        QObject::timerEvent(event);
    }
}

void QUVSqlProxySocket::closeServerSocket()
{
    // The pump holds both connections, so closing either side ends both.
    if (m_pump) {
        directEnded(WebSocketFrameReader::CloseNormal);
        return;
    }
    // Only starts the close; serverSocketDisconnected then closes the database side and deletes
    // the WebSocket.
    if (m_serverSocket)
        m_serverSocket->close();
}

void QUVSqlProxySocket::closeClientSocket()
{
    if (m_pump) {
        directEnded(WebSocketFrameReader::CloseNormal);
        return;
    }
    if (!m_clientSocket)
        return;
    // A connected socket sends its pending bytes and is deleted in clientSocketDisconnected. An
    // unconnected one never emits disconnected, so it must be deleted here or checkForSockets
    // would wait for it forever.
    if (m_clientSocket->state() != QAbstractSocket::UnconnectedState)
        m_clientSocket->disconnectFromHost();
    else
        m_clientSocket->deleteLater();
}

// Counterpart of serverSocketDisconnected: each closes the other side, then deletes its own
// socket. The two may call into each other, which is harmless as deleteLater can be repeated.
void QUVSqlProxySocket::clientSocketDisconnected()
{
    closeServerSocket();
    if (m_clientSocket)
        m_clientSocket->deleteLater();
}

void QUVSqlProxySocket::serverSocketDisconnected()
{
    closeClientSocket();
    if (m_serverSocket)
        m_serverSocket->deleteLater();
}

void QUVSqlProxySocket::serverSocketError(int, const QString &)
{
    // With an established database connection, its disconnect then closes the WebSocket through
    // clientSocketDisconnected.
    closeClientSocket();
}

void QUVSqlProxySocket::serverSocketDestroyed()
{
    // QPointers are cleared before destroyed is emitted, so m_serverSocket is already null here.
    checkForSockets();
}

void QUVSqlProxySocket::clientSocketDestroyed()
{
    checkForSockets();
}

void QUVSqlProxySocket::checkForSockets()
{
    // Runs once for each destroyed socket and goes on when both are gone; m_disposed keeps closed
    // from being emitted twice.
    if (m_disposed || m_serverSocket || m_clientSocket)
        return;
    m_disposed = true;
    if (detailedTrace())
        qCDebug(lcGateway).noquote() << "QUVSqlProxySocket::checkForSockets: closed id=" + m_id
                                     << "in=" + QString::number(m_bytesIn.load()) << "out=" + QString::number(m_bytesOut.load());
    emit closed(m_id);
    // The object outlives closed by a second, so receivers can still call it while handling the
    // signal.
    QTimer::singleShot(1000, this, &QObject::deleteLater);
}
