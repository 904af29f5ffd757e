/*
 * Builds the script-side object on top of its base and hands back the automation application it
 * was given, typed, so that callers need no cast.
 */
#include "cscriptobjectapplicationaut.h"

#include "automationapplication.h"

#include <QtDebug>

CScriptObjectApplicationAut::CScriptObjectApplicationAut(AutomationApplication *application, QObject *parent)
    : CScriptObjectApplicationBase(application, parent), m_application(application)
{
    qDebug() << "CScriptObjectApplicationAut::CScriptObjectApplicationAut";
}

CScriptObjectApplicationAut::~CScriptObjectApplicationAut() = default;

AutomationApplication *CScriptObjectApplicationAut::automationApplication() const { return m_application; }
