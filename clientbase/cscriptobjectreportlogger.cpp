/*
 * Forwards script calls to the static ReportLogger functions and keeps no state of its own, so the
 * answers about warnings and errors come from ReportLogger alone.
 */
#include "cscriptobjectreportlogger.h"

#include "reportlogger.h"

CScriptObjectReportLogger::CScriptObjectReportLogger(QObject *parent) : CScriptObject(nullptr, parent)
{
    setObjectName(QStringLiteral("reportLogger"));
    setObjectId(QStringLiteral("reportLogger"));
}

CScriptObjectReportLogger::~CScriptObjectReportLogger() = default;

void CScriptObjectReportLogger::log(int level, const QString &text) { ReportLogger::log(level, text); }
bool CScriptObjectReportLogger::hasWarnings() const { return ReportLogger::hasWarnings(); }
bool CScriptObjectReportLogger::hasErrors() const { return ReportLogger::hasErrors(); }
