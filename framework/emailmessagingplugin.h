#ifndef QUV_EMAILMESSAGINGPLUGIN_H
#define QUV_EMAILMESSAGINGPLUGIN_H

#include "scriptmessagingplugin.h"

// The built-in messaging plug-in of every service: e-mail through the account's SMTP settings.
class EmailMessagingPlugin : public ScriptMessagingPlugin
{
    Q_OBJECT
public:
    explicit EmailMessagingPlugin(QObject *parent = nullptr);
    ~EmailMessagingPlugin() override;

    static QString pluginName();    // "emailmessagingplugin"

public Q_SLOTS:
    // Mail delivery is not part of the service yet: nothing is sent and the result is invalid.
    QVariant sendMessageBlocking(const QVariantMap &msg) override;
};

#endif
