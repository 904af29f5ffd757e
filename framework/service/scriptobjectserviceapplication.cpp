/*
 * Wraps a service for scripts under the fixed name and id "application", keeping a typed pointer
 * to it so that service() needs no cast.
 */
#include "scriptobjectserviceapplication.h"

#include "quvservicebase.h"

ScriptObjectServiceApplication::ScriptObjectServiceApplication(QUVServiceBase *service, QObject *parent)
    : CScriptObject(service, parent)
    , m_service(service)
{
    setObjectName(QStringLiteral("application"));
    setObjectId(QStringLiteral("application"));
}

ScriptObjectServiceApplication::~ScriptObjectServiceApplication() = default;

QUVServiceBase *ScriptObjectServiceApplication::service() const
{
    return m_service;
}
