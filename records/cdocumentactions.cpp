/*
 * Keeps a document's audit trail as a list of actions and turns it into XML bytes and back, as the
 * plain value of a signed property. valUnsigned writes the trail with toXml, while setValUnsigned
 * reads one with deserializeXml, which also understands the form used before version 2.0. The
 * state of each action drives changed, commit and newActions, so actions that were just read are
 * marked unchanged. The filters and unionActions build new trails, whereas appendActions and
 * removeActionTypes alter this one.
 */
#include "cdocumentactions.h"

#include "recordxml.h"

#include <QSet>
#include <QtDebug>

namespace {

// Written by toXml and compared by deserializeXml; a trail with another version, or none, is read
// as the older form.
const QString trailVersion = QStringLiteral("2.0");

// 10:15:30.750 becomes 10:15:30.000, as its 750 milliseconds are subtracted; an invalid time is
// returned as it is.
QDateTime wholeSecond(const QDateTime &time)
{
    // Keeps the time's own zone: a UTC reference and local action times still compare as instants.
    return time.isValid() ? time.addMSecs(-time.time().msec()) : time;
}

} // namespace

// The initialiser must not construct a CDocumentActions, because the constructors call this method
// and would re-enter the static's initialisation, which is undefined behaviour.
void CDocumentActions::registerOnce()
{
    // A function-local static is initialised once, also when threads race to the first use.
    static const bool registered = [] {
        CDocumentAction(); // the actions' own serialisers must be there before a trail is read
        RecordXml::registerType<CDocumentActions>("CDocumentActions");
        return true;
    }();
    Q_UNUSED(registered)
}

CDocumentActions::CDocumentActions(const QString &name, const CertificateProvider &provider)
    : PrpObjectByteArraySigned(name, provider)
{
    registerOnce();
}

CDocumentActions::CDocumentActions(const QList<CDocumentAction> &list)
{
    registerOnce();
    // Assigning to *this without naming the base would convert the list through this constructor
    // again, without end.
    QList<CDocumentAction>::operator=(list);
}

// Both bases are named because a hand-written copy constructor default-constructs a base it leaves
// out, which would lose the actions or the signed property's part.
CDocumentActions::CDocumentActions(const CDocumentActions &other)
    : CLightListOf<CDocumentAction, CDocumentActions>(other)
    , PrpObjectByteArraySigned(other)
{
    registerOnce();
}

CDocumentActions &CDocumentActions::operator=(const CDocumentActions &other) = default;
CDocumentActions::~CDocumentActions() = default;

QByteArray CDocumentActions::toXml() const
{
    qDebug("CDocumentActions::toXml: begin");
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    // White space between elements would become part of the bytes that form the property's value.
    writer.setAutoFormatting(false);
    writer.setAutoFormattingIndent(-1);
    writer.writeProcessingInstruction(QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"UTF-8\""));
    writer.writeStartElement(QStringLiteral("DocumentActions"));
    // The attribute must follow the start element directly; once the items are written it can no
    // longer be added.
    writer.writeAttribute(QStringLiteral("version"), trailVersion);
    RecordXml::writeItems(writer, *this);
    writer.writeEndElement();
    qDebug("CDocumentActions::toXml: end %d", bytes.size());
    return bytes;
}

CDocumentActions CDocumentActions::fromXml(const QByteArray &xml)
{
    qDebug("CDocumentActions::fromXml: begin");
    CDocumentActions actions;
    actions.deserializeXml(xml);
    qDebug("CDocumentActions::fromXml: end");
    return actions;
}

// The old actions go first, so input without a root element leaves an empty trail. If the XML
// breaks off later, the loops end and the actions read up to then stay.
bool CDocumentActions::deserializeXml(const QByteArray &xml)
{
    clear();
    QXmlStreamReader reader(xml);
    if (!reader.readNextStartElement())
        return true;
    if (reader.attributes().value(QLatin1String("version")) != trailVersion) {
        readOlderForm(reader);
        return true;
    }
    while (reader.readNextStartElement()) {
        // Reading the value has to consume its whole element, since the loop expects to find the
        // next sibling or the end of the root.
        CDocumentAction action = RecordXml::valueOr<CDocumentAction>(Variant::readVariant(reader, QString()));
        // Stored actions are not changes: without this, changed and newActions could report them.
        action.setState(CObjectLight::Unchanged);
        append(action);
    }
    return true;
}

// Before version 2.0 each child of an "Action" element was one action, told by its attributes.
void CDocumentActions::readOlderForm(QXmlStreamReader &reader)
{
    while (reader.readNextStartElement()) {
        // Other children of the root are skipped with their whole content, so the loop stays at
        // this level.
        if (reader.name() != QLatin1String("Action")) {
            reader.skipCurrentElement();
            continue;
        }
        while (reader.readNextStartElement()) {
            CObjectLight *row = createObject();
            row->setState(CObjectLight::Unchanged);
            // Copied before the element's content is read, because that moves the reader on from
            // the start tag.
            const QXmlStreamAttributes attributes = reader.attributes();
            // A missing or non-numeric type becomes 0.
            row->setProperty("type", attributes.value(QLatin1String("type")).toInt());
            row->setProperty("docid", attributes.value(QLatin1String("docId")).toString());
            row->setProperty("packageid", attributes.value(QLatin1String("packageId")).toString());
            row->setProperty("action_time",
                             QDateTime::fromString(attributes.value(QLatin1String("time")).toString(), Qt::ISODate));
            row->setProperty("userid", attributes.value(QLatin1String("userId")).toString());
            row->setProperty("username", attributes.value(QLatin1String("userName")).toString());
            // Both branches leave the reader at the child's end tag, which lets the loop go on to
            // the next sibling. Only a "data" child contributes its text.
            if (reader.name() == QLatin1String("data"))
                row->setProperty("data", reader.readElementText(QXmlStreamReader::SkipChildElements));
            else
                reader.skipCurrentElement();
        }
    }
}

