/*
 * Turns a database type name into a driver, reducing it first to the internal form so that aliases
 * of one database reach the same branch and the same per-thread cache entry.
 */
#include "databasedriverfactory.h"

#include "databasedetail.h"
#include "postgresqldriver.h"
#include "sqlitedriver.h"

#include <QHash>

#include <memory>

namespace {
QString internalName(const QString &type)
{
    if (const DatabaseDetail *d = DatabaseDetail::findDatabaseByInternal(type))
        return d->internal();
    if (const DatabaseDetail *d = DatabaseDetail::findDatabaseByName(type))
        return d->internal();
    return QString();
}
}

DatabaseDriver *DatabaseDriverFactory::createDriver(const QString &type, QObject *parent)
{
    const QString name = internalName(type);
    if (name == QLatin1String("sqlite"))
        return new SqliteDriver(parent);
    if (name == QLatin1String("postgresql"))
        return new PostgresqlDriver(parent);
    return nullptr;
}

DatabaseDriver *DatabaseDriverFactory::driverByName(const QString &type)
{
    thread_local QHash<QString, std::shared_ptr<DatabaseDriver>> shared;
    const QString name = internalName(type);
    if (name.isEmpty())
        return nullptr;
    // Keyed by the internal name, so "QPSQL" after "postgresql" finds the same driver. A null from
    // createDriver is stored too and not tried again on this thread.
    auto it = shared.find(name);
    if (it == shared.end())
        it = shared.insert(name, std::shared_ptr<DatabaseDriver>(createDriver(name)));
    return it->get();
}
