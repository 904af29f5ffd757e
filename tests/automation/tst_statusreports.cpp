// The automation program's side of the task-status channel: every progress event of a run
// reaches whoever asked the scheduler for the run, and the scheduler's "Stop" stops it.
#include "automationapplication.h"
#include "automationfixture.h"
#include "ccommunicator.h"
#include "fakechildfolder.h"
#include "json.h"
#include "logcapture.h"
#include "reportlogger.h"
#include "scheduleprocess.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using Emitter = std::function<void(AutomationApplication &)>;
// Lets an Emitter travel through a QVariant, which the test-data column and QFETCH both need. The
// macro specialises a Qt template, so it has to stand at global scope and not inside the unnamed
// namespace below.
Q_DECLARE_METATYPE(Emitter)

namespace {

// A scheduler child-process object whose (fake) child just holds the run open, so that the
// application under test can be the child that reports.
struct Parent
{
    // Member order matters: the spy needs a constructed process to connect to, and destruction in
    // reverse order removes the spy first, then the process, and the folder last.
    FakeChildFolder folder;
    ScheduleProcess process{QStringLiteral("{run}"), QStringLiteral("conn-7")};
    // Each relayed entry holds the three arguments of sendResponse: the header at 0, the body at 1
    // and the connection id at 2.
    QSignalSpy relayed{&process, &ScheduleProcess::sendResponse};
    QString token;

    // Starts the fake child and publishes its token. The token and the port exist only once this
    // has run, so the tests call it before initStatusSocket.
    bool start()
    {
        folder.set("runms", "20000");
        Parameters generated;
        if (!process.start(FakeChildFolder::program(), Parameters(), generated, 0))
            return false;
        token = folder.start(1).token;
        // The application under test lives in this same process, so the token goes into the
        // process-wide environment. It must be there before the application connects.
        qputenv("QUV_TASKSTATUS_TOKEN", token.toLatin1());
        return process.taskStatusPort() > 0;
    }
    // The variable would otherwise outlive the test and hand the next one a stale token. The child
    // is killed and reaped here, while the folder still exists.
    ~Parent()
    {
        qunsetenv("QUV_TASKSTATUS_TOKEN");
        process.kill();
        process.waitForFinished(5000);
    }
    // Valid only for an index below relayed.size(), so callers first wait until enough responses
    // have been spied.
    QString action(int i) const { return relayed.at(i).at(0).value<QHttpResponseHeader>().value("Action"); }
    QByteArray body(int i) const { return relayed.at(i).at(1).toByteArray(); }
};

// The body shape that Sent, Progress and Received share: progress(1, 9, "Out") stands for value 1,
// total 9, task Out.
QVariantMap progress(int value, int total, const QString &task)
{
    return {{"value", value}, {"total", total}, {"task", task}};
}

} // namespace

