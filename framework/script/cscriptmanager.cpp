/*
 * Chooses which script projects start in the current context and brings each chosen one up in its
 * own engine. A load gathers stored rows from the host, may put a project from disk in place of a
 * row of the same name, and filters the candidates by name, kind, context and plug-in mask. What
 * passes gets a loader and an engine, the loader then belonging to that engine, and is run as a
 * script with a main function or asked for a plug-in object. Context, mask, name filter, language
 * and disk path are plain members read during a load, so they must be set before it. Without a
 * host interface a load only logs a warning.
 */
#include "cscriptmanager.h"

#include "cscriptengine.h"
#include "cscriptobject.h"
#include "quvscriptengine.h"
#include "scriptedapplicationinterface.h"
#include "scriptpluginbase.h"
#include "scriptpluginclasses.h"
#include "scriptproject.h"
#include "scriptprojectentry.h"
#include "scriptprojectentrylist.h"
#include "scriptprojectfileloader.h"
#include "scriptprojectloader.h"
#include "scriptprojectziploader.h"
#include "ccriteria.h"

#include <QDebug>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScriptEngine>

namespace {

// The ending "(): " matters: passSelection tests for it when it builds the prefix of the context
// line.
const char kLoadPrefix[] = "CScriptManager::loadScriptProjects(): ";

} // namespace

// ---- Selection rules ----------------------------------------------------------------------

CScriptManager::ProjectKind CScriptManager::rowKind(int flags)
{
    // Row flags are independent bits, so one row can carry several plug-in kinds; select settles
    // that by its order of tests. RowAnyPlugin is the sum of the seven plug-in bits and leaves out
    // RowLibrary. For example, flags 9 (1 + 8) give an active document plug-in with bPlugin set,
    // while 65 (1 + 64) gives an active library with bPlugin clear.
    ProjectKind kind;
    kind.isActive = flags & RowActive;
    kind.bPlugin = flags & RowAnyPlugin;
    kind.bDocPlugin = flags & RowDocumentPlugin;
    kind.bSignaturePlugin = flags & RowSignaturePlugin;
    kind.bExchangePlugin = flags & RowExchangePlugin;
    kind.bArchivePlugin = flags & RowArchivePlugin;
    kind.bTimestampPlugin = flags & RowTimestampPlugin;
    kind.bMessagingPlugin = flags & RowMessagingPlugin;
    kind.bAuthenticationPlugin = flags & RowAuthenticationPlugin;
    kind.bLibrary = flags & RowLibrary;
    return kind;
}

CScriptManager::ProjectKind CScriptManager::projectKind(const ScriptProject &project)
{
    ProjectKind kind;
    const ScriptProject::ProjectType type = project.type();
    // A descriptor is taken as active, so a project from disk is not turned away for the state of
    // the stored row it replaces. Its type is a single value, so at most one of the kind flags
    // below can be set.
    kind.isActive = true;
    kind.bPlugin = project.isPlugin();
    kind.bDocPlugin = type == ScriptProject::Plugin;
    kind.bSignaturePlugin = type == ScriptProject::SignaturePlugin;
    kind.bExchangePlugin = type == ScriptProject::ExchangePlugin;
    kind.bArchivePlugin = type == ScriptProject::ArchivePlugin;
    kind.bTimestampPlugin = type == ScriptProject::TimestampPlugin;
    kind.bMessagingPlugin = type == ScriptProject::MessagingPlugin;
    kind.bAuthenticationPlugin = type == ScriptProject::AuthenticationPlugin;
    kind.bLibrary = type == ScriptProject::Library;
    return kind;
}

// The automation bit is tested first and therefore overrides the stored load flags, including an
// unset -1. A row with flags 3 and load flags -1 gets 2, not 9.
int CScriptManager::fixedLoadFlags(int flags, int loadFlags)
{
    if (flags & RowAutomationScript)
        return 2;
    // 9 is 1 + 8, so an unset script row passes the bit test in contexts 1, 3 and 4 but fails in
    // SC_Automation, where 9 & 2 is 0.
    if (loadFlags == -1)
        return 9;
    return loadFlags;
}

