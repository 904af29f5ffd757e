// Worker mode: one project run on behalf of a parent process, its worker function called with
// the arguments the parent handed over, and the outcome reported back as worker messages.

#include "cscriptmanager.h"

#include "cscriptengine.h"
#include "fileio.h"
#include "httpclient.h"
#include "httpproxyclient.h"
#include "httpsocket.h"
#include "json.h"
#include "quvscriptengine.h"
#include "scriptedapplicationinterface.h"
#include "scriptjson.h"
#include "scriptproject.h"
#include "scriptprojectentry.h"
#include "scriptprojectfile.h"
#include "scriptprojectfileloader.h"
#include "scriptprojectziploader.h"

#include <QDebug>
#include <QEventLoop>
#include <QFileInfo>
#include <QPointer>
#include <QScriptEngine>
#include <QThread>

#include <unistd.h>

namespace {

// A reserved project name. With it, loadWorkerProject builds the project from the paths given to
// setWorkerFiles instead of looking up a stored one.
const char kRunFilesFromDisk[] = "run_files_from_disk";

// The arguments file is script code that runs with the project's rights, so it is taken only
// from where the parent process could have put it: a file of this process's user (or root)
// that nobody else may change.
bool trustedArgumentsFile(const QString &path, QString *why)
{
    const QFileInfo info(path);
    // Rejects missing paths as well as directories and other things that are not regular files.
    // The reason in *why is set only when the answer is false.
    if (!info.exists() || !info.isFile()) {
        *why = QStringLiteral("not a file");
        return false;
    }
    const uint owner = info.ownerId();
    // Compares with the effective user id, which decides the process's file access. With effective
    // id 1000, files owned by 1000 or 0 go on to the next check, and a file owned by 1001 is
    // refused.
    if (owner != uint(::geteuid()) && owner != 0) {
        *why = QStringLiteral("owned by another user");
        return false;
    }
    // Two separate tests, because permission() with both flags combined would be true only if both
    // were set. Mode 0644 passes, while 0664 and 0646 are refused; whether others may read the
    // file is not considered.
    if (info.permission(QFileDevice::WriteGroup) || info.permission(QFileDevice::WriteOther)) {
        *why = QStringLiteral("writable by others");
        return false;
    }
    return true;
}

// Writes the whole buffer to a file descriptor. On an error other than an interruption it gives up
// silently, so the caller can't tell whether everything was written.
void writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        // write() may accept fewer bytes than offered. If 4 of 10 bytes are taken, the pointer
        // moves on by 4 and the loop offers the remaining 6.
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same bytes are
            // tried again.
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        left -= n;
    }
}

// The hand-off signals carry the headers across threads, queued.
void registerHeaderTypes()
{
    // A queued connection has to copy its arguments into an event and can do so only for types
    // registered under the names used in the signal. Registering them again does no harm.
    qRegisterMetaType<QHttpRequestHeader>("QHttpRequestHeader");
    qRegisterMetaType<QHttpResponseHeader>("QHttpResponseHeader");
}

// Logs a pending exception and clears it. Without the clearing, a mistake in the arguments could
// later be taken for a failure of the worker function, because execWorkerMainFunction checks the
// same flag.
void warnException(QScriptEngine *engine, const char *what)
{
    if (!engine->hasUncaughtException())
        return;
    qWarning().noquote() << what << engine->uncaughtException().toString()
                         << ", line=" << engine->uncaughtExceptionLineNumber();
    engine->clearExceptions();
}

