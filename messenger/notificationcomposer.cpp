/*
 * Turns the warnings, alerts and notifications of one command into HTML mails, one per category,
 * receiver and account. The constructor settles the sender's address and indexes the receivers by
 * user id. collect() then walks the notifications, and addBlocks() files an HTML block and a
 * matching action in m_blocks. compose() reads m_blocks, builds the mails and hands them to the
 * caller's callback together with their actions. So collect() must run before compose(), and just
 * once per object, as nothing empties m_blocks between calls.
 */
#include "notificationcomposer.h"

#include "cauditlogfielddata.h"
#include "cdocumentactiondetails.h"
#include "cnotificationlist.h"
#include "localizedstring.h"
#include "ntptime.h"
#include "processordebug.h"

#include <QCoreApplication>
#include <QHash>

#include <memory>
#include <utility>

namespace {

// Read through QLatin1String, so the text must stay within Latin-1.
const char *const SenderDisplayName = "Quv Zarn";

// What sets one category apart: the command parameter holding its list, the word used in the debug
// log, and the source texts of the mail's subject and count line.
struct Category
{
    const char *parameter;
    const char *logName;
    const char *subject;
    const char *countLine;
};

// The position here is also the index into m_blocks, and the loops run to categoryCount, so a new
// entry needs that constant raised too. The texts are only marked for translation here; mail()
// translates them for each receiver.
const Category categories[] = {
    //: Warnings - Quv Zarn
    {"warnings", "warning", QT_TRANSLATE_NOOP("MessagingProcessor", "Opozorila - Quv Zarn"),
     //: Number of warnings: %1
     QT_TRANSLATE_NOOP("MessagingProcessor", "Število opozoril: %1")},
    //: Alerts - Quv Zarn
    {"alerts", "alert", QT_TRANSLATE_NOOP("MessagingProcessor", "Alarmi - Quv Zarn"),
     //: Number of alerts: %1
     QT_TRANSLATE_NOOP("MessagingProcessor", "Število alarmov: %1")},
    //: Notifications - Quv Zarn
    {"notify", "notify", QT_TRANSLATE_NOOP("MessagingProcessor", "Obvestila - Quv Zarn"),
     //: Number of notifications: %1
     QT_TRANSLATE_NOOP("MessagingProcessor", "Število obvestil: %1")},
};

} // namespace

// The text details of one composition. Most blocks share their sender, account, subject and
// body with other blocks, and the JSON of a detail depends on its field, caption and text
// alone: it is built once per distinct text of a field, each action still gets details of its
// own. The captions are the same for the whole composition and are translated once.
class NotificationComposer::TextDetails
{
public:
    // The values index m_fields, and FieldCount gives its size, so it must stay last.
    enum Field { From, To, Subject, Body, Account, FieldCount };

    TextDetails()
    {
        m_fields[From] = {QStringLiteral("from"), QCoreApplication::translate("MessagingProcessor", "FROM", "From"), {}};
        m_fields[To] = {QStringLiteral("to"), QCoreApplication::translate("MessagingProcessor", "TO", "To"), {}};
        m_fields[Subject] = {QStringLiteral("subject"), QCoreApplication::translate("MessagingProcessor", "SUBJECT", "Subject"), {}};
        m_fields[Body] = {QStringLiteral("body"), QCoreApplication::translate("MessagingProcessor", "BODY", "Body"), {}};
        m_fields[Account] = {QStringLiteral("account"), QCoreApplication::translate("MessagingProcessor", "ACCOUNT", "Account"), {}};
    }

    // Looks the value up in the field's own cache and builds the JSON source just on a miss. Ten
    // blocks with the same sender thus build one From detail, and each gets a new detail object
    // filled with that one's id and data.
    CDocumentActionDetail make(Field field, const QString &value)
    {
        FieldDetails &f = m_fields[field];
        auto known = f.built.constFind(value);
        if (known == f.built.constEnd())
            known = f.built.insert(value, CDocumentActionDetail(std::make_shared<CAuditLogFieldData>(
                                              f.id, f.caption, CAuditLogFieldValue(value))));
        CDocumentActionDetail detail;
        detail.setDetailId(known->detailId());
        detail.setDetailData(known->detailData());
        return detail;
    }

private:
    // The cache is kept per field, as the id and caption are part of the detail: the same address
    // as sender and as receiver makes two entries.
    struct FieldDetails
    {
        QString id;
        QString caption;
        QHash<QString, CDocumentActionDetail> built;
    };
    FieldDetails m_fields[FieldCount];
};

