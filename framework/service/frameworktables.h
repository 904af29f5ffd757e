#ifndef QUV_FRAMEWORKTABLES_H
#define QUV_FRAMEWORKTABLES_H

#include "databasetable.h"

#include <QMap>
#include <QString>

// The definitions of the tables that the service programs share, keyed by table name. They are
// the storage format of these tables: names, column order, types, lengths, keys and index
// names must not change.
QMap<QString, DatabaseTable> frameworkTables();

#endif
