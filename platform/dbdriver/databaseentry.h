#ifndef QUV_DATABASEENTRY_H
#define QUV_DATABASEENTRY_H

#include "ccriteria.h"
#include "clightlist.h"
#include "cobjectlight.h"

#include <QList>
#include <QSqlDatabase>
#include <QStringList>
#include <QVariantMap>

// Reading and writing rows. Table and column names are checked and quoted; every value is a
// bound parameter. Rows are read and written only through the CObjectLight operations.
// lastError and lastQuery belong to the calling thread and describe its last failed call
// (lastQuery holds the statement with its '?' marks, never the values).
class DatabaseEntry
{
public:
    // The listed columns (all of them for an empty list) of the rows meeting the condition.
    static QList<QVariantMap> findEntries(QSqlDatabase db, const QString &table, const QStringList &columns,
                                          const CCriteria &condition = CCriteria(),
                                          const CSortOrder &order = CSortOrder(), bool *ok = nullptr);
    // Appends one row per stored row to the list (createObject, then setProperty per column);
    // the columns read are those of a new row of the list (every column when it has none).
    static bool findEntries(QSqlDatabase db, const QString &table, const CCriteria &condition, CLightList *list,
                            const CSortOrder &order = CSortOrder());
    // The rows of the filter's table whose key columns equal the filter's values.
    static bool findEntries(QSqlDatabase db, const CObjectLight *filter, const QStringList &keys, CLightList *list,
                            const CSortOrder &order = CSortOrder());
    // Fills the row from the first stored row meeting the condition. The columns read are the
    // row's properties() (every column when it has none). True when a row was read; *failed is
    // the opposite.
    static bool findEntry(QSqlDatabase db, CObjectLight *row, const CCriteria &condition, bool *failed = nullptr,
                          const CSortOrder &order = CSortOrder());
    // Fills the row from the stored row whose key columns equal the row's own values.
    static bool findEntry(QSqlDatabase db, CObjectLight *row, const QStringList &keys, bool *notFound = nullptr);

    // Inserts the row's listed columns (all its properties for an empty list).
    static bool addEntry(QSqlDatabase db, const CObjectLight *row, const QStringList &columns = QStringList());
    // Inserts one row with one column per key of the map. The key column, when given, must be
    // one of the map's columns.
    static bool addEntry(QSqlDatabase db, const QString &table, const QVariantMap &values,
                         const QString &keyColumn = QString());

    // Sets the listed columns (every non-key property for an empty list) of the rows whose key
    // columns equal the row's values. True when the statement ran; *updated tells whether a
    // row changed. Key columns are required: an update never touches a whole table by accident.
    static bool updateEntry(QSqlDatabase db, const CObjectLight *row, const QStringList &keys,
                            const QStringList &columns = QStringList(), bool *updated = nullptr);
    static bool updateEntry(QSqlDatabase db, const QString &table, const QVariantMap &values,
                            const QStringList &keys, const QStringList &columns = QStringList(),
                            bool *updated = nullptr);

    // Deletes the rows whose key columns equal the row's values; key columns are required.
    static bool removeEntry(QSqlDatabase db, const CObjectLight *row, const QStringList &keys, int *count = nullptr);
    // Deletes the rows meeting the condition; an empty condition deletes every row.
    static bool removeEntries(QSqlDatabase db, const QString &table, const CCriteria &condition,
                              int *count = nullptr);

    // Column names of a table as the database has them; empty for a table that does not exist.
    static QStringList tableFields(QSqlDatabase db, const QString &table);

    static QString lastError();
    static QString lastQuery();

    // Process-wide switch kept for the backup engine; the stored form of values does not depend on it.
    static bool compressBlobs();
    static void setCompressBlobs(bool on);
};

#endif
