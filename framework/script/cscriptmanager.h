#ifndef QUV_CSCRIPTMANAGER_H
#define QUV_CSCRIPTMANAGER_H

#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"
#include "scriptdebugginginterface.h"

#include <QByteArray>
#include <QDateTime>
#include <QSqlDatabase>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QScriptValue>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>

class CScriptEngine;
class CScriptObject;
class HttpProxyClient;
class HttpSocket;
class QEventLoop;
class QScriptEngine;
class ScriptProject;
class ScriptProjectEntry;
class ScriptProjectLoader;
class ScriptedApplicationInterface;

// The one script manager of a process: it owns one script engine per started project (their
// QObject parent), selects the stored projects its context and plug-in mask admit, turns
// plug-in projects into plug-ins handed to the host, records script exceptions, and reaches the
// hosting program through its optional application interface.
class CScriptManager : public QObject
{
    Q_OBJECT
public:
    // Which load-flag bit a project must carry to start, and which load flag its run gets.
    // Contexts 3 to 6 have no names of their own; any other value counts as 0.
    enum ScriptContex : int { SC_GuiClient = 1, SC_Automation = 2 };
    // Kinds of plug-in project the manager starts.
    enum PluginLoadFlag {
        LoadDocumentPlugins = 1,
        LoadSignaturePlugins = 2,
        LoadExchangePlugins = 4,
        LoadArchivePlugins = 8,
        LoadTimestampPlugins = 16,
        LoadAuthenticationPlugins = 32,
        LoadMessagingPlugins = 64
    };
    Q_DECLARE_FLAGS(PluginLoadFlags, PluginLoadFlag)
    Q_FLAG(PluginLoadFlags)

    // Bits of a stored row's flags.
    enum RowFlag {
        RowActive = 1,
        RowAutomationScript = 2,
        RowScriptRunner = 4,
        RowDocumentPlugin = 8,
        RowExchangePlugin = 16,
        RowSignaturePlugin = 32,
        RowLibrary = 64,
        RowArchivePlugin = 128,
        RowTimestampPlugin = 256,
        RowAuthenticationPlugin = 512,
        RowMessagingPlugin = 1024,
        RowAnyPlugin = 0x7b8
    };
    static const int AllContexts = 0xffff;

    // What the selection rules make of one candidate project.
    struct ProjectKind
    {
        bool isActive = false;
        bool bPlugin = false;
        bool bDocPlugin = false;
        bool bSignaturePlugin = false;
        bool bExchangePlugin = false;
        bool bArchivePlugin = false;
        bool bTimestampPlugin = false;
        bool bMessagingPlugin = false;
        bool bAuthenticationPlugin = false;
        bool bLibrary = false;
    };
    struct Selection
    {
        bool bLoad = false;
        int iContextFlag = AllContexts;
    };
    // The kind of a stored row (from its flags) and of a descriptor (from its type).
    static ProjectKind rowKind(int flags);
    static ProjectKind projectKind(const ScriptProject &project);
    // A row's load flags as the selection reads them: automation scripts get 2, unset (-1) 9.
    static int fixedLoadFlags(int flags, int loadFlags);
    // Whether a project of that kind and load flags starts in the context under the mask, and
    // the load flag its run is handed.
    static Selection select(const ProjectKind &kind, int iLoadFlags, ScriptContex context, PluginLoadFlags mask);
    // What a context means to the selection: the load-flag bit a project must carry (0 when
    // every project passes), the load flag a worker run is handed, and the context's name in
    // the log (null for the contexts without one).
    struct ContextRule
    {
        int testedBit;
        int workerLoadFlag;
        const char *logName;
    };
    static ContextRule contextRule(ScriptContex context);

    CScriptManager(ScriptedApplicationInterface *application, QObject *parent = nullptr);
    ~CScriptManager() override;

    ScriptedApplicationInterface *application() const;
    QObject *objectFactory() const { return m_pObjectFactory; }

    virtual CScriptEngine *newEngine(const QString &qsCompanyId);
    virtual CScriptEngine *newEngine(const QString &qsCompanyId, ScriptProjectLoader *loader);
    virtual CScriptObject *topObject(const QString &qsCompanyId) const;

    void reloadScripts(const QString &qsCompanyId);
    bool initFromInfo(const QVariantMap &info, CScriptEngine *pEngine);
    // The phases of initializeProject once the project has run: its initialize(), then its getInfo().
    bool callProjectInitialize(CScriptEngine *engine, ScriptProjectLoader *project);
    bool readInitializeInfo(CScriptEngine *engine, ScriptProjectLoader *project);
    virtual void registerScriptPlugin(const QString &qsOwner, QObject *pPlugin, QScriptEngine *pEngine);

