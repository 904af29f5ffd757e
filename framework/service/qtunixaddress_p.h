#ifndef QUV_QTUNIXADDRESS_P_H
#define QUV_QTUNIXADDRESS_P_H

#include <QString>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

// The address of a socket file, shared by the client and the server end.
namespace QtUnixAddress {

// False when the Latin-1 path does not fit the address (107 bytes plus the terminating zero).
inline bool fill(const QString &path, sockaddr_un *address, socklen_t *length)
{
    const QByteArray bytes = path.toLatin1();
    std::memset(address, 0, sizeof(*address));
    if (bytes.isEmpty() || size_t(bytes.size()) >= sizeof(address->sun_path))
        return false;
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, bytes.constData(), size_t(bytes.size()));
    *length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(bytes.size()));
    return true;
}

} // namespace QtUnixAddress

#endif
