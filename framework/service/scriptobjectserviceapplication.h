#ifndef QUV_SCRIPTOBJECTSERVICEAPPLICATION_H
#define QUV_SCRIPTOBJECTSERVICEAPPLICATION_H

#include "cscriptobject.h"

class QUVServiceBase;

// The "application" object that every project script of a service sees; its target is the
// service object.
class ScriptObjectServiceApplication : public CScriptObject
{
    Q_OBJECT
public:
    ScriptObjectServiceApplication(QUVServiceBase *service, QObject *parent);
    ~ScriptObjectServiceApplication() override;

    QUVServiceBase *service() const;

private:
    QUVServiceBase *m_service;
};

#endif
