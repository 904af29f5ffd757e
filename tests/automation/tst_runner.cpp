// The script-debug runner: each action gets its own pass of the event loop, which ends one
// second after the action when its quit flag says so, or when the debugger has its scripts.
#include "automationapplication.h"
#include "automationoneshotmodes.h"
#include "automationoptions.h"
#include "automationrun.h"
#include "automationrunner.h"
#include "cscriptmanager.h"
#include "logcapture.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

class tst_Runner : public QObject
{
    Q_OBJECT
private slots:
    void emptyListReturnsAtOnce()
    {
        AutomationApplication app;
        AutomationRunner runner(&app);
        QuvTest::LogCapture log;
        QElapsedTimer timer;
        timer.start();
        runner.run();
        QVERIFY(timer.elapsed() < 500);
        const QStringList lines = log.lines().filter("AutomationRunner::");
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.at(0).contains("AutomationRunner::run(): begin; "));
        QVERIFY(lines.at(1).contains("AutomationRunner::run(): end"));
    }

    // The pass begins one second after run() and ends one second after its action.
    void passEndsOneSecondAfterTheAction_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("quit");
        QTest::addColumn<bool>("debuggerLoads");   // the script manager reports its scripts at 1.5 s
        QTest::addColumn<int>("passMs");
        QTest::newRow("timestamp") << int(AutomationRunner::Timestamp) << true << false << 1000;
        QTest::newRow("send and receive that does not begin") << int(AutomationRunner::SendReceive) << true << false << 1000;
        QTest::newRow("unknown action ends through its quit flag") << 9 << true << false << 1000;
        QTest::newRow("unknown action ends through the debugger") << 9 << false << true << 1500;
    }
    void passEndsOneSecondAfterTheAction()
    {
        QFETCH(int, action);
        QFETCH(bool, quit);
        QFETCH(bool, debuggerLoads);
        QFETCH(int, passMs);
        AutomationApplication app;
        AutomationRunner runner(&app);
        runner.addAction(action, QVariant(), quit);
        if (debuggerLoads)
            QTimer::singleShot(1500, app.scriptManager(), [&app] { emit app.scriptManager()->debuggerScriptsLoaded(); });
        QuvTest::LogCapture log;
        QElapsedTimer timer;
        timer.start();
        runner.run();
        const qint64 total = timer.elapsed();
        QVERIFY2(total >= 1000 + passMs - 50 && total < 1000 + passMs + 900, qPrintable(QString::number(total)));
        QVERIFY(log.contains("AutomationRunner::runCurrentAction(): begin; Triplet(" + QString::number(action)));
        QVERIFY(!log.contains("sendReceiveFinished"));
    }

    // Under the debugger the extern-archive mode runs through the runner: the login's pass (ended
    // by the debugger's scripts), then the rules with the mode's list.
    void externArchiveGoesThroughTheRunner()
    {
        AutomationApplication app;
        AutomationOptions options;
        options.externarchive = true;
        options.scriptdebug = true;
        options.externarchiverules = QStringList{"r1"};
        QTimer::singleShot(1500, app.scriptManager(), [&app] { emit app.scriptManager()->debuggerScriptsLoaded(); });
        QuvTest::LogCapture log;
        QCOMPARE(runOneShotMode(AutomationMode::ExternArchive, options, LoginArguments(), &app, nullptr), 0);
        const QStringList actions = log.lines().filter("AutomationRunner::runCurrentAction(): begin; ");
        QCOMPARE(actions.size(), 2);
        QVERIFY(actions.at(0).contains("Triplet(" + QString::number(AutomationRunner::Login)));
        QVERIFY2(actions.at(1).contains("Triplet(" + QString::number(AutomationRunner::ExternArchive)) && actions.at(1).contains("r1"),
                 qPrintable(actions.at(1)));
    }
};

QTEST_MAIN(tst_Runner)
#include "tst_runner.moc"
