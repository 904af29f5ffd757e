// The scheduler program's command line, start and stop, run as the real program in a private
// mount namespace on both engines: its settings, folders, tables, clean-up rules, the rows a
// killed run left, and a stop that waits for its children only so long.
#include "schedulerprogram.h"

#include <QSqlError>
#include <QtTest>

#include <csignal>

class tst_Service : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void commandLine_data();
    void commandLine();
    void start_data() { QuvTest::addEngineRows(); }
    void start();
    void settings_data();
    void settings();
    void folderCannotBeMade();
    void stopAsksChildren_data() { QuvTest::addEngineRows(); }
    void stopAsksChildren();
    void stopIsBounded_data() { QuvTest::addEngineRows(); }
    void stopIsBounded();
    void killedWithItsChildren_data() { QuvTest::addEngineRows(); }
    void killedWithItsChildren();
    void longPathsCut_data() { QuvTest::addEngineRows(); }
    void longPathsCut();
    void likeRunScript();

private:
    SchedulerFixture f;
    QScopedPointer<FakeChildFolder> children;
};

void tst_Service::init()
{
    QString error;
    if (!f.init(&error))
        QFAIL(qPrintable(error));
    children.reset(new FakeChildFolder);
}

void tst_Service::cleanup()
{
    children.reset();
    f.cleanup();
}

void tst_Service::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("value missing") << QStringList{QStringLiteral("-ini")};
    QTest::newRow("help") << QStringList{QStringLiteral("-h")};
}

void tst_Service::commandLine()
{
    QFETCH(QStringList, arguments);
    QProcess process;
    process.setProcessEnvironment(f.environment());
    process.start(f.program(), arguments);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    QVERIFY(process.readAllStandardOutput().startsWith("quvschedulerservice start\n"));
    QVERIFY(process.readAllStandardError().contains("Failed to parse command line arguments!\n"));
}

// A start on a fresh database: both scheduler tables, the two folders, the pools' programs in
// the program's own folder, the monitor rows of a run that was killed gone (another service's
// stay), and the count rule on the history that keeps the newest rows.
void tst_Service::start()
{
    QUV_TEST_DATABASE(db);
    f.configure(db, "logDeleteEntriesLimit = 1000\n");
    QSqlDatabase check = db.checkConnection();
    {
        // What the product makes when it first meets the database; the history then fills.
        QString error;
        QVERIFY2(SchedulerFixture::makeTables(db, &error), qPrintable(error));
        QSqlQuery q(check);
        QVERIFY(q.prepare(QStringLiteral("insert into quv_cc_scheduler_monitor (id, service, pid, started) values (?, ?, ?, ?)")));
        q.addBindValue(QStringLiteral("left-1"));
        q.addBindValue(QStringLiteral("quvschedulerservice"));
        q.addBindValue(4242);
        q.addBindValue(QDateTime::currentDateTime());
        QVERIFY(q.exec());
        q.addBindValue(QStringLiteral("other-1"));
        q.addBindValue(QStringLiteral("quvwsservice"));
        q.addBindValue(4243);
        q.addBindValue(QDateTime::currentDateTime());
        QVERIFY(q.exec());
        QVERIFY(check.transaction());
        QVERIFY(q.prepare(QStringLiteral("insert into quv_scheduler_history (id, entry_id, executed_at, status, log_file) "
                                         "values (?, 'e', ?, 0, '')")));
        const QDateTime first = QDateTime::currentDateTime().addDays(-30);
        for (int i = 0; i < 1005; ++i) {
            q.addBindValue(QStringLiteral("h%1").arg(i, 4, 10, QLatin1Char('0')));
            q.addBindValue(first.addSecs(60 * i));
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        }
        QVERIFY(check.commit());
    }

    SchedulerProgram program(f);
    QVERIFY2(program.start(), program.log().right(3000).constData());
    const QByteArray log = program.log();
    QVERIFY(program.port() > 0);
    QVERIFY2(log.contains("automation program " + QFile::encodeName(f.programDir()) + "/quvautomation4, script worker "
                          + QFile::encodeName(f.programDir()) + "/quvjobhost,"),
             log.right(3000).constData());
    QVERIFY(QFileInfo(f.dataDir() + QStringLiteral("/schedulerlog")).isDir());
    QVERIFY(QFileInfo(f.dataDir() + QStringLiteral("/report")).isDir());

    QStringList monitor;
    for (const QVariantMap &row : ServiceFixture::rows(check, QStringLiteral("select id from quv_cc_scheduler_monitor")))
        monitor << row.value(QStringLiteral("id")).toString();
    QCOMPARE(monitor, QStringList{QStringLiteral("other-1")});
    const QList<QVariantMap> history = ServiceFixture::rows(
        check, QStringLiteral("select min(id) as first, count(*) as n from quv_scheduler_history"));
    QCOMPARE(history.first().value(QStringLiteral("n")).toInt(), 1000);
    QCOMPARE(history.first().value(QStringLiteral("first")).toString(), QStringLiteral("h0005"));
    QCOMPARE(program.terminate(), 0);
    QVERIFY(program.log().contains("QUVServiceBase::stop: end"));
}

