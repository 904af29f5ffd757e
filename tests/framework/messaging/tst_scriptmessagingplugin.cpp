/*
 * Exercises a script messaging plug-in from both sides: what it takes over from the description
 * object a script hands it, and how native calls reach functions that a script has set on the
 * plug-in object. ScriptedPlugin supplies the engine and the plug-in and takes the script code;
 * describe() then passes an object literal to the plug-in. Calls go from C++ into the script and
 * their answers return as variants, while the sent and error outcomes travel separately as
 * signals. The last test covers the list that finds plug-ins by name and must cope with one being
 * deleted while listed.
 */
#include "scriptmessagingplugin.h"
#include "scriptmessagingpluginlist.h"
#include "logcapture.h"
#include "scriptedplugin.h"

#include <QJsonDocument>
#include <QPointer>
#include <QScriptEngine>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using QuvTest::LogCapture;
using QuvTest::ScriptedPlugin;

class tst_ScriptMessagingPlugin : public QObject
{
    Q_OBJECT

private slots:
    void baseInfoReplacesAll();
    void engineGoneFromNative();
    void settingsByNameNotLogged();
    void casts();

    void messageParts_data();
    void messageParts();
    void accountSettings_data();
    void accountSettings();

    void scriptCalls_data();
    void scriptCalls();
    void earlierExceptionNotTakenForLater();
    void outcomeFromScript();
    void currentSettingsSeenByScript();

    void listLookups();
};

// Each describe() starts from nothing: after "{name: 'sms2'}" the caption and settings of the
// first description are gone instead of being merged.
void tst_ScriptMessagingPlugin::baseInfoReplacesAll()
{
    ScriptedPlugin p;
    p.describe(QStringLiteral("{name: 'sms', caption: 'Short messages', settings: {a: 1, b: [1, 2]}}"));
    QCOMPARE(p.plugin->name(), QStringLiteral("sms"));
    QCOMPARE(p.plugin->caption(), QStringLiteral("Short messages"));
    QCOMPARE(p.plugin->settingsDefinition().value(QStringLiteral("b")).toList().size(), 2);

    p.describe(QStringLiteral("{name: 'sms2'}"));
    QCOMPARE(p.plugin->name(), QStringLiteral("sms2"));
    QVERIFY(p.plugin->caption().isEmpty());
    QVERIFY(p.plugin->settingsDefinition().isEmpty());

    // A settings value that is not an object counts as no settings; the rest of the description is
    // still accepted.
    p.describe(QStringLiteral("{name: 'sms3', settings: 42}"));
    QVERIFY(p.plugin->settingsDefinition().isEmpty());
}

// The plug-in does not own its engine. Once the engine is destroyed, engine() has to give null and
// not a dangling pointer.
void tst_ScriptMessagingPlugin::engineGoneFromNative()
{
    ScriptMessagingPlugin plugin;
    QVERIFY(!plugin.engine());
    auto engine = std::make_unique<QScriptEngine>();
    plugin.setEngine(engine.get());
    QCOMPARE(plugin.engine(), engine.get());
    // Destroys the engine while the plug-in still refers to it.
    engine.reset();
    QVERIFY(!plugin.engine());
    plugin.setEngine(nullptr);
    QVERIFY(!plugin.engine());
}

// Settings may hold passwords, so the setter may log that it was called but not the values.
void tst_ScriptMessagingPlugin::settingsByNameNotLogged()
{
    ScriptMessagingPlugin plugin;
    const QVariantMap values{{QStringLiteral("password"), QStringLiteral("pw-7QxZ-secret")},
                             {QStringLiteral("host"), QStringLiteral("mail.example.org")}};
    LogCapture log;
    // Called by name through the meta-object, as by a caller that knows just a QObject. This works
    // only while setSettings stays invokable with a QVariantMap argument.
    QVERIFY(QMetaObject::invokeMethod(&plugin, "setSettings", Q_ARG(QVariantMap, values)));
    // The qualified call is needed to reach the base class's settings, because the messaging
    // plug-in has a settings() of its own.
    QCOMPARE(plugin.ScriptPluginBase::settings(), values);
    // The messaging plug-in's own settings() are the account's, not the plug-in's.
    QVERIFY(plugin.settings().isEmpty());
    // Shows that the call was logged at all; on an empty log the two checks below would pass
    // without meaning anything.
    QVERIFY(log.all().contains(QStringLiteral("ScriptPluginBase::setSettings:")));
    QVERIFY(!log.all().contains(QStringLiteral("pw-7QxZ-secret")));
    QVERIFY(!log.all().contains(QStringLiteral("mail.example.org")));
}

