#ifndef QUV_EMAILMESSAGINGPLUGIN_H
#define QUV_EMAILMESSAGINGPLUGIN_H

#include "scriptmessagingplugin.h"

#include <QByteArray>
#include <QHash>
#include <QSet>

class Smtp;

// The built-in messaging plug-in of every service: e-mail over SMTP with the settings of the
// account that the messaging sender hands over ("from", "host", "auth", "ssl", "username",
// "password" enciphered in Base64, the OAuth fields and "timeout" in milliseconds). Tokens that
// a send renews go back to the sender, enciphered, for the account's stored settings.
//
// Asynchronous sends go through one kept mail client per account configuration, so that each
// account's mail leaves through its own server with its own credentials; the outcome comes
// back as sent or error with the message id. Blocking sends and connection tests use a client
// of their own, and always end within a time limit (with "timeout" 0 that of the mail client).
class EmailMessagingPlugin : public ScriptMessagingPlugin
{
    Q_OBJECT
public:
    explicit EmailMessagingPlugin(QObject *parent = nullptr);
    ~EmailMessagingPlugin() override;

    static QString pluginName();    // "emailmessagingplugin"

    // Configures `smtp` from an account's settings.
    static void initSmtp(Smtp *smtp, const QVariantMap &settings);

    // True when the account's server took a connection, the security and the login; else the
    // error text. Tokens the client obtains meanwhile go to the editor's setValue(key, value).
    QVariant testConnection(const QVariantMap &settings, QObject *editor) override;

    // The mail clients of the asynchronous sends so far, one per account configuration.
    int mailClientCount() const { return m_clients.count(); }

public Q_SLOTS:
    // Always true: the message is queued; sent or error with `qsId` follows.
    bool sendMessage(const QString &qsId, const QVariantMap &msg) override;
    // True when the server took the mail, else the error text.
    QVariant sendMessageBlocking(const QVariantMap &msg) override;

protected Q_SLOTS:
    void smtpStatus(int iStatus, const QString &qsId);
    void smtpError(int iError, const QString &qsId);
    void smtpAccessTokenChanged(const QString &qsAccessToken);
    void smtpRefreshTokenChanged(const QString &qsRefreshToken);

private:
    Smtp *mailClient(const QVariantMap &settings);
    // A token the mail client renewed, handed to the sender for the account's stored settings
    // (enciphered like the password), so that mail keeps working after a restart.
    void handBackToken(const QString &qsAccountId, const char *key, const QString &token);

    // Keyed by the account's connection settings; children of the plug-in.
    QHash<QByteArray, Smtp *> m_clients;
    // The accounts whose mail went through each client.
    QHash<Smtp *, QSet<QString>> m_clientAccounts;
};

#endif
