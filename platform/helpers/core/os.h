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
    // What every program does first in main(), before any thread runs: pins the local time zone
    // (above), and makes the calendar that Qt's dates need for their texts. Qt 5.15 makes that
    // calendar at its first use, and two threads using it first at once can crash the process
    // (one calls into the other's half-made calendar): seen where worker threads join mails
    // whose dates they write out.
    static void prepareDateTimes();
};

#endif
