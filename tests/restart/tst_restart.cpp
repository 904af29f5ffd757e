// The programs that write to the database, each run for real on a PostgreSQL cluster of the
// test's own, which is stopped or restarted (fast, as an operator does) at a chosen point of
// their work. Each row checks that the program reconnects by itself and that what it accepted
// lands exactly once.

#include "emailmessagingplugin.h"
#include "message.h"
#include "pgcluster.h"
#include "schedulerprogram.h"
#include "smtptestserver.h"
#include "variant.h"
#include "sqlqueueprogram.h"
#include "testsupport.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>

#include <functional>

// One test function runs the scenarios, and each row carries a pointer to the member function to
// call. Every row so gets a cluster of its own, and cleanup() runs after it. The fixtures are
// members while the programs are locals of the scenario, so a failed check that returns early
// still ends the programs first and clears the folders afterwards.
class tst_Restart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();
    void restartUnderWork_data();
    void restartUnderWork();

private:
    void sqlQueueDownBetweenBatches(PgCluster &cluster);
    void sqlQueueRestartMidBatch(PgCluster &cluster) { sqlQueueMidBatch(cluster, false); }
    void sqlQueueKilledMidBatch(PgCluster &cluster) { sqlQueueMidBatch(cluster, true); }
    // `killed`: the server is killed and recovers, else restarted fast as an operator does.
    void sqlQueueMidBatch(PgCluster &cluster, bool killed);
    bool startSqlQueue(PgCluster &cluster, QScopedPointer<SqlQueueProgram> &program);
    void schedulerRestartWhileJobsRun(PgCluster &cluster);
    void sqlQueueStatusRows(PgCluster &cluster);
    void schedulerStatusRows(PgCluster &cluster);
    void messengerStatusRows(PgCluster &cluster);
    void exchangeStatusRows(PgCluster &cluster);
    void wsServiceStatusRows(PgCluster &cluster);
    void mobileStatusRows(PgCluster &cluster);
    void messengerMailRowsAfterReconnect(PgCluster &cluster) { messengerMailRows(cluster, false); }
    void messengerMailRowsWhileDown(PgCluster &cluster) { messengerMailRows(cluster, true); }
    // `down`: the second mail goes out while the server is stopped, else after it restarted and
    // the service's own check reconnected.
    void messengerMailRows(PgCluster &cluster, bool down);
    void documentServicesInsertAcrossRestart(PgCluster &cluster);
    // `stopCommand`: ended as an administrator does ("-t"), else by SIGTERM as a supervisor does.
    void statusRows(PgCluster &cluster, const QString &serviceId, const QList<QPair<QString, QString>> &programs,
                    const QByteArray &className, bool stopCommand = false, const QByteArray &special = QByteArray());

    // A row sets up at most one of these three, yet cleanup() is called on all of them, so it has
    // to work on a fixture that was not set up.
    SqlQueueFixture m_sqlQueue;
    SchedulerFixture m_scheduler;
    ProgramFixture m_program;
};

using Row = void (tst_Restart::*)(PgCluster &);
// Needed for a member function pointer to be stored in a test data column and fetched again.
Q_DECLARE_METATYPE(Row)

void tst_Restart::cleanup()
{
    m_sqlQueue.cleanup();
    m_scheduler.cleanup();
    m_program.cleanup();
}

void tst_Restart::restartUnderWork_data()
{
    QTest::addColumn<Row>("row");
    QTest::newRow("sqlqueue: server down between two batches") << Row(&tst_Restart::sqlQueueDownBetweenBatches);
    QTest::newRow("sqlqueue: restart in the middle of a batch") << Row(&tst_Restart::sqlQueueRestartMidBatch);
    QTest::newRow("sqlqueue: server killed in the middle of a batch") << Row(&tst_Restart::sqlQueueKilledMidBatch);
    QTest::newRow("scheduler: server down while jobs run") << Row(&tst_Restart::schedulerRestartWhileJobsRun);
    QTest::newRow("sqlqueue: status rows") << Row(&tst_Restart::sqlQueueStatusRows);
    QTest::newRow("scheduler: status rows") << Row(&tst_Restart::schedulerStatusRows);
    QTest::newRow("messenger: status rows") << Row(&tst_Restart::messengerStatusRows);
    QTest::newRow("exchange: status rows") << Row(&tst_Restart::exchangeStatusRows);
    QTest::newRow("wsservice: status rows") << Row(&tst_Restart::wsServiceStatusRows);
    QTest::newRow("mobile: status rows") << Row(&tst_Restart::mobileStatusRows);
    QTest::newRow("messenger: mail rows after the service reconnected") << Row(&tst_Restart::messengerMailRowsAfterReconnect);
    QTest::newRow("messenger: mail sent while the server is down") << Row(&tst_Restart::messengerMailRowsWhileDown);
    QTest::newRow("automation: document inserts across a restart") << Row(&tst_Restart::documentServicesInsertAcrossRestart);
}