    void runScriptProjectFromDisk(const QString &qsPath);
    QString scriptProjectFile() const { return m_qsScriptProjectFile; }
    QString scriptProjectDiskName() const { return m_qsScriptProjectDiskName; }
    PluginLoadFlags pluginLoad() const { return m_iPluginLoadFlags; }
    QString language() const { return m_qsLanguage; }
    QStringList projectsFilter() const { return m_qslProjectsFilter; }

    // Whether a signer record lets an authentication plug-in start: a certificate judged valid
    // (state 1) and a valid signature.
    static bool signatureAllowsLoad(int iValidCert, bool bValidSig);

    // --- Script function calls, worker mode and the script debugger -------------------------
    // (cscriptmanagerfunctions.cpp, cscriptmanagerworker.cpp, cscriptmanagerdebug.cpp)
    enum WorkerMode { WM_None = 0, WM_Function = 1, WM_MainFunction = 2 };
    typedef std::function<void(ScriptDebuggingInterface *)> DebuggerCallback;

    QVariant executeFunction(const QString &qsCompanyId, const QString &qsProjectName, const QString &qsFunction,
                             QList<QVariant> args, bool &ok, QString &error);
    QVariant executeFunction(const QString &qsCompanyId, const QString &qsProjectName, const QString &qsFunction,
                             const QList<QObject *> &objects, QList<QVariant> args, bool &ok, QString &error);
    QVariant executeScript(const QString &qsCompanyId, const QString &qsScript, const QByteArray &qbaHash,
                           const QString &qsFunction, const QList<QObject *> &objects, const QList<QVariant> &args,
                           bool bDebug, bool &ok, QString &error);
    void exposeRPCFunction(const QString &qsName, const QScriptValue &function, bool bPublic);

    void setWorkerMode(WorkerMode mode);
    void setWorkerProject(const QString &qsProject);
    void setWorkerFiles(const QStringList &qslFiles);
    void setWorkerFunction(const QString &qsFunction);
    void setWorkerArguments(const QString &qsArguments);
    void setWorkerArguments(const QMap<QString, QVariant> &mapArguments);
    void setWorkerArgumentsFile(const QString &qsPath);
    void setWorkerPipeName(const QString &qsPipeName);
    void setWorkerMessageSocket(HttpSocket *pSocket);
    void setWorkerProxyClient(HttpProxyClient *pClient);
    void postMessage(const QHttpRequestHeader &header, const QByteArray &qba);

    void setScriptDebug(bool bDebug, quint16 iPort);
    bool scriptDebug() const;
    quint16 debugPort() const;
    void setScriptDebugHost(const QString &qsHost);
    // The debugger connects to the address the relay names only when it is a loopback address,
    // unless this is switched on (a relay on another machine that hands out its own host).
    void setScriptDebugRemoteAllowed(bool bAllowed);
    // Longest waits of a debugger start: the relay handshake (connect and answer) and the
    // debugger's connection to its front end (30000 ms unless set).
    void setScriptDebugTimeouts(int iHandshakeMsecs, int iConnectMsecs);

public slots:
    QMap<QString, QStringList> exportedScriptFunctions() const;
    void loadWorkerProject(bool bRunOnlyExposed = false, bool bNeedPublic = false);

