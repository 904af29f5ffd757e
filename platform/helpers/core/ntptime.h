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

    // A run may ask that no synchronisation be attempted on its behalf; as the hosts keep
    // their own clocks the flag changes no time, it is only kept for whoever asks.
    static void setSynchronizationBlocked(bool blocked);
    static bool isSynchronizationBlocked();
};

#endif
