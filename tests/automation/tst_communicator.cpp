// The communicator's run over the companies' exchange plug-ins: one task per plug-in, each
// begun once the one before has finished, stop() ends a run whose task is still in progress,
// and the end always comes from the event loop. Exchange plug-ins made by project scripts join
// their company's list.
#include "authorizationmodel.h"
#include "automationapplication.h"
#include "ccommunicator.h"
#include "scriptexchangepluginlist.h"
#include "scriptmessagingplugin.h"
#include "scriptpluginclasses.h"

#include <QScriptEngine>
#include <QSignalSpy>
#include <QtTest>

namespace {

// What a project's createInstance does: the plug-in made by the script, with its script value.
ScriptExchangePlugin *scriptPlugin(QScriptEngine &engine, const QString &name, const QString &body)
{
    // Both placeholders are filled in one pass, so a percent sign in the name is not replaced
    // again. The body runs after setInfo() and before the return, where p is the new plug-in. The
    // name stands between single quotes and must not contain one.
    const QScriptValue value = engine.evaluate(
        QStringLiteral("(function() { var p = new ExchangePlugin(); p.setInfo({name: '%1'}); %2; return p; })()")
            .arg(name, body));
    // After a throw, evaluate() returns the error object, so the exception is checked before the
    // value is used. Callers must test for null.
    if (engine.hasUncaughtException()) {
        qWarning() << engine.uncaughtException().toString();
        return nullptr;
    }
    auto *plugin = qobject_cast<ScriptExchangePlugin *>(value.toQObject());
    // The plug-in needs its own script value, because the functions a body assigns to p, such as
    // sendReceive or stop, are properties of that value.
    if (plugin)
        plugin->setScriptSelf(value);
    return plugin;
}

} // namespace

class tst_Communicator : public QObject
{
    Q_OBJECT
private slots:
    void run_data()
    {
        QTest::addColumn<int>("plugins");
        QTest::addColumn<int>("stopAtTask");   // -1: never
        QTest::addColumn<int>("tasks");
        QTest::newRow("no plug-in ends at once") << 0 << -1 << 0;
        QTest::newRow("every plug-in a task") << 3 << -1 << 3;
        // Index 0 is announced and stopped in the same signal, so one task is counted although
        // three plug-ins are listed.
        QTest::newRow("a stop as a task is announced ends the run before it begins") << 3 << 0 << 1;
    }
    void run()
    {
        QFETCH(int, plugins);
        QFETCH(int, stopAtTask);
        QFETCH(int, tasks);
        CCommunicator communicator;
        ScriptExchangePluginList first, second;
        for (int i = 0; i < plugins; ++i) {
            // The plug-ins alternate between the lists and belong to them as children: with three,
            // p0 and p2 go to the first and p1 to the second. The run has to cover both lists to
            // reach three tasks.
            auto *plugin = new ScriptExchangePlugin(i % 2 ? &second : &first);
            plugin->setObjectName(QStringLiteral("p%1").arg(i));
            (i % 2 ? second : first).append(plugin);
        }
        // Slots run in the order of their connection, so stop() is called before the spy below
        // notes the same signal. The spy still counts that task.
        connect(&communicator, &CCommunicator::signalSetTask, &communicator, [&](int index, const QString &) {
            if (index == stopAtTask)
                communicator.stop();
        });
        QSignalSpy setTask(&communicator, &CCommunicator::signalSetTask);
        QSignalSpy ended(&communicator, &CCommunicator::sentReceived);
        communicator.sendReceiveBegin({&first, &second});
        // Even a run without plug-ins must not end inside sendReceiveBegin(), or a caller that
        // connects or waits afterwards would miss the end.
        QCOMPARE(ended.size(), 0);
        QVERIFY(ended.wait(2000));
        QCOMPARE(ended.first().first().toInt(), 0);
        QCOMPARE(setTask.size(), tasks);
    }

