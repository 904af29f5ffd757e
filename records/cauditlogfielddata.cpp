#include "cauditlogfielddata.h"

CAuditLogFieldData::CAuditLogFieldData()
    : CAuditLogFieldDataBase(Value)
{
}

CAuditLogFieldData::CAuditLogFieldData(const QString &fieldId, const QString &fieldCaption)
    : CAuditLogFieldDataBase(Value, fieldId, fieldCaption)
{
}

CAuditLogFieldData::CAuditLogFieldData(const QString &fieldId, const QString &fieldCaption, const CAuditLogFieldValue &value)
    : CAuditLogFieldDataBase(Value, fieldId, fieldCaption)
{
    m_values.append(value);
}

QVariantMap CAuditLogFieldData::toMap() const
{
    QVariantMap map = CAuditLogFieldDataBase::toMap();
    map.insert(QStringLiteral("values"), m_values.toList());
    return map;
}

bool CAuditLogFieldData::fromMap(const QVariantMap &map)
{
    if (!CAuditLogFieldDataBase::fromMap(map))
        return false;
    const QVariant values = map.value(QStringLiteral("values"));
    if (values.type() == QVariant::List)
        m_values.fromList(values.toList());
    else
        m_values.clear();
    return true;
}

void CAuditLogFieldData::clear()
{
    m_values.clear();
}

bool CAuditLogFieldData::isEmpty() const
{
    return m_values.isEmpty();
}

QSet<QString> CAuditLogFieldData::texts() const
{
    return CAuditLogFieldDataBase::texts().unite(m_values.texts());
}
