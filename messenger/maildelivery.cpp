/*
 * Hands a mail to the sender and builds the status result for its requester. A refusal is
 * explained only afterwards, by looking up the plug-in behind the mail's account.
 */
#include "maildelivery.h"

#include "messagingsender.h"
#include "scriptmessagingpluginlist.h"

namespace MailDelivery {

// `reason` must point to a string, as it is written without a check; on success it is left
// untouched.
bool handToSender(MessagingSender *sender, const Message &message, QString *reason)
{
    if (!sender) {
        *reason = QStringLiteral("no messaging sender");
        return false;
    }
    if (sender->sendMessage(message))
        return true;
    // The checks go from the account to its plug-in, so the last reason is reached only when the
    // plug-in is there.
    const QString plugin = sender->pluginNameForAccount(message.account());
    if (plugin.isEmpty())
        *reason = QStringLiteral("the account ") + message.account() + QStringLiteral(" names no messaging plug-in");
    else if (!sender->messagingPlugins() || !sender->messagingPlugins()->findByName(plugin))
        *reason = QStringLiteral("no messaging plug-in ") + plugin;
    else
        *reason = QStringLiteral("the messaging plug-in ") + plugin + QStringLiteral(" declined the mail");
    return false;
}

CPluginResult emailStatus(const QVariantMap &request, const QString &status, const QString &error)
{
    CPluginResult result;
    result.addResult(QStringLiteral("command"), QStringLiteral("emailStatus"));
    // A key the request lacks is left out of the result, not added as an empty value.
    for (const QString &key : {QStringLiteral("msgid"), QStringLiteral("senderUserId")}) {
        if (request.contains(key))
            result.addResult(key, request.value(key));
    }
    result.addResult(QStringLiteral("status"), status);
    if (status == QLatin1String("error"))
        result.setError(error);
    return result;
}

} // namespace MailDelivery
