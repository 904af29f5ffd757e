#include "proxyclientbase.h"

#include <QDebug>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>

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

bool peerCredentials(QLocalSocket *socket, struct ucred *cred)
{
    socklen_t length = sizeof(*cred);
    return ::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, cred, &length) == 0;
}

bool peerIsParent(QLocalSocket *socket)
{
    struct ucred cred;
    return peerCredentials(socket, &cred) && cred.uid == ::geteuid() && cred.pid == ::getppid();
}

bool peerIsThisUser(QLocalSocket *socket)
{
    struct ucred cred;
    return peerCredentials(socket, &cred) && cred.uid == ::geteuid();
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
    delete m_socket;
    m_socket = nullptr;
    if (checked && !isParentSocketPath(address)) {
        qWarning().noquote() << "ProxyClientBase: " + address + " is no socket of this user";
        return false;
    }
    attach(new QLocalSocket(this));
    m_socket->connectToServer(address);
    if (!m_socket->waitForConnected(msecs)) {
        qWarning().noquote() << "ProxyClientBase: cannot connect:" << m_socket->errorString();
        return false;
    }
    if (checked && !peerIsParent(m_socket)) {
        qWarning().noquote() << "ProxyClientBase: " + address + " is not served by the parent process";
        m_socket->abort();
        return false;
    }
    return true;
}

bool ProxyClientBase::acceptConnection(QLocalSocket *socket)
{
    delete m_socket;
    m_socket = nullptr;
    if (!socket)
        return false;
    if (!peerIsThisUser(socket)) {
        qWarning() << "ProxyClientBase: a connection of another user refused";
        socket->abort();
        socket->deleteLater();
        return false;
    }
    socket->setParent(this);
    attach(socket);
    // Messages may have come with the connection, before anything listened for them.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &ProxyClientBase::readChannel, Qt::QueuedConnection);
    return true;
}

void ProxyClientBase::attach(QLocalSocket *socket)
{
    m_socket = socket;
    connect(m_socket, &QLocalSocket::readyRead, this, &ProxyClientBase::readChannel);
    connect(m_socket, &QLocalSocket::disconnected, this, &ProxyClientBase::disconnected);
}

bool ProxyClientBase::isConnected() const
{
    return m_socket && m_socket->state() == QLocalSocket::ConnectedState;
}

bool ProxyClientBase::sendMessage(const QVariantMap &header, const QByteArray &payload)
{
    if (!isConnected())
        return false;
    return m_socket->write(ProxyChannelCodec::encode(header, payload)) >= 0;
}

bool ProxyClientBase::waitForBytesWritten(int msecs)
{
    if (!isConnected())
        return false;
    while (m_socket->bytesToWrite() > 0) {
        if (!m_socket->waitForBytesWritten(msecs))
            return false;
    }
    return true;
}

bool ProxyClientBase::sendState(const QString &state)
{
    return sendMessage({{QStringLiteral("Action"), QStringLiteral("StateChange")}, {QStringLiteral("State"), state}});
}

void ProxyClientBase::handleMessage(const QVariantMap &, const QByteArray &) {}

void ProxyClientBase::readChannel()
{
    if (!m_socket)
        return;
    m_codec.append(m_socket->readAll());
    QByteArray frame;
    while (m_codec.next(&frame)) {
        QVariantMap header;
        QByteArray payload;
        if (!ProxyChannelCodec::decode(frame, &header, &payload)) {
            m_socket->abort();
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
        if (!guard || !m_socket)
            return;
    }
    if (m_codec.hasError()) {
        qWarning() << "ProxyClientBase: message over the channel's limit; closing";
        m_socket->abort();
    }
}
