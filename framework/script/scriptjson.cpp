/*
 * Converts between QtScript values and variants by two mirrored recursive walks, read and write,
 * which the public functions start at depth 1. Each nested element or member adds one to the
 * depth, and beyond kMaxDepth a walk returns an empty result instead of descending, so a cycle
 * cannot recurse without end. The walks keep no state between calls.
 */
#include "scriptjson.h"

#include <QDateTime>
#include <QScriptEngine>
#include <QScriptValueIterator>
#include <QStringList>

namespace {

const int kMaxDepth = 64;

QVariant read(const QScriptValue &value, int depth)
{
    // The depth test comes first, so level 64 is still converted and level 65 gives an invalid
    // QVariant. In an array that keeps the slot; in an object the key stays with an invalid value.
    if (depth > kMaxDepth || !value.isValid() || value.isNull() || value.isUndefined() || value.isFunction())
        return QVariant();
    if (value.isBool())
        return value.toBool();
    if (value.isNumber()) {
        const double n = value.toNumber();
        // A whole number becomes an integer variant: 3.0 gives int 3, 3000000000 exceeds INT_MAX
        // and gives a qint64, and 2.5 stays a double.
        const qint64 whole = qint64(n);
        if (double(whole) == n && qAbs(n) < 9007199254740992.0)
            return whole >= INT_MIN && whole <= INT_MAX ? QVariant(int(whole)) : QVariant(whole);
        return n;
    }
    if (value.isString())
        return value.toString();
    // Dates, regular expressions, wrapped variants, QObjects and arrays also answer true to
    // isObject, so their tests must come before the general object branch.
    if (value.isDate())
        return value.toDateTime();
    if (value.isRegExp())
        return value.toString();
    if (value.isVariant())
        return value.toVariant();
    if (value.isQObject() || value.isQMetaObject())
        return QVariant();
    if (value.isArray()) {
        QVariantList list;
        const quint32 length = value.property(QStringLiteral("length")).toUInt32();
        for (quint32 i = 0; i < length; ++i)
            list.append(read(value.property(i), depth + 1));
        return list;
    }
    if (value.isObject()) {
        QVariantMap map;
        QScriptValueIterator it(value);
        while (it.hasNext()) {
            it.next();
            // The iterator also visits non-enumerable own properties, which a for-in loop in a
            // script would not show.
            if (it.flags() & QScriptValue::SkipInEnumeration)
                continue;
            if (it.value().isFunction())
                continue;
            map.insert(it.name(), read(it.value(), depth + 1));
        }
        return map;
    }
    return QVariant();
}

QScriptValue write(QScriptEngine *engine, const QVariant &value, int depth)
{
    // A value that is too deep becomes null, so its key or index still exists in the result.
    if (!value.isValid() || depth > kMaxDepth)
        return engine->nullValue();
    switch (value.userType()) {
    case QMetaType::QVariantMap: {
        QScriptValue object = engine->newObject();
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            object.setProperty(it.key(), write(engine, it.value(), depth + 1));
        return object;
    }
    case QMetaType::QVariantHash: {
        QScriptValue object = engine->newObject();
        const QVariantHash hash = value.toHash();
        for (auto it = hash.cbegin(); it != hash.cend(); ++it)
            object.setProperty(it.key(), write(engine, it.value(), depth + 1));
        return object;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        const QVariantList list = value.toList();
        QScriptValue array = engine->newArray(quint32(list.size()));
        for (int i = 0; i < list.size(); ++i)
            array.setProperty(quint32(i), write(engine, list.at(i), depth + 1));
        return array;
    }
    case QMetaType::QString:
        return QScriptValue(engine, value.toString());
    case QMetaType::Bool:
        return QScriptValue(engine, value.toBool());
    case QMetaType::Int:
        return QScriptValue(engine, value.toInt());
    case QMetaType::UInt:
        return QScriptValue(engine, value.toUInt());
    // Script numbers are doubles, so 64-bit integers above 2^53 in magnitude may be rounded here.
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return QScriptValue(engine, value.toDouble());
    case QMetaType::QDateTime:
        return engine->newDate(value.toDateTime());
    default:
        return engine->toScriptValue(value);
    }
}

} // namespace

QVariant readJSonFromScriptValue(const QScriptValue &value)
{
    return read(value, 1);
}

QScriptValue writeJSonToScriptValue(QScriptEngine *engine, const QVariant &value)
{
    if (!engine)
        return QScriptValue();
    return write(engine, value, 1);
}

int scriptJSonMaxDepth()
{
    return kMaxDepth;
}
