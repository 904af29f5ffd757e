/*
 * Implements one audit-log entry about a document: its payload, access by column name, and
 * conversion to a map and to and from XML. Copies share a reference-counted payload behind d. Two
 * name lists steer access by name: column names serve setProperty() and property(), element names
 * serve setField(), and the case numbers are positions in those lists. XML is written from save()
 * or saveStream() by way of fields(), and read back through setField() and the public setters, so
 * the length cut in setData() applies there too.
 */
#include "cdocumentaction.h"

#include "recordxml.h"

#include <QCoreApplication>
#include <QHash>
#include <QPointer>
#include <QSharedData>
#include <QUuid>
#include <QtDebug>

#include <algorithm>

// The payload that copies of an action share; QSharedData supplies the reference count. Only part
// of it is stored: a member needs an entry in the name lists and their switches to take part in
// columns or XML.
class CDocumentActionData : public QSharedData
{
public:
    int type = 0;
    QString id;
    QString docId;
    QString packageId;
    QDateTime actionTime;
    QString userId;
    QString userName;
    QString data;
    // The authorizer is available as two columns, but toMap() and the XML leave it out.
    QString authorizerUserId;
    QString authorizerUserName;
    // Known neither as a column nor as an XML element, like the notification settings below; it
    // lives only as long as the payload.
    QVariantMap docData;
    QStringList notifyUsers;
    // Kept apart from the plain list above. The two setNotifyUsers() overloads each fill their own
    // member and leave the other as it is.
    QVariantMap notifyUsersMap;
    bool forceNotifyAllUsers = false;
    bool skipNotifyAccessUsers = false;
    QMap<int, QVariantMap> subActionNotifyUsers;
    QString sourceId;
    QString sourceName;
    CDocumentActionDetails details;
    QVariant userData;
    bool allowMuteWorkplaces = false;
    // Not owned. QPointer turns null when the object is destroyed, so doc() can return null even
    // after setDoc().
    QPointer<QObject> doc;
    QString shardId;
    bool stealth = false;
};