void tst_Restart::restartUnderWork()
{
    QFETCH(Row, row);
    // Made anew for each row, so tables and log lines of one scenario cannot disturb the counts of
    // the next. Its destructor stops the server after the scenario has returned.
    PgCluster cluster;
    const QString error = cluster.init();
    if (!error.isEmpty()) {
        // Without a usable PostgreSQL the row is skipped, unless the run demands one; then the
        // same reason is a failure.
        if (QuvTest::pgRequired())
            QFAIL(qPrintable(error));
        QSKIP(qPrintable(error));
    }
    (this->*row)(cluster);
}

// Leaves `program` null when the fixture cannot be set up, which is why the callers test the
// pointer before they take the log for their message. Once created, the program belongs to the
// caller's scoped pointer, also when start() fails.
bool tst_Restart::startSqlQueue(PgCluster &cluster, QScopedPointer<SqlQueueProgram> &program)
{
    QString error;
    if (!m_sqlQueue.init(&error)) {
        qWarning() << error;
        return false;
    }
    // The first argument points the service to this cluster. The second gives it a free internal
    // port, which the tests then post to, and the debug log they search.
    m_sqlQueue.writeSettings(ServiceFixture::commonSettings(cluster.url()),
                             "logLevel = Debug\ninternalPort = " + QByteArray::number(ProgramFixture::freePort()) + "\n");
    program.reset(new SqlQueueProgram(m_sqlQueue));
    return program->start(m_sqlQueue.environment());
}

// The queue holds an open connection when the server goes; statements posted while it is down
// run once it is back, each once.
void tst_Restart::sqlQueueDownBetweenBatches(PgCluster &cluster)
{
    // The table has no unique key, so a statement that runs twice leaves a second row instead of
    // an error.
    QVERIFY(cluster.exec(QStringLiteral("create table t1(a int)")));
    QScopedPointer<SqlQueueProgram> program;
    QVERIFY2(startSqlQueue(cluster, program), program ? program->log().right(3000).constData() : "");
    const int port = program->internalPort();
    // The answer 200 says that the statement was accepted, not that it ran; the row has to be
    // waited for.
    QVERIFY(SqlQueueProgram::request(port, SqlQueueProgram::post("insert into t1 values(1)\n")).startsWith("HTTP/1.1 200 "));
    // Once the row is there the service has used its connection, so the stop below breaks an open
    // one.
    QVERIFY(ServiceFixture::waitFor([&] { return cluster.value(QStringLiteral("select count(*) from t1")) == 1; }));

    QVERIFY(cluster.stop());
    for (const QByteArray &value : {"2", "3", "4"})
        QVERIFY(SqlQueueProgram::request(port, SqlQueueProgram::post("insert into t1 values(" + value + ")\n"))
                    .startsWith("HTTP/1.1 200 "));
    // A run against the stopped server.
    QVERIFY(ServiceFixture::waitFor([&] { return program->log().contains("SqlThread::executeQueries:"); }, 15000));
    // The server stays away for a while after the failed run was logged, so that its return does
    // not race with that run.
    QTest::qWait(2500);
    QVERIFY(cluster.start());
    // One row from before and three posted during the stop make 4. While the server is still
    // coming up, value() gives -1 and drops its connection, so the polling goes on and connects
    // anew.
    QVERIFY2(ServiceFixture::waitFor([&] { return cluster.value(QStringLiteral("select count(*) from t1")) == 4; }, 20000),
             program->log().right(4000).constData());
    // A run more would show a statement handed over twice.
    QTest::qWait(2500);
    // The row count shows a statement that ran twice, the distinct count one that is missing; both
    // at 4 mean that 1 to 4 landed once each.
    QCOMPARE(cluster.value(QStringLiteral("select count(*) from t1")), 4LL);
    QCOMPARE(cluster.value(QStringLiteral("select count(distinct a) from t1")), 4LL);
    const QByteArray log = program->log();
    // The loss is to be reported in one run, with none of the three statements taken as done.
    // Together with the next two lines this ties the result to one reconnect that handed over all
    // three.
    QCOMPARE(log.count("was lost during a run: 0 of 3 statement(s) ran, 3 wait"), 1);
    QCOMPARE(log.count("connection \"_default_\" is open again"), 1);
    QVERIFY(log.contains("; 3 statement(s) it held were handed over"));
    QCOMPARE(program->terminate(), 0);
}

