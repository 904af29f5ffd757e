/*
 * Runs script projects in worker mode and checks what comes back to the parent: results,
 * exceptions and posted messages. A test sets the worker's project, function, arguments and one
 * reporting channel on a CScriptManager, and only then calls loadWorkerProject(), which acts on
 * those settings. Over a local pipe the messages arrive as HTTP requests at a listening responder;
 * the later tests use a socket, a proxy client or standard output instead. Script files are
 * written to one temporary directory shared by the whole test object, while each test builds its
 * own manager and channel.
 */
#include "cscriptengine.h"
#include "cscriptmanager.h"
#include "httpproxyclient.h"
#include "httpsocket.h"
#include "json.h"
#include "quvscriptengine.h"
#include "scriptedapplicationinterface.h"
#include "scriptmanagerfixture.h"
#include "scriptmanagertestkit.h"
#include "scriptprojectentry.h"
#include "testsupport.h"

#include <QFile>
#include <QProcess>
#include <QScriptEngine>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using ScriptTestKit::ReceivedRequest;
using ScriptTestKit::ThreadedResponder;

namespace {

// A host that allows project files from disk and knows one stored row.
class WorkerHost : public ScriptedApplicationInterface
{
public:
    QString textByKey(const QString &) const override { return QString(); }
    bool fileProjectsAllowed() const override { return true; }
    bool fillEntry(CObjectLight *row, const QStringList &fields) override
    {
        // The lookup succeeds only when the manager asks by the name field alone and the names
        // match. Any other field list, another row type or an unset storedRow gives false, which
        // the manager sees as a row that does not exist.
        auto *entry = dynamic_cast<ScriptProjectEntry *>(row);
        if (!entry || fields != QStringList{QStringLiteral("name")} || !storedRow || entry->name() != storedRow->name())
            return false;
        *entry = *storedRow;
        return true;
    }
    void setProjectAuthorizations(const QString &owner, const QString &projectName, const QByteArray &,
                                  const QByteArray &stored) override
    {
        // Keeps owner, project name and the stored bytes as one list, so a test can compare the
        // whole hand-off at once. The third argument is dropped.
        authorizations.append({owner, projectName, QString::fromUtf8(stored)});
    }
    // Not owned: the test keeps the row alive while the manager may still look it up. Null means
    // that no project is stored.
    ScriptProjectEntry *storedRow = nullptr;
    QList<QStringList> authorizations;
};

// Records the answers handed to it and the thread they were sent in.
class RecordingProxyClient : public HttpProxyClient
{
public:
    bool sendResponse(const QHttpResponseHeader &header, const QByteArray &body) override
    {
        headers.append(header);
        bodies.append(body);
        // The thread is noted at the moment of the call, which is how proxyClient() proves that
        // the answer was delivered in the client's own thread and not in the manager's.
        threads.append(QThread::currentThread());
        return true;
    }
    QList<QHttpResponseHeader> headers;
    QList<QByteArray> bodies;
    QList<QThread *> threads;
};

// Global because a Qt message handler is a plain function and can carry no state of its own.
QStringList g_logLines;

void keepLogLine(QtMsgType, const QMessageLogContext &, const QString &text)
{
    g_logLines.append(text);
}

// Worker arguments given as text travel as base64 of the JSON, so the data rows encode their
// literals with this.
QString base64(const QByteArray &json)
{
    return QString::fromLatin1(json.toBase64());
}

} // namespace

// Worker mode: the arguments the parent hands over, the worker function's call and the
// messages that report back over each channel.
class tst_ScriptWorker : public QObject
{
    Q_OBJECT

private:
    // Shared by all tests of this object and removed with it. A second file of the same name
    // overwrites the first, so files that must exist side by side need different names.
    QTemporaryDir m_dir;

