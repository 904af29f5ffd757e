#ifndef QUV_DATABASEDRIVERFACTORY_H
#define QUV_DATABASEDRIVERFACTORY_H

#include <QString>

class DatabaseDriver;
class QObject;

// Drivers by type name. Both the internal name ("postgresql") and the Qt SQL driver name
// ("QPSQL") are understood.
class DatabaseDriverFactory
{
public:
    // A new driver, owned by the parent or the caller; null for an unknown type.
    static DatabaseDriver *createDriver(const QString &type, QObject *parent = nullptr);
    // The calling thread's shared driver of that type (drivers keep a last error, so threads do
    // not share them); null for an unknown type. Owned by the layer.
    static DatabaseDriver *driverByName(const QString &type);
};

#endif
