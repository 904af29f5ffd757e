#include "qtservicesysprivate.h"

#include "qtservicebase.h"
#include "qtservicebase_p.h"

#include <QFile>
#include <QTcpSocket>
#include <QtDebug>

#include <sys/socket.h>
#include <unistd.h>

QtServiceSysPrivate::QtServiceSysPrivate(int serviceFlags, QObject *parent)
    : QtUnixServerSocket(parent), m_serviceFlags(serviceFlags)
{
}

QtServiceSysPrivate::~QtServiceSysPrivate() = default;

void QtServiceSysPrivate::incomingConnection(qintptr socketDescriptor)
{
    // The socket file is the owner's only, but a root process ignores file modes: the daemon
    // takes commands from its own user and from root and from nobody else.
    ucred peer {};
    socklen_t length = sizeof(peer);
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0
        || (peer.uid != ::geteuid() && peer.uid != 0)) {
        qWarning("QtServiceSysPrivate::incomingConnection: refused a connection of uid %d",
                 length == sizeof(peer) ? int(peer.uid) : -1);
        ::close(int(socketDescriptor));
        return;
    }
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(int(socketDescriptor));
        delete socket;
        return;
    }
    socket->setReadBufferSize(2 * MaxPendingInput);
    connect(socket, &QTcpSocket::readyRead, this, &QtServiceSysPrivate::slotReady);
    connect(socket, &QTcpSocket::disconnected, this, &QtServiceSysPrivate::slotClosed);
}

void QtServiceSysPrivate::slotReady()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    // Read in pieces no larger than the bound, so a flood costs no more memory than that.
    while (socket->bytesAvailable() > 0) {
        Pending &pending = m_pending[socket];
        const QByteArray bytes = socket->read(MaxPendingInput + 2 - pending.bytes.size());
        if (bytes.isEmpty())
            return;
        pending.bytes += bytes;
        if (!takeCommands(socket))
            return;
    }
}

bool QtServiceSysPrivate::takeCommands(QTcpSocket *socket)
{
    for (;;) {
        Pending &pending = m_pending[socket];
        // Only the bytes not searched before, and the one before them that may be the "\r".
        const int end = pending.bytes.indexOf("\r\n", qMax(0, pending.searched - 1));
        if (end < 0) {
            pending.searched = pending.bytes.size();
            if (pending.bytes.size() > MaxPendingInput) {
                qWarning("QtServiceSysPrivate::slotReady: closed a connection that sent %d bytes without a line end",
                         pending.bytes.size());
                m_pending.remove(socket);
                socket->abort();
                socket->deleteLater();
                return false;
            }
            return true;
        }
        const QByteArray line = pending.bytes.left(end);
        pending.bytes.remove(0, end + 2);
        pending.searched = 0;
        // An empty line carries no command and gets no answer; the lines after it are taken
        // as they come. A zero byte makes its line no command of ours, answered "false", and
        // leaves the lines after it alone.
        if (line.isEmpty())
            continue;
        const QByteArray answer = line.contains('\0') ? QByteArray("false") : handleCommand(QString::fromLatin1(line));
        socket->write(answer);
        socket->flush();
        // The command may have ended the service; the connection is then going away.
        if (!m_pending.contains(socket))
            return false;
    }
}

void QtServiceSysPrivate::slotClosed()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    m_pending.remove(socket);
    socket->deleteLater();
}

QByteArray QtServiceSysPrivate::handleCommand(const QString &command)
{
    static const QByteArray yes("true");
    static const QByteArray no("false");
    QtServiceBase *service = QtServiceBase::instance();
    if (!service)
        return no;

    if (command == QLatin1String("terminate")) {
        if (m_serviceFlags & QtServiceBase::CannotBeStopped)
            return no;
        service->serviceBasePrivate()->stopService();
        return yes;
    }
    if (command == QLatin1String("pause") || command == QLatin1String("resume")) {
        if (!(m_serviceFlags & QtServiceBase::CanBeSuspended))
            return no;
        if (command == QLatin1String("pause"))
            service->pause();
        else
            service->resume();
        return yes;
    }
    if (command == QLatin1String("alive"))
        return yes;
    if (command == QLatin1String("home")) {
        const QString folder = service->serviceBasePrivate()->instanceFolder;
        return folder.isEmpty() ? no : QFile::encodeName(folder);
    }
    if (command.size() > 4 && command.startsWith(QLatin1String("num:"))) {
        // A code that is not a number is refused rather than run as command 0.
        bool ok = false;
        const int code = command.midRef(4).toInt(&ok, 10);
        if (!ok)
            return no;
        service->processCommand(code);
        return yes;
    }
    return no;
}
