/*
 * Keeps what is known of one message receiver (identity, mail wish, addresses, statuses, priority)
 * and turns it into an XML record and back. Both writers take their content from fields(), and the
 * three readers pass what they find to setField(), so a new element needs a name in
 * elementNames(), a case in setField() and an entry in fields(). The constructors other than the
 * copy constructor run through the default one, which registers the type with RecordXml. Two merge
 * methods, maxPriority() and setMaxEmailSend(), change a value only in one direction. Equality and
 * hash look at user id, mail address and mail wish alone.
 */
#include "messengeruserinfo.h"
#include "messengeruserinfo_p.h"

#include "recordxml.h"
#include "variant.h"

#include <QHash>
#include <QtDebug>

namespace {

// The wire names of the mail wishes, by value.
const QStringList &emailSendNames()
{
    // The position is the stored number, used in both directions: 2 is written as
    // "AlwaysSendEmail" and read back as 2. Reordering the list would change the meaning of
    // numbers that arrive through "flags", and the ranking in setMaxEmailSend().
    static const QStringList names{"DontSendEmail", "OnNotLoggedInSendEmail", "AlwaysSendEmail"};
    return names;
}

// "flags" is what older clients still send in place of "email_send".
const QStringList &elementNames()
{
    // The position of a name is its case number in setField(): "priority" stands at 9 and is
    // handled by case 9. Add new names at the end, or renumber the cases with them.
    static const QStringList names{"id", "user_id", "user_name", "user_lang", "email_send", "email", "addresses",
                                   "notification_status", "mail_status", "priority", "replacement", "flags"};
    return names;
}

RecordXml::Fields fields(const MessengerUserInfo &u)
{
    RecordXml::Fields f{
        {"id", u.id()},
        {"user_id", u.userId()},
        {"user_name", u.userName()},
        {"user_lang", u.userLang()},
    };
    // "flags" and setEmailSend() can store any number, so the range is checked before the list is
    // indexed. With a value such as 5 the element is left out.
    if (u.emailSend() >= 0 && u.emailSend() < emailSendNames().size())
        f.append({"email_send", emailSendNames().at(u.emailSend())});
    if (!u.email().isEmpty())
        f.append({"email", u.email()});
    if (!u.messagingAddressMap().isEmpty())
        f.append({"addresses", u.messagingAddressMap()});
    // Both statuses and the priority are written even when they are 0, unlike the optional
    // elements around them.
    f.append({"notification_status", u.notificationStatus()});
    f.append({"mail_status", u.mailStatus()});
    f.append({"priority", u.priority()});
    if (u.replacement())
        f.append({"replacement", true});
    return f;
}

void setField(MessengerUserInfo &u, const QString &name, const QVariant &v)
{
    switch (elementNames().indexOf(name)) {
    case 0: u.setId(v.toString()); break;
    case 1: u.setUserId(v.toString()); break;
    case 2: u.setUserName(v.toString()); break;
    case 3: u.setUserLang(v.toString()); break;
    case 4: {
        // Exact names only; anything else, the first name included, is no mail.
        const int index = emailSendNames().indexOf(v.toString());
        // An unknown name gives index -1, which must not be stored as a mail wish.
        u.setEmailSend(index > 0 ? index : MessengerUserInfo::DontSendEmail);
        break;
    }
    case 5: u.setEmail(v.toString()); break;
    case 6: u.setMessaginAddress(v.toMap()); break;
    case 7: u.setNotificationStatus(v.toInt()); break;
    case 8: u.setMailStatus(v.toInt()); break;
    case 9: u.setPriority(v.toInt()); break;
    case 10: u.setReplacement(v.toBool()); break;
    // Here the wish comes as a number and is stored as it is, without the name lookup of case 4.
    case 11: u.setEmailSend(v.toInt()); break;
    // indexOf() gives -1 for a name not in the list, which ends here and changes nothing.
    default: break;
    }
}

} // namespace

void MessengerUserInfo::registerOnce()
{
    // A function-local static is initialised once, also when threads race to the first use.
    static const bool registered = [] {
        RecordXml::registerType<MessengerUserInfo>("MessengerUserInfo");
        return true;
    }();
    Q_UNUSED(registered)
}

MessengerUserInfo::MessengerUserInfo()
    : d(new MessengerUserInfoData)
{
    // The other value constructors delegate to this one, so creating the first object is enough to
    // register the type.
    registerOnce();
}

MessengerUserInfo::MessengerUserInfo(const QString &userId, const QString &email, int emailSend, int priority,
                                     bool replacement)
    : MessengerUserInfo()
{
    d->userId = userId;
    d->email = email;
    d->emailSend = emailSend;
    d->priority = priority;
    d->replacement = replacement;
}

// The single mail address stays empty here, so fields() writes "addresses" but no "email" for such
// an object.
MessengerUserInfo::MessengerUserInfo(const QString &userId, const QVariantMap &addresses, int emailSend,
                                     int priority, bool replacement)
    : MessengerUserInfo(userId, QString(), emailSend, priority, replacement)
{
    d->addresses = addresses;
}

