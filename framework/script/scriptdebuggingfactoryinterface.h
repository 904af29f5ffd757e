#ifndef QUV_SCRIPTDEBUGGINGFACTORYINTERFACE_H
#define QUV_SCRIPTDEBUGGINGFACTORYINTERFACE_H

#include "scriptdebugginginterface.h"

#include <QObject>

class CScriptEngine;

// The root object of the debugger plug-in ("generic/scriptdebuggingplugin") provides this
// interface; the manager asks it for one debugger per debugged engine.
class ScriptDebuggingFactoryInterface
{
public:
    virtual ~ScriptDebuggingFactoryInterface() = default;
    // A new debugger for the engine, null when none can be made. The plug-in owns it.
    virtual ScriptDebuggingInterface *createDebugger(CScriptEngine *engine) = 0;
};

#define ScriptDebuggingFactoryInterface_iid "com.quvzarn.ScriptDebuggingFactoryInterface"
Q_DECLARE_INTERFACE(ScriptDebuggingFactoryInterface, ScriptDebuggingFactoryInterface_iid)

#endif
