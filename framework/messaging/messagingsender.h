#ifndef QUV_MESSAGINGSENDER_H
#define QUV_MESSAGINGSENDER_H

#include <QMap>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>

class Message;
class ScriptMessagingPlugin;
class ScriptMessagingPluginList;

// Sends a message through the messaging plug-in that a messaging account names. An account's
// settings are the map stored in quv_global_settings under "messaging|" + account id; its
// "__plugin_name__" names the plug-in. The plug-ins' asynchronous outcomes come back as this
// sender's sent and error, relayed from the plug-ins' signals of the same names.
class MessagingSender : public QObject
{
    Q_OBJECT
public:
    // Lets a caller adapt the message (a copy) for the plug-in that was chosen; may be empty.
    using Callback = std::function<void(ScriptMessagingPlugin *plugin, QVariantMap &msg)>;

    explicit MessagingSender(QObject *parent = nullptr);
    ~MessagingSender() override;

    // The database whose global settings hold the account settings.
    void setDatabase(const QSqlDatabase &db);
    QSqlDatabase database() const { return m_db; }
    // The list the plug-ins are looked up in (not owned; may be null).
    void setMessagingPlugins(ScriptMessagingPluginList *plugins);
    ScriptMessagingPluginList *messagingPlugins() const { return m_plugins; }

    // The account's settings, empty when none are stored. A row once found is kept for the
    // sender's life: later changes of the row are not seen.
    QVariantMap settings(const QString &qsAccountId);
    // Forgets the account settings read so far: the next send reads them again (a settings
    // reload, so that a changed server or password applies without a restart).
    void clearSettingsCache();
    QString pluginNameForAccount(const QString &qsAccountId);

    // True when the account's plug-in accepted the message; sent or error with `qsId` follows.
    bool sendMessage(const QString &qsAccountId, const QString &qsId, const QVariantMap &msg,
                     Callback callback = Callback());
    // The same with account, id and map of the mail message.
    bool sendMessage(const Message &msg, Callback callback = Callback());
    // The plug-in's blocking answer (e-mail: true or the error text); invalid when the account
    // has no plug-in.
    QVariant sendMessageBlocking(const QString &qsAccountId, const QVariantMap &msg, Callback callback = Callback());

Q_SIGNALS:
    void sent(const QString &qsId);
    void error(const QString &qsId, const QString &qsError);

private Q_SLOTS:
    // Writes a setting a plug-in renewed during a send back into the account's stored settings.
    void storeAccountSetting(const QString &qsAccountId, const QString &qsKey, const QVariant &value);

private:
    // Hands the plug-in the account and its settings for the coming send.
    void prepare(ScriptMessagingPlugin *plugin, const QString &qsAccountId, const QVariantMap &accountSettings);
    ScriptMessagingPlugin *pluginForAccount(const QString &qsAccountId, QVariantMap *settings, QString *pluginName);

    QSqlDatabase m_db;
    ScriptMessagingPluginList *m_plugins = nullptr;
    QMap<QString, QVariantMap> m_settingsCache;
};

#endif
