/*
 * Describes a SOAP service by its methods and types and carries out its calls. The same
 * descriptions drive the WSDL, the OpenAPI text, the decoding of requests and the encoding of
 * replies, so a change to a type shows in all of them. A request passes through parseEnvelope()
 * and decodeRequest(), which finds the method and fills a map by parameter name; the handler's
 * result goes through encodeReply(), and a failure becomes a fault. call() returns the answer,
 * while serveRequest() emits it as a signal. The WSDL is built on first demand and kept, so
 * whatever changes its content has to clear it.
 */
#include "scriptsoapservice.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <stdexcept>
#include <QRegularExpression>
#include <QSet>
#include <QXmlStreamWriter>
#include <QtDebug>

#include <libxml/parser.h>
#include <libxml/tree.h>

// One record for all three kinds of type. The kind decides which fields count: code and
// restrictions for a primitive, members for a struct, item and itemName for an array.
struct ScriptSOAPTypeData
{
    ScriptSOAPDataType::Kind kind = ScriptSOAPDataType::Primitive;
    int code = 0;
    QString name;
    QString ns;
    // 0 makes a member of this type optional in the WSDL.
    int minOccurs = 0;
    QList<ScriptSOAPRestriction> restrictions;
    QList<ScriptSOAPDataType::Member> members;
    // A list because a plain member would not work: creating a type would create its item type,
    // which would create another, without end.
    QList<ScriptSOAPDataType> item; // zero or one: the array's item type
    QString itemName;
};

namespace {
// Binding and envelope each have one name space for SOAP 1.1 and one for 1.2; wsdlHead() and
// envelopeNs() choose by the service's version. Name spaces are compared as exact text, so these
// strings must not be altered in any character.
const char *const WsdlNs = "http://schemas.xmlsoap.org/wsdl/";
const char *const SoapBindingNs = "http://schemas.xmlsoap.org/wsdl/soap/";
const char *const XsdNs = "http://www.w3.org/2001/XMLSchema";
const char *const Soap12BindingNs = "http://schemas.xmlsoap.org/wsdl/soap12/";
const char *const EnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
const char *const Envelope12Ns = "http://www.w3.org/2003/05/soap-envelope";
const char *const XsiNs = "http://www.w3.org/2001/XMLSchema-instance";

// Codes without a case of their own, such as 0, count as strings. primitiveValue(),
// primitiveText() and openApiSchema() switch on the same codes, so a new code has to be considered
// in all four.
QString xsdPrimitive(int code)
{
    switch (code) {
    case 1: return QStringLiteral("xsd:boolean");
    case 2: return QStringLiteral("xsd:int");
    case 3: return QStringLiteral("xsd:double");
    case 5: return QStringLiteral("xsd:decimal");
    case 6: return QStringLiteral("xsd:date");
    case 7: return QStringLiteral("xsd:dateTime");
    case 8: return QStringLiteral("xsd:base64Binary");
    default: return QStringLiteral("xsd:string");
    }
}

// Text for an envelope: the writer escapes markup, but characters that XML 1.0 does not allow
// at all (most control characters, lone surrogates) would leave a document no client parses.
QString xmlText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const ushort u = c.unicode();
        // A complete pair is copied whole and ++i steps over its second half. Otherwise both
        // halves would fall into the next branch and be replaced.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out += c;
            out += text.at(++i);
        } else if (c.isSurrogate() || (u < 0x20 && u != 0x9 && u != 0xA && u != 0xD) || u == 0xFFFE || u == 0xFFFF) {
            // Replaced by one U+FFFD rather than dropped, so the reader can see that something
            // stood there. Tab, line feed and carriage return are allowed in XML and pass
            // unchanged.
            out += QChar(0xFFFD);
        } else {
            out += c;
        }
    }
    return out;
}

// Element names written into messages come from descriptions (form field ids among them); a
// name that is no XML name is left out rather than breaking the reply.
bool isXmlName(const QString &name)
{
    // Stricter than XML itself: ASCII letters, digits, "_", "." and "-", with a letter or "_" in
    // front. "order_1" passes; "1st", "a:b" and the empty name do not.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z_][A-Za-z0-9_.\\-]*$"));
    return re.match(name).hasMatch();
}

// Schema names of the types of one WSDL: each distinct type gets one name, a second type of a
// name already taken gets a numbered one, so a form field named like a fixed type cannot merge
// with it. Arrays are named "ArrayOf" + their name (structs and arrays share names).
class TypeNames
{
public:
    QString nameOf(const ScriptSOAPDataType &type)
    {
        // A known type gets the name it already has and is not queued again; this is what makes
        // the loops over takePending() come to an end.
        for (const auto &entry : qAsConst(m_entries))
            if (entry.first.sameAs(type))
                return entry.second;
        QString base = type.name();
        // An unnamed array takes its item's name, and for an unnamed primitive item the schema
        // name without "xsd:". An array of code 2 thus becomes "ArrayOfint", because mid(4) cuts
        // "xsd:int" to "int".
        if (type.kind() == ScriptSOAPDataType::Array) {
            const ScriptSOAPDataType item = type.itemType();
            QString itemName = base.isEmpty() ? item.name() : base;
            if (itemName.isEmpty() && item.kind() == ScriptSOAPDataType::Primitive)
                itemName = xsdPrimitive(item.code()).mid(4);
            base = QStringLiteral("ArrayOf") + itemName;
        }
        if (base.isEmpty())
            base = QStringLiteral("Type");
        // With "Order" taken, a second, different type of that name becomes "Order_1" and a third
        // "Order_2".
        QString name = base;
        for (int n = 1; m_used.contains(name); ++n)
            name = base + QLatin1Char('_') + QString::number(n);
        m_used.insert(name);
        m_entries.append(qMakePair(type, name));
        // Naming a type is also the request to write it: it waits here until takePending() hands
        // it out.
        m_pending.append(type);
        return name;
    }
    bool takePending(ScriptSOAPDataType *type)
    {
        // Oldest first. False means that nothing is waiting now; a later nameOf() may queue more.
        if (m_pending.isEmpty())
            return false;
        *type = m_pending.takeFirst();
        return true;
    }

private:
    QList<QPair<ScriptSOAPDataType, QString>> m_entries;
    QSet<QString> m_used;
    QList<ScriptSOAPDataType> m_pending;
};

// A plain primitive is referred to by its built-in schema name. A primitive with restrictions
// needs a named simple type to hold them, just as structs and arrays need a complex one.
bool needsOwnType(const ScriptSOAPDataType &type)
{
    return type.kind() != ScriptSOAPDataType::Primitive || !type.restrictions().isEmpty();
}

// Has a side effect: a reference to an own type queues that type in names, so whoever writes the
// reference must also write what is pending afterwards.
QString typeRef(const ScriptSOAPDataType &type, TypeNames &names)
{
    return needsOwnType(type) ? QStringLiteral("tns:") + names.nameOf(type) : xsdPrimitive(type.code());
}