CScriptManager::ContextRule CScriptManager::contextRule(ScriptContex context)
{
    // One row per context value; the contexts past SC_Automation have no enum names. Context 3
    // selects as a client but hands its worker runs load flag 4.
    static const ContextRule rules[] = {
        {0, AllContexts, nullptr},
        {1, 1, "SC_GuiClient"},
        {2, 2, "SC_Automation"},
        {1, 4, "SC_GuiClient"},
        {8, 8, nullptr},
        {16, 16, nullptr},
        {32, 32, nullptr},
    };
    // The context value is the index into the table, so the order of the rows must not change. A
    // negative value or one above 6 falls back to row 0, whose tested bit 0 lets the load-flag
    // test pass for every project.
    const int index = int(context);
    return index >= 0 && index < int(sizeof rules / sizeof *rules) ? rules[index] : rules[0];
}

CScriptManager::Selection CScriptManager::select(const ProjectKind &kind, int iLoadFlags, ScriptContex context,
                                                 PluginLoadFlags mask)
{
    // A default Selection means "do not load", so the early return below is a refusal. It comes
    // before the mask is looked at, so no plug-in bit can start a library or an inactive project.
    Selection selection;
    // Authentication plug-ins start only through loadAuthenticationPlugins.
    if (kind.bLibrary || kind.bAuthenticationPlugin || !kind.isActive)
        return selection;

    // For a script project the load flags decide. With load flags 9 in context 3 the tested bit is
    // 1, 9 & 1 is 1, and the project loads under context flag 1. In context 5 the tested bit is
    // 16, 9 & 16 is 0, and it is left out.
    const int tested = contextRule(context).testedBit;
    if (tested) {
        selection.bLoad = iLoadFlags & tested;
        selection.iContextFlag = tested;
    } else {
        // Context 0 tests nothing: script projects start whatever their load flags, and their main
        // function is looked up for all contexts.
        selection.bLoad = true;
        selection.iContextFlag = AllContexts;
    }

    // For these kinds only the mask decides; the first matching kind wins.
    if (kind.bDocPlugin)
        selection.bLoad = mask.testFlag(LoadDocumentPlugins);
    else if (kind.bSignaturePlugin)
        selection.bLoad = mask.testFlag(LoadSignaturePlugins);
    else if (kind.bExchangePlugin)
        selection.bLoad = mask.testFlag(LoadExchangePlugins);
    else if (kind.bArchivePlugin)
        selection.bLoad = mask.testFlag(LoadArchivePlugins);
    else if (kind.bTimestampPlugin)
        selection.bLoad = mask.testFlag(LoadTimestampPlugins);
    else if (kind.bMessagingPlugin)
        selection.bLoad = mask.testFlag(LoadMessagingPlugins);

    // Exchange plug-ins get the all-contexts flag everywhere, other plug-ins only in SC_GuiClient
    // itself. Context 3 also tests bit 1 but is not equal to SC_GuiClient, so a document plug-in
    // there keeps context flag 1.
    if (kind.bExchangePlugin || (kind.bPlugin && context == SC_GuiClient))
        selection.iContextFlag = AllContexts;
    return selection;
}

// Both conditions must hold. The state is compared with 1 and not merely tested for non-zero, so a
// state such as 2 or -1 refuses the load even with a valid signature.
bool CScriptManager::signatureAllowsLoad(int iValidCert, bool bValidSig)
{
    return iValidCert == 1 && bValidSig;
}

// ---- Construction and settings --------------------------------------------------------------

CScriptManager::CScriptManager(ScriptedApplicationInterface *application, QObject *parent)
    : QObject(parent)
    , m_pApplication(application)
{
    qDebug().noquote() << "CScriptManager::CScriptManager: begin";
    qDebug().noquote() << "CScriptManager::CScriptManager: m_pApplication=" << static_cast<void *>(application);
    qDebug().noquote() << "CScriptManager::CScriptManager: this=" << this;
    qDebug().noquote() << "CScriptManager::CScriptManager: end";
}

CScriptManager::~CScriptManager()
{
    // The engines go with QObject's deletion of the children, in the order of their creation.
    qDebug().noquote() << "CScriptManager::~CScriptManager: begin";
    // The base class destructor deletes the children after this body and after the members are
    // destroyed, so m_engines no longer exists while those engines go. Use destroyEngines first
    // where engines must end while the manager is still whole.
    qDebug().noquote() << "CScriptManager::~CScriptManager: end";
}

// Can be null, since the manager may be made without a host; test the result before use, as the
// methods here do.
ScriptedApplicationInterface *CScriptManager::application() const
{
    return m_pApplication;
}

CScriptManager::ScriptContex CScriptManager::scriptContext() const
{
    return ScriptContex(m_iContext);
}

// Only stores the value. It takes effect at the next load; engines already running are neither
// stopped nor started by a change of context.
void CScriptManager::setScriptContext(CScriptManager::ScriptContex p_iContext)
{
    qDebug().noquote() << "CScriptManager::setScriptContexts: m_iContext=" << int(p_iContext);
    m_iContext = int(p_iContext);
}

