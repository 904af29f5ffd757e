#ifndef QUV_SCRIPTPLUGINBASE_H
#define QUV_SCRIPTPLUGINBASE_H

#include <QObject>
#include <QPointer>

class QScriptEngine;

// Base of the objects that script projects, or the service itself, offer as plug-ins. A plug-in
// may belong to the script engine of the project that made it; the built-in ones have none.
class ScriptPluginBase : public QObject
{
    Q_OBJECT
public:
    explicit ScriptPluginBase(QObject *parent = nullptr);
    ~ScriptPluginBase() override;

    // Replaces the engine; null is allowed. The engine is watched, not owned.
    void setEngine(QScriptEngine *engine);
    QScriptEngine *engine() const;

private:
    QPointer<QScriptEngine> m_engine;
};

#endif
