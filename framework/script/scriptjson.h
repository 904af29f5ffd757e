#ifndef QUV_SCRIPTJSON_H
#define QUV_SCRIPTJSON_H

#include <QScriptValue>
#include <QVariant>

class QScriptEngine;

// Script values and JSON-shaped variants: objects are QVariantMaps of their enumerable own
// properties, arrays QVariantLists, dates QDateTimes; functions and values nested deeper than
// scriptJSonMaxDepth() levels (a cycle, for instance) are left out. null and undefined give an
// invalid QVariant.
QVariant readJSonFromScriptValue(const QScriptValue &value);
// The reverse: maps become objects, lists and string lists arrays, an invalid variant null;
// other types are handed to the engine's own conversion.
QScriptValue writeJSonToScriptValue(QScriptEngine *engine, const QVariant &value);
int scriptJSonMaxDepth();

#endif