void tst_ScriptMessagingPlugin::casts()
{
    ScriptMessagingPlugin plugin;
    // Going through QObject checks the casts as code without the concrete type would make them.
    QObject *object = &plugin;
    QVERIFY(object->qt_metacast("QScriptable"));
    // qt_metacast returns a void pointer, so it must already point at the interface part of the
    // object. With several base classes that part may lie at another address than the QObject,
    // which is why addresses are compared and not just tested for null.
    QCOMPARE(static_cast<ScriptMessagingPluginInterface *>(object->qt_metacast("ScriptMessagingPluginInterface")),
             static_cast<ScriptMessagingPluginInterface *>(&plugin));
    // qobject_cast to an interface looks it up by this identifier, so changing the string on one
    // side breaks the cast.
    QVERIFY(object->qt_metacast("quv.Client.ScriptMessagingPluginInterface/1.0"));
    QVERIFY(qobject_cast<ScriptMessagingPluginInterface *>(object));

    const QMetaObject *mo = plugin.metaObject();
    QCOMPARE(QString::fromLatin1(mo->classInfo(mo->indexOfClassInfo("ScriptClass")).value()), QStringLiteral("MessagingPlugin"));
    // The look-up wants normalised signatures, without const references or spaces. It gives -1
    // when nothing matches, and 0 is a valid index.
    QVERIFY(mo->indexOfSignal("sent(QString)") >= 0);
    QVERIFY(mo->indexOfSignal("error(QString,QString)") >= 0);
    QVERIFY(mo->indexOfProperty("script_self") >= 0);

    ScriptMessagingPluginList list;
    QVERIFY(static_cast<QObject *>(&list)->qt_metacast("ScriptPluginListInterface"));
}

// Each known name stands for one bit: Subject is 1, Cc 2, Bcc 4, RichTextBody 8 and Attachments
// 16. The first row therefore expects 1 + 16 = 17, and the unknown "Fax" adds nothing.
void tst_ScriptMessagingPlugin::messageParts_data()
{
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<QStringList>("second");
    QTest::addColumn<int>("parts");
    QTest::addColumn<QStringList>("names");

    QTest::newRow("named and unknown") << QStringList{"Subject", "Attachments", "Fax"} << QStringList{} << 17
                                       << QStringList{"Subject", "Attachments"};
    QTest::newRow("case matters") << QStringList{"subject", "CC"} << QStringList{} << 0 << QStringList{};
    QTest::newRow("calls add up") << QStringList{"Cc"} << QStringList{"Bcc"} << 6 << QStringList{"Cc", "Bcc"};
    // The names come back in the plug-in's own order, not in that of the script: the sum is 8 + 1
    // = 9 and Subject is listed first.
    QTest::newRow("table order") << QStringList{"RichTextBody", "Subject"} << QStringList{} << 9
                                 << QStringList{"Subject", "RichTextBody"};
}

void tst_ScriptMessagingPlugin::messageParts()
{
    QFETCH(QStringList, first);
    QFETCH(QStringList, second);
    QFETCH(int, parts);
    QFETCH(QStringList, names);

    ScriptedPlugin p;
    // Hands the list over as a global script variable, which saves quoting the names into the
    // literal.
    auto describe = [&](const QStringList &list) {
        p.engine.globalObject().setProperty(QStringLiteral("parts"), qScriptValueFromSequence(&p.engine, list));
        p.describe(QStringLiteral("{name: 'x', message_parts: parts}"));
    };
    describe(first);
    // The second description goes to the same plug-in. Unlike name, caption and settings, the
    // parts are kept and added to: Cc gives 2, then Bcc makes it 6. An empty second list means no
    // second call.
    if (!second.isEmpty())
        describe(second);
    QCOMPARE(int(p.plugin->messageParts()), parts);
    QCOMPARE(p.plugin->messagePartsList(), names);
    // Tests the Cc bit: 6 & 2 is set, 17 & 2 is not.
    QCOMPARE(p.plugin->hasMessagePart(MessagingPlugin::Cc), bool(parts & 2));
    QCOMPARE(int(p.plugin->extendedMessageParts()), 0);
}

