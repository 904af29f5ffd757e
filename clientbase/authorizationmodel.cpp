#include "authorizationmodel.h"

#include <QtDebug>

QString AuthorizationModel::systemUserId() { return QStringLiteral("SYSTEM"); }
QString AuthorizationModel::systemUserName() { return QStringLiteral("system"); }

AuthorizationModel::AuthorizationModel(QObject *parent)
    : QObject(parent), m_systemUser(new CUserEx(systemUserId(), systemUserName(), true))
{
}

AuthorizationModel::~AuthorizationModel()
{
    qDeleteAll(m_users);
    delete m_systemUser;
}

CUserEx *AuthorizationModel::systemUser() const { return m_systemUser; }

CUserEx *AuthorizationModel::findUserById(const QString &id) const
{
    if (id == m_systemUser->id())
        return m_systemUser;
    for (CUserEx *user : m_users) {
        if (user->id() == id)
            return user;
    }
    return nullptr;
}

void AuthorizationModel::addUser(const CUserEx &user)
{
    for (CUserEx *known : qAsConst(m_users)) {
        if (known->id() == user.id()) {
            *known = user;
            return;
        }
    }
    m_users.append(new CUserEx(user));
}

QStringList AuthorizationModel::companies() const { return m_companies; }
void AuthorizationModel::setCompanies(const QStringList &companies) { m_companies = companies; }

void AuthorizationModel::reset()
{
    qDebug() << "AuthorizationModel::reset";
    qDeleteAll(m_users);
    m_users.clear();
    m_companies.clear();
}
