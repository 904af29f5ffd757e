#include "cscriptengine.h"
#include "cscriptmanager.h"
#include "json.h"
#include "quvscriptengine.h"
#include "scriptedapplicationinterface.h"
#include "scriptmanagertestkit.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkInterface>
#include <QPluginLoader>
#include <QProcess>
#include <QScriptEngine>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

using ScriptTestKit::FrontEnd;
using ScriptTestKit::MemoryLoader;
using ScriptTestKit::ThreadedResponder;
using ScriptTestKit::relayAnswer;

namespace {

// Host that permits projects from files, which the worker test needs for the descriptor made by
// writeProject(). It has no texts to offer.
class DiskProjectHost : public ScriptedApplicationInterface
{
public:
    QString textByKey(const QString &) const override { return QString(); }
    bool fileProjectsAllowed() const override { return true; }
};

// Stops one level above "generic", since Qt looks up "generic/scriptdebuggingplugin" relative to
// each library path.
QString pluginDir()
{
    return QuvTest::binaryDir() + QStringLiteral("/testplugins");
}

// A closed loopback port: listened on once, then let go.
quint16 closedPort()
{
    QTcpServer server;
    // Port 0 lets the system choose a free port. The server closes when the function returns,
    // after the port number has been read.
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// A front end, a relay that names it, and a manager that debugs through them.
struct DebugRig
{
    // Members are destroyed in reverse order, so the manager goes before the relay and the front
    // end it talks to.
    FrontEnd frontEnd;
    // Made only in start(), because its answer contains the front end's port, which is not known
    // until that one listens.
    std::unique_ptr<ThreadedResponder> relay;
    CScriptManager manager{nullptr};

    // Each step needs the port of the one before: front end, relay, manager. connectMsecs limits
    // the wait for the debugger's connection; tests with a silent debugger keep it at 100 or 300
    // so that they end soon.
    bool start(int connectMsecs)
    {
        if (!frontEnd.listen())
            return false;
        relay.reset(new ThreadedResponder(ThreadedResponder::Tcp, relayAnswer("127.0.0.1", frontEnd.port())));
        if (!relay->startListening())
            return false;
        manager.setScriptDebug(true, relay->port());
        manager.setScriptDebugTimeouts(2000, connectMsecs);
        return true;
    }
};

// "ran" shows that the script's text was evaluated, and answer(41) giving 42 shows that the
// function was called after that.
const char kScript[] = "var ran = true; function answer(x) { return x + 1; }";

} // namespace

// Runs under the script debugger: the relay handshake that names the front end, the test
// debugger plug-in connecting there, and every way the start can fail without holding the run.
class tst_ScriptDebugger : public QObject
{
    Q_OBJECT

private:
    QStringList m_libraryPaths;
    QTemporaryDir m_dir;

    // A debug run of a script; returns the function's result and how long it took.
    QVariant debugRun(CScriptManager &manager, bool *ok, qint64 *elapsed = nullptr)
    {
        QString error;
        QElapsedTimer timer;
        timer.start();
        // The call returns only when the function has run or the run has failed, so the timer
        // includes the handshake and the wait for the debugger.
        const QVariant result = manager.executeScript(QString(), QString::fromLatin1(kScript), "debugged",
                                                      QStringLiteral("answer"), {}, {41}, true, *ok, error);
        if (elapsed)
            *elapsed = timer.elapsed();
        return result;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Taken before init() first adds the plug-in directory, so these paths are the ones
        // without the test plug-in.
        m_libraryPaths = QCoreApplication::libraryPaths();
        // Without this check, the tests that expect a failing start could succeed merely because
        // the plug-in was never built.
        QVERIFY(QFile::exists(pluginDir() + QStringLiteral("/generic/libscriptdebuggingplugin.so")));
    }

    // QtTest calls this before each test and each data row. Resetting the paths first undoes what
    // a test changed, and a variable left set would alter the next run.
    void init()
    {
        QCoreApplication::setLibraryPaths(m_libraryPaths);
        QCoreApplication::addLibraryPath(pluginDir());
        qunsetenv("QUV_DEBUG_PORT");
        qunsetenv("QUV_TEST_DEBUGGER");
    }

    void cleanup() { init(); }

