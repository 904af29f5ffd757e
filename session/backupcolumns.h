#ifndef QUV_BACKUPCOLUMNS_H
#define QUV_BACKUPCOLUMNS_H

#include "databasetable.h"

#include <QSqlDatabase>
#include <QStringList>
#include <QVariant>
#include <QVector>

class DatabaseDriver;
class QSqlQuery;

// The columns of a table as a backup writes them: in the table's order, without "idxfti", binary
// columns selected through the dialect's expression, and values of an engine that keeps them
// by storage class (SQLite) turned into their declared types. The engine and the dump helper
// both write rows this way, so their sections read alike.
class BackupColumns
{
public:
    // False, with error(), when a column name is no plain identifier.
    bool read(QSqlDatabase db, const QString &table, const DatabaseTable &definition, const DatabaseDriver *driver);
    QStringList columns() const { return m_columns; }
    // "select <columns> from <quoted table>".
    QString selectText(const QString &quotedTable) const;
    // The current row of a query made from selectText.
    QVariantList row(const QSqlQuery &query) const;
    QString error() const { return m_error; }
    // The columns' quoted names, when the select takes each column as it is and the rows are
    // the query's values unchanged (no binary expression, conversion or null test); else empty.
    QStringList plainSelect() const;

    // "?,?,?" for n values.
    static QString placeholders(int n);

private:
    QStringList m_columns;
    QStringList m_select;
    QVector<int> m_conversions;
    // Binary columns whose null test follows the columns in the select, in this order.
    struct NullTest
    {
        int column;
        QString quoted;
    };
    QVector<NullTest> m_nullTests;
    QString m_error;
};

#endif
