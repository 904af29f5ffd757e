#ifndef QUV_CSCRIPTOBJECTREPORTLOGGER_H
#define QUV_CSCRIPTOBJECTREPORTLOGGER_H

#include "cscriptobject.h"

// The run report as scripts see it ("reportLogger" below the application object): a script of
// an unattended run tells the operator what it did the same way the program does.
class CScriptObjectReportLogger : public CScriptObject
{
    Q_OBJECT
    Q_CLASSINFO("ScriptClass", "ReportLogger")
    Q_CLASSINFO("ScriptAncestorClass", "CScriptObject")
public:
    explicit CScriptObjectReportLogger(QObject *parent);
    ~CScriptObjectReportLogger() override;

public slots:
    // Levels: 0 message, 1 warning, 2 error.
    void log(int level, const QString &text);
    bool hasWarnings() const;
    bool hasErrors() const;
};

#endif
