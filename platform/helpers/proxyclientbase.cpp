#include "proxyclientbase.h"

#include "socketstream.h"

#include <QDebug>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The channel's address is a path on the command line, which any local user can read; only
// the socket of the parent, owned by this user, may hand this process connections and requests.
bool isParentSocketPath(const QString &address)
{
    struct stat st;
    if (::lstat(QFile::encodeName(address).constData(), &st) != 0)
        return false;
    return S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

bool peerCredentials(int descriptor, struct ucred *cred)
{
    socklen_t length = sizeof(*cred);
    return ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, cred, &length) == 0;
}

bool peerIsParent(const QLocalSocket &socket)
{
    struct ucred cred;
    return peerCredentials(int(socket.socketDescriptor()), &cred) && cred.uid == ::geteuid() && cred.pid == ::getppid();
}

bool peerIsThisUser(const QLocalSocket &socket)
{
    struct ucred cred;
    return peerCredentials(int(socket.socketDescriptor()), &cred) && cred.uid == ::geteuid();
}

} // namespace

ProxyClientBase::ProxyClientBase(QObject *parent)
    : QObject(parent)
{
}

ProxyClientBase::~ProxyClientBase() = default;

bool ProxyClientBase::start(const QString &name)
{
    qDebug().noquote() << "ProxyClientBase::start: " + name;
    return connectToParent(name) && sendState(QStringLiteral("StandBy"));
}

bool ProxyClientBase::connectToParent(const QString &address, int msecs)
{
    return open(address, msecs, true);
}

bool ProxyClientBase::connectToProxy(const QString &address, int msecs)
{
    return open(address, msecs, false);
}

bool ProxyClientBase::open(const QString &address, int msecs, bool checked)
{
    m_stream.reset();
    if (checked && !isParentSocketPath(address)) {
        qWarning().noquote() << "ProxyClientBase: " + address + " is no socket of this user";
        return false;
    }
    // The local socket only connects (it waits for a listener whose backlog is full); the
    // connection is then read and written on its descriptor.
    QLocalSocket socket;
    socket.connectToServer(address);
    if (!socket.waitForConnected(msecs)) {
        qWarning().noquote() << "ProxyClientBase: cannot connect:" << socket.errorString();
        return false;
    }
    if (checked && !peerIsParent(socket)) {
        qWarning().noquote() << "ProxyClientBase: " + address + " is not served by the parent process";
        socket.abort();
        return false;
    }
    return attach(&socket);
}

bool ProxyClientBase::acceptConnection(QLocalSocket *socket)
{
    m_stream.reset();
    if (!socket)
        return false;
    bool taken = false;
    if (!peerIsThisUser(*socket)) {
        qWarning() << "ProxyClientBase: a connection of another user refused";
        socket->abort();
    } else {
        taken = attach(socket);
    }
    socket->deleteLater();
    // Messages may have come with the connection, before anything listened for them.
    if (taken)
        QMetaObject::invokeMethod(this, &ProxyClientBase::readChannel, Qt::QueuedConnection);
    return taken;
}

bool ProxyClientBase::attach(QLocalSocket *socket)
{
    // A descriptor of our own: closing the socket closes only its own, and the connection stays.
    const int descriptor = ::fcntl(int(socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    const QByteArray early = socket->readAll();
    socket->abort();
    if (descriptor < 0) {
        qWarning() << "ProxyClientBase: cannot take the channel's descriptor";
        return false;
    }
    m_codec = ProxyChannelCodec();
    m_codec.append(early);
    m_stream.reset(new SocketStream(
        descriptor, this, [this] { readChannel(); }, [] {}, [this] { emit disconnected(); }));
    if (!early.isEmpty())
        QMetaObject::invokeMethod(this, &ProxyClientBase::readChannel, Qt::QueuedConnection);
    return m_stream->isOpen();
}

bool ProxyClientBase::isConnected() const
{
    return m_stream && m_stream->isConnected();
}

bool ProxyClientBase::sendMessage(const QVariantMap &header, const QByteArray &payload)
{
    if (!isConnected())
        return false;
    const QByteArray frame = ProxyChannelCodec::encode(header, payload);
    m_stream->write(frame.constData(), frame.size());
    return m_stream->isOpen();
}

bool ProxyClientBase::waitForBytesWritten(int msecs)
{
    return isConnected() && m_stream->waitForBytesWritten(msecs);
}

bool ProxyClientBase::sendState(const QString &state)
{
    return sendMessage({{QStringLiteral("Action"), QStringLiteral("StateChange")}, {QStringLiteral("State"), state}});
}

void ProxyClientBase::handleMessage(const QVariantMap &, const QByteArray &) {}

void ProxyClientBase::readChannel()
{
    if (!m_stream)
        return;
    // Bytes that came before the pool's end are taken as they would have been without it.
    if (m_stream->isOpen())
        m_codec.append(m_stream->readAll());
    QByteArray frame;
    while (m_codec.next(&frame)) {
        QVariantMap header;
        QByteArray payload;
        if (!ProxyChannelCodec::decode(frame, &header, &payload)) {
            m_stream->abort();
            m_codec = ProxyChannelCodec();
            return;
        }
        if (header.value(QStringLiteral("Action")).toString() == QLatin1String("StartConnection")) {
            m_connectionId = header.value(QStringLiteral("ConnectionId")).toString();
            m_connectionData = header.value(QStringLiteral("Data")).toMap();
        }
        // A handler may delete this client (a worker that ends), so nothing is read after it.
        QPointer<ProxyClientBase> guard(this);
        handleMessage(header, payload);
        if (!guard)
            return;
        emit messageReceived(header, payload);
        if (!guard || !m_stream)
            return;
    }
    if (m_codec.hasError()) {
        qWarning() << "ProxyClientBase: message over the channel's limit; closing";
        m_stream->abort();
        m_codec = ProxyChannelCodec();
    }
}
