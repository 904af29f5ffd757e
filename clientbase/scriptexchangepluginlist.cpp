/*
 * Calls the functions a project script has set on its plug-in object and tracks the plug-in's part
 * of a run. beginTask, stopTask and callServe all enter the script through callScript, which turns
 * a missing function or an exception into false. beginTask sets m_inTask, and whichever of
 * stopTask and finish comes first clears it, so one task cannot end twice.
 */
#include "scriptexchangepluginlist.h"

#include "scriptpluginclasses.h"

#include <QScriptContext>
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
    // Falls back on the full name settled just above: with name "x" and both other texts empty,
    // all three become "x".
    protocol.caption = caption.isEmpty() ? protocol.fullName : caption;
    m_protocols.append(protocol);
}

void ScriptExchangePlugin::setInfo(QScriptValue info)
{
    ScriptPluginBase::setInfo(info);
    // Read after the base class has taken the info; toSortedList orders the plug-ins by this
    // object name.
    setObjectName(name());
}

bool ScriptExchangePlugin::callScript(const QString &function, const QScriptValueList &arguments, QScriptValue *result)
{
    QScriptValue self = scriptSelf();
    QScriptValue code = self.isObject() ? self.property(function) : QScriptValue();
    if (!code.isFunction())
        return false;
    const QScriptValue value = code.call(self, arguments);
    // Written even when the function threw, so a caller has to test the return value before using
    // it.
    if (result)
        *result = value;
    QScriptEngine *engine = self.engine();
    if (engine && engine->hasUncaughtException()) {
        qWarning().noquote() << "ScriptExchangePlugin::" + function + ": " + objectName() + " threw "
                                    + engine->uncaughtException().toString() + ", line="
                                    + QString::number(engine->uncaughtExceptionLineNumber());
        // An exception left in the engine could be taken by the next callScript for one of its
        // own.
        engine->clearExceptions();
        return false;
    }
    return true;
}

namespace {

// Getter and setter of a byte field: the first read makes the view and puts it in place of the
// accessor, so later reads (a loop over its length, say) do not make it again; a write replaces it.
QScriptValue byteFieldAccessor(QScriptContext *context, QScriptEngine *)
{
    const QScriptValue data = context->callee().data();
    const QString name = data.property(QStringLiteral("name")).toString();
    QScriptValue value = context->argument(0);
    // The engine calls a getter without arguments and a setter with the new value, so the count
    // tells a read from a write.
    if (context->argumentCount() == 0) {
        const QByteArray bytes = data.property(QStringLiteral("bytes")).toVariant().toByteArray();
        // The bytes C3 A4 become one character, U+00E4, in the text view, but two, U+00C3 and
        // U+00A4, in the byte string.
        value = data.property(QStringLiteral("text")).toBool()
                    ? QScriptValue(QString::fromUtf8(bytes.constData(), bytes.size()))
                    : QScriptValue(QString::fromLatin1(bytes.constData(), bytes.size()));
    }
    QScriptValue self = context->thisObject();
    // An invalid value removes the property. The accessor has to go first, as storing the plain
    // value over it would call the setter again.
    self.setProperty(name, QScriptValue());
    self.setProperty(name, value);
    return value;
}

void addByteView(QScriptEngine *engine, QScriptValue object, const QString &name, const QByteArray &bytes, bool text)
{
    QScriptValue data = engine->newObject();
    data.setProperty(QStringLiteral("name"), name);
    data.setProperty(QStringLiteral("bytes"), engine->newVariant(QVariant(bytes)));
    data.setProperty(QStringLiteral("text"), text);
    QScriptValue accessor = engine->newFunction(byteFieldAccessor);
    accessor.setData(data);
    object.setProperty(name, accessor, QScriptValue::PropertyGetter | QScriptValue::PropertySetter);
}

} // namespace

bool ScriptExchangePlugin::callServe(const QString &function, const QVariantMap &argument,
                                     const QList<ByteField> &fields, QVariant *result)
{
    QScriptEngine *engine = scriptSelf().engine();
    if (!engine)
        return false;
    QScriptValue object = engine->toScriptValue(QVariant(argument));
    for (const ByteField &field : fields) {
        addByteView(engine, object, field.bytesName, field.bytes, false);
        addByteView(engine, object, field.textName, field.bytes, true);
    }
    QScriptValue value;
    // On failure *result keeps what it held before.
    if (!callScript(function, {object}, &value))
        return false;
    *result = value.toVariant();
    return true;
}

void ScriptExchangePlugin::beginTask()
{
    qDebug().noquote() << "ScriptExchangePlugin::beginTask: " + objectName();
    // Set before the script runs, since sendReceive may call finish() at once, and finish() does
    // nothing outside a task.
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
    // Cleared before the call, so a finish() made by the script's stop function emits no
    // taskFinished.
    m_inTask = false;
    callScript(QStringLiteral("stop"));
}

void ScriptExchangePlugin::finish()
{
    if (!m_inTask)
        return;
    qDebug().noquote() << "ScriptExchangePlugin::finish: " + objectName();
    // Cleared before the signal, so a directly connected slot can begin the next task without
    // losing its flag here.
    m_inTask = false;
    emit taskFinished();
}