void tst_Service::settings_data()
{
    QTest::addColumn<QByteArray>("special");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QByteArray>("warning");
    QTest::newRow("unset") << QByteArray() << QByteArray("idle timeout -1 ms, parallel send/receive off") << QByteArray();
    QTest::newRow("15 minutes") << QByteArray("idleTimeout = 15\nparallelSendReceive = true\n")
                                << QByteArray("idle timeout 900000 ms, parallel send/receive on") << QByteArray();
    QTest::newRow("zero") << QByteArray("idleTimeout = 0\n") << QByteArray("idle timeout 0 ms,") << QByteArray();
    QTest::newRow("not a number") << QByteArray("idleTimeout = abc\n") << QByteArray("idle timeout -1 ms,")
                                  << QByteArray("idleTimeout = abc (a whole number from 0 to 35791); the default -1 is used");
    QTest::newRow("True") << QByteArray("parallelSendReceive = True\n") << QByteArray("parallel send/receive off")
                          << QByteArray();
    // 35,791 minutes still fit 32 bits of milliseconds; one more does not.
    QTest::newRow("largest") << QByteArray("idleTimeout = 35791\n") << QByteArray("idle timeout 2147460000 ms,") << QByteArray();
    QTest::newRow("too large") << QByteArray("idleTimeout = 35792\n") << QByteArray("idle timeout -1 ms,")
                               << QByteArray("idleTimeout = 35792 (a whole number from 0 to 35791); the default -1 is used");
    QTest::newRow("negative") << QByteArray("idleTimeout = -5\n") << QByteArray("idle timeout -1 ms,")
                              << QByteArray("idleTimeout = -5 (a whole number from 0 to 35791); the default -1 is used");
}

void tst_Service::settings()
{
    QFETCH(QByteArray, special);
    QFETCH(QByteArray, expected);
    QFETCH(QByteArray, warning);
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY(db.isReady());
    f.configure(db, special);
    SchedulerProgram program(f);
    QVERIFY2(program.start(), program.log().right(3000).constData());
    const QByteArray log = program.log();
    QVERIFY2(log.contains(expected), log.right(3000).constData());
    if (!warning.isEmpty())
        QVERIFY(log.contains(warning));
    QCOMPARE(program.terminate(), 0);
}

// A log folder that cannot be made would lose every child's log without a word.
void tst_Service::folderCannotBeMade()
{
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY(db.isReady());
    f.configure(db);
    QVERIFY(QDir().mkpath(f.dataDir()));
    ShellFixture::writeFile(f.dataDir() + QStringLiteral("/schedulerlog"), "a file where the folder belongs");
    SchedulerProgram program(f);
    QVERIFY2(program.start(), program.log().right(3000).constData());
    const QByteArray text = "the log folder " + QFile::encodeName(f.dataDir()) + "/schedulerlog cannot be created or written";
    QVERIFY(program.log().contains(text));
    QCOMPARE(program.terminate(), 0);
    QVERIFY(program.standardError().contains(text));
}

