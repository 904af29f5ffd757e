/*
 * Declares a table change that also knows which cell of the outer table it belongs to. The
 * position is given to the long constructor and can only be read afterwards.
 */
#ifndef CAUDITLOGSUBTABLECHANGE_H
#define CAUDITLOGSUBTABLECHANGE_H

#include "cauditlogtablechange.h"

// The change of a table held in one cell of another table.
class CAuditLogSubTableChange : public CAuditLogTableChange
{
public:
    explicit CAuditLogSubTableChange(Action action);
    CAuditLogSubTableChange(Action action, const QString &fieldId, const QString &columnId, const QString &rowId,
                            int row, const QString &fieldCaption);

    QVariantMap toMap() const override;

    QString columnId() const { return m_columnId; }
    QString rowId() const { return m_rowId; }
    int row() const { return m_row; }

private:
    QString m_columnId;
    QString m_rowId;
    // Stays -1, which is no valid row index, when only an action is given.
    int m_row = -1;
};

#endif
