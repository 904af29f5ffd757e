/*
 * Turns a tree of variants into elements of a libbson document by recursion. The static write
 * spreads a map over the document or adds a single element, and the member write then dispatches
 * on the variant's type to one writer per kind. Container writers open a child inside the parent
 * document, send map entries and list elements back through the same dispatch, and close the child
 * before the parent takes anything more. The filter therefore reaches nested levels as well. Each
 * append result goes through check, so a refused element ends the whole conversion with an
 * exception.
 */
#include "bsonwriter.h"

#include "bsonexception.h"

#include <QDateTime>
#include <QStringList>
#include <QtDebug>

#include <limits>

namespace {

// libbson refuses an element only when the document would outgrow its 2 GiB size field; an
// element silently missing from the document would be lost data, so it is an error.
void check(bool appended)
{
    // The exception leaves through every open writeObject and writeArray call, so none of them
    // carries on appending after a refused element.
    if (!appended) {
        qWarning() << "BSonWriter::write: document too large";
        throw BSonException(QStringLiteral("Document too large"));
    }
}

QByteArray keyOr(const QByteArray &key, const char *defaultKey)
{
    // An empty map key takes the default too: the entry "" with the value true is written under
    // "Bool".
    return key.isEmpty() ? QByteArray(defaultKey) : key;
}

} // namespace

BSonWriter::BSonWriter(bson_t *document, const BSonValueFilter &filter)
    : m_document(document), m_filter(filter)
{
}

void BSonWriter::write(const QVariant &value, bson_t *document, const BSonValueFilter &filter)
{
    BSonWriter writer(document, filter);
    // A map is not wrapped: {"a": 1} gives the document {a: 1}, while the plain Int 1 gives
    // {Int32: 1}. The filter is not called for this outermost value, only for what it contains.
    if (value.type() == QVariant::Map)
        writer.writeEntries(document, value.toMap());
    else
        writer.write(document, value, QByteArray());
}

void BSonWriter::write(bson_t *document, const QVariant &value, const QByteArray &key)
{
    // The stored type decides, not whether the value is null: a null QString inside a list is
    // still a String and goes out as an empty string.
    switch (value.type()) {
    case QVariant::Invalid: writeNull(document, keyOr(key, "Null")); break;
    case QVariant::Bool: writeBoolean(document, value, keyOr(key, "Bool")); break;
    case QVariant::Int:
    case QVariant::UInt:
    case QVariant::LongLong:
    case QVariant::ULongLong:
    // Numbers pass the key on unchanged, because the default depends on the width chosen later:
    // the UInt 5 becomes "Int32", the UInt 3000000000 becomes "Int64".
    case QVariant::Double: writeNumber(document, value, key); break;
    case QVariant::Char: writeChar(document, value, keyOr(key, "Char")); break;
    case QVariant::Map: writeObject(document, value, key); break;
    case QVariant::List: writeArray(document, value, keyOr(key, "Array")); break;
    case QVariant::String: writeString(document, value, keyOr(key, "String")); break;
    case QVariant::StringList: writeStringArray(document, value, key); break;
    case QVariant::ByteArray: writeBinary(document, value, keyOr(key, "Binary")); break;
    case QVariant::DateTime: writeDateTime(document, value, keyOr(key, "Date")); break;
    default:
        qWarning().nospace() << "BSonWriter::write: Invalid Variant type: " << int(value.type());
        throw BSonException(QStringLiteral("Invalid Variant type"));
    }
}

void BSonWriter::writeEntries(bson_t *document, const QVariantMap &map)
{
    // QMap iterates in key order, so the elements are sorted by key, whatever the order of
    // insertion.
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        // The filter runs before the null test, so it can drop an entry by returning null and can
        // also supply a value for a null one.
        const QVariant value = m_filter ? m_filter(it.key(), it.value()) : it.value();
        if (value.isNull())
            continue;
        write(document, value, it.key().toUtf8());
    }
}

void BSonWriter::writeNull(bson_t *document, const QByteArray &key)
{
    // The length -1 makes libbson measure the key itself, which needs the terminating zero that
    // QByteArray::constData provides. The other writers rely on the same.
    check(bson_append_null(document, key.constData(), -1));
}

void BSonWriter::writeBoolean(bson_t *document, const QVariant &value, const QByteArray &key)
{
    check(bson_append_bool(document, key.constData(), -1, value.toBool()));
}

