/*
 * Answers script questions about the running program by forwarding them to the application object
 * and its session; only the version text needs neither.
 */
#include "cscriptobjectapplicationbase.h"

#include "capplicationbase.h"
#include "csession.h"
#include "quvclientversion.h"

CScriptObjectApplicationBase::CScriptObjectApplicationBase(CApplicationBase *application, QObject *parent)
    : CScriptObject(application, parent), m_application(application)
{
}

CScriptObjectApplicationBase::~CScriptObjectApplicationBase() = default;

CApplicationBase *CScriptObjectApplicationBase::application() const { return m_application; }

QString CScriptObjectApplicationBase::version() const { return QUVClient::version().text(); }

bool CScriptObjectApplicationBase::isLoggedIn() const
{
    // Short-circuits on a null application, so a script gets false rather than a crash.
    return m_application && m_application->isLoggedIn();
}

QString CScriptObjectApplicationBase::connectionName() const
{
    // With no application the script receives an empty string, the same as for databaseName().
    return m_application ? m_application->session()->connectionName() : QString();
}

QString CScriptObjectApplicationBase::databaseName() const
{
    return m_application ? m_application->session()->databaseName() : QString();
}
