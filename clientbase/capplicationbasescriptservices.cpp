/*
 * Creates the script service server on first request and routes service registrations and
 * credential checks through it. Registering a service goes through the same getter, so the first
 * non-null service brings the server into being; a null service is ignored and creates nothing.
 */
#include "capplicationbase.h"

#include "csession.h"
#include "scriptrestservice.h"
#include "scriptserviceserver.h"
#include "scriptsoapservice.h"

#include <QMetaObject>

ScriptServiceServer *CApplicationBase::scriptServiceServer() const
{
    if (!m_scriptServices) {
        auto *self = const_cast<CApplicationBase *>(this);
        m_scriptServices = new ScriptServiceServer(self);
        // Every call asks anew, starting from "not allowed"; the user handed on is the one
        // accepted for exactly these credentials.
        m_scriptServices->setAuthorizer([self](const QString &userId, const QString &password) -> const CUserEx * {
            bool ok = false;
            // The slot is found by name at run time, so this class need not declare it. Without a
            // matching slot invokeMethod returns false and the call is refused. The direct
            // connection runs it before the next line, so ok is already set there.
            if (!QMetaObject::invokeMethod(self, "authorizeScriptMethod", Qt::DirectConnection, Q_ARG(QString, userId),
                                           Q_ARG(QString, password), Q_ARG(bool &, ok)))
                return nullptr;
            return ok ? self->scriptMethodUser() : nullptr;
        });
    }
    return m_scriptServices;
}

void CApplicationBase::registerSOAPService(const QString &companyId, ScriptSOAPService *service)
{
    if (service)
        scriptServiceServer()->registerSOAPService(companyId, service);
}

void CApplicationBase::registerRESTService(const QString &companyId, ScriptRESTService *service)
{
    if (service)
        scriptServiceServer()->registerRESTService(companyId, service);
}

DocTypeBuffer *CApplicationBase::docTypeBuffer() const { return &m_docTypes; }

bool CApplicationBase::reloadDocTypes() { return m_docTypes.reload(session()->database()); }
