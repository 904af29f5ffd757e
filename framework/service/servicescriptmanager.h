#ifndef QUV_SERVICESCRIPTMANAGER_H
#define QUV_SERVICESCRIPTMANAGER_H

#include "cscriptmanager.h"

#include <QSet>
#include <QString>

class CScriptObject;
class QUVServiceBase;

// The script manager of a service program. It has no application interface: engines get the
// service's "application" object, the stored projects are read from the service's main
// connection, and plug-ins are registered with the service. Of the stored projects it starts
// the plug-ins that the mask admits (the services set 64, messaging plug-ins) and, in the
// contexts 2 and 3 only, other projects.
class ServiceScriptManager : public CScriptManager
{
    Q_OBJECT
public:
    ServiceScriptManager(QUVServiceBase *service, QObject *parent);
    ~ServiceScriptManager() override;

    QUVServiceBase *service() const;
    using CScriptManager::setPluginLoad;
    // The service base hands its mask over as a plain number.
    void setPluginLoad(int flags) { setPluginLoad(PluginLoadFlags(flags)); }

    CScriptEngine *newEngine(const QString &qsCompanyId) override;
    CScriptEngine *newEngine(const QString &qsCompanyId, ScriptProjectLoader *loader) override;
    void registerScriptPlugin(const QString &qsOwner, QObject *pPlugin, QScriptEngine *pEngine) override;

public slots:
    // Reads the rows of every company; the set is not used.
    void loadScriptProjects(const QSet<QString> &p_qsetCompanyIds) override;
    // Services start no authentication plug-ins.
    void loadAuthenticationPlugins() override;

private:
    QUVServiceBase *m_service;
    CScriptObject *m_pTopObject = nullptr;
};

#endif