namespace {

// Index = type number; the names are also the translation sources of the captions.
const char *const typeNames[CDocumentAction::TypeCount + 1] = {
    nullptr,
    QT_TRANSLATE_NOOP("CDocumentAction", "FORWARDED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "SIGNED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "INITIALED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "REJECTED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "REVOKED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "LIQUIDATED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "TO_SHARED_FOLDER"),
    QT_TRANSLATE_NOOP("CDocumentAction", "NEW"),
    QT_TRANSLATE_NOOP("CDocumentAction", "TO_OUTBOX"),
    QT_TRANSLATE_NOOP("CDocumentAction", "RETURNED_TO_DRAFTS"),
    QT_TRANSLATE_NOOP("CDocumentAction", "SENT"),
    QT_TRANSLATE_NOOP("CDocumentAction", "RECEIVED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "SIGNATURE_REMOVED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "INITIAL_REMOVED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "ARCHIVED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "TAKEN_FROM_ARCHIVE"),
    QT_TRANSLATE_NOOP("CDocumentAction", "DESTROYED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "RETURNED_TO_OUTBOX"),
    QT_TRANSLATE_NOOP("CDocumentAction", "PUBLISHED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "OPENED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "CLASSIFIED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "RECLASSIFIED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "DATA_CHANGED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "PRINTED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "PUBLISHING_CANCELED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "CHANGE_IN_GROUPS"),
    QT_TRANSLATE_NOOP("CDocumentAction", "NEW_VERSION"),
    QT_TRANSLATE_NOOP("CDocumentAction", "LIQUIDATION_REMOVED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "ACCESS_GRANTED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "ACCESS_REVOKED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "METADATA_CHANGED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "COMMENT_ADDED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "COMMENT_CHANGED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "COMMENT_REMOVED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "ATTACHEMENT_ADDED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "ATTACHEMENT_CHANGED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "ATTACHEMENT_REMOVED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "TAKEN"),
    QT_TRANSLATE_NOOP("CDocumentAction", "EXTERN_STATUS_CHANGED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "FILED_TO_CASE"),
    QT_TRANSLATE_NOOP("CDocumentAction", "REMOVED_FROM_CASE"),
    QT_TRANSLATE_NOOP("CDocumentAction", "INSERTED_CONTENT"),
    QT_TRANSLATE_NOOP("CDocumentAction", "CONTENT_REMOVED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "EXPORTED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "MANUALLY_SENT_VIA_EMAIL"),
    QT_TRANSLATE_NOOP("CDocumentAction", "ACCESS_TRANSFER"),
    QT_TRANSLATE_NOOP("CDocumentAction", "FORWARDED_BATCH"),
    QT_TRANSLATE_NOOP("CDocumentAction", "RECEIVING_BATCH"),
    QT_TRANSLATE_NOOP("CDocumentAction", "TAKEN_FROM_USER"),
    QT_TRANSLATE_NOOP("CDocumentAction", "CONFIRMED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "PREPARED_ANSWER"),
    QT_TRANSLATE_NOOP("CDocumentAction", "STATUS_CHANGED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "TEMPLATE_CHANGE"),
    QT_TRANSLATE_NOOP("CDocumentAction", "CANCEL_VERSION"),
    QT_TRANSLATE_NOOP("CDocumentAction", "DIVIDED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "TRANSFER"),
    QT_TRANSLATE_NOOP("CDocumentAction", "FORMAT_CONVERSION"),
    QT_TRANSLATE_NOOP("CDocumentAction", "ACCESS_VIA_API"),
    QT_TRANSLATE_NOOP("CDocumentAction", "DESTROY_CANCELLATION"),
    QT_TRANSLATE_NOOP("CDocumentAction", "CONNECTED_CONTENT"),
    QT_TRANSLATE_NOOP("CDocumentAction", "DISCONNECTED_CONTENT"),
    QT_TRANSLATE_NOOP("CDocumentAction", "SOURCE_CONTENT_CHANGE"),
    QT_TRANSLATE_NOOP("CDocumentAction", "RULE_EXECUTED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "GUARD_RULES_SKIPPED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "RETURNED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "USERS_NOTIFIED"),
    QT_TRANSLATE_NOOP("CDocumentAction", "CUSTOM_ACTION"),
};

const QStringList &columnNames()
{
    // The order is a contract with setProperty() and property(), where "id" is case 0 and
    // "authorizerusername" is case 11. Inserting a name in the middle shifts the cases after it in
    // both.
    static const QStringList names{"id", "docid", "packageid", "action_time", "type", "userid", "username",
                                   "data", "sourceid", "sourcename", "authorizeruserid", "authorizerusername"};
    return names;
}

const QStringList &elementNames()
{
    // The positions match the cases in setField(). They differ from the column positions: the type
    // is 1 here and 4 there.
    static const QStringList names{"Id", "Type", "DocId", "PackageId", "ActionTime", "UserId",
                                   "UserName", "Data", "SourceId", "SourceName", "Details"};
    return names;
}

// The first 255 characters; a character pair is not split at the cut, so the text stays valid.
QString cutData(const QString &text)
{
    if (text.size() <= CDocumentAction::MaxDataLength)
        return text;
    // Counts UTF-16 units. With a limit of 255, a text of 300 units whose units 254 and 255 (from
    // 0) form a pair is cut to 254 units.
    int keep = CDocumentAction::MaxDataLength;
    // Reading at(keep) stays in range because the text is longer than the limit at this point.
    if (text.at(keep - 1).isHighSurrogate() && text.at(keep).isLowSurrogate())
        --keep;
    return text.left(keep);
}

// Builds the element list that both XML writers use, so their output has the same elements in the
// same order. A new element belongs here, in elementNames() and in setField().
RecordXml::Fields fields(const CDocumentAction &a)
{
    RecordXml::Fields f{
        {"Id", a.id()},
        {"Type", a.type()},
        {"DocId", a.docId()},
    };
    // Optional parts are left out when empty; on reading, a missing element leaves the default,
    // which is empty too.
    if (!a.packageId().isEmpty())
        f.append({"PackageId", a.packageId()});
    f.append({"ActionTime", a.actionTime()});
    f.append({"UserId", a.userId()});
    f.append({"UserName", a.userName()});
    if (!a.data().isEmpty())
        f.append({"Data", a.data()});
    if (!a.sourceId().isEmpty())
        f.append({"SourceId", a.sourceId()});
    if (!a.sourceName().isEmpty())
        f.append({"SourceName", a.sourceName()});
    // The detail list travels inside a variant as its own type, and setField() unpacks it again.
    if (a.detailsCount() > 0)
        f.append({"Details", QVariant::fromValue(a.details())});
    return f;
}

void setField(CDocumentAction &a, const QString &name, const QVariant &v)
{
    // An unknown name gives -1 and lands in the default branch, so it is skipped silently.
    switch (elementNames().indexOf(name)) {
    case 0: a.setId(v.toString()); break;
    // Text that is no number becomes type 0, for which typeString() has no caption.
    case 1: a.setType(v.toInt()); break;
    case 2: a.setDocId(v.toString()); break;
    case 3: a.setPackageId(v.toString()); break;
    case 4: a.setActionTime(v.toDateTime()); break;
    case 5: a.setUserId(v.toString()); break;
    case 6: a.setUserName(v.toString()); break;
    // Uses the setter rather than the payload, so overlong text from XML is cut as well.
    case 7: a.setData(v.toString()); break;
    case 8: a.setSourceId(v.toString()); break;
    case 9: a.setSourceName(v.toString()); break;
    case 10: a.setDetails(RecordXml::valueOr<CDocumentActionDetails>(v)); break;
    default: break;
    }
}

} // namespace

void CDocumentAction::registerOnce()
{
    // A function-local static is initialised once, also when threads race to the first use.
    static const bool registered = [] {
        RecordXml::registerType<CDocumentAction>("CDocumentAction");
        CDocumentActionDetails(); // registers the detail list and the detail
        return true;
    }();
    Q_UNUSED(registered)
}

CDocumentAction::CDocumentAction()
    : d(new CDocumentActionData)
{
    // The constructors taking a type delegate here, directly or through one another, so they
    // register too; copying needs an action that already exists.
    registerOnce();
}

CDocumentAction::CDocumentAction(int type)
    : CDocumentAction()
{
    d->type = type;
}

CDocumentAction::CDocumentAction(const QString &docId, const QDateTime &actionTime, int type, const QString &userId)
    : CDocumentAction(type)
{
    d->docId = docId;
    d->actionTime = actionTime;
    d->userId = userId;
}

CDocumentAction::CDocumentAction(const CDocumentAction &other)
    : CObjectLight(other)
    , d(other.d)
{
    // The state is kept by the base object and not in the shared payload, so sharing d does not
    // carry it over.
    setState(other.state());
}

CDocumentAction &CDocumentAction::operator=(const CDocumentAction &other) = default;
CDocumentAction::~CDocumentAction() = default;

uint qHash(const CDocumentAction &action, uint seed)
{
    // Hashes the address of the payload, not its content: copies that share it hash alike, while
    // two actions built separately with equal fields normally do not.
    return qHash(action.d.constData(), seed);
}

QString CDocumentAction::tableName() const
{
    return QStringLiteral("quv_audit_log");
}

QStringList CDocumentAction::properties() const
{
    // The column names, in the same order that the property switches use.
    return columnNames();
}

QVariantMap CDocumentAction::toMap() const
{
    // Uses the XML element names as keys, not the column names. These six are present even when
    // empty; the others appear only when they hold something, so a reader must allow for missing
    // keys.
    QVariantMap map{
        {"Id", d->id}, {"Type", d->type}, {"DocId", d->docId}, {"ActionTime", d->actionTime},
        {"UserId", d->userId}, {"UserName", d->userName},
    };
    if (!d->packageId.isEmpty())
        map.insert(QStringLiteral("PackageId"), d->packageId);
    if (!d->data.isEmpty())
        map.insert(QStringLiteral("Data"), d->data);
    if (!d->sourceId.isEmpty())
        map.insert(QStringLiteral("SourceId"), d->sourceId);
    if (!d->sourceName.isEmpty())
        map.insert(QStringLiteral("SourceName"), d->sourceName);
    // Converted to a plain variant list, unlike in fields(), which keeps the typed list.
    if (!d->details.isEmpty())
        map.insert(QStringLiteral("Details"), d->details.toList());
    return map;
}

bool CDocumentAction::setProperty(const char *name, const QVariant &value)
{
    // A null name is looked up as an empty string, matches no column and ends in the default
    // branch.
    switch (columnNames().indexOf(QLatin1String(name ? name : ""))) {
    case 0: setId(value.toString()); break;
    case 1: setDocId(value.toString()); break;
    case 2: setPackageId(value.toString()); break;
    case 3: setActionTime(value.toDateTime()); break;
    case 4: setType(value.toInt()); break;
    case 5: setUserId(value.toString()); break;
    case 6: setUserName(value.toString()); break;
    // Goes through setData(), so a value set by column name is cut to the maximum length too.
    case 7: setData(value.toString()); break;
    case 8: setSourceId(value.toString()); break;
    case 9: setSourceName(value.toString()); break;
    case 10: setAuthorizerUserId(value.toString()); break;
    case 11: setAuthorizerUserName(value.toString()); break;
    default:
        // The shard tag is no column and is missing from properties(), so it is recognised only
        // after the column lookup has failed. The null test must come first because qstrcmp() is
        // given the raw name.
        if (name && qstrcmp(name, CDocumentActionDetail::ShardTagProperty) == 0) {
            setShardId(value.toString());
            break;
        }
        qWarning("CDocumentAction::setProperty(): no property '%s'", name ? name : "");
        // Nothing has been changed at this point; the caller learns of the unknown name from the
        // result and the log.
        return false;
    }
    return true;
}

QVariant CDocumentAction::property(const char *name) const
{
    // Mirrors setProperty(): the case numbers are the positions in columnNames().
    switch (columnNames().indexOf(QLatin1String(name ? name : ""))) {
    case 0: return d->id;
    case 1: return d->docId;
    case 2: return d->packageId;
    case 3: return d->actionTime;
    case 4: return d->type;
    case 5: return d->userId;
    case 6: return d->userName;
    case 7: return d->data;
    case 8: return d->sourceId;
    case 9: return d->sourceName;
    case 10: return d->authorizerUserId;
    case 11: return d->authorizerUserName;
    default:
        qWarning("CDocumentAction::property(): no property '%s'", name ? name : "");
        // An invalid variant marks an unknown name, whereas a known but unset column gives a valid
        // variant holding an empty or default value.
        return QVariant();
    }
}

int CDocumentAction::type() const { return d->type; }
void CDocumentAction::setType(int type) { d->type = type; }
QString CDocumentAction::id() const { return d->id; }
void CDocumentAction::setId(const QString &id) { d->id = id; }
QString CDocumentAction::docId() const { return d->docId; }
void CDocumentAction::setDocId(const QString &docId) { d->docId = docId; }
QString CDocumentAction::packageId() const { return d->packageId; }
void CDocumentAction::setPackageId(const QString &packageId) { d->packageId = packageId; }
QDateTime CDocumentAction::actionTime() const { return d->actionTime; }
void CDocumentAction::setActionTime(const QDateTime &actionTime) { d->actionTime = actionTime; }
QString CDocumentAction::userId() const { return d->userId; }
void CDocumentAction::setUserId(const QString &userId) { d->userId = userId; }
QString CDocumentAction::userName() const { return d->userName; }
void CDocumentAction::setUserName(const QString &userName) { d->userName = userName; }
QString CDocumentAction::data() const { return d->data; }
// The one place where the text is shortened. XML reading and setProperty() come through here, so
// the payload does not hold more than the maximum length.
void CDocumentAction::setData(const QString &data) { d->data = cutData(data); }
QString CDocumentAction::authorizerUserId() const { return d->authorizerUserId; }
void CDocumentAction::setAuthorizerUserId(const QString &userId) { d->authorizerUserId = userId; }
QString CDocumentAction::authorizerUserName() const { return d->authorizerUserName; }
void CDocumentAction::setAuthorizerUserName(const QString &userName) { d->authorizerUserName = userName; }
QString CDocumentAction::sourceId() const { return d->sourceId; }
void CDocumentAction::setSourceId(const QString &sourceId) { d->sourceId = sourceId; }
QString CDocumentAction::sourceName() const { return d->sourceName; }
void CDocumentAction::setSourceName(const QString &sourceName) { d->sourceName = sourceName; }
QString CDocumentAction::shardId() const { return d->shardId; }
void CDocumentAction::setShardId(const QString &shardId) { d->shardId = shardId; }

QVariantMap CDocumentAction::docData() const { return d->docData; }
void CDocumentAction::setDocData(const QVariantMap &docData) { d->docData = docData; }
QStringList CDocumentAction::notifyUsers() const { return d->notifyUsers; }
void CDocumentAction::setNotifyUsers(const QStringList &users) { d->notifyUsers = users; }
QVariantMap CDocumentAction::notifyUsersMap() const { return d->notifyUsersMap; }
void CDocumentAction::setNotifyUsers(const QVariantMap &users) { d->notifyUsersMap = users; }
bool CDocumentAction::forceNotifyAllUsers() const { return d->forceNotifyAllUsers; }
void CDocumentAction::setForceNotifyAllUsers(bool force) { d->forceNotifyAllUsers = force; }
bool CDocumentAction::skipNotifyAccessUsers() const { return d->skipNotifyAccessUsers; }
void CDocumentAction::setSkipNotifyAccessUsers(bool skip) { d->skipNotifyAccessUsers = skip; }
// An unknown key gives an empty map and is not added.
QVariantMap CDocumentAction::subActionNotifyUsers(int key) const { return d->subActionNotifyUsers.value(key); }
// Replaces the users stored earlier under the same key; it does not merge them.
void CDocumentAction::setSubActionNotifyUsers(int key, const QVariantMap &users) { d->subActionNotifyUsers.insert(key, users); }
QVariant CDocumentAction::userData() const { return d->userData; }
bool CDocumentAction::allowMuteWorkplaces() const { return d->allowMuteWorkplaces; }
void CDocumentAction::setAllowMuteWorkplaces(bool allow) { d->allowMuteWorkplaces = allow; }
QObject *CDocumentAction::doc() const { return d->doc.data(); }
void CDocumentAction::setDoc(QObject *doc) { d->doc = doc; }
bool CDocumentAction::stealth() const { return d->stealth; }
void CDocumentAction::setStealth(bool stealth) { d->stealth = stealth; }

void CDocumentAction::setUserData(const QVariant &userData)
{
    qDebug() << "CDocumentAction::setUserData:" << userData;
    d->userData = userData;
}

CDocumentActionDetails CDocumentAction::details() const { return d->details; }
void CDocumentAction::setDetails(const CDocumentActionDetails &details) { d->details = details; }
void CDocumentAction::addDetail(const CDocumentActionDetail &detail) { d->details.append(detail); }
// Appends the given details behind those already present, while setDetails() replaces the list.
void CDocumentAction::addDetails(const CDocumentActionDetails &details) { d->details.append(details); }
int CDocumentAction::detailsCount() const { return d->details.size(); }

CDocumentActionDetail CDocumentAction::detail(int index) const
{
    // An index out of range gives an empty detail, so this is the accessor for an index that has
    // not been checked.
    if (index < 0 || index >= d->details.size())
        return CDocumentActionDetail();
    return d->details.at(index);
}

const CDocumentActionDetail &CDocumentAction::detailRef(int index) const
{
    // Unlike detail(), there is no range check: the index must lie between 0 and detailsCount() -
    // 1.
    return d->details.at(index);
}

CDocumentActionDetail &CDocumentAction::detailRef(int index)
{
    // Changes made through the reference go straight into the list. Do not keep it across calls
    // that add or replace details, as the list may move its elements.
    return d->details[index];
}

QString CDocumentAction::generateId(int)
{
    // The argument is not used. Id128 writes the random UUID as 32 hexadecimal digits without
    // braces or hyphens.
    return QUuid::createUuid().toString(QUuid::Id128);
}

QString CDocumentAction::generateDetailId(const CDocumentActionDetail &, const QString &)
{
    // Neither the detail nor the text enters the id, so calling this twice for the same detail
    // gives two different ids.
    return generateId(0);
}

QString CDocumentAction::typeString(int type)
{
    // Entry 0 of the name table is a null pointer, so the check starts at 1 and keeps it away from
    // translate(). Type 2 gives the translation of "SIGNED"; 0 or a number above TypeCount gives
    // an empty string.
    if (type < 1 || type > TypeCount)
        return QString();
    return QCoreApplication::translate("CDocumentAction", typeNames[type]);
}

QList<QPair<QString, int>> CDocumentAction::allActions()
{
    QList<QPair<QString, int>> list;
    for (int type = 1; type <= TypeCount; ++type) {
        const QString caption = typeString(type);
        // A type whose caption comes out empty is not offered in the list.
        if (!caption.isEmpty())
            list.append(qMakePair(caption, type));
    }
    // Sorts by the translated caption under the current locale, so the order changes with the
    // language. The stable sort leaves types with equal captions in ascending number order.
    std::stable_sort(list.begin(), list.end(), [](const QPair<QString, int> &a, const QPair<QString, int> &b) {
        return QString::localeAwareCompare(a.first, b.first) < 0;
    });
    return list;
}

QString CDocumentAction::toString() const
{
    QDomDocument doc;
    // The XML declaration has to be the first node, so it is appended before the root element.
    doc.appendChild(doc.createProcessingInstruction(QStringLiteral("xml"),
                                                    QStringLiteral("version=\"1.0\" encoding=\"UTF-8\"")));
    QDomElement root = doc.createElement(QStringLiteral("CDocumentAction"));
    doc.appendChild(root);
    // Wraps a copy of this action in a variant because save() has the signature shared by
    // registered types; the copy is cheap since it shares the payload.
    save(doc, root, QVariant::fromValue(*this));
    return doc.toString(1);
}

CDocumentAction CDocumentAction::fromString(const QString &text)
{
    QDomDocument doc;
    QString error;
    int line = 0;
    int column = 0;
    // The second argument turns on namespace processing. Text that is not well-formed, including
    // an empty string, is logged with its position.
    if (!doc.setContent(text, true, &error, &line, &column)) {
        qWarning("%s", qPrintable(QStringLiteral("CDocumentAction::fromString(): Error in parsing - line(%1), col(%2)\n%3")
                                      .arg(line).arg(column).arg(error)));
        // Failure yields a default action with type 0 and no id, not an error value, so the caller
        // has to look at the content to notice it.
        return CDocumentAction();
    }
    const QDomElement root = doc.documentElement();
    // Well-formed XML of another record type is refused here, before any element is read.
    if (root.tagName() != QLatin1String("CDocumentAction")) {
        qWarning("CDocumentAction::fromString(): wrong tag name %s", qPrintable(root.tagName()));
        return CDocumentAction();
    }
    return RecordXml::valueOr<CDocumentAction>(load(root));
}

void CDocumentAction::save(QDomDocument &doc, QDomElement &element, const QVariant &value)
{
    // Writes the elements into the element passed in; creating that element is up to the caller,
    // as toString() does.
    RecordXml::writeDom(doc, element, fields(RecordXml::valueOr<CDocumentAction>(value)));
}

void CDocumentAction::saveStream(QXmlStreamWriter &writer, const QVariant &value)
{
    // Same field list as save(), written straight to the stream without a DOM tree.
    RecordXml::writeStream(writer, fields(RecordXml::valueOr<CDocumentAction>(value)));
}

QVariant CDocumentAction::load(const QDomElement &element)
{
    CDocumentAction action;
    // The handler captures the action by reference and hands each name and value to setField(),
    // which picks the setter.
    RecordXml::readDom(element, elementNames(),
                       [&action](const QString &name, const QVariant &v) { setField(action, name, v); });
    return QVariant::fromValue(action);
}

QVariant CDocumentAction::loadStream(QXmlStreamReader &reader)
{
    // Takes the same names and the same setField() as the DOM route, so an element is understood
    // alike whichever reader is used.
    return RecordXml::readRecord(reader, elementNames(), setField);
}

QVariant CDocumentAction::loadPlain(PlainXmlReader &reader)
{
    // Differs from loadStream() only in the type of reader.
    return RecordXml::readRecord(reader, elementNames(), setField);
}
