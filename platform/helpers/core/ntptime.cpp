/*
 * Reads the system clock in local or UTC form and keeps an atomic flag, which threads can set and
 * read without a lock.
 */
#include "ntptime.h"

#include <atomic>

namespace {
std::atomic<bool> s_synchronizationBlocked{false};
}

QDateTime NtpTime::currentLocalTime()
{
    return QDateTime::currentDateTime();
}

QDateTime NtpTime::currentUTCTime()
{
    return QDateTime::currentDateTimeUtc();
}

void NtpTime::setSynchronizationBlocked(bool blocked)
{
    s_synchronizationBlocked = blocked;
}

bool NtpTime::isSynchronizationBlocked()
{
    return s_synchronizationBlocked;
}
