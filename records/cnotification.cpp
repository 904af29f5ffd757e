/*
 * Holds one notification and offers it in two forms, as a database row and as an XML record. The
 * row side works by column name through properties, property and setProperty. The XML side
 * collects the values with fields and puts them back with setField. Each side has its own name
 * list, whose positions are the case numbers of its switch statements, and the two lists differ in
 * content and order. The default constructor registers the type for the XML side.
 */
#include "cnotification.h"

#include "recordxml.h"
#include "variant.h"

#include <QHash>
#include <QSharedData>
#include <QtDebug>

// Fields without an initialiser start empty or, for the time, invalid.
class CNotificationData : public QSharedData
{
public:
    QString id;
    QString docId;
    QString userId;
    QDateTime notificationTime;
    // A column but not an XML element, so a notification loaded from XML has it empty.
    QString docType;
    QByteArray message;
    int notificationType = 0;
    // In neither name list: it is reached through its getter and setter, and loading from XML
    // leaves it 0.
    int archived = 0;
    QStringList messageAccounts;
    QString messageSubject;
    QVariantList messageSubjectTranslations;
    QString messageBody;
    QVariantList messageBodyTranslations;
    QStringList receivers;
    QVariantMap docData;
};

namespace {

// The order is shared with the switches in property and setProperty, so a new column belongs at
// the end, with a case in both.
const QStringList &columnNames()
{
    static const QStringList names{"id", "docid", "userid", "notification_time", "doc_type", "message",
                                   "notification_type"};
    return names;
}

// Positions differ from the column list: "message" is 4 here but 5 there, because "doc_type" is
// absent. A name added here needs a case in setField and an entry in fields.
const QStringList &elementNames()
{
    static const QStringList names{"id", "docid", "userid", "notification_time", "message", "notification_type",
                                   "message_accounts", "email_subject", "email_subject_translations", "email_body",
                                   "email_body_translations", "receivers", "docData"};
    return names;
}

// The message travels as text, cut at the first zero byte as a C string would be.
QString messageText(const QByteArray &message)
{
    // Keeps a null message apart from an empty one, which goes on to become an empty string.
    if (message.isNull())
        return QString();
    const int zero = message.indexOf('\0');
    // For the bytes "ab", zero, "cd" the zero is found at 2 and "ab" is returned; without a zero
    // byte the whole message is decoded.
    return QString::fromUtf8(zero < 0 ? message : message.left(zero));
}

// The keys must be spelled as in elementNames, or setField would not recognise them when the
// record is read back.
RecordXml::Fields fields(const CNotification &n)
{
    return {
        {"id", n.id()},
        {"docid", n.docId()},
        {"userid", n.userId()},
        {"notification_time", n.notificationTime()},
        {"message", messageText(n.message())},
        {"notification_type", n.notificationType()},
        {"message_accounts", n.messageAccounts()},
        {"email_subject", n.messageSubject()},
        {"email_subject_translations", n.messageSubjectTranslations()},
        {"email_body", n.messageBody()},
        {"email_body_translations", n.messageBodyTranslations()},
        {"receivers", n.receivers()},
        {"docData", n.docData()},
    };
}

// Each value is converted to the field's type, so text that is no number gives notification type
// 0. A name outside the list has index -1 and changes nothing.
void setField(CNotification &n, const QString &name, const QVariant &v)
{
    switch (elementNames().indexOf(name)) {
    case 0: n.setId(v.toString()); break;
    case 1: n.setDocId(v.toString()); break;
    case 2: n.setUserId(v.toString()); break;
    case 3: n.setNotificationTime(v.toDateTime()); break;
    // Reverses messageText by encoding as UTF-8; whatever followed a zero byte was not written and
    // does not come back.
    case 4: n.setMessage(v.toString().toUtf8()); break;
    case 5: n.setNotificationType(v.toInt()); break;
    case 6: n.setMessageAccounts(v.toStringList()); break;
    case 7: n.setMessageSubject(v.toString()); break;
    case 8: n.setMessageSubjectTranslations(v.toList()); break;
    case 9: n.setMessageBody(v.toString()); break;
    case 10: n.setMessageBodyTranslations(v.toList()); break;
    case 11: n.setReceivers(v.toStringList()); break;
    case 12: n.setDocData(v.toMap()); break;
    default: break;
    }
}

} // namespace

// Constructing a CNotification inside the initialiser would call this method again and re-enter
// the static's initialisation, which is undefined behaviour.
void CNotification::registerOnce()
{
    // A function-local static is initialised once, also when threads race to the first use.
    static const bool registered = [] {
        RecordXml::registerType<CNotification>("CNotification");
        return true;
    }();
    Q_UNUSED(registered)
}

CNotification::CNotification()
    : d(new CNotificationData)
{
    registerOnce();
}

CNotification::CNotification(const CNotification &other) = default;
CNotification &CNotification::operator=(const CNotification &other) = default;
CNotification::~CNotification() = default;

QString CNotification::tableName() const
{
    return QStringLiteral("quv_notifications");
}

// The names that property and setProperty answer to, in the order of their case numbers.
QStringList CNotification::properties() const
{
    return columnNames();
}

