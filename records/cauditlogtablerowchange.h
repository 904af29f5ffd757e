/*
 * Declares the row element that table changes collect. A row is told apart by its number and its
 * row id, and holds its cells as shared field changes.
 */
#ifndef CAUDITLOGTABLEROWCHANGE_H
#define CAUDITLOGTABLEROWCHANGE_H

#include "cauditlogobjectchange.h"

// The change of one table row, as the changes of its cells by field id.
class CAuditLogTableRowChange : public CAuditLogFieldChangeBase
{
public:
    explicit CAuditLogTableRowChange(Action action);
    CAuditLogTableRowChange(Action action, const QString &fieldId, const QString &fieldCaption);

    QVariantMap toMap() const override;
    bool fromMap(const QVariantMap &map) override;
    void clear() override;
    bool isEmpty() const override;
    QSet<QString> texts() const override;

    int rowNumber() const { return m_rowNumber; }
    void setRowNumber(int row) { m_rowNumber = row; }
    QString rowId() const { return m_rowId; }
    void setRowId(const QString &id) { m_rowId = id; }
    const CAuditLogFieldChangeMap &fields() const { return m_fields; }
    void addField(const std::shared_ptr<CAuditLogFieldChange> &change);

private:
    int m_rowNumber = 0;
    QString m_rowId;
    // Copying a row copies the pointers, not the changes, so clear() on one copy also empties the
    // cells seen through the other.
    CAuditLogFieldChangeMap m_fields;
};

#endif