// The command is kept as a member because collect() reads its lists later. Both callbacks are kept
// as well, so whatever they capture must live until compose() has returned.
NotificationComposer::NotificationComposer(const CPluginCommand &command, const MessengerUserInfoList &receivers,
                                           const QString &defaultSender, Translate translate,
                                           PluginForAccount pluginForAccount)
    : m_command(command)
    , m_translate(std::move(translate))
    , m_pluginForAccount(std::move(pluginForAccount))
    , m_connectionId(command.parameter(QStringLiteral("internalConnectionId")).toString())
{
    PROCESSOR_DEBUG() << "MessagingProcessor::sendNotificationsMail(): receivers count" << receivers.size();
    findSenderAddress(defaultSender);
    indexReceivers(receivers);
}

void NotificationComposer::findSenderAddress(const QString &defaultSender)
{
    // A missing or foreign parameter casts to a default-made user; one without an email leads to
    // the default sender below.
    const MessengerUserInfo sender = qvariant_cast<MessengerUserInfo>(m_command.parameter(QStringLiteral("sender")));
    if (!sender.email().isEmpty()) {
        m_senderAddress = MailAddress(sender.userName(), sender.email());
        // A sender given by the command keeps its address but always appears under the fixed name,
        // while the default sender keeps a name of its own if it has one.
        m_senderAddress.setName(QLatin1String(SenderDisplayName));
    } else {
        m_senderAddress = MailAddress::fromString(defaultSender);
        if (m_senderAddress.name().isEmpty())
            m_senderAddress.setName(QLatin1String(SenderDisplayName));
    }
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendNotificationsMail(): sender=" + sender.userName() + " " + sender.email();
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendNotificationsMail(): senderAddress=" + m_senderAddress.name() + " "
                                       + m_senderAddress.address();
}

void NotificationComposer::indexReceivers(const MessengerUserInfoList &receivers)
{
    for (const MessengerUserInfo &user : receivers) {
        PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendNotificationsMail(): next receiver=" + user.userId() + ", email="
                                    << user.messagingAddressMap();
        // insert() replaces an earlier entry, so for a user id listed twice the last one counts.
        m_index.insert(user.userId(), user);
    }
}

bool NotificationComposer::collect()
{
    // Lives for this one call, so its cached texts are dropped when collecting ends.
    TextDetails textDetails;
    //: "Subject: "
    const QString plainLabel = QCoreApplication::translate("MessagingProcessor", "SUBJECT_");
    // The blocks of one command are told at one moment; the local time costs a look at the
    // zone each time it is asked for.
    const QDateTime actionTime = NtpTime::currentLocalTime();
    for (int c = 0; c < categoryCount; ++c) {
        // A category whose parameter is absent casts to a default-made list, so a command need not
        // carry all three.
        const CNotificationList list = qvariant_cast<CNotificationList>(m_command.parameter(QLatin1String(categories[c].parameter)));
        PROCESSOR_DEBUG().noquote() << QStringLiteral("MessagingProcessor::sendNotificationsMail(): %1 count ")
                                           .arg(QLatin1String(categories[c].parameter)) + QString::number(list.size());
        for (const CNotification &notification : list)
            addBlocks(c, notification, textDetails, plainLabel, actionTime);
    }
    bool haveBlocks = false;
    // An outer map gains a key only when addBlocks() appends a text, so not empty means at least
    // one block. It does not promise a mail: compose() may still skip each receiver for want of an
    // address.
    for (const Blocks &b : m_blocks)
        haveBlocks = haveBlocks || !b.isEmpty();
    return haveBlocks;
}

