/*
 * Gives access to the row's fields by property name; properties(), setProperty() and property()
 * must agree on the names, so a new field needs a change in all three.
 */
#include "messengersettingsentry.h"

#include <cstring>

MessengerSettingsEntry::MessengerSettingsEntry() = default;
MessengerSettingsEntry::~MessengerSettingsEntry() = default;

QStringList MessengerSettingsEntry::properties() const
{
    return {QStringLiteral("id"), QStringLiteral("schedule")};
}

bool MessengerSettingsEntry::setProperty(const char *name, const QVariant &value)
{
    if (std::strcmp(name, "id") == 0) {
        // True means the name is known, not that the value converted: the text "abc" stores 0.
        m_id = value.toInt();
        return true;
    }
    if (std::strcmp(name, "schedule") == 0) {
        m_schedule = value.toString();
        return true;
    }
    return false;
}

QVariant MessengerSettingsEntry::property(const char *name) const
{
    if (std::strcmp(name, "id") == 0)
        return m_id;
    if (std::strcmp(name, "schedule") == 0)
        return m_schedule;
    return QVariant();
}
