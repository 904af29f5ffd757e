#ifndef QUV_AUTHORIZATIONMODEL_H
#define QUV_AUTHORIZATIONMODEL_H

#include "cuserex.h"

#include <QList>
#include <QObject>
#include <QStringList>

// The users and companies that a logged-in application may act for. The system user exists
// from the start, so that unattended runs have someone to act as before any user is read.
class AuthorizationModel : public QObject
{
    Q_OBJECT
public:
    // Id and name of the system user.
    static QString systemUserId();
    static QString systemUserName();

    explicit AuthorizationModel(QObject *parent = nullptr);
    ~AuthorizationModel() override;

    CUserEx *systemUser() const;
    // The user of that id (case-sensitive), null when unknown.
    CUserEx *findUserById(const QString &id) const;
    // Takes a user in; a user of the same id is replaced.
    void addUser(const CUserEx &user);
    // Company ids in the order they were given.
    QStringList companies() const;
    void setCompanies(const QStringList &companies);
    // Back to the state after construction: the system user and no companies.
    void reset();

private:
    CUserEx *m_systemUser;
    QList<CUserEx *> m_users;
    QStringList m_companies;
};

#endif
