#include "qtservicesysprivate.h"

#include "qtservicebase.h"
#include "qtservicebase_p.h"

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
    connect(socket, &QTcpSocket::readyRead, this, &QtServiceSysPrivate::slotReady);
    connect(socket, &QTcpSocket::disconnected, this, &QtServiceSysPrivate::slotClosed);
}

void QtServiceSysPrivate::slotReady()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    QByteArray bytes = socket->readAll();
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    QString &pending = m_pending[socket];
    pending += QString::fromLatin1(bytes);

    // An empty line ends the round; what follows it waits for the next data on the connection.
    for (;;) {
        const int end = pending.indexOf(QLatin1String("\r\n"));
        if (end <= 0) {
            if (end == 0)
                pending.remove(0, 2);
            break;
        }
        const QString command = pending.left(end);
        pending.remove(0, end + 2);
        const QString answer = handleCommand(command);
        socket->write(answer.toLatin1());
        socket->flush();
        // The command may have ended the service; the connection is then going away.
        if (!m_pending.contains(socket))
            return;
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

QString QtServiceSysPrivate::handleCommand(const QString &command)
{
    static const QString yes = QStringLiteral("true");
    static const QString no = QStringLiteral("false");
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