// Writes a child element, so the caller must have written the attributes of the enclosing element
// before. An empty list writes nothing, and each text becomes its own documentation element with
// its language, if it has one.
void writeDocumentation(QXmlStreamWriter &w, const ScriptSOAPDocumentationList &docs)
{
    if (docs.isEmpty())
        return;
    w.writeStartElement(QStringLiteral("xsd:annotation"));
    for (const ScriptSOAPDocumentation &doc : docs) {
        w.writeStartElement(QStringLiteral("xsd:documentation"));
        if (!doc.language().isEmpty())
            w.writeAttribute(QStringLiteral("xml:lang"), doc.language());
        w.writeCharacters(doc.text());
        w.writeEndElement();
    }
    w.writeEndElement();
}

void writeType(QXmlStreamWriter &w, const ScriptSOAPDataType &type, TypeNames &names)
{
    // A type taken from the queue already has its name, so this looks it up and queues nothing
    // new.
    const QString name = names.nameOf(type);
    if (type.kind() == ScriptSOAPDataType::Primitive) {
        w.writeStartElement(QStringLiteral("xsd:simpleType"));
        w.writeAttribute(QStringLiteral("name"), name);
        w.writeStartElement(QStringLiteral("xsd:restriction"));
        w.writeAttribute(QStringLiteral("base"), xsdPrimitive(type.code()));
        for (const ScriptSOAPRestriction &r : type.restrictions()) {
            w.writeStartElement(QStringLiteral("xsd:enumeration"));
            w.writeAttribute(QStringLiteral("value"), r.value());
            writeDocumentation(w, r.documentation());
            w.writeEndElement();
        }
        w.writeEndElement();
        w.writeEndElement();
        return;
    }
    w.writeStartElement(QStringLiteral("xsd:complexType"));
    w.writeAttribute(QStringLiteral("name"), name);
    w.writeStartElement(QStringLiteral("xsd:sequence"));
    // An array is a sequence of one repeated element. With minOccurs 0 an empty array is valid
    // too.
    if (type.kind() == ScriptSOAPDataType::Array) {
        w.writeStartElement(QStringLiteral("xsd:element"));
        w.writeAttribute(QStringLiteral("name"), type.itemName());
        w.writeAttribute(QStringLiteral("type"), typeRef(type.itemType(), names));
        w.writeAttribute(QStringLiteral("minOccurs"), QStringLiteral("0"));
        w.writeAttribute(QStringLiteral("maxOccurs"), QStringLiteral("unbounded"));
        w.writeEndElement();
    } else {
        for (const ScriptSOAPDataType::Member &m : type.members()) {
            w.writeStartElement(QStringLiteral("xsd:element"));
            w.writeAttribute(QStringLiteral("name"), m.name);
            w.writeAttribute(QStringLiteral("type"), typeRef(m.type, names));
            // maxOccurs is left out, which means 1 in XML Schema. The minimum belongs to the
            // member's type, not to the member.
            w.writeAttribute(QStringLiteral("minOccurs"), QString::number(m.type.minOccurs()));
            writeDocumentation(w, m.documentation);
            w.writeEndElement();
        }
    }
    w.writeEndElement();
    w.writeEndElement();
}

// The name without prefix or name space. Comparisons made with it accept an element whatever name
// space it is in.
QString localName(const xmlNode *node)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(node->name));
}

// Looks at the given node first and then at its siblings, skipping white space text and comments.
// To move on, a loop has to pass c->next; passing c would return the same element forever.
const xmlNode *firstElement(const xmlNode *node)
{
    for (; node; node = node->next)
        if (node->type == XML_ELEMENT_NODE)
            return node;
    return nullptr;
}

QString textOf(const xmlNode *node)
{
    // libxml2 returns a newly allocated copy that the caller has to free. It holds the text of all
    // descendants joined together.
    xmlChar *content = xmlNodeGetContent(node);
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(content));
    xmlFree(content);
    return text;
}

// Recognised by name space, not by prefix, so it does not matter whether the client writes
// "xsi:nil" or another prefix. Both spellings of a true schema boolean count, "true" and "1".
bool isNil(const xmlNode *node)
{
    for (const xmlAttr *a = node->properties; a; a = a->next) {
        if (a->ns && qstrcmp(reinterpret_cast<const char *>(a->ns->href), XsiNs) == 0
            && qstrcmp(reinterpret_cast<const char *>(a->name), "nil") == 0) {
            // The cast works because xmlAttr and xmlNode begin with the same fields and
            // xmlNodeGetContent() accepts attributes.
            xmlChar *v = xmlNodeGetContent(reinterpret_cast<const xmlNode *>(a));
            const bool nil = qstrcmp(reinterpret_cast<const char *>(v), "true") == 0
                             || qstrcmp(reinterpret_cast<const char *>(v), "1") == 0;
            xmlFree(v);
            return nil;
        }
    }
    return false;
}

// Turns the text of an element into the value for its type code. White space around the text is
// dropped for the typed codes, while a string keeps the text exactly as it was sent.
QVariant primitiveValue(int code, const QString &text)
{
    const QString t = text.trimmed();
    switch (code) {
    case 1: return t == QLatin1String("true") || t == QLatin1String("1");
    case 2: {
        bool ok = false;
        const qlonglong v = t.toLongLong(&ok);
        if (!ok)
            return QVariant();
        // A number too large for int is kept as a 64-bit value: "2147483647" arrives as int,
        // "2147483648" as qlonglong. Text that is no number, such as "12a", gives an invalid value
        // and does not fail the request.
        return (v >= INT_MIN && v <= INT_MAX) ? QVariant(int(v)) : QVariant(v);
    }
    // A decimal arrives as a double too, so both have the precision of a double.
    case 3:
    case 5: {
        bool ok = false;
        const double v = t.toDouble(&ok);
        return ok ? QVariant(v) : QVariant();
    }
    // The date takes the first ten characters; a time zone behind it, such as "Z", is cut off.
    case 6: return QDate::fromString(t.left(10), Qt::ISODate);
    case 7: return QDateTime::fromString(t, Qt::ISODateWithMs);
    case 8: return QByteArray::fromBase64(t.toLatin1());
    default: return text;
    }
}

// Recursive over the type description, not over the document: what the description does not name
// is not decoded. *ok has to be true on entry; it is only ever set to false here, and the loops
// stop as soon as it is.
QVariant decodeNode(const xmlNode *node, const ScriptSOAPDataType &type, int depth, bool *ok)
{
    // Bounds the recursion, and with it the stack, since the nesting is chosen by the sender.
    // decodeParameters() starts at depth 1.
    if (depth > ScriptSOAPService::MaxDepth) {
        *ok = false;
        return QVariant();
    }
    // A nil element gives an invalid value whatever its type, so a handler can tell it from an
    // empty string or an empty list.
    if (isNil(node))
        return QVariant();
    switch (type.kind()) {
    case ScriptSOAPDataType::Primitive:
        return primitiveValue(type.code(), textOf(node));
    case ScriptSOAPDataType::Array: {
        QVariantList list;
        const QString itemName = type.itemName();
        // Items keep the order of the document. Children with another name than the item name are
        // skipped.
        for (const xmlNode *c = firstElement(node->children); c && *ok; c = firstElement(c->next))
            if (localName(c) == itemName)
                list << decodeNode(c, type.itemType(), depth + 1, ok);
        return list;
    }
    case ScriptSOAPDataType::Struct: {
        QVariantMap map;
        const QList<ScriptSOAPDataType::Member> members = type.members();
        // Unknown elements are skipped and missing members stay out of the map, so contains()
        // tells whether one was sent. If a member comes twice, the last one stands.
        for (const xmlNode *c = firstElement(node->children); c && *ok; c = firstElement(c->next)) {
            const QString name = localName(c);
            for (const auto &m : members) {
                if (m.name == name) {
                    map.insert(name, decodeNode(c, m.type, depth + 1, ok));
                    break;
                }
            }
        }
        return map;
    }
    }
    return QVariant();
}

