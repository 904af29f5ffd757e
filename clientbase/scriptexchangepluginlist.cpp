#include "scriptexchangepluginlist.h"

#include "scriptpluginclasses.h"

#include <QScriptEngine>
#include <QtDebug>

void ScriptExchangePlugin::registerScriptClass()
{
    ScriptPluginClasses::registerClass(&staticMetaObject, []() -> QObject * { return new ScriptExchangePlugin(); });
}

void ScriptExchangePlugin::addProtocol(const QString &name, int capabilities, const QString &fullName,
                                       const QString &caption)
{
    ScriptExchangeProtocol protocol;
    protocol.name = name;
    protocol.capabilities = capabilities;
    protocol.fullName = fullName.isEmpty() ? name : fullName;
    protocol.caption = caption.isEmpty() ? protocol.fullName : caption;
    m_protocols.append(protocol);
}

void ScriptExchangePlugin::setInfo(QScriptValue info)
{
    ScriptPluginBase::setInfo(info);
    setObjectName(name());
}

bool ScriptExchangePlugin::callScript(const QString &function, const QScriptValueList &arguments, QScriptValue *result)
{
    QScriptValue self = scriptSelf();
    QScriptValue code = self.isObject() ? self.property(function) : QScriptValue();
    if (!code.isFunction())
        return false;
    const QScriptValue value = code.call(self, arguments);
    if (result)
        *result = value;
    QScriptEngine *engine = self.engine();
    if (engine && engine->hasUncaughtException()) {
        qWarning().noquote() << "ScriptExchangePlugin::" + function + ": " + objectName() + " threw "
                                    + engine->uncaughtException().toString() + ", line="
                                    + QString::number(engine->uncaughtExceptionLineNumber());
        engine->clearExceptions();
        return false;
    }
    return true;
}

bool ScriptExchangePlugin::callServe(const QString &function, const QVariantMap &argument, QVariant *result)
{
    QScriptEngine *engine = scriptSelf().engine();
    if (!engine)
        return false;
    QScriptValue value;
    if (!callScript(function, {engine->toScriptValue(QVariant(argument))}, &value))
        return false;
    *result = value.toVariant();
    return true;
}

void ScriptExchangePlugin::beginTask()
{
    qDebug().noquote() << "ScriptExchangePlugin::beginTask: " + objectName();
    m_inTask = true;
    // A plug-in without its own run, or whose run failed to begin, has nothing to wait for.
    if (!callScript(QStringLiteral("sendReceive")))
        finish();
}

void ScriptExchangePlugin::stopTask()
{
    if (!m_inTask)
        return;
    qDebug().noquote() << "ScriptExchangePlugin::stopTask: " + objectName();
    m_inTask = false;
    callScript(QStringLiteral("stop"));
}

void ScriptExchangePlugin::finish()
{
    if (!m_inTask)
        return;
    qDebug().noquote() << "ScriptExchangePlugin::finish: " + objectName();
    m_inTask = false;
    emit taskFinished();
}
