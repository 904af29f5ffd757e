#ifndef QUV_INSTALLATIONTABLES_H
#define QUV_INSTALLATIONTABLES_H

#include "databasetable.h"

#include <QList>
#include <QSqlDatabase>
#include <QString>

// Every table that the programs of this system read and do not make themselves at their start,
// from the definitions that their code keeps: the framework's catalogue, the client base's
// login and organisation tables, the document store, the certificate store, the exchange
// tables, and the tables of the product that the programs only read. One definition per name.
QList<DatabaseTable> installationTables();

// Brings every one of them up to date on the open database (columns are added, none dropped);
// false with the table's name and the error when one fails.
bool prepareInstallationTables(QSqlDatabase db, const QString &databaseType, QString *error);

#endif
