#ifndef MAILDELIVERY_H
#define MAILDELIVERY_H

#include "cpluginresult.h"
#include "message.h"

#include <QString>
#include <QVariantMap>

class MessagingSender;

// The sending chain's exchanges with the sender: a mail handed over, and the status filed for
// its requester once the answer is in.
namespace MailDelivery {

// True when the sender took the mail; otherwise false with the reason in *reason.
bool handToSender(MessagingSender *sender, const Message &message, QString *reason);
// The "emailStatus" result for one request of the mail (its "msgid" and "senderUserId").
CPluginResult emailStatus(const QVariantMap &request, const QString &status, const QString &error);

} // namespace MailDelivery

#endif
