/*
 * Runs a messaging plug-in's work in its script and translates between Qt values and script
 * values. The test and both sends go through callScript(), which finds the function, builds the
 * arguments in the right engine and sorts the result into three outcomes; each caller turns these
 * into its own kind of answer. setInfo() takes over the script's description, on which the part
 * queries and the settings form rest. Asynchronous results come in separately, when setSent() or
 * setError() is called and emits the matching signal.
 */
#include "scriptmessagingplugin.h"

#include "scriptjson.h"

#include <QScriptEngine>
#include <QtDebug>

#include <functional>

namespace {

// Runs parallel to PartValues: the same index must mean the same part in both arrays, so a new
// part needs an entry in each. The loops take their length from PartValues.
const char *const PartNames[] = {"Subject", "Cc", "Bcc", "RichTextBody", "Attachments"};
const MessagingPlugin::MessagePart PartValues[] = {MessagingPlugin::Subject, MessagingPlugin::Cc, MessagingPlugin::Bcc,
                                                   MessagingPlugin::RichTextBody, MessagingPlugin::Attachments};

// Keeps a script that lacks the function apart from one that threw, because the callers answer the
// two differently.
enum class CallOutcome { NoFunction, Exception, Done };

// Calls the script function `function` of the plug-in's script value with the arguments that
// `makeArgs` builds in the plug-in's engine. *text gets the exception's text when it threw.
CallOutcome callScript(ScriptMessagingPlugin *plugin, const char *function,
                       const std::function<QScriptValueList(QScriptEngine *)> &makeArgs, QScriptValue *result,
                       QString *text)
{
    const QString prefix = QStringLiteral("ScriptMessagingPlugin::") + QLatin1String(function) + QStringLiteral(": ");
    qDebug().noquote() << prefix + QStringLiteral("begin");
    // Looked up anew for each call, so a function replaced in the script value takes effect at
    // once.
    QScriptValue fn = plugin->scriptSelf().property(QLatin1String(function));
    // A function value belongs to a living engine; a plug-in whose own engine is not set yet
    // runs it in that one.
    QScriptEngine *engine = plugin->engine();
    if (!engine && fn.isFunction())
        engine = fn.engine();
    // Without a function, *result and *text stay untouched and makeArgs is never run.
    if (!fn.isFunction() || !engine) {
        qWarning().noquote() << prefix + QLatin1String(function) + QStringLiteral(" callback is not a function!") << plugin;
        return CallOutcome::NoFunction;
    }
    // The engine keeps an uncaught exception until somebody clears it, and every later call
    // would report it again: one throwing send would fail all sends of the plug-in after it.
    // This call's own exception stays recorded.
    if (engine->hasUncaughtException())
        engine->clearExceptions();
    *result = fn.call(plugin->thisObject(), makeArgs(engine));
    // Read straight after the call, since the value that a throwing function returns is no answer.
    if (engine->hasUncaughtException()) {
        *text = engine->uncaughtException().toString();
        qWarning().noquote() << prefix + QStringLiteral("uncaught exception in line ")
                                    + QString::number(engine->uncaughtExceptionLineNumber()) + QStringLiteral("; ") + *text;
        return CallOutcome::Exception;
    }
    qDebug().noquote() << prefix + QStringLiteral("end");
    return CallOutcome::Done;
}

} // namespace

// Tests each known bit in table order. For example, parts 9 (1 + 8) gives "Subject",
// "RichTextBody".
QStringList MessagingPlugin::partNames(MessageParts parts)
{
    QStringList names;
    for (int i = 0; i < int(sizeof(PartValues) / sizeof(PartValues[0])); ++i) {
        if (parts.testFlag(PartValues[i]))
            names.append(QLatin1String(PartNames[i]));
    }
    return names;
}

// The reverse of partNames(). Names must match in case; repeated names do no harm, as the bits are
// combined with OR.
MessagingPlugin::MessageParts MessagingPlugin::partsFromNames(const QStringList &names)
{
    MessageParts parts;
    for (const QString &name : names) {
        for (int i = 0; i < int(sizeof(PartValues) / sizeof(PartValues[0])); ++i) {
            if (name == QLatin1String(PartNames[i]))
                parts |= PartValues[i];
        }
    }
    return parts;
}

ScriptMessagingPlugin::ScriptMessagingPlugin(QObject *parent)
    : ScriptPluginBase(parent)
{
}

ScriptMessagingPlugin::~ScriptMessagingPlugin() = default;

QString ScriptMessagingPlugin::name() const
{
    return ScriptPluginBase::name();
}

QString ScriptMessagingPlugin::caption() const
{
    return ScriptPluginBase::caption();
}

