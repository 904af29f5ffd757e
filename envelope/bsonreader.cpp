/*
 * Turns BSON, given as bytes or as Extended JSON text, into Qt variants. The static read obtains a
 * libbson document, checks its depth and then its structure, and only then walks it with a reader
 * made for that one document. The walk is recursive: parse picks a converter by element type, and
 * the object and array converters call parse again for their children. An element type without a
 * converter ends the walk with a BSonException. Strings and binary data are copied out, so the
 * result outlives the document.
 */
#include "bsonreader.h"

#include "bsonexception.h"

#include <QDateTime>
#include <QIODevice>
#include <QRegExp>
#include <QtDebug>

#include <vector>

namespace {

// libbson's validation and our reader both recurse once per nesting level, so a small hostile
// document of deep nesting would overflow the stack. Depth is checked first, without recursion.
// The limit lies above what libbson's own JSON parser accepts (98 levels).
const int MaxNesting = 100;

// Walks the tree depth first with an explicit stack of iterators, one per open level. An iterator
// keeps its position while its child is walked, so the walk resumes at the next sibling once the
// child is popped.
bool nestingWithinLimit(const bson_t *document)
{
    std::vector<bson_iter_t> stack(1);
    if (!bson_iter_init(&stack.back(), document))
        return true; // malformed: validation rejects it
    while (!stack.empty()) {
        bson_iter_t *top = &stack.back();
        if (!bson_iter_next(top)) {
            stack.pop_back();
            continue;
        }
        bson_iter_t child;
        bool nested = false;
        if (BSON_ITER_HOLDS_DOCUMENT(top) || BSON_ITER_HOLDS_ARRAY(top)) {
            nested = bson_iter_recurse(top, &child);
        } else if (BSON_ITER_HOLDS_CODEWSCOPE(top)) {
            // parse refuses this type, but validation runs before it and descends into the scope,
            // so the scope's depth has to count too.
            uint32_t length = 0, scopeLength = 0;
            const uint8_t *scope = nullptr;
            bson_iter_codewscope(top, &length, &scopeLength, &scope);
            // Only a view, and it may go out of scope here: the child iterator keeps the pointer
            // to the scope's bytes, not to this bson_t.
            bson_t scopeDocument;
            nested = scope && bson_init_static(&scopeDocument, scope, scopeLength)
                     && bson_iter_init(&child, &scopeDocument);
        }
        if (!nested)
            continue;
        // The root's iterator is on the stack too, so 100 levels below the root pass: the 100th is
        // found at size 100 and pushed, the 101st finds size 101 and is refused.
        if (int(stack.size()) > MaxNesting)
            return false;
        // This may move the stack's storage, so top must not be used after it.
        stack.push_back(child);
    }
    return true;
}

} // namespace

BSonReader::BSonReader(const bson_t *document)
    : m_document(document)
{
}

QVariant BSonReader::read(const QByteArray &data, bool binary, bool *ok)
{
    bson_t staticDocument;
    bson_t *document = nullptr;
    struct Owned
    {
        // Stays null for binary input, whose document only views the bytes of data. Text input
        // makes libbson allocate a document, which is freed here on return and also when parse
        // throws.
        bson_t *document = nullptr;
        ~Owned() { bson_destroy(document); }
    } owned;
    if (binary) {
        if (bson_init_static(&staticDocument, reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size())))
            document = &staticDocument;
    } else {
        bson_error_t error;
        owned.document = bson_new_from_json(reinterpret_cast<const uint8_t *>(data.constData()), data.size(), &error);
        document = owned.document;
    }
    size_t offset = 0;
    if (!document || !nestingWithinLimit(document) || !bson_validate(document, BSON_VALIDATE_NONE, &offset)) {
        qWarning() << "BSonReader::read: Invalid BSON document";
        if (ok)
            *ok = false;
        return QVariant();
    }
    BSonReader reader(document);
    int count = 0;
    const QVariantMap map = reader.parseDocument(&count);
    if (ok)
        *ok = true;
    // The count is of elements, not of map entries: {"a":1,"a":2} counts 2 and gives the map with
    // a = 2, while {"a":1} gives the bare 1. An empty document is valid: ok is true and the value
    // invalid.
    if (count > 1)
        return map;
    if (count == 1)
        return map.first();
    return QVariant();
}

QVariantMap BSonReader::parseDocument(int *count)
{
    QVariantMap map;
    int elements = 0;
    bson_iter_t it;
    if (bson_iter_init(&it, m_document)) {
        while (bson_iter_next(&it)) {
            QVariant value;
            parse(&it, value, bson_iter_type(&it));
            map.insert(map.cend(), key(&it), value); // in order, a later duplicate replaces
            ++elements;
        }
    }
    if (count)
        *count = elements;
    return map;
}

