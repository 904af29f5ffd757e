/*
 * Turns the account list into one serialized QVariant and back, leaving the fields of each account
 * to MessagingAccount.
 */
#include "messagingaccountlist.h"

#include "variant.h"

#include <QVariantList>

MessagingAccountList MessagingAccountList::fromByteArray(const QByteArray &bytes)
{
    MessagingAccountList accounts;
    if (bytes.isEmpty())
        return accounts;
    const QVariant value = Variant::byteArrayToVariantStream(bytes);
    // The exact type is checked because toList() would also convert a QStringList.
    if (value.userType() != QMetaType::QVariantList)
        return accounts;
    for (const QVariant &element : value.toList()) {
        // Skipped elements are gone for good once the list is written back with toByteArray().
        if (element.userType() == QMetaType::QVariantMap)
            accounts.append(MessagingAccount::fromMap(element.toMap()));
    }
    return accounts;
}

QByteArray MessagingAccountList::toByteArray() const
{
    QVariantList list;
    for (const MessagingAccount &account : *this)
        list.append(account.toMap());
    return Variant::variantToByteArrayStream(list);
}

MessagingAccount MessagingAccountList::findById(const QString &id) const
{
    for (const MessagingAccount &account : *this) {
        // An empty id gets no special treatment: it matches a stored account whose id is empty.
        if (account.id() == id)
            return account;
    }
    return MessagingAccount();
}
