/*
 * Records how one field changed, as a list of old values and a list of new ones with a shared
 * value type, and converts this to and from a map. The base class handles its own part first in
 * both directions, and the type travels as a name from the table below.
 */
#include "cauditlogfieldchange.h"

namespace {

struct TypeName {
    int type;
    const char *name;
};

// Used in both directions, so each type and each name may appear only once; a renamed entry no
// longer matches maps written before.
const TypeName kTypeNames[] = {
    {QVariant::Bool, "boolean"}, {QVariant::Int, "integer"}, {QVariant::Double, "decimal"},
    {QVariant::String, "string"}, {QVariant::Date, "date"}, {QVariant::Time, "time"},
    {QVariant::DateTime, "datetime"},
};

} // namespace

CAuditLogFieldChange::CAuditLogFieldChange(Action action)
    : CAuditLogFieldChangeBase(Field, action)
{
}

CAuditLogFieldChange::CAuditLogFieldChange(Action action, int valueType, const QString &fieldId,
                                           const QString &fieldCaption, const CAuditLogFieldValueList &from,
                                           const CAuditLogFieldValueList &to)
    : CAuditLogFieldChangeBase(Field, action, fieldId, fieldCaption)
    , m_valueType(valueType)
    , m_from(from)
    , m_to(to)
{
}

// Wraps the single values into lists of one element, so the other methods deal with lists only.
CAuditLogFieldChange::CAuditLogFieldChange(Action action, int valueType, const QString &fieldId,
                                           const QString &fieldCaption, const CAuditLogFieldValue &from,
                                           const CAuditLogFieldValue &to)
    : CAuditLogFieldChangeBase(Field, action, fieldId, fieldCaption)
    , m_valueType(valueType)
    , m_from{from}
    , m_to{to}
{
}

QVariantMap CAuditLogFieldChange::toMap() const
{
    QVariantMap map = CAuditLogFieldChangeBase::toMap();
    map.insert(QStringLiteral("ValueType"), typeToString(m_valueType));
    if (m_valueType == QVariant::Double)
        map.insert(QStringLiteral("decimals"), m_decimals);
    map.insert(QStringLiteral("from"), m_from.toList());
    map.insert(QStringLiteral("to"), m_to.toList());
    return map;
}

bool CAuditLogFieldChange::fromMap(const QVariantMap &map)
{
    // The type and decimals are read even when the base part fails, while the value lists are not.
    // After false the object may be partly filled.
    const bool ok = CAuditLogFieldChangeBase::fromMap(map);
    m_valueType = stringToType(map.value(QStringLiteral("ValueType")).toString());
    // Other types carry no decimals entry, and m_decimals then keeps its earlier value.
    if (m_valueType == QVariant::Double)
        m_decimals = map.value(QStringLiteral("decimals")).toInt();
    if (!ok)
        return false;
    if (!m_from.fromList(map.value(QStringLiteral("from")).toList()))
        return false;
    return m_to.fromList(map.value(QStringLiteral("to")).toList());
}

void CAuditLogFieldChange::clear()
{
    CAuditLogFieldChangeBase::clear();
    m_valueType = 0;
    m_decimals = 2;
    m_from.clear();
    m_to.clear();
}

// Equal lists count as empty even when they hold values, since nothing changed.
bool CAuditLogFieldChange::isEmpty() const
{
    return m_from == m_to;
}

QSet<QString> CAuditLogFieldChange::texts() const
{
    return CAuditLogFieldChangeBase::texts().unite(m_from.texts()).unite(m_to.texts());
}

QString CAuditLogFieldChange::typeToString(int valueType)
{
    for (const TypeName &entry : kTypeNames)
        if (entry.type == valueType)
            return QString::fromLatin1(entry.name);
    // An unlisted type, including the 0 set by clear, is written as "string" and so reads back as
    // QVariant::String; stringToType gives 0 for an unknown name.
    return QStringLiteral("string");
}

int CAuditLogFieldChange::stringToType(const QString &text)
{
    for (const TypeName &entry : kTypeNames)
        if (text == QLatin1String(entry.name))
            return entry.type;
    return 0;
}