// SIGTERM: the running child is told "Stop" on its channel and ends; the service's monitor
// rows go and the program exits 0.
void tst_Service::stopAsksChildren()
{
    QUV_TEST_DATABASE(db);
    QVERIFY(f.prepare(db, {SchedulerFixture::everySecond(QStringLiteral("sr-1"))}));
    QSqlDatabase check = db.checkConnection();
    children->set(QStringLiteral("reports"), "Started\n");
    children->set(QStringLiteral("stopwait"), "");
    SchedulerProgram program(f);
    QVERIFY2(program.start(), program.log().right(3000).constData());
    QVERIFY(ServiceFixture::waitFor([&] { return program.log().contains("ScheduleProcess::newRequest: action= \"Started\""); }));
    // The pool writes its rows beside the event loop, shortly after the start.
    QVERIFY(ServiceFixture::waitFor([&] {
        return ServiceFixture::rows(check, QStringLiteral("select id from quv_cc_scheduler_monitor")).size() == 1;
    }));
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(program.terminate(), 0);
    QVERIFY(clock.elapsed() < 10000);
    QVERIFY(children->has(QStringLiteral("stopped.1")));
    QCOMPARE(ServiceFixture::rows(check, QStringLiteral("select id from quv_cc_scheduler_monitor")).size(), 0);
    QVERIFY(program.log().contains("QUVServiceBase::stop: end"));
}

// A child that never opened its channel cannot be told "Stop"; after stopTimeout seconds it is
// terminated and its run closed as failed, instead of holding the stop for its run-time limit.
void tst_Service::stopIsBounded()
{
    QUV_TEST_DATABASE(db);
    QVERIFY(f.prepare(db, {SchedulerFixture::everySecond(QStringLiteral("sr-1"))}, "stopTimeout = 1\n"));
    QSqlDatabase check = db.checkConnection();
    children->set(QStringLiteral("runms"), "600000");
    SchedulerProgram program(f);
    QVERIFY2(program.start(), program.log().right(3000).constData());
    const FakeChildFolder::Start started = children->start(1);
    QVERIFY(started.pid > 0);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(program.terminate(), 0);
    QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(::kill(pid_t(started.pid), 0) != 0);
    QVERIFY(program.log().contains("SchedulerService::stop: children still ran after 1 s; they were terminated"));
    const QList<QVariantMap> history = ServiceFixture::rows(check, QStringLiteral("select error, error_string from quv_cc_scheduler_history"));
    QCOMPARE(history.size(), 1);
    QCOMPARE(history.first().value(QStringLiteral("error")).toInt(), 1);
    QCOMPARE(history.first().value(QStringLiteral("error_string")).toString(), ScheduleProcessPool::terminatedAtStopText());
}

namespace {

// Gone, or a zombie that nobody reaps (a container's first process may not).
bool ended(qint64 pid)
{
    if (::kill(pid_t(pid), 0) != 0)
        return true;
    const QByteArray stat = ShellFixture::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    return close > 0 && stat.mid(close + 2, 1) == "Z";
}

} // namespace

// kill -9 of the scheduler takes its running child with it, and the next start closes the run's
// history row with the reason before it starts anything.
void tst_Service::killedWithItsChildren()
{
    QUV_TEST_DATABASE(db);
    QVERIFY(f.prepare(db, {SchedulerFixture::everySecond(QStringLiteral("sr-1"))}));
    children->set(QStringLiteral("runms"), "600000");
    QSqlDatabase check = db.checkConnection();
    qint64 child = 0;
    {
        SchedulerProgram program(f);
        QVERIFY2(program.start(), program.log().right(3000).constData());
        child = children->start(1).pid;
        QVERIFY(child > 0);
        QVERIFY(ServiceFixture::waitFor([&] {
            return ServiceFixture::rows(check, QStringLiteral("select id from quv_cc_scheduler_history")).size() == 1;
        }));
        program.killHard();
    }
    QVERIFY(ServiceFixture::waitFor([child] { return ended(child); }));

    // No entry is due at the next start, so only the closing can touch the row.
    QSqlQuery q(check);
    QVERIFY(q.exec(QStringLiteral("update quv_scheduler_entries set schedule = '0 0 0 1 1 *'")));
    SchedulerProgram again(f);
    QVERIFY2(again.start(), again.log().right(3000).constData());
    QCOMPARE(SchedulerFixture::onlyRunFailedWith(check), SchedulerService::unfinishedRunText());
    QCOMPARE(ServiceFixture::rows(check, QStringLiteral("select id from quv_cc_scheduler_monitor")).size(), 0);
    QCOMPARE(children->startCount(), 1);
    QCOMPARE(again.terminate(), 0);
}

