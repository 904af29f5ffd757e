/*
 * Implements the table change for a table inside a cell. It adds the place of that cell, by column
 * id, row id and row number, to the map the plain table change writes.
 */
#include "cauditlogsubtablechange.h"

CAuditLogSubTableChange::CAuditLogSubTableChange(Action action)
    : CAuditLogTableChange(action)
{
}

CAuditLogSubTableChange::CAuditLogSubTableChange(Action action, const QString &fieldId, const QString &columnId,
                                                 const QString &rowId, int row, const QString &fieldCaption)
    : CAuditLogTableChange(action, fieldId, fieldCaption)
    , m_columnId(columnId)
    , m_rowId(rowId)
    , m_row(row)
{
}

QVariantMap CAuditLogSubTableChange::toMap() const
{
    // Rows, type name and action come from the base; the type name is therefore "Table" here as
    // well.
    QVariantMap map = CAuditLogTableChange::toMap();
    map.insert(QStringLiteral("columnId"), m_columnId);
    map.insert(QStringLiteral("rowId"), m_rowId);
    map.insert(QStringLiteral("row"), m_row);
    return map;
}
