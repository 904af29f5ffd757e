#include "variant.h"

#include "plainxml.h"

#include <QBuffer>
#include <QDataStream>
#include <QDateTime>
#include <QDomDocument>
#include <QDomElement>
#include <QHash>
#include <QReadWriteLock>
#include <QStringList>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtDebug>

#include <algorithm>
#include <array>
#include <atomic>
#include <type_traits>

namespace {

const int kMaxDepth = 200;

const QString kValue = QStringLiteral("value");
const QString kType = QStringLiteral("type");
const QString kKey = QStringLiteral("key");
const QString kNull = QStringLiteral("null");
const QString kEncoding = QStringLiteral("encoding");
const QString kBase64 = QStringLiteral("base64");
const QString kTrue = QStringLiteral("true");

struct Operators
{
    Variant::DomWriter domWriter = nullptr;
    Variant::DomReader domReader = nullptr;
    Variant::StreamWriter streamWriter = nullptr;
    Variant::StreamReader streamReader = nullptr;
    Variant::PlainReader plainReader = nullptr;
};

struct Registry
{
    QReadWriteLock lock;
    QHash<QByteArray, Operators> operators;
    // Counts the registrations, so that a look-up kept from before one is known to be stale.
    std::atomic<unsigned> generation{0};
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

Operators operatorsFor(const QByteArray &typeName)
{
    Registry &r = registry();
    QReadLocker locker(&r.lock);
    return r.operators.value(typeName);
}

struct TypeLookup
{
    Operators ops;
    int type = QMetaType::UnknownType;
};

// What a value element's type name stands for, kept per thread and name: the registry's lock
// and hash and Qt's table of names cost more than the rest of reading a scalar value. Names Qt
// does not know are looked up every time, since a type may be made known later.
TypeLookup lookUpType(const QStringRef &name)
{
    struct Entry
    {
        QString name;
        unsigned generation = 0;
        TypeLookup lookup;
    };
    thread_local std::array<Entry, 16> cache;
    thread_local size_t next = 0;
    const unsigned generation = registry().generation.load(std::memory_order_acquire);
    for (const Entry &e : cache) {
        if (e.generation == generation && !e.name.isNull() && e.name == name)
            return e.lookup;
    }
    const QByteArray typeName = name.toLatin1();
    TypeLookup found;
    found.ops = operatorsFor(typeName);
    found.type = QMetaType::type(typeName.constData());
    if (found.type != QMetaType::UnknownType) {
        // A registration racing this one leaves the entry with the older count: looked up again.
        Entry &e = cache[next++ % cache.size()];
        e.name = name.toString();
        e.generation = generation;
        e.lookup = found;
    }
    return found;
}

bool isRegistered(const QByteArray &typeName)
{
    Registry &r = registry();
    QReadLocker locker(&r.lock);
    return r.operators.contains(typeName);
}

// Nesting of values being read on this thread; registered readers re-enter readVariant, so the
// count has to live outside any one call.
thread_local int t_depth = 0;

struct DepthGuard
{
    DepthGuard() { ++t_depth; }
    ~DepthGuard() { --t_depth; }
    bool tooDeep() const { return t_depth > kMaxDepth; }
};

// Text that XML cannot carry unchanged: control characters (a parser rejects them), carriage
// returns (a parser turns them into line feeds), unpaired surrogates and the two non-characters.
bool isXmlSafe(const QString &text)
{
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const ushort c = text.at(i).unicode();
        if (c < 0x20) {
            if (c != '\t' && c != '\n')
                return false;
        } else if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= n || !QChar::isLowSurrogate(text.at(i + 1).unicode()))
                return false;
            ++i;
        } else if ((c >= 0xDC00 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) {
            return false;
        }
    }
    return true;
}

// The reading and writing below serve Qt's reader and writer and the plain ones alike; the
// plain ones give up (hasError) where only Qt's can go on: registered types, whose own readers
// and writers take Qt's classes, and the cases that log a warning, which Qt's path logs once.
template<typename Stream>
constexpr bool isQt()
{
    return std::is_same<Stream, QXmlStreamReader>::value || std::is_same<Stream, QXmlStreamWriter>::value;
}

template<typename Writer>
void writeText(Writer &writer, const QString &text)
{
    if (isXmlSafe(text)) {
        if (!text.isEmpty())
            writer.writeCharacters(text);
        return;
    }
    writer.writeAttribute(kEncoding, kBase64);
    writer.writeCharacters(QString::fromLatin1(text.toUtf8().toBase64()));
}

