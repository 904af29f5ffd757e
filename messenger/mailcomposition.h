#ifndef MAILCOMPOSITION_H
#define MAILCOMPOSITION_H

#include "message.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>
#include <QVariantMap>

class CPluginCommand;
class MessengerUserInfo;

// The action mails of the commands: texts taken from a command in a receiver's language, one
// mail per receiver, and the digest joining a user's mails. They touch no state, so the runs
// may compose on the pool.
namespace MailComposition {

// A text parameter of the command (bytes up to their first NUL) in `lang` when given.
QString textParameter(const CPluginCommand &command, const QString &key, const QString &translationsKey,
                      const QString &lang);
// The command's own subject for lang; empty where the processor gives its own.
QString givenSubject(const CPluginCommand &command, const QString &lang);
QString body(const CPluginCommand &command, const QString &lang);

Message actionMail(const QString &from, const MessengerUserInfo &receiver, const QString &subject, const QString &body,
                   const QString &internalConnectionId, const QVariant &senderUserId, const QVariant &uid);
// The action mails of a "sendActionMessages" command per mail index key, in index order.
QMap<QString, QList<Message>> indexedMails(const QVariantMap &mailIndex, const CPluginCommand &command);
// The one mail joining `messages`, with an id of its own.
Message joinedMail(const QList<Message> &messages);

} // namespace MailComposition

#endif
