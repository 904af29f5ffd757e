#ifndef MESSENGERUSERINFO_H
#define MESSENGERUSERINFO_H

#include <QMetaType>
#include <QSharedDataPointer>
#include <QString>
#include <QVariantMap>

class QDebug;
class QDomDocument;
class QDomElement;
class PlainXmlReader;
class QXmlStreamReader;
class QXmlStreamWriter;
class MessengerUserInfoData;

// One user a message is delivered to: who, in which language, whether and where mail goes, and
// how the delivery went. Outside clients build and read it inside their commands, so its XML
// element names and value texts must stay as they are.
class MessengerUserInfo
{
public:
    enum EmailSend : int {
        DontSendEmail = 0,
        OnNotLoggedInSendEmail = 1,
        AlwaysSendEmail = 2,
    };

    MessengerUserInfo();
    MessengerUserInfo(const QString &userId, const QString &email, int emailSend, int priority,
                      bool replacement);
    MessengerUserInfo(const QString &userId, const QVariantMap &addresses, int emailSend, int priority,
                      bool replacement);
    MessengerUserInfo(const MessengerUserInfo &other);
    MessengerUserInfo &operator=(const MessengerUserInfo &other);
    ~MessengerUserInfo();

    QString id() const;
    void setId(const QString &id);
    QString userId() const;
    void setUserId(const QString &userId);
    QString userName() const;
    void setUserName(const QString &userName);
    QString userLang() const;
    void setUserLang(const QString &userLang);
    int emailSend() const;
    void setEmailSend(int emailSend);
    QString email() const;
    void setEmail(const QString &email);
    QVariantMap messagingAddressMap() const;
    void setMessaginAddress(const QVariantMap &addresses);
    int notificationStatus() const;
    void setNotificationStatus(int status);
    int mailStatus() const;
    void setMailStatus(int status);
    int priority() const;
    void setPriority(int priority);
    bool replacement() const;
    void setReplacement(bool replacement);

    // Merging a user named twice: the smallest priority wins, but an unset 0 never blocks.
    void maxPriority(int priority);
    // Merging a user named twice: the strongest mail wish wins.
    void setMaxEmailSend(int emailSend);

    // Only who and where mail goes count; names, languages and statuses do not.
    bool operator==(const MessengerUserInfo &other) const;
    bool operator!=(const MessengerUserInfo &other) const { return !(*this == other); }

    static void save(QDomDocument &doc, QDomElement &element, const QVariant &value);
    static QVariant load(const QDomElement &element);
    static void saveStream(QXmlStreamWriter &writer, const QVariant &value);
    static QVariant loadStream(QXmlStreamReader &reader);
    static QVariant loadPlain(PlainXmlReader &reader);

private:
    static void registerOnce();
    QSharedDataPointer<MessengerUserInfoData> d;
};

uint qHash(const MessengerUserInfo &info, uint seed = 0);
QDebug operator<<(QDebug dbg, const MessengerUserInfo &info);

Q_DECLARE_METATYPE(MessengerUserInfo)

#endif
