/*
 * Thin wrappers over one map: a lookup that misses inserts nothing, and the key, not the entry's
 * own name, decides what is found.
 */
#include "quvsqlproxysettings.h"

QUVSqlProxyConnection QUVSqlProxySettings::connection(const QString &name) const
{
    return m_connections.value(name);
}

QStringList QUVSqlProxySettings::connections() const
{
    return m_connections.keys();
}

void QUVSqlProxySettings::addConnection(const QString &name, const QUVSqlProxyConnection &entry)
{
    QUVSqlProxyConnection stored = entry;
    if (stored.name().isEmpty())
        stored.setName(name);
    m_connections.insert(name, stored);
}
