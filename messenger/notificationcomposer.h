#ifndef NOTIFICATIONCOMPOSER_H
#define NOTIFICATIONCOMPOSER_H

#include "cdocumentaction.h"
#include "cplugincommand.h"
#include "mailaddress.h"
#include "message.h"
#include "messengeruserinfo.h"
#include "messengeruserinfolist.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

class CNotification;

// The mails of a "sendNotificationMessages" command: its warnings, alerts and notifications
// gathered into one mail per category, receiver and account, each with the notification
// actions to record once that mail is written.
class NotificationComposer
{
public:
    // A text of the processor's in a receiver's language (empty: the service's language).
    using Translate = std::function<QString(const QString &lang, const char *sourceText)>;
    // The messaging plug-in of an account, whose address of the receiver the mail goes to.
    using PluginForAccount = std::function<QString(const QString &account)>;
    using MailReady = std::function<void(const Message &mail, const QString &receiverId,
                                         const QList<CDocumentAction> &actions)>;

    static constexpr int categoryCount = 3;

    NotificationComposer(const CPluginCommand &command, const MessengerUserInfoList &receivers,
                         const QString &defaultSender, Translate translate, PluginForAccount pluginForAccount);

    // The blocks of every notification for each of its receivers; false when there are none,
    // and then nothing is to be written.
    bool collect();
    // Hands each composed mail over, in category, receiver and account order; a receiver
    // without an address gets none.
    void compose(const MailReady &ready) const;

private:
    // The blocks of one mail and their actions, by receiver and account: a joined key would
    // let receiver "a|b" with account "c" and receiver "a" with account "b|c" share their actions.
    struct MailBlocks
    {
        QStringList texts;
        QList<CDocumentAction> actions;
    };
    using Blocks = QMap<QString, QMap<QString, MailBlocks>>;
    class TextDetails;

    void findSenderAddress(const QString &defaultSender);
    void indexReceivers(const MessengerUserInfoList &receivers);
    void addBlocks(int category, const CNotification &notification, TextDetails &textDetails,
                   const QString &plainLabel, const QDateTime &actionTime);
    Message mail(int category, const MessengerUserInfo &user, const QString &account, const MailBlocks &blocks) const;

    CPluginCommand m_command;
    Translate m_translate;
    PluginForAccount m_pluginForAccount;
    QString m_connectionId;
    MailAddress m_senderAddress;
    QMap<QString, MessengerUserInfo> m_index;
    Blocks m_blocks[categoryCount];
};

#endif