QString decodeText(const QString &text, const QString &encoding)
{
    if (encoding == kBase64)
    {
        const QByteArray utf8 = QByteArray::fromBase64(text.toLatin1());
        return QString::fromUtf8(utf8.constData(), utf8.size());
    }
    return text;
}

template<typename Reader>
QString readText(Reader &reader)
{
    const QString encoding = reader.attributes().value(kEncoding).toString();
    const QString text = reader.readElementText();
    // An element without content still holds a text, unlike one marked null.
    return text.isNull() ? QString(QLatin1String("")) : decodeText(text, encoding);
}

// Writes the children (and any attributes but the type) of a DOM element that a registered DOM
// writer filled, so that DOM-only types can travel in stream documents too.
// The value element's own type attribute is the caller's to write.
void writeDomChildren(QXmlStreamWriter &writer, const QDomElement &element, bool skipType = true)
{
    const QDomNamedNodeMap attrs = element.attributes();
    for (int i = 0; i < attrs.count(); ++i) {
        const QDomAttr attr = attrs.item(i).toAttr();
        if (!skipType || attr.name() != kType)
            writer.writeAttribute(attr.name(), attr.value());
    }
    for (QDomNode node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (node.isElement()) {
            const QDomElement child = node.toElement();
            writer.writeStartElement(child.tagName());
            writeDomChildren(writer, child, false);
            writer.writeEndElement();
        } else if (node.isCDATASection()) {
            writer.writeCDATA(node.toCDATASection().data());
        } else if (node.isText()) {
            writer.writeCharacters(node.toText().data());
        }
    }
}

// Builds a DOM element from the reader's current element up to its end, leaving the reader on
// that end. Iterative, so that deep input cannot exhaust the stack.
QDomElement readDomElement(QXmlStreamReader &reader, QDomDocument &doc)
{
    auto startElement = [&doc, &reader]() {
        QDomElement e = doc.createElement(reader.name().toString());
        const QXmlStreamAttributes attrs = reader.attributes();
        for (const QXmlStreamAttribute &a : attrs)
            e.setAttribute(a.name().toString(), a.value().toString());
        return e;
    };
    QDomElement root = startElement();
    QDomElement current = root;
    int level = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            QDomElement e = startElement();
            current.appendChild(e);
            current = e;
            ++level;
            break;
        }
        case QXmlStreamReader::EndElement:
            if (level == 0)
                return root;
            current = current.parentNode().toElement();
            --level;
            break;
        case QXmlStreamReader::Characters:
            if (reader.isCDATA())
                current.appendChild(doc.createCDATASection(reader.text().toString()));
            else
                current.appendChild(doc.createTextNode(reader.text().toString()));
            break;
        default:
            break;
        }
    }
    return root;
}

template<typename Writer>
void writeElement(Writer &writer, const QVariant &value, const QString &tag, const QString *key);

// Lists and maps: each item an element of its own; false for any other type.
template<typename Writer>
bool writeContainer(Writer &writer, const QVariant &value, int type)
{
    switch (type) {
    case QMetaType::QStringList: {
        const QStringList list = value.toStringList();
        for (const QString &s : list)
            writeElement(writer, QVariant(s), kValue, nullptr);
        return true;
    }
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        for (const QVariant &v : list)
            writeElement(writer, v, kValue, nullptr);
        return true;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            writeElement(writer, it.value(), kValue, &it.key());
        return true;
    }
    case QMetaType::QVariantHash: {
        // Sorted, so that equal hashes always give equal documents.
        const QVariantHash hash = value.toHash();
        QStringList keys = hash.keys();
        std::sort(keys.begin(), keys.end());
        for (const QString &k : qAsConst(keys))
            writeElement(writer, hash.value(k), kValue, &k);
        return true;
    }
    default:
        return false;
    }
}

template<typename Writer>
void writeBuiltin(Writer &writer, const QVariant &value, int type, const QByteArray &typeName)
{
    if (value.isNull()) {
        writer.writeAttribute(kNull, kTrue);
        return;
    }
    switch (type) {
    case QMetaType::QString:
        writeText(writer, value.toString());
        return;
    case QMetaType::QByteArray:
        writer.writeCharacters(QString::fromLatin1(value.toByteArray().toBase64()));
        return;
    case QMetaType::Bool:
        writer.writeCharacters(value.toBool() ? kTrue : QStringLiteral("false"));
        return;
    case QMetaType::QDateTime:
        writer.writeCharacters(value.toDateTime().toString(Qt::ISODateWithMs));
        return;
    default:
        break;
    }
    if (writeContainer(writer, value, type))
        return;
    // Numbers, dates, times, URLs and the like: Qt's own text form, which it reads back through
    // the same conversion.
    if (value.canConvert<QString>()) {
        writeText(writer, value.toString());
        return;
    }
    if constexpr (!isQt<Writer>()) {
        writer.raiseError();
        return;
    }
    qWarning().noquote() << "Variant::writeVariant: no element form for type" << typeName;
    writer.writeAttribute(kNull, kTrue);
}

