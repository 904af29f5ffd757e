// The communicator's run over the companies' exchange plug-ins: one task per plug-in, stop()
// ends the run after the task it is in, and the end always comes from the event loop.
#include "authorizationmodel.h"
#include "automationapplication.h"
#include "ccommunicator.h"
#include "scriptexchangepluginlist.h"

#include <QSignalSpy>
#include <QtTest>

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
        QTest::newRow("stop ends after the current task") << 3 << 0 << 1;
    }
    void run()
    {
        QFETCH(int, plugins);
        QFETCH(int, stopAtTask);
        QFETCH(int, tasks);
        CCommunicator communicator;
        ScriptExchangePluginList first, second;
        for (int i = 0; i < plugins; ++i) {
            auto *plugin = new ScriptExchangePlugin(i % 2 ? &second : &first);
            plugin->setObjectName(QStringLiteral("p%1").arg(i));
            (i % 2 ? second : first).append(plugin);
        }
        connect(&communicator, &CCommunicator::signalSetTask, &communicator, [&](int index, const QString &) {
            if (index == stopAtTask)
                communicator.stop();
        });
        QSignalSpy setTask(&communicator, &CCommunicator::signalSetTask);
        QSignalSpy ended(&communicator, &CCommunicator::sentReceived);
        communicator.sendReceiveBegin({&first, &second});
        QCOMPARE(ended.size(), 0);
        QVERIFY(ended.wait(2000));
        QCOMPARE(ended.first().first().toInt(), 0);
        QCOMPARE(setTask.size(), tasks);
    }

    void notLoggedInDoesNotBegin()
    {
        AutomationApplication app;
        QVERIFY(!app.sendReceiveBegin());
    }
};

QTEST_MAIN(tst_Communicator)
#include "tst_communicator.moc"