// The global `args` from the three sources, in order: the Base64 JSON text (read as data only),
// the arguments file (script code from the parent), and the named arguments.
void fillWorkerArguments(QScriptEngine *engine, const QString &argumentsText,
                         const QString &argumentsFile, const QMap<QString, QVariant> &argumentsMap)
{
    QScriptValue global = engine->globalObject();
    const QString argsName = QStringLiteral("args");

    if (!argumentsText.isEmpty()) {
        bool ok = false;
        // The text goes through the JSON reader and is not evaluated, so it can supply values but
        // can't run code.
        const QVariant parsed = JSon::read(QByteArray::fromBase64(argumentsText.toLatin1()), &ok);
        // Stays invalid when the text is neither a JSON list nor an object. Setting an invalid
        // value removes the global property, so the later sources then start without any args.
        QScriptValue args;
        if (ok && parsed.type() == QVariant::List) {
            const QVariantList list = parsed.toList();
            args = engine->newArray(uint(list.size()));
            for (int i = 0; i < list.size(); ++i)
                args.setProperty(quint32(i), engine->toScriptValue(list.at(i)));
        } else if (ok && parsed.type() == QVariant::Map) {
            // Only the values of a JSON object are kept, in the sorted key order of QMap; the keys
            // are dropped. {"b":2,"a":1} becomes the array [1, 2].
            const QVariantMap map = parsed.toMap();
            args = engine->newArray(uint(map.size()));
            quint32 i = 0;
            for (auto it = map.constBegin(); it != map.constEnd(); ++it, ++i)
                args.setProperty(i, engine->toScriptValue(it.value()));
        }
        global.setProperty(argsName, args, global.propertyFlags(argsName));
        warnException(engine, "CScriptManager::loadWorkerProject(): failed to evaluate arguments ");
    }

    if (!argumentsFile.isEmpty()) {
        qDebug().noquote() << "CScriptManager::loadWorkerProject(): m_qsWorkerArgumentsFile=" << argumentsFile;
        QString why;
        // A refused file is logged and skipped; the run goes on with the arguments from the other
        // sources.
        if (!trustedArgumentsFile(argumentsFile, &why)) {
            qWarning().noquote() << "CScriptManager::loadWorkerProject(): arguments file not used," << why
                                 << argumentsFile;
        } else {
            const QByteArray bytes = fileReadAll(argumentsFile);
            // The script text ends at the first NUL byte, if there is one: for "args=[1];"
            // followed by a NUL and more bytes, the first 9 bytes are evaluated.
            const int nul = bytes.indexOf('\0');
            // Evaluated in the global scope, so the file can replace the args set from the text
            // above or define further globals.
            engine->evaluate(QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul)), QString(), 1);
            warnException(engine, "CScriptManager::loadWorkerProject(): failed to evaluate arguments ");
        }
    }

    if (!argumentsMap.isEmpty()) {
        // Read back from the engine because the arguments file may have replaced or removed it.
        QScriptValue args = global.property(argsName);
        qDebug() << "CScriptManager::loadWorkerProject(): have args; is null?" << args.isNull()
                 << "is undefined?" << args.isUndefined() << "is valid?" << args.isValid()
                 << "is object?" << args.isObject() << "toString=" << (args.isArray() ? "(array)" : args.isObject() ? "(object)" : "(value)");
        if (!args.isValid() || args.isNull() || args.isUndefined()) {
            qDebug().noquote() << "CScriptManager::loadWorkerProject(): make new args object";
            args = engine->newObject();
        }
        for (auto it = argumentsMap.constBegin(); it != argumentsMap.constEnd(); ++it) {
            qDebug() << "CScriptManager::loadWorkerProject(): args added key=" << it.key() << "value=" << it.value().typeName();
            // Named arguments become properties of the existing args. On an array, a key such as
            // "mode" does not change the length, so workerArguments does not pass it as a
            // parameter; the script reads it as args.mode.
            args.setProperty(it.key(), engine->toScriptValue(it.value()));
        }
        qDebug().noquote() << "CScriptManager::loadWorkerProject(): set global object";
        // Needed for an args object created just above, which the script could not see otherwise.
        global.setProperty(argsName, args);
    }
}

} // namespace

// Setters ---------------------------------------------------------------------------------

void CScriptManager::setWorkerMode(WorkerMode mode)
{
    // Like the other plain setters below, this only stores a value. loadWorkerProject reads the
    // values when it starts, so they must be set before that call.
    m_workerMode = mode;
}

void CScriptManager::setWorkerProject(const QString &qsProject)
{
    m_qsWorkerProject = qsProject;
}

void CScriptManager::setWorkerFiles(const QStringList &qslFiles)
{
    // The list is used as the loader's filter and, when files are run from disk without a project
    // file, also names the files that make up the project.
    m_qslWorkerFiles = qslFiles;
}

void CScriptManager::setWorkerFunction(const QString &qsFunction)
{
    m_qsWorkerFunction = qsFunction;
}

void CScriptManager::setWorkerArguments(const QString &qsArguments)
{
    // Expected to be Base64 text of a JSON list or object. It is kept apart from the map of the
    // overload below, so both may be set, and fillWorkerArguments then combines them.
    m_qsWorkerArguments = qsArguments;
}