// The counterpart of primitiveValue(): codes without a case here use the variant's own text. The
// result may still hold characters that XML forbids, which is why encodeValue() passes it through
// xmlText().
QString primitiveText(int code, const QVariant &value)
{
    switch (code) {
    case 1: return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case 6: return value.toDate().toString(Qt::ISODate);
    // A value that is not a QDateTime is written as the text it converts to, so a handler may
    // return a finished time string.
    case 7: return value.type() == QVariant::DateTime ? value.toDateTime().toString(Qt::ISODateWithMs) : value.toString();
    case 8: return QString::fromLatin1(value.toByteArray().toBase64());
    default: return value.toString();
    }
}

void encodeValue(QXmlStreamWriter &w, const QString &ns, const QString &element, const ScriptSOAPDataType &type,
                 const QVariant &value, int depth)
{
    // An element with an unusable name or too deep a place is left out together with its content,
    // and the rest of the reply goes on.
    if (!isXmlName(element) || depth > ScriptSOAPService::MaxDepth)
        return;
    w.writeStartElement(ns, element);
    // An invalid value becomes an empty element without a nil attribute.
    if (!value.isValid()) {
        w.writeEndElement();
        return;
    }
    switch (type.kind()) {
    case ScriptSOAPDataType::Primitive:
        w.writeCharacters(xmlText(primitiveText(type.code(), value)));
        break;
    case ScriptSOAPDataType::Array:
        for (const QVariant &item : value.toList())
            encodeValue(w, ns, type.itemName(), type.itemType(), item, depth + 1);
        break;
    case ScriptSOAPDataType::Struct: {
        const QVariantMap map = value.toMap();
        // Goes by the description and not by the map, which is sorted by key, because the schema
        // declares the members as a sequence with a fixed order. Members absent from the map are
        // omitted; one present with an invalid value is written empty.
        for (const auto &m : type.members())
            if (map.contains(m.name))
                encodeValue(w, ns, m.name, m.type, map.value(m.name), depth + 1);
        break;
    }
    }
    w.writeEndElement();
}

// libxml2's messages quote the body they complain about; a call's body is never logged.
void discardLibxmlMessage(void *, const char *, ...) {}

// Tells QScopedPointer how to release a libxml2 document. It runs on null too, which xmlFreeDoc()
// accepts.
struct XmlDocDeleter
{
    static void cleanup(xmlDoc *doc) { xmlFreeDoc(doc); }
};

// The request's root element once the bytes are parsed, with no document type declaration at
// all: they are the way to entity expansion and to external entities, and no SOAP message
// carries one. Null with the reason in *error otherwise.
const xmlNode *parseEnvelope(const QByteArray &body, QScopedPointer<xmlDoc, XmlDocDeleter> *doc, QString *error)
{
    // Checked here as well as in the HTTP layer, because serveRequest() and parseRequest() take a
    // body from elsewhere.
    if (body.size() > ScriptSOAPService::MaxBodyBytes) {
        *error = QStringLiteral("Request too large");
        return nullptr;
    }
    // A search of the raw bytes ahead of the parser, so a document type is refused before anything
    // in it is read. It also refuses a body that merely quotes one in a comment or a CDATA
    // section.
    if (body.contains("<!DOCTYPE") || body.contains("<!ENTITY")) {
        *error = QStringLiteral("DTD not allowed");
        return nullptr;
    }
    // The handler is per thread in libxml2.
    xmlSetGenericErrorFunc(nullptr, discardLibxmlMessage);
    // The flags keep the parser off the network and stop its error and warning reports. The
    // document goes to the caller's pointer, which frees it.
    doc->reset(
        xmlReadMemory(body.constData(), body.size(), nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!*doc) {
        *error = QStringLiteral("Malformed XML");
        return nullptr;
    }
    // The byte search above cannot see a declaration in an encoding such as UTF-16; the parsed
    // document shows it in any encoding.
    if ((*doc)->intSubset || (*doc)->extSubset) {
        *error = QStringLiteral("DTD not allowed");
        return nullptr;
    }
    // The node returned belongs to *doc, so the caller must keep that alive while it walks the
    // tree. Only the local name is compared, so envelopes of SOAP 1.1 and 1.2 are both accepted,
    // whatever version the service is set to.
    const xmlNode *envelope = xmlDocGetRootElement(doc->data());
    if (!envelope || localName(envelope) != QLatin1String("Envelope")) {
        *error = QStringLiteral("No SOAP envelope");
        return nullptr;
    }
    return envelope;
}

// The values of the elements from `first` on that `parameters` name; *ok false (and the rest
// left) once one is nested too deeply.
QVariantMap decodeParameters(const xmlNode *first, const QList<ScriptSOAPParameter> &parameters, bool *ok)
{
    // A null `first` gives an empty map, which is how an empty Body or Header comes out. Elements
    // that no parameter names are skipped, and of two with the same name the last one stands.
    QVariantMap map;
    for (const xmlNode *c = first; c && *ok; c = firstElement(c->next))
        for (const auto &p : parameters)
            if (p.name() == localName(c))
                map.insert(p.name(), decodeNode(c, p.type(), 1, ok));
    return map;
}
} // namespace

// Makes a primitive, the default kind; the struct and array constructors change the kind
// afterwards.
ScriptSOAPDataType::ScriptSOAPDataType(int code, const QString &name, const QString &ns)
    : d(new ScriptSOAPTypeData)
{
    d->code = code;
    d->name = name;
    d->ns = ns;
}

ScriptSOAPDataType::Kind ScriptSOAPDataType::kind() const { return d->kind; }
int ScriptSOAPDataType::code() const { return d->code; }
void ScriptSOAPDataType::setCode(int code) { d->code = code; }
QString ScriptSOAPDataType::name() const { return d->name; }
QString ScriptSOAPDataType::ns() const { return d->ns; }
// A primitive of code 0 stands for no type. Where it is used as a type all the same, the code
// tables treat it as a string.
bool ScriptSOAPDataType::isNone() const { return d->kind == Primitive && d->code == 0; }
int ScriptSOAPDataType::minOccurs() const { return d->minOccurs; }
void ScriptSOAPDataType::setMinOccurs(int count) { d->minOccurs = count; }
void ScriptSOAPDataType::addRestriction(const ScriptSOAPRestriction &r) { d->restrictions << r; }
QList<ScriptSOAPRestriction> ScriptSOAPDataType::restrictions() const { return d->restrictions; }
QList<ScriptSOAPDataType::Member> ScriptSOAPDataType::members() const { return d->members; }
// value(0) gives a default type when there is no item, so asking a struct or a primitive for its
// item type is harmless.
ScriptSOAPDataType ScriptSOAPDataType::itemType() const { return d->item.value(0); }