    void relayNamesFrontEnd_data()
    {
        QTest::addColumn<bool>("withHost");
        QTest::addColumn<bool>("portFromEnvironment");
        QTest::newRow("host and port") << true << false;
        QTest::newRow("no host field: local host") << false << false;
        QTest::newRow("relay port from QUV_DEBUG_PORT") << true << true;
    }

    void relayNamesFrontEnd()
    {
        QFETCH(bool, withHost);
        QFETCH(bool, portFromEnvironment);
        FrontEnd frontEnd;
        QVERIFY(frontEnd.listen());
        // The row without a host sends an empty name to the answer; the front end on this machine
        // must then still be found.
        ThreadedResponder relay(ThreadedResponder::Tcp, relayAnswer(withHost ? "127.0.0.1" : QByteArray(), frontEnd.port()));
        QVERIFY(relay.startListening());

        CScriptManager manager(nullptr);
        if (portFromEnvironment) {
            // Nothing listens on the port passed here, so the relay can be reached only if
            // QUV_DEBUG_PORT takes precedence over it.
            manager.setScriptDebug(true, closedPort());
            qputenv("QUV_DEBUG_PORT", QByteArray::number(relay.port()));
        } else {
            manager.setScriptDebug(true, relay.port());
        }
        QCOMPARE(manager.scriptDebug(), true);

        bool ok = false;
        QCOMPARE(debugRun(manager, &ok).toInt(), 42);
        QVERIFY(ok);

        // The handshake.
        QCOMPARE(relay.count(), 1);
        // The relay keeps the raw request, which is parsed here to check the fields one by one.
        const QHttpRequestHeader request(QString::fromUtf8(relay.requests().first().header));
        QCOMPARE(request.method(), QStringLiteral("POST"));
        QCOMPARE(request.path(), QStringLiteral("/"));
        QCOMPARE(request.value(QStringLiteral("DebuggerAction")), QStringLiteral("newDebugger"));
        QCOMPARE(request.value(QStringLiteral("DebuggerApplicationName")), QCoreApplication::applicationName());
        QCOMPARE(request.value(QStringLiteral("DebuggerPid")), QString::number(QCoreApplication::applicationPid()));
        // The keys come in the order sent, and that order is part of what is checked: action,
        // application name, process id.
        const QStringList keys = request.keys();
        QVERIFY(keys.indexOf(QStringLiteral("DebuggerAction")) < keys.indexOf(QStringLiteral("DebuggerApplicationName")));
        QVERIFY(keys.indexOf(QStringLiteral("DebuggerApplicationName")) < keys.indexOf(QStringLiteral("DebuggerPid")));

        // The script ran only once the debugger was there.
        QCOMPARE(frontEnd.connections(), 1);
        // The line arrives over a socket, so the check is repeated while events are processed. The
        // id is this process's own, as the plug-in runs inside it.
        QTRY_COMPARE(frontEnd.lines(), QList<QByteArray>{"attached " + QByteArray::number(QCoreApplication::applicationPid())});
        CScriptEngine *engine = manager.scriptEngines().first();
        QCOMPARE(engine->engine()->globalObject().property(QStringLiteral("ran")).toBool(), true);
    }

    void fallbackFrontEnd_data()
    {
        QTest::addColumn<int>("relayKind");  // 0 answers 404, 1 no relay at all
        QTest::newRow("relay answers 404") << 0;
        QTest::newRow("relay not reachable") << 1;
    }