// The server restarts while a long batch runs: every statement lands once, those that ran before
// the break are not run again, also those whose answers the reset threw away.
void tst_Restart::sqlQueueMidBatch(PgCluster &cluster, bool killed)
{
    QVERIFY(cluster.exec(QStringLiteral("create table t1(a int)")));
    QScopedPointer<SqlQueueProgram> program;
    QVERIFY2(startSqlQueue(cluster, program), program ? program->log().right(3000).constData() : "");
    // Large enough that the batch should still be running when the restart comes; the check on
    // `before` makes sure of it.
    const int count = 60000;
    // All statements go out in a single request, one to a line, with the values 1 to 60000, so a
    // missing or doubled one can be counted.
    QByteArray body;
    for (int i = 1; i <= count; ++i)
        body += "insert into t1 values(" + QByteArray::number(i) + ")\n";
    QVERIFY(SqlQueueProgram::request(program->internalPort(), SqlQueueProgram::post(body)).startsWith("HTTP/1.1 200 "));
    // Rows seen from another connection prove that the batch has begun and that its early
    // statements are already committed.
    QVERIFY(ServiceFixture::waitFor([&] { return cluster.value(QStringLiteral("select count(*) from t1")) > 0; }, 30000));
    const qlonglong before = cluster.value(QStringLiteral("select count(*) from t1"));
    QVERIFY(cluster.restart(killed));
    // `before` was read ahead of the restart. If it had already reached 60000, the restart hit an
    // idle service and the checks below would pass without meaning.
    QVERIFY2(before < count, "the batch ended before the restart; nothing was tested");
    // Uses "at least" so that doubled rows end the wait too; the exact count is compared at the
    // end, where it gives a clear message.
    QVERIFY2(ServiceFixture::waitFor([&] { return cluster.value(QStringLiteral("select count(*) from t1")) >= count; }, 60000),
             program->log().right(4000).constData());
    // Leaves time for a further run, in which statements handed over twice would show.
    QTest::qWait(2500);
    // Nothing accepted is lost.
    QCOMPARE(cluster.value(QStringLiteral("select count(distinct a) from t1")), qlonglong(count));
    const QByteArray log = program->log();
    QCOMPARE(log.count("was lost during a run"), 1);
    // The service is ended before the total is compared, so whatever it still writes while
    // stopping is counted as well.
    QCOMPARE(program->terminate(), 0);
    // Nothing is done twice.
    QCOMPARE(cluster.value(QStringLiteral("select count(*) from t1")), qlonglong(count));
}

