/*
 * Checks the handshake of a SQL proxy client and, when reverse mode is agreed, tunnels TCP
 * connections through its WebSocket. The handshake must come first, since it sets
 * m_reverseEnabled, without which messages go straight to the base class. The client then asks for
 * a port with a 'g' or 's' frame; accepted sockets get a 16-bit id in m_reverseSockets, and their
 * bytes travel in 'f' frames both ways until a 'q' frame ends one. A m_reversePort of 0 means that
 * no port is held.
 */
#include "sqlproxywebsocket.h"

#include "generateid.h"
#include "mobilelog.h"
#include "productdomain.h"
#include "quvsymetriccrypt.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QNetworkInterface>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

namespace {

// This class reads reverseAllowed during the handshake, so switching it off leaves connections
// that already have reverse mode as they are. The port range and the socket limit are read at each
// use and reach open connections too.
QAtomicInt reverseAllowed{0};
QAtomicInteger<quint16> lowestPort{16383};
QAtomicInteger<quint16> highestPort{65534};
QAtomicInt maxSockets{256};

QString subprotocol()
{
    return QStringLiteral("sqlproxy.") + QuvProductDomain();
}

QByteArray fingerprint()
{
    QSet<QString> addresses;
    for (const QNetworkInterface &i : QNetworkInterface::allInterfaces())
        addresses.insert(i.hardwareAddress());
    // The set drops repeated addresses, and sorting removes any dependence on the order in which
    // they are listed. The same adapters thus give the same 64 hex digits, while a new or changed
    // hardware address gives others.
    QStringList sorted(addresses.begin(), addresses.end());
    sorted.sort();
    return QCryptographicHash::hash(sorted.join(QLatin1Char(';')).toUtf8(), QCryptographicHash::Sha256).toHex();
}

} // namespace

QAtomicInteger<quint16> SqlProxyWebSocket::m_iLastReversePort{SqlProxyWebSocket::FirstSearchPort};

SqlProxyWebSocket::SqlProxyWebSocket(QObject *parent)
    : WebSocket(ModeServer, parent)
{
}

SqlProxyWebSocket::~SqlProxyWebSocket()
{
    // The sockets are children of this object. They are cut off from its slots here, while it is
    // still whole, so that none of them calls into it during the base class destruction.
    clearRevereseSockets();
}

void SqlProxyWebSocket::setReverseModeAllowed(bool allowed) { reverseAllowed.storeRelaxed(allowed); }
bool SqlProxyWebSocket::reverseModeAllowed() { return reverseAllowed.loadRelaxed(); }
void SqlProxyWebSocket::setMaxReverseSockets(int count) { maxSockets.storeRelaxed(qBound(1, count, 65536)); }
int SqlProxyWebSocket::maxReverseSockets() { return maxSockets.loadRelaxed(); }
QPair<quint16, quint16> SqlProxyWebSocket::reversePortRange() { return {lowestPort.loadRelaxed(), highestPort.loadRelaxed()}; }
quint16 SqlProxyWebSocket::lastReversePort() { return m_iLastReversePort.loadRelaxed(); }
void SqlProxyWebSocket::setLastReversePort(quint16 port) { m_iLastReversePort.storeRelaxed(port); }

void SqlProxyWebSocket::setReversePortRange(quint16 lowest, quint16 highest)
{
    // Port 0 is kept out because listen would take it as any free port, and m_reversePort uses it
    // for none. With lowest above highest, bind refuses every port.
    lowestPort.storeRelaxed(qMax<quint16>(1, lowest));
    highestPort.storeRelaxed(qMin<quint16>(65534, highest));
}

QByteArray SqlProxyWebSocket::reversePrefix()
{
    return "reverse.sqlproxy." + QuvProductDomain().toLatin1() + ':';
}

QString SqlProxyWebSocket::passwordChallenge() const { return m_challenge; }
bool SqlProxyWebSocket::reverseEnabled() const { return m_reverseEnabled; }
quint16 SqlProxyWebSocket::reversePort() const { return m_reversePort; }

int SqlProxyWebSocket::reverseSocketCount() const
{
    return m_reverseSockets.size();
}

namespace {

// With a key file installed only its key opens the proof: the built-in key is in every copy
// of the program, so a proof under it shows nothing. Without one, the built-in key is the key.
QByteArray openProof(const QByteArray &sealed)
{
    const QByteArray plain = QUVSymetricCrypt::decryptWithKeyFile(sealed);
    if (!plain.isNull())
        return plain;
    // Tells a proof that the key file could not open from the case of no key file: if a freshly
    // encrypted probe opens with the key file, one is in use. The proof is then given back as
    // empty, which readProof refuses.
    const bool keyFileInUse = !QUVSymetricCrypt::decryptWithKeyFile(QUVSymetricCrypt::encrypt("?")).isNull();
    return keyFileInUse ? QByteArray() : QUVSymetricCrypt::decrypt(sealed);
}

} // namespace

