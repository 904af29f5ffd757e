/*
 * Implements a table's change as an ordered list of row changes held by value. Map conversion,
 * emptiness and text collection go through the rows one after the other.
 */
#include "cauditlogtablechange.h"

CAuditLogTableChange::CAuditLogTableChange(Action action)
    : CAuditLogFieldChangeBase(Table, action)
{
}

CAuditLogTableChange::CAuditLogTableChange(Action action, const QString &fieldId, const QString &fieldCaption)
    : CAuditLogFieldChangeBase(Table, action, fieldId, fieldCaption)
{
}

QVariantMap CAuditLogTableChange::toMap() const
{
    QVariantMap map = CAuditLogFieldChangeBase::toMap();
    QVariantList rows;
    for (const CAuditLogTableRowChange &row : m_rows)
        rows.append(row.toMap());
    map.insert(QStringLiteral("rows"), rows);
    return map;
}

bool CAuditLogTableChange::fromMap(const QVariantMap &map)
{
    if (!CAuditLogFieldChangeBase::fromMap(map))
        return false;
    // A missing "rows" key gives an empty list, and the read still succeeds.
    const QVariantList rows = map.value(QStringLiteral("rows")).toList();
    for (const QVariant &element : rows) {
        // NoAction is only a placeholder until fromMap() sets the action from the row's map.
        CAuditLogTableRowChange row(NoAction);
        // The first row that fails ends the read; rows before it are already in the list.
        if (!row.fromMap(element.toMap()))
            return false;
        m_rows.append(row);
    }
    return true;
}

void CAuditLogTableChange::clear()
{
    // The rows remain, each emptied by its own clear(), so rows() keeps its length.
    for (CAuditLogTableRowChange &row : m_rows)
        row.clear();
}

bool CAuditLogTableChange::isEmpty() const
{
    for (const CAuditLogTableRowChange &row : m_rows)
        if (!row.isEmpty())
            return false;
    // Reached without rows as well, so a table with none counts as empty.
    return true;
}

QSet<QString> CAuditLogTableChange::texts() const
{
    QSet<QString> result = CAuditLogFieldChangeBase::texts();
    for (const CAuditLogTableRowChange &row : m_rows)
        result.unite(row.texts());
    return result;
}
