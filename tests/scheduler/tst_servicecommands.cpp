// The scheduler program's internal commands on its internal port, spoken to by a raw HTTP
// client on loopback as the product's programs speak to it: hand runs by entry id and by script
// job name, a send and receive whose reports come back on the same connection, reloads of the
// entries, and the requests it leaves to the framework.
#include "schedulerprogram.h"

#include <QtTest>

using QuvTest::commandDocument;
using QuvTest::commandRequest;
using QuvTest::post;

namespace {

const char Never[] = "0 0 0 1 1 *";

SchedulerFixture::Entry handRun(const QString &id, int type = 1, const QByteArray &metadata = SchedulerFixture::metadata())
{
    SchedulerFixture::Entry entry = SchedulerFixture::everySecond(id, type, metadata);
    entry.schedule = QLatin1String(Never);
    return entry;
}

QByteArray scriptMetadata(const QString &name)
{
    return SchedulerFixture::metadata({{QStringLiteral("script_taskname"), name}, {QStringLiteral("script_project"), QStringLiteral("p")}},
                                      true);
}

} // namespace

class tst_ServiceCommands : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void runScheduleTask_data();
    void runScheduleTask();
    void runScheduleScriptTask_data();
    void runScheduleScriptTask();
    void noProcessor();
    void sendReceiveReq_data() { QuvTest::addEngineRows(); }
    void sendReceiveReq();
    void refreshEntries_data() { QuvTest::addEngineRows(); }
    void refreshEntries();
    void toFramework();
    void reloadDropsOldRuns();
    void refreshDuringReload();
    void stopDuringReload_data() { QuvTest::addEngineRows(); }
    void stopDuringReload();
    void tokenBeyondLoopback();

private:
    SchedulerFixture f;
    QScopedPointer<FakeChildFolder> children;
};

void tst_ServiceCommands::init()
{
    QString error;
    if (!f.init(&error))
        QFAIL(qPrintable(error));
    children.reset(new FakeChildFolder);
    children->set(QStringLiteral("reports"), "Started\n");
}

void tst_ServiceCommands::cleanup()
{
    children.reset();
    f.cleanup();
}

void tst_ServiceCommands::runScheduleTask_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QByteArray>("request");
    const QByteArray header = commandRequest("runScheduleTask", "{\"id\":\"sr1\"}");
    const QByteArray document = post(commandDocument(QStringLiteral("runScheduleTask"),
                                                     {{QStringLiteral("config"), QVariantMap{{QStringLiteral("id"), QStringLiteral("sr1")}}}}));
    QTest::newRow("header sqlite") << QStringLiteral("sqlite") << header;
    QTest::newRow("header postgresql") << QStringLiteral("postgresql") << header;
    QTest::newRow("document sqlite") << QStringLiteral("sqlite") << document;
}

// A hand run of a loaded entry starts at once and is answered 200 with an empty body; the same
// while that run goes is refused, as is an id no entry carries.
void tst_ServiceCommands::runScheduleTask()
{
    QFETCH(QByteArray, request);
    QUV_TEST_DATABASE(db);
    children->set(QStringLiteral("runms"), "20000");
    QVERIFY(f.prepare(db, {handRun(QStringLiteral("sr1"))}));
    SchedulerProgram scheduler(f);
    QVERIFY2(scheduler.start(), scheduler.log().right(3000).constData());

    QuvTest::Response r = scheduler.request(request);
    QVERIFY(r.complete);
    QCOMPARE(r.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(r.body, QByteArray());
    QVERIFY(children->start(1).arguments.contains(QStringLiteral("-sendreceive")));
    QVERIFY(scheduler.log().contains("SchedulerService::newInternalRequest: runScheduleTask started entry sr1"));

    r = scheduler.request(request);
    QCOMPARE(r.statusLine, QByteArray("HTTP/1.1 500 ERROR"));
    QCOMPARE(r.body, QByteArray());
    QVERIFY(scheduler.log().contains("SchedulerService::newInternalRequest: runScheduleTask refused for entry sr1"));
    r = scheduler.request(commandRequest("runScheduleTask", "{\"id\":\"nothing\"}"));
    QCOMPARE(r.statusLine, QByteArray("HTTP/1.1 500 ERROR"));
    r = scheduler.request(commandRequest("runScheduleTask", "[\"sr1\"]"));
    QCOMPARE(r.statusLine, QByteArray("HTTP/1.1 500 ERROR"));
    QCOMPARE(children->startCount(), 1);
    QCOMPARE(scheduler.terminate(), 0);
}

void tst_ServiceCommands::runScheduleScriptTask_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("document") << post(commandDocument(QStringLiteral("runScheduleScriptTask"),
                                                      {{QStringLiteral("JobName"), QStringLiteral("nightly")}}));
    // The body up to its first zero byte is the name.
    QTest::newRow("header") << commandRequest("runScheduleScriptTask", QByteArray("nightly\0rest", 12));
}