    // --- Manager core, project loading, exception log, authentication plug-ins, probing ------
    // (cscriptmanager.cpp, cscriptmanagerexceptions.cpp, cscriptmanagerauth.cpp,
    //  cscriptmanagerinit.cpp)
    bool init(const QSet<QString> &p_qsetCompanyIds);
    void destroyEngines();
    void setLanguage(const QString &qsLang);
    ScriptContex scriptContext() const;
    void setScriptContext(CScriptManager::ScriptContex p_iContext);
    void setPluginLoad(CScriptManager::PluginLoadFlags flags);
    void setProjectsFilter(const QStringList &filter);
    virtual void loadScriptProjects(const QSet<QString> &p_qsetCompanyIds);
    virtual void loadAuthenticationPlugins();
    CScriptEngine *loadScriptProject(ScriptProjectLoader *loader, const QString &qsMainFunction, bool bCanDebug,
                                     bool bPlugin, int iFileLoadFlag, ScriptProjectEntry *entry);
    CScriptEngine *loadScriptProject(ScriptProjectLoader *loader, const QString &qsMainFunction, bool bCanDebug,
                                     bool bPlugin, int iFileLoadFlag);
    void loadLibrary(const QString &qsLibraryName, QScriptEngine *engine);
    QList<CScriptEngine *> scriptEngines() const;
    CScriptEngine *scriptEngine(const QString &qsCompanyId, const QString &qsProjectName) const;
    void logDebug(const QString &qs);
    void logWarning(const QString &qs);
    virtual void execSettingsDialog(CScriptEngine *pEngine);
    virtual void execSettingsDialog(ScriptProject *pProject);
    virtual void execSettingsDialog(ScriptProjectLoader *pLoader);
    bool initializeProject(const QString &p_qsCompanyId, ScriptProjectLoader *project, bool bShowSettingsDialog);
    bool initializeProject(const QString &p_qsCompanyId, ScriptProjectLoader *project);
    void initializeProject(const QString &p_qsCompanyId, ScriptProject *project, bool &initialized);

signals:
    void newEngineCreated(CScriptEngine *pEngine);
    void needProjectForm(const QString &qsProjectName, const QString &qsPath);
    void scriptsLoaded();
    void debuggerScriptsLoaded();
    void exception(const QString &qsProjectName, int iLine, const QString &qsLine, const QString &qsError,
                   const QStringList &qslBacktrace);
    void debuggerConnected();
    void activateWindow();
    void sendResponse(const QHttpResponseHeader &header, const QByteArray &qba);
    void sendRequest(const QHttpRequestHeader &header, const QByteArray &qba);
    void guiAction(const QString &qsAction, const QVariant &args, bool blocking, QVariant *result);
    void initFromProjectInfo(const QVariantMap &p_info, CScriptEngine *pEngine, bool &p_bOk);
    void scriptsReloaded();

protected slots:
    void loadScripts(const QSet<QString> &p_qsetCompanyIds);
    void logException(int iLine, const QString &qsLine, const QString &qsError, const QStringList &qslBacktrace);
    void logExceptionStats(int iLine, const QString &qsLine, const QString &qsError, const QStringList &qslBacktrace);
    void slotException(int iLine, const QString &qsLine, const QString &qsError, const QStringList &qslBacktrace);
    void logMessage(const QScriptValue &msg);
    void debuggerResumed();
    void debuggerError(ScriptDebuggingInterface::Error error);
    void debuggerDisconnected();
    void execProjectDebug(CScriptEngine *pEngine, QObject *pTarget, const char *member,
                          CScriptManager::DebuggerCallback callback = CScriptManager::DebuggerCallback());
    void execProjectDebug(ScriptDebuggingInterface *pDebugger = nullptr);
    void execWorkerProject();
    void execWorkerMainFunction(CScriptEngine *pEngine);
    bool workerFunctionExposed(const QScriptValue &function) const;
    void execScript();

protected:
    // The shared part of both managers' loadScriptProjects: one pass per row, then the file
    // project's pass. `rowDatabase` is the connection a row's zip loader reads through;
    // `allowed` is the service's admission test (null admits every selected project).
    void runLoadPasses(const QList<ScriptProjectEntry> &rows, const QString &logPrefix,
                       ScriptProject fileProject, ScriptProjectLoader *fileZipLoader, bool bFileProjectLoaded,
                       const QSqlDatabase &rowDatabase,
                       const std::function<bool(const ProjectKind &, bool bLoadFileProject)> &allowed);
    static void logProjectKind(const QString &logPrefix, const ProjectKind &kind);
    // Whether a pass loads its project in this context, and under which context flag.
    Selection passSelection(const ProjectKind &kind, int iLoadFlags, const QString &logPrefix, const QString &name);
    // executeScript's first run of a script text: its own engine, listed under the text's hash,
    // then the text run (under the debugger when asked for). False when the engine was deleted
    // while the debugged run waited.
    CScriptEngine *newScriptEngine(const QString &qsCompanyId, const QString &qsScript, const QByteArray &qbaHash);
    bool runScriptOnce(CScriptEngine *pEngine, const QString &qsScript, bool bDebug, bool *ok, QString *error);
    // A pass's last step: a script project is given its authorizations and the main function of
    // the context (else its default one); a plug-in project has none.
    void startPassProject(ScriptProjectLoader *loader, ScriptProjectEntry *row, bool bLoadFileProject, bool bPlugin,
                          int iContextFlag);
    // The common end of making an engine for a project: listed, given the top object, made the
    // loader's parent, connected, and given the plug-in classes scripts may create.
    CScriptEngine *adoptEngine(CScriptEngine *pEngine, ScriptProjectLoader *loader, CScriptObject *pTop);
    // Connects the engine's exception and library signals and gives it the plug-in classes.
    void wireEngine(CScriptEngine *pEngine);
    // The monitor-row step of a project run (needs a host with a service name).
    void writeMonitorRow(CScriptEngine *pEngine);
    // The project's translations the application installs, each language named by the last
    // letters of its file's base name.
    void installProjectTranslations(ScriptProjectLoader *loader, const QString &projectName);
    // Creates the plug-in of a plug-in project that has run, and hands it on.
    void instantiatePlugin(CScriptEngine *pEngine, ScriptProjectLoader *loader, ScriptProjectEntry *entry);
    // Ids of exception and monitor rows: time and process id (and, for the monitor row, the
    // project, hashed), unique within the process also for several in one millisecond.
    static QString nextExceptionId(const QDateTime &now);
    static QString monitorRowId(const QDateTime &now, const QString &project);
    static QString uniqueWithinMillisecond(const QString &stamp, const QString &text);
    // "true" or "false", as the log lines write a flag.
    static QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