// The mask starts empty, so until this is called the plug-in kinds that select tests against it do
// not start, whatever their load flags say.
void CScriptManager::setPluginLoad(CScriptManager::PluginLoadFlags flags)
{
    qDebug() << "CScriptManager::setPluginLoad: m_iPluginLoadFlags=" << flags;
    m_iPluginLoadFlags = flags;
}

void CScriptManager::setLanguage(const QString &qsLang)
{
    m_qsLanguage = qsLang;
}

// An empty list lets every project through. Otherwise names must match exactly, including case,
// and the list applies to stored rows and the project from disk alike.
void CScriptManager::setProjectsFilter(const QStringList &filter)
{
    m_qslProjectsFilter = filter;
}

// Despite its name this runs nothing: it remembers the path. The next loadScriptProjects reads the
// project, and only if the host allows file projects.
void CScriptManager::runScriptProjectFromDisk(const QString &qsPath)
{
    qDebug().noquote() << "CScriptManager::runScriptProjectFromDisk(), begin: " + qsPath;
    m_qsScriptProjectFile = qsPath;
    qDebug().noquote() << "CScriptManager::runScriptProjectFromDisk(), end";
}

// ---- Engine registry ------------------------------------------------------------------------

CScriptEngine *CScriptManager::newEngine(const QString &qsCompanyId)
{
    auto *engine = new CScriptEngine(qsCompanyId, this);
    emit newEngineCreated(engine);
    return engine;
}

CScriptEngine *CScriptManager::newEngine(const QString &qsCompanyId, ScriptProjectLoader *loader)
{
    auto *engine = new CScriptEngine(qsCompanyId, this, loader);
    // Emitted before adoptEngine, so a directly connected slot sees an engine that scriptEngines
    // does not list yet and that has no top object or plug-in classes.
    emit newEngineCreated(engine);
    return adoptEngine(engine, loader, topObject(qsCompanyId));
}

// The loader changes owner here, from the manager or from no parent to the engine.
// loadScriptProjects relies on this: an archive loader whose parent is still the manager was not
// taken by an engine and is deleted there.
CScriptEngine *CScriptManager::adoptEngine(CScriptEngine *pEngine, ScriptProjectLoader *loader, CScriptObject *pTop)
{
    m_engines.append(pEngine);
    if (pTop)
        pEngine->addObject(pTop);
    if (loader)
        loader->setParent(pEngine);
    wireEngine(pEngine);
    return pEngine;
}

// Must happen before the project runs. A script error raised earlier would not reach
// slotException, and scripts could not yet create the plug-in classes that instantiatePlugin
// expects to get back.
void CScriptManager::wireEngine(CScriptEngine *pEngine)
{
    connect(pEngine, &CScriptEngine::exception, this, &CScriptManager::slotException);
    connect(pEngine, &CScriptEngine::loadLibrary, this, &CScriptManager::loadLibrary);
    ScriptPluginClasses::install(pEngine->engine());
}

CScriptObject *CScriptManager::topObject(const QString &qsCompanyId) const
{
    return m_pApplication ? m_pApplication->topObject(qsCompanyId) : nullptr;
}

QList<CScriptEngine *> CScriptManager::scriptEngines() const
{
    QList<CScriptEngine *> engines;
    // The list holds guarded pointers, which turn null when an engine is deleted elsewhere. Such
    // entries stay in m_engines, so its size can be larger than the number of engines returned.
    for (const QPointer<CScriptEngine> &engine : m_engines) {
        if (engine)
            engines.append(engine.data());
    }
    return engines;
}

// Company and project name must both match, and with duplicates the engine created first wins.
// Engines without a loader have no project name to compare and are passed over. Returns null when
// nothing matches.
CScriptEngine *CScriptManager::scriptEngine(const QString &qsCompanyId, const QString &qsProjectName) const
{
    qDebug().noquote() << "CScriptManager::scriptEngine: begin" << qsProjectName;
    CScriptEngine *found = nullptr;
    for (const QPointer<CScriptEngine> &engine : m_engines) {
        if (!engine)
            continue;
        qDebug().noquote() << "CScriptManager::scriptEngine: next engine";
        qDebug() << "CScriptManager::scriptEngine: engine=" << engine.data();
        ScriptProjectLoader *loader = engine->projectLoader();
        if (!loader)
            continue;
        if (engine->quvEngine()->companyId() == qsCompanyId && loader->projectName() == qsProjectName) {
            found = engine.data();
            break;
        }
    }
    qDebug() << "CScriptManager::scriptEngine: end" << found;
    return found;
}

