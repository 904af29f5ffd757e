/*
 * Declares the object through which scripts reach the automation application, together with the
 * typed way back to that application for C++ callers.
 */
#ifndef QUV_CSCRIPTOBJECTAPPLICATIONAUT_H
#define QUV_CSCRIPTOBJECTAPPLICATIONAUT_H

#include "cscriptobjectapplicationbase.h"

class AutomationApplication;

// The automation application as scripts see it; its methods are those of the base.
class CScriptObjectApplicationAut : public CScriptObjectApplicationBase
{
    Q_OBJECT
    Q_CLASSINFO("ScriptClass", "AutomationApplication")
    Q_CLASSINFO("ScriptAncestorClass", "CScriptObject")
    Q_CLASSINFO("ScriptAncestorDepth", "1")
public:
    enum DebugLevel { LOG_MESSAGE = 0, LOG_WARNING = 1, LOG_ERROR = 2 };
    Q_ENUM(DebugLevel)

    CScriptObjectApplicationAut(AutomationApplication *application, QObject *parent);
    ~CScriptObjectApplicationAut() override;

    AutomationApplication *automationApplication() const;

private:
    // The application passed to the constructor, which also goes to the base; the destructor here
    // does not delete it.
    AutomationApplication *m_application;
};

#endif
