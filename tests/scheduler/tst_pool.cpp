/*
 * Runs a process pool against fake child programs and checks the order of its signals, its queue
 * and the rows it leaves in the monitor and history tables. A test first writes settings into a
 * FakeChildFolder, which decide how the children behave, then configures the pool and calls run().
 * Signal spies and the start records in the folder show what happened, and rows() reads the same
 * events back from the database. Settings, program path and statistics database have to be in
 * place before run(), because a child can start within that call. Tests that touch the tables are
 * repeated per database engine through their data functions.
 */
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "dbfixture.h"
#include "fakechildfolder.h"
#include "quvservices.h"
#include "scheduleprocesspool.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtTest>

namespace {

// One table row as read back. The QVariant members keep SQL NULL apart from zero or an empty
// string, which the tests need for a log that was not recorded and for a run that has not stopped
// yet.
struct Row {
    QString id;
    QString service;
    qlonglong pid = 0;
    QString program;
    QString arguments;
    QVariant log;
    QVariant error;
    QVariant errorString;
    QString connectionId;
    QVariant stopped;
};

// Reads a whole table in start order. A failed query gives an empty list, just as an empty table
// does, so openRows() has to have made the tables before a row count means anything.
QList<Row> rows(QSqlDatabase db, const QString &table)
{
    QList<Row> result;
    QSqlQuery q(db);
    // The column order here fixes the indexes used in the loop below. Rows with the same start
    // time fall back to the order of their ids, which need not be the order of the run() calls.
    if (!q.exec(QStringLiteral("select id, service, pid, program, arguments, log, error, error_string, connectionid,"
                               " stopped from %1 order by started, id").arg(table)))
        return result;
    while (q.next()) {
        Row r;
        r.id = q.value(0).toString();
        r.service = q.value(1).toString();
        r.pid = q.value(2).toLongLong();
        r.program = q.value(3).toString();
        r.arguments = q.value(4).toString();
        r.log = q.value(5);
        r.error = q.value(6);
        r.errorString = q.value(7);
        r.connectionId = q.value(8).toString();
        r.stopped = q.value(9);
        result << r;
    }
    return result;
}

} // namespace

class TestScheduleProcessPool : public QObject
{
    Q_OBJECT

    // The fixture's database with the two tables made as the service makes them.
    static bool openRows(const QuvTest::DbFixture &fixture, QSqlDatabase *db)
    {
        bool opened = false;
        *db = Database::open(fixture.url(), &opened);
        if (!opened)
            return false;
        // The driver belongs to the scoped pointer and is needed only while the tables are made. A
        // null driver is caught in the loop, where it counts as a failure like a table that could
        // not be updated.
        QScopedPointer<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(fixture.engine()));
        for (const char *table : {"quv_cc_scheduler_monitor", "quv_cc_scheduler_history"})
            if (!driver || !driver->updateTable(*db, QUVServices::table(QLatin1String(table))))
                return false;
        return true;
    }

    // Gives the pool its fake program and the service id that endsOfARun() later expects in the
    // service column. The execution failure tests set only a program path of their own instead.
    static void setUp(ScheduleProcessPool &pool)
    {
        pool.setProgramPath(FakeChildFolder::program());
        pool.setServiceId("quvschedulerservice");
    }

