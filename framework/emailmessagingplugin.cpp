/*
 * Registers the plug-in under its name and caption but delivers no mail. A blocking send logs the
 * subject as a warning and returns an invalid QVariant, so the caller gets neither a success value
 * nor an error text.
 */
#include "emailmessagingplugin.h"

#include <QtDebug>

EmailMessagingPlugin::EmailMessagingPlugin(QObject *parent)
    : ScriptMessagingPlugin(parent)
{
    setName(pluginName());
    setCaption(QStringLiteral("Email Messaging"));
}

EmailMessagingPlugin::~EmailMessagingPlugin() = default;

QString EmailMessagingPlugin::pluginName()
{
    return QStringLiteral("emailmessagingplugin");
}

QVariant EmailMessagingPlugin::sendMessageBlocking(const QVariantMap &msg)
{
    qWarning().noquote() << "EmailMessagingPlugin::sendMessageBlocking: mail delivery is not available; not sent:"
                         << msg.value(QStringLiteral("subject")).toString();
    return QVariant();
}
