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
    // The base knows no users yet and accepts nobody; the user table and the check of stored
    // password hashes come with the login.
    virtual bool authenticate(const QString &userName, const QString &password, QString *identity);
    virtual QString userId(const QString &userName, const QString &identity) const;
    virtual bool isAdministrator(const QString &identity) const;

private:
    QPointer<AuthenticationManagerBase> m_manager;
};

#endif