QString ScriptSOAPDataType::itemName() const
{
    // A name that was set wins, then the name of a struct or array item, then "item". An array of
    // the struct "Order" thus holds elements named "Order", and an array of ints holds "item". The
    // WSDL, the decoder and the encoder all ask here, which keeps them in step.
    if (!d->itemName.isEmpty())
        return d->itemName;
    const QString name = itemType().name();
    return name.isEmpty() || itemType().kind() == Primitive ? QStringLiteral("item") : name;
}

ScriptSOAPStruct::ScriptSOAPStruct(const QString &name, const QString &ns) : ScriptSOAPDataType(0, name, ns)
{
    d->kind = Struct;
}

void ScriptSOAPStruct::addMember(const QString &name, const QString &ns, const ScriptSOAPDataType &type,
                                 const ScriptSOAPDocumentationList &documentation)
{
    // The order of the calls is the order in the schema and in replies.
    d->members.append(Member{name, ns, type, documentation});
}

ScriptSOAPArray::ScriptSOAPArray(const ScriptSOAPDataType &itemType, const QString &name, const QString &ns)
    : ScriptSOAPDataType(0, name, ns)
{
    d->kind = Array;
    d->item = {itemType};
}

void ScriptSOAPArray::setItemName(const QString &name) { d->itemName = name; }

// Name and name space are part of the WSDL, so the stored text is dropped and built again on the
// next wsdl().
void ScriptSOAPService::setName(const QString &name, const QString &ns)
{
    m_name = name;
    m_ns = ns;
    m_wsdl.clear();
}

void ScriptSOAPService::addMethod(const ScriptSOAPMethod &method, const ScriptSOAPHandler &handler)
{
    // Appended without a check for duplicates. The lookups by action and by element return the
    // first match, so an earlier method wins.
    m_methods.append(Entry{method, handler});
    m_wsdl.clear();
}

QList<ScriptSOAPMethod> ScriptSOAPService::methods() const
{
    QList<ScriptSOAPMethod> list;
    for (const Entry &e : m_methods)
        list << e.method;
    return list;
}

QByteArray ScriptSOAPService::wsdl() const
{
    // Empty means not built yet, or dropped after a change.
    if (!m_wsdl.isEmpty())
        return m_wsdl;
    // Three pieces, joined at the end: writing a type may name further types, so the schema
    // is complete only after the last of them is written.
    m_wsdl = wsdlHead() + wsdlTypes() + "</wsdl:types>" + wsdlTail() + "</wsdl:definitions>\n";
    return m_wsdl;
}

// The definitions' start tag with its name spaces, up to the open types element.
QByteArray ScriptSOAPService::wsdlHead() const
{
    // The two elements opened here are not closed by the writer: wsdl() adds their end tags as
    // text. The prefixes declared here also serve the pieces of wsdlTypes() and wsdlTail(), which
    // are no documents on their own.
    QByteArray head;
    QXmlStreamWriter w(&head);
    w.writeStartDocument();
    w.writeStartElement(QStringLiteral("wsdl:definitions"));
    w.writeAttribute(QStringLiteral("xmlns:wsdl"), QString::fromLatin1(WsdlNs));
    // The prefix "soap" stands for the binding of the service's version, so wsdlTail() can write
    // the same element names for both versions.
    w.writeAttribute(QStringLiteral("xmlns:soap"), QString::fromLatin1(m_version == Soap12 ? Soap12BindingNs : SoapBindingNs));
    w.writeAttribute(QStringLiteral("xmlns:xsd"), QString::fromLatin1(XsdNs));
    w.writeAttribute(QStringLiteral("xmlns:tns"), m_ns);
    w.writeAttribute(QStringLiteral("name"), m_name);
    w.writeAttribute(QStringLiteral("targetNamespace"), m_ns);
    w.writeStartElement(QStringLiteral("wsdl:types"));
    // The writer holds back the end of a start tag until something follows. Empty text makes it
    // write that ">", without which the schema would land inside the unfinished tag.
    w.writeCharacters(QString());
    return head;
}

// The schema: an element per parameter name, then every type those elements name.
QByteArray ScriptSOAPService::wsdlTypes() const
{
    // Lives for one build, so the generated names depend only on the order of methods and types
    // and come out the same each time.
    TypeNames names;
    QByteArray types;
    QXmlStreamWriter tw(&types);
    tw.writeStartElement(QStringLiteral("xsd:schema"));
    tw.writeAttribute(QStringLiteral("targetNamespace"), m_ns);
    tw.writeAttribute(QStringLiteral("elementFormDefault"), QStringLiteral("qualified"));
    QSet<QString> elements;
    for (const Entry &e : m_methods) {
        QList<ScriptSOAPParameter> declared = e.method.inputParameters() + e.method.outputParameters()
            + e.method.headerParameters();
        // A fault detail is a bare type, so it is wrapped as a parameter named after the type. The
        // fault message in wsdlTail() and the detail in generateResponse() use that same name.
        if (e.method.hasFaultDetail())
            declared << ScriptSOAPParameter(e.method.faultDetail().name(), m_ns, e.method.faultDetail());
        for (const auto &p : qAsConst(declared)) {
            // A schema allows one global element per name, so methods that share a parameter name
            // share the element, with the type of the first one declared.
            if (elements.contains(p.name()))
                continue;
            elements.insert(p.name());
            tw.writeStartElement(QStringLiteral("xsd:element"));
            tw.writeAttribute(QStringLiteral("name"), p.name());
            tw.writeAttribute(QStringLiteral("type"), typeRef(p.type(), names));
            tw.writeEndElement();
        }
    }
    ScriptSOAPDataType pending;
    // Runs until no type is waiting, because writeType() may queue the types of members and items.
    while (names.takePending(&pending))
        writeType(tw, pending, names);
    tw.writeEndElement();
    return types;
}