// Jobs start every second and run for a while; the server goes away under them for a few runs.
// Every run the children record has one row in each history table, closed, and no run has two.
void tst_Restart::schedulerRestartWhileJobsRun(PgCluster &cluster)
{
    QString error;
    QVERIFY2(m_scheduler.init(&error), qPrintable(error));
    // Stands in for the program the jobs start and counts the starts, which gives the number of
    // runs that the tables have to match.
    FakeChildFolder children;
    children.set(QStringLiteral("reports"), "Started\n");
    children.set(QStringLiteral("runms"), "700");
    const QByteArray common = ServiceFixture::commonSettings(cluster.url());
    m_scheduler.writeServiceSettings(common);
    ServiceFixture::writeFile(m_scheduler.home() + QStringLiteral("/quvservices.ini"), common);
    ServiceFixture::writeFile(m_scheduler.home() + QStringLiteral("/quvschedulerservice.ini"),
                              "logLevel = Debug\ninternalPort = " + QByteArray::number(ProgramFixture::freePort()) + "\n");
    {
        // The tables have to exist before the job is inserted and the scheduler starts. The braces
        // end the life of this connection's handle and of the driver once they are made.
        bool opened = false;
        QSqlDatabase db = Database::open(cluster.url(), &opened);
        QVERIFY(opened);
        QScopedPointer<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(QStringLiteral("postgresql")));
        for (const DatabaseTable &table : {QUVServices::table(QStringLiteral("quv_cc_scheduler_monitor")),
                                           SchedulerService::entriesTable(), SchedulerService::historyTable()})
            QVERIFY(driver->updateTable(db, table));
        Database::close(db);
    }
    // One job, due every second, so that runs keep falling due while the server is away.
    QVERIFY(SchedulerFixture::insert(cluster.check(), SchedulerFixture::everySecond(QStringLiteral("sr1"))));
    SchedulerProgram scheduler(m_scheduler);
    QVERIFY2(scheduler.start(), scheduler.log().right(3000).constData());
    // The first history row shows that the scheduler and its recording work before anything is
    // broken.
    QVERIFY(ServiceFixture::waitFor([&] { return cluster.value(QStringLiteral("select count(*) from quv_scheduler_history")) >= 1; }, 20000));

    // Into the run of a child, with the next ones to come while the server is away.
    const int before = children.startCount();
    // Waits for a start later than the count just taken, so the server is stopped shortly after a
    // child began.
    QVERIFY(ServiceFixture::waitFor([&] { return children.startCount() > before; }, 10000));
    QVERIFY(cluster.stop());
    // With a job every second, 2.5 seconds without a server cover about two more due times.
    QTest::qWait(2500);
    QVERIFY(cluster.start());
    const int startsAtRestart = children.startCount();
    // Three more starts after the server is back show that the scheduler goes on by itself. If 6
    // children had started by then, the wait ends at 9.
    QVERIFY(ServiceFixture::waitFor([&] { return children.startCount() >= startsAtRestart + 3; }, 20000));
    // Ended before the runs are counted, so that the scheduler starts no further child and the
    // number stays fixed.
    QCOMPARE(scheduler.terminate(), 0);

    const qlonglong runs = children.startCount();
    // Both tables have to reach the number of runs: one history row for each start, and one
    // monitor row for each with its stop time filled in.
    const auto settled = [&] {
        return cluster.value(QStringLiteral("select count(*) from quv_scheduler_history")) == runs
            && cluster.value(QStringLiteral("select count(*) from quv_cc_scheduler_history where stopped is not null")) == runs;
    };
    // Polled because the last rows may still be on their way when the scheduler has ended. The
    // message reads the counts again, to show which of the tables is short.
    QVERIFY2(ServiceFixture::waitFor(settled, 5000),
             qPrintable(QStringLiteral("%1 runs, %2 history rows, %3 closed monitor history rows\n")
                            .arg(runs)
                            .arg(cluster.value(QStringLiteral("select count(*) from quv_scheduler_history")))
                            .arg(cluster.value(QStringLiteral("select count(*) from quv_cc_scheduler_history where stopped is not null")))
                        + QString::fromLocal8Bit(scheduler.log().right(3000))));
    // Counts ids and not rows: two rows for the same run share an id and would not add to this
    // number.
    QCOMPARE(cluster.value(QStringLiteral("select count(distinct id) from quv_cc_scheduler_history")), runs);
}

void tst_Restart::sqlQueueStatusRows(PgCluster &cluster)
{
    // The last two arguments keep their defaults, so this service is ended by SIGTERM, as is the
    // scheduler; the other four are ended with "-t".
    statusRows(cluster, QStringLiteral("quvsqlqueueservice"), {{QStringLiteral(QUV_SQLQUEUE_PROGRAM), QStringLiteral("quvsqlqueueservice")}},
               "SqlQueueService");
}

void tst_Restart::schedulerStatusRows(PgCluster &cluster)
{
    // The scheduler needs a program to start, so the fake child is handed over under the name
    // quvautomation4.
    statusRows(cluster, QStringLiteral("quvschedulerservice"),
               {{QStringLiteral(QUV_SCHEDULER_PROGRAM), QStringLiteral("quvschedulerservice")},
                {FakeChildFolder::program(), QStringLiteral("quvautomation4")}},
               "SchedulerService");
}

