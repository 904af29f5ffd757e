/*
 * Gives generic code access by name to the five fields of a history record. The names in
 * properties(), setProperty() and property() must stay the same, or a listed field could not be
 * written or read back.
 */
#include "schedulerhistory.h"

#include <cstring>

SchedulerHistory::SchedulerHistory() = default;
SchedulerHistory::~SchedulerHistory() = default;

QStringList SchedulerHistory::properties() const
{
    return {QStringLiteral("id"), QStringLiteral("entry_id"), QStringLiteral("executed_at"), QStringLiteral("status"),
            QStringLiteral("log_file")};
}

bool SchedulerHistory::setProperty(const char *name, const QVariant &value)
{
    // Names must match exactly, including case, and must not be null. A status that is no number
    // becomes 0, the same as a normal end.
    if (std::strcmp(name, "id") == 0)
        m_id = value.toString();
    else if (std::strcmp(name, "entry_id") == 0)
        m_entryId = value.toString();
    else if (std::strcmp(name, "executed_at") == 0)
        m_executedAt = value.toDateTime();
    else if (std::strcmp(name, "status") == 0)
        m_status = value.toInt();
    else if (std::strcmp(name, "log_file") == 0)
        m_logFile = value.toString();
    else
        return false;
    return true;
}

QVariant SchedulerHistory::property(const char *name) const
{
    if (std::strcmp(name, "id") == 0)
        return m_id;
    if (std::strcmp(name, "entry_id") == 0)
        return m_entryId;
    if (std::strcmp(name, "executed_at") == 0)
        return m_executedAt;
    if (std::strcmp(name, "status") == 0)
        return m_status;
    if (std::strcmp(name, "log_file") == 0)
        return m_logFile;
    // An invalid QVariant marks an unknown name.
    return QVariant();
}