// The messages, the port type, the binding and the service.
QByteArray ScriptSOAPService::wsdlTail() const
{
    QByteArray tail;
    QXmlStreamWriter w(&tail);
    // The parts of a WSDL find each other by name. For a method "Get" they are "GetInput",
    // "GetOutput", "GetHeader" and "GetFault", put together from the method name at each place, so
    // a suffix changed in one place has to change in the others.
    for (const Entry &e : m_methods)
        writeWsdlMessages(w, e.method);
    w.writeStartElement(QStringLiteral("wsdl:portType"));
    w.writeAttribute(QStringLiteral("name"), m_name + QStringLiteral("PortType"));
    for (const Entry &e : m_methods) {
        w.writeStartElement(QStringLiteral("wsdl:operation"));
        w.writeAttribute(QStringLiteral("name"), e.method.name());
        // An empty element stays open for attributes until the next element is written, so the
        // attribute after it still belongs to it.
        w.writeEmptyElement(QStringLiteral("wsdl:input"));
        w.writeAttribute(QStringLiteral("message"), QStringLiteral("tns:") + e.method.name() + QStringLiteral("Input"));
        w.writeEmptyElement(QStringLiteral("wsdl:output"));
        w.writeAttribute(QStringLiteral("message"), QStringLiteral("tns:") + e.method.name() + QStringLiteral("Output"));
        if (e.method.hasFaultDetail()) {
            w.writeEmptyElement(QStringLiteral("wsdl:fault"));
            w.writeAttribute(QStringLiteral("name"), e.method.faultDetail().name());
            w.writeAttribute(QStringLiteral("message"), QStringLiteral("tns:") + e.method.name() + QStringLiteral("Fault"));
        }
        w.writeEndElement();
    }
    w.writeEndElement();
    w.writeStartElement(QStringLiteral("wsdl:binding"));
    w.writeAttribute(QStringLiteral("name"), m_name + QStringLiteral("Binding"));
    w.writeAttribute(QStringLiteral("type"), QStringLiteral("tns:") + m_name + QStringLiteral("PortType"));
    w.writeEmptyElement(QStringLiteral("soap:binding"));
    w.writeAttribute(QStringLiteral("style"), m_style);
    // Names HTTP as the transport in the WSDL; it is an identifier and is not fetched.
    w.writeAttribute(QStringLiteral("transport"), QStringLiteral("http://schemas.xmlsoap.org/soap/http"));
    for (const Entry &e : m_methods)
        writeWsdlBindingOperation(w, e.method);
    w.writeEndElement();
    w.writeStartElement(QStringLiteral("wsdl:service"));
    w.writeAttribute(QStringLiteral("name"), m_name);
    w.writeStartElement(QStringLiteral("wsdl:port"));
    w.writeAttribute(QStringLiteral("name"), m_name + QStringLiteral("Port"));
    w.writeAttribute(QStringLiteral("binding"), QStringLiteral("tns:") + m_name + QStringLiteral("Binding"));
    w.writeEmptyElement(QStringLiteral("soap:address"));
    // The endpoint exactly as it was set; clients send their calls there.
    w.writeAttribute(QStringLiteral("location"), m_endpoint);
    w.writeEndElement();
    w.writeEndElement();
    return tail;
}

// A method's input and output messages, and its header and fault messages where it has them.
void ScriptSOAPService::writeWsdlMessages(QXmlStreamWriter &w, const ScriptSOAPMethod &method) const
{
    // Direction 0 is the input message and 1 the output message. Both are written even when the
    // method has no parameters, because the port type refers to both.
    for (int dir = 0; dir < 2; ++dir) {
        w.writeStartElement(QStringLiteral("wsdl:message"));
        w.writeAttribute(QStringLiteral("name"), method.name() + (dir ? QStringLiteral("Output") : QStringLiteral("Input")));
        for (const auto &p : dir ? method.outputParameters() : method.inputParameters()) {
            w.writeStartElement(QStringLiteral("wsdl:part"));
            w.writeAttribute(QStringLiteral("name"), QStringLiteral("parameters"));
            w.writeAttribute(QStringLiteral("element"), QStringLiteral("tns:") + p.name());
            w.writeEndElement();
        }
        w.writeEndElement();
    }
    // One part per header parameter, named after it, so that each soap:header of the binding can
    // point at its own part.
    if (!method.headerParameters().isEmpty()) {
        w.writeStartElement(QStringLiteral("wsdl:message"));
        w.writeAttribute(QStringLiteral("name"), method.name() + QStringLiteral("Header"));
        for (const auto &p : method.headerParameters()) {
            w.writeEmptyElement(QStringLiteral("wsdl:part"));
            w.writeAttribute(QStringLiteral("name"), p.name());
            w.writeAttribute(QStringLiteral("element"), QStringLiteral("tns:") + p.name());
        }
        w.writeEndElement();
    }
    // Needs the same condition as the fault entries in the port type and the binding, or one of
    // them would refer to a message that does not exist.
    if (method.hasFaultDetail()) {
        w.writeStartElement(QStringLiteral("wsdl:message"));
        w.writeAttribute(QStringLiteral("name"), method.name() + QStringLiteral("Fault"));
        w.writeEmptyElement(QStringLiteral("wsdl:part"));
        w.writeAttribute(QStringLiteral("name"), QStringLiteral("fault"));
        w.writeAttribute(QStringLiteral("element"), QStringLiteral("tns:") + method.faultDetail().name());
        w.writeEndElement();
    }
}

void ScriptSOAPService::writeWsdlBindingOperation(QXmlStreamWriter &w, const ScriptSOAPMethod &method) const
{
    w.writeStartElement(QStringLiteral("wsdl:operation"));
    w.writeAttribute(QStringLiteral("name"), method.name());
    w.writeEmptyElement(QStringLiteral("soap:operation"));
    w.writeAttribute(QStringLiteral("soapAction"), method.soapAction());
    w.writeAttribute(QStringLiteral("style"), m_style);
    for (const char *dir : {"wsdl:input", "wsdl:output"}) {
        w.writeStartElement(QString::fromLatin1(dir));
        w.writeEmptyElement(QStringLiteral("soap:body"));
        w.writeAttribute(QStringLiteral("use"), m_use);
        // Headers are declared for the request alone. The loop writes nothing for a method without
        // header parameters, and such a method has no "Header" message either.
        if (qstrcmp(dir, "wsdl:input") == 0) {
            for (const auto &p : method.headerParameters()) {
                w.writeEmptyElement(QStringLiteral("soap:header"));
                w.writeAttribute(QStringLiteral("message"), QStringLiteral("tns:") + method.name() + QStringLiteral("Header"));
                w.writeAttribute(QStringLiteral("part"), p.name());
                w.writeAttribute(QStringLiteral("use"), m_use);
            }
        }
        w.writeEndElement();
    }
    if (method.hasFaultDetail()) {
        w.writeStartElement(QStringLiteral("wsdl:fault"));
        // The same name as the fault in the port type, which is how WSDL pairs the two.
        w.writeAttribute(QStringLiteral("name"), method.faultDetail().name());
        w.writeEmptyElement(QStringLiteral("soap:fault"));
        w.writeAttribute(QStringLiteral("name"), method.faultDetail().name());
        w.writeAttribute(QStringLiteral("use"), m_use);
        w.writeEndElement();
    }
    w.writeEndElement();
}

int ScriptSOAPService::methodForAction(const QString &soapAction) const
{
    QString action = soapAction.trimmed();
    // Clients commonly send the action in double quotes; one pair is removed, so a quoted urn:get
    // compares as urn:get.
    if (action.size() >= 2 && action.startsWith(QLatin1Char('"')) && action.endsWith(QLatin1Char('"')))
        action = action.mid(1, action.size() - 2);
    // Without this a method that has no action of its own would match each request that sends
    // none. -1 lets decodeRequest() look at the body instead.
    if (action.isEmpty())
        return -1;
    for (int i = 0; i < m_methods.size(); ++i)
        if (m_methods[i].method.soapAction() == action)
            return i;
    return -1;
}

