#ifndef BSONWRITER_H
#define BSONWRITER_H

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <bson/bson.h>

#include <functional>

// Replaces a map entry or list element before it is written; a null result leaves a map entry out.
typedef std::function<QVariant(const QString &key, const QVariant &value)> BSonValueFilter;

// Writes Qt variant values into a libbson document, one element per value.
class BSonWriter
{
public:
    BSonWriter(bson_t *document, const BSonValueFilter &filter = BSonValueFilter());

    // A map becomes the document itself; any other value its only element, under its type's
    // default key. Throws BSonException for a type BSON cannot carry.
    static void write(const QVariant &value, bson_t *document, const BSonValueFilter &filter = BSonValueFilter());
    // One element; an empty key means the default key of the value's type.
    void write(bson_t *document, const QVariant &value, const QByteArray &key);

private:
    void writeEntries(bson_t *document, const QVariantMap &map);
    void writeNull(bson_t *document, const QByteArray &key);
    void writeBoolean(bson_t *document, const QVariant &value, const QByteArray &key);
    void writeNumber(bson_t *document, const QVariant &value, const QByteArray &key);
    void writeChar(bson_t *document, const QVariant &value, const QByteArray &key);
    void writeObject(bson_t *document, const QVariant &value, const QByteArray &key);
    void writeArray(bson_t *document, const QVariant &value, const QByteArray &key);
    void writeString(bson_t *document, const QVariant &value, const QByteArray &key);
    void writeStringArray(bson_t *document, const QVariant &value, const QByteArray &key);
    void writeBinary(bson_t *document, const QVariant &value, const QByteArray &key);
    void writeDateTime(bson_t *document, const QVariant &value, const QByteArray &key);

    bson_t *m_document;
    BSonValueFilter m_filter;
};

#endif
