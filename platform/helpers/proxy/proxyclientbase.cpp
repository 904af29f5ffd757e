/*
 * Connects a process to a pool's channel over a local socket and exchanges ProxyChannelCodec
 * frames on it. Outgoing connections go through open() and incoming ones through
 * acceptConnection(); both end in attach(), which moves the connection to a SocketStream. Arriving
 * bytes run through readChannel(), takeFrame() and takeMessage(), which calls the virtual handler
 * first and then emits messageReceived. An HTTP call is offered to handleCall() first and becomes
 * a map message if that declines it. Handlers may delete the client, so each step reports whether
 * it may still be touched.
 */
#include "proxyclientbase.h"

#include "qhttprequestheader.h"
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
    // lstat() looks at the path itself, so a symbolic link is refused even when it leads to a
    // socket.
    struct stat st;
    if (::lstat(QFile::encodeName(address).constData(), &st) != 0)
        return false;
    return S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

// Asks the kernel who is at the other end. On failure cred is not filled in, which is why the
// callers test the result before they read it.
bool peerCredentials(int descriptor, struct ucred *cred)
{
    socklen_t length = sizeof(*cred);
    return ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, cred, &length) == 0;
}

// Compares with getppid() at this moment, so a process whose parent has already ended refuses the
// connection.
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

// The state is sent only once the connection stands; true needs both to succeed.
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
    // The old connection goes first, so a failed attempt leaves the client without any.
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
    // The path check tells who owns the socket file, this one which process serves it, and that is
    // known only after connecting.
    if (checked && !peerIsParent(socket)) {
        qWarning().noquote() << "ProxyClientBase: " + address + " is not served by the parent process";
        socket.abort();
        return false;
    }
    return attach(&socket);
}

// Takes over the socket whether or not the connection is accepted, so the caller must not use or
// delete it afterwards. A null socket still ends the previous connection.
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
    // Bytes the local socket has already read are gone from the kernel's queue, so the new
    // descriptor would not deliver them; they must be fetched before abort() drops them.
    const QByteArray early = socket->readAll();
    socket->abort();
    if (descriptor < 0) {
        qWarning() << "ProxyClientBase: cannot take the channel's descriptor";
        return false;
    }
    // A fresh codec, so that neither half a frame nor an error of the previous connection carries
    // over.
    m_codec = ProxyChannelCodec();
    m_codec.append(early);
    m_stream.reset(new SocketStream(
        descriptor, this, [this] { readChannel(); }, [] {}, [this] { emit disconnected(); }));
    // The early bytes sit in the codec, where no activity on the descriptor would announce them.
    // The read is queued so that the caller can finish first.
    if (!early.isEmpty())
        QMetaObject::invokeMethod(this, &ProxyClientBase::readChannel, Qt::QueuedConnection);
    return m_stream->isOpen();
}

bool ProxyClientBase::isConnected() const
{
    return m_stream && m_stream->isConnected();
}

// True says that the stream is still open after the write, not that the peer has read the message.
bool ProxyClientBase::sendMessage(const QVariantMap &header, const QByteArray &payload)
{
    if (!isConnected())
        return false;
    const QByteArray frame = ProxyChannelCodec::encode(header, payload);
    m_stream->write(frame.constData(), frame.size());
    return m_stream->isOpen();
}

bool ProxyClientBase::sendAnswer(const QByteArray &requestId, const QHttpResponseHeader &header, const QByteArray &body)
{
    if (!isConnected())
        return false;
    // Reserved, because the encoder's resize(0) keeps the room only of a reserved array. The
    // capacity is 0 on first use and after writeFrame() has given up a large one.
    if (m_frame.capacity() == 0)
        m_frame.reserve(4096);
    ProxyChannelCodec::encodeAnswer(&m_frame, requestId, header, body);
    return writeFrame();
}

