#include "scriptpluginclasses.h"

#include "scriptmessagingplugin.h"

#include <QDebug>
#include <QMetaClassInfo>
#include <QScriptContext>
#include <QScriptEngine>

namespace {

struct CreatableClass
{
    const QMetaObject *metaObject;
    QObject *(*create)();
};

const CreatableClass kClasses[] = {
    {&ScriptMessagingPlugin::staticMetaObject, []() -> QObject * { return new ScriptMessagingPlugin(); }},
};

QScriptValue construct(QScriptContext *context, QScriptEngine *engine)
{
    const int index = context->callee().data().toInt32();
    if (index < 0 || index >= int(sizeof(kClasses) / sizeof(kClasses[0])))
        return context->throwError(QStringLiteral("unknown plug-in class"));
    QObject *object = kClasses[index].create();
    qDebug() << "ScriptPluginClasses::construct:" << object;
    return engine->newQObject(object, QScriptEngine::ScriptOwnership);
}

} // namespace

const char *ScriptPluginClasses::scriptClassName(const QMetaObject *metaObject)
{
    const int info = metaObject->indexOfClassInfo("ScriptClass");
    return info < 0 ? "" : metaObject->classInfo(info).value();
}

void ScriptPluginClasses::install(QScriptEngine *engine)
{
    if (!engine)
        return;
    QScriptValue global = engine->globalObject();
    for (int i = 0; i < int(sizeof(kClasses) / sizeof(kClasses[0])); ++i) {
        const QString name = QString::fromLatin1(scriptClassName(kClasses[i].metaObject));
        if (name.isEmpty() || global.property(name).isValid())
            continue;
        QScriptValue constructor = engine->newFunction(construct, 0);
        constructor.setData(i);
        global.setProperty(name, constructor, QScriptValue::SkipInEnumeration);
    }
}
