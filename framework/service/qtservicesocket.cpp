#include "qtservicesocket.h"

#include "qtunixsocket.h"

#include <QtDebug>

#include <cstdio>

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

QString encodeName(const QString &name, bool allowUpperCase)
{
    // Lower-casing comes first, so admitting the capitals changes nothing; the switch is kept
    // because the system-log identity asks for it.
    const QString lower = name.toLower();
    QString result;
    result.reserve(lower.size());
    for (const QChar c : lower) {
        const ushort u = c.unicode();
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || (allowUpperCase && u >= 'A' && u <= 'Z'))
            result.append(c);
    }
    return result;
}

QString socketPath(const QString &serviceName)
{
    QString user;
    if (const passwd *entry = ::getpwuid(::getuid()))
        user = QString::fromLocal8Bit(entry->pw_name);
    return QStringLiteral("/var/tmp/") + encodeName(serviceName) + QLatin1Char('.') + user;
}

// /var/tmp is open to every user: a socket left there by someone else could take our commands
// and answer them as if it were the daemon. Only our own user's and root's listeners count.
static bool listenerTrusted(const QtUnixSocket &socket, const QString &path)
{
    ucred peer {};
    socklen_t length = sizeof(peer);
    if (::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0
        || length != sizeof(peer)) {
        qWarning().noquote() << "qtservice_unix::sendCmd: cannot tell who listens on" << path;
        return false;
    }
    if (peer.uid == ::getuid() || peer.uid == ::geteuid() || peer.uid == 0)
        return true;
    const QString message = QStringLiteral("The control socket %1 belongs to user id %2, not to this user; no command was sent.\n")
                                .arg(path)
                                .arg(peer.uid);
    qWarning().noquote() << "qtservice_unix::sendCmd:" << message.trimmed();
    fputs(message.toLocal8Bit().constData(), stderr);
    return false;
}

QByteArray queryCmd(const QString &serviceName, const QString &command)
{
    QByteArray answer;
    QtUnixSocket socket;
    const QString path = socketPath(serviceName);
    if (socket.connectTo(path) && listenerTrusted(socket, path)) {
        socket.write((command + QStringLiteral("\r\n")).toLatin1());
        socket.flush();
        socket.waitForReadyRead(1000);
        answer = socket.readAll();
        const int zero = answer.indexOf('\0');
        if (zero >= 0)
            answer.truncate(zero);
        socket.close();
    }
    return answer;
}

bool sendCmd(const QString &serviceName, const QString &command)
{
    qDebug().noquote() << "qtservice_unix::sendCmd: begin service name=" << serviceName << "cmd=" << command;
    const bool result = queryCmd(serviceName, command) == "true";
    qDebug().noquote() << "qtservice_unix::sendCmd: end" << (result ? "true" : "false");
    return result;
}