MessengerUserInfo::MessengerUserInfo(const MessengerUserInfo &other) = default;
MessengerUserInfo &MessengerUserInfo::operator=(const MessengerUserInfo &other) = default;
MessengerUserInfo::~MessengerUserInfo() = default;

QString MessengerUserInfo::id() const { return d->id; }
void MessengerUserInfo::setId(const QString &id) { d->id = id; }
QString MessengerUserInfo::userId() const { return d->userId; }
void MessengerUserInfo::setUserId(const QString &userId) { d->userId = userId; }
QString MessengerUserInfo::userName() const { return d->userName; }
void MessengerUserInfo::setUserName(const QString &userName) { d->userName = userName; }
QString MessengerUserInfo::userLang() const { return d->userLang; }
void MessengerUserInfo::setUserLang(const QString &userLang) { d->userLang = userLang; }
int MessengerUserInfo::emailSend() const { return d->emailSend; }
void MessengerUserInfo::setEmailSend(int emailSend) { d->emailSend = emailSend; }
QString MessengerUserInfo::email() const { return d->email; }
void MessengerUserInfo::setEmail(const QString &email) { d->email = email; }
QVariantMap MessengerUserInfo::messagingAddressMap() const { return d->addresses; }
void MessengerUserInfo::setMessaginAddress(const QVariantMap &addresses) { d->addresses = addresses; }
int MessengerUserInfo::notificationStatus() const { return d->notificationStatus; }
void MessengerUserInfo::setNotificationStatus(int status) { d->notificationStatus = status; }
int MessengerUserInfo::mailStatus() const { return d->mailStatus; }
void MessengerUserInfo::setMailStatus(int status) { d->mailStatus = status; }
int MessengerUserInfo::priority() const { return d->priority; }
void MessengerUserInfo::setPriority(int priority) { d->priority = priority; }
bool MessengerUserInfo::replacement() const { return d->replacement; }
void MessengerUserInfo::setReplacement(bool replacement) { d->replacement = replacement; }

// The smaller number wins, and 0 counts as not yet set. Starting at 0, calls with 5, 2 and 4 leave
// 5, then 2, then 2.
void MessengerUserInfo::maxPriority(int priority)
{
    if (d->priority == 0 || priority < d->priority)
        d->priority = priority;
}

// Raises the mail wish and never lowers it: 1 followed by 2 gives 2, and a later 0 keeps the 2.
void MessengerUserInfo::setMaxEmailSend(int emailSend)
{
    if (emailSend > d->emailSend)
        d->emailSend = emailSend;
}

// Name, language, address map, statuses and priority are not compared, so two objects that differ
// only in their address map are equal.
bool MessengerUserInfo::operator==(const MessengerUserInfo &other) const
{
    return d->userId == other.d->userId && d->emailSend == other.d->emailSend && d->email == other.d->email;
}

// Uses exactly the fields operator== compares, so equal objects get equal hashes; change the two
// together. An object used as a hash key must not have these fields altered. The seed is ignored.
uint qHash(const MessengerUserInfo &info, uint)
{
    return qHash(info.userId(), 0) + qHash(info.email(), 0) + uint(info.emailSend());
}

QDebug operator<<(QDebug dbg, const MessengerUserInfo &info)
{
    // Puts the caller's stream settings back on return, so nospace() affects this output only.
    QDebugStateSaver saver(dbg);
    dbg.nospace() << "MessengerUserInfo(" << info.id() << "," << info.userId() << "," << info.emailSend() << ","
                  << info.email() << "," << info.notificationStatus() << "," << info.mailStatus() << ")";
    return dbg;
}

void MessengerUserInfo::save(QDomDocument &doc, QDomElement &element, const QVariant &value)
{
    RecordXml::writeDom(doc, element, fields(RecordXml::valueOr<MessengerUserInfo>(value)));
}

void MessengerUserInfo::saveStream(QXmlStreamWriter &writer, const QVariant &value)
{
    RecordXml::writeStream(writer, fields(RecordXml::valueOr<MessengerUserInfo>(value)));
}

QVariant MessengerUserInfo::load(const QDomElement &element)
{
    MessengerUserInfo u;
    RecordXml::readDom(element, elementNames(), [&u](const QString &name, const QVariant &v) { setField(u, name, v); });
    return QVariant::fromValue(u);
}

QVariant MessengerUserInfo::loadStream(QXmlStreamReader &reader)
{
    // setField() is handed over directly, as readRecord() makes the record itself, while load()
    // fills its own object through a lambda.
    return RecordXml::readRecord(reader, elementNames(), setField);
}

QVariant MessengerUserInfo::loadPlain(PlainXmlReader &reader)
{
    return RecordXml::readRecord(reader, elementNames(), setField);
}