// Adds one text and one action for each receiver of the notification. Both go into the same
// MailBlocks, which keeps the two lists equally long and in the same order.
void NotificationComposer::addBlocks(int category, const CNotification &notification, TextDetails &textDetails,
                                     const QString &plainLabel, const QDateTime &actionTime)
{
    const QStringList accounts = notification.messageAccounts();
    // Just the first account counts. Notifications without one are gathered under the empty
    // account name.
    const QString account = accounts.isEmpty() ? QString() : accounts.first();
    PROCESSOR_DEBUG().noquote() << QStringLiteral("MessagingProcessor::sendNotificationsMail(): next %1 account=")
                                       .arg(QLatin1String(categories[category].logName)) + account;
    const QVariantMap docData = notification.docData();
    const QString sourceName = docData.value(QStringLiteral("_SOURCE_NAME")).toString();
    const QString sourceId = docData.value(QStringLiteral("_SOURCE_ID")).toString();
    for (const QString &receiverId : notification.receivers()) {
        // An id missing from the index gives a default-made user. Its blocks are still stored
        // under the id, and compose() later skips the receiver if the user's address map is empty.
        const MessengerUserInfo user = m_index.value(receiverId);
        const QString lang = user.userLang();
        PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendNotificationsMail(): next receiver=" + receiverId + ", lang=" + lang;
        QString label;
        QString subject = notification.messageSubject();
        QString body = notification.messageBody();
        // Without a language the subject and body stay as the notification has them, with the
        // label translated for the application; otherwise all three follow the receiver's
        // language.
        if (lang.isEmpty()) {
            label = plainLabel;
        } else {
            label = m_translate(lang,
                                //: "Subject: "
                                QT_TRANSLATE_NOOP("MessagingProcessor", "Zadeva: "));
            subject = LocalizedString(subject, notification.messageSubjectTranslations()).tr(lang);
            body = LocalizedString(body, notification.messageBodyTranslations()).tr(lang);
        }
        // operator[] creates the missing levels, and later blocks with the same three keys join
        // the same mail. Two warnings for one receiver and account give two texts, two actions and
        // one mail.
        MailBlocks &mailBlocks = m_blocks[category][receiverId][account];
        mailBlocks.texts << QStringLiteral("<p><b>") + label + QStringLiteral("</b>") + subject
                                + QStringLiteral("</p>\n") + body + QStringLiteral("\n<hr/>\n");

        CDocumentAction action;
        action.setType(66);
        action.setDocId(notification.docId());
        action.setUserId(user.userId());
        action.setUserName(user.userName());
        action.setSourceName(sourceName);
        action.setSourceId(sourceId);
        action.setActionTime(actionTime);
        CDocumentActionDetails details;
        details.reserve(TextDetails::FieldCount);
        // The details record the subject and body after translation, as this receiver gets them.
        details << textDetails.make(TextDetails::From, m_senderAddress.address())
                << textDetails.make(TextDetails::To, user.email())
                << textDetails.make(TextDetails::Subject, subject)
                << textDetails.make(TextDetails::Body, body)
                << textDetails.make(TextDetails::Account, account);
        action.setDetails(details);
        mailBlocks.actions << action;
    }
}

// Changes nothing in the object: the callback receives each mail with its actions and decides what
// to do with them.
void NotificationComposer::compose(const MailReady &ready) const
{
    for (int c = 0; c < categoryCount; ++c) {
        for (auto receiver = m_blocks[c].cbegin(); receiver != m_blocks[c].cend(); ++receiver) {
            const QString &receiverId = receiver.key();
            const MessengerUserInfo user = m_index.value(receiverId);
            if (c == 2)
                PROCESSOR_DEBUG().noquote() << "MessagingProcessor::sendNotificationsMail(): next user to send=" + receiverId;
            // The whole receiver is skipped for this category, with all accounts, so the actions
            // of those blocks are never handed over either.
            if (user.messagingAddressMap().isEmpty()) {
                qWarning().noquote() << "MessagingProcessor::sendNotificationsMail(): email address not set for user " + receiverId;
                continue;
            }
            for (auto account = receiver->cbegin(); account != receiver->cend(); ++account)
                ready(mail(c, user, account.key(), account.value()), receiverId, account->actions);
        }
    }
}

Message NotificationComposer::mail(int category, const MessengerUserInfo &user, const QString &account,
                                   const MailBlocks &blocks) const
{
    // The count goes in after the translation, since the translated text holds the %1: three
    // alerts give "Število alarmov: 3" where the source text is used.
    const QString countLine = m_translate(user.userLang(), categories[category].countLine).arg(blocks.texts.size());
    // Each text already ends with its own rule, so the blocks are joined without a separator.
    const QString body = QStringLiteral("<p>") + countLine + QStringLiteral("</p><hr/>") + blocks.texts.join(QString());
    const QString plugin = m_pluginForAccount(account);
    Message message;
    message.setId(user.id());
    message.setFrom(m_senderAddress);
    message.setAccount(account);
    // The account selects the plug-in, and the plug-in's name is the key into the receiver's
    // address map, so one receiver can have different addresses for different accounts.
    message.setTo(user.messagingAddressMap().value(plugin).toString(), user.userName());
    message.setSubject(m_translate(user.userLang(), categories[category].subject));
    message.setBody(body);
    message.setPriority(user.priority());
    // Sends the command's connection id along with the mail, so code that later handles the
    // message can read it from the user data.
    message.setUserData(QVariantMap{{QStringLiteral("internalConnectionId"), m_connectionId}});
    return message;
}
