// Probing a project without keeping it: it runs in a temporary engine, its "initialize" and
// "getInfo" are called, the information goes to the host, and the engine is deleted again.
#include "cscriptmanager.h"

#include "cscriptengine.h"
#include "cscriptobject.h"
#include "scriptedapplicationinterface.h"
#include "scriptjson.h"
#include "scriptproject.h"
#include "scriptprojectentry.h"
#include "scriptprojectfileloader.h"
#include "scriptprojectloader.h"
#include "scriptprojectziploader.h"

#include <QDebug>
#include <QScopedPointer>
#include <QScriptEngine>

bool CScriptManager::initializeProject(const QString &p_qsCompanyId, ScriptProjectLoader *project)
{
    return initializeProject(p_qsCompanyId, project, false);
}

// The project's initialize(), when it has one: false when it throws (the project records the
// exception) or answers false.
bool CScriptManager::callProjectInitialize(CScriptEngine *engine, ScriptProjectLoader *project)
{
    QScriptEngine *scriptEngine = engine->engine();
    // The project's script must have run before this, because running it is what defines the
    // global function. A missing property is simply not a function, and the project then passes.
    QScriptValue initialize = scriptEngine->globalObject().property(QStringLiteral("initialize"));
    if (!initialize.isFunction())
        return true;
    // With an invalid "this" value, QtScript uses the global object.
    const QScriptValue returned = initialize.call(QScriptValue());
    qDebug().noquote() << "CScriptManager::initializeProject(): w.toBool=" + boolText(returned.toBool())
                              + ", w.isBool=" + boolText(returned.isBool());
    // Must be tested before the result is used: when the function throws, call() returns the
    // thrown value, which could be mistaken for an answer.
    if (scriptEngine->hasUncaughtException()) {
        // Text and line number are read first because clearExceptions() discards them.
        const QString text = scriptEngine->uncaughtException().toString();
        const int line = scriptEngine->uncaughtExceptionLineNumber();
        scriptEngine->clearExceptions();
        // The error is kept in the loader's project, from where the ScriptProject overload copies
        // it to the caller's object.
        if (project)
            project->setError(ScriptProject::ScriptException, text);
        qDebug().noquote() << "CScriptManager::initializeProject(): " + text << line;
        return false;
    }
    // Only a real boolean false refuses the project. A function that returns nothing, 0 or an
    // empty string counts as success, so an initialize() without a return statement passes.
    return returned.isBool() ? returned.toBool() : true;
}

// The project as its getInfo() describes it; a project without getInfo stays as it is, one
// whose getInfo throws records the exception and is refused.
bool CScriptManager::readInitializeInfo(CScriptEngine *engine, ScriptProjectLoader *project)
{
    QScriptEngine *scriptEngine = engine->engine();
    QScriptValue getInfo = scriptEngine->globalObject().property(QStringLiteral("getInfo"));
    // A missing getInfo is worth a warning but is no failure, and initFromInfo is not called then.
    if (!getInfo.isFunction()) {
        qWarning().noquote() << "ScriptProjectEntriesModel::projectInfo: getInfo not found!";
        return true;
    }
    const QScriptValue info = getInfo.call(QScriptValue());
    if (scriptEngine->hasUncaughtException()) {
        const QString text = scriptEngine->uncaughtException().toString();
        // Cleared once the text is saved, so that the engine carries no pending exception into
        // later steps.
        scriptEngine->clearExceptions();
        if (project)
            project->setError(ScriptProject::ScriptException, text);
        qWarning().noquote() << "CScriptManager::initializeProject: exception=" + text;
        return false;
    }
    // An answer that does not convert to a map becomes an empty one, which is still passed to
    // initFromInfo for the decision.
    const QVariantMap map = readJSonFromScriptValue(info).toMap();
    qDebug() << "CScriptManager::initializeProject: info=" << map;
    return initFromInfo(map, engine);
}

// Does the probe itself. The steps depend on their order: the engine is set up, the project's code
// runs, then initialize, the optional settings dialog and getInfo follow, and a refusal by
// initialize skips the last two.
bool CScriptManager::initializeProject(const QString &p_qsCompanyId, ScriptProjectLoader *project,
                                       bool bShowSettingsDialog)
{
    qDebug() << "CScriptManager::initializeProject(): loader " << project << ", bShowSettingsDialog "
             << boolText(bShowSettingsDialog);
    // The engine is not listed and does not own the loader, which stays the caller's.
    QScopedPointer<CScriptEngine> engine(new CScriptEngine(p_qsCompanyId, this, project));
    // Announced before any project code runs, so that listeners can add to the engine what the
    // script will need.
    emit newEngineCreated(engine.data());
    if (CScriptObject *top = topObject(p_qsCompanyId))
        engine->addObject(top);
    wireEngine(engine.data());

    // Runs the project's code without naming a main function; this defines the initialize and
    // getInfo functions looked up below.
    engine->execProject(QString(), m_qsLanguage, 0);

    bool result = callProjectInitialize(engine.data(), project);
    // The dialog comes before getInfo, so the information is read after the user has finished with
    // the settings.
    if (bShowSettingsDialog && result)
        execSettingsDialog(engine.data());

    qDebug().noquote() << "CScriptManager::initializeProject: get getInfo";
    if (result)
        result = readInitializeInfo(engine.data(), project);

    // The engine uses the caller's loader, so it has to be gone before the caller deletes that
    // loader.
    engine.reset();
    qDebug().noquote() << "CScriptManager::initializeProject(): initialized=" + boolText(result);
    return result;
}

// Chooses a loader by the project's file name: a zip archive, another project file, or, with no
// file name, a stored project looked up by its name. The early returns leave the initialized
// argument unchanged, so the caller should preset it.
void CScriptManager::initializeProject(const QString &p_qsCompanyId, ScriptProject *project, bool &initialized)
{
    qDebug().noquote() << "CScriptManager::initializeProject(): begin";
    if (!project)
        return;
    const QString fileName = project->fileName();
    qDebug().noquote() << "CScriptManager::initializeProject(): " + fileName;

    QScopedPointer<ScriptProjectLoader> loader;
    // The comparison ignores case, so "Tools.ZIP" is loaded as an archive too.
    if (fileName.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive)) {
        loader.reset(new ScriptProjectZipFileLoader(fileName, nullptr));
    } else if (!fileName.isEmpty()) {
        loader.reset(new ScriptProjectFileLoader(*project, nullptr));
    } else {
        // A stored project: its row comes from the host's database.
        if (!m_pApplication) {
            qWarning().noquote() << "CScriptManager::initializeProject(): no application interface for a stored project";
            return;
        }
        ScriptProjectEntry row;
        row.set_name(project->name());
        if (!m_pApplication->fillEntry(&row, {QStringLiteral("name")}))
            qWarning().noquote() << "CScriptManager::initializeProject(): stored project not found: " + project->name();
        loader.reset(new ScriptProjectZipFileLoader(row, m_pApplication->sessionDatabase(), nullptr));
    }

    initialized = initializeProject(p_qsCompanyId, loader.data(), false);
    qDebug().noquote() << "CScriptManager::initializeProject(): initialized=" + boolText(initialized);
    qDebug() << "CScriptManager::initializeProject(): delete loader " << loader.data();
    // The probe recorded its error in the loader's project, not in the caller's, so it has to be
    // copied over before the loader is deleted.
    const ScriptProject probed = loader->project();
    project->setError(probed.error(), probed.errorString());
    loader.reset();
    qDebug().noquote() << "CScriptManager::initializeProject(): end";
}
