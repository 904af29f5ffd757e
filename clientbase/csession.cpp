#include "csession.h"

#include "ccriteria.h"
#include "cdocument.h"
#include "contentid.h"
#include "cobjectlight.h"
#include "cuserex.h"
#include "databaseentry.h"
#include "pgconnection.h"
#include "sessionsource.h"

#include <QDateTime>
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
    // Finding no row is an ordinary false; the session's last error is set only if DatabaseEntry
    // reports an error text.
    if (!found && !DatabaseEntry::lastError().isEmpty())
        setLastError(DatabaseEntry::lastError(), QStringLiteral("CSession::getDatabaseEntry"));
    return found;
}

// A session that is not connected at all skips the disconnect and goes straight to dbConnect().
// There is no retry loop, so the result of that single attempt is what the caller gets.
bool CSession::checkConnection()
{
    if (isConnected() && !PgConnection::isBroken(database()))
        return true;
    if (isConnected()) {
        // The server went away under an open handle (a restart): a call failed on it, and every
        // later one would too until the connection is made anew.
        qWarning().noquote() << "CSession::checkConnection: the connection " + databaseConnectionName()
                                    + " was lost; opening a new one";
        // Closes the dead handle first, so that dbConnect() does not start from a session that
        // still counts as connected.
        dbDisconnect();
    }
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
    // Forward-only has to be set before the query runs; the rows are then read once, in order,
    // without being cached for going back.
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT user_name, company_id FROM quv_users_ex WHERE user_id = ?"));
    q.addBindValue(userId);
    if (!q.exec()) {
        setLastError(q, QStringLiteral("CSession::getUserEx"));
        return false;
    }
    // A missing user returns false without setting an error, unlike the failed query above. The
    // user object is written only after this point, so on either failure it keeps its old values.
    if (!q.next())
        return false;
    user->setId(userId);
    user->setName(q.value(0).toString());
    user->setCompanyId(q.value(1).toString());
    return true;
}

// The stored value is compared as trimmed text: " 1 " counts as locked, while "01" or "true" does
// not. Without a connection the answer is false.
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
    // Cleared before the connection test, so a failed call leaves an empty map and not the result
    // of an earlier one. True with an empty map means the user stands in for nobody.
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
        // The role filter needs both onlyActive and a non-empty list. With rows (A, u1) and (B,
        // u2) and roles {A}, onlyActive gives A: [u1]; without onlyActive, or with no roles, both
        // rows are kept.
        if (onlyActive && !roles.isEmpty() && !roles.contains(role))
            continue;
        users[role].append(q.value(1).toString());
    }
    return true;
}

bool CSession::addAutomationResponse(const QString &docId, const QString &value)
{
    if (!isConnected())
        return false;
    QSqlQuery q(database());
    q.prepare(QStringLiteral("INSERT INTO quv_automation_responses (docid, external_id, added) VALUES (?, ?, ?)"));
    q.addBindValue(docId);
    q.addBindValue(value);
    // UTC milliseconds serve as the sort key of getAutomationResponses(), so a time zone or
    // daylight-saving change does not reorder entries. Two added in the same millisecond come back
    // by document id.
    q.addBindValue(QDateTime::currentDateTimeUtc().toMSecsSinceEpoch());
    if (!q.exec()) {
        setLastError(q, QStringLiteral("CSession::addAutomationResponse"));
        return false;
    }
    return true;
}

bool CSession::getAutomationResponses(QList<QPair<QString, QString>> &responses)
{
    responses.clear();
    if (!isConnected())
        return false;
    QSqlQuery q(database());
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("SELECT docid, external_id FROM quv_automation_responses ORDER BY added, docid"))) {
        setLastError(q, QStringLiteral("CSession::getAutomationResponses"));
        return false;
    }
    while (q.next())
        responses.append({q.value(0).toString(), q.value(1).toString()});
    return true;
}

// Deletes id by id and carries on after a failure, so false means that at least one delete failed
// while others may have succeeded. Each delete takes every response of that document; an id
// without rows is no error, and an empty list returns true.
bool CSession::removeAutomationResponses(const QStringList &docIds)
{
    if (!isConnected())
        return false;
    bool ok = true;
    for (const QString &id : docIds) {
        QSqlQuery q(database());
        q.prepare(QStringLiteral("DELETE FROM quv_automation_responses WHERE docid = ?"));
        q.addBindValue(id);
        if (!q.exec()) {
            setLastError(q, QStringLiteral("CSession::removeAutomationResponses"));
            ok = false;
        }
    }
    return ok;
}

CDocument *CSession::getDocument(const ContentId &id, const QString &secondId, bool lock, bool withContent)
{
    Q_UNUSED(secondId) Q_UNUSED(lock) Q_UNUSED(withContent)
    if (!isConnected() || id.docId().isEmpty())
        return nullptr;
    QSqlQuery q(database());
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT id, doc_type, data_status FROM quv_documents WHERE id = ?"));
    q.addBindValue(id.docId());
    if (!q.exec()) {
        setLastError(q, QStringLiteral("CSession::getDocument"));
        return nullptr;
    }
    if (!q.next())
        return nullptr;
    // Allocated only once a row has been read, so the early returns above have nothing to free.
    auto *doc = new CDocument;
    doc->setDocId(q.value(0).toString());
    doc->setDocType(q.value(1).toString());
    doc->setDataStatus(q.value(2).toInt());
    return doc;
}

bool CSession::backupDatabase(const QString &dir, const QString &fileName, int type, QObject *progress)
{
    qDebug().noquote() << "CSession::backupDatabase: type " + QString::number(type) + " " + fileName;
    // Only the two known types pass, and both lead to the same full backup; the type itself is not
    // handed to the engine.
    if (type != NamedBackup && type != AutomaticBackup) {
        setLastError(QStringLiteral("unknown backup type %1").arg(type), QStringLiteral("backupDatabase"));
        return false;
    }
    // No caller of this program shows progress; the engine reports through its own signals.
    Q_UNUSED(progress)
    return CSessionBase::backupDatabase(dir, fileName, SessionSource::FullBackup, static_cast<CBackupEntry *>(nullptr));
}

int CSession::appStatus()
{
    QSqlQuery query(database());
    if (!query.exec(QStringLiteral("SELECT COUNT(*), SUM(CASE WHEN is_da_capo = 1 THEN 1 ELSE 0 END) FROM quv_users_ex"))
        || !query.next())
        return 0;
    // SUM over no rows is NULL, so the count decides the empty case first. Three users with
    // is_da_capo 0, 0 and 1 give a count of 3 and a sum of 1, hence 2; with 0, 0 and 0 the sum is
    // 0, hence 1.
    if (query.value(0).toInt() == 0)
        return 0;
    return query.value(1).toInt() > 0 ? 2 : 1;
}
