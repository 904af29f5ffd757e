#ifndef QUV_CLIENTBASETABLES_H
#define QUV_CLIENTBASETABLES_H

#include "databasetable.h"

#include <QMap>
#include <QString>

// The tables the client base reads users and the organisation from, by name.
QMap<QString, DatabaseTable> clientBaseTables();

// Tables that other parts of the product write and the programs of this system only read (the
// stored script projects, the users' messaging addresses and reminders, the organisation
// schema), by name: the columns the programs read, for a database that those parts did not
// prepare (a demonstration or a first installation).
QMap<QString, DatabaseTable> productReadTables();

#endif
