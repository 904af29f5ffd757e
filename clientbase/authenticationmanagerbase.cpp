/*
 * Puts each question to the registered plug-ins in turn and stops at the first useful answer.
 * Every question goes through plugins(), which returns a fresh list of those still alive, so a
 * plug-in deleted since its registration is passed over. With no plug-in left, authentication
 * fails, the user id is empty and nobody is an administrator.
 */
#include "authenticationmanagerbase.h"

#include "csessionbase.h"
#include "quvauthenticationplugin.h"

#include <QtDebug>

AuthenticationManagerBase::AuthenticationManagerBase(QObject *parent) : QObject(parent) {}

AuthenticationManagerBase::~AuthenticationManagerBase() = default;

void AuthenticationManagerBase::setSession(CSessionBase *session) { m_session = session; }
CSessionBase *AuthenticationManagerBase::session() const { return m_session; }

// A null plug-in is ignored. There is no check for duplicates: one registered twice is asked
// twice.
void AuthenticationManagerBase::registerAuthenticationPlugin(QUVAuthenticationPlugin *plugin, QScriptEngine *engine)
{
    Q_UNUSED(engine)
    if (!plugin)
        return;
    qDebug().noquote() << "AuthenticationManagerBase::registerAuthenticationPlugin: " + plugin->name();
    m_plugins.append(plugin);
}

QList<QUVAuthenticationPlugin *> AuthenticationManagerBase::plugins() const
{
    QList<QUVAuthenticationPlugin *> list;
    for (const QPointer<QUVAuthenticationPlugin> &plugin : m_plugins) {
        if (plugin)
            list.append(plugin);
    }
    return list;
}

bool AuthenticationManagerBase::authenticate(const QString &userName, const QString &password, QString *identity)
{
    for (QUVAuthenticationPlugin *plugin : plugins()) {
        if (plugin->authenticate(userName, password, identity)) {
            qDebug().noquote() << "AuthenticationManagerBase::authenticate: accepted by " + plugin->name();
            return true;
        }
    }
    qDebug().noquote() << "AuthenticationManagerBase::authenticate: no plug-in accepted user " + userName;
    return false;
}

// Asks all plug-ins, not just the one that accepted the user, so the first non-empty id wins.
QString AuthenticationManagerBase::getUserId(const QString &userName, const QString &identity) const
{
    for (QUVAuthenticationPlugin *plugin : plugins()) {
        const QString id = plugin->userId(userName, identity);
        if (!id.isEmpty())
            return id;
    }
    return QString();
}

// One plug-in that says yes is enough; the others cannot overrule it.
bool AuthenticationManagerBase::getIsDaCapo(const QString &identity) const
{
    for (QUVAuthenticationPlugin *plugin : plugins()) {
        if (plugin->isAdministrator(identity))
            return true;
    }
    return false;
}
