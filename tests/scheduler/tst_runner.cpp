/*
 * Checks how a ScheduleRunner turns a cron expression into a timer, starts its job through the
 * pool when the time has come, and arms itself again. Most timing tests replace the runner's clock
 * with m_now, move it by hand and call timetableTimeout() directly, so days pass without waiting.
 * Children still run in real time, so tests about overlapping runs keep one alive for 1500 ms.
 * Spies on the pool show starts, and spies on the runner show ends.
 */
#include "fakechildfolder.h"
#include "logcapture.h"
#include "schedule.h"
#include "schedulejob.h"
#include "scheduleprocesspool.h"
#include "schedulerunner.h"
#include "scheduletimer.h"
#include "timetable.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// A fixed date keeps the expected waits independent of the day on which the test runs.
const QDate Day(2026, 6, 10);

ScheduleJob *newJob(const QStringList &times, const QString &name = QStringLiteral("job"))
{
    auto *job = new ScheduleJob;
    job->setName(name);
    Schedule schedule;
    schedule.setTimetable(Timetable::fromTimesList(times));
    job->setSchedule(schedule);
    return job;
}

} // namespace

class TestScheduleRunner : public QObject
{
    Q_OBJECT

    QDateTime m_now;

    // The clock reads m_now at each call, so a test moves time by assigning to it. Both the clock
    // and a first m_now must be set before start(), which computes the due time from them.
    void useTestClock(ScheduleRunner &runner)
    {
        runner.setClock([this] { return m_now; });
    }

    static void setUp(ScheduleProcessPool &pool)
    {
        pool.setProgramPath(FakeChildFolder::program());
    }

private slots:
    void initTestCase()
    {
        // The spies on jobFinished need the job pointer type registered, as one test reads the job
        // back out of the recorded arguments.
        qRegisterMetaType<QProcess::ExitStatus>();
        qRegisterMetaType<ScheduleJob *>();
    }

    // A wait of -1 marks a row where no timer may be armed and the log must hold the given text
    // instead.
    void armsForTheNextCronTime_data()
    {
        QTest::addColumn<QString>("expression");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<qint64>("wait");
        QTest::addColumn<QString>("logged");

        // The runner is due one second after the cron time: from 01:59:00 to 02:00:01 is 61000 ms.
        QTest::newRow("two o'clock daily") << "0 0 2 * * *" << QDateTime(Day, QTime(1, 59)) << qint64(61000) << "";
        QTest::newRow("mid-second now") << "0 0 2 * * *" << QDateTime(Day, QTime(1, 59, 0, 400)) << qint64(60600) << "";
        // From 10 June to 20 July is 40 days, or 3456000000 ms. That does not fit the int interval
        // of a timer, so the wait has to be cut into steps.
        QTest::newRow("forty days ahead") << "0 0 12 20 7 *" << QDateTime(Day, QTime(12, 0))
                                          << qint64(40) * 86400000 + 1000 << "";
        // 30 February does not exist, so the expression is valid in form but has no next time.
        QTest::newRow("never again") << "0 0 0 30 2 *" << QDateTime(Day, QTime(1, 59)) << qint64(-1) << "no next time";
        // The expressions here begin with a seconds field, so one with five fields gives no time
        // to arm for.
        QTest::newRow("five fields") << "0 2 * * *" << QDateTime(Day, QTime(1, 59)) << qint64(-1)
                                     << "ScheduleRunner::setTimetableTimer():  ";
    }
    void armsForTheNextCronTime()
    {
        QFETCH(QString, expression);
        QFETCH(QDateTime, now);
        QFETCH(qint64, wait);
        QFETCH(QString, logged);
        ScheduleProcessPool pool;
        ScheduleRunner runner(&pool, newJob({expression}));
        useTestClock(runner);
        m_now = now;
        QuvTest::LogCapture log;
        runner.start();
        if (wait < 0) {
            QVERIFY(!runner.timer()->isActive());
            QVERIFY2(log.contains(logged), qPrintable(log.all()));
            return;
        }
        QVERIFY(runner.timer()->isActive());
        QCOMPARE(runner.waitMsecs(), wait);
        // waitMsecs() tells the whole wait, while the timer gets at most one step of it. For a
        // short wait the two are equal.
        QCOMPARE(qint64(runner.timer()->interval()), qMin<qint64>(wait, ScheduleRunner::MaxStepMsecs));
        QCOMPARE(runner.dueTime(), now.addMSecs(wait));
    }