// The definition is a list of groups. Top-level fields become a group of their own, put before the
// listed groups; with neither fields nor groups the list is empty.
void tst_ScriptMessagingPlugin::accountSettings_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("expected");    // JSON of the definition

    QTest::newRow("fields and groups") << "{fields: ['a', 'b'], groups: [{fields: ['g']}]}"
                                       << R"([{"fields":["a","b"]},{"fields":["g"]}])";
    // A group is passed on as it is, even when it has no fields.
    QTest::newRow("groups only") << "{groups: [{fields: ['g']}, {x: 1}]}" << R"([{"fields":["g"]},{"x":1}])";
    QTest::newRow("neither") << "{other: 1}" << "[]";
    QTest::newRow("not an object") << "'text'" << "[]";
}

void tst_ScriptMessagingPlugin::accountSettings()
{
    QFETCH(QString, account);
    QFETCH(QString, expected);

    ScriptedPlugin p;
    // The column is pasted in as script source, so each row has to be a complete expression; this
    // is why 'text' carries its own quotes.
    p.describe(QStringLiteral("{name: 'x', test_connection: true, account_settings: ") + account + QLatin1Char('}'));
    // Compact JSON turns the nested lists and maps into one string that can be compared and is
    // readable when a row fails.
    const QJsonDocument doc = QJsonDocument::fromVariant(p.plugin->accountSettingsDefinition());
    QCOMPARE(QString::fromUtf8(doc.toJson(QJsonDocument::Compact)), expected);
    // Holds for each row, so an unusable account_settings does not stop the rest of the
    // description from being read.
    QVERIFY(p.plugin->canTestConnection());
}

// Three native calls against four kinds of script. A missing function and a property that is no
// function give the same fallback: false for both sends and an empty byte array for the connection
// test.
void tst_ScriptMessagingPlugin::scriptCalls_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("sendResult");
    QTest::addColumn<QVariant>("blockingResult");
    QTest::addColumn<QVariant>("testResult");

    QTest::newRow("no functions") << "" << false << QVariant(false) << QVariant(QByteArray());
    QTest::newRow("not functions") << "plugin.sendMessage = 1; plugin.sendMessageBlocking = 'x'; plugin.testConnection = {};"
                                   << false << QVariant(false) << QVariant(QByteArray());
    QTest::newRow("answers")
        << "plugin.sendMessage = function(id, m) { return id == 'm1' && m.to == 'a@b'; };"
           "plugin.sendMessageBlocking = function(m) { return 'sent to ' + m.to; };"
           "plugin.testConnection = function(s, editor) { return s.host + (editor ? ' editor' : ''); };"
        << true << QVariant(QStringLiteral("sent to a@b")) << QVariant(QStringLiteral("smtp.example.org editor"));
    // An exception makes sendMessage() false, while the other two return its text. An Error object
    // turns into "Error: no line"; a thrown string such as 'down' comes back bare.
    QTest::newRow("throwing")
        << "plugin.sendMessage = function() { throw new Error('refused'); };"
           "plugin.sendMessageBlocking = function() { throw new Error('no line'); };"
           "plugin.testConnection = function() { throw 'down'; };"
        << false << QVariant(QStringLiteral("Error: no line")) << QVariant(QStringLiteral("down"));
}

void tst_ScriptMessagingPlugin::scriptCalls()
{
    QFETCH(QString, code);
    QFETCH(bool, sendResult);
    QFETCH(QVariant, blockingResult);
    QFETCH(QVariant, testResult);

    ScriptedPlugin p(code);
    QSignalSpy sent(p.plugin, &ScriptMessagingPlugin::sent);
    QSignalSpy failed(p.plugin, &ScriptMessagingPlugin::error);
    const QVariantMap msg{{QStringLiteral("to"), QStringLiteral("a@b")}};
    QCOMPARE(p.plugin->sendMessage(QStringLiteral("m1"), msg), sendResult);
    QCOMPARE(p.plugin->sendMessageBlocking(msg), blockingResult);
    // Any object will do as the editor: the script just tests whether it got one, and then adds "
    // editor" to the host.
    QObject editor;
    QCOMPARE(p.plugin->testConnection({{QStringLiteral("host"), QStringLiteral("smtp.example.org")}}, &editor), testResult);
    // These scripts call neither setSent nor setError, so no signal may appear: the plug-in does
    // not derive an outcome from a return value or an exception.
    QCOMPARE(sent.count() + failed.count(), 0);
}