bool ProxyClientBase::sendAnswer(const ProxyHttpMessage &answer)
{
    if (!isConnected())
        return false;
    if (m_frame.capacity() == 0)
        m_frame.reserve(4096);
    ProxyChannelCodec::encodeAnswer(&m_frame, answer);
    return writeFrame();
}

// Callers have checked isConnected(), so m_stream is set here.
bool ProxyClientBase::writeFrame()
{
    m_stream->write(m_frame.constData(), m_frame.size());
    // A large body's room is not kept for the answers after it.
    if (m_frame.capacity() > 64 * 1024)
        m_frame = QByteArray();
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

// True means the call has been dealt with, and messageReceived is not emitted for it; false lets
// takeFrame() pass it on as an "HttpRequest" map message.
bool ProxyClientBase::handleCall(const ProxyHttpMessage &)
{
    return false;
}

namespace {

// Renders the call's header as text again for handlers of map messages; the body travels beside it
// as the payload.
QVariantMap requestMessage(const ProxyHttpMessage &call)
{
    return {{QStringLiteral("Action"), QStringLiteral("HttpRequest")},
            {QStringLiteral("RequestId"), QString::fromLatin1(call.requestId)},
            {QStringLiteral("RequestHeader"), call.requestHeader().toString().toUtf8()}};
}

} // namespace

// Replacing the codec drops the frames still waiting and the buffer the current frame points into,
// so callers return at once.
void ProxyClientBase::refuse(const char *why)
{
    qWarning().noquote() << "ProxyClientBase: " + QLatin1String(why) + "; closing";
    m_stream->abort();
    m_codec = ProxyChannelCodec();
}

bool ProxyClientBase::takeMessage(const QVariantMap &header, const QByteArray &payload)
{
    // Stored before the handler runs, so that it finds the new connection's id and data in place.
    if (header.value(QStringLiteral("Action")).toString() == QLatin1String("StartConnection")) {
        m_connectionId = header.value(QStringLiteral("ConnectionId")).toString();
        m_connectionData = header.value(QStringLiteral("Data")).toMap();
    }
    // A handler may delete this client (a worker that ends), so nothing is read after it.
    QPointer<ProxyClientBase> guard(this);
    handleMessage(header, payload);
    if (!guard)
        return false;
    emit messageReceived(header, payload);
    // The guard is tested first: m_stream is a member and may be read only while the object
    // exists.
    return guard && m_stream;
}

bool ProxyClientBase::takeFrame(const char *frame, int size)
{
    const char kind = ProxyChannelCodec::kindOf(frame, size);
    if (kind == ProxyChannelCodec::KindCall) {
        ProxyHttpMessage call;
        if (!ProxyChannelCodec::decodeHttp(frame, size, &call)) {
            refuse("a call that does not decode");
            return false;
        }
        QPointer<ProxyClientBase> guard(this);
        if (handleCall(call))
            return guard && m_stream;
        // takeMessage() is a member function, so a client that handleCall() deleted must be
        // noticed before it is called.
        if (!guard)
            return false;
        return takeMessage(requestMessage(call), call.body);
    }
    QVariantMap header;
    QByteArray payload;
    if (!ProxyChannelCodec::decode(frame, size, &header, &payload)) {
        refuse("a message that does not decode");
        return false;
    }
    return takeMessage(header, payload);
}

void ProxyClientBase::readChannel()
{
    // A queued call can arrive after the stream has been dropped.
    if (!m_stream)
        return;
    // Bytes that came before the pool's end are taken as they would have been without it.
    if (m_stream->isOpen())
        m_codec.readFrom(m_stream.get());
    const char *frame;
    int size;
    // After false the client may no longer exist, so the loop returns without touching a member,
    // hasError() included.
    while (m_codec.next(&frame, &size)) {
        if (!takeFrame(frame, size))
            return;
    }
    // Whole messages that came before the oversized one have been handled by now.
    if (m_codec.hasError())
        refuse("message over the channel's limit");
}
