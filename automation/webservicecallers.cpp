// The callers of the web services and the scripts' methods: every call's credentials are
// checked against the user and certificate-store rows as they are now. The document operations
// run the same check inside their own statement, so it lives apart from the login and the
// operations both.
#include "automationapplication.h"

#include "authenticationmanagerbase.h"
#include "ccertificateentry.h"
#include "csession.h"
#include "cuserex.h"
#include "pgconnection.h"

#include <QScopedPointer>
#include <QSqlQuery>
#include <QtDebug>

QString AutomationApplication::credentialStatement(const QString &columns, const QString &join, const QString &order)
{
    return QStringLiteral("SELECT u.user_name, u.company_id, c.id, c.issuer_name, c.serial, c.password") + columns
           + QStringLiteral(" FROM quv_users_ex u LEFT JOIN quv_certificate_store c ON c.cert_hash = u.cert_hash") + join
           // A user row whose certificate is gone joins to no certificate row; it sorts after
           // every row that has one, on each engine alike (their NULL orders differ).
           + QStringLiteral(" WHERE u.user_id = ? ORDER BY CASE WHEN c.id IS NULL THEN 1 ELSE 0 END, c.id") + order;
}

void AutomationApplication::readCredentialRow(const QSqlQuery &q, const QString &userId, CUserEx *user,
                                              CCertificateEntry *entry, bool *hasCert)
{
    user->setId(userId);
    user->setName(q.value(0).toString());
    user->setCompanyId(q.value(1).toString());
    *hasCert = !q.value(2).isNull();
    if (!*hasCert)
        return;
    entry->setId(q.value(2).toString());
    entry->setIssuerName(q.value(3).toString());
    entry->setSerial(q.value(4).toString());
    entry->setPasswordCiphered(q.value(5).toString());
}

bool AutomationApplication::webServiceCredentials(const QString &userId, CUserEx *user, CCertificateEntry *entry,
                                                  bool *found, bool *hasCert)
{
    *found = false;
    *hasCert = false;
    // Every call is checked against the stored rows as they are now; only the prepared
    // statement is kept, never an accepted password.
    static const QString sql = credentialStatement(QString(), QString(), QString());
    const bool ran = m_statements.run(session()->database(), sql, {userId}, [&](QSqlQuery &q) {
        if (!q.next())
            return;
        *found = true;
        readCredentialRow(q, userId, user, entry, hasCert);
    });
    if (!ran)
        qWarning().noquote() << "AutomationApplication::webServiceCredentials:" << m_statements.lastError();
    return ran;
}

bool AutomationApplication::acceptWebServiceCaller(const QString &password, QScopedPointer<CUserEx> &user,
                                                   const CCertificateEntry &entry, bool hasCert)
{
    if (!hasCert)
        return false;
    qDebug() << "AutomationApplication::authorizeScriptMethod(): cert found in QUV cert store";
    if (password.isEmpty() || !entry.isPasswordValid(password))
        return false;
    qDebug() << "AutomationApplication::authorizeScriptMethod(): password is valid";
    delete m_webServiceUser;
    m_webServiceUser = user.take();
    return true;
}

const CUserEx *AutomationApplication::webServiceCaller(const QString &userId, const QString &password)
{
    bool ok = false;
    authorizeScriptMethod(userId, password, ok);
    return ok ? m_webServiceUser : nullptr;
}

void AutomationApplication::authorizeScriptMethod(const QString &qsUserId, const QString &qsPassword, bool &ok)
{
    // Refused until proved: a caller that starts from true must not pass without credentials.
    ok = false;
    if (qsUserId.isEmpty()) {
        qWarning() << "AutomationApplication::authorizeScriptMethod(): userid is empty";
        return;
    }
    // The statements prepared on a connection that is about to be replaced go with it; freed
    // later, they would be freed on the new one and break its first transaction.
    if (PgConnection::isBroken(session()->database()))
        m_statements.clear();
    if (!session()->checkConnection()) {
        qDebug() << "AutomationApplication::authorizeScriptMethod(): not connected";
        return;
    }
    QScopedPointer<CUserEx> user(new CUserEx);
    CCertificateEntry entry;
    bool found = false;
    bool hasCert = false;
    if (!webServiceCredentials(qsUserId, user.data(), &entry, &found, &hasCert))
        return;
    if (!found) {
        QString identity;
        if (!authenticationManager() || !authenticationManager()->authenticate(qsUserId, qsPassword, &identity))
            return;
        const QString systemId = authenticationManager()->getUserId(qsUserId, identity);
        if (!webServiceCredentials(systemId, user.data(), &entry, &found, &hasCert) || !found) {
            qWarning() << "AutomationApplication::authorizeScriptMethod(): user not found";
            return;
        }
    }
    ok = acceptWebServiceCaller(qsPassword, user, entry, hasCert);
}
