#ifndef QUV_QUVAUTHENTICATIONPLUGIN_H
#define QUV_QUVAUTHENTICATIONPLUGIN_H

#include <QObject>
#include <QPointer>
#include <QString>

class AuthenticationManagerBase;

// The built-in authentication: users of the installation's own user table. Script projects
// add further plug-ins of the same interface.
class QUVAuthenticationPlugin : public QObject
{
    Q_OBJECT
public:
    explicit QUVAuthenticationPlugin(QObject *parent = nullptr);
    ~QUVAuthenticationPlugin() override;

    void setManager(AuthenticationManagerBase *manager);
    AuthenticationManagerBase *manager() const;

    virtual QString name() const;
    // A user of quv_users_ex by user name whose certificate-store entry accepts the password;
    // the identity is the user id. An empty password is never accepted.
    virtual bool authenticate(const QString &userName, const QString &password, QString *identity);
    virtual QString userId(const QString &userName, const QString &identity) const;
    // Whether a row of the user id has is_da_capo 1.
    virtual bool isAdministrator(const QString &identity) const;

private:
    QPointer<AuthenticationManagerBase> m_manager;
};

#endif