    QString writeFile(const QString &name, const QByteArray &content, QFile::Permissions permissions = QFile::Permissions())
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        // The helper returns a path, and QVERIFY can only return from a void function; a file that
        // cannot be written therefore ends the run with qFatal.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("cannot write %s", qPrintable(path));
        file.write(content);
        file.close();
        // Empty permissions leave the file with the system's defaults. Others are set after the
        // content is written and closed, so a mode without write access would not get in the way
        // of writing.
        if (permissions)
            file.setPermissions(permissions);
        return path;
    }

    // A worker over one code file of its own, reporting to the responder's local socket.
    void prepare(CScriptManager &manager, const QByteArray &code, const QString &function, const QString &pipe)
    {
        // Sets everything loadWorkerProject() needs except the arguments and the channels other
        // than the pipe. Callers add those afterwards and before loading.
        manager.setWorkerMode(CScriptManager::WM_Function);
        manager.setWorkerProject(QStringLiteral("run_files_from_disk"));
        // The file is named after the data row, or after the test function where there is no data
        // table, with spaces replaced: row "function missing" gives function_missing.js.
        manager.setWorkerFiles({writeFile(QStringLiteral("%1.js").arg(QTest::currentDataTag() ? QTest::currentDataTag()
                                                                                              : QTest::currentTestFunction()).replace(' ', '_'),
                                          code)});
        manager.setWorkerFunction(function);
        manager.setWorkerPipeName(pipe);
    }

    static QHttpRequestHeader headerOf(const ReceivedRequest &request)
    {
        // Only the header part is parsed; the body stays as raw bytes, so tests can compare it
        // exactly.
        return QHttpRequestHeader(QString::fromUtf8(request.header));
    }