// Identifies a method by the first element in the Body. If several methods take an input parameter
// of that name, the first one registered is meant.
int ScriptSOAPService::methodForElement(const QString &element) const
{
    for (int i = 0; i < m_methods.size(); ++i)
        for (const auto &p : m_methods[i].method.inputParameters())
            if (p.name() == element)
                return i;
    return -1;
}

bool ScriptSOAPService::decodeRequest(const QByteArray &body, const QString &soapAction, int *methodIndex,
                                      QVariantMap *request, QString *error, QVariantMap *headerValues) const
{
    // Owns the tree that all node pointers below point into, and frees it on every return. The
    // decoded values are copies and outlive it.
    QScopedPointer<xmlDoc, XmlDocDeleter> doc;
    const xmlNode *envelope = parseEnvelope(body, &doc, error);
    if (!envelope)
        return false;
    const xmlNode *bodyNode = nullptr;
    const xmlNode *headerNode = nullptr;
    // Other children of the envelope are ignored, and the order of Header and Body does not
    // matter.
    for (const xmlNode *c = firstElement(envelope->children); c; c = firstElement(c->next)) {
        if (localName(c) == QLatin1String("Body"))
            bodyNode = c;
        else if (localName(c) == QLatin1String("Header"))
            headerNode = c;
    }
    const xmlNode *content = bodyNode ? firstElement(bodyNode->children) : nullptr;
    // The action goes first and the body's element is the fallback, so an unknown action does not
    // fail a request whose body identifies the method.
    int found = methodForAction(soapAction);
    // A method without body parameters (its request is all header) may come with an empty Body.
    const bool emptyBodyAllowed = found >= 0 && m_methods[found].method.inputParameters().isEmpty();
    if (!content && !(bodyNode && emptyBodyAllowed)) {
        *error = QStringLiteral("No SOAP body");
        return false;
    }
    if (found < 0)
        found = methodForElement(content ? localName(content) : QString());
    if (found < 0) {
        *error = QStringLiteral("Unknown method");
        return false;
    }
    const ScriptSOAPMethod &method = m_methods[found].method;
    bool ok = true;
    // The parameters are the direct children of the Body, without an element for the method around
    // them. Decoding starts at the first child and goes on to its siblings.
    const QVariantMap map = decodeParameters(content, method.inputParameters(), &ok);
    const QVariantMap headers =
        headerNode ? decodeParameters(firstElement(headerNode->children), method.headerParameters(), &ok) : QVariantMap();
    // One flag serves body and header. If the body failed, the header is not decoded any more,
    // because the loop there sees the flag too.
    if (!ok) {
        *error = QStringLiteral("Request nested too deeply");
        return false;
    }
    // The action names the method, but the body must still be that method's request.
    if (map.isEmpty() && !method.inputParameters().isEmpty()) {
        *error = QStringLiteral("The body holds no request of the method");
        return false;
    }
    *methodIndex = found;
    *request = map;
    // Optional: call() does not ask for the header values, while parseRequest() and serveRequest()
    // do. The results are set after the last check, so a failed request leaves them untouched.
    if (headerValues)
        *headerValues = headers;
    return true;
}

QByteArray ScriptSOAPService::encodeReply(int methodIndex, const QVariant &reply) const
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.writeStartDocument();
    // Declared ahead of the first element, so that the writer puts both on the Envelope and uses
    // these prefixes instead of making up its own.
    w.writeNamespace(envelopeNs(), QStringLiteral("soap"));
    w.writeNamespace(m_ns, QStringLiteral("tns"));
    w.writeStartElement(envelopeNs(), QStringLiteral("Envelope"));
    w.writeStartElement(envelopeNs(), QStringLiteral("Body"));
    // A result that cannot be read as a map gives an empty one. An output parameter missing from
    // the map is then written as an empty element, not left out.
    const QVariantMap map = reply.toMap();
    for (const auto &p : m_methods.value(methodIndex).method.outputParameters())
        encodeValue(w, m_ns, p.name(), p.type(), map.value(p.name()), 1);
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

// Static, so it knows no service and writes the SOAP 1.1 form. generateResponse() is the one that
// follows the version of a service.
QByteArray ScriptSOAPService::fault(const QString &code, const QString &text)
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.writeStartDocument();
    w.writeNamespace(QString::fromLatin1(EnvelopeNs), QStringLiteral("soap"));
    w.writeStartElement(QString::fromLatin1(EnvelopeNs), QStringLiteral("Envelope"));
    w.writeStartElement(QString::fromLatin1(EnvelopeNs), QStringLiteral("Body"));
    w.writeStartElement(QString::fromLatin1(EnvelopeNs), QStringLiteral("Fault"));
    // The code is a qualified name inside text, which the writer does not adjust, so "soap" must
    // be the prefix declared above. The two elements are written without a name space, as SOAP 1.1
    // has them.
    w.writeTextElement(QStringLiteral("faultcode"), QStringLiteral("soap:") + code);
    w.writeTextElement(QStringLiteral("faultstring"), text);
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

// The call context is taken by value, so the operation can be filled in here without touching the
// caller's copy.
ScriptSOAPReply ScriptSOAPService::call(const QByteArray &body, const QString &soapAction, ScriptCall call) const
{
    ScriptSOAPReply reply;
    int index = -1;
    QVariantMap request;
    QString error;
    if (!decodeRequest(body, soapAction, &index, &request, &error)) {
        qWarning().noquote() << "ScriptSOAPService::call: " + m_name + ": " + error;
        // SOAP 1.1 over HTTP sends faults with status 500, even when the request was at fault; the
        // code "Client" tells the difference.
        reply.httpStatus = 500;
        reply.body = fault(QStringLiteral("Client"), error);
        return reply;
    }
    const Entry &entry = m_methods[index];
    call.operation = entry.method.name();
    QVariantMap context;
    context.insert(QStringLiteral("service"), m_name);
    context.insert(QStringLiteral("method"), call.operation);
    QVariant result;
    // Nothing thrown by a handler leaves this method. The client and the log learn that the method
    // failed, but not the reason.
    try {
        // A method without a handler answers normally with empty outputs here, whereas
        // serveRequest() treats it as a failure.
        result = entry.handler ? entry.handler(request, context, QStringLiteral("http"), call) : QVariant();
    } catch (...) {
        qWarning().noquote() << "ScriptSOAPService::call: " + m_name + "." + call.operation + " failed";
        reply.httpStatus = 500;
        reply.body = fault(QStringLiteral("Server"), QStringLiteral("The method failed"));
        return reply;
    }
    reply.body = encodeReply(index, result);
    return reply;
}

void ScriptSOAPService::setSOAPVersion(int version)
{
    // Any number other than Soap12 selects SOAP 1.1.
    m_version = version == Soap12 ? Soap12 : Soap11;
    // The WSDL declares the binding name space of the version, so it has to be built again.
    m_wsdl.clear();
}

QString ScriptSOAPService::envelopeNs() const
{
    return QString::fromLatin1(m_version == Soap12 ? Envelope12Ns : EnvelopeNs);
}