// Looks only at actions still in the list; removing one does not make this true by itself.
bool CDocumentActions::changed() const
{
    for (const CDocumentAction &action : *this) {
        if (action.state() != CObjectLight::Unchanged)
            return true;
    }
    return false;
}

void CDocumentActions::commit()
{
    for (CDocumentAction &action : *this)
        action.setState(CObjectLight::Unchanged);
}

// Goes through setVal of the signed property instead of parsing the bytes here.
void CDocumentActions::setValue(const QVariant &value)
{
    setVal(value.toByteArray());
}

QByteArray CDocumentActions::valUnsigned() const
{
    const QByteArray bytes = toXml();
    // The trail is document content: its size only.
    qDebug() << "CDocumentActions::valUnsigned: size=" << bytes.size();
    return bytes;
}

PrpObjectByteArraySigned::SetResult CDocumentActions::setValUnsigned(const QByteArray &bytes)
{
    qDebug() << "CDocumentActions::setValUnsigned: begin size=" << bytes.size();
    deserializeXml(bytes);
    commit();
    qDebug() << "CDocumentActions::setValUnsigned: end count=" << size();
    return SetUnsigned;
}

void CDocumentActions::onInvalidSignature()
{
}

// The result starts with a default name and certificate provider; just the actions are carried
// over.
CDocumentActions CDocumentActions::newActions() const
{
    CDocumentActions result;
    for (const CDocumentAction &action : *this) {
        if (action.state() == CObjectLight::New)
            result.append(action);
    }
    return result;
}

CDocumentActions CDocumentActions::newerActions(const QDateTime &reference, bool wholeSeconds) const
{
    const QDateTime from = wholeSeconds ? wholeSecond(reference) : reference;
    CDocumentActions result;
    for (const CDocumentAction &action : *this) {
        const QDateTime time = wholeSeconds ? wholeSecond(action.actionTime()) : action.actionTime();
        // The comparison is strict. With a reference of 10:15:30.200, an action at 10:15:30.900 is
        // newer, but with wholeSeconds both become 10:15:30.000 and it is left out.
        if (!from.isValid() || from < time)
            result.append(action);
    }
    return result;
}

// An empty trail gives an invalid time, and newerActions takes such a reference to mean that all
// actions qualify.
QDateTime CDocumentActions::maxActionTime() const
{
    QDateTime latest;
    for (const CDocumentAction &action : *this) {
        if (!latest.isValid() || latest < action.actionTime())
            latest = action.actionTime();
    }
    return latest;
}

CDocumentActions CDocumentActions::unionActions(const CDocumentActions &other) const
{
    CDocumentActions result(*this);
    for (const CDocumentAction &candidate : other) {
        // Ids play no part, so the same event stored under two ids counts as known. The search
        // covers this trail and not the growing result, so repeats within the other trail are both
        // added.
        const bool known = std::any_of(cbegin(), cend(), [&candidate](const CDocumentAction &a) {
            return a.type() == candidate.type() && a.docId() == candidate.docId()
                && a.actionTime() == candidate.actionTime() && a.userId() == candidate.userId();
        });
        if (!known)
            result.append(candidate);
    }
    return result;
}

// With ids 1, 2 here and 2, 3, 3 in the other trail, the result is 1, 2, 3. Actions with an empty
// id count as having the same id.
void CDocumentActions::appendActions(const CDocumentActions &other)
{
    QSet<QString> ids;
    for (const CDocumentAction &action : qAsConst(*this))
        ids.insert(action.id());
    for (const CDocumentAction &action : other) {
        if (ids.contains(action.id()))
            continue;
        ids.insert(action.id());
        append(action);
    }
}

int CDocumentActions::removeActionTypes(const QList<int> &types)
{
    const int before = size();
    // remove_if moves the kept actions forward in their order and erase cuts off the rest; if 2 of
    // 5 match, 3 remain and 2 is returned.
    erase(std::remove_if(begin(), end(), [&types](const CDocumentAction &a) { return types.contains(a.type()); }),
          end());
    return before - size();
}

QVariantList CDocumentActions::toList() const
{
    QVariantList result;
    for (const CDocumentAction &action : *this)
        result.append(action.toMap());
    return result;
}

void CDocumentActions::save(QDomDocument &doc, QDomElement &element, const QVariant &value)
{
    RecordXml::writeItems(doc, element, RecordXml::valueOr<CDocumentActions>(value));
}

void CDocumentActions::saveStream(QXmlStreamWriter &writer, const QVariant &value)
{
    RecordXml::writeItems(writer, RecordXml::valueOr<CDocumentActions>(value));
}

QVariant CDocumentActions::load(const QDomElement &element)
{
    CDocumentActions actions;
    RecordXml::readItems<CDocumentAction>(element, actions);
    return QVariant::fromValue(actions);
}

// This and loadPlain use the same readList template and differ in the reader type alone.
QVariant CDocumentActions::loadStream(QXmlStreamReader &reader)
{
    return RecordXml::readList<CDocumentAction, CDocumentActions>(reader);
}

QVariant CDocumentActions::loadPlain(PlainXmlReader &reader)
{
    return RecordXml::readList<CDocumentAction, CDocumentActions>(reader);
}
