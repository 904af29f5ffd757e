/*
 * Converts between Qt variants and BSON, as bytes or canonical Extended JSON. Writing fills a
 * guarded libbson document and copies the result out of it; reading is left to BSonReader, whose
 * exceptions pass through to the caller.
 */
#include "bsonwrapper.h"

#include "bsonreader.h"

#include <QtDebug>

#include <bson/bson.h>

namespace {

// Frees the document also when a writer throws halfway through it.
struct DocumentGuard
{
    // Initialised before the writer appends to it, and destroyed exactly once by the guard.
    bson_t document;
    DocumentGuard() { bson_init(&document); }
    ~DocumentGuard() { bson_destroy(&document); }
};

} // namespace

QByteArray BSonWrapper::stringify(const QVariant &value, const BSonValueFilter &filter, bool binary)
{
    if (value.isNull()) {
        qWarning() << "BSonWrapper::stringify: Input Variant is null ";
        return QByteArray();
    }
    DocumentGuard guard;
    BSonWriter::write(value, &guard.document, filter);
    // The bytes belong to the guarded document, so they are copied before the guard frees it.
    if (binary)
        return QByteArray(reinterpret_cast<const char *>(bson_get_data(&guard.document)), int(guard.document.len));
    size_t length = 0;
    char *json = bson_as_canonical_extended_json(&guard.document, &length);
    const QByteArray result(json, int(length));
    // libbson allocated the text, so its own bson_free releases it, after the copy is made.
    bson_free(json);
    return result;
}

QVariant BSonWrapper::parse(const QByteArray &data, const BSonValueFilter &filter, bool binary, bool *ok)
{
    Q_UNUSED(filter)
    if (data.isEmpty()) {
        qWarning() << "BSonWrapper::parse: No data";
        return QVariant();
    }
    return BSonReader::read(data, binary, ok);
}