QString ScriptSOAPService::contentType() const
{
    // SOAP 1.2 has a media type of its own. A client may judge the version by it, so it has to
    // agree with envelopeNs().
    return m_version == Soap12 ? QStringLiteral("application/soap+xml; charset=utf-8") : QStringLiteral("text/xml; charset=utf-8");
}

void ScriptSOAPService::addMethod(const ScriptSOAPMethod &method, QObject *receiver)
{
    // Without a receiver the method is still described in the WSDL, but has nothing to run.
    if (!receiver) {
        addMethod(method, ScriptSOAPHandler());
        return;
    }
    // Weak, because the handler stored in the service may outlive the receiver.
    const QPointer<QObject> target(receiver);
    const QByteArray slot = method.name().toLatin1();
    // The receiver needs an invokable method with the name of the SOAP method that takes one
    // QVariant and returns a QVariant. The direct connection runs it at once in the calling
    // thread, which is what makes a return value possible. Context, transport and call are not
    // passed on. A receiver that is gone or lacks such a method leads to the exception, which
    // call() and serveRequest() turn into a "Server" fault.
    addMethod(method, [target, slot](const QVariantMap &request, const QVariant &, const QString &, const ScriptCall &) {
        QVariant result;
        if (!target || !QMetaObject::invokeMethod(target.data(), slot.constData(), Qt::DirectConnection,
                                                  Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, request)))
            throw std::runtime_error("no receiver");
        return result;
    });
}

namespace {

// Structs become references and are queued in names, while arrays and primitives are written in
// place. The reference is also what lets a struct that occurs at many places be described once.
QJsonObject openApiSchema(const ScriptSOAPDataType &type, TypeNames &names)
{
    if (type.kind() == ScriptSOAPDataType::Struct)
        return {{QStringLiteral("$ref"), QStringLiteral("#/components/schemas/") + names.nameOf(type)}};
    if (type.kind() == ScriptSOAPDataType::Array)
        return {{QStringLiteral("type"), QStringLiteral("array")}, {QStringLiteral("items"), openApiSchema(type.itemType(), names)}};
    QJsonObject schema;
    switch (type.code()) {
    case 1: schema.insert(QStringLiteral("type"), QStringLiteral("boolean")); break;
    case 2: schema.insert(QStringLiteral("type"), QStringLiteral("integer")); break;
    case 3:
    case 5: schema.insert(QStringLiteral("type"), QStringLiteral("number")); break;
    case 6: schema = {{QStringLiteral("type"), QStringLiteral("string")}, {QStringLiteral("format"), QStringLiteral("date")}}; break;
    case 7: schema = {{QStringLiteral("type"), QStringLiteral("string")}, {QStringLiteral("format"), QStringLiteral("date-time")}}; break;
    case 8: schema = {{QStringLiteral("type"), QStringLiteral("string")}, {QStringLiteral("format"), QStringLiteral("byte")}}; break;
    default: schema.insert(QStringLiteral("type"), QStringLiteral("string")); break;
    }
    QJsonArray values;
    for (const ScriptSOAPRestriction &r : type.restrictions())
        if (r.type() == ScriptSOAPRestriction::Enumeration)
            values.append(r.value());
    // Added only when there are values, because an empty enum would permit nothing.
    if (!values.isEmpty())
        schema.insert(QStringLiteral("enum"), values);
    return schema;
}

// Gathers parameters as the properties of one JSON object, so several of them fit into a single
// body: an input "Order" is sent under the key "Order".
QJsonObject openApiObject(const QList<ScriptSOAPParameter> &parameters, TypeNames &names)
{
    QJsonObject properties;
    for (const ScriptSOAPParameter &p : parameters)
        properties.insert(p.name(), openApiSchema(p.type(), names));
    return {{QStringLiteral("type"), QStringLiteral("object")}, {QStringLiteral("properties"), properties}};
}

QJsonObject jsonContent(const QJsonObject &schema)
{
    return {{QStringLiteral("application/json"), QJsonObject{{QStringLiteral("schema"), schema}}}};
}

} // namespace

QString ScriptSOAPService::generateOpenAPISpecificationString() const
{
    // Separate from the names used for the WSDL, so numbered names may differ between the two
    // documents.
    TypeNames names;
    QJsonObject paths;
    for (const Entry &e : m_methods) {
        const ScriptSOAPMethod &m = e.method;
        QJsonObject responses{{QStringLiteral("200"),
                               QJsonObject{{QStringLiteral("description"), m.name() + QStringLiteral(" answer")},
                                           {QStringLiteral("content"), jsonContent(openApiObject(m.outputParameters(), names))}}}};
        // "default" stands for each status that is not listed, here all but 200.
        if (m.hasFaultDetail())
            responses.insert(QStringLiteral("default"),
                             QJsonObject{{QStringLiteral("description"), QStringLiteral("Fault")},
                                         {QStringLiteral("content"), jsonContent(openApiSchema(m.faultDetail(), names))}});
        QJsonObject operation{{QStringLiteral("operationId"), m.name()}, {QStringLiteral("responses"), responses}};
        if (!m.inputParameters().isEmpty())
            operation.insert(QStringLiteral("requestBody"),
                             QJsonObject{{QStringLiteral("required"), true},
                                         {QStringLiteral("content"), jsonContent(openApiObject(m.inputParameters(), names))}});
        // What a SOAP call carries as header parameters is described here as query parameters.
        QJsonArray parameters;
        for (const ScriptSOAPParameter &p : m.headerParameters())
            parameters.append(QJsonObject{{QStringLiteral("name"), p.name()},
                                          {QStringLiteral("in"), QStringLiteral("query")},
                                          {QStringLiteral("schema"), openApiSchema(p.type(), names)}});
        if (!parameters.isEmpty())
            operation.insert(QStringLiteral("parameters"), parameters);
        paths.insert(QLatin1Char('/') + m.name(), QJsonObject{{QStringLiteral("post"), operation}});
    }
    // Naming a struct may name further ones, so the schemas are written until none is left.
    QJsonObject schemas;
    ScriptSOAPDataType pending;
    while (names.takePending(&pending)) {
        // The schemas above name structs alone, so this keeps the components to structs even if
        // other kinds are queued one day.
        if (pending.kind() != ScriptSOAPDataType::Struct)
            continue;
        QJsonObject properties;
        for (const ScriptSOAPDataType::Member &member : pending.members())
            properties.insert(member.name, openApiSchema(member.type, names));
        // Returns the name given when the reference was written, so the reference finds its
        // schema.
        schemas.insert(names.nameOf(pending),
                       QJsonObject{{QStringLiteral("type"), QStringLiteral("object")}, {QStringLiteral("properties"), properties}});
    }
    QJsonObject document{{QStringLiteral("openapi"), QStringLiteral("3.0.3")},
                         {QStringLiteral("info"), QJsonObject{{QStringLiteral("title"), m_name}, {QStringLiteral("version"), QStringLiteral("1.0")}}},
                         {QStringLiteral("paths"), paths},
                         {QStringLiteral("components"), QJsonObject{{QStringLiteral("schemas"), schemas}}}};
    if (!m_endpoint.isEmpty())
        document.insert(QStringLiteral("servers"), QJsonArray{QJsonObject{{QStringLiteral("url"), m_endpoint}}});
    return QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Indented));
}

