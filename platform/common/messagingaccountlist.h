#ifndef QUV_MESSAGINGACCOUNTLIST_H
#define QUV_MESSAGINGACCOUNTLIST_H

#include "messagingaccount.h"

#include <QByteArray>
#include <QList>

// The messaging accounts of the installation, as the global setting "MessagingAccounts" holds
// them: the QDataStream form of one QVariant holding a list with one map per account (see
// MessagingAccount::toMap).
class MessagingAccountList : public QList<MessagingAccount>
{
public:
    MessagingAccountList() = default;
    MessagingAccountList(const QList<MessagingAccount> &accounts) : QList<MessagingAccount>(accounts) {}

    // Empty or unreadable bytes give an empty list; list elements that are no map are skipped.
    static MessagingAccountList fromByteArray(const QByteArray &bytes);
    QByteArray toByteArray() const;

    // The first account with exactly that id, or a default-constructed one.
    MessagingAccount findById(const QString &id) const;
};

#endif
