#ifndef QUV_SCRIPTMESSAGINGPLUGIN_H
#define QUV_SCRIPTMESSAGINGPLUGIN_H

#include "scriptpluginbase.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

// A plug-in that delivers messages for messaging accounts. Account settings name the plug-in
// they use by its name; the sender hands the account's settings over before each send.
class ScriptMessagingPlugin : public ScriptPluginBase
{
    Q_OBJECT
public:
    ScriptMessagingPlugin(const QString &name, const QString &caption, QObject *parent = nullptr);
    ~ScriptMessagingPlugin() override;

    QString name() const;
    QString caption() const;

    // The settings of the account the next send goes out for.
    void setSettings(const QVariantMap &settings);
    QVariantMap settings() const;

    // Sends one message and returns the plug-in's result; an invalid value when it could not.
    virtual QVariant sendMessageBlocking(const QVariantMap &message) = 0;

private:
    QString m_name;
    QString m_caption;
    QVariantMap m_settings;
};

#endif
