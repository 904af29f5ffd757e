#ifndef BSONREADER_H
#define BSONREADER_H

#include <QByteArray>
#include <QVariant>

#include <bson/bson.h>

#include <string>
#include <sys/types.h>
#include <unordered_map>

// Reads a libbson document back into Qt variant values.
class BSonReader
{
public:
    explicit BSonReader(const bson_t *document);

    // Document bytes (binary) or canonical Extended JSON text to a value: the map of the top-level
    // elements, or the only element's value when there is one. Invalid input: invalid value, ok
    // false. Throws BSonException for an element type it cannot carry.
    static QVariant read(const QByteArray &data, bool binary, bool *ok);
    // Reads the element under the iterator; false when its type is not supported.
    void parse(const bson_iter_t *iterator, QVariant &value, bson_type_t type);
    // Top-level elements by key (a later duplicate wins), and how many there were.
    QVariantMap parseDocument(int *count = nullptr);

    // Read callback of libbson's handle reader over a QIODevice handle.
    static ssize_t readDevice(void *handle, void *buffer, size_t length);

private:
    void parseNumber(const bson_iter_t *iterator, QVariant &value, bson_type_t type);
    void parseString(const bson_iter_t *iterator, QVariant &value);
    void parseObject(const bson_iter_t *iterator, QVariant &value);
    void parseArray(const bson_iter_t *iterator, QVariant &value);
    void parseBinary(const bson_iter_t *iterator, QVariant &value);
    void parseNull(QVariant &value);
    void parseBoolean(const bson_iter_t *iterator, QVariant &value);
    void parseDateTime(const bson_iter_t *iterator, QVariant &value);
    void parseRegExp(const bson_iter_t *iterator, QVariant &value);

    QString key(const bson_iter_t *iterator);

    const bson_t *m_document;
    // Member names repeat across the records of a document; one shared QString per name saves
    // a decode and an allocation per element.
    std::unordered_map<std::string, QString> m_keys;
};

#endif