private slots:
    // When this check fails, Qt Test skips the test functions, so none of them writes into a
    // directory that was never created.
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void arguments_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QVariantMap>("map");
        QTest::addColumn<QByteArray>("body");

        const QByteArray positional = "function f(a, b) { return [typeof a, a, b, arguments.length]; }";
        QTest::newRow("array gives positional arguments") << base64(R"([1,"a"])") << QVariantMap() << QByteArray(R"(["number",1,"a",2])");
        // The object lists b first, yet a receives 1 and b receives 2: the values are passed in
        // the order of the sorted keys, not in the order of the text.
        QTest::newRow("object gives its values in key order") << base64(R"({"b":2,"a":1})") << QVariantMap()
                                                              << QByteArray(R"(["number",1,2,2])");
        // The map leaves the positional arguments as they were: arguments.length is still 2. Its
        // key k becomes a property of args instead.
        QTest::newRow("map keys are added to the array") << base64(R"([1,"a"])") << QVariantMap{{"k", "v"}}
                                                         << QByteArray(R"(["number",1,"a",2])");
        // Without a text there is no array to take positions from, so f is called with no
        // arguments and both parameters are undefined, which the script turns into null for the
        // JSON body.
        QTest::newRow("map alone gives no positional arguments") << QString() << QVariantMap{{"k", "v"}}
                                                                 << QByteArray(R"(["undefined",null,null,0])");
        // The array is cut off after its comma. Parsing fails as a whole, so not even the 1
        // reaches the function.
        QTest::newRow("text that is no JSON removes args") << base64("[1,") << QVariantMap()
                                                           << QByteArray(R"(["undefined",null,null,0])");
        // Data is data: a text that would be code is never run.
        QTest::newRow("script text is not evaluated") << base64("marker = 1; [2]") << QVariantMap()
                                                      << QByteArray(R"(["undefined",null,null,0])");
    }

    void arguments()
    {
        QFETCH(QString, text);
        QFETCH(QVariantMap, map);
        QFETCH(QByteArray, body);

        ThreadedResponder parent(ThreadedResponder::Local);
        // The responder has to listen before the manager is prepared, because its server name is
        // what the worker gets as its pipe name.
        QVERIFY(parent.startListening());
        CScriptManager manager(nullptr);
        // The script checks two things itself: marker set means that the argument text was
        // evaluated, and an args.k other than 'v' means that the map arrived altered. Either one
        // throws, so an exception comes back in place of the expected "completed" message.
        prepare(manager,
                "var marker = 0;\n"
                "function f(a, b) { if (marker) throw new Error('evaluated');\n"
                "  var r = [typeof a, a === undefined ? null : a, b === undefined ? null : b, arguments.length];\n"
                "  if (typeof args != 'undefined' && args.k !== undefined && args.k != 'v') throw new Error('k');\n"
                "  return r; }",
                QStringLiteral("f"), parent.serverName());
        manager.setWorkerArguments(text);
        // Both overloads are called in every row, the text first. In the rows with an empty map
        // this also shows that adding nothing leaves the arguments from the text intact.
        manager.setWorkerArguments(map);
        manager.loadWorkerProject();

        // Read straight after the load without running an event loop: the message must have been
        // delivered by the time loadWorkerProject() returns.
        QCOMPARE(parent.count(), 1);
        const ReceivedRequest request = parent.requests().first();
        const QHttpRequestHeader header = headerOf(request);
        QCOMPARE(header.method(), QStringLiteral("POST"));
        QCOMPARE(header.path(), QStringLiteral("/"));
        QCOMPARE(header.value(QStringLiteral("WorkerRequestType")), QStringLiteral("completed"));
        // A "completed" message carries no ContentType header, unlike the exception and script
        // messages checked further down.
        QVERIFY(!header.hasKey(QStringLiteral("ContentType")));
        QCOMPARE(int(header.contentLength()), request.body.size());
        QCOMPARE(request.body, body);
    }

    void argumentsFile_data()
    {
        QTest::addColumn<int>("permissions");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("file of this user") << int(QFile::ReadOwner | QFile::WriteOwner) << QByteArray(R"([5,"x"])");
        // Code that anyone could have changed does not run in the worker.
        QTest::newRow("file writable by others") << int(QFile::ReadOwner | QFile::WriteOwner | QFile::WriteOther)
                                                 << QByteArray("[null,null]");
    }

    void argumentsFile()
    {
        QFETCH(int, permissions);
        QFETCH(QByteArray, body);
        ThreadedResponder parent(ThreadedResponder::Local);
        QVERIFY(parent.startListening());
        CScriptManager manager(nullptr);
        prepare(manager, "function f(a, b) { return [a === undefined ? null : a, b === undefined ? null : b]; }",
                QStringLiteral("f"), parent.serverName());
        // The explicit length of 24 is 16 bytes of script, a zero byte and the 7 letters of
        // "ignored". It is needed because a plain literal would end at the zero byte, and the test
        // wants the tail in the file to show that it does not disturb the result.
        manager.setWorkerArgumentsFile(writeFile(QStringLiteral("args-%1.js").arg(int(permissions)),
                                                 QByteArray("args = [5, 'x'];\0ignored", 24),
                                                 QFile::Permissions(permissions)));
        manager.loadWorkerProject();
        QCOMPARE(parent.count(), 1);
        // The refused file does not stop the run: f is still called, only without arguments, and
        // reports [null,null].
        QCOMPARE(parent.requests().first().body, body);
    }

    void failures_data()
    {
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<QString>("function");
        QTest::addColumn<int>("exposure");  // 0 none, 1 exposed, 2 exposed and public
        QTest::addColumn<bool>("runOnlyExposed");
        QTest::addColumn<bool>("needPublic");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("error");

        const QByteArray code = "function f() { return 'done'; }";
        QTest::newRow("function missing") << code << "nope" << 0 << false << false << "exception"
                                          << "Worker function not found: nope";
        // A global of the right name is not enough. Since g holds a number, it is reported just
        // like a missing function.
        QTest::newRow("not a function") << QByteArray("var g = 1;") << "g" << 0 << false << false << "exception"
                                        << "Worker function not found: g";
        QTest::newRow("nothing exposed") << code << "f" << 0 << true << false << "exception" << "Worker function not exposed: f";
        QTest::newRow("exposed") << code << "f" << 1 << true << false << "completed" << QString();
        QTest::newRow("exposed, public needed") << code << "f" << 1 << true << true << "exception"
                                                << "Worker function not exposed: f";
        QTest::newRow("exposed public") << code << "f" << 2 << true << true << "completed" << QString();
        // needPublic counts only together with runOnlyExposed. With the latter false, an unexposed
        // function runs although public was asked for.
        QTest::newRow("exposure not asked for") << code << "f" << 0 << false << true << "completed" << QString();
    }

    void failures()
    {
        QFETCH(QByteArray, code);
        QFETCH(QString, function);
        QFETCH(int, exposure);
        QFETCH(bool, runOnlyExposed);
        QFETCH(bool, needPublic);
        QFETCH(QString, type);
        QFETCH(QString, error);

        ThreadedResponder parent(ThreadedResponder::Local);
        QVERIFY(parent.startListening());
        CScriptManager manager(nullptr);
        prepare(manager, code, function, parent.serverName());
        // The host exposes the project's function once the project has run, under the
        // worker project's name; another function of the same name elsewhere does not count.
        connect(&manager, &CScriptManager::newEngineCreated, this, [&](CScriptEngine *engine) {
            // f does not exist before the project's code has run, so the exposing waits for
            // executed. It still comes in time, because the worker checks for exposure after that
            // signal.
            connect(engine, &CScriptEngine::executed, this, [&manager, engine, exposure]() {
                QScriptEngine *script = engine->engine();
                // This decoy is exposed as public in every row and has the same name, but it is a
                // different function object. The row "nothing exposed" would complete if the check
                // went by name alone.
                manager.exposeRPCFunction(QStringLiteral("run_files_from_disk"), script->evaluate("(function f() {})"), true);
                // Exposure 0 leaves only the decoy, 1 exposes the real f without the public mark,
                // and 2 makes it public.
                if (exposure)
                    manager.exposeRPCFunction(QStringLiteral("run_files_from_disk"),
                                              script->globalObject().property(QStringLiteral("f")), exposure == 2);
            });
        });
        manager.loadWorkerProject(runOnlyExposed, needPublic);

        QCOMPARE(parent.count(), 1);
        const ReceivedRequest request = parent.requests().first();
        const QHttpRequestHeader header = headerOf(request);
        QCOMPARE(header.value(QStringLiteral("WorkerRequestType")), type);
        if (type == QLatin1String("completed")) {
            QCOMPARE(request.body, QByteArray("\"done\""));
            return;
        }
        QCOMPARE(header.value(QStringLiteral("ContentType")), QStringLiteral("application/json"));
        // These errors are raised by the manager and not by script code, so there is no position
        // to report: line is 0 and both the source line and the backtrace are empty. The whole map
        // is compared, so an additional key would fail too.
        const QVariantMap expected{{"line", 0}, {"line_string", QString()}, {"error", error}, {"backtrace", QVariantList()}};
        QCOMPARE(JSon::read(request.body).toMap(), expected);
    }

    void functionThrows()
    {
        ThreadedResponder parent(ThreadedResponder::Local);
        QVERIFY(parent.startListening());
        CScriptManager manager(nullptr);
        // The line breaks matter: the throw stands on the third line of the file, and the reported
        // line number must count from 1 within that file.
        prepare(manager, "function f() {\n  var x = 1;\n  throw new Error('worker failed');\n}", QStringLiteral("f"),
                parent.serverName());
        manager.loadWorkerProject();
        QCOMPARE(parent.count(), 1);
        const QVariantMap body = JSon::read(parent.requests().first().body).toMap();
        QCOMPARE(headerOf(parent.requests().first()).value(QStringLiteral("WorkerRequestType")), QStringLiteral("exception"));
        QCOMPARE(body.value("line").toInt(), 3);
        // Trimmed because the source line is reported with the indentation it has in the file.
        QCOMPARE(body.value("line_string").toString().trimmed(), QStringLiteral("throw new Error('worker failed');"));
        QCOMPARE(body.value("error").toString(), QStringLiteral("Error: worker failed"));
        QVERIFY(!body.value("backtrace").toList().isEmpty());
    }

    void scriptMessagesReachParent()
    {
        ThreadedResponder parent(ThreadedResponder::Local);
        QVERIFY(parent.startListening());
        CScriptManager manager(nullptr);
        // The first message is posted while the file itself runs, the second from inside the
        // worker function. Both must come before "completed", which is sent after f has returned.
        prepare(manager, "postMessage({step: 1});\nfunction f() { postMessage('half'); return 2; }", QStringLiteral("f"),
                parent.serverName());
        manager.loadWorkerProject();
        const QList<ReceivedRequest> requests = parent.requests();
        QCOMPARE(requests.size(), 3);
        QStringList types;
        for (const ReceivedRequest &request : requests)
            types << headerOf(request).value(QStringLiteral("WorkerRequestType"));
        QCOMPARE(types, (QStringList{"message", "message", "completed"}));
        QCOMPARE(headerOf(requests.at(0)).value(QStringLiteral("ContentType")), QStringLiteral("application/json"));
        QCOMPARE(requests.at(0).body, QByteArray(R"({"step":1})"));
        // A posted string arrives as JSON, so the quotes are part of the body.
        QCOMPARE(requests.at(1).body, QByteArray("\"half\""));
        QCOMPARE(requests.at(2).body, QByteArray("2"));
    }

    void mainFunction_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("function mode") << int(CScriptManager::WM_Function) << QByteArray("false");
        QTest::newRow("main function mode") << int(CScriptManager::WM_MainFunction) << QByteArray("true");
    }

    void mainFunction()
    {
        QFETCH(int, mode);
        QFETCH(QByteArray, body);
        ThreadedResponder parent(ThreadedResponder::Local);
        QVERIFY(parent.startListening());
        // Written under the name that the descriptor refers to, in the same directory, because the
        // descriptor gives a relative path. The function f only reports whether start() has run
        // before it.
        writeFile(QStringLiteral("disk.js"), "var mainRan = false;\nfunction start() { mainRan = true; }\nfunction f() { return mainRan; }");
        const QString descriptor = writeFile(
            QStringLiteral("disk.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Project version=\"2.0\" generation=\"zarn\" name=\"disk\" project_type=\"ClientScript\" main_function=\"start();\">"
            "<Files><File path=\"disk.js\" type=\"code\" load_flag=\"1\"/></Files></Project>");
        WorkerHost host;
        CScriptManager manager(&host);
        // Makes the project known to the manager under the name in its descriptor, "disk", which
        // setWorkerProject() then refers to. The host must allow file projects for this.
        manager.runScriptProjectFromDisk(descriptor);
        manager.setWorkerMode(CScriptManager::WorkerMode(mode));
        manager.setWorkerProject(QStringLiteral("disk"));
        manager.setWorkerFunction(QStringLiteral("f"));
        manager.setWorkerPipeName(parent.serverName());
        manager.loadWorkerProject();
        // A count of 1 also shows that running the project from disk beforehand sent nothing to
        // the parent.
        QCOMPARE(parent.count(), 1);
        QCOMPARE(parent.requests().first().body, body);
    }

    void storedProject_data()
    {
        QTest::addColumn<bool>("withHost");
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("messages");
        QTest::newRow("no application interface") << false << 0 << 1;
        // The value -1 is no real flag value but tells the test to leave the host without a row.
        QTest::newRow("row not found") << true << -1 << 1;
        // A row that exists but is not active is skipped silently, with no message and no engine,
        // whereas a missing row is reported to the parent.
        QTest::newRow("row not active") << true << 0 << 0;
    }

    void storedProject()
    {
        QFETCH(bool, withHost);
        QFETCH(int, flags);
        QFETCH(int, messages);
        ThreadedResponder parent(ThreadedResponder::Local);
        QVERIFY(parent.startListening());
        WorkerHost host;
        ScriptProjectEntry row;
        row.set_name(QStringLiteral("stored"));
        // Keeps the marker -1 from being stored as flags; the row is not handed to the host in
        // that case anyway.
        row.set_flags(qMax(flags, 0));
        if (flags >= 0)
            host.storedRow = &row;
        CScriptManager manager(withHost ? &host : nullptr);
        manager.setWorkerMode(CScriptManager::WM_Function);
        manager.setWorkerProject(QStringLiteral("stored"));
        manager.setWorkerFunction(QStringLiteral("f"));
        manager.setWorkerPipeName(parent.serverName());
        manager.loadWorkerProject();
        QCOMPARE(parent.count(), messages);
        // Holds for all three rows: a project that cannot be loaded must not leave an engine
        // behind.
        QVERIFY(manager.scriptEngines().isEmpty());
        if (messages)
            QCOMPARE(JSon::read(parent.requests().first().body).toMap().value("error").toString(),
                     QStringLiteral("Project not found: stored"));
    }

    void storedProjectRuns_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("context");
        QTest::addColumn<QByteArray>("body");
        // Context 0 hands 0xffff on: every code file runs, and only the default main function
        // fits (no main function is declared for exactly those flags).
        const int function = CScriptManager::WM_Function;
        const int main = CScriptManager::WM_MainFunction;
        QTest::newRow("function mode") << function << 0 << QByteArray(R"(["1 2 8 16 32 ","","blue"])");
        QTest::newRow("main function mode") << main << 0 << QByteArray(R"(["1 2 8 16 32 ","default","blue"])");
        // The context gives the run's load flag.
        QTest::newRow("client") << main << 1 << QByteArray(R"(["1 ","main1","blue"])");
        QTest::newRow("automation") << main << 2 << QByteArray(R"(["2 ","main2","blue"])");
        // Context 3 selects stored projects as a client does, but its worker runs get flag 4.
        QTest::newRow("context 3") << main << 3 << QByteArray(R"(["","default","blue"])");
        QTest::newRow("context 4") << main << 4 << QByteArray(R"(["8 ","main8","blue"])");
        QTest::newRow("context 5") << main << 5 << QByteArray(R"(["16 ","main16","blue"])");
        QTest::newRow("context 6") << main << 6 << QByteArray(R"(["32 ","main32","blue"])");
        QTest::newRow("unknown context") << main << 7 << QByteArray(R"(["1 2 8 16 32 ","default","blue"])");
        QTest::newRow("negative context") << main << -1 << QByteArray(R"(["1 2 8 16 32 ","default","blue"])");
    }

    void storedProjectRuns()
    {
        QFETCH(int, mode);
        QFETCH(int, context);
        QFETCH(QByteArray, body);
        ThreadedResponder parent(ThreadedResponder::Local);
        QVERIFY(parent.startListening());
        ScriptManagerFixture::Project project;
        // Replaces the fixture's plug-in code. It goes into init.js, which is selected for every
        // load flag, so f exists even in the context 3 row, where no numbered file runs.
        project.extraCode = "function f() { return [ran, mainRan, projectSettings().colour]; }";
        // The row is a copy with the archive already packed, so the project's code has to be set
        // before this call. The authorizations are added by hand, because row() does not fill
        // them.
        ScriptProjectEntry row = project.row(1, 0xffff);
        row.set_authorizations("stored rights");
        WorkerHost host;
        host.storedRow = &row;
        CScriptManager manager(&host);
        manager.setScriptContext(CScriptManager::ScriptContex(context));
        manager.setWorkerMode(CScriptManager::WorkerMode(mode));
        manager.setWorkerProject(project.name);
        manager.setWorkerFunction(QStringLiteral("f"));
        manager.setWorkerPipeName(parent.serverName());
        manager.loadWorkerProject();
        QCOMPARE(parent.count(), 1);
        QCOMPARE(parent.requests().first().body, body);
        // Exactly one hand-off is expected, with the row's owner, its name and the bytes stored in
        // it.
        QCOMPARE(host.authorizations, (QList<QStringList>{{"c1", project.name, "stored rights"}}));
        QCOMPARE(manager.scriptEngines().size(), 1);
        // The engine takes its company from the owner of the row, not from the manager.
        QCOMPARE(manager.scriptEngines().first()->quvEngine()->companyId(), QStringLiteral("c1"));
    }

    void argumentsStayOutOfTheLog()
    {
        ThreadedResponder parent(ThreadedResponder::Local);
        QVERIFY(parent.startListening());
        CScriptManager manager(nullptr);
        prepare(manager, "function f(user, password) { return password.length + args.token.length; }", QStringLiteral("f"),
                parent.serverName());
        // The password reaches the function as the second positional argument and the token
        // through args. Their lengths, 9 and 10, add up to the 19 expected below, which proves
        // that the values arrived without printing them.
        manager.setWorkerArguments(base64(R"(["admin","pw-s3cret"])"));
        manager.setWorkerArguments(QVariantMap{{"token", "tok-s3cret"}});
        g_logLines.clear();
        // The handler is replaced only around the load and restored before the first check, so a
        // failing check cannot leave it installed for later tests.
        const QtMessageHandler previous = qInstallMessageHandler(keepLogLine);
        manager.loadWorkerProject();
        qInstallMessageHandler(previous);
        QCOMPARE(parent.count(), 1);
        QCOMPARE(parent.requests().first().body, QByteArray("19"));
        // Without at least one captured line the loop below would pass without having checked
        // anything.
        QVERIFY(!g_logLines.isEmpty());
        for (const QString &line : qAsConst(g_logLines))
            QVERIFY2(!line.contains(QLatin1String("s3cret")), qPrintable(line));
    }

    void emptyWorkerProjectDoesNothing()
    {
        ThreadedResponder parent(ThreadedResponder::Local);
        QVERIFY(parent.startListening());
        CScriptManager manager(nullptr);
        // Function and pipe are set on purpose: the missing project name alone must keep the
        // worker from starting an engine or sending a message.
        manager.setWorkerFunction(QStringLiteral("f"));
        manager.setWorkerPipeName(parent.serverName());
        manager.loadWorkerProject();
        QVERIFY(manager.scriptEngines().isEmpty());
        QCOMPARE(parent.count(), 0);
    }

    void messageSocket_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("answering side sends a response") << int(HttpSocket::ModeServer);
        QTest::newRow("asking side sends a request") << int(HttpSocket::ModeClient);
    }

    void messageSocket()
    {
        QFETCH(int, mode);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QTcpSocket parentEnd;
        HttpSocket *socket = nullptr;
        QTcpSocket *accepted = nullptr;
        // The mode decides who opens the connection and therefore which end the test reads from:
        // its own parentEnd in server mode, the accepted connection in client mode.
        if (mode == HttpSocket::ModeServer) {
            // The worker answers on a connection the parent opened.
            parentEnd.connectToHost(QHostAddress::LocalHost, server.serverPort());
            QVERIFY(server.waitForNewConnection(5000));
            socket = new HttpSocket(server.nextPendingConnection(), HttpSocket::ModeServer, this);
            socket->setKeepAlive(HttpSocket::KeepAliveOpen);
            QVERIFY(parentEnd.waitForConnected(5000));
        } else {
            socket = new HttpSocket(HttpSocket::ModeClient, HttpSocket::ConnectionTcp, this);
            QVERIFY(socket->connectToHostAndWait(QStringLiteral("127.0.0.1"), server.serverPort(), 5000));
            QVERIFY(server.waitForNewConnection(5000));
            accepted = server.nextPendingConnection();
        }
        QTcpSocket *reader = accepted ? accepted : &parentEnd;

        CScriptManager manager(nullptr);
        // The pipe name is left empty, so the message socket is the channel that the answer has to
        // take.
        prepare(manager, "function f() { return 'via socket'; }", QStringLiteral("f"), QString());
        manager.setWorkerMessageSocket(socket);
        manager.loadWorkerProject();

        QByteArray received;
        // The reply may come in several pieces and readAll() empties the buffer, so each attempt
        // appends to what was already read.
        QTRY_VERIFY_WITH_TIMEOUT((received += reader->readAll()).contains("\"via socket\""), 5000);
        // The same "completed" message goes out as an HTTP response on an answering socket and as
        // a POST request on an asking one.
        if (mode == HttpSocket::ModeServer)
            QVERIFY2(received.startsWith("HTTP/1.1 200 OK\r\n"), received.constData());
        else
            QVERIFY2(received.startsWith("POST / HTTP/1.1\r\n"), received.constData());
        QVERIFY(received.contains("WorkerRequestType: completed\r\n"));
        delete socket;
    }

    void proxyClient_data()
    {
        QTest::addColumn<bool>("otherThread");
        QTest::newRow("same thread") << false;
        QTest::newRow("client in another thread") << true;
    }

    void proxyClient()
    {
        QFETCH(bool, otherThread);
        QThread thread;
        RecordingProxyClient client;
        // The worker copies this property of the client into the RequestId header of its answer,
        // which lets the receiver match the answer to its request. It is set while the client
        // still belongs to this thread.
        client.setProperty("RequestId", QStringLiteral("req-7"));
        if (otherThread) {
            client.moveToThread(&thread);
            thread.start();
        }
        CScriptManager manager(nullptr);
        // A pipe name is given as well, to show that the proxy client is preferred: the answer
        // arrives there although nobody listens on that pipe.
        prepare(manager, "function f() { return 7; }", QStringLiteral("f"), QStringLiteral("never-used-pipe"));
        manager.setWorkerProxyClient(&client);
        manager.loadWorkerProject();
        // With the client in another thread the answer may arrive after loadWorkerProject() has
        // returned, so the test waits for it.
        QTRY_COMPARE_WITH_TIMEOUT(client.headers.size(), 1, 5000);
        // Ends the thread before the recorded answer is examined. In the "same thread" row it was
        // never started, and both calls return at once.
        thread.quit();
        thread.wait();
        const QHttpResponseHeader header = client.headers.first();
        QCOMPARE(header.statusCode(), 200);
        QCOMPARE(header.reasonPhrase(), QStringLiteral("OK"));
        QCOMPARE(header.value(QStringLiteral("WorkerRequestType")), QStringLiteral("completed"));
        QCOMPARE(header.value(QStringLiteral("RequestId")), QStringLiteral("req-7"));
        QCOMPARE(client.bodies.first(), QByteArray("7"));
        QCOMPARE(client.threads.first(), otherThread ? &thread : QThread::currentThread());
    }

    void pipeWithoutParentIsBounded()
    {
        // Nobody listens on the pipe: the message is lost, the run ends without waiting long.
        CScriptManager manager(nullptr);
        prepare(manager, "function f() { return 1; }", QStringLiteral("f"), QStringLiteral("quv-test-nobody-listens"));
        QElapsedTimer timer;
        timer.start();
        manager.loadWorkerProject();
        // The limit leaves room for starting an engine and for a short connection attempt, but not
        // for a long timeout.
        QVERIFY(timer.elapsed() < 3000);
    }

    void standardOutputWithoutChannel()
    {
        const QString code = writeFile(QStringLiteral("stdout.js"), "function f(a, b) { return [a, b]; }");
        QProcess child;
        // Runs in a process of its own because the message goes to standard output, which the test
        // has to read in full.
        child.setProgram(QuvTest::binaryDir() + QStringLiteral("/tests/scriptdebug/scriptworkerhost"));
        child.setArguments({"-function", "f", "-args", base64(R"([1,"a"])"), "-file", code});
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start();
        QVERIFY2(child.waitForFinished(30000), qPrintable(child.errorString()));
        QCOMPARE(child.exitCode(), 0);
        const QByteArray out = child.readAllStandardOutput();
        // The comparison is exact, so nothing else may be printed to standard output. The length 7
        // is the size of [1,"a"].
        QCOMPARE(out, QByteArray("POST / HTTP/1.1\r\nWorkerRequestType: completed\r\nContent-Length: 7\r\n\r\n[1,\"a\"]"));
    }
};

QTEST_MAIN(tst_ScriptWorker)
#include "tst_scriptworker.moc"