void CScriptManager::destroyEngines()
{
    qDebug().noquote() << "CScriptManager::destroyEngines(): begin";
    qDebug().noquote() << "CScriptManager::destroyEngines(): test";
    qDebug().noquote() << "CScriptManager::destroyEngines(): count=" << m_engines.size();
    // Walks a copy, so code that runs during a deletion may change m_engines without disturbing
    // the loop. The copied pointers are guarded too: if deleting one engine also deletes a later
    // one, that entry reads null and deleting null does nothing.
    const QList<QPointer<CScriptEngine>> engines = m_engines;
    for (const QPointer<CScriptEngine> &engine : engines) {
        qDebug() << "CScriptManager::destroyEngines(): engine=" << engine.data();
        ScriptProjectLoader *loader = engine ? engine->projectLoader() : nullptr;
        qDebug().noquote() << "CScriptManager::destroyEngines(): project=" << (loader ? loader->projectName() : QString());
        // The loader is a child of its engine and goes with it.
        delete engine.data();
    }
    m_engines.clear();
    qDebug().noquote() << "CScriptManager::destroyEngines(): end";
}

// ---- Loading entry points -------------------------------------------------------------------

bool CScriptManager::init(const QSet<QString> &p_qsetCompanyIds)
{
    qDebug().noquote() << "CScriptManager::init: begin; debug " + boolText(m_bScriptDebug);
    loadScripts(p_qsetCompanyIds);
    qDebug().noquote() << "CScriptManager::init: end";
    return true;
}

void CScriptManager::loadScripts(const QSet<QString> &p_qsetCompanyIds)
{
    qDebug().noquote() << "CScriptManager::loadScripts(): get application script object; application "
                       << static_cast<void *>(m_pApplication);
    loadScriptProjects(p_qsetCompanyIds);
    emit scriptsLoaded();
}

void CScriptManager::reloadScripts(const QString &qsCompanyId)
{
    if (!m_pApplication) {
        qWarning().noquote() << "CScriptManager::reloadScripts: no application interface; nothing reloaded";
        return;
    }
    // The host gets its turn before any new engine for this company is made; the reverse order
    // would let it prepare with the new engines already present.
    m_pApplication->prepareReload(qsCompanyId);
    loadScriptProjects(QSet<QString>{qsCompanyId});
    emit scriptsReloaded();
}

bool CScriptManager::initFromInfo(const QVariantMap &info, CScriptEngine *pEngine)
{
    qDebug().noquote() << "CScriptManager::initFromInfo: begin";
    // Starts as true, so with no receiver connected the answer is yes. A receiver refuses by
    // writing false through the reference, which needs a direct connection because the value is
    // read straight after the emit.
    bool ok = true;
    emit initFromProjectInfo(info, pEngine, ok);
    qDebug().noquote() << "CScriptManager::initFromInfo: end " + boolText(ok);
    return ok;
}

void CScriptManager::registerScriptPlugin(const QString &qsOwner, QObject *pPlugin, QScriptEngine *pEngine)
{
    qDebug() << "CScriptManager::registerScriptPlugin: " << pPlugin;
    if (m_pApplication)
        m_pApplication->registerScriptPlugin(qsOwner, pPlugin, pEngine);
}

void CScriptManager::execSettingsDialog(CScriptEngine *pEngine)
{
    Q_UNUSED(pEngine)
    qDebug().noquote() << "CScriptManager::execSettingsDialog(): dummy";
}

void CScriptManager::execSettingsDialog(ScriptProject *pProject)
{
    Q_UNUSED(pProject)
    qDebug().noquote() << "CScriptManager::execSettingsDialog(): dummy";
}

void CScriptManager::execSettingsDialog(ScriptProjectLoader *pLoader)
{
    Q_UNUSED(pLoader)
    qDebug().noquote() << "CScriptManager::execSettingsDialog(): dummy";
}

void CScriptManager::loadLibrary(const QString &qsLibraryName, QScriptEngine *engine)
{
    qDebug() << "CScriptManager::loadLibrary: " << qsLibraryName << engine;
}

// ---- Selecting the stored projects ----------------------------------------------------------

