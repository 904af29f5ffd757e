/*
 * Implements the change of one table row: its number, its id and the changes of its cells. The
 * cell map has the same type as an object change's and is written, read and tested by the static
 * helpers there. Only clearing differs, because a row keeps its cells.
 */
#include "cauditlogtablerowchange.h"

CAuditLogTableRowChange::CAuditLogTableRowChange(Action action)
    : CAuditLogFieldChangeBase(TableRow, action)
{
}

CAuditLogTableRowChange::CAuditLogTableRowChange(Action action, const QString &fieldId, const QString &fieldCaption)
    : CAuditLogFieldChangeBase(TableRow, action, fieldId, fieldCaption)
{
}

void CAuditLogTableRowChange::addField(const std::shared_ptr<CAuditLogFieldChange> &change)
{
    // Null is ignored, and a cell with the same field id is replaced.
    if (change)
        m_fields.insert(change->fieldId(), change);
}

QVariantMap CAuditLogTableRowChange::toMap() const
{
    QVariantMap map = CAuditLogFieldChangeBase::toMap();
    map.insert(QStringLiteral("rowId"), m_rowId);
    map.insert(QStringLiteral("rowNum"), m_rowNumber);
    map.insert(QStringLiteral("fields"), CAuditLogObjectChange::fieldsToList(m_fields));
    return map;
}

bool CAuditLogTableRowChange::fromMap(const QVariantMap &map)
{
    const bool ok = CAuditLogFieldChangeBase::fromMap(map);
    m_rowId = map.value(QStringLiteral("rowId")).toString();
    // A missing or non-numeric entry gives row number 0, the same as the default.
    m_rowNumber = map.value(QStringLiteral("rowNum")).toInt();
    return CAuditLogObjectChange::readFields(map, m_fields, ok);
}

void CAuditLogTableRowChange::clear()
{
    m_rowNumber = 0;
    m_rowId.clear();
    // A cleared row counts as an added one, whatever its action was before. The field id and
    // caption of the base class are left alone.
    setAction(Add);
    // The cells stay listed; only what they hold goes.
    for (const auto &change : qAsConst(m_fields))
        if (change)
            change->clear();
}

bool CAuditLogTableRowChange::isEmpty() const
{
    return CAuditLogObjectChange::fieldsEmpty(m_fields);
}

QSet<QString> CAuditLogTableRowChange::texts() const
{
    return CAuditLogFieldChangeBase::texts().unite(CAuditLogObjectChange::fieldsTexts(m_fields));
}
