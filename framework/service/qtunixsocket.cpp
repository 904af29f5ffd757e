/*
 * Opens a Unix-domain connection with plain system calls and hands the connected descriptor to
 * QTcpSocket, so reads and writes go through Qt.
 */
#include "qtunixsocket.h"

#include "qtunixaddress_p.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

QtUnixSocket::QtUnixSocket(QObject *parent)
    : QTcpSocket(parent)
{
}

bool QtUnixSocket::connectTo(const QString &path)
{
    sockaddr_un address;
    socklen_t length = 0;
    if (!QtUnixAddress::fill(path, &address, &length))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr *>(&address), length);
    } while (rc < 0 && errno == EINTR);
    // The descriptor stays ours until setSocketDescriptor adopts it, so either failure closes it
    // here.
    if (rc < 0 || !setSocketDescriptor(fd, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(fd);
        return false;
    }
    return true;
}