// Most tests pair a Parent with an AutomationApplication in one process, emit signals on the
// application side and compare what the scheduler side relays. The Parent is declared first, so
// the application and its socket go away before it.
class tst_StatusReports : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The types must be registered before the first QSignalSpy is built, since the spy stores
        // signal arguments as QVariants.
        qRegisterMetaType<QHttpResponseHeader>();
        qRegisterMetaType<QProcess::ExitStatus>();
        // The wait is static and so holds for the whole program; tests that shorten it set 3000
        // again at their end.
        AutomationApplication::setStatusWait(3000);
    }
    // Runs before every data row. The report is shared state, and text left by one row would spoil
    // the exact comparisons of the next.
    void init() { ReportLogger::clear(); }

    void reportArrivesAtTheRequester_data()
    {
        QTest::addColumn<Emitter>("emitter");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QVariant>("body");   // invalid: the body must be empty

        // Adapts a lambda on the communicator to an Emitter on the application. The communicator
        // is looked up only when the row is run, because no application exists yet while rows are
        // built; f is captured by value for the same reason.
        auto c = [](auto f) { return Emitter([f](AutomationApplication &a) { f(*a.communicator()); }); };
        QTest::newRow("callBegin") << c([](CCommunicator &x) { emit x.callBegin(); }) << "CallBegin" << QVariant();
        QTest::newRow("callFinished") << c([](CCommunicator &x) { emit x.callFinished(); }) << "CallFinished" << QVariant();
        QTest::newRow("connectFailed") << c([](CCommunicator &x) { emit x.connectFailed(); }) << "ConnectFailed" << QVariant();
        QTest::newRow("networkDown") << c([](CCommunicator &x) { emit x.networkDown(); }) << "NetworkDown" << QVariant();
        QTest::newRow("taskNum") << c([](CCommunicator &x) { emit x.signalTaskNum(4); }) << "TaskNum" << QVariant(4);
        // The rows named "base" emit the application's own signal instead of the communicator's;
        // both routes must end in the same action.
        QTest::newRow("base taskNum") << Emitter([](AutomationApplication &a) { emit a.signalTaskNum(5); }) << "TaskNum"
                                      << QVariant(5);
        QTest::newRow("subtaskNum") << c([](CCommunicator &x) { emit x.signalSubtaskNum(3); }) << "SubtaskNum" << QVariant(3);
        QTest::newRow("subtask") << c([](CCommunicator &x) { emit x.signalSubtask(-2); }) << "Subtask" << QVariant(-2);
        // An umlaut and quotation marks in one value check that both encoding and JSON escaping
        // survive the round trip.
        QTest::newRow("endpoint") << c([](CCommunicator &x) { emit x.signalEndpointName("Zöll \"A\""); }) << "EndpointName"
                                  << QVariant("Zöll \"A\"");
        QTest::newRow("soap fault") << c([](CCommunicator &x) { emit x.signalSoapFault("boom", "Inbox"); }) << "SoapFault"
                                    << QVariant(QVariantMap{{"fault", "boom"}, {"task", "Inbox"}});
        QTest::newRow("set task") << c([](CCommunicator &x) { emit x.signalSetTask(2, "Inbox"); }) << "SetTask"
                                  << QVariant(QVariantMap{{"i", 2}, {"task", "Inbox"}});
        QTest::newRow("call status") << c([](CCommunicator &x) { emit x.signalCallStatus("calling", true); }) << "CallStatus"
                                     << QVariant(QVariantMap{{"status", "calling"}, {"error", true}});
        QTest::newRow("base call status") << Emitter([](AutomationApplication &a) { emit a.callStatus("ok", false); })
                                          << "CallStatus" << QVariant(QVariantMap{{"status", "ok"}, {"error", false}});
        QTest::newRow("sent") << c([](CCommunicator &x) { emit x.sent(1, 9, "Out"); }) << "Sent" << QVariant(progress(1, 9, "Out"));
        QTest::newRow("progress") << c([](CCommunicator &x) { emit x.signalTaskProgress(2, 8, "T"); }) << "Progress"
                                  << QVariant(progress(2, 8, "T"));
        QTest::newRow("base progress") << Emitter([](AutomationApplication &a) { emit a.signalProgress(3, 7, "B"); })
                                       << "Progress" << QVariant(progress(3, 7, "B"));
        // Edge values: the largest 32-bit int, a negative total and an empty task. All three keys
        // must still be in the body, as the whole map is compared.
        QTest::newRow("received") << c([](CCommunicator &x) { emit x.received(2147483647, -1, ""); }) << "Received"
                                  << QVariant(progress(2147483647, -1, ""));
        QTest::newRow("task status") << c([](CCommunicator &x) { emit x.signalTaskStatus(0, "Mail"); }) << "TaskStatus"
                                     << QVariant(QVariantMap{{"status", 0}, {"task", "Mail"}});
        QTest::newRow("login failed") << Emitter([](AutomationApplication &a) {
            // Called by name through the meta-object, so the method must stay invokable with a
            // QString. The result is not checked here; a failed call would show up as no response
            // being relayed.
            QMetaObject::invokeMethod(&a, "communicatorLoginFailed", Q_ARG(QString, "WRONG_PASSWORD"));
        }) << "LoginFailed" << QVariant(QVariantMap{{"error", "WRONG_PASSWORD"}});
    }
    void reportArrivesAtTheRequester()
    {
        QFETCH(Emitter, emitter);
        QFETCH(QString, action);
        QFETCH(QVariant, body);
        Parent parent;
        AutomationApplication app;
        // The && keeps the order: the port is read only after start() has succeeded, which also
        // guarantees that it is above 0.
        QVERIFY(parent.start() && app.initStatusSocket(quint16(parent.process.taskStatusPort())));
        emitter(app);
        // Both ends of the socket live in this thread, so the event loop has to run for the report
        // to arrive; QTRY_COMPARE does that while it polls.
        QTRY_COMPARE(parent.relayed.size(), 1);
        QCOMPARE(parent.action(0), action);
        // The id given to the ScheduleProcess constructor comes back with the response, which ties
        // the report to its requester.
        QCOMPARE(parent.relayed.at(0).at(2).toString(), QString("conn-7"));
        if (!body.isValid()) {
            QCOMPARE(parent.body(0), QByteArray());
        } else {
            bool ok = false;
            QCOMPARE(JSon::read(parent.body(0), &ok), body);
            QVERIFY(ok);
        }
    }

    // Status 0 tells nobody but the parent; an error code also goes into the run report.
    void taskStatusNamesTheLastTask_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("report");
        QTest::newRow("success") << 0 << "";
        QTest::newRow("error") << 7 << "Error: ERROR_7_AT_EXECUTING_TASK_Inbox";
    }
    void taskStatusNamesTheLastTask()
    {
        QFETCH(int, status);
        QFETCH(QString, report);
        Parent parent;
        AutomationApplication app;
        QVERIFY(parent.start() && app.initStatusSocket(quint16(parent.process.taskStatusPort())));
        // signalTaskStatus is emitted without a task below, so the name must come from this
        // earlier signal. That makes two responses, with TaskStatus at index 1: status 7 gives
        // status 7 and task Inbox.
        emit app.communicator()->signalSetTask(2, "Inbox");
        emit app.communicator()->signalTaskStatus(status);
        QTRY_COMPARE(parent.relayed.size(), 2);
        QCOMPARE(parent.action(1), QString("TaskStatus"));
        QCOMPARE(JSon::read(parent.body(1)), QVariant(QVariantMap{{"status", status}, {"task", "Inbox"}}));
        // Report entries end in a newline, hence the trim. For status 0 the report must be empty.
        QCOMPARE(ReportLogger::report().trimmed(), report);
        QCOMPARE(ReportLogger::hasErrors(), status != 0);
    }

    // The program itself, started for a send and receive run with the parent's port, tells the
    // run's progress over the channel.
    void programReportsItsRun_data() { QuvTest::addEngineRows(); }
    void programReportsItsRun()
    {
        QUV_TEST_DATABASE(fixture);
        QVERIFY(AutomationTest::createLoginTables(fixture.checkConnection(), fixture.engine()));
        // Declared before the child process, so the directory is removed only after the child
        // object is gone.
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("quvautomation.ini"));
        QVERIFY(AutomationTest::writeFile(ini, AutomationTest::settingsText(fixture.url())));
        Parent parent;
        QVERIFY(parent.start());
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), dir.path());
        env.insert(QStringLiteral("QUV_TASKSTATUS_TOKEN"), parent.token);
        // A value inherited from the environment that runs the tests must not reach the child.
        env.remove(QStringLiteral("QUV_LOGIN"));
        child.setProcessEnvironment(env);
        child.start(QStringLiteral(QUV_AUTOMATION_PROGRAM),
                    {"-sendreceive", "-taskstatusport", QString::number(parent.process.taskStatusPort()), "-ini", ini,
                     "-log", dir.filePath(QStringLiteral("run.log"))});
        QVERIFY(child.waitForStarted(10000));
        // Polls instead of blocking in waitForFinished, because the parent's end of the channel is
        // served by this event loop while the child reports.
        QTRY_VERIFY_WITH_TIMEOUT(child.state() == QProcess::NotRunning, 60000);
        QCOMPARE(child.exitCode(), 0);
        QTRY_VERIFY(!parent.relayed.isEmpty());
        // Only the first report is pinned down; the run may send more after it.
        QCOMPARE(parent.action(0), QString("TaskNum"));
        QCOMPARE(JSon::read(parent.body(0)), QVariant(0));
    }

    void stopFromTheSchedulerStopsTheCommunicator()
    {
        Parent parent;
        AutomationApplication app;
        QVERIFY(parent.start() && app.initStatusSocket(quint16(parent.process.taskStatusPort())));
        // The parent sends "Stop" only to a connection that proved the run's token.
        emit app.communicator()->callBegin();
        QTRY_COMPARE(parent.relayed.size(), 1);
        QuvTest::LogCapture log;
        // Two stops must yield two log lines: the second is delivered as well, and stopping an
        // already stopped communicator does no harm.
        parent.process.stop();
        parent.process.stop();
        QTRY_COMPARE(log.lines().filter("CCommunicator::stop").size(), 2);
        QVERIFY(app.communicator()->isStopped());
        QVERIFY(app.stopFlag());
    }

    void otherAnswersStopNothing_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("lower case") << "stop";
        QTest::newRow("empty") << "";
        QTest::newRow("missing") << QString();
    }
    // Hands the response straight to the slot, so neither a Parent nor a socket is needed.
    void otherAnswersStopNothing()
    {
        QFETCH(QString, action);
        AutomationApplication app;
        QHttpResponseHeader header(200, "OK", 1, 1);
        // Only the "missing" row is null and leaves the header out; the "empty" row is a non-null
        // string and sends an Action with no value.
        if (!action.isNull())
            header.setValue("Action", action);
        QVERIFY(QMetaObject::invokeMethod(&app, "statusSocketResponse", Q_ARG(QHttpResponseHeader, header),
                                          Q_ARG(QByteArray, QByteArray())));
        QVERIFY(!app.communicator()->isStopped());
        QVERIFY(!app.stopFlag());
    }

    void withoutAChannelTheReportStillHearsOfErrors()
    {
        AutomationApplication::setStatusWait(500);
        // A port that nobody listens on: bound, not listening.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        // The port stays 0 from the initialiser, so the system picks a free one and getsockname
        // reads it back. The descriptor stays open until the attempt is over, which keeps others
        // from listening on that port.
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        AutomationApplication app;
        QuvTest::LogCapture log;
        QVERIFY(!app.initStatusSocket(ntohs(addr.sin_port)));
        ::close(fd);
        AutomationApplication::setStatusWait(3000);
        QVERIFY(!app.hasStatusSocket());
        // No signalSetTask came before, so the task name is empty and the expected line ends in an
        // underscore. The call status carries no error and is reported without the "Error: "
        // prefix.
        emit app.communicator()->signalTaskStatus(7);
        emit app.communicator()->signalCallStatus("calling partner", false);
        QVERIFY(log.contains("AutomationApplication::taskStatus: no socket!!"));
        QCOMPARE(ReportLogger::report(), QString("Error: ERROR_7_AT_EXECUTING_TASK_\ncalling partner\n"));
    }

    // A parent that has gone costs one warning, not one per later report.
    void aParentThatWentAwayClosesTheChannel()
    {
        QTcpServer parent;
        QVERIFY(parent.listen(QHostAddress::LocalHost));
        AutomationApplication app;
        QVERIFY(app.initStatusSocket(parent.serverPort()));
        QVERIFY(parent.waitForNewConnection(3000));
        QTcpSocket *peer = parent.nextPendingConnection();
        peer->abort();
        QuvTest::LogCapture log;
        // The loss is noticed only once events are processed, so this reports up to 50 times with
        // 10 ms of event loop between, about half a second at most.
        for (int i = 0; i < 50 && app.hasStatusSocket(); ++i) {
            emit app.communicator()->callBegin();
            QTest::qWait(10);
        }
        QVERIFY(!app.hasStatusSocket());
        for (int i = 0; i < 5; ++i)
            emit app.communicator()->callBegin();
        // The capture began before the loop, so the count covers the closing itself and the five
        // reports after it.
        QCOMPARE(log.lines().filter("task-status channel is closed").size(), 1);
    }

    // A parent that accepts but never reads must not cost the full wait on every report.
    void aReportThatCannotLeaveClosesTheChannel()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        // Listening without ever accepting is enough: the system completes the handshake from the
        // backlog, so the connection succeeds though nobody will read from it.
        QCOMPARE(::listen(fd, 1), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        AutomationApplication::setStatusWait(200);
        AutomationApplication app;
        QVERIFY(app.initStatusSocket(ntohs(addr.sin_port)));
        QuvTest::LogCapture log;
        // 1 << 20 is 1048576 characters per report, so a few of them fill the socket buffers and
        // the next cannot leave.
        const QString big(1 << 20, QLatin1Char('x'));
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 200 && app.hasStatusSocket(); ++i)
            emit app.communicator()->signalEndpointName(big);
        QVERIFY(!app.hasStatusSocket());
        const qint64 closedAfter = timer.elapsed();
        for (int i = 0; i < 5; ++i)
            emit app.communicator()->signalEndpointName(big);
        // Five reports that each used up the 200 ms wait would take about 1000 ms; staying below a
        // single wait shows that a closed channel is skipped at once.
        QVERIFY(timer.elapsed() - closedAfter < 200);
        QCOMPARE(log.lines().filter("task-status channel is closed").size(), 1);
        AutomationApplication::setStatusWait(3000);
        ::close(fd);
    }
};

QTEST_MAIN(tst_StatusReports)
#include "tst_statusreports.moc"