void BSonWriter::writeNumber(bson_t *document, const QVariant &value, const QByteArray &key)
{
    switch (value.type()) {
    case QVariant::Int:
        check(bson_append_int32(document, keyOr(key, "Int32").constData(), -1, value.toInt()));
        break;
    case QVariant::UInt: {
        // An unsigned value past the 32-bit signed range goes out as a 64-bit integer, so that it
        // reads back as the same number rather than a negative one.
        const uint number = value.toUInt();
        // 2147483647 still goes out as 32 bits; 2147483648 is the first to take 64.
        if (number <= uint(std::numeric_limits<qint32>::max()))
            check(bson_append_int32(document, keyOr(key, "Int32").constData(), -1, qint32(number)));
        else
            check(bson_append_int64(document, keyOr(key, "Int64").constData(), -1, qint64(number)));
        break;
    }
    case QVariant::LongLong:
        check(bson_append_int64(document, keyOr(key, "Int64").constData(), -1, value.toLongLong()));
        break;
    case QVariant::ULongLong: {
        // BSON has no unsigned 64-bit integer: a value past the signed range cannot be carried
        // without turning into another number, so it is refused.
        const qulonglong number = value.toULongLong();
        // 9223372036854775807 is the last value accepted.
        if (number > qulonglong(std::numeric_limits<qint64>::max())) {
            qWarning().nospace() << "BSonWriter::writeNumber: unsigned value out of range: " << number;
            throw BSonException(QStringLiteral("Invalid number type"));
        }
        check(bson_append_int64(document, keyOr(key, "Int64").constData(), -1, qint64(number)));
        break;
    }
    case QVariant::Double:
        check(bson_append_double(document, keyOr(key, "Double").constData(), -1, value.toDouble()));
        break;
    default:
        qWarning() << "BSonWriter::writeNumber: Invalid number type";
        throw BSonException(QStringLiteral("Invalid number type"));
    }
}

void BSonWriter::writeChar(bson_t *document, const QVariant &value, const QByteArray &key)
{
    // BSON has no character type, so a QChar becomes a string of one character and reads back as a
    // string.
    writeString(document, value, key);
}

void BSonWriter::writeObject(bson_t *document, const QVariant &value, const QByteArray &key)
{
    bson_t child;
    // Until the matching end call the child writes into the parent's buffer, so nothing may be
    // appended to the parent in between.
    check(bson_append_document_begin(document, key.constData(), -1, &child));
    writeEntries(&child, value.toMap());
    check(bson_append_document_end(document, &child));
}

void BSonWriter::writeArray(bson_t *document, const QVariant &value, const QByteArray &key)
{
    bson_t child;
    check(bson_append_array_begin(document, key.constData(), -1, &child));
    const QVariantList list = value.toList();
    char buffer[16];
    for (int i = 0; i < list.size(); ++i) {
        const char *index = nullptr;
        // BSON array keys are the decimal positions "0", "1" and so on. For small numbers libbson
        // points index at a constant string and leaves buffer untouched, so the key must be taken
        // from index.
        bson_uint32_to_string(uint32_t(i), &index, buffer, sizeof buffer);
        // Elements have no key, so the filter sees an empty one. Unlike a map entry, an invalid
        // result stays in as null, which keeps the later positions: 1, invalid, 3 is written under
        // 0, 1 and 2.
        const QVariant element = m_filter ? m_filter(QString(), list.at(i)) : list.at(i);
        write(&child, element, QByteArray(index));
    }
    check(bson_append_array_end(document, &child));
}

void BSonWriter::writeString(bson_t *document, const QVariant &value, const QByteArray &key)
{
    check(bson_append_utf8(document, key.constData(), -1, value.toString().toUtf8().constData(), -1));
}

void BSonWriter::writeStringArray(bson_t *document, const QVariant &value, const QByteArray &key)
{
    bson_t child;
    check(bson_append_array_begin(document, key.constData(), -1, &child));
    const QStringList list = value.toStringList();
    char buffer[16];
    // The items are appended directly, without dispatch or filter.
    for (int i = 0; i < list.size(); ++i) {
        const char *index = nullptr;
        bson_uint32_to_string(uint32_t(i), &index, buffer, sizeof buffer);
        check(bson_append_utf8(&child, index, -1, list.at(i).toUtf8().constData(), -1));
    }
    check(bson_append_array_end(document, &child));
}

void BSonWriter::writeBinary(bson_t *document, const QVariant &value, const QByteArray &key)
{
    const QByteArray bytes = value.toByteArray();
    // The size is passed explicitly, so zero bytes inside the data are kept.
    check(bson_append_binary(document, key.constData(), -1, BSON_SUBTYPE_BINARY,
                             reinterpret_cast<const uint8_t *>(bytes.constData()), uint32_t(bytes.size())));
}

void BSonWriter::writeDateTime(bson_t *document, const QVariant &value, const QByteArray &key)
{
    // BSON dates are milliseconds since 1970 in UTC, so the time zone is lost: 01:00 at +01:00 on
    // 1 January 2020 is written as 1577836800000, the same as midnight UTC.
    const QDateTime time = value.toDateTime();
    // An invalid date-time has no instant to write; it goes out as null, like an invalid value.
    if (!time.isValid())
        check(bson_append_null(document, key.constData(), -1));
    else
        check(bson_append_date_time(document, key.constData(), -1, time.toMSecsSinceEpoch()));
}