// Names must match exactly, so "docid" is found and "docId" is not. An unknown name leaves the
// notification as it was, logs a warning and returns false.
bool CNotification::setProperty(const char *name, const QVariant &value)
{
    switch (columnNames().indexOf(QLatin1String(name))) {
    case 0: setId(value.toString()); return true;
    case 1: setDocId(value.toString()); return true;
    case 2: setUserId(value.toString()); return true;
    case 3: setNotificationTime(value.toDateTime()); return true;
    case 4: setDocType(value.toString()); return true;
    // Takes the raw bytes, zero bytes included, unlike the XML route, which passes through text.
    case 5: setMessage(value.toByteArray()); return true;
    case 6: setNotificationType(value.toInt()); return true;
    default:
        // A null name acts as an empty one and ends up here; the replacement is needed because %s
        // must not be given a null pointer.
        qWarning("CNotification::setProperty(): no property '%s'", name ? name : "");
        return false;
    }
}

// An unknown name logs a warning and gives an invalid QVariant, while a known field that is empty
// still gives a valid one.
QVariant CNotification::property(const char *name) const
{
    switch (columnNames().indexOf(QLatin1String(name))) {
    case 0: return d->id;
    case 1: return d->docId;
    case 2: return d->userId;
    case 3: return d->notificationTime;
    case 4: return d->docType;
    case 5: return d->message;
    case 6: return d->notificationType;
    default:
        qWarning("CNotification::property(): no property '%s'", name ? name : "");
        return QVariant();
    }
}

QString CNotification::id() const { return d->id; }
void CNotification::setId(const QString &id) { d->id = id; }
QString CNotification::docId() const { return d->docId; }
void CNotification::setDocId(const QString &docId) { d->docId = docId; }
QString CNotification::userId() const { return d->userId; }
void CNotification::setUserId(const QString &userId) { d->userId = userId; }
QDateTime CNotification::notificationTime() const { return d->notificationTime; }
void CNotification::setNotificationTime(const QDateTime &time) { d->notificationTime = time; }
QString CNotification::docType() const { return d->docType; }
void CNotification::setDocType(const QString &docType) { d->docType = docType; }
QByteArray CNotification::message() const { return d->message; }
void CNotification::setMessage(const QByteArray &message) { d->message = message; }
int CNotification::notificationType() const { return d->notificationType; }
void CNotification::setNotificationType(int type) { d->notificationType = type; }
int CNotification::archived() const { return d->archived; }
void CNotification::setArchived(int archived) { d->archived = archived; }
QStringList CNotification::messageAccounts() const { return d->messageAccounts; }
void CNotification::setMessageAccounts(const QStringList &accounts) { d->messageAccounts = accounts; }
QString CNotification::messageSubject() const { return d->messageSubject; }
// Replaces the source text alone and leaves the translations; the LocalizedString overload
// replaces both.
void CNotification::setMessageSubject(const QString &subject) { d->messageSubject = subject; }
QVariantList CNotification::messageSubjectTranslations() const { return d->messageSubjectTranslations; }
void CNotification::setMessageSubjectTranslations(const QVariantList &t) { d->messageSubjectTranslations = t; }
QString CNotification::messageBody() const { return d->messageBody; }
// As with the subject, the translations stay until they are set themselves or through the
// LocalizedString overload.
void CNotification::setMessageBody(const QString &body) { d->messageBody = body; }
QVariantList CNotification::messageBodyTranslations() const { return d->messageBodyTranslations; }
void CNotification::setMessageBodyTranslations(const QVariantList &t) { d->messageBodyTranslations = t; }
QStringList CNotification::receivers() const { return d->receivers; }
void CNotification::setReceivers(const QStringList &receivers) { d->receivers = receivers; }
QVariantMap CNotification::docData() const { return d->docData; }
void CNotification::setDocData(const QVariantMap &data) { d->docData = data; }

// Sets text and translations together, so none of the former subject's translations remain.
void CNotification::setMessageSubject(const LocalizedString &subject)
{
    d->messageSubject = subject.source();
    d->messageSubjectTranslations = subject.translations();
}

void CNotification::setMessageBody(const LocalizedString &body)
{
    d->messageBody = body.source();
    d->messageBodyTranslations = body.translations();
}

// Put together on each call from the two stored parts, so it reflects whichever setter ran last.
LocalizedString CNotification::messageSubjectLoc() const
{
    return LocalizedString(d->messageSubject, d->messageSubjectTranslations);
}

LocalizedString CNotification::messageBodyLoc() const
{
    return LocalizedString(d->messageBody, d->messageBodyTranslations);
}

void CNotification::save(QDomDocument &doc, QDomElement &element, const QVariant &value)
{
    RecordXml::writeDom(doc, element, fields(RecordXml::valueOr<CNotification>(value)));
}

void CNotification::saveStream(QXmlStreamWriter &writer, const QVariant &value)
{
    RecordXml::writeStream(writer, fields(RecordXml::valueOr<CNotification>(value)));
}

QVariant CNotification::load(const QDomElement &element)
{
    // Starts from a default notification, so a field for which setField is not called keeps its
    // initial value.
    CNotification n;
    RecordXml::readDom(element, elementNames(), [&n](const QString &name, const QVariant &v) { setField(n, name, v); });
    return QVariant::fromValue(n);
}

// Hands setField over directly; its signature is therefore part of what readRecord expects, here
// and in loadPlain.
QVariant CNotification::loadStream(QXmlStreamReader &reader)
{
    return RecordXml::readRecord(reader, elementNames(), setField);
}

QVariant CNotification::loadPlain(PlainXmlReader &reader)
{
    return RecordXml::readRecord(reader, elementNames(), setField);
}

// Hashes what dataAddress() returns and not the id or other fields. Equality must fit this, since
// QHash and QSet rely on equal keys having equal hashes.
uint qHash(const CNotification &notification, uint seed)
{
    return qHash(notification.dataAddress(), seed);
}