QString ScriptSOAPService::generateResponse(const ScriptSOAPFault &fault) const
{
    const QString ns = envelopeNs();
    // Fixed, because the fault code below is a prefixed name written as text, and it has to use
    // the prefix that is declared on the Envelope.
    const QString prefix = QStringLiteral("SOAP-ENV");
    // Takes what follows the last colon: "soap:Client" gives "Client", and a code without a colon
    // stays whole. A code that is no XML name falls back to "Server".
    QString code = fault.code().section(QLatin1Char(':'), -1);
    if (!isXmlName(code))
        code = QStringLiteral("Server");
    // SOAP 1.2 renamed the two usual codes: "Client" is "Sender" and "Server" is "Receiver". Other
    // codes pass unchanged.
    if (m_version == Soap12) {
        if (code == QLatin1String("Client"))
            code = QStringLiteral("Sender");
        else if (code == QLatin1String("Server"))
            code = QStringLiteral("Receiver");
    }
    QString out;
    // Writes to a string, so the XML declaration names no encoding. serveRequest() sends the text
    // as UTF-8, which is the default for XML without one.
    QXmlStreamWriter w(&out);
    w.writeStartDocument();
    w.writeNamespace(ns, prefix);
    w.writeStartElement(ns, QStringLiteral("Envelope"));
    w.writeStartElement(ns, QStringLiteral("Body"));
    w.writeStartElement(ns, QStringLiteral("Fault"));
    // The versions differ in shape: 1.2 nests Value and Text inside Code and Reason, all in the
    // envelope's name space, while 1.1 has flat elements without a name space.
    if (m_version == Soap12) {
        w.writeStartElement(ns, QStringLiteral("Code"));
        w.writeTextElement(ns, QStringLiteral("Value"), prefix + QLatin1Char(':') + code);
        w.writeEndElement();
        w.writeStartElement(ns, QStringLiteral("Reason"));
        w.writeStartElement(ns, QStringLiteral("Text"));
        // A reason text carries its language in SOAP 1.2.
        w.writeAttribute(QStringLiteral("xml:lang"), fault.language().isEmpty() ? QStringLiteral("en") : xmlText(fault.language()));
        w.writeCharacters(xmlText(fault.string()));
        w.writeEndElement();
        w.writeEndElement();
    } else {
        w.writeTextElement(QStringLiteral("faultcode"), prefix + QLatin1Char(':') + code);
        w.writeStartElement(QStringLiteral("faultstring"));
        if (!fault.language().isEmpty())
            w.writeAttribute(QStringLiteral("xml:lang"), xmlText(fault.language()));
        w.writeCharacters(xmlText(fault.string()));
        w.writeEndElement();
    }
    if (fault.hasDetail()) {
        if (m_version == Soap12)
            w.writeStartElement(ns, QStringLiteral("Detail"));
        else
            w.writeStartElement(QStringLiteral("detail"));
        // The detail element is named after its type, which matches the element that the WSDL
        // declares for the fault. A type whose name is no XML name leaves the detail empty.
        encodeValue(w, m_ns, fault.detailType().name(), fault.detailType(), fault.detail(), 1);
        w.writeEndElement();
    }
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

// SOAP 1.1 sends the action in a header of its own, SOAP 1.2 as a parameter of the content type.
// The header is preferred, and the content type is searched only when it is missing or empty.
QString ScriptSOAPService::soapAction(const QHttpRequestHeader &header)
{
    QString action = header.value(QStringLiteral("SOAPAction")).trimmed();
    if (action.isEmpty()) {
        for (const QString &part : header.value(QStringLiteral("Content-Type")).split(QLatin1Char(';'))) {
            const QString item = part.trimmed();
            // mid(7) cuts off "action=", so the item action="urn:get" leaves "urn:get" in its
            // quotes, which are removed below.
            if (item.startsWith(QLatin1String("action="), Qt::CaseInsensitive))
                action = item.mid(7).trimmed();
        }
    }
    if (action.size() >= 2 && action.startsWith(QLatin1Char('"')) && action.endsWith(QLatin1Char('"')))
        action = action.mid(1, action.size() - 2);
    return action;
}

bool ScriptSOAPService::parseRequest(const QHttpRequestHeader &header, const QByteArray &body, ScriptSOAPMethod *method,
                                     QVariant *request, QVariant *headerValues, QString *error) const
{
    // Locals stand in for the results because each of the caller's pointers may be null. On
    // failure nothing but *error is set. No handler runs here.
    int index = -1;
    QVariantMap values;
    QVariantMap headers;
    QString reason;
    if (!decodeRequest(body, soapAction(header), &index, &values, &reason, &headers)) {
        if (error)
            *error = reason;
        return false;
    }
    if (method)
        *method = m_methods.at(index).method;
    if (request)
        *request = values;
    if (headerValues)
        *headerValues = headers;
    return true;
}

// Decodes a request, runs its handler and emits the answer, and does so exactly once on each path
// through the code. Unlike call(), it writes faults in the form of the service's version.
void ScriptSOAPService::serveRequest(const QHttpRequestHeader &header, const QByteArray &body)
{
    QHttpResponseHeader answer(200, QString(), 1, 1);
    // Set before anything can fail, because replies and faults share the content type.
    answer.setContentType(contentType());
    int index = -1;
    QVariantMap request;
    QVariantMap headers;
    QString error;
    if (!decodeRequest(body, soapAction(header), &index, &request, &error, &headers)) {
        const QByteArray fault = generateResponse(ScriptSOAPFault(QStringLiteral("Client"), error)).toUtf8();
        answer.setStatusLine(500, QString(), 1, 1);
        answer.setContentLength(fault.size());
        emit sendResponse(answer, fault, true);
        return;
    }
    const Entry &entry = m_methods.at(index);
    // The handler gets header and body values in one map; a header value replaces a body value of
    // the same name.
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        request.insert(it.key(), it.value());
    QVariant result;
    try {
        // User and company stay unset on this path, so a handler that needs a user sees null, as
        // it does for refused credentials.
        ScriptCall call;
        call.serviceName = m_name;
        call.operation = entry.method.name();
        // Thrown to share the catch below, so a missing handler and a failing one give the same
        // fault.
        if (!entry.handler)
            throw std::runtime_error("no handler");
        result = entry.handler(request, QVariantMap{{QStringLiteral("service"), m_name}, {QStringLiteral("method"), call.operation}},
                               QStringLiteral("http"), call);
    } catch (...) {
        const QByteArray fault = generateResponse(ScriptSOAPFault(QStringLiteral("Server"), QStringLiteral("The method failed"))).toUtf8();
        answer.setStatusLine(500, QString(), 1, 1);
        answer.setContentLength(fault.size());
        emit sendResponse(answer, fault, true);
        return;
    }
    const QByteArray reply = encodeReply(index, result);
    answer.setContentLength(reply.size());
    // The last argument tells the receiver whether the body is a fault: false here, true on the
    // two failure paths above.
    emit sendResponse(answer, reply, false);
}