void CScriptManager::setWorkerArguments(const QMap<QString, QVariant> &mapArguments)
{
    m_mapWorkerArguments = mapArguments;
}

void CScriptManager::setWorkerArgumentsFile(const QString &qsPath)
{
    m_qsWorkerArgumentsFile = qsPath;
}

void CScriptManager::setWorkerPipeName(const QString &qsPipeName)
{
    qDebug().noquote() << "CScriptManager::setWorkerPipeName: " << qsPipeName;
    // postMessage uses the pipe only when neither a message socket nor a proxy client is set.
    m_qsWorkerPipeName = qsPipeName;
}

// Sets the socket that worker messages go to; it comes before all other channels. Passing null
// detaches the current socket, and postMessage falls back to the next channel.
void CScriptManager::setWorkerMessageSocket(HttpSocket *pSocket)
{
    qDebug().noquote() << "CScriptManager::setWorkerMessageSocket: " << pSocket;
    // Removes every connection from this manager to the old socket; otherwise it would go on
    // receiving the emitted messages along with the new one.
    if (m_pWorkerMessageSocket)
        disconnect(this, nullptr, m_pWorkerMessageSocket, nullptr);
    m_pWorkerMessageSocket = pSocket;
    if (!pSocket)
        return;
    registerHeaderTypes();
    // postMessage emits these signals only when the socket belongs to another thread. The queued
    // connection makes the slot run in the socket's own thread.
    connect(this, SIGNAL(sendRequest(QHttpRequestHeader,QByteArray)),
            pSocket, SLOT(sendRequest(QHttpRequestHeader,QByteArray)), Qt::QueuedConnection);
    connect(this, SIGNAL(sendResponse(QHttpResponseHeader,QByteArray)),
            pSocket, SLOT(sendResponse(QHttpResponseHeader,QByteArray)), Qt::QueuedConnection);
}

// The counterpart for a proxy client, which takes second place after the message socket. Only
// responses are connected, because postMessage sends nothing else to a proxy client.
void CScriptManager::setWorkerProxyClient(HttpProxyClient *pClient)
{
    qDebug().noquote() << "CScriptManager::setWorkerProxyClient: " << pClient;
    if (m_pWorkerProxyClient)
        disconnect(this, nullptr, m_pWorkerProxyClient, nullptr);
    m_pWorkerProxyClient = pClient;
    if (!pClient)
        return;
    registerHeaderTypes();
    connect(this, SIGNAL(sendResponse(QHttpResponseHeader,QByteArray)),
            pClient, SLOT(sendResponse(QHttpResponseHeader,QByteArray)), Qt::QueuedConnection);
}

// Loading and running ---------------------------------------------------------------------

void CScriptManager::loadWorkerProject(bool bRunOnlyExposed, bool bNeedPublic)
{
    qDebug().noquote() << "CScriptManager::loadWorkerProject(): begin " << m_qsWorkerProject << m_qslWorkerFiles;
    // Without a project name there is nothing to run, and no message is sent to the parent.
    if (m_qsWorkerProject.isEmpty())
        return;

    ScriptProject project(ScriptProject::ClientScript);
    // Must come before the loader is chosen: it fills the project from the file and tells whether
    // that project is the one asked for.
    const bool bUseFileProject = readWorkerFileProject(&project);
    ScriptProjectEntry row;
    row.set_name(m_qsWorkerProject);
    QVariantMap settings;
    ScriptProjectLoader *loader = nullptr;
    if (bUseFileProject || m_qsWorkerProject == QLatin1String(kRunFilesFromDisk))
        loader = workerDiskLoader(&project, bUseFileProject, &row, &settings);
    else
        loader = workerStoredLoader(&row, &settings);
    if (!loader)
        return;

    // The row's owner is read here because the loader functions fill the row as a side effect.
    CScriptEngine *pEngine = newWorkerEngine(loader, row.owner(), settings);
    const int loadFlags = contextRule(scriptContext()).workerLoadFlag;
    QString mainFunction;
    // Only this mode has a main function called on loading. The one set for the current load flags
    // is preferred, with the project's default as fallback; in other modes the name stays empty.
    if (m_workerMode == WM_MainFunction) {
        const ScriptProject loaded = loader->project();
        mainFunction = loaded.mainFunction(loadFlags);
        if (mainFunction.isEmpty())
            mainFunction = loaded.defaultMainFunction();
    }

    // Stored before anything runs, because execWorkerMainFunction reads both, and under the
    // debugger it is reached through a slot that can't be given them as arguments.
    m_bRunOnlyExposed = bRunOnlyExposed;
    m_bNeedPublic = bNeedPublic;

    // Only a project read from the project file runs under the debugger. For other projects,
    // script debugging just adds the echo of log lines that newWorkerEngine connects.
    if (m_bScriptDebug && bUseFileProject) {
        runWorkerUnderDebugger(pEngine, mainFunction, loadFlags);
    } else {
        // The project's code has to run first, since it defines the worker function and makes the
        // exposeRPCFunction calls that are checked afterwards.
        pEngine->execProject(mainFunction, m_qsLanguage, loadFlags);
        execWorkerMainFunction(pEngine);
    }
    qDebug().noquote() << "CScriptManager::loadWorkerProject(): end";
}