private slots:
    void initTestCase()
    {
        // QSignalSpy stores signal arguments as QVariant, so these argument types must be known to
        // the meta-type system before a spy is attached.
        qRegisterMetaType<QProcess::ExitStatus>();
        qRegisterMetaType<QHttpResponseHeader>();
    }

    void queuesBeyondThirtyAndStartsInOrder()
    {
        FakeChildFolder folder;
        // The children must outlive the loop of run() calls. If one ended early, a slot would be
        // free and the last run would not be queued.
        folder.set("runms", "1500");
        ScheduleProcessPool pool;
        setUp(pool);
        QStringList startedIds;
        // Emitter and receiver share a thread, so the lambda runs inside run(). That is why the
        // loop can check a start as soon as the call returns.
        connect(&pool, &ScheduleProcessPool::started, this, [&](const QString &id) { startedIds << id; });
        QSignalSpy finished(&pool, &ScheduleProcessPool::finished);
        QStringList ids;
        for (int i = 0; i < 31; ++i) {
            const QString id = pool.run(params({{"n", QString::number(i)}}), Parameters(), 0);
            // The id has the form of a UUID in braces: 32 hex digits, 4 hyphens and 2 braces make
            // 38 characters.
            QCOMPARE(id.size(), 38);
            QVERIFY(id.startsWith('{') && id.endsWith('}'));
            ids << id;
            // Runs 0 to 29 must start within their own call. value() gives an empty string when
            // the start did not happen, so the comparison fails cleanly instead of reading past
            // the end of the list.
            if (i < 30)
                QCOMPARE(startedIds.value(i), id);
        }
        QCOMPARE(startedIds.size(), 30);
        QCOMPARE(pool.runningCount(), 30);
        QCOMPARE(pool.queuedCount(), 1);
        QCOMPARE(finished.size(), 0);
        // The last run gets a slot only once a first child has ended, so the whole takes at least
        // two child run times, about 3 seconds. The rest of the limit is for slow machines.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 31, 20000);
        QCOMPARE(startedIds, ids);
        // Start records count from 1 while n counts from 0, so record 31 belongs to n = 30. Only
        // the first two arguments are compared, since the pool adds its own after them.
        QCOMPARE(folder.start(31).arguments.mid(0, 2), (QStringList{"-n", "30"}));
        QVERIFY(pool.allFinished());
    }

    void endsOfARun_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QByteArray>("exits");
        QTest::addColumn<int>("stdoutBytes");
        QTest::addColumn<int>("limit");
        QTest::addColumn<bool>("crash");
        QTest::addColumn<int>("starts");
        QTest::addColumn<bool>("error");
        QTest::addColumn<QString>("text");

        const QString out24(QString(24, 'o'));
        for (const QString engine : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
            // newRow() returns a reference to an object that cannot be copied. The lambda hands
            // back its address, as a plain auto return type would try to copy it, and fills the
            // engine column first, so each row goes on with exits.
            auto row = [&](const char *tag) { return &(QTest::newRow(qPrintable(engine + ": " + tag)) << engine); };
            *row("success carries the output") << QByteArray("0") << 24 << 0 << false << 1 << false << out24;
            *row("restarted three times") << QByteArray("50 50 50 0") << 0 << 0 << false << 4 << false << QString();
            *row("exit 2") << QByteArray("2") << 24 << 0 << false << 1 << true
                           << QString("Process returned error!\n") + out24;
            *row("300-character error") << QByteArray("2") << 276 << 0 << false << 1 << true
                                        << QString("Process returned error!\n") + QString(276, 'o');
            *row("crash") << QByteArray("0") << 0 << 0 << true << 1 << true << QString("Process crashed!");
            *row("run-time limit") << QByteArray("0") << 0 << 1500 << false << 1 << true
                                   << QString("PROCESS_WAS_TERMINATED_AFTER_0_MINUTES");
            // The limit text belongs to the rows of the child it killed, not to the first start's.
            *row("run-time limit after a restart") << QByteArray("50 0") << 0 << 1500 << false << 2 << true
                                                   << QString("PROCESS_WAS_TERMINATED_AFTER_0_MINUTES");
            *row("restart limit") << QByteArray("50") << 0 << 0 << false << ScheduleProcessPool::MaxRestarts + 1 << true
                                  << ScheduleProcessPool::restartLimitText();
        }
    }
    void endsOfARun()
    {
        QFETCH(QByteArray, exits);
        QFETCH(int, stdoutBytes);
        QFETCH(int, limit);
        QFETCH(bool, crash);
        QFETCH(int, starts);
        QFETCH(bool, error);
        QFETCH(QString, text);
        QUV_TEST_DATABASE(fixture);
        QSqlDatabase db;
        QVERIFY2(openRows(fixture, &db), qPrintable(Database::lastError()));

        FakeChildFolder folder;
        folder.set("exits", exits);
        folder.set("stdout", QByteArray::number(stdoutBytes));
        // The child must outlast the 1500 ms limit, hence 20 seconds. When a restart is expected,
        // the first start alone gets a run time of 0, so it exits with 50 at once and the limit
        // strikes the second child.
        if (limit > 0) {
            folder.set("runms", "20000");
            if (starts > 1)
                folder.set("runms.1", "0");
        }
        if (crash)
            folder.set("crash", "");
        ScheduleProcessPool pool;
        setUp(pool);
        pool.setStatisticsDatabase(db);
        QSignalSpy actions(&pool, &ScheduleProcessPool::actionFinished);
        QSignalSpy finished(&pool, &ScheduleProcessPool::finished);
        QSignalSpy started(&pool, &ScheduleProcessPool::started);
        const QString id = pool.run(params({{"sendreceive", ""}, {"connection", "main"}}),
                                    params({{"log", "/l/$TIMESTAMP_$PID.log"}}), limit, QString());
        QVERIFY(finished.wait(20000));
        // Keeps the event loop going a little longer, so that a wrongly repeated finished or
        // actionFinished would still arrive before the counts are checked.
        QTest::qWait(50);
        QCOMPARE(finished.size(), 1);
        // The id returned by run() stays the same through all restarts. started is emitted per
        // child, but finished and actionFinished come once per run.
        QCOMPARE(finished.at(0).at(0).toString(), id);
        QCOMPARE(actions.size(), 1);
        QCOMPARE(actions.at(0).at(0).toBool(), error);
        QCOMPARE(actions.at(0).at(1).toString(), text);
        QCOMPARE(started.size(), starts);
        QCOMPARE(folder.startCount(), starts);

        const QList<Row> monitor = rows(db, "quv_cc_scheduler_monitor");
        const QList<Row> history = rows(db, "quv_cc_scheduler_history");
        // Both tables get a row per child start, not per run, so a run with three restarts leaves
        // four rows in each.
        QCOMPARE(monitor.size(), starts);
        QCOMPARE(history.size(), starts);
        for (int i = 0; i < starts; ++i) {
            const FakeChildFolder::Start start = folder.start(i + 1);
            QVERIFY(start.arguments.contains("-taskstatusport"));
            // The two rows of a start share their id, which links monitor and history.
            QCOMPARE(monitor.at(i).id, history.at(i).id);
            QCOMPARE(monitor.at(i).pid, start.pid);
            // The child gets its log name with $PID still in it, because the pid is unknown when
            // the arguments are built. The monitor row holds the finished name: for pid 1234, a
            // name ending in _$PID.log is stored as ending in _1234.log.
            QCOMPARE(monitor.at(i).log.toString(), start.arguments.value(start.arguments.indexOf("-log") + 1)
                                                       .replace("$PID", QString::number(start.pid)));
            QVERIFY(history.at(i).log.isNull());
            // Only the last start carries the run's error. A child that ended by asking for a
            // restart is recorded with error 0 and no text, even when the run fails later.
            const bool last = i == starts - 1;
            QCOMPARE(monitor.at(i).error.toInt(), last && error ? 1 : 0);
            QCOMPARE(history.at(i).error.toInt(), last && error ? 1 : 0);
            QCOMPARE(monitor.at(i).errorString.toString(), last && error ? text.left(255) : QString());
            QVERIFY(!monitor.at(i).stopped.isNull());
            QCOMPARE(monitor.at(i).service, QString("quvschedulerservice"));
        }
        // This run was given no connection id as its last argument, so the value in the row can
        // only come from the connection parameter.
        QCOMPARE(monitor.at(0).connectionId, QString("main"));
    }

    void rowsWhileRunning_data() { QuvTest::addEngineRows(); }
    void rowsWhileRunning()
    {
        QUV_TEST_DATABASE(fixture);
        QSqlDatabase db;
        QVERIFY2(openRows(fixture, &db), qPrintable(Database::lastError()));
        FakeChildFolder folder;
        // The children stay alive until pool.stop() reaches them, so the rows can be examined
        // while both are running.
        folder.set("stopwait", "");
        folder.set("reports", "Started\n");
        ScheduleProcessPool pool;
        setUp(pool);
        pool.setStatisticsDatabase(db);
        QSignalSpy finished(&pool, &ScheduleProcessPool::finished);
        pool.run(params({{"login", "anna:geheim@main"}, {"connection", "main"}}), Parameters(), 0, "conn-7");
        pool.run(params({{"connection", "main"}}), Parameters(), 0);
        // The rows are written on the pool's writer thread, shortly after the starts.
        QTRY_COMPARE(rows(db, "quv_cc_scheduler_monitor").size(), 2);
        QList<Row> monitor = rows(db, "quv_cc_scheduler_monitor");
        QVERIFY(monitor.at(0).id != monitor.at(1).id);
        for (const Row &r : monitor) {
            // A row holds 100 as its error while the child runs, and 0 or 1 once it has ended. The
            // end time stays NULL until then.
            QCOMPARE(r.error.toInt(), 100);
            QVERIFY(r.stopped.isNull());
            QVERIFY(!r.arguments.contains("geheim"));
        }
        // The two starts may carry the same start time, and then the random ids decide the order,
        // so the masked login may be in either row.
        QVERIFY(monitor.at(0).arguments.contains("-login \"anna:***\"") || monitor.at(1).arguments.contains("-login \"anna:***\""));
        // Both children run from the start, so either may record its start first.
        QStringList logins{folder.start(1).login, folder.start(2).login};
        // A child without a login records a hyphen, which sorts before letters. Sorting makes the
        // comparison independent of which child wrote its record first. The child itself receives
        // the full login, unlike the row.
        logins.sort();
        QCOMPARE(logins, (QStringList{"-", "anna:geheim@main"}));

        // Gives the children time to connect and report, so that stop() has connections over which
        // to tell them to end.
        QTest::qWait(300);
        pool.stop();
        QVERIFY(pool.waitForFinished(10000));
        QCOMPARE(finished.size(), 2);
        QVERIFY(pool.allFinished());
    }

    // Without a statistics database the pool still restarts and signals as usual: exit 50 and then
    // 0 give two starts, but one actionFinished and one finished.
    void databaseClosedStillSignals()
    {
        FakeChildFolder folder;
        folder.set("exits", "50 0");
        ScheduleProcessPool pool;
        setUp(pool);
        QSignalSpy actions(&pool, &ScheduleProcessPool::actionFinished);
        QSignalSpy finished(&pool, &ScheduleProcessPool::finished);
        QSignalSpy started(&pool, &ScheduleProcessPool::started);
        pool.run(Parameters(), Parameters(), 0);
        QVERIFY(finished.wait(5000));
        QCOMPARE(started.size(), 2);
        QCOMPARE(actions.size(), 1);
    }

    // Rows are written off the event loop; their failures still come back as queryError, one
    // per failed insert (failed updates are not reported), and the run goes on to its end.
    void failedRowsAreReported_data() { QuvTest::addEngineRows(); }
    void failedRowsAreReported()
    {
        QUV_TEST_DATABASE(fixture);
        bool opened = false;
        // The database is opened directly and not through openRows(), so the two tables are not
        // made and the inserts have something to fail on.
        QSqlDatabase db = Database::open(fixture.url(), &opened);
        QVERIFY2(opened, qPrintable(Database::lastError()));
        FakeChildFolder folder;
        ScheduleProcessPool pool;
        setUp(pool);
        pool.setStatisticsDatabase(db);
        QSignalSpy errors(&pool, &ScheduleProcessPool::queryError);
        QSignalSpy finished(&pool, &ScheduleProcessPool::finished);
        pool.run(Parameters(), Parameters(), 0);
        QVERIFY(finished.wait(10000));
        // One start means one insert into monitor and one into history, hence two errors. The
        // updates at the end of the child fail too but add nothing.
        QCOMPARE(errors.size(), 2);
        for (const QList<QVariant> &error : errors) {
            QVERIFY(!error.at(0).toString().isEmpty());
            QCOMPARE(error.at(1).toString(), QString("ScheduleProcessPool::runNext"));
        }
    }

    // Such a run would otherwise hold a slot for good and keep a stop waiting forever.
    void childThatDoesNotStartFreesItsSlot()
    {
        FakeChildFolder folder;
        ScheduleProcessPool pool;
        pool.setProgramPath("/nonexistent/quvautomation4");
        // With a single slot, a failed run that kept it would leave b in the queue, and only one
        // failure would be counted.
        pool.setMaxConcurrentCount(1);
        QSignalSpy failed(&pool, &ScheduleProcessPool::startFailed);
        const QString a = pool.run(Parameters(), Parameters(), 0);
        const QString b = pool.run(Parameters(), Parameters(), 0);
        // No event loop has run since the calls, so both failures must have been signalled from
        // within run().
        QCOMPARE(failed.size(), 2);
        QCOMPARE(failed.at(1).at(0).toString(), b);
        QVERIFY(pool.allFinished());
        QCOMPARE(pool.queuedCount(), 0);
        pool.stop();
        QVERIFY(pool.waitForFinished(1000));
        Q_UNUSED(a)
    }

    // A restart whose program has gone frees its slot: the queued run is started (and fails
    // here too, the program being gone) instead of waiting for another child's end.
    void failedRestartFreesItsSlot()
    {
        FakeChildFolder folder;
        // Exit code 50 triggers the restart, and the 300 ms run time leaves room to remove the
        // program while the first child is still running.
        folder.set("exits", "50");
        folder.set("runms", "300");
        // The test works on its own copy of the program, because it deletes the file and the other
        // tests still need the original.
        const QString program = folder.filePath("quvautomation4");
        QVERIFY(QFile::copy(FakeChildFolder::program(), program));
        ScheduleProcessPool pool;
        pool.setProgramPath(program);
        pool.setMaxConcurrentCount(1);
        QSignalSpy started(&pool, &ScheduleProcessPool::started);
        QSignalSpy failed(&pool, &ScheduleProcessPool::startFailed);
        QSignalSpy finished(&pool, &ScheduleProcessPool::finished);
        const QString a = pool.run(Parameters(), Parameters(), 0);
        const QString b = pool.run(Parameters(), Parameters(), 0);
        QCOMPARE(started.size(), 1);
        // The child has to be running from the copy before the file goes. Removed too early, the
        // first start would fail and not the restart.
        QVERIFY(folder.waitForStartOf(folder.start(1).pid));
        QVERIFY(QFile::remove(program));
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 2, 10000);
        // The failed restart of a must come first, since it is what frees the only slot for b.
        QCOMPARE(failed.at(0).at(0).toString(), a);
        QCOMPARE(failed.at(1).at(0).toString(), b);
        QCOMPARE(pool.queuedCount(), 0);
        QVERIFY(pool.allFinished());
        // A run whose restart fails ends with startFailed alone, although its first child had
        // started and ended normally.
        QCOMPARE(finished.size(), 0);
    }

    // A program that passes for one (an executable file) but that exec refuses: the run fails
    // within its call like a missing program, leaves no row behind, and the queue goes on.
    void execRefusalFailsWithinTheRun_data() { QuvTest::addEngineRows(); }
    void execRefusalFailsWithinTheRun()
    {
        QUV_TEST_DATABASE(fixture);
        QSqlDatabase db;
        QVERIFY2(openRows(fixture, &db), qPrintable(Database::lastError()));
        FakeChildFolder folder;
        ScheduleProcessPool pool;
        pool.setProgramPath(folder.refusedProgram());
        pool.setMaxConcurrentCount(1);
        pool.setStatisticsDatabase(db);
        QSignalSpy started(&pool, &ScheduleProcessPool::started);
        QSignalSpy failed(&pool, &ScheduleProcessPool::startFailed);
        QSignalSpy finished(&pool, &ScheduleProcessPool::finished);
        QSignalSpy actions(&pool, &ScheduleProcessPool::actionFinished);
        const QString a = pool.run(Parameters(), Parameters(), 0);
        // Counting after each call shows that the failure belongs to that very run() and does not
        // arrive later through the event loop.
        QCOMPARE(failed.size(), 1);
        const QString b = pool.run(Parameters(), Parameters(), 0);
        QCOMPARE(failed.size(), 2);
        QCOMPARE(failed.at(0).at(0).toString(), a);
        QCOMPARE(failed.at(1).at(0).toString(), b);
        QCOMPARE(started.size(), 0);
        QCOMPARE(pool.queuedCount(), 0);
        QVERIFY(pool.allFinished());
        // Rows are written on another thread, so the pool is brought to rest before the tables are
        // read. Otherwise an empty table could just mean that a write was still on its way.
        pool.stop();
        QVERIFY(pool.waitForFinished(5000));
        QCOMPARE(finished.size(), 0);
        QCOMPARE(actions.size(), 0);
        for (const char *table : {"quv_cc_scheduler_monitor", "quv_cc_scheduler_history"})
            QCOMPARE(rows(db, table).size(), 0);
    }

    void stoppedPoolQueuesUntilStart()
    {
        FakeChildFolder folder;
        ScheduleProcessPool pool;
        setUp(pool);
        QSignalSpy started(&pool, &ScheduleProcessPool::started);
        QSignalSpy finished(&pool, &ScheduleProcessPool::finished);
        pool.stop();
        pool.run(Parameters(), Parameters(), 0);
        QCOMPARE(started.size(), 0);
        QCOMPARE(pool.queuedCount(), 1);
        // allFinished() looks at running children only, so it is true here although a run is
        // waiting in the queue.
        QVERIFY(pool.allFinished());
        pool.start();
        // start() merely lifts the stop. The queued run moves on with the next run() call, which
        // then starts both.
        QCOMPARE(started.size(), 0);
        pool.run(Parameters(), Parameters(), 0);
        QCOMPARE(started.size(), 2);
        QTRY_COMPARE(finished.size(), 2);
    }

    void restartRequestWhileStoppedEndsTheRun()
    {
        FakeChildFolder folder;
        // A child that exits with 50 would normally be restarted. Once the pool is stopping, that
        // exit ends the run instead, and finished carries the 50 as its exit code.
        folder.set("exits", "50");
        folder.set("stopwait", "");
        folder.set("reports", "Started\n");
        ScheduleProcessPool pool;
        setUp(pool);
        QSignalSpy actions(&pool, &ScheduleProcessPool::actionFinished);
        QSignalSpy finished(&pool, &ScheduleProcessPool::finished);
        pool.run(Parameters(), Parameters(), 0);
        QTest::qWait(300);
        pool.stop();
        QVERIFY(pool.waitForFinished(10000));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(1).toInt(), 50);
        QCOMPARE(actions.size(), 1);
        QCOMPARE(folder.startCount(), 1);
    }

    void waitLimitTerminatesDeafChildren_data() { QuvTest::addEngineRows(); }
    void waitLimitTerminatesDeafChildren()
    {
        QUV_TEST_DATABASE(fixture);
        QSqlDatabase db;
        QVERIFY2(openRows(fixture, &db), qPrintable(Database::lastError()));
        FakeChildFolder folder;
        // The child sends no reports, so there is no connection to stop it through, and it would
        // run for 30 seconds. Only the wait limit can end it in time.
        folder.set("runms", "30000");
        ScheduleProcessPool pool;
        setUp(pool);
        pool.setStatisticsDatabase(db);
        QSignalSpy actions(&pool, &ScheduleProcessPool::actionFinished);
        pool.run(Parameters(), Parameters(), 0);
        pool.stop();
        QElapsedTimer clock;
        clock.start();
        // False means that the limit passed and the pool had to terminate children. They are
        // already gone when the call returns, as the checks below show without any further wait.
        QVERIFY(!pool.waitForFinished(300));
        QVERIFY(clock.elapsed() < 6000);
        QVERIFY(pool.allFinished());
        QCOMPARE(actions.size(), 1);
        QCOMPARE(actions.at(0).at(1).toString(), ScheduleProcessPool::terminatedAtStopText());
        // The rows are read without retrying, so the final update must have been written before
        // waitForFinished() returned.
        const QList<Row> monitor = rows(db, "quv_cc_scheduler_monitor");
        QCOMPARE(monitor.size(), 1);
        QCOMPARE(monitor.at(0).error.toInt(), 1);
        QCOMPARE(monitor.at(0).errorString.toString(), ScheduleProcessPool::terminatedAtStopText());
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestScheduleProcessPool)
#include "tst_pool.moc"