void tst_Restart::messengerStatusRows(PgCluster &cluster)
{
    // This service starts no helper here, so its own program is the whole list; `true` has it
    // ended by the stop command.
    statusRows(cluster, QStringLiteral("quvmessengerservice"), {{QStringLiteral(QUV_MESSENGER_PROGRAM), QStringLiteral("quvmessengerservice")}},
               "MessengerService", true);
}

void tst_Restart::exchangeStatusRows(PgCluster &cluster)
{
    statusRows(cluster, QStringLiteral("quvexchangeservice"),
               {{QStringLiteral(QUV_EXCHANGE_PROGRAM), QStringLiteral("quvexchangeservice")},
                {FakeChildFolder::program(), QStringLiteral("quvautomation4")}},
               "ExchangeService", true);
}

void tst_Restart::wsServiceStatusRows(PgCluster &cluster)
{
    // Here the fake HTTP backend goes under the name quvautomation4. The service also listens on
    // an HTTP port besides its internal one, and a free one is picked so that it does not clash
    // with others on the machine.
    statusRows(cluster, QStringLiteral("quvwsservice"),
               {{QStringLiteral(QUV_WS_PROGRAM), QStringLiteral("quvwsservice")},
                {QStringLiteral(QUV_FAKES_BIN_DIR "/fakehttpbackend"), QStringLiteral("quvautomation4")}},
               "WSService", true, "wsHttpPort = " + QByteArray::number(ProgramFixture::freePort()) + "\n");
}

void tst_Restart::mobileStatusRows(PgCluster &cluster)
{
    // Two fakes are handed over here, one as quvautomation4 and one as quvmobile. The extra
    // settings are several lines in one string, each ended by a newline, because they are appended
    // to the ini text as they are.
    statusRows(cluster, QStringLiteral("quvmobileservice"),
               {{QStringLiteral(QUV_MOBILE_PROGRAM), QStringLiteral("quvmobileservice")},
                {FakeChildFolder::program(), QStringLiteral("quvautomation4")},
                {QStringLiteral(QUV_FAKES_BIN_DIR "/quvmobile"), QStringLiteral("quvmobile")}},
               "MobileService", true,
               "mobileHttpPort = " + QByteArray::number(ProgramFixture::freePort()) + "\ninitialPoolSize = 0\nproxyPassword = cHJveHk=\n");
}

// The rows a service keeps of itself: its registration and its monitor row stand while it runs
// across a restart of the server, and its stop, the first use of the connection after it, still
// marks it stopped and removes its monitor row.
void tst_Restart::statusRows(PgCluster &cluster, const QString &serviceId, const QList<QPair<QString, QString>> &programs,
                             const QByteArray &className, bool stopCommand, const QByteArray &special)
{
    QString error;
    QVERIFY2(m_program.init(&error, serviceId, QStringLiteral(QUV_SQLQUEUE_TEST_DIR), programs), qPrintable(error));
    // `special` comes after the common lines; an empty one leaves just the log level and the port.
    m_program.writeSettings(ServiceFixture::commonSettings(cluster.url()),
                            "logLevel = Debug\ninternalPort = " + QByteArray::number(ProgramFixture::freePort()) + "\n" + special);
    ServiceProgram program(m_program, className);
    QVERIFY2(program.start(m_program.environment()), program.log().right(3000).constData());
    // Counts a registration in its running state: status 1 and no stop date. The same service is
    // looked up with status 0 and a stop date at the end.
    const QString registered = QStringLiteral("select count(*) from quv_server_services where service = '%1' and status = 1 "
                                              "and stop_date is null").arg(serviceId);
    const QString monitored = QStringLiteral("select count(*) from quv_cc_service_monitor where service = '%1' and stopped is null")
                                  .arg(serviceId);
    // Compared without waiting, so both rows have to be there by the time start() returns.
    QCOMPARE(cluster.value(registered), 1LL);
    QCOMPARE(cluster.value(monitored), 1LL);

    // Breaks the service's connection while it has nothing to do. The cluster object closes its
    // own checking connection first and opens a new one at the next query, so the counts below are
    // read from the restarted server.
    QVERIFY(cluster.restart());
    QCOMPARE(cluster.value(registered), 1LL);
    QCOMPARE(cluster.value(monitored), 1LL);
    if (stopCommand) {
        // A second run of the same program on the same home folder tells the first to stop. Two
        // exit codes are checked: that of the command here, and that of the service after it has
        // ended.
        QCOMPARE(m_program.runOnce({QStringLiteral("-t"), QStringLiteral("-home"), m_program.home()}, m_program.environment()).exitCode, 0);
        QVERIFY(program.waitForEnd());
        QCOMPARE(program.exitCode(), 0);
    } else {
        QCOMPARE(program.terminate(), 0);
    }
    // Exactly 1 means that the old registration was updated, and not that a second row was added
    // beside it.
    QCOMPARE(cluster.value(QStringLiteral("select count(*) from quv_server_services where service = '%1' and status = 0 "
                                          "and stop_date is not null").arg(serviceId)),
             1LL);
    // No condition on the stop time here: the row has to be gone, not just closed.
    QCOMPARE(cluster.value(QStringLiteral("select count(*) from quv_cc_service_monitor where service = '%1'").arg(serviceId)), 0LL);
}

