/*
 * Implements the value detail: a field's id and caption plus the list of values it held. Map
 * conversion extends the base class's map with a "values" list, and reading reverses that. JSON
 * has two routes, a direct writer for texts and missing values and the base class's generic one
 * for the rest, and both must produce the same form.
 */
#include "cauditlogfielddata.h"

#include "json.h"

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

QByteArray CAuditLogFieldData::toJson() const
{
    // A detail is written for every block of a notification run: texts (and no value at all)
    // are written straight in the form the generic writer gives them, keys in its sorted order;
    // any other kind of value takes the generic way.
    for (const CAuditLogFieldValue &value : m_values) {
        const int type = value.value().userType();
        // UnknownType is the type of an invalid variant, meaning no value. One number or date
        // among the values sends the whole detail the generic way.
        if (type != QMetaType::QString && type != QMetaType::UnknownType)
            return CAuditLogFieldDataBase::toJson();
    }
    QByteArray out;
    // Only a size hint to save reallocations: an id of 10 and a caption of 20 characters reserve
    // 64 + 60 = 124 bytes, and the array still grows when values need more.
    out.reserve(64 + 2 * (m_fieldId.size() + m_fieldCaption.size()));
    // A key added to toMap() must also be written here at its sorted place, or the two routes
    // drift apart.
    out += "{\"detailType\":";
    JSon::appendString(out, detailTypeToString(detailType()));
    out += ",\"fieldCaption\":";
    JSon::appendString(out, m_fieldCaption);
    out += ",\"fieldId\":";
    JSon::appendString(out, m_fieldId);
    out += ",\"values\":[";
    for (int i = 0; i < m_values.size(); ++i) {
        const CAuditLogFieldValue &value = m_values.at(i);
        out += i ? ",{\"display\":" : "{\"display\":";
        JSon::appendString(out, value.display());
        out += ",\"formated\":";
        JSon::appendString(out, value.formatted());
        out += ",\"value\":";
        if (value.value().isValid())
            JSon::appendString(out, value.value().toString());
        else
            out += "null";
        out += '}';
    }
    out += "]}";
    // Gives back the reserved bytes that were not used.
    out.squeeze();
    return out;
}

bool CAuditLogFieldData::fromMap(const QVariantMap &map)
{
    if (!CAuditLogFieldDataBase::fromMap(map))
        return false;
    const QVariant values = map.value(QStringLiteral("values"));
    // A missing or non-list entry is no error; the detail then simply has no values.
    if (values.type() == QVariant::List)
        m_values.fromList(values.toList());
    else
        m_values.clear();
    return true;
}

void CAuditLogFieldData::clear()
{
    // Id and caption stay, and isEmpty() likewise looks at the values alone.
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