// Registered writers take Qt's writer only.
void writeRegistered(QXmlStreamWriter &writer, const Operators &ops, const QVariant &value, const QString &tag)
{
    if (ops.streamWriter) {
        ops.streamWriter(writer, value);
    } else {
        QDomDocument doc;
        QDomElement element = doc.createElement(tag.isEmpty() ? kValue : tag);
        ops.domWriter(doc, element, value);
        writeDomChildren(writer, element);
    }
}

void writeRegistered(PlainXmlWriter &writer, const Operators &, const QVariant &, const QString &)
{
    writer.raiseError();
}

template<typename Writer>
void writeElement(Writer &writer, const QVariant &value, const QString &tag, const QString *key)
{
    writer.writeStartElement(tag.isEmpty() ? kValue : tag);
    if (key)
        writer.writeAttribute(kKey, *key);
    if (value.isValid() && !Variant::isSupportedType(value.userType())) {
        // Written as an invalid value, which is what the reader would make of it.
        if constexpr (!isQt<Writer>())
            writer.raiseError();
        else
            qWarning().noquote() << "Variant::writeVariant: no element form for type" << value.typeName();
    } else if (value.isValid()) {
        const int type = value.userType();
        const QByteArray typeName = QMetaType::typeName(type);
        writer.writeAttribute(kType, QString::fromLatin1(typeName));
        const Operators ops = operatorsFor(typeName);
        if (ops.streamWriter || ops.domWriter) {
            writeRegistered(writer, ops, value, tag);
        } else {
            writeBuiltin(writer, value, type, typeName);
        }
    }
    writer.writeEndElement();
}

template<typename Reader>
QVariant readElement(Reader &reader);

template<typename Reader>
QVariant readBuiltin(Reader &reader, int type)
{
    switch (type) {
    case QMetaType::QString:
        return QVariant(readText(reader));
    case QMetaType::QByteArray:
        return QVariant(QByteArray::fromBase64(reader.readElementText().toLatin1()));
    case QMetaType::Bool:
        return QVariant(reader.readElementText().trimmed() == kTrue);
    case QMetaType::QDateTime:
        return QVariant(QDateTime::fromString(reader.readElementText().trimmed(), Qt::ISODateWithMs));
    case QMetaType::QStringList: {
        QStringList list;
        while (reader.readNextStartElement()) {
            if (reader.name() == kValue)
                list.append(readElement(reader).toString());
            else
                reader.skipCurrentElement();
        }
        return QVariant(list);
    }
    case QMetaType::QVariantList: {
        QVariantList list;
        while (reader.readNextStartElement()) {
            if (reader.name() == kValue)
                list.append(readElement(reader));
            else
                reader.skipCurrentElement();
        }
        return QVariant(list);
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QVariantMap map;
        QVariantHash hash;
        while (reader.readNextStartElement()) {
            if (reader.name() != kValue) {
                reader.skipCurrentElement();
                continue;
            }
            const QString key = reader.attributes().value(kKey).toString();
            const QVariant v = readElement(reader);
            if (type == QMetaType::QVariantMap)
                map.insert(key, v);
            else
                hash.insert(key, v);
        }
        return type == QMetaType::QVariantMap ? QVariant(map) : QVariant(hash);
    }
    default: {
        QVariant v(readText(reader));
        // A text that does not convert leaves a null value of the named type.
        v.convert(type);
        return v;
    }
    }
}

// The registered reader is meant to stop on the value's end; one that stopped early is brought
// there, so that the caller's next readNextStartElement finds the following sibling.
template<typename Reader, typename ReadValue>
QVariant readToEnd(Reader &reader, ReadValue read)
{
    const QString tag = Variant::elementName(reader);
    const QVariant v = read(reader);
    if (!reader.hasError() && !(reader.isEndElement() && reader.name() == tag)) {
        while (reader.readNextStartElement())
            reader.skipCurrentElement();
    }
    return v;
}

QVariant readRegistered(QXmlStreamReader &reader, const Operators &ops)
{
    if (ops.streamReader)
        return readToEnd(reader, ops.streamReader);
    QDomDocument doc;
    const QDomElement element = readDomElement(reader, doc);
    return ops.domReader(element);
}