void CScriptManager::loadScriptProjects(const QSet<QString> &p_qsetCompanyIds)
{
    qDebug().noquote() << kLoadPrefix << "begin; " << m_iContext << p_qsetCompanyIds.values();
    // Rows, the database of their loaders and the permission for file projects all come from
    // the host; a manager without one has nothing to load from.
    if (!m_pApplication) {
        qWarning().noquote() << kLoadPrefix << "no application interface; nothing loaded";
        return;
    }

    QVariantList owners;
    for (const QString &id : p_qsetCompanyIds)
        owners.append(id);
    ScriptProjectEntryList rows;
    // One query covers all companies asked for. If it fails, the load goes on after the warning,
    // so a project from disk still gets its chance.
    const CCriteria byOwner(QStringLiteral("owner"), CCriteria::In, owners);
    if (!m_pApplication->sessionFindEntries(ScriptProjectEntry().tableName(), byOwner, &rows))
        qWarning().noquote() << kLoadPrefix << "failed to read the stored projects";

    qDebug().noquote() << kLoadPrefix << "m_qsScriptProjectFile " + m_qsScriptProjectFile;
    ScriptProject fileProject(ScriptProject::ClientScript);
    ScriptProjectLoader *fileZipLoader = nullptr;
    // Read this flag as "no project from disk is waiting". It starts true and turns false once
    // there is one to place; runLoadPasses sets it back to true when a pass takes the project up.
    bool bFileProjectLoaded = true;
    if (!m_qsScriptProjectFile.isEmpty() && m_pApplication->fileProjectsAllowed()) {
        // The test is case-sensitive: a path ending in .ZIP goes to loadFromFile instead. The
        // archive loader is given the manager as parent, which marks it as not yet taken by an
        // engine.
        if (m_qsScriptProjectFile.endsWith(QLatin1String(".zip"))) {
            fileZipLoader = new ScriptProjectZipFileLoader(m_qsScriptProjectFile, this);
            fileProject = fileZipLoader->project();
            bFileProjectLoaded = false;
        } else if (fileProject.loadFromFile(m_qsScriptProjectFile)) {
            qDebug().noquote() << kLoadPrefix << "loaded from file, project name=" + fileProject.name();
            bFileProjectLoaded = false;
        }
    }
    qDebug().noquote() << kLoadPrefix << "bFileProjectLoaded=" + boolText(bFileProjectLoaded);

    // The last argument is null, so every project that selection admits is started without a
    // further test.
    runLoadPasses(rows, QString::fromLatin1(kLoadPrefix), fileProject, fileZipLoader, bFileProjectLoaded,
                  m_pApplication->sessionDatabase(), nullptr);
    // An archive that no engine took (filtered out, not selected) would keep its file open for
    // the manager's life, one more with every reload.
    if (fileZipLoader && fileZipLoader->parent() == this)
        delete fileZipLoader;

    // The worker project comes after the ordinary passes, so the engines they started already
    // exist when it is set up.
    if (m_workerMode != WM_None) {
        qDebug().noquote() << kLoadPrefix << "loadWorkerProject";
        loadWorkerProject(false, false);
    }
    qDebug().noquote() << kLoadPrefix << "end";
}

