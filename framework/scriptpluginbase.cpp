/*
 * Holds a plug-in's link to its script engine through a QPointer, so engine() gives null once the
 * engine is destroyed.
 */
#include "scriptpluginbase.h"

#include <QScriptEngine>
#include <QtDebug>

ScriptPluginBase::ScriptPluginBase(QObject *parent)
    : QObject(parent)
{
}

ScriptPluginBase::~ScriptPluginBase() = default;

void ScriptPluginBase::setEngine(QScriptEngine *engine)
{
    qDebug() << "ScriptPluginBase::setEngine:" << engine;
    m_engine = engine;
}

QScriptEngine *ScriptPluginBase::engine() const
{
    return m_engine.data();
}