void tst_ServiceCommands::runScheduleScriptTask()
{
    QFETCH(QByteArray, request);
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY(db.isReady());
    QVERIFY(f.prepare(db, {handRun(QStringLiteral("s1"), 5, scriptMetadata(QStringLiteral("nightly"))),
                           handRun(QStringLiteral("s2"), 5, scriptMetadata(QStringLiteral("other")))}));
    SchedulerProgram scheduler(f);
    QVERIFY2(scheduler.start(), scheduler.log().right(3000).constData());
    const QuvTest::Response r = scheduler.request(request);
    QCOMPARE(r.statusLine, QByteArray("HTTP/1.1 200 OK"));
    const FakeChildFolder::Start run = children->start(1);
    QVERIFY(run.arguments.contains(QStringLiteral("-workermode")));
    QVERIFY(run.arguments.contains(QStringLiteral("p")));
    QVERIFY(scheduler.log().contains("runScheduleScriptTask started script job nightly"));
    QCOMPARE(scheduler.terminate(), 0);
    QCOMPARE(children->startCount(), 1);
}

// Without an entry of a pool's kind there is no processor to run anything.
void tst_ServiceCommands::noProcessor()
{
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY(db.isReady());
    QVERIFY(f.prepare(db, {}));
    SchedulerProgram scheduler(f);
    QVERIFY2(scheduler.start(), scheduler.log().right(3000).constData());
    for (const QByteArray &request : {commandRequest("runScheduleTask", "{\"id\":\"x\"}"),
                                      commandRequest("runScheduleScriptTask", "x"),
                                      post(commandDocument(QStringLiteral("sendReceiveReq")))})
        QCOMPARE(scheduler.request(request).statusLine, QByteArray("HTTP/1.1 500 ERROR"));
    QVERIFY(scheduler.log().contains("refused for entry x: no job of that kind is loaded"));
    QCOMPARE(scheduler.terminate(), 0);
    QCOMPARE(children->startCount(), 0);
}

