#ifndef QUV_JSON_H
#define QUV_JSON_H

#include <QByteArray>
#include <QString>
#include <QVariant>

// JSON text and variants: an object is a QVariantMap, an array a QVariantList, and a bare
// number, string, boolean or null is accepted and written at the top level too.
class JSon
{
public:
    // An invalid variant and `ok` false on malformed text.
    static QVariant read(const QByteArray &json, bool *ok = nullptr);
    static QVariant parse(const QString &json, bool *ok = nullptr);
    // Compact JSON text; an invalid variant gives "null".
    static QString write(const QVariant &value);
    static QString stringify(const QVariant &value);
    static QByteArray writeToByteArray(const QVariant &value);
    // Appends `text` as a JSON string (quotes included), escaped byte for byte as the writers
    // above escape it, for callers that write a fixed structure without building variants.
    static void appendString(QByteArray &out, const QString &text);
};

#endif