void CScriptManager::runLoadPasses(const QList<ScriptProjectEntry> &rows, const QString &logPrefix,
                                   ScriptProject fileProject, ScriptProjectLoader *fileZipLoader,
                                   bool bFileProjectLoaded, const QSqlDatabase &rowDatabase,
                                   const std::function<bool(const ProjectKind &, bool)> &allowed)
{
    // Keeps the answer from before the loop, because bFileProjectLoaded changes as soon as a pass
    // takes the project and could no longer tell whether there was one.
    const bool fileProjectRead = !bFileProjectLoaded;
    // Runs once per row, plus one extra pass if the project from disk matched no row. With three
    // rows and a match on the second, the loop ends at i = 3; without a match, i = 3 is the extra
    // pass, which uses a default-constructed row.
    for (int i = 0; i < rows.size() || !bFileProjectLoaded; ++i) {
        const bool filePass = i >= rows.size();
        ScriptProjectEntry row;
        bool bLoadFileProject = filePass;
        if (!filePass) {
            row = rows.at(i);
            // Changes only the local copy. The corrected flags serve the selection below and
            // travel with the entry, while the caller's list keeps the stored value.
            row.set_load_flags(fixedLoadFlags(row.flags(), row.load_flags()));
            bLoadFileProject = fileProjectRead && row.name() == fileProject.name();
            qDebug().noquote() << logPrefix + "name=" + row.name() << "version=" << row.project_version()
                               << "owner=" << row.owner() << "flags=" << row.flags();
        }
        qDebug().noquote() << logPrefix + "bLoadFileProject=" + boolText(bLoadFileProject);

        // Has to be set before the filter and selection can skip the pass. Set later, a rejected
        // project from disk would leave the loop condition true and the extra pass would repeat
        // without end.
        if (bLoadFileProject)
            bFileProjectLoaded = true;
        const QString name = filePass ? fileProject.name() : row.name();
        if (!m_qslProjectsFilter.isEmpty() && !m_qslProjectsFilter.contains(name)) {
            qDebug().noquote() << logPrefix + "project not in filter";
            continue;
        }

        // When the project from disk stands in for a row, its own type and load flags decide, not
        // the row's. The row still supplies owner, settings and authorizations, since it is what
        // startPassProject receives.
        const ProjectKind kind = bLoadFileProject ? projectKind(fileProject) : rowKind(row.flags());
        logProjectKind(logPrefix, kind);
        const int iLoadFlags = bLoadFileProject ? fileProject.loadFlags() : row.load_flags();
        const Selection selection = passSelection(kind, iLoadFlags, logPrefix, name);
        if (!selection.bLoad)
            continue;

        const bool bAllowed = !allowed || allowed(kind, bLoadFileProject);
        qDebug().noquote() << logPrefix + "bAllowed " + boolText(bAllowed);
        if (!bAllowed)
            continue;

        // Created only after filter, selection and admission have passed, so rejected projects
        // open nothing. The new loaders start without a parent and depend on adoptEngine to give
        // them one.
        ScriptProjectLoader *loader = nullptr;
        if (bLoadFileProject) {
            loader = fileZipLoader ? fileZipLoader : new ScriptProjectFileLoader(fileProject, nullptr);
            m_qsScriptProjectDiskName = fileProject.name();
        } else {
            loader = new ScriptProjectZipFileLoader(row, rowDatabase, nullptr);
        }
        qDebug() << (logPrefix + "loader=") << loader << "plugin?" << kind.bPlugin << "file project?"
                 << bLoadFileProject;
        // The entry passed on is local to this pass, so its address must not be kept beyond the
        // call.
        startPassProject(loader, &row, bLoadFileProject, kind.bPlugin, selection.iContextFlag);
    }
}

// Wraps select with the current context and mask and logs the outcome. The context line is written
// only for projects whose context is really tested, and its prefix is brought to the "(): " form:
// "Name::load: " loses its last two characters and becomes "Name::load(): ", while kLoadPrefix
// stays as it is.
CScriptManager::Selection CScriptManager::passSelection(const ProjectKind &kind, int iLoadFlags, const QString &logPrefix,
                                                        const QString &name)
{
    qDebug().noquote() << logPrefix + "iLoadFlags=" << iLoadFlags;
    if (kind.isActive && !kind.bLibrary && !kind.bAuthenticationPlugin) {
        // The service's lines name it in place of the base class.
        const QString contextPrefix = logPrefix.endsWith(QLatin1String("(): "))
            ? logPrefix
            : logPrefix.left(logPrefix.size() - 2) + QLatin1String("(): ");
        if (const char *contextName = contextRule(scriptContext()).logName)
            qDebug().noquote() << contextPrefix + QLatin1String(contextName);
    }
    const Selection selection = select(kind, iLoadFlags, scriptContext(), m_iPluginLoadFlags);
    qDebug().noquote() << logPrefix + "bLoad=" + boolText(selection.bLoad);
    if (!selection.bLoad)
        qDebug().noquote() << logPrefix + "project name=" + name << "not active or context do not match";
    return selection;
}

void CScriptManager::logProjectKind(const QString &logPrefix, const ProjectKind &kind)
{
    qDebug().noquote() << logPrefix + "isActive=" + boolText(kind.isActive) + ", bPlugin=" + boolText(kind.bPlugin)
                              + ", bDocPlugin=" + boolText(kind.bDocPlugin) + ", bSignaturePlugin="
                              + boolText(kind.bSignaturePlugin) + ", bExchangePlugin=" + boolText(kind.bExchangePlugin)
                              + ", bArchivePlugin=" + boolText(kind.bArchivePlugin) + ", bTimestampPlugin="
                              + boolText(kind.bTimestampPlugin) + ", bMessagingPlugin=" + boolText(kind.bMessagingPlugin)
                              + ", bAuthenticationPlugin=" + boolText(kind.bAuthenticationPlugin)
                              + ", bLibrary=" + boolText(kind.bLibrary);
}