// The answer first, then every report of the child but "Started" on the same connection, each
// with its Action header and body; the extra switches come before the job's own parameters.
void tst_ServiceCommands::sendReceiveReq()
{
    QUV_TEST_DATABASE(db);
    children->set(QStringLiteral("reports"), "Started\nProgress 10%\nFinished all done\n");
    children->set(QStringLiteral("runms"), "500");
    QVERIFY(f.prepare(db, {handRun(QStringLiteral("sr1"))}, "parallelSendReceive = true\n"));
    SchedulerProgram scheduler(f);
    QVERIFY2(scheduler.start(), scheduler.log().right(3000).constData());
    QuvTest::RawClient client;
    QVERIFY(client.connectTo(scheduler.port()));
    client.send(post(commandDocument(QStringLiteral("sendReceiveReq"))));
    QuvTest::Response r = client.read();
    QCOMPARE(r.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(r.body, QByteArray());
    r = client.read();
    QVERIFY(r.complete);
    QCOMPARE(r.headers.value("action"), QByteArray("Progress"));
    QCOMPARE(r.body, QByteArray("10%"));
    r = client.read();
    QCOMPARE(r.headers.value("action"), QByteArray("Finished"));
    QCOMPARE(r.body, QByteArray("all done"));
    QCOMPARE(children->start(1).arguments.mid(0, 5),
             (QStringList{QStringLiteral("-sendreceive"), QStringLiteral("-sendreceiveparallel"), QStringLiteral("-ini"),
                          f.home() + QStringLiteral("/quvautomation.ini"), QStringLiteral("-sendreceive")}));
    QCOMPARE(scheduler.terminate(), 0);
}

// A reload answers once it has finished; an entry added since runs by hand, a deleted one does
// not, and the finished runs of the reloaded processor still reach the history once.
void tst_ServiceCommands::refreshEntries()
{
    QUV_TEST_DATABASE(db);
    QVERIFY(f.prepare(db, {handRun(QStringLiteral("old"))}));
    SchedulerProgram scheduler(f);
    QVERIFY2(scheduler.start(), scheduler.log().right(3000).constData());
    QSqlDatabase check = db.checkConnection();
    QSqlQuery q(check);
    QVERIFY(q.exec(QStringLiteral("delete from quv_scheduler_entries")));
    QVERIFY(SchedulerFixture::insert(check, handRun(QStringLiteral("new"), 2)));

    const QuvTest::Response r = scheduler.request(post(commandDocument(QStringLiteral("refreshEntries"))));
    QCOMPARE(r.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(r.body, QByteArray());
    QVERIFY(scheduler.log().contains("SchedulerService::newInternalRequest: Refreshing entries"));
    QCOMPARE(scheduler.request(commandRequest("runScheduleTask", "{\"id\":\"old\"}")).statusLine, QByteArray("HTTP/1.1 500 ERROR"));
    QCOMPARE(scheduler.request(commandRequest("runScheduleTask", "{\"id\":\"new\"}")).statusLine, QByteArray("HTTP/1.1 200 OK"));
    QVERIFY(children->start(1).arguments.contains(QStringLiteral("-checkcertvalidity")));
    QVERIFY(ServiceFixture::waitFor([&] {
        return ServiceFixture::rows(check, QStringLiteral("select id from quv_scheduler_history")).size() == 1;
    }));
    QCOMPARE(scheduler.terminate(), 0);
}

// A "refreshEntries" header without a command document, and the framework's own
// "ReloadSettings" document, go to the framework's handler; neither reloads the entries.
void tst_ServiceCommands::toFramework()
{
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY(db.isReady());
    QVERIFY(f.prepare(db, {handRun(QStringLiteral("sr1"))}));
    SchedulerProgram scheduler(f);
    QVERIFY2(scheduler.start(), scheduler.log().right(3000).constData());
    QCOMPARE(scheduler.request(commandRequest("refreshEntries", QByteArray())).statusLine.left(12), QByteArray("HTTP/1.1 404"));
    QCOMPARE(scheduler.request(post(commandDocument(QStringLiteral("ReloadSettings")))).statusLine, QByteArray("HTTP/1.1 200 OK"));
    // A command document that does not parse runs nothing.
    QCOMPARE(scheduler.request(post("<PluginCommand cmd=\"refreshEntries\"")).statusLine.left(12), QByteArray("HTTP/1.1 400"));
    QCOMPARE(scheduler.log().count("SchedulerService::initEntries: reloading the entries"), 1);
    QCOMPARE(scheduler.terminate(), 0);
}

// While a reload waits for a running child, the old jobs' timers are stopped: an entry deleted
// before the reload does not run after it, neither from a timer that fired during the wait.
void tst_ServiceCommands::reloadDropsOldRuns()
{
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY(db.isReady());
    // "long" has no channel and keeps the reload waiting; "gone" would be due during the wait.
    children->set(QStringLiteral("reports"), "");
    SchedulerFixture::Entry gone = SchedulerFixture::everySecond(QStringLiteral("gone"), 2);
    QVERIFY(f.prepare(db, {handRun(QStringLiteral("long")), gone}));
    SchedulerProgram scheduler(f);
    QVERIFY2(scheduler.start(), scheduler.log().right(3000).constData());
    const auto startsOf = [this](const QString &argument) {
        int count = 0;
        for (int n = 1; n <= children->startCount(); ++n)
            count += children->start(n).arguments.contains(argument) ? 1 : 0;
        return count;
    };
    QVERIFY(ServiceFixture::waitFor([&] { return startsOf(QStringLiteral("-checkcertvalidity")) >= 1; }));
    QSqlDatabase check = db.checkConnection();
    QSqlQuery q(check);
    QVERIFY(q.exec(QStringLiteral("delete from quv_scheduler_entries where id = 'gone'")));
    children->set(QStringLiteral("runms"), "3000");
    QCOMPARE(scheduler.request(commandRequest("runScheduleTask", "{\"id\":\"long\"}")).statusLine, QByteArray("HTTP/1.1 200 OK"));
    QVERIFY(ServiceFixture::waitFor([&] { return startsOf(QStringLiteral("-sendreceive")) == 1; }));
    const int goneBefore = startsOf(QStringLiteral("-checkcertvalidity"));

    const QuvTest::Response r = scheduler.request(post(commandDocument(QStringLiteral("refreshEntries"))), 15000);
    QCOMPARE(r.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QVERIFY(scheduler.log().contains("SchedulerService::initEntries: waitForFinished"));
    // Whatever was queued would start with the next run the pool takes.
    children->set(QStringLiteral("runms"), "0");
    QCOMPARE(scheduler.request(commandRequest("runScheduleTask", "{\"id\":\"long\"}")).statusLine, QByteArray("HTTP/1.1 200 OK"));
    QVERIFY(ServiceFixture::waitFor([&] { return startsOf(QStringLiteral("-sendreceive")) == 2; }));
    QCOMPARE(scheduler.terminate(), 0);
    QCOMPARE(startsOf(QStringLiteral("-checkcertvalidity")), goneBefore);
}

// A second "refreshEntries" while the first waits is not run inside that wait: it is answered
// after one more reload that follows the first, and both requests get their 200.
void tst_ServiceCommands::refreshDuringReload()
{
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY(db.isReady());
    children->set(QStringLiteral("reports"), "");
    children->set(QStringLiteral("runms"), "2500");
    QVERIFY(f.prepare(db, {handRun(QStringLiteral("long"))}));
    SchedulerProgram scheduler(f);
    QVERIFY2(scheduler.start(), scheduler.log().right(3000).constData());
    QCOMPARE(scheduler.request(commandRequest("runScheduleTask", "{\"id\":\"long\"}")).statusLine, QByteArray("HTTP/1.1 200 OK"));
    QVERIFY(children->start(1).pid > 0);

    QuvTest::RawClient first;
    QuvTest::RawClient second;
    QVERIFY(first.connectTo(scheduler.port()));
    QVERIFY(second.connectTo(scheduler.port()));
    first.send(post(commandDocument(QStringLiteral("refreshEntries"))));
    QVERIFY(scheduler.waitForLog("SchedulerService::initEntries: waitForFinished"));
    second.send(post(commandDocument(QStringLiteral("refreshEntries"))));
    QVERIFY(scheduler.waitForLog("a reload was asked for while one waits"));
    // A hand run now would go into a stopped pool and be dropped with the old jobs.
    QCOMPARE(scheduler.request(commandRequest("runScheduleTask", "{\"id\":\"long\"}")).statusLine, QByteArray("HTTP/1.1 500 ERROR"));
    QCOMPARE(first.read(15000).statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(second.read(5000).statusLine, QByteArray("HTTP/1.1 200 OK"));
    // The start's load and two reloads, one after the other.
    QCOMPARE(scheduler.log().count("SchedulerService::initEntries: reloading the entries"), 3);
    QCOMPARE(scheduler.terminate(), 0);
    QCOMPARE(children->startCount(), 1);
}

// A SIGTERM while a reload waits for a child is the ordinary bounded stop: the child that does
// not listen is terminated after stopTimeout, its run is closed with the stop's text and gets
// its history row, and the caller of the reload hears that the service stops.
void tst_ServiceCommands::stopDuringReload()
{
    QUV_TEST_DATABASE(db);
    children->set(QStringLiteral("reports"), "");
    children->set(QStringLiteral("runms"), "600000");
    QVERIFY(f.prepare(db, {handRun(QStringLiteral("long"))}, "stopTimeout = 1\n"));
    SchedulerProgram scheduler(f);
    QVERIFY2(scheduler.start(), scheduler.log().right(3000).constData());
    QCOMPARE(scheduler.request(commandRequest("runScheduleTask", "{\"id\":\"long\"}")).statusLine, QByteArray("HTTP/1.1 200 OK"));
    const FakeChildFolder::Start started = children->start(1);
    QVERIFY(started.pid > 0);
    QSqlDatabase check = db.checkConnection();
    QVERIFY(ServiceFixture::waitFor([&] {
        return ServiceFixture::rows(check, QStringLiteral("select id from quv_cc_scheduler_history")).size() == 1;
    }));

    QuvTest::RawClient reload;
    QVERIFY(reload.connectTo(scheduler.port()));
    reload.send(post(commandDocument(QStringLiteral("refreshEntries"))));
    QVERIFY(scheduler.waitForLog("SchedulerService::initEntries: waitForFinished"));
    ::kill(pid_t(scheduler.pid()), SIGTERM);
    const QuvTest::Response answer = reload.read(15000);
    QCOMPARE(scheduler.terminate(), 0);
    QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 503 Service Unavailable"));
    QVERIFY(::kill(pid_t(started.pid), 0) != 0);
    QVERIFY(scheduler.log().contains("SchedulerService::stop: children still ran after 1 s; they were terminated"));
    QCOMPARE(SchedulerFixture::onlyRunFailedWith(check), ScheduleProcessPool::terminatedAtStopText());
    QCOMPARE(ServiceFixture::rows(check, QStringLiteral("select id from quv_scheduler_history")).size(), 1);
    QCOMPARE(ServiceFixture::rows(check, QStringLiteral("select id from quv_cc_scheduler_monitor")).size(), 0);
}

// Reachable from other hosts, the channel that starts programs wants the framework's token.
void tst_ServiceCommands::tokenBeyondLoopback()
{
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY(db.isReady());
    children->set(QStringLiteral("runms"), "10000");
    QVERIFY(f.prepare(db, {handRun(QStringLiteral("sr1"))}));
    QProcessEnvironment env = f.environment();
    env.insert(QStringLiteral("QUV_LISTEN_ADDRESS"), QStringLiteral("any"));
    SchedulerProgram scheduler(f);
    QVERIFY2(scheduler.start(env), scheduler.log().right(3000).constData());
    const QByteArray request = commandRequest("runScheduleTask", "{\"id\":\"sr1\"}");
    QCOMPARE(scheduler.request(request).statusLine.left(12), QByteArray("HTTP/1.1 401"));
    const QByteArray token = ShellFixture::readFile(f.dataDir() + QStringLiteral("/internalchannel.token")).trimmed();
    QCOMPARE(token.size(), 64);
    QByteArray withToken = request;
    withToken.replace("\r\ncommand:", "\r\nQuv-Internal-Token: " + token + "\r\ncommand:");
    QCOMPARE(scheduler.request(withToken).statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(children->start(1).pid > 0, true);
    QCOMPARE(scheduler.terminate(), 0);
    QCOMPARE(children->startCount(), 1);
}

QTEST_GUILESS_MAIN(tst_ServiceCommands)
#include "tst_servicecommands.moc"