// A mail sent, then a second one after a restart or while the server is down: both have one
// monitor row, closed with the answer of the SMTP server.
void tst_Restart::messengerMailRows(PgCluster &cluster, bool down)
{
    QuvTest::SmtpTestServer::Options plain;
    QUV_SMTP_SERVER(server, plain);
    QString error;
    QVERIFY2(m_program.init(&error, QStringLiteral("quvmessengerservice"), QStringLiteral(QUV_SQLQUEUE_TEST_DIR),
                            {{QStringLiteral(QUV_MESSENGER_PROGRAM), QStringLiteral("quvmessengerservice")}}),
             qPrintable(error));
    // The service is given this folder in its settings, and the test puts its mails straight into
    // it.
    const QString messages = m_program.dir() + QStringLiteral("/messages/");
    m_program.writeSettings(ServiceFixture::commonSettings(cluster.url()),
                            "logLevel = Debug\ninternalPort = " + QByteArray::number(ProgramFixture::freePort())
                                + "\nmessagingFolder = " + QFile::encodeName(messages) + "\n");
    QScopedPointer<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(QStringLiteral("postgresql")));
    // The account is read from this table, so the table and its row have to be in place before the
    // service starts.
    QVERIFY(driver->updateTable(cluster.check(), QUVServices::table(QStringLiteral("quv_global_settings")), false));
    QSqlQuery q(cluster.check());
    q.prepare(QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values (?, ?)"));
    // The part after the bar is the account name that the messages below give as their last
    // argument.
    q.addBindValue(QStringLiteral("messaging|acct"));
    // The account is a map in its serialised form. It names the mail plugin and points it to the
    // SMTP server of this test, without SSL.
    q.addBindValue(Variant::variantToByteArrayStream(QVariantMap{{QStringLiteral("__plugin_name__"), EmailMessagingPlugin::pluginName()},
                                                                 {QStringLiteral("from"), QStringLiteral("messenger@example.org")},
                                                                 {QStringLiteral("host"), server.address()},
                                                                 {QStringLiteral("ssl"), false},
                                                                 {QStringLiteral("timeout"), 10000}}));
    QVERIFY(q.exec());
    // Lets go of the result now, because the stop or restart further down closes and removes the
    // connection it came from.
    q.clear();

    ServiceProgram program(m_program, "MessengerService");
    QVERIFY2(program.start(m_program.environment()), program.log().right(3000).constData());
    // Writes the mail as a file and then tells the service to run its task. The order matters: the
    // file has to be complete before the service is asked to look. A check that fails in here
    // leaves the lambda and not the test function.
    const auto send = [&](const QString &id) {
        Message m(QStringLiteral("ignored@example.org"), QStringLiteral("ana@example.org"), QStringLiteral("Subject ") + id,
                  QStringLiteral("Body"), {}, QStringLiteral("acct"));
        // The id also names the file, and the log line awaited below ends with it.
        m.setId(id);
        QString error;
        QDir().mkpath(messages + QStringLiteral("mail"));
        QVERIFY2(m.serializeToFile(messages + QStringLiteral("mail/") + id + QStringLiteral(".xml"), error), qPrintable(error));
        QuvTest::RawClient client;
        QVERIFY(client.connectTo(program.internalPort()));
        client.send(QuvTest::post(QuvTest::commandDocument(QStringLiteral("RunTask"))));
        QVERIFY(client.read().complete);
    };
    // Counts the rows that ended without error. While the server is down this gives -1, which
    // matches no awaited count.
    const auto closedRows = [&] {
        return cluster.value(QStringLiteral("select count(*) from quv_messenger_mail_monitor where error = 0"));
    };
    // The first mail shows that the whole path works, and has the service use its connection
    // before that connection is broken.
    send(QStringLiteral("m1"));
    QVERIFY2(ServiceFixture::waitFor([&] { return closedRows() == 1; }, 15000), program.log().right(3000).constData());

    if (down) {
        QVERIFY(cluster.stop());
        send(QStringLiteral("m2"));
        // The mail has to go out although its row cannot be written: the SMTP server must hold
        // both messages while the database is still stopped.
        QVERIFY(server.waitForMessages(2));
        // The server is started once the service has noticed the loss while handling m2, so the
        // row has to come from its own reopening.
        QVERIFY(ServiceFixture::waitFor([&] { return program.log().contains("connection lost, reopening it for m2"); }, 15000));
        QVERIFY(cluster.start());
    } else {
        QVERIFY(cluster.restart());
        // The service's check finds the connection gone and opens a new one.
        QVERIFY(ServiceFixture::waitFor([&] { return program.log().contains("checkConnectionOnTimer(): Database connection lost!"); }, 15000));
        send(QStringLiteral("m2"));
        QVERIFY(server.waitForMessages(2));
    }
    QVERIFY2(ServiceFixture::waitFor([&] { return closedRows() == 2; }, 15000), program.log().right(3000).constData());
    // Counts rows in any state: a row left open or written twice for m2 would make this 3 while
    // the closed ones could still be 2.
    QCOMPARE(cluster.value(QStringLiteral("select count(*) from quv_messenger_mail_monitor")), 2LL);
    QCOMPARE(m_program.runOnce({QStringLiteral("-t"), QStringLiteral("-home"), m_program.home()}, m_program.environment()).exitCode, 0);
    QVERIFY(program.waitForEnd());
}