// Qt's reader reads with the stream reader when there is one, else through a DOM element; the
// plain one follows only the stream reader's way, and only where the type gave it a mirror.
QVariant readRegistered(PlainXmlReader &reader, const Operators &ops)
{
    if (ops.streamReader && ops.plainReader)
        return readToEnd(reader, ops.plainReader);
    reader.raiseError(QStringLiteral("registered type"));
    return QVariant();
}

template<typename Reader>
QVariant readElement(Reader &reader)
{
    DepthGuard guard;
    if (guard.tooDeep()) {
        reader.raiseError(QStringLiteral("Variant::readVariant: values nested deeper than %1 levels")
                              .arg(kMaxDepth));
        return QVariant();
    }
    // Used only before the reader moves on: the plain reader's attributes are its own.
    const auto &attrs = reader.attributes();
    if (!attrs.hasAttribute(kType)) {
        reader.skipCurrentElement();
        return QVariant();
    }
    const TypeLookup found = lookUpType(attrs.value(kType));
    const Operators &ops = found.ops;
    if (ops.streamReader || ops.domReader)
        return readRegistered(reader, ops);
    const int type = found.type;
    if ((type == QMetaType::UnknownType || !Variant::isSupportedType(type)) && !isQt<Reader>()) {
        reader.raiseError(QStringLiteral("unknown type"));
        return QVariant();
    }
    if (type == QMetaType::UnknownType || !Variant::isSupportedType(type)) {
        qWarning().noquote() << "Variant::readVariant: unknown type" << QString::fromLatin1(attrs.value(kType).toLatin1());
        reader.skipCurrentElement();
        return QVariant();
    }
    if (attrs.value(kNull) == kTrue) {
        reader.skipCurrentElement();
        return QVariant(static_cast<QVariant::Type>(type));
    }
    return readBuiltin(reader, type);
}

// The byte form carries registered types that have no QDataStream operators as their element
// form inside this small wrapper.
struct VariantXmlValue
{
    QByteArray xml;
};

QDataStream &operator<<(QDataStream &s, const VariantXmlValue &v)
{
    return s << v.xml;
}

QDataStream &operator>>(QDataStream &s, VariantXmlValue &v)
{
    return s >> v.xml;
}

} // namespace

Q_DECLARE_METATYPE(VariantXmlValue)

namespace {

int wrapperType()
{
    static const int type = qRegisterMetaType<VariantXmlValue>("VariantXmlValue");
    static const bool streams = (qRegisterMetaTypeStreamOperators<VariantXmlValue>("VariantXmlValue"), true);
    Q_UNUSED(streams);
    return type;
}

bool hasDataStreamForm(const QVariant &value)
{
    QByteArray scratch;
    QDataStream s(&scratch, QIODevice::WriteOnly);
    return QMetaType::save(s, value.userType(), value.constData());
}

// Applies `leaf` to every value that is not a list, map or hash, keeping the containers' shape.
template<typename Leaf>
QVariant mapLeaves(const QVariant &value, const Leaf &leaf)
{
    switch (value.userType()) {
    case QMetaType::QVariantList: {
        QVariantList list = value.toList();
        for (QVariant &v : list)
            v = mapLeaves(v, leaf);
        return QVariant(list);
    }
    case QMetaType::QVariantMap: {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = mapLeaves(it.value(), leaf);
        return QVariant(map);
    }
    case QMetaType::QVariantHash: {
        QVariantHash hash = value.toHash();
        for (auto it = hash.begin(); it != hash.end(); ++it)
            it.value() = mapLeaves(it.value(), leaf);
        return QVariant(hash);
    }
    default:
        return leaf(value);
    }
}

QVariant wrapForBytes(const QVariant &value)
{
    if (value.userType() < QMetaType::User || hasDataStreamForm(value))
        return value;
    const QByteArray typeName = QMetaType::typeName(value.userType());
    if (!isRegistered(typeName)) {
        qWarning().noquote() << "Variant::variantToByteArrayStream: no stream form for type"
                             << QString::fromLatin1(typeName);
        return QVariant();
    }
    VariantXmlValue wrapped;
    QXmlStreamWriter writer(&wrapped.xml);
    writeElement(writer, value, kValue, nullptr);
    return QVariant::fromValue(wrapped);
}

QVariant unwrapFromBytes(const QVariant &value, int wrapper)
{
    if (value.userType() != wrapper)
        return value;
    QXmlStreamReader reader(value.value<VariantXmlValue>().xml);
    if (!reader.readNextStartElement())
        return QVariant();
    return readElement(reader);
}

} // namespace

