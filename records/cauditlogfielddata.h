/*
 * Declares the detail that records the values of one field, as opposed to a change with a before
 * and an after. It passes the Value detail type to its base and keeps the values in a list that
 * callers can fill in place through the non-const accessor.
 */
#ifndef CAUDITLOGFIELDDATA_H
#define CAUDITLOGFIELDDATA_H

#include "cauditlogfielddatabase.h"
#include "cauditlogfieldvaluelist.h"

// A value detail: the values one field held.
class CAuditLogFieldData : public CAuditLogFieldDataBase
{
public:
    CAuditLogFieldData();
    CAuditLogFieldData(const QString &fieldId, const QString &fieldCaption);
    CAuditLogFieldData(const QString &fieldId, const QString &fieldCaption, const CAuditLogFieldValue &value);

    QVariantMap toMap() const override;
    QByteArray toJson() const override;
    bool fromMap(const QVariantMap &map) override;
    void clear() override;
    bool isEmpty() const override;
    QSet<QString> texts() const override;

    const CAuditLogFieldValueList &values() const { return m_values; }
    CAuditLogFieldValueList &values() { return m_values; }

private:
    CAuditLogFieldValueList m_values;
};

#endif
