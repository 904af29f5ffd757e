/*
 * Keeps the service pointer and the load flags for a script manager whose loading call only logs
 * its arguments.
 */
#include "servicescriptmanager.h"

#include <QtDebug>

ServiceScriptManager::ServiceScriptManager(QUVServiceBase *service, QObject *parent)
    : CScriptManager(nullptr, parent)
    , m_service(service)
{
}

// The service is held by plain pointer and not deleted here.
ServiceScriptManager::~ServiceScriptManager() = default;

QUVServiceBase *ServiceScriptManager::service() const
{
    return m_service;
}

// Replaces the whole number: 64 set after 3 leaves 64, not 67.
void ServiceScriptManager::setPluginLoad(int flags)
{
    qDebug() << "ServiceScriptManager::setPluginLoad: m_iPluginLoadFlags=" << flags;
    m_iPluginLoadFlags = flags;
}

int ServiceScriptManager::pluginLoad() const
{
    return m_iPluginLoadFlags;
}

bool ServiceScriptManager::loadScriptProjects(const QSet<QString> &names)
{
    qDebug() << "ServiceScriptManager::loadScriptProjects: names=" << names.values()
             << "flags=" << m_iPluginLoadFlags << "; no stored projects are loaded";
    return true;
}
