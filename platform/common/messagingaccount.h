#ifndef QUV_MESSAGINGACCOUNT_H
#define QUV_MESSAGINGACCOUNT_H

#include <QMetaType>
#include <QString>
#include <QVariantMap>

// One messaging account of the installation: its id (the key of its settings, stored apart
// under "messaging|" + id), a caption and the user who owns it. A plain value; a
// default-constructed account has an empty id and stands for "no account".
class MessagingAccount
{
public:
    MessagingAccount() = default;
    MessagingAccount(const QString &id, const QString &name, const QString &owner);

    QString id() const { return m_id; }
    void setId(const QString &id) { m_id = id; }
    QString name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }
    QString owner() const { return m_owner; }
    void setOwner(const QString &owner) { m_owner = owner; }

    bool isEmpty() const { return m_id.isEmpty(); }

    // The map form kept in the stored account list: keys "id", "name", "owner".
    QVariantMap toMap() const;
    static MessagingAccount fromMap(const QVariantMap &map);

    bool operator==(const MessagingAccount &other) const;
    bool operator!=(const MessagingAccount &other) const { return !(*this == other); }

private:
    QString m_id;
    QString m_name;
    QString m_owner;
};

Q_DECLARE_METATYPE(MessagingAccount)

#endif
