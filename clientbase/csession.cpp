#include "csession.h"

#include "ccriteria.h"
#include "cobjectlight.h"
#include "cuserex.h"
#include "databaseentry.h"

#include <QSqlQuery>
#include <QtDebug>

CSession::CSession(QObject *parent) : CSessionBase(parent) {}

CSession::~CSession() = default;

bool CSession::getDatabaseEntry(CObjectLight *entry, const CCriteria &condition)
{
    if (!entry || !isConnected())
        return false;
    bool failed = false;
    const bool found = DatabaseEntry::findEntry(database(), entry, condition, &failed);
    if (!found && !DatabaseEntry::lastError().isEmpty())
        setLastError(DatabaseEntry::lastError(), QStringLiteral("CSession::getDatabaseEntry"));
    return found;
}

bool CSession::checkConnection()
{
    if (isConnected())
        return true;
    qDebug() << "CSession::checkConnection: reconnecting";
    return dbConnect();
}

bool CSession::usesDatabaseProxy() const
{
    return isUsingProxy();
}

bool CSession::getUserEx(const QString &userId, CUserEx *user)
{
    if (!user || !isConnected())
        return false;
    QSqlQuery q(database());
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT user_name, company_id FROM quv_users_ex WHERE user_id = ?"));
    q.addBindValue(userId);
    if (!q.exec()) {
        setLastError(q, QStringLiteral("CSession::getUserEx"));
        return false;
    }
    if (!q.next())
        return false;
    user->setId(userId);
    user->setName(q.value(0).toString());
    user->setCompanyId(q.value(1).toString());
    return true;
}

bool CSession::isLockedForUpdating()
{
    if (!isConnected())
        return false;
    QSqlQuery q(database());
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT value FROM quv_ini_settings WHERE ini_name = ? AND key_name = ?"));
    q.addBindValue(QStringLiteral("quvdatabase"));
    q.addBindValue(QStringLiteral("updating"));
    // A database without the settings table is not being updated by anyone who could say so.
    return q.exec() && q.next() && q.value(0).toString().trimmed() == QLatin1String("1");
}

bool CSession::getReplacingUsers(const QString &userId, QMap<QString, QStringList> &users, bool onlyActive,
                                 const QStringList &roles)
{
    users.clear();
    if (!isConnected())
        return false;
    QSqlQuery q(database());
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT role, replaced_user_id FROM quv_users_replacing WHERE user_id = ?"));
    q.addBindValue(userId);
    if (!q.exec())
        return false;
    while (q.next()) {
        const QString role = q.value(0).toString();
        if (onlyActive && !roles.isEmpty() && !roles.contains(role))
            continue;
        users[role].append(q.value(1).toString());
    }
    return true;
}