// Answers true only if the host allows file projects, the file loads and its project has the
// requested name. The conditions are tested in that order, so the file isn't opened unless the
// host allows it.
bool CScriptManager::readWorkerFileProject(ScriptProject *project) const
{
    bool bUseFileProject = false;
    if (!m_qsScriptProjectFile.isEmpty() && m_pApplication && m_pApplication->fileProjectsAllowed()
        && project->loadFromFile(m_qsScriptProjectFile)) {
        qDebug().noquote() << "CScriptManager::loadWorkerProject(): loaded from file, project name=" << project->name()
                           << project->fileName();
        bUseFileProject = project->name() == m_qsWorkerProject;
    }
    qDebug().noquote() << "CScriptManager::loadWorkerProject(): bUseFileProject " << bUseFileProject;
    return bUseFileProject;
}

ScriptProjectLoader *CScriptManager::workerDiskLoader(ScriptProject *project, bool bUseFileProject,
                                                      ScriptProjectEntry *row, QVariantMap *settings) const
{
    // A project read from a file brings its own file list; otherwise the list is built here from
    // the given paths.
    if (!bUseFileProject) {
        for (const QString &path : qAsConst(m_qslWorkerFiles)) {
            if (path.isEmpty())
                continue;
            // The files were named to run: they belong to every load flag, or the loader
            // would hand none of them out for the run's flags.
            ScriptProjectFile file(path, ScriptProjectFile::Code, false);
            file.setLoadFlags(0xffff);
            project->addFile(file);
        }
    }
    ScriptProjectLoader *loader = new ScriptProjectFileLoader(*project);
    loader->setFilter(m_qslWorkerFiles);
    // Settings of a stored row of the same name, when the host can find one.
    if (m_pApplication && m_pApplication->fillEntry(row, QStringList{QStringLiteral("name")}))
        *settings = row->settings();
    return loader;
}

// Looks the project up by name in the host's database. Returns null when it is not found or not
// active, and loadWorkerProject then stops before an engine is created.
ScriptProjectLoader *CScriptManager::workerStoredLoader(ScriptProjectEntry *row, QVariantMap *settings)
{
    // Without an application interface there is nowhere to look the project up.
    if (!m_pApplication || !m_pApplication->fillEntry(row, QStringList{QStringLiteral("name")})) {
        qWarning().noquote() << "CScriptManager::loadWorkerProject(): project not found " << m_qsWorkerProject;
        // Besides the local warning, the parent gets an exception message, so it learns why there
        // will be no result.
        logException(0, QString(), QStringLiteral("Project not found: ") + m_qsWorkerProject, QStringList());
        return nullptr;
    }
    if (!(row->flags() & RowActive)) {
        qWarning().noquote() << "CScriptManager::loadWorkerProject(): project not activated " << m_qsWorkerProject;
        return nullptr;
    }
    // The loader checks the archive's signature and deciphers an enciphered archive.
    ScriptProjectLoader *loader = new ScriptProjectZipFileLoader(*row, m_pApplication->sessionDatabase());
    loader->setFilter(m_qslWorkerFiles);
    // Given to the host before the engine exists, so the authorizations are in place when the
    // project's first line runs.
    m_pApplication->setProjectAuthorizations(row->owner(), row->name(), loader->project().authorizationsSerialized(),
                                             row->authorizations());
    *settings = row->settings();
    return loader;
}