    ScriptedApplicationInterface *m_pApplication;
    QObject *m_pObjectFactory = nullptr;
    // In creation order; an engine deleted elsewhere drops out.
    QList<QPointer<CScriptEngine>> m_engines;
    QString m_qsScriptProjectFile;
    QString m_qsScriptProjectDiskName;
    int m_iContext = 0;
    PluginLoadFlags m_iPluginLoadFlags;
    QString m_qsLanguage;
    QStringList m_qslProjectsFilter;

    // Worker mode
    WorkerMode m_workerMode = WM_None;
    QString m_qsWorkerProject;
    QStringList m_qslWorkerFiles;
    QString m_qsWorkerFunction;
    QString m_qsWorkerArguments;
    QMap<QString, QVariant> m_mapWorkerArguments;
    QString m_qsWorkerArgumentsFile;
    QString m_qsWorkerPipeName;
    HttpSocket *m_pWorkerMessageSocket = nullptr;
    HttpProxyClient *m_pWorkerProxyClient = nullptr;
    bool m_bRunOnlyExposed = false;
    bool m_bNeedPublic = false;
    QMap<QString, QList<QPair<QScriptValue, bool>>> m_mapExposedFunctions;
    // Shared by debug runs of executeScript, debugged worker runs and the debugger slots.
    QEventLoop *m_pEventLoop = nullptr;

    // Script debugger
    bool m_bScriptDebug = false;
    QString m_qsDebugHost;
    quint16 m_iDebugPort = 6677;
    bool m_bDebugRemoteAllowed = false;
    int m_iDebugHandshakeTimeout = 5000;
    int m_iDebugConnectTimeout = 30000;

private:
    // Starts a debugger for the engine; null when none could be made (the reason is logged).
    ScriptDebuggingInterface *startDebugger(CScriptEngine *pEngine, QObject *pTarget, const char *member,
                                            const DebuggerCallback &callback);
    // Hands the engine and its run settings to the debugger and connects its signals to the
    // manager's slots and, when given, connected() to the caller's member.
    void attachDebugger(ScriptDebuggingInterface *pDebugger, CScriptEngine *pEngine, QObject *pTarget,
                        const char *member);
    // Ends the manager's event loop with -1 when the debugger does not connect in time.
    void watchDebuggerConnect(QObject *debuggerObject);
    // Phases of loadWorkerProject. The project file from disk is the worker's project only
    // when the host allows file projects and the names agree.
    bool readWorkerFileProject(ScriptProject *project) const;
    // The loader over the project from disk, or over the worker files named to run.
    ScriptProjectLoader *workerDiskLoader(ScriptProject *project, bool bUseFileProject, ScriptProjectEntry *row,
                                          QVariantMap *settings) const;
    // The loader over the stored row of the worker project; null (the reason logged) when the
    // host has no such row or the row is not active.
    ScriptProjectLoader *workerStoredLoader(ScriptProjectEntry *row, QVariantMap *settings);
    // The engine of the worker run, connected and given the global `args`.
    CScriptEngine *newWorkerEngine(ScriptProjectLoader *loader, const QString &qsOwner, const QVariantMap &settings);
    // Runs the worker once the debugger connects, waiting here until the run ends.
    void runWorkerUnderDebugger(CScriptEngine *pEngine, const QString &mainFunction, int loadFlags);
    // Waits in the manager's event loop for a debugged run to end; -1 when no debugger was
    // started, the debugger reported an error or it did not connect in time.
    int waitForDebuggedRun(ScriptDebuggingInterface *pDebugger);
    // The engine a debugger was started for, null when the manager no longer holds it: a
    // debugger may connect after its engine was deleted (destroyEngines, a reload).
    CScriptEngine *debuggedEngine(ScriptDebuggingInterface *pDebugger) const;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CScriptManager::PluginLoadFlags)

#endif
