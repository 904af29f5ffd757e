#ifndef QUV_AUTHENTICATIONMANAGERBASE_H
#define QUV_AUTHENTICATIONMANAGERBASE_H

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class CSessionBase;
class QScriptEngine;
class QUVAuthenticationPlugin;

// Asks its authentication plug-ins, in the order they were registered, whether a user name
// and password are good; the first that accepts names the identity of the user.
class AuthenticationManagerBase : public QObject
{
    Q_OBJECT
public:
    explicit AuthenticationManagerBase(QObject *parent = nullptr);
    ~AuthenticationManagerBase() override;

    void setSession(CSessionBase *session);
    CSessionBase *session() const;

    // The manager does not own the plug-in; a plug-in that is deleted leaves the list.
    void registerAuthenticationPlugin(QUVAuthenticationPlugin *plugin, QScriptEngine *engine = nullptr);
    QList<QUVAuthenticationPlugin *> plugins() const;

    // True when a plug-in accepts; *identity then holds what that plug-in calls the user.
    bool authenticate(const QString &userName, const QString &password, QString *identity);
    // The user id that belongs to the name and identity, empty when none does.
    QString getUserId(const QString &userName, const QString &identity) const;
    // Whether the identity is an administrator of the installation.
    bool getIsDaCapo(const QString &identity) const;

private:
    QPointer<CSessionBase> m_session;
    QList<QPointer<QUVAuthenticationPlugin>> m_plugins;
};

#endif
