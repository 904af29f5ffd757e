/*
 * Stores what a script-backed plug-in is given from outside: application, engine, script value,
 * description and settings. setInfo turns the script's description object into plain Qt values
 * through readJSonFromScriptValue, so name, caption and the settings form remain readable after
 * the engine is gone. The application and engine pointers are not owned.
 */
#include "scriptpluginbase.h"

#include "scriptjson.h"

#include <QScriptEngine>
#include <QtDebug>

ScriptPluginBase::ScriptPluginBase(QObject *parent)
    : QObject(parent)
{
    qDebug("ScriptPluginBase::ScriptPluginBase");
}

ScriptPluginBase::~ScriptPluginBase()
{
    qDebug("ScriptPluginBase::~ScriptPluginBase");
}

void ScriptPluginBase::setApplication(CApplicationBase *application)
{
    m_application = application;
}

void ScriptPluginBase::setEngine(QScriptEngine *engine)
{
    qDebug() << "ScriptPluginBase::setEngine: " << engine;
    m_engine = engine;
}

QScriptEngine *ScriptPluginBase::engine() const
{
    // A call from a script runs in the calling engine, whichever project that is.
    if (QScriptEngine *calling = QScriptable::engine())
        return calling;
    // m_engine is a QPointer, so this is null once the engine has been destroyed.
    return m_engine.data();
}

void ScriptPluginBase::setScriptSelf(const QScriptValue &value)
{
    m_scriptSelf = value;
}

void ScriptPluginBase::setInfo(QScriptValue info)
{
    qDebug("ScriptPluginBase::setInfo: begin");
    m_qsName = info.property(QStringLiteral("name")).toString();
    qDebug().noquote() << "ScriptPluginBase::setInfo: property.name: " + info.property(QStringLiteral("name")).toString();
    m_qsCaption = info.property(QStringLiteral("caption")).toString();
    // An array or a plain value under "settings" converts to an empty map.
    m_settingsDefinition = readJSonFromScriptValue(info.property(QStringLiteral("settings"))).toMap();
    qDebug().noquote() << "ScriptPluginBase::setInfo: name=" + m_qsName;
}

void ScriptPluginBase::setSettings(const QVariantMap &settings)
{
    // The values may hold passwords: only the object is named.
    qDebug() << "ScriptPluginBase::setSettings: " << this;
    m_settings = settings;
}
