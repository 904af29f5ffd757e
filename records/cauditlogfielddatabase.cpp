/*
 * Implements the id and caption shared by value details and change details. Both travel in the map
 * under "fieldId" and "fieldCaption", on top of what the root detail class writes.
 */
#include "cauditlogfielddatabase.h"

CAuditLogFieldDataBase::CAuditLogFieldDataBase(DetailType type)
    : CAuditLogDatailData(type)
{
}

CAuditLogFieldDataBase::CAuditLogFieldDataBase(DetailType type, const QString &fieldId, const QString &fieldCaption)
    : CAuditLogDatailData(type)
    , m_fieldId(fieldId)
    , m_fieldCaption(fieldCaption)
{
}

QVariantMap CAuditLogFieldDataBase::toMap() const
{
    QVariantMap map = CAuditLogDatailData::toMap();
    map.insert(QStringLiteral("fieldId"), m_fieldId);
    map.insert(QStringLiteral("fieldCaption"), m_fieldCaption);
    return map;
}

bool CAuditLogFieldDataBase::fromMap(const QVariantMap &map)
{
    // The detail type is checked first so that a foreign map leaves the field untouched.
    const DetailType before = detailType();
    if (!CAuditLogDatailData::fromMap(map)) {
        // Puts the old type back in case the base read changed it before failing.
        setDetailType(before);
        return false;
    }
    readFieldKeys(map);
    return true;
}

void CAuditLogFieldDataBase::readFieldKeys(const QVariantMap &map)
{
    // A missing key gives an empty string and so overwrites an earlier id or caption.
    m_fieldId = map.value(QStringLiteral("fieldId")).toString();
    m_fieldCaption = map.value(QStringLiteral("fieldCaption")).toString();
}

QSet<QString> CAuditLogFieldDataBase::texts() const
{
    // Empty strings go in as well, and an id equal to its caption counts once.
    return QSet<QString>{m_fieldId, m_fieldCaption};
}
