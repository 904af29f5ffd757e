/*
 * Finds the effective user's name and prepares the process's time zone and calendar for later date
 * handling.
 */
#include "os.h"

#include <QByteArray>
#include <QCalendar>
#include <QDateTime>
#include <QtGlobal>

#include <pwd.h>
#include <unistd.h>

QString OS::getCurrentUsername()
{
    const uid_t uid = ::geteuid();
    QByteArray buffer(16384, '\0');
    struct passwd entry;
    struct passwd *found = nullptr;
    // getpwuid_r also returns 0 when no entry exists, leaving found null. The name points into
    // buffer, so it is copied before returning.
    if (::getpwuid_r(uid, &entry, buffer.data(), size_t(buffer.size()), &found) == 0 && found && found->pw_name)
        return QString::fromLocal8Bit(found->pw_name);
    return QString::number(uid);
}

void OS::pinLocalTimeZone()
{
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", QByteArrayLiteral(":/etc/localtime"));
}

void OS::prepareDateTimes()
{
    pinLocalTimeZone();
    const QCalendar gregorian;
    // The text forms also reach the calendar's month and day names.
    QDate(2000, 1, 1).toString(Qt::TextDate);
    Q_UNUSED(gregorian);
}
