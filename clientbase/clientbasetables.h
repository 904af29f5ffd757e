#ifndef QUV_CLIENTBASETABLES_H
#define QUV_CLIENTBASETABLES_H

#include "databasetable.h"

#include <QMap>
#include <QString>

// The tables the client base reads users and the organisation from, by name.
QMap<QString, DatabaseTable> clientBaseTables();

#endif
