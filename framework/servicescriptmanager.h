#ifndef QUV_SERVICESCRIPTMANAGER_H
#define QUV_SERVICESCRIPTMANAGER_H

#include "cscriptmanager.h"

#include <QSet>
#include <QString>

class QUVServiceBase;

// The script manager of a service program: it loads the stored script projects that the
// service uses (its messaging plug-ins) and registers their plug-ins with the service. It has
// no application interface.
class ServiceScriptManager : public CScriptManager
{
    Q_OBJECT
public:
    ServiceScriptManager(QUVServiceBase *service, QObject *parent);
    ~ServiceScriptManager() override;

    QUVServiceBase *service() const;

    // Kinds of stored projects that loadScriptProjects admits.
    void setPluginLoad(int flags);
    int pluginLoad() const;

    // Loads the admitted stored projects (all of them for an empty set of names). Stored
    // projects are not loaded yet: nothing is loaded and the result is true.
    virtual bool loadScriptProjects(const QSet<QString> &names);

private:
    QUVServiceBase *m_service;
    int m_iPluginLoadFlags = 0;
};

#endif
