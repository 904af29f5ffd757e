#ifndef QUV_SCRIPTPLUGINCLASSES_H
#define QUV_SCRIPTPLUGINCLASSES_H

class QMetaObject;
class QObject;
class QScriptEngine;

// The plug-in classes that project scripts may create with `new`, each under the name of its
// "ScriptClass" class info (a messaging plug-in is `new MessagingPlugin()`). The script engine
// owns what a script creates: the object lives while the script (or the plug-in's own script
// value) refers to it and goes with the engine at the latest.
class ScriptPluginClasses
{
public:
    // Sets one constructor global per class on the engine; a global of that name that exists
    // already is left alone.
    static void install(QScriptEngine *engine);
    // The name scripts use for the class, empty when it has no "ScriptClass" class info.
    static const char *scriptClassName(const QMetaObject *metaObject);
    // Adds a class of a library above this one (the client programs' exchange plug-in); engines
    // made afterwards offer it. A class registered twice is offered once.
    static void registerClass(const QMetaObject *metaObject, QObject *(*create)());
};

#endif