void Variant::registerDomOperators(const char *typeName, DomWriter writer, DomReader reader)
{
    Registry &r = registry();
    QWriteLocker locker(&r.lock);
    Operators &ops = r.operators[QByteArray(typeName)];
    ops.domWriter = writer;
    ops.domReader = reader;
    r.generation.fetch_add(1, std::memory_order_release);
}

void Variant::registerStreamOperators(const char *typeName, StreamWriter writer, StreamReader reader,
                                      PlainReader plainReader)
{
    Registry &r = registry();
    QWriteLocker locker(&r.lock);
    Operators &ops = r.operators[QByteArray(typeName)];
    ops.streamWriter = writer;
    ops.streamReader = reader;
    ops.plainReader = plainReader;
    r.generation.fetch_add(1, std::memory_order_release);
}

QDomElement Variant::writeVariant(QDomDocument &doc, const QVariant &value, const QString &name, bool)
{
    const QString tag = name.isEmpty() ? kValue : name;
    const Operators ops = value.isValid() ? operatorsFor(QMetaType::typeName(value.userType())) : Operators();
    if (ops.domWriter) {
        QDomElement element = doc.createElement(tag);
        element.setAttribute(kType, QString::fromLatin1(QMetaType::typeName(value.userType())));
        ops.domWriter(doc, element, value);
        return element;
    }
    // Everything else is written once, by the stream writer, and taken over as DOM nodes; this
    // keeps the two forms identical by construction.
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    writeElement(writer, value, tag, nullptr);
    QXmlStreamReader reader(bytes);
    reader.readNextStartElement();
    return readDomElement(reader, doc);
}

void Variant::writeVariant(QXmlStreamWriter &writer, const QVariant &value, const QString &name, bool)
{
    writeElement(writer, value, name, nullptr);
}

void Variant::writeVariant(PlainXmlWriter &writer, const QVariant &value, const QString &name, bool)
{
    writeElement(writer, value, name, nullptr);
}

QVariant Variant::readVariant(const QDomElement &element, const QString &)
{
    if (element.isNull() || !element.hasAttribute(kType))
        return QVariant();
    const Operators ops = operatorsFor(element.attribute(kType).toLatin1());
    if (ops.domReader) {
        DepthGuard guard;
        if (guard.tooDeep())
            return QVariant();
        return ops.domReader(element);
    }
    QByteArray bytes;
    {
        QXmlStreamWriter writer(&bytes);
        writer.writeStartElement(element.tagName());
        writer.writeAttribute(kType, element.attribute(kType));
        writeDomChildren(writer, element);
        writer.writeEndElement();
    }
    QXmlStreamReader reader(bytes);
    if (!reader.readNextStartElement())
        return QVariant();
    return readElement(reader);
}

QVariant Variant::readVariant(QXmlStreamReader &reader, const QString &)
{
    if (!reader.isStartElement())
        return QVariant();
    return readElement(reader);
}

QVariant Variant::readVariant(PlainXmlReader &reader, const QString &)
{
    if (!reader.isStartElement())
        return QVariant();
    return readElement(reader);
}

QString Variant::elementName(const QXmlStreamReader &reader)
{
    return reader.name().toString();
}

QString Variant::elementName(const PlainXmlReader &reader)
{
    return QString(reader.name());
}

QByteArray Variant::variantToByteArrayStream(const QVariant &value, const QString &)
{
    wrapperType();
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << mapLeaves(value, wrapForBytes);
    return bytes;
}

QVariant Variant::byteArrayToVariantStream(const QByteArray &bytes)
{
    const int wrapper = wrapperType();
    if (bytes.isEmpty())
        return QVariant();
    QDataStream stream(bytes);
    QVariant value;
    stream >> value;
    if (stream.status() != QDataStream::Ok) {
        qWarning() << "Variant::byteArrayToVariantStream: bytes hold no readable value, size" << bytes.size();
        return QVariant();
    }
    return mapLeaves(value, [wrapper](const QVariant &v) { return unwrapFromBytes(v, wrapper); });
}

QString Variant::typeToName(const QVariant &value)
{
    return QString::fromLatin1(QMetaType::typeName(value.userType()));
}

bool Variant::isXmlSafeText(const QString &text)
{
    return isXmlSafe(text);
}

void Variant::writeXmlText(QXmlStreamWriter &writer, const QString &text)
{
    writeText(writer, text);
}

int Variant::maxDepth()
{
    return kMaxDepth;
}

bool Variant::isSupportedType(int typeId)
{
    if (typeId >= QMetaType::User)
        return true;
    return typeId > QMetaType::UnknownType && typeId < QMetaType::FirstGuiType;
}
