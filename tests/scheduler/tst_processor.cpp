/*
 * Drives a ScheduleProcessor, which keeps one runner per added job and starts children through a
 * ScheduleProcessPool. The pool is built before the processor that points to it, then jobs are
 * added and started with run(): by name, by connection with extra parameters, or by timetable
 * entry id. The fake child records its arguments in the FakeChildFolder, where the tests read them
 * back, and signal spies catch responses, ends and removals. Runners keep the order in which their
 * jobs were added, so the tests can pick them by index.
 */
#include "fakechildfolder.h"
#include "schedule.h"
#include "schedulejob.h"
#include "scheduleprocesspool.h"
#include "scheduleprocessor.h"
#include "schedulerunner.h"
#include "scheduletimer.h"
#include "timetable.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// The tests hand the returned job to a processor and do not delete it themselves. Its timetable is
// due once a day around two at night, so a started processor normally leaves it alone while a test
// runs.
ScheduleJob *newJob(const QString &name, const Parameters &parameters = Parameters())
{
    auto *job = new ScheduleJob;
    job->setName(name);
    job->setParameters(parameters);
    Schedule schedule;
    schedule.setTimetable(Timetable::fromTimesList({"0 0 2 * * *"}));
    job->setSchedule(schedule);
    return job;
}

} // namespace

class TestScheduleProcessor : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // QSignalSpy can record a signal argument only if its type is known to the meta-type
        // system, so this has to happen before the first spy is made.
        qRegisterMetaType<QProcess::ExitStatus>();
        qRegisterMetaType<ScheduleJob *>();
        qRegisterMetaType<QHttpResponseHeader>();
    }

    void withoutRunnersNothingRuns()
    {
        ScheduleProcessPool pool;
        ScheduleProcessor processor(&pool);
        processor.start();
        processor.pause();
        processor.resume();
        processor.stop();
        QVERIFY(!processor.run("job"));
        QVERIFY(!processor.run(QString(), Parameters(), "conn"));
        QVERIFY(!processor.run(QString(), "entry"));
    }

    // The first A is still busy when the second call comes, and that call fails instead of falling
    // through to the idle second A. The name is matched with its case, so "a" finds nothing.
    void runByNameTriesOnlyTheFirstOfThatName()
    {
        FakeChildFolder folder;
        folder.set("runms", "1000");
        ScheduleProcessPool pool;
        pool.setProgramPath(FakeChildFolder::program());
        ScheduleProcessor processor(&pool);
        processor.addJob(newJob("other"));
        processor.addJob(newJob("A", params({{"first", ""}})));
        processor.addJob(newJob("A", params({{"second", ""}})));
        QVERIFY(processor.run("A"));
        QVERIFY(!processor.run("A"));
        QVERIFY(!processor.run("a"));
        QCOMPARE(folder.start(1).arguments.first(), QString("-first"));
        // Gives a wrongly started second child time to leave its record before the starts are
        // counted.
        QTest::qWait(200);
        QCOMPARE(folder.startCount(), 1);
        QVERIFY(!processor.runners().at(2)->isRunning());
    }

    // The jobs have no connection name, so "conn-x" matches none and an empty name matches the
    // first, A. A parameter with an empty value becomes a bare switch: b gives "-b", while a gives
    // "-a" and "1".
    void runByConnectionPutsTheGivenParametersFirst()
    {
        FakeChildFolder folder;
        folder.set("reports", "Progress {}\n");
        folder.set("runms", "300");
        ScheduleProcessPool pool;
        pool.setProgramPath(FakeChildFolder::program());
        ScheduleProcessor processor(&pool);
        processor.addJob(newJob("A", params({{"own", "1"}})));
        processor.addJob(newJob("B"));
        QSignalSpy relayed(&pool, &ScheduleProcessPool::sendResponse);
        QVERIFY(!processor.run("conn-x", params({{"a", "1"}}), "sock-3"));
        QVERIFY(processor.run(QString(), params({{"a", "1"}, {"b", ""}}), "sock-3"));
        QCOMPARE(folder.start(1).arguments.mid(0, 5), (QStringList{"-a", "1", "-b", "-own", "1"}));
        QTRY_COMPARE(relayed.size(), 1);
        QCOMPARE(relayed.at(0).at(2).toString(), QString("sock-3"));
    }

    void runByEntryFindsTheEntry()
    {
        FakeChildFolder folder;
        ScheduleProcessPool pool;
        pool.setProgramPath(FakeChildFolder::program());
        ScheduleProcessor processor(&pool);
        processor.addJob(newJob("A", params({{"a", ""}})));
        auto *job = newJob("B", params({{"own", ""}}));
        auto entry = QSharedPointer<ScheduleEntry>::create();
        entry->setId("e-7");
        entry->setScheduleString("0 0 3 * * *");
        entry->setParameters(params({{"entry", "x"}}));
        // The entry joins the two o'clock timetable from newJob(), and the schedule is set on the
        // job before the processor gets it.
        Schedule schedule = job->schedule();
        schedule.addTimetableEntry(entry);
        job->setSchedule(schedule);
        processor.addJob(job);
        QVERIFY(!processor.run(QString(), "e-8"));
        QVERIFY(processor.run(QString(), "e-7"));
        QCOMPARE(folder.start(1).arguments.mid(0, 3), (QStringList{"-entry", "x", "-own"}));
        QTest::qWait(200);
        QCOMPARE(folder.startCount(), 1);
    }

    // Every run of a removed one-time entry still reports its end, so that the service writes
    // its history row; the entry is reported removed once.
    void onetimeRemoval()
    {
        FakeChildFolder folder;
        ScheduleProcessPool pool;
        pool.setProgramPath(FakeChildFolder::program());
        ScheduleProcessor processor(&pool);
        // All three jobs carry the id "entry-1", so the end of one run must take away all three
        // runners, and the entry is still reported once.
        for (int i = 0; i < 3; ++i) {
            auto *job = newJob(QStringLiteral("rule%1").arg(i));
            job->setJobId("entry-1");
            job->setOnetime(true);
            processor.addJob(job);
        }
        processor.addJob(newJob("other"));
        processor.start();
        QSignalSpy removed(&processor, &ScheduleProcessor::removedOnetime);
        QSignalSpy finished(&processor, &ScheduleProcessor::jobFinished);
        // A QPointer turns null when its runner is deleted, which shows that the idle runner goes
        // at once and the busy one only after its child has ended.
        QPointer<ScheduleRunner> busy = processor.runners().at(1);
        QPointer<ScheduleRunner> idle = processor.runners().at(2);
        // This child must outlive the one of rule0, whose end triggers the removal.
        QVERIFY(processor.runners().at(1)->run(params({{"fakerunms", "1500"}}), QString()));
        QVERIFY(processor.run("rule0"));
        QTRY_COMPARE_WITH_TIMEOUT(removed.size(), 1, 5000);
        QCOMPARE(removed.at(0).at(0).toString(), QString("entry-1"));
        QCOMPARE(processor.runners().size(), 1);
        QCOMPARE(processor.runners().at(0)->job()->name(), QString("other"));
        QVERIFY(!busy.isNull());
        QVERIFY(!busy->timer()->isActive());
        QTRY_VERIFY(idle.isNull());
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 5000);
        QTRY_VERIFY(busy.isNull());
        QCOMPARE(removed.size(), 1);

        // An id that no runner has is still reported as removed, which raises the count from 1 to
        // 2.
        processor.processOnetime("nobody");
        QCOMPARE(removed.size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestScheduleProcessor)
#include "tst_processor.moc"