    // An expression that cannot arm the timer must not block run(), which does not depend on the
    // timetable.
    void fiveFieldsStillRunByHand()
    {
        FakeChildFolder folder;
        ScheduleProcessPool pool;
        setUp(pool);
        ScheduleRunner runner(&pool, newJob({"0 2 * * *"}));
        QSignalSpy finished(&runner, &ScheduleRunner::jobFinished);
        runner.start();
        QVERIFY(runner.run(Parameters(), QString()));
        QVERIFY(finished.wait(5000));
    }

    void tickRunsAndArmsTheNextDay()
    {
        FakeChildFolder folder;
        ScheduleProcessPool pool;
        setUp(pool);
        auto *job = newJob({"0 0 2 * * *"});
        job->setParameters(params({{"sendreceive", ""}}));
        ScheduleRunner runner(&pool, job);
        useTestClock(runner);
        QSignalSpy started(&pool, &ScheduleProcessPool::started);
        m_now = QDateTime(Day, QTime(1, 59));
        runner.start();
        QCOMPARE(runner.waitMsecs(), qint64(61000));
        // Called directly instead of waiting for the timer, with the clock set 250 ms after the
        // due time of 02:00:01.
        m_now = QDateTime(Day, QTime(2, 0, 1, 250));
        runner.timetableTimeout();
        QCOMPARE(started.size(), 1);
        QVERIFY(runner.isRunning());
        // The next wait is counted from now to 02:00:01 tomorrow, so the late tick does not push
        // later runs back: 86400000 - 250 = 86399750 ms. It is armed while the child is still
        // running.
        QCOMPARE(runner.waitMsecs(), qint64(86400000 - 250));
        QCOMPARE(folder.start(1).arguments.first(), QString("-sendreceive"));
    }

    // A clock that steps or a step timer that comes early must not start the run before its time.
    void longWaitIsBridgedAndNotEarly()
    {
        FakeChildFolder folder;
        ScheduleProcessPool pool;
        setUp(pool);
        ScheduleRunner runner(&pool, newJob({"0 0 12 20 7 *"}));
        useTestClock(runner);
        QSignalSpy started(&pool, &ScheduleProcessPool::started);
        m_now = QDateTime(Day, QTime(12, 0));
        runner.start();
        const QDateTime due = runner.dueTime();
        QCOMPARE(due, QDateTime(QDate(2026, 7, 20), QTime(12, 0, 1)));
        // All three times lie before the due time, the last at 11:59:59.500. Each tick must start
        // nothing and arm again for what is left, at most one step. The list is built before the
        // loop changes m_now, so its first entry counts from the start time.
        for (const QDateTime &step : {m_now.addMSecs(ScheduleRunner::MaxStepMsecs), due.addDays(-1), due.addMSecs(-1500)}) {
            m_now = step;
            runner.timetableTimeout();
            QCOMPARE(started.size(), 0);
            QVERIFY(runner.timer()->isActive());
            QCOMPARE(qint64(runner.timer()->interval()), qMin<qint64>(step.msecsTo(due), ScheduleRunner::MaxStepMsecs));
        }
        m_now = due;
        runner.timetableTimeout();
        QCOMPARE(started.size(), 1);
    }

