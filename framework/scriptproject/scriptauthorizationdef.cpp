/*
 * Stores a tree of authorization definitions with shared, copy-on-write nodes and converts it to
 * and from nested Authorization elements, by stream or by DOM. The public serialize and
 * deserialize methods start the recursive write and read at depth 1, and each step into a child
 * adds one. Writing and reading share one limit and one spelling of the flags, so what is written
 * can be read back. The integer results of read carry a refusal up through the levels.
 */
#include "scriptauthorizationdef.h"

#include <QDebug>
#include <QDomDocument>
#include <QDomElement>
#include <QSharedData>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

class ScriptAuthorizationDef::ScriptAuthorizationDefData : public QSharedData
{
public:
    QString id;
    QString name;
    bool workplace = false;
    bool person = false;
    bool chapter = false;
    // Children are stored by value, yet copying a node copies no subtree: each child is itself a
    // shared pointer that detaches when changed.
    QList<ScriptAuthorizationDef> children;
};

namespace {

// The root counts as level 1, so a chain of 64 nested definitions is accepted and the 65th level
// is refused.
const int kMaxDepth = 64;

// Results of the readers: an element of another name is no error, only not a definition.
enum ReadResult { NotADefinition = 0, Read = 1, TooDeep = -1 };

const QString kAuthorization = QStringLiteral("Authorization");

// The readers compare with exactly "true", so other spellings such as "1" or "TRUE" read as false,
// as does a missing attribute.
QString flagText(bool on)
{
    return on ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

ScriptAuthorizationDef::ScriptAuthorizationDef()
    : d(new ScriptAuthorizationDefData)
{
}

ScriptAuthorizationDef::ScriptAuthorizationDef(const ScriptAuthorizationDef &other) = default;
ScriptAuthorizationDef &ScriptAuthorizationDef::operator=(const ScriptAuthorizationDef &other) = default;
ScriptAuthorizationDef::~ScriptAuthorizationDef() = default;

bool ScriptAuthorizationDef::operator==(const ScriptAuthorizationDef &other) const
{
    // Two objects that share one record are equal without a look at the fields; otherwise the
    // comparison descends into the children, whose order counts.
    return d == other.d
        || (d->id == other.d->id && d->name == other.d->name && d->workplace == other.d->workplace
            && d->person == other.d->person && d->chapter == other.d->chapter
            && d->children == other.d->children);
}

QString ScriptAuthorizationDef::id() const { return d->id; }
void ScriptAuthorizationDef::set_id(const QString &id) { d->id = id; }
QString ScriptAuthorizationDef::name() const { return d->name; }
void ScriptAuthorizationDef::set_name(const QString &name) { d->name = name; }
bool ScriptAuthorizationDef::workplace() const { return d->workplace; }
void ScriptAuthorizationDef::set_workplace(bool on) { d->workplace = on; }
bool ScriptAuthorizationDef::person() const { return d->person; }
void ScriptAuthorizationDef::set_person(bool on) { d->person = on; }
bool ScriptAuthorizationDef::chapter() const { return d->chapter; }
void ScriptAuthorizationDef::set_chapter(bool on) { d->chapter = on; }

QList<ScriptAuthorizationDef> ScriptAuthorizationDef::subDefs() const
{
    return d->children;
}

void ScriptAuthorizationDef::insertDef(const ScriptAuthorizationDef &def, int row)
{
    qDebug().noquote() << "ScriptAuthorizationDef::insertDef: row=" << row;
    // With three children, row 1 puts the new one before the present second; row 3 or -1 appends
    // it as the fourth.
    if (row >= 0 && row < d->children.size())
        d->children.insert(row, def);
    else
        d->children.append(def);
}

void ScriptAuthorizationDef::removeDef(int row)
{
    if (row >= 0 && row < d->children.size())
        d->children.removeAt(row);
}

ScriptAuthorizationDef &ScriptAuthorizationDef::subDef(int row)
{
    // The non-const access detaches this node first, so changes through the reference do not reach
    // other copies; the reference holds until the child list changes.
    return d->children[row];
}

int ScriptAuthorizationDef::maxDepth()
{
    return kMaxDepth;
}

void ScriptAuthorizationDef::serialize(QXmlStreamWriter &writer) const
{
    write(writer, 1);
}

bool ScriptAuthorizationDef::serialize(QDomElement &parent) const
{
    write(parent, 1);
    return true;
}

bool ScriptAuthorizationDef::deserialize(QXmlStreamReader &reader)
{
    return read(reader, 1) == Read;
}

bool ScriptAuthorizationDef::deserialize(const QDomElement &element)
{
    return read(element, 1) == Read;
}

void ScriptAuthorizationDef::write(QXmlStreamWriter &writer, int depth) const
{
    writer.writeStartElement(kAuthorization);
    writer.writeAttribute(QStringLiteral("id"), d->id);
    writer.writeAttribute(QStringLiteral("name"), d->name);
    writer.writeAttribute(QStringLiteral("workplace"), flagText(d->workplace));
    writer.writeAttribute(QStringLiteral("person"), flagText(d->person));
    writer.writeAttribute(QStringLiteral("chapter"), flagText(d->chapter));
    if (depth >= kMaxDepth && !d->children.isEmpty()) {
        // A reader would refuse the document, so the levels below are not written at all.
        qWarning().noquote() << "ScriptAuthorizationDef::serialize: tree deeper than" << kMaxDepth
                             << "levels, children of" << d->id << "left out";
    } else {
        for (const ScriptAuthorizationDef &child : d->children)
            child.write(writer, depth + 1);
    }
    writer.writeEndElement();
}

void ScriptAuthorizationDef::write(QDomElement &parent, int depth) const
{
    // Elements must come from the document that owns the parent, so the parent has to belong to
    // one already.
    QDomElement element = parent.ownerDocument().createElement(kAuthorization);
    element.setAttribute(QStringLiteral("id"), d->id);
    element.setAttribute(QStringLiteral("name"), d->name);
    element.setAttribute(QStringLiteral("workplace"), flagText(d->workplace));
    element.setAttribute(QStringLiteral("person"), flagText(d->person));
    element.setAttribute(QStringLiteral("chapter"), flagText(d->chapter));
    // QDomElement is a handle to a shared node, so children added to it after this call still end
    // up in the parent's tree.
    parent.appendChild(element);
    if (depth >= kMaxDepth && !d->children.isEmpty()) {
        qWarning().noquote() << "ScriptAuthorizationDef::serialize: tree deeper than" << kMaxDepth
                             << "levels, children of" << d->id << "left out";
        return;
    }
    for (const ScriptAuthorizationDef &child : d->children)
        child.write(element, depth + 1);
}

// The reader stands on the start tag when this begins and on the matching end tag after success.
// Children are appended to those the object has, so callers start with a fresh object.
int ScriptAuthorizationDef::read(QXmlStreamReader &reader, int depth)
{
    if (reader.name() != kAuthorization)
        return NotADefinition;
    if (depth > kMaxDepth) {
        // raiseError makes readNextStartElement return false from here on, which ends the loops of
        // the callers too.
        reader.raiseError(QStringLiteral("authorization definitions nested deeper than %1 levels")
                              .arg(kMaxDepth));
        return TooDeep;
    }
    const QXmlStreamAttributes attrs = reader.attributes();
    d->id = attrs.value(QLatin1String("id")).toString();
    d->name = attrs.value(QLatin1String("name")).toString();
    d->workplace = attrs.value(QLatin1String("workplace")) == QLatin1String("true");
    d->person = attrs.value(QLatin1String("person")) == QLatin1String("true");
    d->chapter = attrs.value(QLatin1String("chapter")) == QLatin1String("true");
    while (reader.readNextStartElement()) {
        if (reader.name() != kAuthorization) {
            reader.skipCurrentElement();
            continue;
        }
        ScriptAuthorizationDef child;
        // The name has been checked above, so the child comes back as Read or TooDeep.
        if (child.read(reader, depth + 1) == TooDeep)
            return TooDeep;
        d->children.append(child);
    }
    // The loop also ends on a broken or cut-off document; TooDeep then stands for any reader error
    // and stops the levels above.
    return reader.hasError() ? TooDeep : Read;
}

int ScriptAuthorizationDef::read(const QDomElement &element, int depth)
{
    if (element.tagName() != kAuthorization)
        return NotADefinition;
    if (depth > kMaxDepth) {
        qWarning().noquote() << "ScriptAuthorizationDef::deserialize: authorization definitions nested deeper than"
                             << kMaxDepth << "levels";
        return TooDeep;
    }
    d->id = element.attribute(QStringLiteral("id"));
    d->name = element.attribute(QStringLiteral("name"));
    d->workplace = element.attribute(QStringLiteral("workplace")) == QLatin1String("true");
    d->person = element.attribute(QStringLiteral("person")) == QLatin1String("true");
    d->chapter = element.attribute(QStringLiteral("chapter")) == QLatin1String("true");
    for (QDomNode node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        // A text or comment node becomes a null element with an empty tag name, which read answers
        // with NotADefinition, so it is passed over.
        ScriptAuthorizationDef child;
        const int result = child.read(node.toElement(), depth + 1);
        if (result == TooDeep)
            return TooDeep;
        if (result == Read)
            d->children.append(child);
    }
    return Read;
}

QDebug operator<<(QDebug debug, const ScriptAuthorizationDef &def)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "ScriptAuthorizationDef(" << def.id() << "," << def.name() << ","
                    << (def.workplace() ? "true" : "false") << "," << (def.person() ? "true" : "false")
                    << ")";
    return debug;
}
