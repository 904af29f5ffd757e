// Calls into script code the manager holds: functions of loaded projects, script texts run in
// engines of their own, the exported function lists, and the record of functions a project
// offers as remote calls (consulted by worker mode).

#include "cscriptmanager.h"

#include "cscriptengine.h"
#include "quvscriptengine.h"
#include "scriptprojectloader.h"

#include <QDebug>
#include <QEventLoop>
#include <QPointer>

namespace {

// The first match in list order wins when several engines run a project of the same name. Null
// entries and engines without a project loader are passed over.
CScriptEngine *engineOfProject(const QList<CScriptEngine *> &engines, const QString &projectName)
{
    for (CScriptEngine *engine : engines) {
        if (engine && engine->projectLoader() && engine->projectLoader()->projectName() == projectName)
            return engine;
    }
    return nullptr;
}

} // namespace

// The project name alone selects the engine; the company id plays no part. An empty project name
// returns an invalid QVariant and leaves ok and error untouched, so the caller must set them
// beforehand.
QVariant CScriptManager::executeFunction(const QString &qsCompanyId, const QString &qsProjectName,
                                         const QString &qsFunction, QList<QVariant> args, bool &ok, QString &error)
{
    Q_UNUSED(qsCompanyId)
    QVariant result;
    if (qsProjectName.isEmpty())
        return result;
    if (CScriptEngine *engine = engineOfProject(scriptEngines(), qsProjectName))
        return engine->quvEngine()->executeFunction(qsFunction, args, ok, error, false);
    // An unknown project is reported through ok and error; the returned QVariant is invalid in
    // that case.
    ok = false;
    error = QStringLiteral("Project ") + qsProjectName + QStringLiteral(" doesn't exist.");
    return result;
}

// The same lookup as the overload above, for calls that also hand objects to the script function.
// Here too, an empty project name leaves ok and error as the caller set them.
QVariant CScriptManager::executeFunction(const QString &qsCompanyId, const QString &qsProjectName,
                                         const QString &qsFunction, const QList<QObject *> &objects,
                                         QList<QVariant> args, bool &ok, QString &error)
{
    Q_UNUSED(qsCompanyId)
    QVariant result;
    if (!qsProjectName.isEmpty()) {
        if (CScriptEngine *engine = engineOfProject(scriptEngines(), qsProjectName)) {
            result = engine->quvEngine()->executeFunction(qsFunction, objects, args, ok, error, false);
        } else {
            ok = false;
            error = QStringLiteral("Project ") + qsProjectName + QStringLiteral(" doesn't exist.");
        }
    }
    qDebug() << "Project return: " << result;
    return result;
}

namespace {

// The engine that runs the script text of this hash already; null before its first run.
CScriptEngine *engineOfScript(const QList<CScriptEngine *> &engines, const QByteArray &hash)
{
    for (CScriptEngine *engine : engines) {
        // An engine without this property gives an empty byte array and so can't match a hash that
        // has content.
        if (engine && engine->property("scriptHash").toByteArray() == hash) {
            qDebug().noquote() << "CScriptManager::executeScript: found engine";
            return engine;
        }
    }
    return nullptr;
}

} // namespace

// Creates an engine for a script text and marks it with the hash by which engineOfScript finds it
// again. The text itself is not run here; runScriptOnce does that.
CScriptEngine *CScriptManager::newScriptEngine(const QString &qsCompanyId, const QString &qsScript, const QByteArray &qbaHash)
{
    CScriptEngine *pEngine = newEngine(qsCompanyId);
    pEngine->setProperty("scriptHash", qbaHash);
    pEngine->setProperty("qsScript", qsScript);
    // The engine is listed before its script has run, so it stays listed when that run fails.
    m_engines.append(pEngine);
    if (CScriptObject *top = topObject(qsCompanyId))
        pEngine->addObject(top);
    // String-based connections are checked only at run time, so these signatures must match the
    // declared signal and slot, or exceptions would silently stop being relayed.
    connect(pEngine, SIGNAL(exception(int,QString,QString,QStringList)),
            this, SLOT(slotException(int,QString,QString,QStringList)));
    return pEngine;
}