QStringList ScriptMessagingPlugin::messagePartsList() const
{
    qDebug() << "ScriptMessagingPlugin::messagePartsList: m_iParts=" << int(m_iParts);
    return MessagingPlugin::partNames(m_iParts);
}

bool ScriptMessagingPlugin::hasMessagePart(MessagingPlugin::MessagePart part) const
{
    return (m_iParts & part) != 0;
}

QStringList ScriptMessagingPlugin::extendedMessagePartsList() const
{
    return MessagingPlugin::partNames(m_iExtendedParts);
}

// The description gives form fields as ready groups, as a flat "fields" list, or both. A flat list
// becomes a group of its own in front: fields [a, b] with groups [g] gives [{fields: [a, b]}, g].
// Definition and test flag are replaced by each call, while message parts accumulate. The extended
// parts are not read here.
void ScriptMessagingPlugin::setInfo(QScriptValue info)
{
    ScriptPluginBase::setInfo(info);
    const QVariantMap account = readJSonFromScriptValue(info.property(QStringLiteral("account_settings"))).toMap();
    QVariantList groups = account.value(QStringLiteral("groups")).toList();
    const QVariantList fields = account.value(QStringLiteral("fields")).toList();
    if (!fields.isEmpty())
        groups.prepend(QVariantMap{{QStringLiteral("fields"), fields}});
    m_accountSettingsDefinition = groups;
    m_bCanTestConnection = info.property(QStringLiteral("test_connection")).toBool();
    // Parts add up over calls, as the description may come in pieces.
    m_iParts |= MessagingPlugin::partsFromNames(info.property(QStringLiteral("message_parts")).toVariant().toStringList());
    qDebug().noquote() << QStringLiteral("ScriptMessagingPlugin::setInfo: m_bCanTestConnection=")
                              + (m_bCanTestConnection ? QStringLiteral("true") : QStringLiteral("false"));
}

QVariant ScriptMessagingPlugin::testConnection(const QVariantMap &settings, QObject *editor)
{
    QScriptValue result;
    QString text;
    // The result is true for a passed test by the script's own answer; an exception's text is
    // returned as the error, and a missing function gives an empty byte array, which does not
    // convert to true.
    switch (callScript(this, "testConnection",
                       [&](QScriptEngine *engine) {
                           // Qt ownership keeps the engine's garbage collector from deleting the
                           // editor along with its script wrapper.
                           return QScriptValueList{writeJSonToScriptValue(engine, settings),
                                                   engine->newQObject(editor, QScriptEngine::QtOwnership)};
                       },
                       &result, &text)) {
    case CallOutcome::NoFunction:
        return QVariant(QByteArray());
    case CallOutcome::Exception:
        return QVariant(text);
    case CallOutcome::Done:
        break;
    }
    return result.toVariant();
}

bool ScriptMessagingPlugin::sendMessage(const QString &qsId, const QVariantMap &msg)
{
    QScriptValue result;
    QString text;
    const CallOutcome outcome = callScript(this, "sendMessage",
                                           [&](QScriptEngine *engine) {
                                               return QScriptValueList{writeJSonToScriptValue(engine, qsId),
                                                                       writeJSonToScriptValue(engine, msg)};
                                           },
                                           &result, &text);
    // JavaScript truth rules apply: a function that returns nothing gives undefined, so the
    // message counts as not accepted. An exception also ends as false, and its text reaches just
    // the log. No error signal is emitted for either case.
    return outcome == CallOutcome::Done && result.toBool();
}

QVariant ScriptMessagingPlugin::sendMessageBlocking(const QVariantMap &msg)
{
    QScriptValue result;
    QString text;
    // A missing function gives false and an exception gives its text, so a caller must compare
    // with true and not merely check for a valid answer.
    switch (callScript(this, "sendMessageBlocking",
                       [&](QScriptEngine *engine) { return QScriptValueList{writeJSonToScriptValue(engine, msg)}; },
                       &result, &text)) {
    case CallOutcome::NoFunction:
        return QVariant(false);
    case CallOutcome::Exception:
        return QVariant(text);
    case CallOutcome::Done:
        break;
    }
    return result.toVariant();
}

// Nothing checks the id against accepted messages, so the script must pass the one that
// sendMessage() received.
void ScriptMessagingPlugin::setSent(const QString &qsId)
{
    qDebug().noquote() << "ScriptMessagingPlugin::setSent: " + qsId;
    emit sent(qsId);
}

void ScriptMessagingPlugin::setError(const QString &qsId, const QString &qsError)
{
    qDebug().noquote() << "ScriptMessagingPlugin::setError: " + qsId + QLatin1Char(' ') + qsError;
    emit error(qsId, qsError);
}
