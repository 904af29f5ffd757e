#ifndef QUV_TEST_SCRIPTEDPLUGIN_H
#define QUV_TEST_SCRIPTEDPLUGIN_H

#include "scriptmessagingplugin.h"

#include <QScriptEngine>

namespace QuvTest {

// A messaging plug-in as a plug-in project makes it: the plug-in object wrapped in its own
// engine, its functions set on that wrapper by `code`, which sees the plug-in as "plugin".
struct ScriptedPlugin
{
    explicit ScriptedPlugin(const QString &code = QString())
    {
        plugin = new ScriptMessagingPlugin;
        QScriptValue self = engine.newQObject(plugin, QScriptEngine::QtOwnership);
        engine.globalObject().setProperty(QStringLiteral("plugin"), self);
        plugin->setScriptSelf(self);
        plugin->setEngine(&engine);
        if (!code.isEmpty())
            engine.evaluate(code);
    }
    ~ScriptedPlugin() { delete plugin; }
    ScriptedPlugin(const ScriptedPlugin &) = delete;
    ScriptedPlugin &operator=(const ScriptedPlugin &) = delete;

    // Hands the plug-in the description object written as a script literal.
    void describe(const QString &info) { plugin->setInfo(engine.evaluate(QLatin1Char('(') + info + QLatin1Char(')'))); }

    QScriptEngine engine;
    ScriptMessagingPlugin *plugin = nullptr;
};

} // namespace QuvTest

#endif
