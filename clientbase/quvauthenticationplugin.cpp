/*
 * Checks a user name and password against quv_users_ex and the certificate entries reached through
 * the manager's session. The identity given by authenticate is the user_id, which userId hands
 * back unchanged and isAdministrator looks up. setManager has to come first: without a manager
 * whose session is a CSession, both checks answer false.
 */
#include "quvauthenticationplugin.h"

#include "authenticationmanagerbase.h"
#include "ccertificateentry.h"
#include "ccriteria.h"
#include "csession.h"

#include <QSqlQuery>
#include <QtDebug>

namespace {

CSession *clientSession(const AuthenticationManagerBase *manager)
{
    return manager ? qobject_cast<CSession *>(manager->session()) : nullptr;
}

} // namespace

QUVAuthenticationPlugin::QUVAuthenticationPlugin(QObject *parent) : QObject(parent) {}

QUVAuthenticationPlugin::~QUVAuthenticationPlugin() = default;

void QUVAuthenticationPlugin::setManager(AuthenticationManagerBase *manager) { m_manager = manager; }
AuthenticationManagerBase *QUVAuthenticationPlugin::manager() const { return m_manager; }

QString QUVAuthenticationPlugin::name() const { return QStringLiteral("quv"); }

bool QUVAuthenticationPlugin::authenticate(const QString &userName, const QString &password, QString *identity)
{
    // Cleared before the first return, so a refused login leaves no identity from an earlier call.
    if (identity)
        identity->clear();
    CSession *session = clientSession(m_manager);
    if (!session || userName.isEmpty() || password.isEmpty())
        return false;
    QSqlQuery query(session->database());
    query.prepare(QStringLiteral("SELECT user_id, cert_hash FROM quv_users_ex WHERE user_name = ?"));
    query.addBindValue(userName);
    if (!query.exec())
        return false;
    // A user name may have several rows: a row without a certificate entry is skipped, and the
    // first one whose entry accepts the password decides the identity.
    while (query.next()) {
        CCertificateEntry entry;
        if (!session->getDatabaseEntry(&entry, CCriteria(QStringLiteral("cert_hash"), CCriteria::Equal, query.value(1))))
            continue;
        if (entry.isPasswordValid(password)) {
            if (identity)
                *identity = query.value(0).toString();
            return true;
        }
    }
    return false;
}

QString QUVAuthenticationPlugin::userId(const QString &userName, const QString &identity) const
{
    Q_UNUSED(userName)
    return identity;
}

bool QUVAuthenticationPlugin::isAdministrator(const QString &identity) const
{
    CSession *session = clientSession(m_manager);
    if (!session || identity.isEmpty())
        return false;
    QSqlQuery query(session->database());
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM quv_users_ex WHERE user_id = ? AND is_da_capo = 1"));
    query.addBindValue(identity);
    // One row with is_da_capo 1 is enough when the user id has several; a failed query counts as
    // no administrator.
    return query.exec() && query.next() && query.value(0).toInt() > 0;
}