void tst_ScriptMessagingPlugin::earlierExceptionNotTakenForLater()
{
    // The counter lives in the engine and survives between calls: n is 1 in the first call, which
    // throws, and 2 in the second, which answers "ok 2".
    ScriptedPlugin p(QStringLiteral("var n = 0;"
                                    "plugin.sendMessageBlocking = function(m) { if (++n == 1) throw 'first'; return 'ok ' + n; };"));
    QCOMPARE(p.plugin->sendMessageBlocking({}), QVariant(QStringLiteral("first")));
    // A thrown string and a returned one look alike in the result, so the engine is asked whether
    // the first call really threw.
    QVERIFY(p.engine.hasUncaughtException());
    // The first call's exception stays recorded in the engine; the second call succeeded.
    QCOMPARE(p.plugin->sendMessageBlocking({}), QVariant(QStringLiteral("ok 2")));
}

// The return value says that the message was accepted, the signal says what became of it. The call
// for id-2 returns true and still reports an error.
void tst_ScriptMessagingPlugin::outcomeFromScript()
{
    ScriptedPlugin p(QStringLiteral("plugin.sendMessage = function(id, m) {"
                                    "  if (m.to) plugin.setSent(id); else plugin.setError(id, 'no recipient');"
                                    "  return true; };"));
    QSignalSpy sent(p.plugin, &ScriptMessagingPlugin::sent);
    QSignalSpy failed(p.plugin, &ScriptMessagingPlugin::error);
    QVERIFY(p.plugin->sendMessage(QStringLiteral("id-1"), {{QStringLiteral("to"), QStringLiteral("x@y")}}));
    QVERIFY(p.plugin->sendMessage(QStringLiteral("id-2"), {}));
    QCOMPARE(sent.count(), 1);
    QCOMPARE(sent.first().first().toString(), QStringLiteral("id-1"));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().value(0).toString(), QStringLiteral("id-2"));
    QCOMPARE(failed.first().value(1).toString(), QStringLiteral("no recipient"));
}

// The script asks for the settings during each call, so new ones take effect at the next send
// without loading the script again.
void tst_ScriptMessagingPlugin::currentSettingsSeenByScript()
{
    ScriptedPlugin p(QStringLiteral("plugin.sendMessageBlocking = function(m) { return plugin.settings().host; };"));
    p.plugin->setCurrentSettings({{QStringLiteral("host"), QStringLiteral("first")}});
    QCOMPARE(p.plugin->sendMessageBlocking({}), QVariant(QStringLiteral("first")));
    p.plugin->setCurrentSettings({{QStringLiteral("host"), QStringLiteral("second")}});
    QCOMPARE(p.plugin->sendMessageBlocking({}), QVariant(QStringLiteral("second")));
}

void tst_ScriptMessagingPlugin::listLookups()
{
    ScriptedPlugin a, b, c;
    a.describe(QStringLiteral("{name: 'mail'}"));
    b.describe(QStringLiteral("{name: 'sms'}"));
    c.describe(QStringLiteral("{name: 'mail'}"));

    ScriptMessagingPluginList list;
    QVERIFY(list.isEmpty());
    list.append(a.plugin);
    list.append(b.plugin);
    list.append(c.plugin);
    // Two plug-ins are named 'mail'; the one appended first wins.
    QCOMPARE(list.findByName(QStringLiteral("mail")), a.plugin);
    QVERIFY(!list.findByName(QStringLiteral("Mail")));

    // Deleted behind the list's back. The list keeps the slot but must not hand out the dead
    // pointer, so look-ups and both list conversions skip it.
    delete b.plugin;
    b.plugin = nullptr;
    QVERIFY(!list.findByName(QStringLiteral("sms")));
    QVERIFY(!list.isEmpty());
    QCOMPARE(list.toList(), (QList<ScriptMessagingPlugin *>{a.plugin, c.plugin}));
    QCOMPARE(list.toScriptPluginList(), (QList<ScriptPluginBase *>{a.plugin, c.plugin}));

    // With three slots the valid indexes are 0 to 2; 3 and -1 are ignored.
    list.removeAt(3);
    list.removeAt(-1);
    // The count is of slots and still includes the deleted plug-in's, so it can be larger than the
    // size of toList().
    QCOMPARE(list.count(), 3);
    // Leaves the empty slot and c. The search has to step over the empty slot to reach c, and the
    // count is 2.
    list.removeAt(0);
    QCOMPARE(list.findByName(QStringLiteral("mail")), c.plugin);
    QCOMPARE(list.count(), 2);
}

QTEST_GUILESS_MAIN(tst_ScriptMessagingPlugin)
#include "tst_scriptmessagingplugin.moc"
