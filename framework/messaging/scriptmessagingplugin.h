#ifndef QUV_SCRIPTMESSAGINGPLUGIN_H
#define QUV_SCRIPTMESSAGINGPLUGIN_H

#include "scriptmessagingplugininterface.h"
#include "scriptpluginbase.h"

#include <QScriptValue>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

// A plug-in that delivers messages for messaging accounts. The connection test and the sends
// call the functions "testConnection", "sendMessage" and "sendMessageBlocking" of the plug-in's
// script value; built-in plug-ins replace them with their own code. An accepted message's
// outcome comes later as sent(id) or error(id, text): a script reports it with setSent or
// setError.
class ScriptMessagingPlugin : public ScriptPluginBase, public ScriptMessagingPluginInterface
{
    Q_OBJECT
    Q_INTERFACES(ScriptMessagingPluginInterface)
    Q_CLASSINFO("ScriptClass", "MessagingPlugin")
    Q_CLASSINFO("ScriptAncestorClass", "QObject")
    Q_CLASSINFO("ScriptAncestorDepth", "1")
public:
    explicit ScriptMessagingPlugin(QObject *parent = nullptr);
    ~ScriptMessagingPlugin() override;

    QString name() const override;
    QString caption() const override;

    bool canTestConnection() const { return m_bCanTestConnection; }
    // Groups of form fields of an account's settings, each a map with a "fields" list.
    QVariantList accountSettingsDefinition() const { return m_accountSettingsDefinition; }

    QStringList messagePartsList() const override;
    MessagingPlugin::MessageParts messageParts() const override { return m_iParts; }
    bool hasMessagePart(MessagingPlugin::MessagePart part) const override;
    QStringList extendedMessagePartsList() const override;
    MessagingPlugin::MessageParts extendedMessageParts() const override { return m_iExtendedParts; }

    // The settings of the account that the coming send is made for.
    void setCurrentSettings(const QVariantMap &settings) { m_currentSettings = settings; }
    // The id of that account, so that settings renewed during the send find their way back.
    void setCurrentAccount(const QString &qsAccountId) { m_currentAccount = qsAccountId; }
    QString currentAccount() const { return m_currentAccount; }

    // True when the connection passed, else what went wrong (the script's answer for script
    // plug-ins).
    virtual QVariant testConnection(const QVariantMap &settings, QObject *editor);
    // True when the message was accepted; its outcome follows as sent or error with `qsId`.
    virtual bool sendMessage(const QString &qsId, const QVariantMap &msg);
    // The plug-in's answer: true when sent, else an error text.
    virtual QVariant sendMessageBlocking(const QVariantMap &msg);

Q_SIGNALS:
    void sent(const QString &qsId);
    void error(const QString &qsId, const QString &qsError);
    // A setting of an account changed during a send (a renewed token); `value` is the form the
    // account's settings keep, and the sender writes it back into them.
    void accountSettingChanged(const QString &qsAccountId, const QString &qsKey, const QVariant &value);

public Q_SLOTS:
    // The current account settings (the plug-in's own settings stay reachable through the base).
    QVariantMap settings() const { return m_currentSettings; }
    // Also reads "account_settings", "test_connection" and "message_parts".
    void setInfo(QScriptValue info) override;
    void setSent(const QString &qsId);
    void setError(const QString &qsId, const QString &qsError);

protected:
    void setCanTestConnection(bool can) { m_bCanTestConnection = can; }
    void setMessageParts(MessagingPlugin::MessageParts parts) { m_iParts = parts; }
    void setExtendedMessageParts(MessagingPlugin::MessageParts parts) { m_iExtendedParts = parts; }
    void setAccountSettingsDefinition(const QVariantList &definition) { m_accountSettingsDefinition = definition; }

private:
    QVariantList m_accountSettingsDefinition;
    bool m_bCanTestConnection = false;
    MessagingPlugin::MessageParts m_iParts;
    MessagingPlugin::MessageParts m_iExtendedParts;
    QVariantMap m_currentSettings;
    QString m_currentAccount;
};

#endif
