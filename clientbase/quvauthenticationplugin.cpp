#include "quvauthenticationplugin.h"

#include "authenticationmanagerbase.h"

QUVAuthenticationPlugin::QUVAuthenticationPlugin(QObject *parent) : QObject(parent) {}

QUVAuthenticationPlugin::~QUVAuthenticationPlugin() = default;

void QUVAuthenticationPlugin::setManager(AuthenticationManagerBase *manager) { m_manager = manager; }
AuthenticationManagerBase *QUVAuthenticationPlugin::manager() const { return m_manager; }

QString QUVAuthenticationPlugin::name() const { return QStringLiteral("quv"); }

bool QUVAuthenticationPlugin::authenticate(const QString &userName, const QString &password, QString *identity)
{
    Q_UNUSED(userName) Q_UNUSED(password)
    if (identity)
        identity->clear();
    return false;
}

QString QUVAuthenticationPlugin::userId(const QString &userName, const QString &identity) const
{
    Q_UNUSED(userName) Q_UNUSED(identity)
    return QString();
}

bool QUVAuthenticationPlugin::isAdministrator(const QString &identity) const
{
    Q_UNUSED(identity)
    return false;
}
