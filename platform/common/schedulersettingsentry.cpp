/*
 * Gives generic code access by name to the six fields of a scheduler entry. A new field needs its
 * name in properties() and a branch in both setProperty() and property().
 */
#include "schedulersettingsentry.h"

#include <cstring>

SchedulerSettingsEntry::SchedulerSettingsEntry() = default;
SchedulerSettingsEntry::~SchedulerSettingsEntry() = default;

QStringList SchedulerSettingsEntry::properties() const
{
    return {QStringLiteral("id"),       QStringLiteral("type"),     QStringLiteral("schedule"),
            QStringLiteral("onetime"),  QStringLiteral("metadata"), QStringLiteral("created_at")};
}

bool SchedulerSettingsEntry::setProperty(const char *name, const QVariant &value)
{
    // Converts through QVariant without checking the content: a type or onetime that is not a
    // number becomes 0, and the schedule text is stored unparsed. An unknown name changes nothing
    // and returns false.
    if (std::strcmp(name, "id") == 0)
        m_id = value.toString();
    else if (std::strcmp(name, "type") == 0)
        m_type = value.toInt();
    else if (std::strcmp(name, "schedule") == 0)
        m_schedule = value.toString();
    else if (std::strcmp(name, "onetime") == 0)
        m_onetime = value.toInt();
    else if (std::strcmp(name, "metadata") == 0)
        m_metadata = value.toString();
    else if (std::strcmp(name, "created_at") == 0)
        m_createdAt = value.toDateTime();
    else
        return false;
    return true;
}

QVariant SchedulerSettingsEntry::property(const char *name) const
{
    if (std::strcmp(name, "id") == 0)
        return m_id;
    if (std::strcmp(name, "type") == 0)
        return m_type;
    if (std::strcmp(name, "schedule") == 0)
        return m_schedule;
    // Returns the stored integer rather than a bool, so a 2 that was read is given back as 2.
    if (std::strcmp(name, "onetime") == 0)
        return m_onetime;
    if (std::strcmp(name, "metadata") == 0)
        return m_metadata;
    if (std::strcmp(name, "created_at") == 0)
        return m_createdAt;
    return QVariant();
}