void CScriptManager::startPassProject(ScriptProjectLoader *loader, ScriptProjectEntry *row, bool bLoadFileProject,
                                      bool bPlugin, int iContextFlag)
{
    QString mainFunction;
    // Script projects need a non-null row, which is read below. Their authorizations go to the
    // host before loadScriptProject runs any code, so they are in place when the main function
    // starts.
    if (!bPlugin) {
        const ScriptProject project = loader->project();
        if (m_pApplication)
            m_pApplication->setProjectAuthorizations(row->owner(), row->name(), project.authorizationsSerialized(),
                                                     row->authorizations());
        // Asks for the main function of the selected context first; an empty answer means the
        // project names none for it, and the default one is used.
        mainFunction = project.mainFunction(iContextFlag);
        if (mainFunction.isEmpty())
            mainFunction = project.defaultMainFunction();
    }
    // bLoadFileProject is passed as bCanDebug, so in these passes only the project from disk can
    // run under the debugger; stored projects run normally even with script debugging on.
    loadScriptProject(loader, mainFunction, bLoadFileProject, bPlugin, iContextFlag, row);
}

// ---- Starting one project -------------------------------------------------------------------

CScriptEngine *CScriptManager::loadScriptProject(ScriptProjectLoader *loader, const QString &qsMainFunction,
                                                 bool bCanDebug, bool bPlugin, int iFileLoadFlag)
{
    // Without an entry the engine gets an empty owner and no project settings, and the call below
    // logs a warning about it.
    return loadScriptProject(loader, qsMainFunction, bCanDebug, bPlugin, iFileLoadFlag, nullptr);
}

CScriptEngine *CScriptManager::loadScriptProject(ScriptProjectLoader *loader, const QString &qsMainFunction,
                                                 bool bCanDebug, bool bPlugin, int iFileLoadFlag,
                                                 ScriptProjectEntry *entry)
{
    // A null loader is tolerated: the name stays empty, translations are skipped and the engine is
    // made without a project.
    const QString projectName = loader ? loader->projectName() : QString();
    qDebug().noquote() << "CScriptManager::loadScriptProject: name=" + projectName + ", can debug="
                              + boolText(bCanDebug) + ", plugin=" + boolText(bPlugin) + ", qsMainFunction="
                              + qsMainFunction
                       << ", entry=" << static_cast<void *>(entry);

    // Done before the engine runs, so the translations are already installed when the script
    // builds its first texts.
    if (m_pApplication && loader)
        installProjectTranslations(loader, projectName);

    const QString owner = entry ? entry->owner() : QString();
    CScriptEngine *engine = newEngine(owner, loader);
    if (entry)
        engine->setProjectSettings(entry->settings());
    else
        qWarning().noquote() << "CScriptManager::loadScriptProject: no entry; failed to set settings!!";

    QUVScriptEngine *quvEngine = engine->quvEngine();
    // Script log messages are forwarded to the manager only while script debugging is on;
    // guiAction is connected in both cases.
    if (m_bScriptDebug) {
        connect(quvEngine, &QUVScriptEngine::logDebug, this, &CScriptManager::logDebug);
        connect(quvEngine, &QUVScriptEngine::logWarning, this, &CScriptManager::logWarning);
    }
    connect(quvEngine, &QUVScriptEngine::guiAction, this, &CScriptManager::guiAction);

    if (m_bScriptDebug && bCanDebug) {
        qDebug().noquote() << "CScriptManager::loadScriptProject: DEBUG";
        // The callback receives only the debugger, so the run's parameters are left on the engine
        // as dynamic properties. This branch returns without the monitor row, the direct run or
        // the instantiatePlugin call that follow below.
        engine->setProperty("bPlugin", bPlugin);
        engine->setProperty("qsMainFunction", qsMainFunction);
        engine->setProperty("iFileLoadFlag", iFileLoadFlag);
        execProjectDebug(engine, nullptr, nullptr,
                         [this](ScriptDebuggingInterface *debugger) { execProjectDebug(debugger); });
        return engine;
    }

    qDebug().noquote() << "CScriptManager::loadScriptProject: RUN";
    writeMonitorRow(engine);

    if (!bPlugin) {
        // The engine is returned whatever came of the run, so a non-null result does not mean the
        // script succeeded.
        engine->execProject(qsMainFunction, m_qsLanguage, iFileLoadFlag);
        return engine;
    }
    // Runs the plug-in's code with load flag 0, not iFileLoadFlag. It must come before
    // instantiatePlugin, because running the code is what defines the global createInstance
    // function looked up there.
    engine->execProject(qsMainFunction, m_qsLanguage, 0);
    instantiatePlugin(engine, loader, entry);
    return engine;
}

