#ifndef QUV_SCHEMAUPKEEP_H
#define QUV_SCHEMAUPKEEP_H

#include <QSqlDatabase>
#include <QString>

class CSessionBase;
class DatabaseDriver;

// Helpers of the session's schema upkeep that the backup engine calls directly.

// True while another connection holds the table (lower-case name) for a schema change, as the
// dialect's locked-tables query lists it; false when the dialect has no such query or it fails.
bool isTableLocked(QSqlDatabase db, const QString &qsTableName, DatabaseDriver *driver);

// Removes the rows that paging of qsTableName left in "quv_temp" (on db) and drops "quv_temp"
// through the session once nothing is left in it.
void tryDropTempTable(CSessionBase *session, QSqlDatabase db, const QString &qsTableName, DatabaseDriver *driver);

#endif
