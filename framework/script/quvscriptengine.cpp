/*
 * Runs script functions for native callers and lets scripts call native ones, converting values
 * between variants and script values at the border. Outward calls go through executeFunction,
 * which checks the permission list, publishes objects as temporary globals, calls, restores the
 * globals and only then looks at the outcome. Inward calls reach callHolder, which finds the
 * wrapped callable in the data of the function being called.
 */
#include "quvscriptengine.h"

#include "scriptjson.h"

#include <QDebug>
#include <QMetaEnum>
#include <QScriptContext>

namespace {

// Holds a wrapped callable; owned by the script function it is the data of, so the garbage
// collector frees it with the function.
class FunctionHolder : public QObject
{
public:
    explicit FunctionHolder(const QUVScriptEngine::Function &f)
        : function(f)
    {
    }
    QUVScriptEngine::Function function;
};

QScriptValue callHolder(QScriptContext *context, QScriptEngine *engine)
{
    // FunctionHolder has no Q_OBJECT macro, so qobject_cast could not tell it from other objects;
    // dynamic_cast can.
    auto *holder = dynamic_cast<FunctionHolder *>(context->callee().data().toQObject());
    // Calling an empty std::function would throw, so it gives undefined to the script instead.
    if (!holder || !holder->function)
        return engine->undefinedValue();
    QList<QVariant> args;
    for (int i = 0; i < context->argumentCount(); ++i)
        args.append(readJSonFromScriptValue(context->argument(i)));
    return writeJSonToScriptValue(engine, holder->function(args));
}

} // namespace

QUVScriptEngine::QUVScriptEngine(const QString &companyId, QObject *parent)
    : QScriptEngine(parent)
    , m_companyId(companyId)
{
}

QUVScriptEngine::~QUVScriptEngine() = default;

QString QUVScriptEngine::companyId() const
{
    return m_companyId;
}

QString QUVScriptEngine::projectName() const
{
    // Read afresh on each call, so a name set after construction is seen at once.
    return property("projectName").toString();
}

void QUVScriptEngine::registerMetaObject(const QMetaObject *metaObject)
{
    if (!metaObject)
        return;
    const QString name = QString::fromLatin1(metaObject->className());
    if (m_metaObjects.contains(name))
        return;
    // Recorded before the global is checked, so a class whose name is already taken still shows up
    // in registeredMetaObjects().
    m_metaObjects.insert(name, metaObject);
    QScriptValue global = globalObject();
    if (global.property(name).isValid())
        return;
    global.setProperty(name, newQMetaObject(metaObject), QScriptValue::ReadOnly | QScriptValue::SkipInEnumeration);
}

QList<const QMetaObject *> QUVScriptEngine::registeredMetaObjects() const
{
    return m_metaObjects.values();
}

QScriptValue QUVScriptEngine::createFunction(QScriptEngine *engine, const Function &function)
{
    // The 0 is only the length scripts see; callHolder passes on however many arguments arrive.
    QScriptValue fn = engine->newFunction(callHolder, 0);
    fn.setData(engine->newQObject(new FunctionHolder(function), QScriptEngine::ScriptOwnership));
    return fn;
}

void QUVScriptEngine::setAllowExecuteFunction(const QString &name, bool allow)
{
    if (allow) {
        // Keeps one entry per name. The function need not exist yet, since that is checked when it
        // is executed.
        if (!m_allowed.contains(name))
            m_allowed.append(name);
    } else {
        m_allowed.removeAll(name);
    }
}

QStringList QUVScriptEngine::allowedExecuteFunctions() const
{
    return m_allowed;
}

QVariant QUVScriptEngine::executeFunction(const QString &name, const QVariantList &arguments, bool &ok,
                                          QString &error, bool anyFunction)
{
    return executeFunction(name, QList<QObject *>(), arguments, ok, error, anyFunction);
}

QVariant QUVScriptEngine::executeFunction(const QString &name, const QList<QObject *> &objects,
                                          const QVariantList &arguments, bool &ok, QString &error,
                                          bool anyFunction)
{
    // Set first so that each early return reports failure.
    ok = false;
    if (!anyFunction && !m_allowed.contains(name)) {
        qWarning().noquote() << "QUVScriptEngine::executeFunction: not allowed" << name;
        error = QStringLiteral("Function %1 is not exported.").arg(name);
        return QVariant();
    }
    QScriptValue global = globalObject();
    // Fetched before the objects are published, so an object sharing the function's name cannot
    // take its place in this call.
    QScriptValue function = global.property(name);
    if (!function.isFunction()) {
        error = QStringLiteral("Function %1 doesn't exist.").arg(name);
        return QVariant();
    }
    QList<QPair<QString, QScriptValue>> saved;
    for (QObject *object : objects) {
        if (!object || object->objectName().isEmpty())
            continue;
        // If no such global exists, an invalid value is saved, and writing that back removes the
        // property. With x = 5 and two objects A and B named "x", the list holds 5, then A;
        // undoing it backwards ends at 5.
        saved.append(qMakePair(object->objectName(), global.property(object->objectName())));
        // QtOwnership keeps the garbage collector from deleting the caller's object.
        global.setProperty(object->objectName(), newQObject(object, QScriptEngine::QtOwnership));
    }
    QScriptValueList args;
    for (const QVariant &argument : arguments)
        args.append(writeJSonToScriptValue(this, argument));
    // The global object serves as "this" inside the function.
    const QScriptValue result = function.call(global, args);
    // The published objects are withdrawn again, in reverse, so that a name published twice
    // gets back what it held before the call.
    for (int i = saved.size() - 1; i >= 0; --i)
        global.setProperty(saved.at(i).first, saved.at(i).second);

    // Checked after the globals are restored, so a throwing script leaves none of the published
    // objects behind.
    if (hasUncaughtException()) {
        const int line = uncaughtExceptionLineNumber();
        error = uncaughtException().toString();
        const QStringList backtrace = uncaughtExceptionBacktrace();
        // Line, text and backtrace are copied before this, because clearing discards them; left
        // uncleared, the exception would still be pending on the engine.
        clearExceptions();
        qWarning().noquote() << "QUVScriptEngine::executeFunction:" << name << "threw" << error;
        emit exception(line, QString(), error, backtrace);
        return QVariant();
    }
    ok = true;
    error.clear();
    return readJSonFromScriptValue(result);
}
