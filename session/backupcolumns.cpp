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
    for (int i = 0; i < record.count(); ++i) {
        const QString name = record.fieldName(i);
        if (name.compare(QLatin1String("idxfti"), Qt::CaseInsensitive) == 0)
            continue;
        const QString quoted = DatabaseDriver::quoteIdentifier(name);
        if (quoted.isEmpty()) {
            m_error = QStringLiteral("invalid column name \"%1\" in table %2").arg(name, table);
            return false;
        }
        m_columns << name;
        const bool binary = definition.find(name).fieldType() == QVariant::ByteArray;
        m_select << (binary && !binaryExpression.isEmpty() ? binaryExpression.arg(quoted) : quoted);
        m_conversions << storedTypes.value(name.toLower(), QVariant::Invalid);
    }
    return true;
}

QString BackupColumns::selectText(const QString &quotedTable) const
{
    return QStringLiteral("select ") + m_select.join(QLatin1Char(',')) + QStringLiteral(" from ") + quotedTable;
}

QVariantList BackupColumns::row(const QSqlQuery &query) const
{
    QVariantList row;
    row.reserve(m_columns.size());
    for (int i = 0; i < m_columns.size(); ++i) {
        const QVariant v = query.value(i);
        row << (m_conversions.at(i) == QVariant::Invalid ? v : ColumnTypes::toType(v, m_conversions.at(i)));
    }
    return row;
}

QString BackupColumns::placeholders(int n)
{
    QStringList list;
    for (int i = 0; i < n; ++i)
        list << QStringLiteral("?");
    return list.join(QLatin1Char(','));
}
