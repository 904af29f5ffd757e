/*
 * Writes rows to a database table, choosing between update and insert by first counting the rows
 * that already carry the same id values. setIdFields has to run before setColumns, which prepares
 * the update and the id condition that addEntry uses for its rows. Without id fields, both
 * setColumns and addEntry leave the work to the base class.
 */
#include "databaseupdatesessionsource.h"
#include "databaseupdatesessionsource_p.h"

#include <QDebug>
#include <QSqlError>

DatabaseUpdateSessionSourcePrivate::~DatabaseUpdateSessionSourcePrivate()
{
    m_queryUpdate = QSqlQuery();
}

DatabaseUpdateSessionSource::DatabaseUpdateSessionSource(QSqlDatabase db)
    : DatabaseUpdateSessionSource(*new DatabaseUpdateSessionSourcePrivate)
{
    Q_D(DatabaseUpdateSessionSource);
    d->m_db = db;
}

DatabaseUpdateSessionSource::DatabaseUpdateSessionSource(DatabaseUpdateSessionSourcePrivate &dd)
    : DatabaseSessionSource(dd)
{
}

int DatabaseUpdateSessionSource::classType() const
{
    return DatabaseUpdateSource;
}

void DatabaseUpdateSessionSource::setIdFields(const QStringList &fields)
{
    Q_D(DatabaseUpdateSessionSource);
    d->m_qslIdFields = fields;
}

bool DatabaseUpdateSessionSource::setColumns(const QStringList &columns)
{
    Q_D(DatabaseUpdateSessionSource);
    const bool prepared = DatabaseSessionSource::setColumns(columns);
    // The base call comes first and its result stands alone when there is nothing to match by or
    // inserts are blocked; no update is prepared then.
    if (!prepared || d->m_qslIdFields.isEmpty() || d->m_bInsertBlocked)
        return prepared;
    QStringList sets;
    for (const QString &column : columns)
        sets << d->quotedName(column, "column") + QStringLiteral("=?");
    QStringList conditions;
    d->m_lstIdFieldPositions.clear();
    for (const QString &field : qAsConst(d->m_qslIdFields)) {
        const QString quoted = d->quotedName(field, "id field");
        if (quoted.isEmpty())
            return false;
        conditions << quoted + QStringLiteral("=?");
        // The index is -1 for an id field that is not among the columns; addEntry turns it into a
        // null value.
        d->m_lstIdFieldPositions << columns.indexOf(field);
    }
    d->m_qsIdCondition = conditions.join(QStringLiteral(" and "));
    // The placeholders stand in the order addEntry binds them: the columns, then the id fields.
    // Quoting aside, columns a, b with id field a give "set a=?, b=? where a=?", so the row (1, 2)
    // is bound as 1, 2, 1.
    const QString text = QStringLiteral("update ") + d->m_qsQuotedTable + QStringLiteral(" set ")
        + sets.join(QStringLiteral(", ")) + QStringLiteral(" where ") + d->m_qsIdCondition;
    d->m_queryUpdate = QSqlQuery(d->m_db);
    if (d->m_queryUpdate.prepare(text))
        return true;
    d->m_qsLastError = text + QLatin1Char('\n') + d->m_queryUpdate.lastError().text();
    return false;
}

bool DatabaseUpdateSessionSource::addEntry(const QVariantList &row)
{
    Q_D(DatabaseUpdateSessionSource);
    if (d->m_qslIdFields.isEmpty())
        return DatabaseSessionSource::addEntry(row);
    // Counted before the checks, so blocked and disallowed rows advance the number too.
    ++d->m_iRowNumber;
    if (d->m_bInsertBlocked) {
        qDebug() << "DatabaseUpdateSessionSource::addEntry(): blocked";
        // A skipped row is no failure: the caller gets true and goes on with the next one.
        return true;
    }
    if (!SessionSourcePrivate::isEntryAllowed(d->m_hashAllowedEntries, d->m_iIdColumn, row)) {
        qDebug() << "DatabaseUpdateSessionSource::addEntry(): not allowed";
        return true;
    }
    if (d->m_qsIdCondition.isEmpty() || d->m_qsInsertText.isEmpty())
        return false;
    // An id field missing from the columns compares with NULL, which matches no row: the row
    // is inserted.
    QVariantList idValues;
    for (int position : qAsConst(d->m_lstIdFieldPositions))
        idValues << (position >= 0 ? row.value(position) : QVariant());
    QSqlQuery count(d->m_db);
    const bool prepared = count.prepare(QStringLiteral("select count(*) from ") + d->m_qsQuotedTable
                                        + QStringLiteral(" where ") + d->m_qsIdCondition);
    if (prepared)
        d->bindValues(count, idValues);
    if (!prepared || !count.exec()) {
        d->setLastError(count, d->m_qslIdFields, idValues, "DatabaseUpdateSessionSource::addEntry()");
        return false;
    }
    // The update uses the same condition as the count, so when several rows match, it changes them
    // all.
    if (count.next() && count.value(0).toInt() > 0) {
        const QVariantList values = row + idValues;
        d->bindValues(d->m_queryUpdate, values);
        if (d->m_queryUpdate.exec())
            return true;
        d->setLastError(d->m_queryUpdate, d->m_qslColumns, values, "DatabaseUpdateSessionSource::addEntry()");
        return false;
    }
    // The insert has no condition: the default values follow the row here, not the id values.
    const QVariantList values = row + d->m_lstDefaultValues;
    d->bindValues(d->m_queryInsert, values);
    if (d->m_queryInsert.exec())
        return true;
    d->setLastError(d->m_queryInsert, d->m_qslColumns, values, "DatabaseUpdateSessionSource::addEntry()");
    return false;
}