bool SqlProxyWebSocket::readProof(const QString &proof, QString *clientVersion)
{
    const QByteArray plain = openProof(QByteArray::fromHex(proof.toLatin1()));
    const int nul = plain.indexOf('\0');
    const QString text = QString::fromUtf8(nul < 0 ? plain : plain.left(nul));
    // The time fills 24 characters, and at least one more must follow as the version. A proof that
    // could not be opened arrives as empty text and fails the size test, leaving clientVersion
    // untouched.
    if (text.size() <= 24 || !QDateTime::fromString(text.left(24), Qt::ISODateWithMs).isValid())
        return false;
    *clientVersion = text.mid(24);
    return true;
}

bool SqlProxyWebSocket::handshakeSubprotocol(const HttpHeader &request, QHttpResponseHeader &answer, int &status)
{
    const QString proof = request.value(QStringLiteral("QUVZARNSqlProxy"));
    if (!request.hasValue(QStringLiteral("Sec-WebSocket-Protocol"), subprotocol()) || proof.isEmpty()) {
        status = 403;
        return false;
    }
    QString clientVersion;
    if (!readProof(proof, &clientVersion)) {
        qWarning() << "SqlProxyWebSocket::handshakeSubprotocol: refused a handshake without a valid proof from"
                   << peerAddress();
        status = 403;
        return false;
    }
    qCDebug(lcGateway).noquote() << "SqlProxyWebSocket::handshakeSubprotocol: client version" << clientVersion;
    answer.setValue(QStringLiteral("Sec-WebSocket-Protocol"), subprotocol());
    m_challenge = generateIdSha1();
    answer.setValue(QStringLiteral("QUVZARNSqlProxy-Challenge"), m_challenge);
    if (request.hasValue(QStringLiteral("QUVZARNSqlProxyFeatures"), QStringLiteral("reverse"))) {
        // The client learns the outcome from the feature header in the answer. If reverse mode is
        // not allowed the handshake still succeeds, but without that header.
        if (reverseModeAllowed()) {
            m_reverseEnabled = true;
            answer.setValue(QStringLiteral("QUVZARNSqlProxyFeatures"), QStringLiteral("reverse"));
        } else {
            qWarning() << "SqlProxyWebSocket::handshakeSubprotocol: reverse mode asked for but not allowed";
        }
    }
    return true;
}

void SqlProxyWebSocket::incomingMessage(const QByteArray &data, bool binary)
{
    if (!m_reverseEnabled) {
        WebSocket::incomingMessage(data, binary);
        return;
    }
    const QByteArray prefix = reversePrefix();
    // After the prefix come five bytes: the command, then port and socket id as 16-bit big-endian
    // numbers. The payload follows and may be empty. A message too short for this goes to the
    // ordinary delivery.
    if (data.size() < prefix.size() + 5 || !data.startsWith(prefix)) {
        WebSocket::incomingMessage(data, binary);
        return;
    }
    setGotMessage(true);
    const auto *p = reinterpret_cast<const uchar *>(data.constData()) + prefix.size();
    handleReverseFrame(char(p[0]), qFromBigEndian<quint16>(p + 1), qFromBigEndian<quint16>(p + 3),
                       data.mid(prefix.size() + 5));
}

void SqlProxyWebSocket::handleReverseFrame(char command, quint16 port, quint16 socketId, const QByteArray &data)
{
    switch (command) {
    case 'f':
        if (QTcpSocket *s = reverseSocket(socketId))
            s->write(data);
        else
            qWarning() << "SqlProxyWebSocket::incomingMessage: null socket";
        break;
    case 'q':
        // Closing leads to the disconnected signal, and reverseSocketClosed then frees the id and
        // sends 'q' back to the client.
        if (QTcpSocket *s = reverseSocket(socketId))
            s->close();
        else
            qWarning() << "SqlProxyWebSocket::incomingMessage: null socket";
        break;
    case 'd':
        m_reversePort = 0;
        writeReverseMessage('d', socketId);
        break;
    case 'g':
        searchPort();
        // The frame header carries m_reversePort, so 's' tells the client which port was bound,
        // and 'e' goes out with port 0.
        writeReverseMessage(m_reversePort ? 's' : 'e', socketId);
        break;
    case 's':
        listenOn(port);
        writeReverseMessage(m_reversePort ? 's' : 'e', socketId);
        break;
    case 'm':
        writeReverseMessage('m', socketId, fingerprint());
        break;
    default:
        qWarning().noquote() << "SqlProxyWebSocket::incomingMessage: unexpectged command=" + QString(QLatin1Char(command));
        break;
    }
}

QTcpSocket *SqlProxyWebSocket::reverseSocket(quint16 socketId) const
{
    const auto it = m_reverseSockets.constFind(socketId);
    return it == m_reverseSockets.constEnd() ? nullptr : it.value().data();
}

void SqlProxyWebSocket::ensureServer()
{
    if (!m_reverseServer) {
        m_reverseServer = new QTcpServer(this);
        connect(m_reverseServer, &QTcpServer::newConnection, this, &SqlProxyWebSocket::newReverseConnection);
    }
    // listen fails on a server that is already listening, so the old port is given up first, even
    // if no new one can be bound afterwards. The sockets accepted on it are dropped without a 'q'
    // frame.
    if (m_reverseServer->isListening())
        m_reverseServer->close();
    clearRevereseSockets();
}

