/*
 * Declares the change of a table field, made up of row changes in the order they were appended.
 * Rows are copied into the list, but a copied row still points to the same field changes as its
 * source, so editing one of those shows in both.
 */
#ifndef CAUDITLOGTABLECHANGE_H
#define CAUDITLOGTABLECHANGE_H

#include "cauditlogtablerowchange.h"

#include <QList>

// The change of a table, as the changes of its rows in order.
class CAuditLogTableChange : public CAuditLogFieldChangeBase
{
public:
    explicit CAuditLogTableChange(Action action);
    CAuditLogTableChange(Action action, const QString &fieldId, const QString &fieldCaption);

    QVariantMap toMap() const override;
    bool fromMap(const QVariantMap &map) override;
    void clear() override;
    bool isEmpty() const override;
    QSet<QString> texts() const override;

    const QList<CAuditLogTableRowChange> &rows() const { return m_rows; }
    void appendRow(const CAuditLogTableRowChange &row) { m_rows.append(row); }

private:
    QList<CAuditLogTableRowChange> m_rows;
};

#endif
