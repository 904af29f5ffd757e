// Running projects under the script debugger: the handshake with the debug relay that names the
// front end, the debugger plug-in and its debugger for one engine, and the slots that continue a
// run once the debugger is connected.

#include "cscriptmanager.h"

#include "cscriptengine.h"
#include "httpclient.h"
#include "quvscriptengine.h"
#include "scriptdebuggingfactoryinterface.h"
#include "scriptprojectloader.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QPluginLoader>
#include <QScriptEngine>
#include <QTimer>

namespace {

// Starts a script engine under a debugger and resumes its run once the debugger is connected.
// startDebugger() asks a relay over HTTP for the front end's address, checks that address, has the
// plug-in make a debugger, attaches it to the engine and connects. The run then goes on in a
// callback after a blocking wait, or in a slot queued on connected(), which finds its engine and
// settings in the debugger's named values. waitForDebuggedRun() can hold the caller in
// m_pEventLoop meanwhile; execScript(), a debugger error or the connect timeout ends that loop,
// and its exit code is the result.
const char kPluginPath[] = "generic/scriptdebuggingplugin";
// Stands in when the manager's own port setting is 0.
const quint16 kDefaultRelayPort = 6677;
const quint16 kDefaultDebuggerPort = 6678;

// The name the relay gets for this process: the application name, or the executable's file name
// when none is set.
QString applicationNameForRelay()
{
    const QString name = QCoreApplication::applicationName();
    if (!name.isEmpty())
        return name;
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

// The address of a host text: a literal address as it is, a name through the resolver (IPv4
// first, as the front ends listen there); an empty text is the local host.
QHostAddress debuggerAddress(const QString &host)
{
    if (host.isEmpty())
        return QHostAddress(QHostAddress::LocalHost);
    QHostAddress address(host);
    if (!address.isNull())
        return address;
    // The lookup blocks until the resolver answers or fails.
    const QList<QHostAddress> found = QHostInfo::fromName(host).addresses();
    for (const QHostAddress &candidate : found) {
        if (candidate.protocol() == QAbstractSocket::IPv4Protocol)
            return candidate;
    }
    // Without an IPv4 result the first address of another kind is taken; a failed lookup gives a
    // null address, which acceptedDebuggerAddress() reports.
    return found.isEmpty() ? QHostAddress() : found.first();
}

// The relay's port: QUV_DEBUG_PORT, when set, wins over the manager's setting; a value that is
// no port gives 0, which skips the handshake.
quint16 relayPort(quint16 configured)
{
    const QByteArray qbaDebugPort = qgetenv("QUV_DEBUG_PORT");
    qDebug().noquote() << "CScriptManager::execProjectDebug(): qbaDebugPort=" << qbaDebugPort;
    // A setting of 0 means the default, so 0 becomes 6677 here. The environment can still replace
    // it below, and there 0 stays 0.
    quint16 port = configured ? configured : kDefaultRelayPort;
    if (!qbaDebugPort.isEmpty()) {
        bool ok = false;
        // The text must fit 16 bits: "7000" replaces the setting, while "70000" or "abc" fails to
        // convert and ends as port 0.
        port = qbaDebugPort.toUShort(&ok);
        if (!ok)
            port = 0;
    }
    return port;
}

// The initial values are the fallback when the relay gives no usable answer: an empty host, later
// read as the local host, and port 6678.
struct DebuggerEndpoint
{
    QString host;
    quint16 port = kDefaultDebuggerPort;
};

// Handshake: the relay tells where the front end for this process listens. Without an answer
// the debugger tries the local host on the default port.
DebuggerEndpoint askRelayForDebugger(const QString &relayHost, quint16 port, bool native, int timeout)
{
    DebuggerEndpoint endpoint;
    HttpClient client;
    client.setUseNativeApi(native);
    client.setHost(relayHost, HttpClient::ConnectionTcp, port);
    client.setConnectTimeout(timeout);
    // A relay that takes the connection and never answers must not hold the run either.
    client.setReadTimeout(timeout);
    client.setWriteTimeout(timeout);
    // The request has no body; the headers alone carry the action, the application name and the
    // process id.
    QHttpRequestHeader request(QStringLiteral("POST"), QStringLiteral("/"), 1, 1);
    request.setValue(QStringLiteral("DebuggerAction"), QStringLiteral("newDebugger"));
    request.setValue(QStringLiteral("DebuggerApplicationName"), applicationNameForRelay());
    request.setValue(QStringLiteral("DebuggerPid"), QString::number(QCoreApplication::applicationPid()));
    // Port 0 is tested first, so in that case no request is sent and the branch below logs the
    // reason itself instead of the client's error text.
    if (port != 0 && client.request(request, QByteArray())) {
        const QHttpResponseHeader answer = client.lastResponse();
        qDebug().noquote() << "CScriptManager::execProjectDebug(): " << answer.toString().trimmed().replace(QLatin1String("\r\n"), QLatin1String("; "));
        // Any other status counts as no answer and leaves the defaults in the endpoint.
        if (answer.statusCode() == 200) {
            endpoint.host = answer.value(QStringLiteral("DebuggerHost"));
            bool ok = false;
            // Once the relay has answered 200, a missing or malformed port gives 0, not the
            // default 6678.
            endpoint.port = answer.value(QStringLiteral("DebuggerPort")).toUShort(&ok);
            if (!ok)
                endpoint.port = 0;
        }
    } else {
        qWarning().noquote() << "CScriptManager::execProjectDebug(): failed to get debugger host "
                             << (port == 0 ? QStringLiteral("relay port 0") : client.errorString());
    }
    qDebug().noquote() << "CScriptManager::execProjectDebug(): debugger host " << endpoint.host << endpoint.port;
    return endpoint;
}

// The relay's answer is outside input: the debugger hands the engine to whoever listens
// there, so only this machine is trusted unless the host program allows more. A null address
// when the host is refused or not found.
QHostAddress acceptedDebuggerAddress(const QString &host, bool remoteAllowed)
{
    // The name is resolved before it is judged, so the loopback test applies to the real address.
    // The caller connects to this same address and does not look the name up again, which could
    // give another result.
    const QHostAddress address = debuggerAddress(host);
    if (address.isNull()) {
        qWarning().noquote() << "CScriptManager::execProjectDebug: debugger host not found " << host;
        return QHostAddress();
    }
    if (!address.isLoopback() && !remoteAllowed) {
        qWarning().noquote() << "CScriptManager::execProjectDebug: debugger host refused, not a loopback address "
                             << host;
        return QHostAddress();
    }
    return address;
}

// A debugger for the engine from the debugging plug-in; null when the plug-in or its debugger
// cannot be had (the reason is logged).
ScriptDebuggingInterface *createDebugger(CScriptEngine *pEngine)
{
    // Queued connections can carry the error value only if its type is registered under this name.
    // Registering again on a later call does no harm.
    qRegisterMetaType<ScriptDebuggingInterface::Error>("ScriptDebuggingInterface::Error");
    qRegisterMetaType<CScriptEngine *>("CScriptEngine*");
    qDebug().noquote() << "CScriptManager::execProjectDebug(): qsPluginPath=" << kPluginPath;
    // The loader is not unloaded: the plug-in stays for the debuggers it made.
    QPluginLoader loader(QString::fromLatin1(kPluginPath));
    const bool loaded = loader.load();
    qDebug().noquote() << "CScriptManager::execProjectDebug(): loaded=" << loaded;
    if (!loaded) {
        qWarning().noquote() << "CScriptManager::execProjectDebug: plugin load failed=" << loader.errorString();
        return nullptr;
    }
    // The cast gives null both when the plug-in has no instance and when its root object does not
    // implement the factory interface.
    auto *factory = qobject_cast<ScriptDebuggingFactoryInterface *>(loader.instance());
    if (!factory) {
        qWarning().noquote() << "CScriptManager::execProjectDebug: plugin instance failed=" << loader.errorString();
        return nullptr;
    }
    ScriptDebuggingInterface *pDebugger = factory->createDebugger(pEngine);
    qDebug().noquote() << "testgenericplugin.main: debugger plugin instance=" << static_cast<void *>(pDebugger);
    // A debugger without a QObject is refused as well, because the signal connections and the
    // timeout watch need one.
    return pDebugger && pDebugger->debuggerObject() ? pDebugger : nullptr;
}

} // namespace

// Stores the settings for later runs and switches the log forwarding of the engines that are
// listed now. The port takes effect at the next startDebugger().
void CScriptManager::setScriptDebug(bool bDebug, quint16 iPort)
{
    qDebug().noquote() << "CScriptManager::setScriptDebug(): " << bDebug << iPort;
    m_bScriptDebug = bDebug;
    m_iDebugPort = iPort;
    const QList<CScriptEngine *> engines = scriptEngines();
    for (CScriptEngine *engine : engines) {
        QUVScriptEngine *quv = engine ? engine->quvEngine() : nullptr;
        if (!quv)
            continue;
        if (bDebug) {
            // The unique connection keeps a second call with bDebug true from forwarding each
            // message twice.
            connect(quv, SIGNAL(logDebug(QString)), this, SLOT(logDebug(QString)), Qt::UniqueConnection);
            connect(quv, SIGNAL(logWarning(QString)), this, SLOT(logWarning(QString)), Qt::UniqueConnection);
        } else {
            disconnect(quv, SIGNAL(logDebug(QString)), this, SLOT(logDebug(QString)));
            disconnect(quv, SIGNAL(logWarning(QString)), this, SLOT(logWarning(QString)));
        }
    }
}

bool CScriptManager::scriptDebug() const
{
    return m_bScriptDebug;
}

quint16 CScriptManager::debugPort() const
{
    return m_iDebugPort;
}

// An empty host makes startDebugger() ask the relay at 127.0.0.1.
void CScriptManager::setScriptDebugHost(const QString &qsHost)
{
    m_qsDebugHost = qsHost;
}

void CScriptManager::setScriptDebugRemoteAllowed(bool bAllowed)
{
    m_bDebugRemoteAllowed = bAllowed;
}

// Both limits are in milliseconds. The handshake limit applies separately to connecting, reading
// and writing, so one handshake can take longer than the limit itself. The connect limit bounds
// the blocking wait as well as the timer watch.
void CScriptManager::setScriptDebugTimeouts(int iHandshakeMsecs, int iConnectMsecs)
{
    m_iDebugHandshakeTimeout = iHandshakeMsecs;
    m_iDebugConnectTimeout = iConnectMsecs;
}

// For callers that do not need the debugger; startDebugger() returns it, for example to pass to
// waitForDebuggedRun().
void CScriptManager::execProjectDebug(CScriptEngine *pEngine, QObject *pTarget, const char *member,
                                      CScriptManager::DebuggerCallback callback)
{
    startDebugger(pEngine, pTarget, member, callback);
}

// Null means no debugger was started: no engine, a refused or unknown address, or no plug-in. A
// non-null result does not promise a connection. With a callback the call blocks until connected
// or timed out, and runs the callback only on success; without one it returns at once and the slot
// given in member continues the run.
ScriptDebuggingInterface *CScriptManager::startDebugger(CScriptEngine *pEngine, QObject *pTarget, const char *member,
                                                        const DebuggerCallback &callback)
{
    qDebug().noquote() << "CScriptManager::execProjectDebug(): begin; " << pTarget << (member ? member : "");
    qDebug().noquote() << "CScriptManager::execProjectDebug(): start debugger";
    qDebug().noquote() << "CScriptManager::execProjectDebug(): m_iDebugPort=" << m_iDebugPort;
    if (!pEngine) {
        qWarning().noquote() << "CScriptManager::execProjectDebug: no script engine";
        return nullptr;
    }

    // Environment variables are read on each start, so a change within the process applies to the
    // next run.
    const quint16 iRelayPort = relayPort(m_iDebugPort);
    const bool bNative = qgetenv("QUV_DEBUG_HTTP_NATIVE") == "true";
    const QString qsRelayHost = m_qsDebugHost.isEmpty() ? QStringLiteral("127.0.0.1") : m_qsDebugHost;
    qDebug().noquote() << "CScriptManager::execProjectDebug(): m_qsDebugHost=" << m_qsDebugHost;
    qDebug().noquote() << "CScriptManager::execProjectDebug(): iDebugPort=" << iRelayPort;

    const DebuggerEndpoint endpoint = askRelayForDebugger(qsRelayHost, iRelayPort, bNative, m_iDebugHandshakeTimeout);
    const QHostAddress address = acceptedDebuggerAddress(endpoint.host, m_bDebugRemoteAllowed);
    // The plug-in is not loaded at all when the address was refused.
    ScriptDebuggingInterface *pDebugger = address.isNull() ? nullptr : createDebugger(pEngine);
    if (!pDebugger) {
        qDebug().noquote() << "CScriptManager::execProjectDebug(): after connectToDebugger";
        return nullptr;
    }

    // Signals and named values must be in place before connectToDebugger(), or an early
    // connected() or error() would find no receiver.
    attachDebugger(pDebugger, pEngine, pTarget, member);
    // With a callback, waitForConnected() brings its own time limit, so the timer is needed only
    // here.
    if (!callback)
        watchDebuggerConnect(pDebugger->debuggerObject());

    qDebug().noquote() << "CScriptManager::execProjectDebug(): before connectToDebugger";
    pDebugger->connectToDebugger(address, endpoint.port);
    if (callback) {
        const bool connected = pDebugger->waitForConnected(m_iDebugConnectTimeout);
        qDebug().noquote() << "CScriptManager::execProjectDebug(): connected=" << connected;
        if (connected)
            callback(pDebugger);
    }
    qDebug().noquote() << "CScriptManager::execProjectDebug(): after connectToDebugger";
    return pDebugger;
}

// Requires a non-null debugger, with its object, and a non-null engine; startDebugger() has
// checked both. The engine's properties bPlugin, qsMainFunction and iFileLoadFlag must be set
// before this call, as they are copied now and later changes do not reach the debugger.
void CScriptManager::attachDebugger(ScriptDebuggingInterface *pDebugger, CScriptEngine *pEngine, QObject *pTarget,
                                    const char *member)
{
    // The continuation slots read the run's settings back from the debugger, not from the
    // engine, which may be gone by the time the front end connects.
    pDebugger->setNamedValue("CScriptEngine", QVariant::fromValue(pEngine));
    pDebugger->setNamedValue("bPlugin", pEngine->property("bPlugin"));
    pDebugger->setNamedValue("qsMainFunction", pEngine->property("qsMainFunction"));
    pDebugger->setNamedValue("iFileLoadFlag", pEngine->property("iFileLoadFlag"));
    pEngine->setProperty("lang", m_qsLanguage);
    pDebugger->attach(pEngine->engine());

    QObject *debuggerObject = pDebugger->debuggerObject();
    // Queued, so that the continuation starts from the event loop and not from inside the
    // debugger's own signal. The member text must come from SLOT() or SIGNAL(), as the string form
    // of connect() needs.
    if (pTarget && member)
        connect(debuggerObject, SIGNAL(connected()), pTarget, member, Qt::QueuedConnection);
    connect(debuggerObject, SIGNAL(error(ScriptDebuggingInterface::Error)),
            this, SLOT(debuggerError(ScriptDebuggingInterface::Error)), Qt::QueuedConnection);
    connect(debuggerObject, SIGNAL(resumed()), this, SLOT(debuggerResumed()), Qt::QueuedConnection);
    connect(debuggerObject, SIGNAL(disconnected()), this, SLOT(debuggerDisconnected()), Qt::QueuedConnection);
}

void CScriptManager::watchDebuggerConnect(QObject *debuggerObject)
{
    // A caller waiting for connected() gets -1 if it does not come in time. The watch stops
    // at the signal itself, before the queued continuation runs.
    auto *watch = new QTimer(debuggerObject);
    // The timer belongs to the debugger object and goes away with it, so it cannot fire for a
    // debugger that no longer exists.
    watch->setSingleShot(true);
    connect(debuggerObject, SIGNAL(connected()), watch, SLOT(stop()));
    connect(debuggerObject, SIGNAL(error(ScriptDebuggingInterface::Error)), watch, SLOT(stop()));
    connect(watch, &QTimer::timeout, this, [this, watch]() {
        qWarning().noquote() << "CScriptManager::execProjectDebug: debugger not connected in time";
        // The loop exists only once waitForDebuggedRun() has been called; without it a timeout is
        // just logged.
        if (m_pEventLoop)
            m_pEventLoop->exit(-1);
        watch->deleteLater();
    });
    watch->start(m_iDebugConnectTimeout);
}

// Returns 1 when the script ran successfully, 0 when it failed and -1 when there was no debugger,
// it reported an error or it did not connect in time. The loop is made on first use and kept for
// later runs. While it spins, other events of the thread are handled too, so the manager can be
// called again before this returns.
int CScriptManager::waitForDebuggedRun(ScriptDebuggingInterface *pDebugger)
{
    if (!pDebugger)
        return -1;
    if (!m_pEventLoop)
        m_pEventLoop = new QEventLoop(this);
    return m_pEventLoop->exec();
}

CScriptEngine *CScriptManager::debuggedEngine(ScriptDebuggingInterface *pDebugger) const
{
    if (!pDebugger)
        return nullptr;
    // The named value is a plain pointer, read as it is: QVariant::value would already look
    // into the object. Only an engine the manager still lists may be used.
    const QVariant value = pDebugger->namedValue("CScriptEngine");
    // The type must match exactly before the raw cast below; a value that was never set has
    // another type and ends here.
    if (value.userType() != qMetaTypeId<CScriptEngine *>())
        return nullptr;
    CScriptEngine *pEngine = *static_cast<CScriptEngine *const *>(value.constData());
    // The list is searched by pointer value alone, so an engine that has been deleted is never
    // dereferenced.
    return pEngine && scriptEngines().contains(pEngine) ? pEngine : nullptr;
}

// Serves both ways of continuing: a callback can pass the debugger directly, while a call with
// null, made as a slot on connected(), takes it from sender(). Outside a signal sender() is null
// too, and nothing is run.
void CScriptManager::execProjectDebug(ScriptDebuggingInterface *pDebugger)
{
    qDebug().noquote() << "CScriptManager::execProjectDebug(): begin";
    if (!pDebugger)
        pDebugger = qobject_cast<ScriptDebuggingInterface *>(sender());
    qDebug().noquote() << "CScriptManager::execProjectDebug(): pDebugger=" << static_cast<void *>(pDebugger);
    if (!pDebugger) {
        qDebug().noquote() << "CScriptManager::execProjectDebug(): end";
        return;
    }

    const bool bPlugin = pDebugger->namedValue("bPlugin").toBool();
    const QString qsMainFunction = pDebugger->namedValue("qsMainFunction").toString();
    const int iFileLoadFlag = pDebugger->namedValue("iFileLoadFlag").toInt();
    qDebug().noquote() << "CScriptManager::execProjectDebug(): bPlugin=" << (bPlugin ? "true" : "false")
                       << ", qsMainFunction=" << qsMainFunction;
    CScriptEngine *pEngine = debuggedEngine(pDebugger);
    qDebug().noquote() << "CScriptManager::execProjectDebug(): pEngine=" << pEngine;
    if (!pEngine) {
        qWarning().noquote() << "CScriptManager::execProjectDebug: failed to get script engine";
        qDebug().noquote() << "CScriptManager::execProjectDebug(): end";
        return;
    }

    // A plug-in is loaded with flag 0 whatever iFileLoadFlag says; other projects use the stored
    // flag.
    pEngine->execProject(qsMainFunction, m_qsLanguage, bPlugin ? 0 : iFileLoadFlag);
    if (bPlugin) {
        QScriptEngine *engine = pEngine->engine();
        engine->setProperty("bDebug", true);
        // Running the project has defined the script's globals by now. A plug-in script offers
        // createInstance(), which is called with the global object as its "this"; without such a
        // function nothing is registered.
        QScriptValue createInstance = engine->globalObject().property(QStringLiteral("createInstance"));
        if (createInstance.isFunction()) {
            const QScriptValue instance = createInstance.call(engine->globalObject());
            if (engine->hasUncaughtException()) {
                // Message, line and backtrace must be read before clearExceptions(), which
                // discards them. Clearing keeps the old exception from being taken for a new one
                // at the next check.
                const QString error = engine->uncaughtException().toString();
                const int line = engine->uncaughtExceptionLineNumber();
                const QStringList backtrace = engine->uncaughtExceptionBacktrace();
                engine->clearExceptions();
                qWarning().noquote() << "CScriptManager::execProjectDebug(): failed to execute script " << error
                                     << ", line=" << line;
                const QString projectName = pEngine->projectLoader() ? pEngine->projectLoader()->projectName() : QString();
                emit exception(projectName, line, CScriptEngine::scriptLine(pEngine->evaluatingScript(), line), error,
                               backtrace);
            } else if (QObject *plugin = instance.toQObject()) {
                // The plug-in gets its settings and its own script value before it is registered,
                // so whoever finds it there meets it already set up. The methods are looked up by
                // name at run time, not by the compiler.
                QMetaObject::invokeMethod(plugin, "setSettings", Q_ARG(QVariantMap, pEngine->projectSettings()));
                QMetaObject::invokeMethod(plugin, "setScriptSelf", Q_ARG(QScriptValue, instance));
                registerScriptPlugin(pEngine->quvEngine()->companyId(), plugin, engine);
            }
        }
    }
    // Also sent when createInstance() threw or gave no object, but not when the debugger or engine
    // was missing above.
    emit debuggerScriptsLoaded();
    qDebug().noquote() << "CScriptManager::execProjectDebug(): end";
}

// The slot that continues a plain script run. It takes the debugger from sender(), runs the text
// kept in the engine's qsScript property and hands the outcome to the waiting loop.
void CScriptManager::execScript()
{
    qDebug().noquote() << "CScriptManager::execScript(): sender=" << sender();
    ScriptDebuggingInterface *pDebugger = qobject_cast<ScriptDebuggingInterface *>(sender());
    qDebug().noquote() << "CScriptManager::execScript(): pDebugger=" << static_cast<void *>(pDebugger);
    CScriptEngine *pEngine = debuggedEngine(pDebugger);
    qDebug().noquote() << "CScriptManager::execScript(): pEngine " << pEngine;
    if (pDebugger && !pEngine) {
        qWarning().noquote() << "CScriptManager::execScript: the engine of the debugger is gone; nothing run";
        return;
    }
    // A connection can come after the wait was given up. Only while bDebugRunPending is true may
    // the script start here, or it would run a second time.
    if (pEngine && !pEngine->property("bDebugRunPending").toBool()) {
        qWarning().noquote() << "CScriptManager::execScript: the run went on without the debugger; not run again";
        return;
    }
    bool ok = false;
    if (pEngine)
        ok = pEngine->execScript(pEngine->property("qsScript").toString(), QString());
    qDebug().noquote() << "CScriptManager::execProject(): quit event loop";
    // The codes 1 and 0 tell success from failure of the script itself; -1 is left to the cases
    // where the debugger failed.
    if (m_pEventLoop)
        m_pEventLoop->exit(ok ? 1 : 0);
}

void CScriptManager::debuggerResumed()
{
    emit activateWindow();
}

// Ends the wait with the same -1 as the connect timeout. If no loop is running, the exit has no
// effect.
void CScriptManager::debuggerError(ScriptDebuggingInterface::Error error)
{
    qWarning().noquote() << "CScriptManager::debuggerError: " << int(error);
    if (m_pEventLoop)
        m_pEventLoop->exit(-1);
}

// The quit is delayed by one second and tied to the application object, so it still happens if the
// manager is destroyed in between.
void CScriptManager::debuggerDisconnected()
{
    qDebug().noquote() << "CScriptManager::debuggerDisconnected";
    // The front end went away: the process was started for this debug session and ends with it.
    QTimer::singleShot(1000, QCoreApplication::instance(), &QCoreApplication::quit);
}
