/*
 * Declares the leaf of the change hierarchy: two value lists, one for before and one for after,
 * together with a value type and a number of decimals. Object and table-row changes hold such
 * leaves through shared pointers and call the overridden conversion, clearing, emptiness and text
 * methods on them. Those methods are virtual, so the base class factory can fill a leaf from a map
 * without knowing its content.
 */
#ifndef CAUDITLOGFIELDCHANGE_H
#define CAUDITLOGFIELDCHANGE_H

#include "cauditlogfieldchangebase.h"
#include "cauditlogfieldvaluelist.h"

// The change of one field: its values before and after.
class CAuditLogFieldChange : public CAuditLogFieldChangeBase
{
public:
    explicit CAuditLogFieldChange(Action action);
    CAuditLogFieldChange(Action action, int valueType, const QString &fieldId, const QString &fieldCaption,
                         const CAuditLogFieldValueList &from, const CAuditLogFieldValueList &to);
    CAuditLogFieldChange(Action action, int valueType, const QString &fieldId, const QString &fieldCaption,
                         const CAuditLogFieldValue &from, const CAuditLogFieldValue &to);

    QVariantMap toMap() const override;
    bool fromMap(const QVariantMap &map) override;
    void clear() override;
    bool isEmpty() const override;
    QSet<QString> texts() const override;

    int valueType() const { return m_valueType; }
    void setValueType(int type) { m_valueType = type; }
    int decimals() const { return m_decimals; }
    void setDecimals(int decimals) { m_decimals = decimals; }
    const CAuditLogFieldValueList &from() const { return m_from; }
    // Hands out the member itself, so values appended through this reference become part of the
    // change.
    CAuditLogFieldValueList &from() { return m_from; }
    const CAuditLogFieldValueList &to() const { return m_to; }
    CAuditLogFieldValueList &to() { return m_to; }

    static QString typeToString(int valueType);
    static int stringToType(const QString &text);

private:
    int m_valueType = 0;
    int m_decimals = 2;
    CAuditLogFieldValueList m_from;
    CAuditLogFieldValueList m_to;
};

#endif