namespace {

// One REST call of the document services with the demo user; the answer's JSON object, empty
// when none came.
QVariantMap documentCall(const QByteArray &verb, const QString &url, const QByteArray &body = QByteArray())
{
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    // The user and password have to match what the demo program was given when it set up the
    // database.
    request.setRawHeader("Authorization", "Basic " + QByteArray("demo:Pw-7f3a9c").toBase64());
    if (!body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply *reply = manager.sendCustomRequest(request, verb, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Ends the wait after 30 seconds if no answer comes. The read below then finds nothing or a
    // part, which parses to an empty map, as an answer that is not a JSON object does.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    const QVariantMap answer = QJsonDocument::fromJson(reply->readAll()).object().toVariantMap();
    // Deleted by hand before the manager, its parent, goes out of scope; no slot of the reply is
    // running at this point, so a direct delete will do.
    delete reply;
    return answer;
}

// The id is put into the JSON text as it is, so it must not hold quotes or backslashes; the ids
// used here are of the form RUN-1.
QByteArray insertBody(const QString &externId)
{
    return R"({"Document": {"FormName": "InvoiceForm", "ExternId": ")" + externId.toUtf8()
        + R"(", "Data": {"Amount": 12, "Customer": "Ann"}}})";
}

} // namespace

// The automation program serves the demo document type; the server restarts between two inserts.
// The first insert after the restart either lands (answered OK) or is refused with an error, never
// answered OK without its row; the program needs no restart of its own for the next one.
void tst_Restart::documentServicesInsertAcrossRestart(PgCluster &cluster)
{
    // Fills the cluster's database with the demo document type before the automation program is
    // started. It has to end with 0 first.
    QProcess demo;
    demo.start(QStringLiteral(QUV_DEMO_PROGRAM), {cluster.url()});
    QVERIFY(demo.waitForStarted(10000));
    demo.write("Pw-7f3a9c\n");
    // Closing the channel lets the program see the end of its input after the one line it was
    // given.
    demo.closeWriteChannel();
    QVERIFY(demo.waitForFinished(60000));
    QCOMPARE(demo.exitCode(), 0);

    // Holds the ini file, the log and the temporary files of the program. It is declared ahead of
    // the process, so the folder is removed after the process has ended.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile ini(dir.filePath(QStringLiteral("quvautomation.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("companiesCount = 1\nconnectionName = Main\nconnectionId = main\n" + QuvTest::connectionSettings(cluster.url())
              + "logLevel = Debug\nlogFolder = " + QFile::encodeName(dir.path()) + "\n");
    // Closed here so that the settings are written out before the program reads them.
    ini.close();
    const int port = QuvTest::freePort();
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), dir.path());
    // A value set in the caller's environment must not reach the program under test.
    env.remove(QStringLiteral("QUV_LOGIN"));
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(QUV_AUTOMATION_PROGRAM), {QStringLiteral("-ini"), ini.fileName(), QStringLiteral("-servescript"),
                                                           QStringLiteral("-scriptsoapport"), QString::number(port),
                                                           QStringLiteral("-scriptsoapskipssl")});
    QVERIFY(program.waitForStarted(10000));
    // Ends the program however the function is left, also by a failed check. It is declared after
    // the process and so destroyed before it: a polite request first, and a kill if 10 seconds
    // were not enough.
    struct Ender
    {
        QProcess &p;
        ~Ender()
        {
            p.terminate();
            if (!p.waitForFinished(10000)) {
                p.kill();
                p.waitForFinished(5000);
            }
        }
    } ender{program};
    const QString base = QStringLiteral("http://127.0.0.1:%1/QUV_ZARN_Invoice_DEMO").arg(port);
    // Any JSON object counts as ready, even one that reports an error, as the document asked for
    // need not exist. The second condition ends the wait early if the program has died.
    QTRY_VERIFY_WITH_TIMEOUT(!documentCall("GET", base + "/documents?ExternId=none").isEmpty()
                                 || program.state() == QProcess::NotRunning, 30000);
    // Tells the two ways out of the wait apart, and shows the program's output if it ended.
    QVERIFY2(program.state() == QProcess::Running, program.readAll().right(3000).constData());
    const QString rows = QStringLiteral("select count(*) from quv_documents where extern_id = '%1'");
    // The insert before the restart has the program open its connection and proves that a normal
    // insert gives one row.
    QCOMPARE(documentCall("POST", base + "/documents", insertBody(QStringLiteral("RUN-1"))).value("Status").toString(), QStringLiteral("OK"));
    QCOMPARE(cluster.value(rows.arg(QStringLiteral("RUN-1"))), 1LL);

    // Returns when the server is up again, so the next insert meets a running server through a
    // connection that is dead.
    QVERIFY(cluster.restart());
    const QVariantMap first = documentCall("POST", base + "/documents", insertBody(QStringLiteral("RUN-2")));
    const bool done = first.value("Status").toString() == QLatin1String("OK");
    QVERIFY2(done || !first.value("Error").toString().isEmpty(), qPrintable(QJsonDocument::fromVariant(first).toJson()));
    // The answer decides the number expected: 1 row for OK, 0 for an error. An OK without a row
    // fails, and so does an error that left one behind.
    QCOMPARE(cluster.value(rows.arg(QStringLiteral("RUN-2"))), done ? 1LL : 0LL);
    const QVariantMap next = documentCall("POST", base + "/documents", insertBody(QStringLiteral("RUN-3")));
    // No leeway for this one: a refused insert may cost one call, but the program must have
    // reconnected by now.
    QVERIFY2(next.value("Status").toString() == QLatin1String("OK"), qPrintable(QJsonDocument::fromVariant(next).toJson()));
    QCOMPARE(cluster.value(rows.arg(QStringLiteral("RUN-3"))), 1LL);
    // The row from before the restart is counted again, to show that it was neither lost nor
    // written a second time.
    QCOMPARE(cluster.value(rows.arg(QStringLiteral("RUN-1"))), 1LL);
}

QTEST_GUILESS_MAIN(tst_Restart)
#include "tst_restart.moc"
