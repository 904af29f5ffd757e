/*
 * Connects the general script manager to one service: the service supplies the top script object
 * and the database, and receives the plugins that scripts register. loadScriptProjects gathers the
 * stored project rows and an optional project file, then leaves the loading to runLoadPasses. A
 * null service is tolerated throughout.
 */
#include "servicescriptmanager.h"

#include "cscriptengine.h"
#include "databaseentry.h"
#include "quvservicebase.h"
#include "scriptobjectserviceapplication.h"
#include "scriptproject.h"
#include "scriptprojectentry.h"
#include "scriptprojectentrylist.h"
#include "scriptprojectloader.h"

#include <QtDebug>

namespace {

const char kPrefix[] = "ServiceScriptManager::loadScriptProjects: ";

} // namespace

ServiceScriptManager::ServiceScriptManager(QUVServiceBase *service, QObject *parent)
    : CScriptManager(nullptr, parent)
    , m_service(service)
{
}

ServiceScriptManager::~ServiceScriptManager() = default;

QUVServiceBase *ServiceScriptManager::service() const
{
    return m_service;
}

CScriptEngine *ServiceScriptManager::newEngine(const QString &qsCompanyId)
{
    return CScriptManager::newEngine(qsCompanyId);
}

// The signal goes out before adoptEngine, so directly connected receivers see the engine before it
// is adopted with the top object.
CScriptEngine *ServiceScriptManager::newEngine(const QString &qsCompanyId, ScriptProjectLoader *loader)
{
    auto *engine = new CScriptEngine(qsCompanyId, this, loader);
    emit newEngineCreated(engine);
    return adoptEngine(engine, loader, m_pTopObject);
}

// The owner is ignored; without a service the plugin is only logged.
void ServiceScriptManager::registerScriptPlugin(const QString &qsOwner, QObject *pPlugin, QScriptEngine *pEngine)
{
    Q_UNUSED(qsOwner)
    qDebug() << "ServiceScriptManager::registerScriptPlugin: " << pPlugin << m_service;
    if (m_service)
        m_service->registerScriptPlugin(pPlugin, pEngine);
}

void ServiceScriptManager::loadAuthenticationPlugins()
{
}

// The company ids do not narrow the load, since the set is ignored.
void ServiceScriptManager::loadScriptProjects(const QSet<QString> &p_qsetCompanyIds)
{
    Q_UNUSED(p_qsetCompanyIds)
    qDebug().noquote() << kPrefix << "begin; " << m_iContext;
    // Taken from the service only while unset, so a top object that is already there is kept.
    if (!m_pTopObject && m_service)
        m_pTopObject = m_service->scriptObject();
    qDebug() << "ServiceScriptManager::loadScriptProjects: m_pTopObject=" << m_pTopObject;

    const QSqlDatabase db = m_service ? m_service->globalDatabase() : QSqlDatabase();
    ScriptProjectEntryList rows;
    // A failed read is only logged; loading goes on, so a project file can still be used.
    if (!DatabaseEntry::findEntries(db, ScriptProjectEntry().tableName(), CCriteria(), &rows))
        qWarning().noquote() << kPrefix + QStringLiteral("failed to read the stored projects: ")
                                    + DatabaseEntry::lastError();

    qDebug().noquote() << kPrefix + QStringLiteral("m_qsScriptProjectFile ") + m_qsScriptProjectFile;
    ScriptProject fileProject(ScriptProject::ClientScript);
    // Becomes false once a project was read from the file; it stays true when no file is named or
    // reading fails.
    bool bFileProjectLoaded = true;
    if (!m_qsScriptProjectFile.isEmpty() && fileProject.loadFromFile(m_qsScriptProjectFile)) {
        qDebug().noquote() << kPrefix + QStringLiteral("loaded from file, project name=") + fileProject.name();
        bFileProjectLoaded = false;
    }
    qDebug().noquote() << kPrefix + QStringLiteral("bFileProjectLoaded=") + boolText(bFileProjectLoaded);

    // Copied to a local so that the lambda captures the value and not this.
    const int context = m_iContext;
    runLoadPasses(rows, QString::fromLatin1(kPrefix), fileProject, nullptr, bFileProjectLoaded, db,
                  [context](const ProjectKind &kind, bool bLoadFileProject) {
                      // True for plugin kinds in any context; other kinds need context 2 or 3, or
                      // the flag passed in. In context 1 with the flag false, only plugins
                      // qualify.
                      return kind.bPlugin || context == 2 || context == 3 || bLoadFileProject;
                  });
    qDebug().noquote() << kPrefix + QStringLiteral("end");
}