    void fallbackFrontEnd()
    {
        QFETCH(int, relayKind);
        FrontEnd frontEnd;
        // The debugger is expected on this port when the relay gives no address. As the number is
        // fixed, the test can only be skipped if another program holds it.
        if (!frontEnd.listen(6678))
            QSKIP("port 6678 is taken on this machine");
        ThreadedResponder relay(ThreadedResponder::Tcp, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        QVERIFY(relay.startListening());
        CScriptManager manager(nullptr);
        // Both rows must end the same way: a relay that refuses and a relay that is not there lead
        // to the same fallback.
        manager.setScriptDebug(true, relayKind == 0 ? relay.port() : closedPort());
        bool ok = false;
        QCOMPARE(debugRun(manager, &ok).toInt(), 42);
        QVERIFY(ok);
        QCOMPARE(frontEnd.connections(), 1);
    }

    void defaultRelayPort()
    {
        // Port 0 and no environment: the relay is asked on 6677.
        ThreadedResponder relay(ThreadedResponder::Tcp, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        if (!relay.startListening(6677))
            QSKIP("port 6677 is taken on this machine");
        // With no debugger made, the run does not go on to a front end; only the question to the
        // relay matters here.
        qputenv("QUV_TEST_DEBUGGER", "none");
        CScriptManager manager(nullptr);
        QCOMPARE(manager.debugPort(), quint16(6677));
        manager.setScriptDebug(true, 0);
        bool ok = false;
        // The result is left aside, since the test is about where the request went.
        debugRun(manager, &ok);
        QCOMPARE(relay.count(), 1);
    }

    void debuggerDoesNotStart_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<bool>("plugin");
        QTest::addColumn<bool>("frontEndClosed");
        // The rows stop the start at successive points: loading the plug-in, creating the
        // debugger, waiting for its connection, and the connection being refused.
        QTest::newRow("plug-in missing") << QByteArray() << false << false;
        QTest::newRow("factory makes no debugger") << QByteArray("none") << true << false;
        QTest::newRow("debugger never connects") << QByteArray("silent") << true << false;
        QTest::newRow("front end refuses: debugger error") << QByteArray() << true << true;
    }

    void debuggerDoesNotStart()
    {
        QFETCH(QByteArray, mode);
        QFETCH(bool, plugin);
        QFETCH(bool, frontEndClosed);
        // init() has just added the plug-in directory; the saved paths take it away again.
        if (!plugin)
            QCoreApplication::setLibraryPaths(m_libraryPaths);
        if (!mode.isEmpty())
            qputenv("QUV_TEST_DEBUGGER", mode);
        FrontEnd frontEnd;
        QVERIFY(frontEnd.listen());
        ThreadedResponder relay(ThreadedResponder::Tcp,
                                relayAnswer("127.0.0.1", frontEndClosed ? closedPort() : frontEnd.port()));
        QVERIFY(relay.startListening());

        CScriptManager manager(nullptr);
        manager.setScriptDebug(true, relay.port());
        // The limits add up to 2.3 seconds, which leaves ample room below the 5 seconds allowed
        // for the whole run.
        manager.setScriptDebugTimeouts(2000, 300);
        bool ok = false;
        qint64 elapsed = 0;
        // The script runs without the debugger, and soon.
        QCOMPARE(debugRun(manager, &ok, &elapsed).toInt(), 42);
        QVERIFY(ok);
        QVERIFY2(elapsed < 5000, qPrintable(QString::number(elapsed)));
        QCOMPARE(frontEnd.connections(), 0);
        QCOMPARE(manager.scriptEngines().first()->engine()->globalObject().property(QStringLiteral("ran")).toBool(), true);
    }

    void lateConnectionDoesNotRunAgain()
    {
        // The debugger reports an error, then the connection: the run has gone on without it,
        // and the script's text must not run a second time when the connection arrives.
        qputenv("QUV_TEST_DEBUGGER", "errorfirst");
        DebugRig rig;
        QVERIFY(rig.start(5000));
        bool ok = false;
        QString error;
        // The text counts its own evaluations: "runs" is 1 after the first and would be 2 after
        // another in the same engine. A plain assignment would hide the repetition.
        const QVariant result = rig.manager.executeScript(QString(), QStringLiteral("var runs = (typeof runs == 'number' ? runs : 0) + 1;"
                                                                                   " function count() { return runs; }"),
                                                          "counted", QStringLiteral("count"), {}, {}, true, ok, error);
        QCOMPARE(result.toInt(), 1);
        QTRY_COMPARE(rig.frontEnd.connections(), 1);
        // Keeps events running a little after the connection, so that a second evaluation would
        // have time to happen before the counter is read.
        QTest::qWait(200);
        QCOMPARE(rig.manager.scriptEngines().first()->engine()->globalObject().property(QStringLiteral("runs")).toInt32(), 1);
    }

    void lateConnectionAfterEngineDeleted()
    {
        // The run went on without a debugger that did not connect in time, and its engine was
        // deleted since: the connection that still arrives must not reach for the engine.
        qputenv("QUV_TEST_DEBUGGER", "silent");
        DebugRig rig;
        QVERIFY(rig.start(100));
        bool ok = false;
        QCOMPARE(debugRun(rig.manager, &ok).toInt(), 42);
        QVERIFY(ok);

        // Loaders for the same library share one root object, so this reaches the instance that
        // made the manager's debugger.
        QPluginLoader plugin(QStringLiteral("generic/scriptdebuggingplugin"));
        QVERIFY(plugin.instance());
        QVERIFY(!plugin.instance()->children().isEmpty());
        // Debuggers are children of the plug-in instance, and the newest is last, so this is the
        // one from the run above.
        QObject *debugger = plugin.instance()->children().last();
        QVERIFY(qobject_cast<ScriptDebuggingInterface *>(debugger));

        rig.manager.destroyEngines();
        // The warning is required and not just tolerated: QtTest fails the test if no matching
        // message appears.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("engine of the debugger is gone")));
        // Raises the late connection by hand and by name, because the plug-in's class is not known
        // here.
        QVERIFY(QMetaObject::invokeMethod(debugger, "connected"));
        QCoreApplication::processEvents();
        QVERIFY(rig.manager.scriptEngines().isEmpty());
    }

    void engineDeletedDuringDebugRun()
    {
        // The host deletes its engines while a debug run waits for its debugger: the run ends
        // as failed instead of going on with the deleted engine.
        qputenv("QUV_TEST_DEBUGGER", "silent");
        DebugRig rig;
        QVERIFY(rig.start(300));
        // Fires as soon as the run processes events while waiting for its debugger, which puts the
        // deletion in the middle of executeScript().
        QTimer::singleShot(0, &rig.manager, [&rig]() { rig.manager.destroyEngines(); });
        // Starts as true so that the failure has to be reported actively.
        bool ok = true;
        QString error;
        const QVariant result = rig.manager.executeScript(QString(), QString::fromLatin1(kScript), "deleted",
                                                          QStringLiteral("answer"), {}, {41}, true, ok, error);
        QVERIFY(!result.isValid());
        QVERIFY(!ok);
        QCOMPARE(error, QStringLiteral("Script engine deleted during the debug run"));
        QVERIFY(rig.manager.scriptEngines().isEmpty());
    }

    void debugSwitchRoutesEngineLines()
    {
        CScriptManager manager(nullptr);
        // The engine is made before debugging is switched on, so the switch must also reach
        // engines that already exist.
        CScriptEngine *engine = manager.newEngine(QString(), new MemoryLoader(QStringLiteral("lines")));
        QTemporaryFile capture;
        QVERIFY(capture.open());
        // Standard error goes to the file while the engine writes its lines.
        std::fflush(stderr);
        // Keeps the real standard error for the way back. No check stands between the redirection
        // and its end, since a failing one returns at once and would leave the output in the file.
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(capture.handle(), STDERR_FILENO);
        // Emits the engine's log signals directly, so no script is needed to produce the lines.
        auto write = [engine](const QString &text) {
            emit engine->quvEngine()->logDebug(text);
            emit engine->quvEngine()->logWarning(text);
        };
        write(QStringLiteral("before"));
        manager.setScriptDebug(true, 0);
        // Switching on twice must not connect twice, or each line would be written two times; the
        // counts of 1 below depend on it.
        manager.setScriptDebug(true, 0);
        write(QStringLiteral("while on"));
        manager.setScriptDebug(false, 0);
        write(QStringLiteral("after"));
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);

        // The redirected descriptor shares its file position with this one, so reading has to go
        // back to the start.
        capture.seek(0);
        const QByteArray text = capture.readAll();
        QCOMPARE(text.count("[Debug] while on\n"), 1);
        QCOMPARE(text.count("[Warning] while on\n"), 1);
        QVERIFY(!text.contains("before"));
        QVERIFY(!text.contains("after"));
        QCOMPARE(manager.scriptDebug(), false);
    }

