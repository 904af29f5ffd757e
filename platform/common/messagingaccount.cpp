/*
 * Converts an account to and from its map form and compares accounts by value, so fromMap(toMap())
 * gives an equal account.
 */
#include "messagingaccount.h"

MessagingAccount::MessagingAccount(const QString &id, const QString &name, const QString &owner)
    : m_id(id), m_name(name), m_owner(owner)
{
}

QVariantMap MessagingAccount::toMap() const
{
    return {{QStringLiteral("id"), m_id}, {QStringLiteral("name"), m_name}, {QStringLiteral("owner"), m_owner}};
}

MessagingAccount MessagingAccount::fromMap(const QVariantMap &map)
{
    // A missing key yields an invalid QVariant and thus an empty string; without "id" the result
    // counts as isEmpty().
    return MessagingAccount(map.value(QStringLiteral("id")).toString(), map.value(QStringLiteral("name")).toString(),
                            map.value(QStringLiteral("owner")).toString());
}

bool MessagingAccount::operator==(const MessagingAccount &other) const
{
    return m_id == other.m_id && m_name == other.m_name && m_owner == other.m_owner;
}