// Creates the worker's engine with its settings, connections and arguments, but runs none of the
// project's code; the caller does that afterwards.
CScriptEngine *CScriptManager::newWorkerEngine(ScriptProjectLoader *loader, const QString &qsOwner,
                                               const QVariantMap &settings)
{
    qDebug().noquote() << "CScriptManager::loadWorkerProject(): create engine";
    // newEngine makes the loader a child of the engine, so it lives exactly as long.
    CScriptEngine *pEngine = newEngine(qsOwner, loader);
    pEngine->setProjectSettings(settings);

    // Connected before the arguments are filled in, so that a message sent by code in the
    // arguments file is reported as well.
    connect(pEngine, SIGNAL(message(QScriptValue)), this, SLOT(logMessage(QScriptValue)));
    if (m_bScriptDebug) {
        connect(pEngine->quvEngine(), SIGNAL(logDebug(QString)), this, SLOT(logDebug(QString)));
        connect(pEngine->quvEngine(), SIGNAL(logWarning(QString)), this, SLOT(logWarning(QString)));
    }

    // Arguments may carry credentials for the worker's job: the log names their size and keys only.
    qDebug().noquote() << "CScriptManager::loadWorkerProject(): m_qsWorkerArguments=" << m_qsWorkerArguments.size()
                       << "characters";
    qDebug() << "CScriptManager::loadWorkerProject(): m_mapWorkerArguments=" << m_mapWorkerArguments.keys();
    // Done before the project runs, so its top-level code can already read args.
    fillWorkerArguments(pEngine->engine(), m_qsWorkerArguments, m_qsWorkerArgumentsFile, m_mapWorkerArguments);
    return pEngine;
}

void CScriptManager::runWorkerUnderDebugger(CScriptEngine *pEngine, const QString &mainFunction, int loadFlags)
{
    // execWorkerProject reads these two values back through the debugger's namedValue(), so they
    // must be set before the debugger starts.
    pEngine->setProperty("qsMainFunction", mainFunction);
    pEngine->setProperty("iFileLoadFlag", loadFlags);
    // As for executeScript: the continuation runs the worker only while this run waits.
    pEngine->setProperty("bDebugRunPending", true);
    ScriptDebuggingInterface *debugger = startDebugger(pEngine, this, SLOT(execWorkerProject()), DebuggerCallback());
    // The host may delete its engines while the run waits (destroyEngines from an event).
    const QPointer<CScriptEngine> guard(pEngine);
    // Events are handled during the wait, and execWorkerProject runs the project and its worker
    // function in that time. When this returns, the run is over or did not take place.
    const int code = waitForDebuggedRun(debugger);
    if (guard)
        pEngine->setProperty("bDebugRunPending", false);
    if (code == -1) {
        // The parent waits for an answer; a run that never got its debugger must say so.
        logException(0, QString(), QStringLiteral("Script debugger not available"), QStringList());
    }
}

namespace {

// The worker function's arguments: the elements of the script's global "args" array, if any.
QScriptValueList workerArguments(const QScriptValue &global)
{
    QScriptValueList arguments;
    const QScriptValue args = global.property(QStringLiteral("args"));
    // Only an array supplies parameters. If args is a plain object, as when it was built from
    // named arguments alone, the function is called without parameters and has to read the global
    // itself.
    if (args.isArray()) {
        const quint32 length = args.property(QStringLiteral("length")).toUInt32();
        for (quint32 i = 0; i < length; ++i)
            arguments.append(args.property(i));
    }
    return arguments;
}

} // namespace

// Whether the worker project exposes the function, and publicly when that is needed.
bool CScriptManager::workerFunctionExposed(const QScriptValue &function) const
{
    // Looked up under the worker project's name; a project that exposed nothing gives an empty
    // list, and the answer is false.
    const QList<QPair<QScriptValue, bool>> exposed = m_mapExposedFunctions.value(m_qsWorkerProject);
    qDebug().noquote() << "CScriptManager::loadWorkerProject(): count exposed " << exposed.size();
    for (const auto &entry : exposed) {
        // Function objects are compared by identity, not by name, so a global that was reassigned
        // after being exposed no longer matches.
        if (entry.first.strictlyEquals(function))
            return entry.second || !m_bNeedPublic;
    }
    return false;
}

