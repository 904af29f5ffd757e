/*
 * Each call reads the clock afresh, in local time or UTC.
 */
#include "ntptime.h"

QDateTime NtpTime::currentLocalTime()
{
    return QDateTime::currentDateTime();
}

QDateTime NtpTime::currentUTCTime()
{
    return QDateTime::currentDateTimeUtc();
}
