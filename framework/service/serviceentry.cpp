/*
 * Holds a row as a map without checking names against a table definition: setProperty always
 * returns true, and property gives an invalid QVariant for a column never set.
 */
#include "serviceentry.h"

ServiceEntry::ServiceEntry(const QString &tableName)
    : m_tableName(tableName)
{
}

ServiceEntry::~ServiceEntry() = default;

QString ServiceEntry::tableName() const
{
    return m_tableName;
}

QStringList ServiceEntry::properties() const
{
    return m_values.keys();
}

QVariantMap ServiceEntry::toMap() const
{
    return m_values;
}

bool ServiceEntry::setProperty(const char *name, const QVariant &value)
{
    m_values.insert(QLatin1String(name), value);
    return true;
}

QVariant ServiceEntry::property(const char *name) const
{
    return m_values.value(QLatin1String(name));
}