QString BSonReader::key(const bson_iter_t *iterator)
{
    const char *name = bson_iter_key(iterator);
    const size_t length = bson_iter_key_len(iterator);
    if (length > 64) // long names rarely repeat
        return QString::fromUtf8(name, int(length));
    // Nested levels share this cache, since the whole walk runs on one reader. The QString
    // returned shares its data with the cached one.
    auto it = m_keys.find(std::string(name, length));
    if (it == m_keys.end())
        it = m_keys.emplace(std::string(name, length), QString::fromUtf8(name, int(length))).first;
    return it->second;
}

void BSonReader::parse(const bson_iter_t *iterator, QVariant &value, bson_type_t type)
{
    switch (type) {
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64: parseNumber(iterator, value, type); break;
    case BSON_TYPE_UTF8: parseString(iterator, value); break;
    case BSON_TYPE_DOCUMENT: parseObject(iterator, value); break;
    case BSON_TYPE_ARRAY: parseArray(iterator, value); break;
    case BSON_TYPE_BINARY: parseBinary(iterator, value); break;
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_NULL: parseNull(value); break;
    case BSON_TYPE_BOOL: parseBoolean(iterator, value); break;
    case BSON_TYPE_DATE_TIME: parseDateTime(iterator, value); break;
    case BSON_TYPE_REGEX: parseRegExp(iterator, value); break;
    default:
        qWarning().nospace() << "Core::base::BSON::Reader::parse: Invalid BSON type=" << int(type);
        throw BSonException(QStringLiteral("Invalid BSON type"));
    }
}

void BSonReader::parseNumber(const bson_iter_t *iterator, QVariant &value, bson_type_t type)
{
    switch (type) {
    case BSON_TYPE_DOUBLE: value = bson_iter_double(iterator); break;
    case BSON_TYPE_INT32: value = int(bson_iter_int32(iterator)); break;
    // The width decides the variant's type, not the value: an int64 holding 5 comes back as
    // qlonglong, not int.
    case BSON_TYPE_INT64: value = qlonglong(bson_iter_int64(iterator)); break;
    default: throw BSonException(QStringLiteral("Invalid BSON number type"));
    }
}

void BSonReader::parseString(const bson_iter_t *iterator, QVariant &value)
{
    // Up to the first NUL, as the writer does.
    value = QString::fromUtf8(bson_iter_utf8(iterator, nullptr));
}

// A nested document stays a map whatever its size: unlike at the top level in read, {"a":1} is not
// reduced to 1, and an empty one gives an empty map.
void BSonReader::parseObject(const bson_iter_t *iterator, QVariant &value)
{
    QVariantMap map;
    bson_iter_t child;
    if (bson_iter_recurse(iterator, &child)) {
        while (bson_iter_next(&child)) {
            QVariant element;
            parse(&child, element, bson_iter_type(&child));
            map.insert(map.cend(), key(&child), element);
        }
    }
    value = map;
}

// The elements' own keys are ignored; their order in the document gives the order of the list.
void BSonReader::parseArray(const bson_iter_t *iterator, QVariant &value)
{
    QVariantList list;
    bson_iter_t child;
    if (bson_iter_recurse(iterator, &child)) {
        while (bson_iter_next(&child)) {
            QVariant element;
            parse(&child, element, bson_iter_type(&child));
            list.append(element);
        }
    }
    value = list;
}

void BSonReader::parseBinary(const bson_iter_t *iterator, QVariant &value)
{
    bson_subtype_t subtype;
    uint32_t length = 0;
    const uint8_t *data = nullptr;
    bson_iter_binary(iterator, &subtype, &length, &data);
    // A deep copy, because data points into the document's buffer. The subtype is not carried
    // over.
    value = QByteArray(reinterpret_cast<const char *>(data), int(length));
}

// Null and undefined both end here; in a map the key remains, with an invalid value.
void BSonReader::parseNull(QVariant &value)
{
    value = QVariant();
}

void BSonReader::parseBoolean(const bson_iter_t *iterator, QVariant &value)
{
    value = bool(bson_iter_bool(iterator));
}

void BSonReader::parseDateTime(const bson_iter_t *iterator, QVariant &value)
{
    // The stored milliseconds count from 1970-01-01 UTC; the QDateTime is that same instant
    // expressed in local time.
    value = QDateTime::fromMSecsSinceEpoch(bson_iter_date_time(iterator));
}

void BSonReader::parseRegExp(const bson_iter_t *iterator, QVariant &value)
{
    value = QRegExp(QString::fromUtf8(bson_iter_regex(iterator, nullptr)));
}

ssize_t BSonReader::readDevice(void *handle, void *buffer, size_t length)
{
    // The handle must have been a QIODevice pointer when it became void *, since this cast adjusts
    // nothing for a derived class.
    QIODevice *device = static_cast<QIODevice *>(handle);
    if (!device)
        return -1;
    return ssize_t(device->read(static_cast<char *>(buffer), qint64(length)));
}
