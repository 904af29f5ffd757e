#include "qtunixserversocket.h"

#include "qtunixaddress_p.h"

#include <QFile>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

QtUnixServerSocket::QtUnixServerSocket(QObject *parent)
    : QTcpServer(parent)
{
}

QtUnixServerSocket::QtUnixServerSocket(const QString &path, QObject *parent)
    : QTcpServer(parent)
{
    setPath(path);
}

void QtUnixServerSocket::setPath(const QString &path)
{
    m_path.clear();

    sockaddr_un address;
    socklen_t length = 0;
    if (!QtUnixAddress::fill(path, &address, &length))
        return;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;

    const QByteArray bytes = path.toLatin1();
    ::unlink(bytes.constData());
    // The socket file is created by bind with the permissions the mask leaves over; a mask that
    // keeps everything from group and others means the file is never open to them, not even
    // for the moment before the chmod below.
    const mode_t previousMask = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), length);
    ::umask(previousMask);
    if (bound < 0 || ::chmod(bytes.constData(), S_IRUSR | S_IWUSR) < 0 || ::listen(fd, 5) < 0
        || !setSocketDescriptor(fd)) {
        ::close(fd);
        if (bound == 0)
            ::unlink(bytes.constData());
        return;
    }
    m_path = path;
}

void QtUnixServerSocket::close()
{
    QTcpServer::close();
    if (!m_path.isEmpty())
        QFile::remove(m_path);
    m_path.clear();
}
