#ifndef QUV_OS_H
#define QUV_OS_H

#include <QString>

// Facts about the process's place in the operating system.
class OS
{
public:
    OS() = delete;

    // The login name of the effective user; the user id in decimal when the user database has
    // no entry for it (a container started with a bare numeric user).
    static QString getCurrentUsername();
};

#endif
