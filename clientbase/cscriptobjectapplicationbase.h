#ifndef QUV_CSCRIPTOBJECTAPPLICATIONBASE_H
#define QUV_CSCRIPTOBJECTAPPLICATIONBASE_H

#include "cscriptobject.h"

class CApplicationBase;

// What scripts see of the application. Programs derive their own application object from it
// and add what is theirs.
class CScriptObjectApplicationBase : public CScriptObject
{
    Q_OBJECT
    Q_CLASSINFO("ScriptClass", "ApplicationBase")
    Q_CLASSINFO("ScriptAncestorClass", "CScriptObject")
public:
    CScriptObjectApplicationBase(CApplicationBase *application, QObject *parent);
    ~CScriptObjectApplicationBase() override;

    CApplicationBase *application() const;

public slots:
    QString version() const;
    bool isLoggedIn() const;
    QString connectionName() const;
    QString databaseName() const;

private:
    CApplicationBase *m_application;
};

#endif
