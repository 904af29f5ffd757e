#ifndef QUV_NTPTIME_H
#define QUV_NTPTIME_H

#include <QDateTime>

// The time source of stored records (action times, signing times). The hosts keep their clocks
// in step with NTP themselves, so the times are the system clock's.
class NtpTime
{
public:
    static QDateTime currentLocalTime();
    static QDateTime currentUTCTime();
};

#endif