    void remoteFrontEndNeedsPermission()
    {
        QHostAddress own;
        // Takes the first IPv4 address besides loopback. Listening there makes the front end count
        // as remote although it is on the same machine.
        for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback()) {
                own = address;
                break;
            }
        }
        if (own.isNull())
            QSKIP("no address besides loopback on this machine");
        QTcpServer frontEnd;
        QVERIFY(frontEnd.listen(own, 0));
        ThreadedResponder relay(ThreadedResponder::Tcp, relayAnswer(own.toString().toLatin1(), frontEnd.serverPort()));
        QVERIFY(relay.startListening());

        // A new manager for each pass keeps the permission and the engines of one from affecting
        // the other.
        for (bool allowed : {false, true}) {
            CScriptManager manager(nullptr);
            manager.setScriptDebug(true, relay.port());
            manager.setScriptDebugTimeouts(2000, 2000);
            manager.setScriptDebugRemoteAllowed(allowed);
            bool ok = false;
            QCOMPARE(debugRun(manager, &ok).toInt(), 42);
            // The script gives 42 either way, so only the connection tells the passes apart. It
            // may already have been accepted while the run processed events, hence the look at
            // pending ones before waiting.
            QCOMPARE(frontEnd.hasPendingConnections() || frontEnd.waitForNewConnection(allowed ? 2000 : 0), allowed);
            while (QTcpSocket *socket = frontEnd.nextPendingConnection())
                delete socket;
        }
    }

    void resumedActivatesWindow()
    {
        DebugRig rig;
        QVERIFY(rig.start(5000));
        QSignalSpy activate(&rig.manager, &CScriptManager::activateWindow);
        bool ok = false;
        debugRun(rig.manager, &ok);
        // Sent when the run is already over: the debugger stays attached and still passes the
        // message on to the manager.
        rig.frontEnd.send("resume");
        QVERIFY(activate.wait(5000));
    }

    void projectRunsOnceConnected_data()
    {
        QTest::addColumn<bool>("connects");
        QTest::newRow("debugger connects") << true;
        QTest::newRow("debugger never connects") << false;
    }

    void projectRunsOnceConnected()
    {
        QFETCH(bool, connects);
        if (!connects)
            qputenv("QUV_TEST_DEBUGGER", "silent");
        DebugRig rig;
        QVERIFY(rig.start(300));
        QSignalSpy loaded(&rig.manager, &CScriptManager::debuggerScriptsLoaded);

        // Loading main.js sets "ran" to 0, and the start code then sets it to 2, so the value
        // shows whether start() was called.
        CScriptEngine *engine = rig.manager.loadScriptProject(
            (new MemoryLoader(QStringLiteral("debugged")))->addCode("main.js", "var ran = 0; function start() { ran = 2; }"),
            QStringLiteral("start();"), true, false, 0xffff);
        QVERIFY(engine);
        QCOMPARE(loaded.count(), connects ? 1 : 0);
        // Unlike executeScript(), a project's start code does not run when the debugger stays
        // away. The 0 says only that start() was not called, as an undefined value converts to 0
        // too.
        QCOMPARE(engine->engine()->globalObject().property(QStringLiteral("ran")).toInt32(), connects ? 2 : 0);
    }

    void pluginProjectThatThrowsUnderDebugger()
    {
        DebugRig rig;
        QVERIFY(rig.start(5000));
        QSignalSpy exceptions(&rig.manager, &CScriptManager::exception);
        QSignalSpy loaded(&rig.manager, &CScriptManager::debuggerScriptsLoaded);
        // No start code is passed: the error comes from createInstance(), which the manager calls
        // by itself.
        CScriptEngine *engine = rig.manager.loadScriptProject(
            (new MemoryLoader(QStringLiteral("plugin")))->addCode("main.js", "function createInstance() {\n  throw new Error('no instance');\n}"),
            QString(), true, true, 0);
        QVERIFY(engine);
        QCOMPARE(engine->engine()->property("bDebug").toBool(), true);
        QCOMPARE(exceptions.count(), 1);
        // The signal carries the project name, the line, the text of that line and the message.
        // The line is 2 because the throw follows the line break in the code above.
        QCOMPARE(exceptions.first().at(0).toString(), QStringLiteral("plugin"));
        QCOMPARE(exceptions.first().at(1).toInt(), 2);
        QCOMPARE(exceptions.first().at(2).toString().trimmed(), QStringLiteral("throw new Error('no instance');"));
        QCOMPARE(exceptions.first().at(3).toString(), QStringLiteral("Error: no instance"));
        // The scripts count as loaded although createInstance() threw.
        QCOMPARE(loaded.count(), 1);
    }

    void debuggedWorkerWithoutDebugger()
    {
        // The parent hears of a debugged worker run that could not get its debugger.
        QCoreApplication::setLibraryPaths(m_libraryPaths);
        // Plays the parent process at the other end of the worker's pipe and records what it is
        // sent.
        ThreadedResponder parent(ThreadedResponder::Local);
        QVERIFY(parent.startListening());
        ThreadedResponder relay(ThreadedResponder::Tcp, relayAnswer("127.0.0.1", closedPort()));
        QVERIFY(relay.startListening());
        const QString descriptor = writeProject();
        DiskProjectHost host;
        CScriptManager manager(&host);
        // Comes before debugging is switched on, so that only the worker run below asks for a
        // debugger.
        manager.runScriptProjectFromDisk(descriptor);
        manager.setScriptDebug(true, relay.port());
        manager.setWorkerMode(CScriptManager::WM_Function);
        // Must match the name attribute in the descriptor from writeProject().
        manager.setWorkerProject(QStringLiteral("disk"));
        manager.setWorkerFunction(QStringLiteral("f"));
        manager.setWorkerPipeName(parent.serverName());
        manager.loadWorkerProject();
        QCOMPARE(parent.count(), 1);
        const QHttpRequestHeader header(QString::fromUtf8(parent.requests().first().header));
        // The worker's failure travels as a request of type "exception", with the message under
        // "error" in its JSON body.
        QCOMPARE(header.value(QStringLiteral("WorkerRequestType")), QStringLiteral("exception"));
        QCOMPARE(JSon::read(parent.requests().first().body).toMap().value("error").toString(),
                 QStringLiteral("Script debugger not available"));
    }

    void disconnectEndsProcess()
    {
        FrontEnd frontEnd;
        QVERIFY(frontEnd.listen());
        ThreadedResponder relay(ThreadedResponder::Tcp, relayAnswer("127.0.0.1", frontEnd.port()));
        QVERIFY(relay.startListening());
        QProcess child;
        // Runs in a process of its own, because losing the front end ends the process and would
        // take the test with it.
        child.setProgram(QuvTest::binaryDir() + QStringLiteral("/tests/scriptdebug/scriptworkerhost"));
        child.setArguments({"-project", writeProject(), "-name", "disk", "-function", "f", "-debug",
                            QString::number(relay.port()), "-plugins", pluginDir(), "-stay"});
        child.start();
        QVERIFY(child.waitForStarted(10000));
        QTRY_COMPARE_WITH_TIMEOUT(frontEnd.connections(), 1, 20000);
        // The debugged worker ran and reported, and the process stays for its debugger.
        QByteArray out;
        // Output can arrive in pieces, so it is collected until the marker is complete; a single
        // read might hold only half of it.
        QTRY_VERIFY_WITH_TIMEOUT((out += child.readAllStandardOutput()).contains("WorkerRequestType: completed"), 20000);
        QVERIFY(out.endsWith("\"from disk\""));
        // The worker's job is done by now, so a process that is still there is waiting for its
        // debugger.
        QVERIFY(!child.waitForFinished(300));

        QElapsedTimer timer;
        timer.start();
        frontEnd.closeAll();
        QVERIFY(child.waitForFinished(10000));
        // The process must not vanish the moment the connection drops: it has to last at least 900
        // ms more, yet end within the 10 seconds above, and with a normal exit.
        QVERIFY2(timer.elapsed() >= 900, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
    }

private:
    // Writes a project named "disk" with one code file into the temporary directory and returns
    // the descriptor's path. Both files sit side by side because the descriptor names disk.js by a
    // relative path. Truncating lets several tests call this in turn and get the same content.
    QString writeProject()
    {
        const QString code = m_dir.filePath(QStringLiteral("disk.js"));
        QFile js(code);
        if (js.open(QIODevice::WriteOnly | QIODevice::Truncate))
            js.write("function f() { return 'from disk'; }");
        // Closing writes the buffered text out before the file is read elsewhere; the descriptor
        // is closed by its destructor on return.
        js.close();
        const QString path = m_dir.filePath(QStringLiteral("disk.xml"));
        QFile xml(path);
        if (xml.open(QIODevice::WriteOnly | QIODevice::Truncate))
            xml.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<Project version=\"2.0\" generation=\"zarn\" name=\"disk\" project_type=\"ClientScript\">"
                      "<Files><File path=\"disk.js\" type=\"code\" load_flag=\"1\"/></Files></Project>");
        return path;
    }
};

QTEST_MAIN(tst_ScriptDebugger)
#include "tst_scriptdebugger.moc"