// Calls the worker function and reports how it went. After the early exits for a missing engine or
// an empty function name, each path sends one message: "completed" with the result, or
// "exception".
void CScriptManager::execWorkerMainFunction(CScriptEngine *pEngine)
{
    qDebug().noquote() << "CScriptManager::execWorkerMainFunction(): pEngine=" << pEngine;
    QScriptEngine *engine = pEngine ? pEngine->engine() : nullptr;
    qDebug().noquote() << "CScriptManager::execWorkerMainFunction(): engine=" << engine;
    if (!engine)
        return;
    qDebug().noquote() << "CScriptManager::execWorkerMainFunction(): worker function " << m_qsWorkerFunction;
    // An empty function name is allowed: the project has been loaded and its code run, and no call
    // or report follows.
    if (m_qsWorkerFunction.isEmpty())
        return;

    QScriptValue global = engine->globalObject();
    // Only functions reachable as properties of the global object can be named; a dotted name is
    // not resolved.
    const QScriptValue function = global.property(m_qsWorkerFunction);
    if (!function.isFunction()) {
        qWarning().noquote() << "CScriptManager::loadWorkerProject(): worker function not found";
        logException(0, QString(), QStringLiteral("Worker function not found: ") + m_qsWorkerFunction, QStringList());
        return;
    }

    // Has to come after the project's code has run, since that code registers the exposed
    // functions. With m_bRunOnlyExposed off, any global function may be called.
    if (m_bRunOnlyExposed && !workerFunctionExposed(function)) {
        qWarning().noquote() << "CScriptManager::loadWorkerProject(): worker function not exposed";
        logException(0, QString(), QStringLiteral("Worker function not exposed: ") + m_qsWorkerFunction, QStringList());
        return;
    }

    // call() is not a const method, so it is made on a copy, which refers to the same script
    // function.
    const QScriptValue result = QScriptValue(function).call(QScriptValue(), workerArguments(global));
    qDebug() << "CScriptManager::loadWorkerProject(): w " << result.toVariant().typeName();

    if (engine->hasUncaughtException()) {
        qWarning().noquote() << "CScriptManager::loadWorkerProject(): failed to execute script";
        // Line, text and backtrace are fetched before clearExceptions() throws them away.
        const int line = engine->uncaughtExceptionLineNumber();
        const QString error = engine->uncaughtException().toString();
        const QStringList backtrace = engine->uncaughtExceptionBacktrace();
        engine->clearExceptions();
        // Adds the source text of the failing line, taken from the script the engine was
        // evaluating, so the parent can show it without having the file.
        logException(line, CScriptEngine::scriptLine(pEngine->evaluatingScript(), line), error, backtrace);
        return;
    }

    qDebug().noquote() << "CScriptManager::loadWorkerProject(): completed";
    // The function's return value, converted to JSON, is the body of the message; the request type
    // tells the parent that it is a result and not an exception.
    const QByteArray body = JSon::write(readJSonFromScriptValue(result)).toUtf8();
    QHttpRequestHeader header(QStringLiteral("POST"), QStringLiteral("/"), 1, 1);
    header.setValue(QStringLiteral("WorkerRequestType"), QStringLiteral("completed"));
    header.setContentLength(body.size());
    postMessage(header, body);
}

// Continuation that the debugger signals once it is ready to run the worker. The engine and its
// run parameters are found through sender(), so a direct call runs nothing and just ends the wait
// with code 0.
void CScriptManager::execWorkerProject()
{
    qDebug().noquote() << "CScriptManager::execProject(): sender=" << sender();
    ScriptDebuggingInterface *pDebugger = qobject_cast<ScriptDebuggingInterface *>(sender());
    qDebug().noquote() << "CScriptManager::execProject(): pDebugger=" << static_cast<void *>(pDebugger);
    if (pDebugger) {
        const QString mainFunction = pDebugger->namedValue("qsMainFunction").toString();
        const int loadFlags = pDebugger->namedValue("iFileLoadFlag").toInt();
        // Asked for anew instead of remembered, because the engine may have been deleted since the
        // debugger was started.
        CScriptEngine *pEngine = debuggedEngine(pDebugger);
        qDebug().noquote() << "CScriptManager::execProject(): pEngine " << pEngine;
        if (!pEngine) {
            qWarning().noquote() << "CScriptManager::execProject: the engine of the debugger is gone; not run";
            return;
        }
        // runWorkerUnderDebugger clears this flag when its wait ends, so a late signal can't run
        // the worker function twice. The return also skips the exit from the event loop below.
        if (!pEngine->property("bDebugRunPending").toBool()) {
            qWarning().noquote() << "CScriptManager::execProject: the worker run ended without the debugger; not run again";
            return;
        }
        pEngine->execProject(mainFunction, m_qsLanguage, loadFlags);
        qDebug().noquote() << "CScriptManager::execProject(): execWorkerMainFunction";
        execWorkerMainFunction(pEngine);
    }
    qDebug().noquote() << "CScriptManager::execProject(): quit event loop";
    // Ends the wait in runWorkerUnderDebugger. Code 1 says that the run took place, not that the
    // script succeeded; its errors have already gone out through logException.
    if (m_pEventLoop)
        m_pEventLoop->exit(pDebugger ? 1 : 0);
}

