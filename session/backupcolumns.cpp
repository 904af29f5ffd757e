/*
 * Works out how to select a table's columns for a backup and turns each fetched record into a list
 * of values. The read step fills parallel lists of names, select expressions and conversions,
 * which the select text and the row conversion then use by position, so it has to succeed first.
 */
#include "backupcolumns.h"

#include "columntypes_p.h"
#include "databasedriver.h"

#include <QSqlQuery>
#include <QSqlRecord>

bool BackupColumns::read(QSqlDatabase db, const QString &table, const DatabaseTable &definition,
                         const DatabaseDriver *driver)
{
    m_columns.clear();
    m_select.clear();
    m_conversions.clear();
    const QSqlRecord record = db.record(table);
    const QString binaryExpression = driver->sqlText(DatabaseDriver::BinarySelectExpression).toString();
    const QHash<QString, int> storedTypes = driver->readTypes(db, table);
    // Qt's SQLite driver reads a zero-length binary value as null: a test of the column tells
    // the two apart, or an empty value would come back as NULL.
    const bool nullTestNeeded = db.driverName() == QLatin1String("QSQLITE");
    m_nullTests.clear();
    for (int i = 0; i < record.count(); ++i) {
        const QString name = record.fieldName(i);
        // This column is left out of all the lists, so positions count from m_columns and not from
        // the table's record.
        if (name.compare(QLatin1String("idxfti"), Qt::CaseInsensitive) == 0)
            continue;
        const QString quoted = DatabaseDriver::quoteIdentifier(name);
        if (quoted.isEmpty()) {
            m_error = QStringLiteral("invalid column name \"%1\" in table %2").arg(name, table);
            return false;
        }
        m_columns << name;
        // The table definition decides what is binary; the type stored in the database only
        // decides the conversion in row().
        const bool binary = definition.find(name).fieldType() == QVariant::ByteArray;
        m_select << (binary && !binaryExpression.isEmpty() ? binaryExpression.arg(quoted) : quoted);
        m_conversions << storedTypes.value(name.toLower(), QVariant::Invalid);
        if (binary && nullTestNeeded)
            m_nullTests.append({m_columns.size() - 1, quoted});
    }
    return true;
}

QString BackupColumns::selectText(const QString &quotedTable) const
{
    QStringList select = m_select;
    // The tests follow all the columns: for columns a and b with b tested, the values are a, b, b
    // is null, at positions 0, 1 and 2.
    for (const NullTest &test : m_nullTests)
        select << test.quoted + QStringLiteral(" is null");
    return QStringLiteral("select ") + select.join(QLatin1Char(',')) + QStringLiteral(" from ") + quotedTable;
}

QStringList BackupColumns::plainSelect() const
{
    // An empty list tells the caller that some column needs a null test, a conversion or a special
    // expression, so the bare column names would not do.
    if (!m_nullTests.isEmpty())
        return QStringList();
    for (int i = 0; i < m_columns.size(); ++i) {
        if (m_conversions.at(i) != QVariant::Invalid || m_select.at(i) != DatabaseDriver::quoteIdentifier(m_columns.at(i)))
            return QStringList();
    }
    return m_select;
}

QVariantList BackupColumns::row(const QSqlQuery &query) const
{
    QVariantList row;
    row.reserve(m_columns.size());
    for (int i = 0; i < m_columns.size(); ++i) {
        const QVariant v = query.value(i);
        row << (m_conversions.at(i) == QVariant::Invalid ? v : ColumnTypes::toType(v, m_conversions.at(i)));
    }
    for (int t = 0; t < m_nullTests.size(); ++t) {
        const int column = m_nullTests.at(t).column;
        // A value read as null whose test says it is not null was a zero-length one, and becomes
        // an empty but non-null array; a real NULL stays as it is.
        if (row.at(column).isNull() && !query.value(m_columns.size() + t).toBool())
            row[column] = QByteArray("", 0);
    }
    return row;
}

QString BackupColumns::placeholders(int n)
{
    // A count of 3 gives ?,?,? and a count of 0 an empty text.
    QStringList list;
    for (int i = 0; i < n; ++i)
        list << QStringLiteral("?");
    return list.join(QLatin1Char(','));
}
