#include "emailmessagingplugin.h"

#include <QtDebug>

EmailMessagingPlugin::EmailMessagingPlugin(QObject *parent)
    : ScriptMessagingPlugin(pluginName(), QStringLiteral("Email Messaging"), parent)
{
}

EmailMessagingPlugin::~EmailMessagingPlugin() = default;

QString EmailMessagingPlugin::pluginName()
{
    return QStringLiteral("emailmessagingplugin");
}

QVariant EmailMessagingPlugin::sendMessageBlocking(const QVariantMap &message)
{
    qWarning() << "EmailMessagingPlugin::sendMessageBlocking: mail delivery is not available; not sent:"
               << message.value(QStringLiteral("subject")).toString();
    return QVariant();
}
