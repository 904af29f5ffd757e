/*
 * Builds the mails of a command without touching shared state. The text helpers read a parameter
 * of the command and translate it when a language is given, while `indexedMails` takes its texts
 * from the entries of the command's "messages" list. It passes each receiver's texts to
 * `actionMail`, which also attaches the user data that ties the mail to its requester.
 * `joinedMail` folds a list of such mails into one HTML digest and keeps their user data as a
 * list, one entry per mail.
 */
#include "mailcomposition.h"

#include "cplugincommand.h"
#include "localizedstring.h"
#include "messengeruserinfolist.h"
#include "processordebug.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QUuid>

namespace MailComposition {

// The value's type decides how it is read: bytes are decoded as UTF-8, anything else goes through
// QVariant's own string conversion. A missing parameter gives an empty text, which with a language
// still goes through the translation.
QString textParameter(const CPluginCommand &command, const QString &key, const QString &translationsKey,
                      const QString &lang)
{
    const QVariant value = command.parameter(key);
    QString text;
    if (value.userType() == QMetaType::QByteArray) {
        const QByteArray bytes = value.toByteArray();
        if (!bytes.isNull()) {
            // Whatever follows the first NUL is dropped: the five bytes of "Hi\0xy" have it at
            // index 2, so `left(2)` leaves "Hi". Without one, `indexOf` gives -1 and all bytes are
            // used.
            const int zero = bytes.indexOf('\0');
            text = QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
        }
    } else {
        text = value.toString();
    }
    // The translations are looked up only for a given language; otherwise the untranslated text is
    // returned as it is.
    if (!lang.isEmpty())
        text = LocalizedString(text, command.parameter(translationsKey).toList()).tr(lang);
    return text;
}

QString givenSubject(const CPluginCommand &command, const QString &lang)
{
    return textParameter(command, QStringLiteral("emailSubject"), QStringLiteral("emailSubjectTranslations"), lang);
}

QString body(const CPluginCommand &command, const QString &lang)
{
    return textParameter(command, QStringLiteral("emailMessage"), QStringLiteral("emailMessageTranslations"), lang);
}

// The receiver's id serves both as the mail's id and as "msgid" in the user data, so a status made
// from that data names the same mail. The key names must stay equal to those
// `MailDelivery::emailStatus` looks for.
Message actionMail(const QString &from, const MessengerUserInfo &receiver, const QString &subject, const QString &body,
                   const QString &internalConnectionId, const QVariant &senderUserId, const QVariant &uid)
{
    Message message(from, receiver.email(), subject, body, QStringList(), QString());
    message.setTo(receiver.email(), receiver.userName());
    message.setId(receiver.id());
    message.setPriority(receiver.priority());
    message.setUserData(QVariantMap{{QStringLiteral("internalConnectionId"), internalConnectionId},
                                    {QStringLiteral("senderUserId"), senderUserId},
                                    {QStringLiteral("uid"), uid},
                                    {QStringLiteral("msgid"), receiver.id()}});
    return message;
}

// `mailIndex` maps a user id to a map from the position in "messages" to the position in that
// message's "receivers". An entry "2" with the value 1 gives the mail of the third message to its
// second receiver. Map keys are sorted as strings, so "10" comes before "2".
QMap<QString, QList<Message>> indexedMails(const QVariantMap &mailIndex, const CPluginCommand &command)
{
    const QVariantList messages = command.parameter(QStringLiteral("messages")).toList();
    const QString connectionId = command.parameter(QStringLiteral("internalConnectionId")).toString();
    const QVariant senderUserId = command.parameter(QStringLiteral("senderUserId"));
    const QString senderEmail = command.parameter(QStringLiteral("senderEmail")).toString();
    const QVariant uid = command.parameter(QStringLiteral("uid"));
    QMap<QString, QList<Message>> mails;
    for (auto user = mailIndex.cbegin(); user != mailIndex.cend(); ++user) {
        PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendActionsMail(): next user id " + user.key();
        // Creates the user's list even when there are no entries, so every user id of the index
        // has a key in the result. The reference stays good because the inner loop adds nothing to
        // the map.
        QList<Message> &list = mails[user.key()];
        const QVariantMap entries = user.value().toMap();
        for (auto entry = entries.cbegin(); entry != entries.cend(); ++entry) {
            const int k = entry.key().toInt();
            const int r = entry.value().toInt();
            // A position outside the list gives an empty message or a default receiver instead of
            // an invalid access. A mail is still added, so a user's list has as many mails as the
            // index has entries.
            const QVariantMap message = k >= 0 && k < messages.size() ? messages.at(k).toMap() : QVariantMap();
            const MessengerUserInfoList receivers = qvariant_cast<MessengerUserInfoList>(message.value(QStringLiteral("receivers")));
            const MessengerUserInfo receiver = r >= 0 && r < receivers.size() ? receivers.at(r) : MessengerUserInfo();
            const QString lang = receiver.userLang();
            QString subject = message.value(QStringLiteral("emailSubject")).toString();
            QString body = message.value(QStringLiteral("emailMessage")).toString();
            if (!lang.isEmpty()) {
                subject = LocalizedString(subject, message.value(QStringLiteral("emailSubjectTranslations")).toList()).tr(lang);
                body = LocalizedString(body, message.value(QStringLiteral("emailMessageTranslations")).toList()).tr(lang);
            }
            list << actionMail(senderEmail, receiver, subject, body, connectionId, senderUserId, uid);
            PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendActionsMail(): next mm " + list.last().id();
        }
    }
    return mails;
}

// Sender and receiver are the first non-empty ones found, so the list should hold the mails of a
// single user. An empty list gives a mail with an empty body and priority 0.
Message joinedMail(const QList<Message> &messages)
{
    QString body;
    QVariantList userData;
    QString from;
    QString to;
    int priority = 0;
    for (const Message &message : messages) {
        // 0 marks that no priority was taken yet; after that the smallest number wins: 5, 2, 3
        // gives 2.
        if (priority == 0 || message.priority() < priority)
            priority = message.priority();
        if (from.isEmpty())
            from = message.from();
        if (to.isEmpty())
            to = message.to();
        //: "Subject: "
        body += QStringLiteral("<p><b>") + QCoreApplication::translate("MessagingProcessor", "SUBJECT_") + QStringLiteral("</b>") + message.subject()
                + QStringLiteral("</p>\n<br/>\n") + message.body() + QStringLiteral("\n<hr/>\n");
        userData << message.userData();
    }
    // The time has a resolution of seconds only, so it is the UUID that keeps the ids of two
    // digests made in the same second apart.
    const QByteArray seed = (QUuid::createUuid().toString() + QDateTime::currentDateTime().toString(Qt::ISODate)).toUtf8();
    const QString id = QString::fromLatin1(QCryptographicHash::hash(seed, QCryptographicHash::Sha1).toHex());
    Message joined;
    joined.setFrom(from, true);
    joined.setTo(to, true);
    //: Quv Zarn notification
    joined.setSubject(QCoreApplication::translate("MessagingProcessor", "NOTIFICATION_QUV_ZARN"));
    joined.setBody(body);
    joined.setId(id);
    joined.setUserData(userData);
    joined.setPriority(priority);
    return joined;
}

} // namespace MailComposition