// A program path past the 255 characters of its column is cut in the monitor and history rows
// instead of making their inserts fail (PostgreSQL refuses the whole row).
void tst_Service::longPathsCut()
{
    QUV_TEST_DATABASE(db);
    const QString folder = f.programDir() + QLatin1Char('/') + QString(120, QLatin1Char('d')) + QLatin1Char('/')
        + QString(120, QLatin1Char('e'));
    QVERIFY(QDir().mkpath(folder));
    const QString automation = folder + QStringLiteral("/quvautomation4");
    QVERIFY(QFile::link(f.programDir() + QStringLiteral("/quvautomation4"), automation));
    f.configure(db, "stopTimeout = 1\n", "automationPath = " + QFile::encodeName(automation) + '\n');
    QString error;
    QVERIFY2(SchedulerFixture::makeTables(db, &error), qPrintable(error));
    QSqlDatabase check = db.checkConnection();
    QVERIFY(SchedulerFixture::insert(check, SchedulerFixture::everySecond(QStringLiteral("sr-1"))));
    children->set(QStringLiteral("runms"), "600000");
    SchedulerProgram program(f);
    QVERIFY2(program.start(), program.log().right(3000).constData());
    QVERIFY(children->start(1).pid > 0);
    for (const char *table : {"quv_cc_scheduler_monitor", "quv_cc_scheduler_history"}) {
        QList<QVariantMap> rows;
        QVERIFY2(ServiceFixture::waitFor([&] {
                     rows = ServiceFixture::rows(check, QStringLiteral("select program from %1").arg(QLatin1String(table)));
                     return rows.size() == 1;
                 }),
                 program.log().right(3000).constData());
        QCOMPARE(rows.first().value(QStringLiteral("program")).toString(), automation.left(255));
    }
    QCOMPARE(program.terminate(), 0);
}

// As scripts/run.sh starts it: the settings of run/settings named by -home, the data folder
// from the system settings found through XDG_CONFIG_DIRS, automationPath naming the automation
// program; the tables are made and a SIGTERM stops it.
void tst_Service::likeRunScript()
{
    const QString run = f.dir() + QStringLiteral("/run");
    QProcessEnvironment env = f.environment();
    const QStringList arguments = f.writeRunFolder(run, QStringLiteral("quvschedulerservice"), "logLevel = Debug\n", &env,
                                                   "automationPath = " + QFile::encodeName(f.programDir()) + "/quvautomation4\n");
    QVERIFY(!arguments.isEmpty());
    SchedulerProgram program(f);
    QVERIFY2(program.start(env, arguments), program.log().right(3000).constData());
    QVERIFY(program.log().contains("automation program " + QFile::encodeName(f.programDir()) + "/quvautomation4,"));
    bool opened = false;
    QSqlDatabase db = Database::open(QStringLiteral("sqlite://") + run + QStringLiteral("/service.db"), &opened);
    QVERIFY(opened);
    for (const QString &table : {QStringLiteral("quv_scheduler_entries"), QStringLiteral("quv_scheduler_history"),
                                 QStringLiteral("quv_cc_scheduler_monitor"), QStringLiteral("quv_cc_scheduler_history")})
        QVERIFY2(db.tables().contains(table), qPrintable(table));
    QCOMPARE(program.terminate(), 0);
}

QTEST_GUILESS_MAIN(tst_Service)
#include "tst_service.moc"