// Uses m_pApplication without a test, so the caller must have checked it, as loadScriptProject
// does.
void CScriptManager::installProjectTranslations(ScriptProjectLoader *loader, const QString &projectName)
{
    // Base names such as proj_sl or proj announce their language in the last letters.
    static const QRegularExpression expression(
        QRegularExpression::anchoredPattern(QStringLiteral(".*(\\w\\w)_?(\\w\\w)?")));
    const QString caption = loader->project().caption();
    for (const QString &path : loader->translatorQmFiles()) {
        const QString baseName = QFileInfo(path).baseName();
        qDebug().noquote() << "CScriptManager::loadScriptProject: translation " + baseName;
        // The leading .* is greedy and leaves just the last two characters to the first group:
        // proj_sl.qm has the base name proj_sl and yields sl. A base name shorter than two
        // characters does not match and is skipped.
        const QRegularExpressionMatch match = expression.match(baseName);
        if (!match.hasMatch())
            continue;
        qDebug().noquote() << "CScriptManager::loadScriptProject: match " + match.captured(1);
        m_pApplication->installProjectTranslation(projectName, caption, match.captured(1));
    }
}

// Calls the script's createInstance and accepts only a QObject that is a ScriptPluginBase. On each
// failure it logs and returns without registering anything; the engine stays alive, and the caller
// is not told.
void CScriptManager::instantiatePlugin(CScriptEngine *pEngine, ScriptProjectLoader *loader,
                                       ScriptProjectEntry *entry)
{
    QScriptEngine *scriptEngine = pEngine->engine();
    QScriptValue createInstance = scriptEngine->globalObject().property(QStringLiteral("createInstance"));
    qDebug().noquote() << "CScriptManager::loadScriptProject: createInstance; isFunction="
                              + boolText(createInstance.isFunction());
    if (!createInstance.isFunction()) {
        qWarning().noquote() << "CScriptManager::loadScriptProject: createInstance not present in script";
        return;
    }

    qDebug().noquote() << "CScriptManager::loadScriptProject: createInstance; before call";
    const QScriptValue instance = createInstance.call(QScriptValue());
    qDebug().noquote() << "CScriptManager::loadScriptProject: createInstance; after call";

    // Checked before the result is examined, because after a throw the returned value is the error
    // and not a plug-in.
    if (scriptEngine->hasUncaughtException()) {
        const QScriptValue thrown = scriptEngine->uncaughtException();
        const int line = scriptEngine->uncaughtExceptionLineNumber();
        const QStringList backtrace = scriptEngine->uncaughtExceptionBacktrace();
        const QString error = thrown.toString();
        qWarning().noquote() << "CScriptManager::loadScriptProject: failed to execute script " + error
                                    + ", line=" + QString::number(line);
        // The line comes from the code file that threw: createInstance seldom lives in the
        // script evaluated last.
        const QString lineText = pEngine->exceptionLineText(thrown, backtrace, line);
        // Clearing discards the exception's value, line and backtrace, so all of them, and the
        // source line text derived from them, are read first. Left uncleared, the exception would
        // still be pending when the engine is used next.
        scriptEngine->clearExceptions();
        emit exception(loader ? loader->projectName() : QString(), line, lineText, error, backtrace);
        return;
    }

    qDebug().noquote() << "CScriptManager::loadScriptProject: plugin; isQObject=" + boolText(instance.isQObject());
    if (!instance.isQObject()) {
        qWarning().noquote() << "CScriptManager::loadScriptProject: plugin is not ScriptPluginBase";
        return;
    }
    QObject *object = instance.toQObject();
    // Gives null both for an object of another class and for a wrapper whose object is already
    // deleted, so one test covers both.
    auto *plugin = qobject_cast<ScriptPluginBase *>(object);
    if (!plugin) {
        qWarning().noquote().nospace() << "CScriptManager::loadScriptProject: plugin is not " << object;
        return;
    }

    // The plug-in is completed before the host sees it: project mark, settings if there is an
    // entry, then its own script object, and registration last. The two setters are called by
    // name, so renaming them in the plug-in class would fail only at run time.
    plugin->setIsFromProject(true);
    if (entry)
        QMetaObject::invokeMethod(plugin, "setSettings", Qt::AutoConnection, Q_ARG(QVariantMap, entry->settings()));
    QMetaObject::invokeMethod(plugin, "setScriptSelf", Qt::AutoConnection, Q_ARG(QScriptValue, instance));
    registerScriptPlugin(entry ? entry->owner() : QString(), plugin, scriptEngine);
}
