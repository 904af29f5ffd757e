#include "qtservicesocket.h"

#include "qtunixsocket.h"

#include <QtDebug>

#include <pwd.h>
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

bool sendCmd(const QString &serviceName, const QString &command)
{
    qDebug().noquote() << "qtservice_unix::sendCmd: begin service name=" << serviceName << "cmd=" << command;
    bool result = false;
    QtUnixSocket socket;
    if (socket.connectTo(socketPath(serviceName))) {
        socket.write((command + QStringLiteral("\r\n")).toLatin1());
        socket.flush();
        socket.waitForReadyRead(1000);
        QByteArray answer = socket.readAll();
        const int zero = answer.indexOf('\0');
        if (zero >= 0)
            answer.truncate(zero);
        result = QString::fromLatin1(answer) == QLatin1String("true");
        socket.close();
    }
    qDebug().noquote() << "qtservice_unix::sendCmd: end" << (result ? "true" : "false");
    return result;
}
