/*
 * Exercises one run's process object with real children: its command line, the local HTTP channel
 * for reports and stops, time limits, restarts, output and clean-up. A test sets the child's
 * behaviour in a FakeChildFolder, attaches its spies, calls start() and then lets the event loop
 * run until finished arrives. Reports travel from the child to the task-status port and come out
 * as sendResponse, while stop() goes the other way over the same connection. start() and restart()
 * also change the generated parameters they are given, and the tests compare those with what the
 * child recorded. Raw sockets play other peers on that port.
 */
#include "fakechildfolder.h"
#include "httpserver.h"
#include "logcapture.h"
#include "scheduleprocess.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <csignal>

namespace {

// A raw peer on the task-status port that posts one report with the given token header.
QByteArray rawReport(int port, const QByteArray &tokenLine)
{
    // tokenLine is pasted between the headers, so it must either be empty or bring its own line
    // break. The Content-Length of 2 matches the body of two braces.
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\nAction: Progress\r\n" + tokenLine
        + "Content-Length: 2\r\n\r\n{}";
}

} // namespace

class TestScheduleProcess : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The spies below record these types as QVariant and read them back with value(), which
        // works only once the types are registered.
        qRegisterMetaType<QHttpResponseHeader>();
        qRegisterMetaType<QProcess::ExitStatus>();
        // Registered a second time with this set, for systems that give no pidfd.
        if (qEnvironmentVariableIsSet("QUV_TEST_FORK_START"))
            ScheduleProcess::setForkStart(true);
    }

    void relaysReports_data()
    {
        QTest::addColumn<QString>("httpSocketId");
        QTest::addColumn<QByteArray>("reports");
        QTest::addColumn<QStringList>("relayedActions");
        QTest::addColumn<QList<QByteArray>>("relayedBodies");

        // The uneven spacing and the non-ASCII letter are deliberate: parsing the JSON and writing
        // it out again would change the bytes and fail the comparison.
        QTest::newRow("progress relayed byte for byte")
            << "conn-1" << QByteArray("Progress {\"value\": 3,\"total\":7, \"task\":\"Mäil\"}\n")
            << QStringList{"Progress"} << QList<QByteArray>{"{\"value\": 3,\"total\":7, \"task\":\"Mäil\"}"};
        // The name is compared with its case, so only the exact "Started" is held back. A report
        // without a body, like CallBegin, is relayed with an empty one.
        QTest::newRow("Started is not relayed, other case is")
            << "conn-1" << QByteArray("Started {}\nstarted {}\nCallBegin\n")
            << QStringList{"started", "CallBegin"} << QList<QByteArray>{"{}", ""};
        // An empty socket id means that nobody is waiting for the reports, so none of them may
        // come out as sendResponse.
        QTest::newRow("timer run drops reports")
            << "" << QByteArray("Progress {\"value\":1}\nTaskNum 4\n") << QStringList() << QList<QByteArray>();
    }
    void relaysReports()
    {
        QFETCH(QString, httpSocketId);
        QFETCH(QByteArray, reports);
        QFETCH(QStringList, relayedActions);
        QFETCH(QList<QByteArray>, relayedBodies);

        FakeChildFolder folder;
        folder.set("reports", reports);
        folder.set("runms", "400");
        ScheduleProcess process("{run}", httpSocketId);
        QSignalSpy relayed(&process, &ScheduleProcess::sendResponse);
        QSignalSpy finished(&process, &ScheduleProcess::finished);
        Parameters generated;
        QVERIFY(process.start(FakeChildFolder::program(), Parameters(), generated, 0));
        QVERIFY(finished.wait(5000));
        // Delivers what is still pending after finished, so that a late or surplus sendResponse is
        // counted as well.
        QCoreApplication::processEvents();

        // Comparing the counts first keeps the loop from indexing past the expected lists.
        QCOMPARE(relayed.size(), relayedActions.size());
        for (int i = 0; i < relayed.size(); ++i) {
            const auto header = relayed.at(i).at(0).value<QHttpResponseHeader>();
            QCOMPARE(header.statusCode(), 200);
            QCOMPARE(header.reasonPhrase(), QString("OK"));
            QCOMPARE(header.majorVersion(), 1);
            QCOMPARE(header.minorVersion(), 1);
            // The relayed header holds the action and nothing else. Headers of the child's own
            // request must not be passed on.
            QCOMPARE(header.keys(), QStringList{"Action"});
            QCOMPARE(header.value("Action"), relayedActions.at(i));
            QCOMPARE(relayed.at(i).at(1).toByteArray(), relayedBodies.at(i));
            QCOMPARE(relayed.at(i).at(2).toString(), httpSocketId);
        }
    }

    // A local user could otherwise feed reports into an administrator's connection or grab
    // the connection that "Stop" goes to.
    void refusesPeersWithoutTheRunsToken_data()
    {
        // Covers no token at all, a wrong one of the full 32 characters and one of the wrong
        // length, so that neither the length nor the content alone decides.
        QTest::addColumn<QByteArray>("tokenLine");
        QTest::newRow("no token") << QByteArray();
        QTest::newRow("wrong token") << QByteArray("Task-Token: 0123456789abcdef0123456789abcdef\r\n");
        QTest::newRow("token cut short") << QByteArray("Task-Token: 0\r\n");
    }
    void refusesPeersWithoutTheRunsToken()
    {
        QFETCH(QByteArray, tokenLine);
        FakeChildFolder folder;
        folder.set("stopwait", "");
        // The child's own report shows that its connection is established and accepted before the
        // second peer turns up. Stop then has a proper target.
        folder.set("reports", "TaskNum 1\n");
        ScheduleProcess process("{run}", "conn-1");
        QSignalSpy relayed(&process, &ScheduleProcess::sendResponse);
        QSignalSpy finished(&process, &ScheduleProcess::finished);
        Parameters generated;
        QVERIFY(process.start(FakeChildFolder::program(), Parameters(), generated, 0));
        QTRY_COMPARE(relayed.size(), 1);

        QTcpSocket intruder;
        intruder.connectToHost(QHostAddress::LocalHost, quint16(process.taskStatusPort()));
        QVERIFY(intruder.waitForConnected(3000));
        intruder.write(rawReport(process.taskStatusPort(), tokenLine));
        // The peer is disconnected by the server. The unchanged relay count after that shows that
        // its Progress report was dropped.
        QTRY_VERIFY_WITH_TIMEOUT(intruder.state() == QAbstractSocket::UnconnectedState, 5000);
        QCOMPARE(relayed.size(), 1);

        process.stop();
        QVERIFY(finished.wait(5000));
        // The stop arrived on the child's first connection, so the later peer did not take that
        // place. The check on the peer's own data confirms it from the other side.
        QCOMPARE(folder.read("stopped.1").trimmed(), QByteArray("1"));
        QVERIFY(!intruder.readAll().contains("Stop"));
        const QString token = folder.start(1).token;
        // The token is 32 lowercase hex digits, which is room for 128 bits.
        QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(token).hasMatch());
    }

    // The channel holds a slow peer to the program's request time and body rate, as the
    // program's other listeners do.
    void keepsTheProgramsHttpBounds_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("trickle"); // sent now and then after the head
        // The blank line that ends the headers is never sent, so the request time has to run out.
        // No trickle is needed for this.
        QTest::newRow("header that never ends") << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n") << QByteArray();
        // One byte every 50 ms is about 20 bytes a second, far below the minimum of 1000 set in
        // the test, and the announced 100000 bytes would take over an hour.
        QTest::newRow("body below the rate")
            << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n") << QByteArray("x");
    }
    void keepsTheProgramsHttpBounds()
    {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, trickle);
        const HttpServer::Bounds programs = HttpServer::defaultBounds();
        // The defaults are shared by the whole process. The guard puts them back even when a
        // failing QVERIFY leaves the function early, so later tests do not inherit the short
        // times.
        const auto restore = qScopeGuard([programs] { HttpServer::setDefaultBounds(programs); });
        HttpServer::Bounds bounds = programs;
        bounds.requestTimeout = 300;
        bounds.minBodyRate = 1000;
        // Has to come before the process object is made and started, so that its listener picks up
        // the shortened bounds.
        HttpServer::setDefaultBounds(bounds);

        FakeChildFolder folder;
        folder.set("stopwait", "");
        folder.set("reports", "TaskNum 1\n");
        ScheduleProcess process("{run}", "conn-1");
        QSignalSpy relayed(&process, &ScheduleProcess::sendResponse);
        QSignalSpy finished(&process, &ScheduleProcess::finished);
        Parameters generated;
        QVERIFY(process.start(FakeChildFolder::program(), Parameters(), generated, 0));
        QTRY_COMPARE(relayed.size(), 1);

        QTcpSocket slow;
        slow.connectToHost(QHostAddress::LocalHost, quint16(process.taskStatusPort()));
        QVERIFY(slow.waitForConnected(3000));
        slow.write(head);
        QTimer drip;
        // The timer is declared after the socket and is therefore destroyed first, so it cannot
        // fire into a socket that is gone.
        connect(&drip, &QTimer::timeout, &slow, [&] { slow.write(trickle); });
        if (!trickle.isEmpty())
            drip.start(50);
        QByteArray answer;
        // The expression is evaluated again on every retry, so it collects the answer piece by
        // piece. Status 408 is HTTP's Request Timeout.
        QTRY_VERIFY_WITH_TIMEOUT((answer += slow.readAll()).startsWith("HTTP/1.1 408"), 10000);
        drip.stop();

        process.stop();
        QVERIFY(finished.wait(5000));
    }

    void stopGoesToTheLatestConnection()
    {
        FakeChildFolder folder;
        folder.set("stopwait", "");
        // The child opens two connections and reports on both, which is why two relayed reports
        // are awaited before stop(). Only then is it certain that the second connection exists.
        folder.set("connections", "2");
        folder.set("reports", "CallBegin\n");
        ScheduleProcess process("{run}", "conn-1");
        QSignalSpy relayed(&process, &ScheduleProcess::sendResponse);
        QSignalSpy finished(&process, &ScheduleProcess::finished);
        Parameters generated;
        QVERIFY(process.start(FakeChildFolder::program(), Parameters(), generated, 0));
        QTRY_COMPARE(relayed.size(), 2);
        process.stop();
        QVERIFY(finished.wait(5000));
        // The child notes the number of the connection on which the stop arrived. With two open,
        // it must be the second.
        QCOMPARE(folder.read("stopped.1").trimmed(), QByteArray("2"));
    }

    // Without reports the child opens no connection, so stop() can only log that there is none. It
    // must not kill the child, which ends by itself after 600 ms with exit code 0.
    void stopBeforeAnyConnectionLeavesTheChildRunning()
    {
        FakeChildFolder folder;
        folder.set("runms", "600");
        ScheduleProcess process("{run}", "conn-1");
        QSignalSpy finished(&process, &ScheduleProcess::finished);
        Parameters generated;
        QuvTest::LogCapture log;
        QVERIFY(process.start(FakeChildFolder::program(), Parameters(), generated, 0));
        process.stop();
        QVERIFY(log.contains("ScheduleProcess::stop: no socket!!"));
        // Long enough for a wrongly sent kill to take effect, but well within the child's 600 ms.
        QTest::qWait(200);
        QCOMPARE(process.state(), QProcess::Running);
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.at(0).at(1).toInt(), 0);
    }

    // A stop that came between the child's start and its first report reaches it once it
    // reports: a service stopped just after it started a run need not wait out its time limit.
    void stopReachesAChildThatReportsLater()
    {
        FakeChildFolder folder;
        // Ten minutes is far more than the 20 seconds waited below, so only the stop can end the
        // child in time.
        folder.set("runms", "600000");
        folder.set("reports", "Started\n");
        // Holds back the child's connection until connectnow appears. This puts stop() reliably
        // before the first report.
        folder.set("connectwhen", "");
        ScheduleProcess process("{run}", "conn-1");
        QSignalSpy finished(&process, &ScheduleProcess::finished);
        Parameters generated;
        QuvTest::LogCapture log;
        QVERIFY(process.start(FakeChildFolder::program(), Parameters(), generated, 0));
        process.stop();
        QVERIFY(log.contains("ScheduleProcess::stop: no socket!!"));
        QCOMPARE(process.state(), QProcess::Running);
        // Now the child connects and reports, and the stop remembered from before has to be passed
        // on over this first connection.
        folder.set("connectnow", "");
        QVERIFY(finished.wait(20000));
        QCOMPARE(folder.read("stopped.1").trimmed(), QByteArray("1"));
    }

    void buildsTheCommandLine()
    {
        FakeChildFolder folder;
        ScheduleProcess process("{run}");
        QSignalSpy finished(&process, &ScheduleProcess::finished);
        // The secret part itself contains a colon. Masking must therefore begin at the first colon
        // and cover everything after it, including the connection name, which leaves only the user
        // name and three asterisks.
        const Parameters parameters = params({{"sendreceive", ""}, {"login", "anna:s3cr:et@main"}, {"connection", "main"}});
        // An empty value stands for an option without an argument, so quiet becomes just "-quiet".
        Parameters generated = params({{"log", "/var/log/sr_$TIMESTAMP_$PID.log"}, {"quiet", ""}});
        QuvTest::LogCapture log;
        // The stamp in the log name has millisecond precision, so the lower bound is moved back
        // slightly to tolerate rounding at the edge.
        const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
        QVERIFY(process.start(FakeChildFolder::program(), parameters, generated, 0));
        QVERIFY(finished.wait(5000));

        // start() changes the generated parameters in place: $TIMESTAMP is replaced, while $PID
        // stays because the child's pid does not exist yet.
        const QString logValue = generated.parameterValue("log");
        const QRegularExpressionMatch m =
            QRegularExpression(R"(^/var/log/sr_(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d-\d{3})_\$PID\.log$)").match(logValue);
        QVERIFY2(m.hasMatch(), qPrintable(logValue));
        const QDateTime stamp = QDateTime::fromString(m.captured(1), "yyyy-MM-dd_hh-mm-ss-zzz");
        QVERIFY(stamp >= before.addMSecs(-1) && stamp <= QDateTime::currentDateTime());

        const FakeChildFolder::Start start = folder.start(1);
        // The order is the caller's parameters, then the generated ones, then the status port. The
        // login is missing from the list because other local users can read a command line. The
        // child gets it, unmasked, by a separate way, as the next check shows.
        QCOMPARE(start.arguments,
                 (QStringList{"-sendreceive", "-connection", "main", "-log", logValue, "-quiet", "-taskstatusport",
                              QString::number(process.taskStatusPort())}));
        QCOMPARE(start.login, QString("anna:s3cr:et@main"));
        QCOMPARE(start.pid, process.childPid());
        QVERIFY(!log.contains("s3cr"));
        QVERIFY(log.contains("anna:***"));
        // The text form used for logs does keep the login in its place, but masked.
        QCOMPARE(ScheduleProcess::loggedArguments(parameters, Parameters()),
                 QString("-sendreceive -login anna:*** -connection main"));
    }

    void runTimeLimitKillsABusyChild()
    {
        FakeChildFolder folder;
        folder.set("runms", "20000");
        // Steady output keeps the child busy. The limit counts from the start, so activity must
        // not push it back.
        folder.set("stdoutrepeat", "100");
        ScheduleProcess process("{run}");
        QSignalSpy terminated(&process, &ScheduleProcess::processTerminated);
        QSignalSpy finished(&process, &ScheduleProcess::finished);
        Parameters generated;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(process.start(FakeChildFolder::program(), Parameters(), generated, 1500));
        QVERIFY(finished.wait(10000));
        // The bound is 100 ms below the limit, because timers may fire slightly early.
        QVERIFY(clock.elapsed() >= 1400);
        QVERIFY(clock.elapsed() < 8000);
        QCOMPARE(terminated.size(), 1);
        QCOMPARE(terminated.at(0).at(1).toString(), QString("PROCESS_WAS_TERMINATED_AFTER_0_MINUTES"));
        // The same text is found in the signal and in errorString(), so it can be read after the
        // end as well.
        QCOMPARE(process.errorString(), QString("PROCESS_WAS_TERMINATED_AFTER_0_MINUTES"));
        // A child ended by a kill signal is reported as CrashExit, so the exit status alone does
        // not tell the limit from a real crash.
        QCOMPARE(finished.at(0).at(2).value<QProcess::ExitStatus>(), QProcess::CrashExit);
        QVERIFY(!process.output().isEmpty());
    }

    void limitTextCountsWholeMinutes_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("text");
        // Minutes are rounded down: 59999 ms is still 0 and 90000 ms gives 1.
        QTest::newRow("below a minute") << 59999 << "PROCESS_WAS_TERMINATED_AFTER_0_MINUTES";
        QTest::newRow("ninety seconds") << 90000 << "PROCESS_WAS_TERMINATED_AFTER_1_MINUTES";
        QTest::newRow("one hour") << 3600000 << "PROCESS_WAS_TERMINATED_AFTER_60_MINUTES";
    }
    void limitTextCountsWholeMinutes()
    {
        QFETCH(int, limit);
        QFETCH(QString, text);
        QCOMPARE(ScheduleProcess::terminatedText(limit), text);
    }

    // The pool builds its error text from the output after the end; only the newest part is kept
    // so that a chatty child cannot grow the service without bound.
    void handsOverTheNewestOutput_data()
    {
        QTest::addColumn<int>("written");
        QTest::addColumn<int>("kept");
        QTest::newRow("small") << 300 << 300;
        QTest::newRow("above the bound") << 200000 << ScheduleProcess::MaxKeptOutput;
    }
    void handsOverTheNewestOutput()
    {
        QFETCH(int, written);
        QFETCH(int, kept);
        FakeChildFolder folder;
        folder.set("stdout", QByteArray::number(written));
        // The 50 bytes on stderr must not turn up in output(). In the small case exactly the 300
        // bytes from stdout are expected.
        folder.set("stderr", "50");
        folder.set("exits", "2");
        ScheduleProcess process("{run}");
        QSignalSpy finished(&process, &ScheduleProcess::finished);
        Parameters generated;
        QVERIFY(process.start(FakeChildFolder::program(), Parameters(), generated, 0));
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.at(0).at(1).toInt(), 2);
        // The output is read after finished, so it has to survive the end of the child. For 200000
        // bytes written, just MaxKeptOutput of them remain.
        QCOMPARE(process.output(), QByteArray(kept, 'o'));
    }

    void restartKeepsTheChannel()
    {
        FakeChildFolder folder;
        folder.set("stopwait", "");
        folder.set("reports", "TaskNum 2\n");
        ScheduleProcess process("{run}", "conn-1");
        QSignalSpy relayed(&process, &ScheduleProcess::sendResponse);
        QSignalSpy finished(&process, &ScheduleProcess::finished);
        Parameters parameters = params({{"sendreceive", ""}});
        Parameters generated = params({{"log", "l_$TIMESTAMP"}});
        QVERIFY(process.start(FakeChildFolder::program(), parameters, generated, 0));
        QTRY_COMPARE(relayed.size(), 1);
        process.stop();
        QVERIFY(finished.wait(5000));
        // Kept for comparison, since generated is cleared and filled anew for the restart.
        const QString firstLog = generated.parameterValue("log");

        // The log name is stamped to the millisecond. Without this pause a quick restart could
        // produce the same name as the first start.
        QTest::qWait(5);
        Parameters restartedWith;
        generated.clear();
        // Both arguments are filled by restart(): the process keeps the parameters and the log
        // pattern from start() and makes a new stamp from the pattern, not from the name already
        // used.
        QVERIFY(process.restart(restartedWith, generated));
        QCOMPARE(restartedWith, parameters);
        QTRY_COMPARE(relayed.size(), 2);
        process.stop();
        QVERIFY(finished.wait(5000));
        QVERIFY(folder.has("stopped.2"));
        const FakeChildFolder::Start second = folder.start(2);
        // Port and token are the same as for the first child, so the listener stays open across a
        // restart and the options do not pile up on the command line.
        QCOMPARE(second.arguments.mid(second.arguments.size() - 2),
                 (QStringList{"-taskstatusport", QString::number(process.taskStatusPort())}));
        QCOMPARE(second.token, folder.start(1).token);
        QVERIFY(generated.parameterValue("log") != firstLog);
        QCOMPARE(second.arguments.mid(0, 3), (QStringList{"-sendreceive", "-log", generated.parameterValue("log")}));
    }

    void childThatDoesNotStart()
    {
        ScheduleProcess process("{run}");
        QSignalSpy failed(&process, &ScheduleProcess::startFailed);
        QSignalSpy finished(&process, &ScheduleProcess::finished);
        Parameters generated;
        // A program that cannot be started makes start() return false and emits startFailed with
        // the run's id. There is no finished, so a caller must release whatever belongs to the run
        // on startFailed too.
        QVERIFY(!process.start("/nonexistent/quvautomation4", Parameters(), generated, 1000));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.at(0).at(0).toString(), QString("{run}"));
        QTest::qWait(100);
        QCOMPARE(finished.size(), 0);
    }

    // QProcess's destructor kills the child and waits for it, which emits started and finished
    // while this object's part is already gone: its handlers ran on a destroyed object and its
    // finished reached the pool from there.
    void destroyedWithItsChildSignalsNothing_data()
    {
        QTest::addColumn<bool>("running");
        QTest::newRow("child running") << true;
        QTest::newRow("child just forked") << false;
    }
    void destroyedWithItsChildSignalsNothing()
    {
        QFETCH(bool, running);
        FakeChildFolder folder;
        folder.set("runms", "30000");
        auto *process = new ScheduleProcess("{run}");
        int signalled = 0;
        connect(process, &ScheduleProcess::finished, this, [&] { ++signalled; });
        connect(process, &ScheduleProcess::started, this, [&] { ++signalled; });
        Parameters generated;
        QVERIFY(process->start(FakeChildFolder::program(), Parameters(), generated, 0));
        // started may already have been counted within start(). From here on only signals during
        // destruction are of interest.
        signalled = 0;
        if (running)
            QTRY_COMPARE(process->state(), QProcess::Running);
        // The pid has to be fetched while the object still exists, because it is needed after the
        // delete.
        const qint64 pid = process->childPid();
        delete process;
        QCOMPARE(signalled, 0);
        // Signal 0 sends nothing and only asks whether the process exists. An ended child that was
        // not reaped would still answer, so this shows both that it was killed and that it was
        // waited for.
        QVERIFY(::kill(pid_t(pid), 0) != 0);
    }

    // An executable file that exec refuses fails within the start, as a missing one does; a
    // child that never ran has no end and no limit.
    void childThatExecRefuses()
    {
        FakeChildFolder folder;
        const QString program = folder.refusedProgram();
        ScheduleProcess process("{run}");
        QSignalSpy started(&process, &ScheduleProcess::started);
        QSignalSpy failed(&process, &ScheduleProcess::startFailed);
        QSignalSpy finished(&process, &ScheduleProcess::finished);
        QSignalSpy terminated(&process, &ScheduleProcess::processTerminated);
        Parameters generated;
        // The 50 ms limit is there to be ignored: the wait of 150 ms below would reveal a limit
        // timer left running after the failed start.
        QVERIFY(!process.start(program, Parameters(), generated, 50));
        QCOMPARE(started.size(), 0);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.at(0).at(0).toString(), QString("{run}"));
        // No pid of the failed attempt may remain, since a later kill could otherwise hit an
        // unrelated process.
        QCOMPARE(process.childPid(), 0);
        QCOMPARE(process.state(), QProcess::NotRunning);
        QTest::qWait(150);
        QCOMPARE(finished.size(), 0);
        QCOMPARE(terminated.size(), 0);
    }

    // The daemon start ignores SIGCHLD, which makes the kernel drop every child's exit status;
    // the pool restarts and fills its rows by those statuses. An ended child is reaped either way.
    // (QProcess reaps through a SIGCHLD handler of its own, installed at its first start, which
    // the daemon's setting precedes; ignoring the signal here would take the handler away.)
    void exitCodeSurvivesAnIgnoredSigchld_data()
    {
        QTest::addColumn<bool>("ignored");
        QTest::newRow("SIGCHLD at its default") << false;
        QTest::newRow("SIGCHLD ignored") << true;
    }
    void exitCodeSurvivesAnIgnoredSigchld()
    {
        QFETCH(bool, ignored);
        if (ignored && qEnvironmentVariableIsSet("QUV_TEST_FORK_START"))
            QSKIP("QProcess's own SIGCHLD handler");
        FakeChildFolder folder;
        folder.set("exits", "3");
        // Saves the current handling of SIGCHLD, which is shared by the whole process and is put
        // back before the results are checked.
        struct sigaction before {};
        ::sigaction(SIGCHLD, nullptr, &before);
        if (ignored)
            ::signal(SIGCHLD, SIG_IGN);
        ScheduleProcess process("{run}");
        QSignalSpy finished(&process, &ScheduleProcess::finished);
        Parameters generated;
        // The results are kept in variables because a failing QVERIFY returns at once, which would
        // leave SIGCHLD ignored for the tests that follow.
        const bool ok = process.start(FakeChildFolder::program(), Parameters(), generated, 0);
        const bool ended = ok && finished.wait(5000);
        ::sigaction(SIGCHLD, &before, nullptr);
        QVERIFY(ended);
        QCOMPARE(finished.at(0).at(1).toInt(), 3);
        QCOMPARE(finished.at(0).at(2).value<QProcess::ExitStatus>(), QProcess::NormalExit);
        QCOMPARE(process.state(), QProcess::NotRunning);
        // The fifth argument of finished is the child's pid. It must no longer exist, so the child
        // was reaped even with the signal ignored.
        QVERIFY(::kill(pid_t(finished.at(0).at(4).toLongLong()), 0) != 0);
    }

    // The pool restarts a child from its finished; a wait for the child that ended must not go on
    // waiting for the next one.
    void waitEndsWithTheChildItWaitedFor()
    {
        FakeChildFolder folder;
        // Only the second start runs for 20 seconds. The first ends quickly, so a wait that moved
        // on to the second child would use up its 10 seconds.
        folder.set("runms.2", "20000");
        ScheduleProcess process("{run}");
        QSignalSpy finished(&process, &ScheduleProcess::finished);
        // Restarts from inside the finished handler, which means that the next child is already
        // running when waitForFinished() regains control.
        connect(&process, &ScheduleProcess::finished, this, [&process] {
            Parameters parameters;
            Parameters generated;
            process.restart(parameters, generated);
        });
        Parameters generated;
        QVERIFY(process.start(FakeChildFolder::program(), Parameters(), generated, 0));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(process.waitForFinished(10000));
        QVERIFY(clock.elapsed() < 10000);
        // One finished together with a running state shows that the wait returned for the first
        // child while the second was left alone.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(process.state(), QProcess::Running);
        // Without this the end of the killed child would trigger yet another restart, and the test
        // would leave a child behind.
        disconnect(&process, &ScheduleProcess::finished, this, nullptr);
        process.kill();
        QVERIFY(process.waitForFinished(5000));
    }

    // What the child finds besides its arguments: the service's folder unless one was set, and
    // SIGPIPE at its default even though the service ignores it for its sockets.
    void childsFolderAndSignals_data()
    {
        QTest::addColumn<bool>("ownFolder");
        QTest::newRow("the service's folder") << false;
        QTest::newRow("a folder of its own") << true;
    }
    void childsFolderAndSignals()
    {
        QFETCH(bool, ownFolder);
        FakeChildFolder folder;
        QTemporaryDir elsewhere;
        ::signal(SIGPIPE, SIG_IGN);
        // SIGPIPE was just set to ignored, and an ignored signal stays ignored across exec. The
        // start has to reset it, or the child would never be ended by writing to a closed pipe.
        ScheduleProcess process("{run}");
        if (ownFolder)
            process.setWorkingDirectory(elsewhere.path());
        QSignalSpy finished(&process, &ScheduleProcess::finished);
        Parameters generated;
        QVERIFY(process.start(FakeChildFolder::program(), Parameters(), generated, 0));
        QVERIFY(finished.wait(5000));
        const FakeChildFolder::Start start = folder.start(1);
        // Both paths are resolved first, since a temporary folder may be reached through a
        // symbolic link and then differ in spelling only.
        QCOMPARE(QFileInfo(start.folder).canonicalFilePath(),
                 QFileInfo(ownFolder ? elsewhere.path() : QDir::currentPath()).canonicalFilePath());
        QCOMPARE(start.sigpipe, QString("default"));
    }
};

// A QCoreApplication is enough here, as the tests need an event loop for sockets, timers and child
// processes but no display.
QTEST_GUILESS_MAIN(TestScheduleProcess)
#include "tst_process.moc"