// The return value tells whether the engine still exists, not whether the script worked. A failing
// script sets *ok to false and still returns true; false means that pEngine is dangling and must
// not be touched.
bool CScriptManager::runScriptOnce(CScriptEngine *pEngine, const QString &qsScript, bool bDebug, bool *ok, QString *error)
{
    // Starts as -1, which also stands for "no debugged run took place". After a wait, 1 is
    // success, -1 leads to the plain run below, and any other value counts as failure.
    int code = -1;
    if (bDebug) {
        // execScript runs the text only while this run waits: a continuation that arrives
        // after the run went on without the debugger must not run the script a second time.
        pEngine->setProperty("bDebugRunPending", true);
        ScriptDebuggingInterface *debugger = startDebugger(pEngine, this, SLOT(execScript()), DebuggerCallback());
        // The host may delete its engines while the run waits (destroyEngines from an event).
        const QPointer<CScriptEngine> guard(pEngine);
        code = waitForDebuggedRun(debugger);
        if (!guard) {
            qWarning().noquote() << "CScriptManager::executeScript: the engine was deleted during the debug run";
            *ok = false;
            *error = QStringLiteral("Script engine deleted during the debug run");
            return false;
        }
        pEngine->setProperty("bDebugRunPending", false);
        qDebug().noquote() << "CScriptManager::executeScript: ret=" << code;
    }
    if (code == -1) {
        // No debugger, or it failed: the script runs as if no debugging had been asked for.
        qDebug().noquote() << "CScriptManager::executeScript: execScript";
        *ok = pEngine->execScript(qsScript, QString());
        qDebug().noquote() << "CScriptManager::executeScript: execScript=" << *ok;
    } else {
        *ok = code == 1;
    }
    return true;
}

// Runs a function of a script text, evaluating the text only when its hash is new. The hash is the
// sole key: with a known hash, the text and company id passed in are ignored and the function sees
// the globals left by earlier calls. Callers must therefore use a different hash for each
// different text.
QVariant CScriptManager::executeScript(const QString &qsCompanyId, const QString &qsScript, const QByteArray &qbaHash,
                                       const QString &qsFunction, const QList<QObject *> &objects,
                                       const QList<QVariant> &args, bool bDebug, bool &ok, QString &error)
{
    qDebug().noquote() << "CScriptManager::executeScript: begin";
    QVariant result;
    CScriptEngine *pEngine = engineOfScript(scriptEngines(), qbaHash);
    qDebug().noquote() << "CScriptManager::executeScript: pEngine=" << pEngine;
    if (!pEngine) {
        pEngine = newScriptEngine(qsCompanyId, qsScript, qbaHash);
        // On false the engine has been deleted, so the function must leave before using the
        // pointer; ok and error are already filled in.
        if (!runScriptOnce(pEngine, qsScript, bDebug, &ok, &error))
            return result;
    }

    qDebug().noquote() << "CScriptManager::executeScript: pEngine=" << pEngine;
    if (pEngine) {
        qDebug().noquote() << "CScriptManager::executeScript: executeFunction";
        result = pEngine->quvEngine()->executeFunction(qsFunction, objects, args, ok, error, true);
    }
    qDebug().noquote() << "CScriptManager::executeScript: end " << result;
    return result;
}

// Projects without exported functions are left out of the map, so a missing key means there is
// nothing to call. If two engines carry the same project name, insert() keeps the later list.
QMap<QString, QStringList> CScriptManager::exportedScriptFunctions() const
{
    QMap<QString, QStringList> map;
    const QList<CScriptEngine *> engines = scriptEngines();
    for (CScriptEngine *engine : engines) {
        if (!engine || !engine->projectLoader())
            continue;
        const QStringList functions = engine->quvEngine()->allowedExecuteFunctions();
        if (!functions.isEmpty())
            map.insert(engine->projectLoader()->projectName(), functions);
    }
    return map;
}

// Entries are appended, not replaced, and workerFunctionExposed takes the first one that matches.
// If a function is exposed as non-public and then again as public, the first entry decides. The
// name must be the project's name, since that is the key used for the lookup.
void CScriptManager::exposeRPCFunction(const QString &qsName, const QScriptValue &function, bool bPublic)
{
    m_mapExposedFunctions[qsName].append(qMakePair(function, bPublic));
}
