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
    // Without TZ the C library looks for a changed /etc/localtime at every local-time
    // conversion, and Qt asks it to (tzset) for every date and time made or shown in local time:
    // one stat() each, which over the time stamps of a large backup, restore or copy costs
    // seconds. With TZ naming that same file it is read once, and a change of the machine's
    // time zone is seen at the next start. A TZ the process was given, even an empty one (UTC),
    // is kept. Called first thing in main(), before any thread runs: the environment is not
    // safe to change beside other threads.
    static void pinLocalTimeZone();
};

#endif
