#ifndef QUV_CSCRIPTMANAGER_H
#define QUV_CSCRIPTMANAGER_H

#include <QObject>

class ScriptedApplicationInterface;

// The one script manager of a process: owner of the script engines (their QObject parent)
// and the way to the hosting program's application interface.
class CScriptManager : public QObject
{
    Q_OBJECT
public:
    CScriptManager(ScriptedApplicationInterface *application, QObject *parent = nullptr);
    ~CScriptManager() override;

    ScriptedApplicationInterface *application() const;

protected:
    ScriptedApplicationInterface *m_pApplication;
};

#endif
