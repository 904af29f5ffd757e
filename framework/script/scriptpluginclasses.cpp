/*
 * Lets scripts create native plug-in objects through constructor functions placed on the engine's
 * global object. install gives each constructor the same native function, construct, and stores
 * the class's position in the shared classes() list as its data; construct reads that position
 * back to pick the factory. An engine gets a class registered later only when install runs on it
 * again.
 */
#include "scriptpluginclasses.h"

#include "scriptmessagingplugin.h"

#include <QDebug>
#include <QMetaClassInfo>
#include <QScriptContext>
#include <QScriptEngine>
#include <QVector>

namespace {

struct CreatableClass
{
    const QMetaObject *metaObject;
    QObject *(*create)();
};

QVector<CreatableClass> &classes()
{
    static QVector<CreatableClass> list{
        {&ScriptMessagingPlugin::staticMetaObject, []() -> QObject * { return new ScriptMessagingPlugin(); }},
    };
    return list;
}

QScriptValue construct(QScriptContext *context, QScriptEngine *engine)
{
    const int index = context->callee().data().toInt32();
    if (index < 0 || index >= classes().size())
        return context->throwError(QStringLiteral("unknown plug-in class"));
    QObject *object = classes().at(index).create();
    qDebug() << "ScriptPluginClasses::construct:" << object;
    return engine->newQObject(object, QScriptEngine::ScriptOwnership);
}

} // namespace

const char *ScriptPluginClasses::scriptClassName(const QMetaObject *metaObject)
{
    // indexOfClassInfo also searches the base classes, so a subclass without its own entry reports
    // the inherited name.
    const int info = metaObject->indexOfClassInfo("ScriptClass");
    return info < 0 ? "" : metaObject->classInfo(info).value();
}

void ScriptPluginClasses::registerClass(const QMetaObject *metaObject, QObject *(*create)())
{
    if (!metaObject || !create)
        return;
    for (const CreatableClass &known : qAsConst(classes()))
        if (known.metaObject == metaObject)
            return;
    classes().append({metaObject, create});
}

void ScriptPluginClasses::install(QScriptEngine *engine)
{
    if (!engine)
        return;
    QScriptValue global = engine->globalObject();
    for (int i = 0; i < classes().size(); ++i) {
        const QString name = QString::fromLatin1(scriptClassName(classes().at(i).metaObject));
        if (name.isEmpty() || global.property(name).isValid())
            continue;
        QScriptValue constructor = engine->newFunction(construct, 0);
        // The position stays right because classes are only appended to the list, never removed or
        // reordered.
        constructor.setData(i);
        global.setProperty(name, constructor, QScriptValue::SkipInEnumeration);
    }
}
