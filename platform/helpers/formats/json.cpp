/*
 * Converts between JSON text and variants through Qt's document classes, with a one-element array
 * as the detour for bare values in both directions. The QString forms wrap the byte array ones
 * through UTF-8. appendString builds no document and writes its escaped text straight into the
 * caller's array.
 */
#include "json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

QVariant JSon::read(const QByteArray &json, bool *ok)
{
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(json, &error);
    QVariant result;
    bool done = error.error == QJsonParseError::NoError;
    if (done) {
        result = document.isObject() ? QVariant(document.object().toVariantMap())
                                     : QVariant(document.array().toVariantList());
    } else {
        // The document form holds only objects and arrays; a bare value is read as the one
        // element of an array.
        document = QJsonDocument::fromJson('[' + json + ']', &error);
        // The size check turns down texts that parse only inside the brackets: an empty text makes
        // [] and "1,2" makes [1,2], neither of them one value.
        done = error.error == QJsonParseError::NoError && document.array().size() == 1;
        if (done)
            result = document.array().at(0).toVariant();
    }
    if (ok)
        *ok = done;
    return result;
}

QVariant JSon::parse(const QString &json, bool *ok)
{
    return read(json.toUtf8(), ok);
}

QByteArray JSon::writeToByteArray(const QVariant &value)
{
    const QJsonValue json = QJsonValue::fromVariant(value);
    if (json.isObject())
        return QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact);
    if (json.isArray())
        return QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact);
    QByteArray text = QJsonDocument(QJsonArray{json}).toJson(QJsonDocument::Compact);
    // Cuts off the array's brackets: the number 5 is written as [5] and returned as 5.
    return text.mid(1, text.size() - 2);
}

void JSon::appendString(QByteArray &out, const QString &text)
{
    static const char hex[] = "0123456789abcdef";
    // Six bytes per UTF-16 unit is the most any unit takes ("\u001f"; a pair takes four).
    const int start = out.size();
    // The 2 is for the quotes. With room for the worst case made up front, the writes through dst
    // need no size check and the array does not move under the pointer.
    out.resize(start + 6 * text.size() + 2);
    char *dst = out.data() + start;
    const auto escaped = [&dst](ushort u) {
        *dst++ = '\\';
        *dst++ = 'u';
        *dst++ = hex[(u >> 12) & 0xf];
        *dst++ = hex[(u >> 8) & 0xf];
        *dst++ = hex[(u >> 4) & 0xf];
        *dst++ = hex[u & 0xf];
    };
    *dst++ = '"';
    const ushort *src = text.utf16();
    const ushort *const end = src + text.size();
    while (src != end) {
        const ushort u = *src++;
        if (u < 0x80) {
            if (u >= 0x20 && u != '"' && u != '\\') {
                *dst++ = char(u);
                continue;
            }
            *dst++ = '\\';
            switch (u) {
            case '"': *dst++ = '"'; break;
            case '\\': *dst++ = '\\'; break;
            case '\b': *dst++ = 'b'; break;
            case '\f': *dst++ = 'f'; break;
            case '\n': *dst++ = 'n'; break;
            case '\r': *dst++ = 'r'; break;
            case '\t': *dst++ = 't'; break;
            default:
                // Takes back the backslash written above, since escaped() writes its own.
                --dst;
                escaped(u);
            }
        } else if (u < 0x800) {
            *dst++ = char(0xc0 | (u >> 6));
            *dst++ = char(0x80 | (u & 0x3f));
        } else if (!QChar::isSurrogate(u)) {
            *dst++ = char(0xe0 | (u >> 12));
            *dst++ = char(0x80 | ((u >> 6) & 0x3f));
            *dst++ = char(0x80 | (u & 0x3f));
        } else if (QChar::isHighSurrogate(u) && src != end && QChar::isLowSurrogate(*src)) {
            // Moves src past the low surrogate too, so the pair is used up as one character: D83D
            // DE00 gives U+1F600, the four bytes F0 9F 98 80.
            const uint c = QChar::surrogateToUcs4(u, *src++);
            *dst++ = char(0xf0 | (c >> 18));
            *dst++ = char(0x80 | ((c >> 12) & 0x3f));
            *dst++ = char(0x80 | ((c >> 6) & 0x3f));
            *dst++ = char(0x80 | (c & 0x3f));
        } else {
            // A lone surrogate has no UTF-8 form; the writers give it as an escape.
            escaped(u);
        }
    }
    *dst++ = '"';
    // Cuts off the unused room: for the text ab, 14 bytes were added and 4 stay.
    out.resize(int(dst - out.constData()));
}

QString JSon::write(const QVariant &value)
{
    return QString::fromUtf8(writeToByteArray(value));
}

QString JSon::stringify(const QVariant &value)
{
    return write(value);
}