    // A second run is refused in both ways: run() returns false, and a timed tick logs that the
    // job is still running. The tick is skipped, not queued, but the timer is armed for the day
    // after.
    void oneRunAtATime()
    {
        FakeChildFolder folder;
        folder.set("runms", "1500");
        ScheduleProcessPool pool;
        setUp(pool);
        ScheduleRunner runner(&pool, newJob({"0 0 2 * * *"}));
        useTestClock(runner);
        QSignalSpy started(&pool, &ScheduleProcessPool::started);
        QSignalSpy finished(&runner, &ScheduleRunner::jobFinished);
        m_now = QDateTime(Day, QTime(1, 59));
        runner.start();
        m_now = QDateTime(Day, QTime(2, 0, 1));
        runner.timetableTimeout();
        QCOMPARE(started.size(), 1);
        QVERIFY(!runner.run(Parameters(), QString()));
        QuvTest::LogCapture log;
        // The test clock jumps a day while hardly any real time passes, so the child from the
        // first tick is still alive.
        m_now = QDateTime(Day.addDays(1), QTime(2, 0, 1));
        runner.timetableTimeout();
        QVERIFY(log.contains("ScheduleRunner::timetableTimeout(): still running"));
        QCOMPARE(started.size(), 1);
        QVERIFY(runner.timer()->isActive());
        QVERIFY(finished.wait(5000));
        QVERIFY(!runner.isRunning());
        QVERIFY(runner.run(Parameters(), QString()));
    }

    // run() returns true even though the program cannot be started, so its result does not prove
    // that a child exists. The failure is signalled before run() returns, as no event loop runs in
    // between, and the runner is free for another run.
    void startFailureLeavesTheRunnerIdle()
    {
        ScheduleProcessPool pool;
        pool.setProgramPath("/nonexistent/quvautomation4");
        ScheduleRunner runner(&pool, newJob({"0 0 2 * * *"}));
        QSignalSpy failed(&pool, &ScheduleProcessPool::startFailed);
        QVERIFY(runner.run(Parameters(), QString()));
        QCOMPARE(failed.size(), 1);
        QVERIFY(!runner.isRunning());
        QVERIFY(runner.run(Parameters(), QString()));
    }

    // Both runners share one pool, so a runner must tell the end of its own child from that of
    // another. The second is started first and runs longer, and it must still count as running
    // when the first has ended.
    void anotherRunnersEndChangesNothing()
    {
        FakeChildFolder folder;
        ScheduleProcessPool pool;
        setUp(pool);
        ScheduleRunner first(&pool, newJob({"0 0 2 * * *"}));
        ScheduleRunner second(&pool, newJob({"0 0 2 * * *"}));
        QSignalSpy firstFinished(&first, &ScheduleRunner::jobFinished);
        QSignalSpy secondFinished(&second, &ScheduleRunner::jobFinished);
        QVERIFY(second.run(params({{"fakerunms", "1500"}}), QString()));
        QVERIFY(first.run(Parameters(), QString()));
        QVERIFY(firstFinished.wait(5000));
        QCOMPARE(secondFinished.size(), 0);
        QVERIFY(second.isRunning());
        QCOMPARE(firstFinished.at(0).at(0).value<ScheduleJob *>(), first.job());
        QVERIFY(secondFinished.wait(5000));
    }

    // The new wait runs from 01:59:30 to 02:00:01, which is 31000 ms. Keeping the due time's old
    // wait would give 61000.
    void stopThenStartArmsFromTheNewNow()
    {
        ScheduleProcessPool pool;
        ScheduleRunner runner(&pool, newJob({"0 0 2 * * *"}));
        useTestClock(runner);
        m_now = QDateTime(Day, QTime(1, 59));
        runner.start();
        runner.stop();
        QVERIFY(!runner.timer()->isActive());
        m_now = QDateTime(Day, QTime(1, 59, 30));
        runner.start();
        QCOMPARE(runner.waitMsecs(), qint64(31000));
    }

    void realTimerTick()
    {
        FakeChildFolder folder;
        ScheduleProcessPool pool;
        setUp(pool);
        // Uses the real clock and timer. The next even second is at most 2 s away and the run is
        // due 1 s after it, so the start comes within about 3 s, inside the 4 s allowed.
        ScheduleRunner runner(&pool, newJob({"*/2 * * * * *"}));
        QSignalSpy started(&pool, &ScheduleProcessPool::started);
        runner.start();
        QVERIFY(started.wait(4000));
        QVERIFY(runner.timer()->isActive());
    }
};

QTEST_GUILESS_MAIN(TestScheduleRunner)
#include "tst_runner.moc"
