/*
 * Converts the kind of an audit-log detail to and from a map entry and turns the whole map into
 * JSON. toJson calls the virtual toMap, so fields added by a derived type are included.
 */
#include "cauditlogdataildata.h"

#include "json.h"

CAuditLogDatailData::CAuditLogDatailData(DetailType type)
    : m_detailType(type)
{
}

CAuditLogDatailData::~CAuditLogDatailData() = default;

QVariantMap CAuditLogDatailData::toMap() const
{
    QVariantMap map;
    map.insert(QStringLiteral("detailType"), detailTypeToString(m_detailType));
    return map;
}

QByteArray CAuditLogDatailData::toJson() const
{
    return JSon::writeToByteArray(toMap());
}

// A missing or unknown name sets the kind to Undefined and returns false, so the earlier kind is
// lost on failure.
bool CAuditLogDatailData::fromMap(const QVariantMap &map)
{
    m_detailType = stringToDetailType(map.value(QStringLiteral("detailType")).toString());
    return m_detailType != Undefined;
}

QString CAuditLogDatailData::detailTypeToString(DetailType type)
{
    switch (type) {
    case Value:
        return QStringLiteral("Value");
    case Change:
        return QStringLiteral("Change");
    default:
        return QStringLiteral("Undefined");
    }
}

CAuditLogDatailData::DetailType CAuditLogDatailData::stringToDetailType(const QString &text)
{
    if (text == QLatin1String("Value"))
        return Value;
    if (text == QLatin1String("Change"))
        return Change;
    return Undefined;
}