    void scriptPluginJoinsItsCompany()
    {
        AutomationApplication app;
        QScriptEngine engine;
        ScriptPluginClasses::install(&engine);
        // The second argument of addProtocol() carries the capabilities: 1 makes edi a server
        // protocol, 0 leaves mail without that capability. The full name is optional.
        ScriptExchangePlugin *plugin =
            scriptPlugin(engine, "ex", "p.addProtocol('edi', 1, 'EDI exchange'); p.addProtocol('mail', 0)");
        QVERIFY(plugin);
        app.registerScriptPlugin("C1", plugin, &engine);
        // Registering the same plug-in twice must leave it in the list once, otherwise it would
        // get two tasks in a run.
        app.registerScriptPlugin("C1", plugin, &engine);
        // A messaging plug-in is accepted by the same call but stays out of the exchange list.
        ScriptMessagingPlugin messaging;
        app.registerScriptPlugin("C1", &messaging, &engine);
        QCOMPARE(app.exchangePluginList("C1")->toList(), QList<ScriptExchangePlugin *>{plugin});
        // A company without plug-ins gets an empty list and not a null pointer, since the result
        // is dereferenced directly.
        QVERIFY(app.exchangePluginList("C2")->toList().isEmpty());
        QCOMPARE(plugin->objectName(), QStringLiteral("ex"));
        const QList<ScriptExchangeProtocol> protocols = plugin->protocols();
        QCOMPARE(protocols.size(), 2);
        QCOMPARE(protocols.at(0).name, QStringLiteral("edi"));
        QCOMPARE(protocols.at(0).fullName, QStringLiteral("EDI exchange"));
        QVERIFY(protocols.at(0).hasCapability(ScriptExchangeProtocol::CapabilityServer));
        QVERIFY(!protocols.at(1).hasCapability(ScriptExchangeProtocol::CapabilityServer));
    }

    void scriptTasks_data()
    {
        QTest::addColumn<QString>("firstBody");
        QTest::addColumn<bool>("waits");
        QTest::addColumn<int>("reason");
        QTest::addColumn<int>("tasks");
        // With an empty body the plug-in has no sendReceive of its own. Its task ends all the same
        // and the second plug-in gets its turn.
        QTest::newRow("no own run") << "" << false << 0 << 2;
        QTest::newRow("finishes at once, cancelled for a repeat")
            << "p.sendReceive = function() { this.cancel(2); this.finish(); }" << false << 2 << 2;
        QTest::newRow("a throwing run ends its task")
            << "p.sendReceive = function() { throw new Error('partner gone'); }" << false << 0 << 2;
        // Here sendReceive returns without calling finish(), so the task stays open and the second
        // plug-in is never announced.
        QTest::newRow("waits for its partner until stopped")
            << "p.sendReceive = function() { this.waiting = true; }; p.stop = function() { this.stopped = true; }"
            << true << 0 << 1;
    }
    void scriptTasks()
    {
        QFETCH(QString, firstBody);
        QFETCH(bool, waits);
        QFETCH(int, reason);
        QFETCH(int, tasks);
        QScriptEngine engine;
        ScriptPluginClasses::install(&engine);
        ScriptExchangePluginList list;
        ScriptExchangePlugin *first = scriptPlugin(engine, "first", firstBody);
        ScriptExchangePlugin *second = scriptPlugin(engine, "second", "p.sendReceive = function() { this.finish(); }");
        QVERIFY(first && second);
        list.append(first);
        list.append(second);
        CCommunicator communicator;
        QSignalSpy setTask(&communicator, &CCommunicator::signalSetTask);
        QSignalSpy taskStatus(&communicator, QOverload<int, const QString &>::of(&CCommunicator::signalTaskStatus));
        QSignalSpy ended(&communicator, &CCommunicator::sentReceived);
        communicator.sendReceiveBegin({&list});
        // This holds for the row that finishes at once as well, because the end is not delivered
        // before the event loop runs.
        QVERIFY(communicator.isRunning());
        if (waits) {
            QVERIFY(QTest::qWaitFor([&] { return first->scriptSelf().property("waiting").toBool(); }, 2000));
            // Turns of the event loop do not end a task whose partner has not answered.
            for (int i = 0; i < 5; ++i)
                QCoreApplication::processEvents();
            QCOMPARE(ended.size(), 0);
            QVERIFY(first->inTask());
            // stop() reaches the script's own stop function and closes the task before it returns,
            // so both are checked without waiting. Only sentReceived still comes through the event
            // loop.
            communicator.stop();
            QVERIFY(first->scriptSelf().property("stopped").toBool());
            QVERIFY(!first->inTask());
        }
        QVERIFY(ended.wait(2000));
        QCOMPARE(ended.size(), 1);
        QVERIFY(!communicator.isRunning());
        QCOMPARE(setTask.size(), tasks);
        // A task that was stopped reports no status; the others report one each, also after a
        // throw or a cancel.
        QCOMPARE(taskStatus.size(), waits ? 0 : tasks);
        QCOMPARE(first->cancelReason(), reason);
        QCOMPARE(first->cancelled(), reason != 0);
        // A plug-in that finishes late changes nothing of an ended run.
        first->finish();
        // Gives an end queued by the late finish() the chance to arrive before the count is
        // checked again.
        QCoreApplication::processEvents();
        QCOMPARE(ended.size(), 1);
    }

    void notLoggedInDoesNotBegin()
    {
        AutomationApplication app;
        QVERIFY(!app.sendReceiveBegin());
    }
};

QTEST_MAIN(tst_Communicator)
#include "tst_communicator.moc"