bool SqlProxyWebSocket::bind(quint16 port)
{
    // Call ensureServer first: the server must exist and must not be listening. The range is
    // checked here so that a port named by the client in 's' obeys it too.
    if (port < lowestPort.loadRelaxed() || port > highestPort.loadRelaxed())
        return false;
    return m_reverseServer->listen(QHostAddress::AnyIPv4, port);
}

void SqlProxyWebSocket::searchPort()
{
    ensureServer();
    const quint16 lowest = lowestPort.loadRelaxed();
    const quint16 highest = highestPort.loadRelaxed();
    // With no port held, the search begins at the start shared by all connections. From 51000 it
    // tries 51001 up to the highest port, then 51000 down to the lowest. The port found becomes
    // the new shared start, so the next connection looks beyond it instead of retrying ports just
    // taken.
    const int start = m_reversePort ? m_reversePort + 1 : m_iLastReversePort.loadRelaxed();
    int found = 0;
    if (start >= lowest && start <= highest) {
        for (int c = start + 1; c <= highest && !found; ++c) {
            if (bind(quint16(c)))
                found = c;
        }
        for (int c = m_reversePort ? m_reversePort - 1 : start; c >= lowest && !found; --c) {
            if (bind(quint16(c)))
                found = c;
        }
    }
    if (found) {
        m_reversePort = quint16(found);
        m_iLastReversePort.storeRelaxed(quint16(found));
    } else {
        m_reversePort = 0;
        // A failed search leaves the shared start where the next search can succeed again.
        m_iLastReversePort.storeRelaxed(FirstSearchPort);
    }
}

void SqlProxyWebSocket::listenOn(quint16 port)
{
    // Asking again for the port already held keeps the listener and its open sockets; going on
    // would drop them.
    if (port == m_reversePort && m_reversePort != 0 && m_reverseServer)
        return;
    ensureServer();
    m_reversePort = 0;
    if (bind(port))
        m_reversePort = port;
}

void SqlProxyWebSocket::writeReverseMessage(char command, quint16 socketId, const QByteArray &data)
{
    if (!m_reverseEnabled) {
        qWarning() << "SqlProxyWebSocket::writeReverseMessage: reverse message is disabled";
        return;
    }
    QByteArray frame = reversePrefix();
    frame.append(command);
    char numbers[4];
    // Port 51001 and socket id 1 become the bytes C7 39 00 01, the layout that incomingMessage
    // reads.
    qToBigEndian<quint16>(m_reversePort, numbers);
    qToBigEndian<quint16>(socketId, numbers + 2);
    frame.append(numbers, 4);
    frame.append(data);
    sendBinaryMessage(frame);
}

void SqlProxyWebSocket::clearRevereseSockets()
{
    for (auto it = m_reverseSockets.begin(); it != m_reverseSockets.end();) {
        if (QTcpSocket *s = it.value().data()) {
            // Must precede close, which can emit disconnected at once: reverseSocketClosed would
            // then remove the entry this loop stands on and send a 'q' frame.
            disconnect(s, nullptr, this, nullptr);
            s->close();
            s->deleteLater();
        }
        it = m_reverseSockets.erase(it);
    }
}

void SqlProxyWebSocket::newReverseConnection()
{
    if (!m_reverseServer) {
        qWarning() << "SqlProxyWebSocket::newReverseConnection: no reverse connection server";
        return;
    }
    while (QTcpSocket *socket = m_reverseServer->nextPendingConnection()) {
        if (m_reverseSockets.size() >= maxSockets.loadRelaxed()) {
            qWarning() << "SqlProxyWebSocket::newReverseConnection: refused, this WebSocket holds"
                       << m_reverseSockets.size() << "reverse sockets";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Ids start at 1 and wrap from 65535 to 0, skipping those still held. The loop ends
        // because the limit is at most 65536, so a socket that gets past the check above finds at
        // least one of the 65536 ids free.
        quint16 id = quint16(m_lastSocketId + 1);
        while (m_reverseSockets.contains(id))
            ++id;
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, &SqlProxyWebSocket::readReverseSocket);
        connect(socket, &QTcpSocket::disconnected, this, &SqlProxyWebSocket::reverseSocketClosed);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        m_lastSocketId = id;
        // No frame announces a new connection; the client first sees the id in an 'f' or 'q'
        // frame.
        m_reverseSockets.insert(id, socket);
        socket->setProperty("iSockId", id);
    }
}

void SqlProxyWebSocket::readReverseSocket()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket || !m_reverseEnabled || m_reversePort == 0)
        return;
    const QByteArray bytes = socket->readAll();
    if (!bytes.isEmpty())
        writeReverseMessage('f', quint16(socket->property("iSockId").toUInt()), bytes);
}

void SqlProxyWebSocket::reverseSocketClosed()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    const quint16 id = quint16(socket->property("iSockId").toUInt());
    // The id is free again once its socket is gone, so the table never fills with dead ids.
    m_reverseSockets.remove(id);
    if (m_reverseEnabled)
        writeReverseMessage('q', id);
}
