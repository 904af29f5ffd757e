#ifndef QUV_SCRIPTPLUGINBASE_H
#define QUV_SCRIPTPLUGINBASE_H

#include <QObject>
#include <QPointer>
#include <QScriptValue>
#include <QScriptable>
#include <QString>
#include <QVariantMap>

class QScriptEngine;
class CApplicationBase;

// Base of the plug-in objects whose logic lives in a script project, and of the built-in
// plug-ins that share their interface. The plug-in's script describes it with setInfo; the
// project loader marks it as coming from a project and hands it its settings and script value;
// the service gives it the engine that ran the project (none for built-in plug-ins).
class ScriptPluginBase : public QObject, public QScriptable
{
    Q_OBJECT
    Q_PROPERTY(QScriptValue script_self READ scriptSelf WRITE setScriptSelf)
public:
    explicit ScriptPluginBase(QObject *parent = nullptr);
    ~ScriptPluginBase() override;

    // The client programs' application object; services never set one.
    virtual void setApplication(CApplicationBase *application);
    CApplicationBase *application() const { return m_application; }

    QString name() const { return m_qsName; }
    QString caption() const { return m_qsCaption; }

    // Replaces the engine; null is allowed. The engine is watched, not owned.
    void setEngine(QScriptEngine *engine);
    // The engine of the script calling the plug-in right now; from native code the engine set
    // with setEngine while it lives, else null.
    QScriptEngine *engine() const;

    void setIsFromProject(bool fromProject) { m_bFromProject = fromProject; }
    bool isFromProject() const { return m_bFromProject; }

    QScriptValue scriptSelf() const { return m_scriptSelf; }
    // The plug-in's setting values.
    QVariantMap settings() const { return m_settings; }
    // The plug-in's description of its settings form, as its script gave it.
    QVariantMap settingsDefinition() const { return m_settingsDefinition; }

public Q_SLOTS:
    void setScriptSelf(const QScriptValue &value);
    // Reads "name", "caption" and "settings" of the description object; a missing key empties
    // the member.
    virtual void setInfo(QScriptValue info);
    void setSettings(const QVariantMap &settings);

protected:
    // Built-in plug-ins describe themselves in their constructors.
    void setName(const QString &name) { m_qsName = name; }
    void setCaption(const QString &caption) { m_qsCaption = caption; }

private:
    QPointer<QScriptEngine> m_engine;
    QScriptValue m_scriptSelf;
    CApplicationBase *m_application = nullptr;
    QString m_qsName;
    QString m_qsCaption;
    QVariantMap m_settingsDefinition;
    QVariantMap m_settings;
    bool m_bFromProject = false;
};

#endif