// Worker messages -------------------------------------------------------------------------

void CScriptManager::postMessage(const QHttpRequestHeader &header, const QByteArray &qba)
{
    // The channels are tried in a fixed order: message socket, proxy client, pipe, standard
    // output. The first one that is set takes the message, and a failure there does not move it on
    // to the next.
    qDebug().noquote() << "CScriptManager::postMessage(): length=" << qba.size() << ", socket=" << m_pWorkerMessageSocket
                       << ", pipe=" << m_qsWorkerPipeName;
    if (m_pWorkerMessageSocket) {
        qDebug().noquote() << "CScriptManager::postMessage(): socket";
        // In the socket's own thread the call is made directly and needs no event loop to deliver
        // it; from another thread it must go through the queued signal.
        const bool sameThread = m_pWorkerMessageSocket->thread() == QThread::currentThread();
        // A server socket can only answer, so the request header is turned into a response with
        // the same fields. Exceptions also travel with status 200; the receiver has to look at
        // WorkerRequestType.
        if (m_pWorkerMessageSocket->mode() == HttpSocket::ModeServer) {
            QHttpResponseHeader response(200, QStringLiteral("OK"), 1, 1);
            response.setValues(header.values());
            if (sameThread)
                m_pWorkerMessageSocket->sendResponse(response, qba);
            else
                emit sendResponse(response, qba);
        } else {
            if (sameThread)
                m_pWorkerMessageSocket->sendRequest(header, qba);
            else
                emit sendRequest(header, qba);
        }
        return;
    }
    if (m_pWorkerProxyClient) {
        // The proxy client carries the id of the request being served, and the answer must repeat
        // it so that it can be matched to that request.
        const QString requestId = m_pWorkerProxyClient->property("RequestId").toString();
        qDebug().noquote() << "CScriptManager::postMessage: qsRequestId=" << requestId;
        QHttpResponseHeader response(200, QStringLiteral("OK"), 1, 1);
        response.setValues(header.values());
        // Set after setValues(), which replaces the complete list of fields and would drop an id
        // added earlier.
        response.setValue(QStringLiteral("RequestId"), requestId);
        if (m_pWorkerProxyClient->thread() == QThread::currentThread())
            m_pWorkerProxyClient->sendResponse(response, qba);
        else
            emit sendResponse(response, qba);
        return;
    }
    if (!m_qsWorkerPipeName.isEmpty()) {
        qDebug().noquote() << "CScriptManager::postMessage(): pipe";
        // A new client is made for every message, so no connection state carries over from one to
        // the next.
        HttpClient client;
        client.setUseNativeApi(false);
        client.setHost(m_qsWorkerPipeName, HttpClient::ConnectionLocal, 0);
        // The call blocks the script that caused the message, so these limits keep an unresponsive
        // parent from holding it up for long.
        client.setConnectTimeout(1000);
        client.setReadTimeout(1000);
        client.setWriteTimeout(1000);
        // The result is only logged; a message that could not be delivered is not sent again.
        const bool ret = client.request(header, qba, nullptr);
        qDebug().noquote() << "CScriptManager::postMessage(): ret " << ret;
        return;
    }
    // Header and body follow each other directly, so the reader needs the content length from the
    // header to know where the body ends. Whatever else the process prints to standard output
    // would land in this stream.
    writeAll(STDOUT_FILENO, header.toString().toUtf8());
    writeAll(STDOUT_FILENO, qba);
}
