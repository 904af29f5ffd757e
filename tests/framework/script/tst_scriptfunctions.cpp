/*
 * Checks how a CScriptManager routes a call to one of the script engines it holds. Each test
 * builds its own manager with a null host, fills it with in-memory projects through load() or lets
 * executeScript() create the engines, and then compares the returned value with the flag and error
 * text the manager writes back through references. calcProject() supplies a common source whose
 * marker tells engines of the same project name apart. Engines stay with the manager between the
 * calls of a test, so script state left by one call is visible to the next, and several tests
 * count engines or signals to tell reuse from a fresh run.
 */
#include "cscriptengine.h"
#include "cscriptmanager.h"
#include "scriptmanagertestkit.h"

#include <QSignalSpy>
#include <QtTest>

using ScriptTestKit::MemoryLoader;

// Calls into the projects a manager holds: by project and function name, by script text found
// again by its hash, and the lists of exported functions.
class tst_ScriptFunctions : public QObject
{
    Q_OBJECT

private:
    // A run that reports failure gives just a warning and the engine is still returned, so a
    // broken project source shows up later as a failed comparison in the calling test. The owner
    // is fixed to c1.
    CScriptEngine *load(CScriptManager &manager, const QString &name, const QByteArray &code)
    {
        CScriptEngine *engine = manager.newEngine(QStringLiteral("c1"), (new MemoryLoader(name))->addCode("main.js", code));
        if (!engine->execProject(QString(), 0))
            qWarning() << "project did not run" << name;
        return engine;
    }

    // secret() is defined but left out of exportFunctions, which gives the refusal case.
    // useHelper() reads a global named helper that exists just when the caller passes such an
    // object along. The marker is pasted into a single-quoted literal, so it must hold no quote,
    // backslash or line break.
    static QByteArray calcProject(const QByteArray &marker)
    {
        return "function getInfo() { return { exportFunctions: ['add', 'who', 'useHelper'] }; }\n"
               "function add(a, b) { return a + b; }\n"
               "function who() { return '" + marker + "'; }\n"
               "function useHelper() { return helper.objectName; }\n"
               "function secret() { return 'hidden'; }\n";
    }

private slots:
    void executeFunction_data()
    {
        QTest::addColumn<bool>("withObjects");
        QTest::addColumn<QString>("project");
        QTest::addColumn<QString>("function");
        QTest::addColumn<QVariantList>("args");
        QTest::addColumn<QVariant>("result");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");

        // Both overloads must give the same answers, so each case is added twice, and the prefix
        // keeps the row names apart.
        for (bool objects : {false, true}) {
            const QByteArray form = objects ? "objects: " : "plain: ";
            QTest::newRow(form + "exported") << objects << "calc" << "add" << QVariantList{2, 3} << QVariant(5) << true << QString();
            QTest::newRow(form + "not exported") << objects << "calc" << "secret" << QVariantList() << QVariant() << false
                                                 << "Function secret is not exported.";
            QTest::newRow(form + "unknown project") << objects << "nothere" << "add" << QVariantList{1, 1} << QVariant() << false
                                                    << "Project nothere doesn't exist.";
            // The name differs from calc in its first letter alone, which pins the project lookup
            // as case-sensitive.
            QTest::newRow(form + "project name differs in case") << objects << "Calc" << "add" << QVariantList{1, 1} << QVariant()
                                                                 << false << "Project Calc doesn't exist.";
            // No project name: nothing happens, the caller's flags stay as they were.
            QTest::newRow(form + "empty project name") << objects << "" << "add" << QVariantList{1, 1} << QVariant() << true
                                                       << "untouched";
        }
        // This case has no plain twin: the name helper is known to the script just through the
        // object list. The expected text is the objectName set in executeFunction().
        QTest::newRow("objects: published for the call") << true << "calc" << "useHelper" << QVariantList()
                                                         << QVariant(QStringLiteral("helper")) << true << QString();
    }

    void executeFunction()
    {
        QFETCH(bool, withObjects);
        QFETCH(QString, project);
        QFETCH(QString, function);
        QFETCH(QVariantList, args);
        QFETCH(QVariant, result);
        QFETCH(bool, ok);
        QFETCH(QString, error);

        CScriptManager manager(nullptr);
        load(manager, QStringLiteral("calc"), calcProject("first"));
        QObject helper;
        helper.setObjectName(QStringLiteral("helper"));

        // Both start with values that a refused or successful call has to overwrite. A refusal
        // turns the flag to false, a success replaces "untouched" with an empty text, and the row
        // with an empty project name is the one that expects both unchanged.
        bool gotOk = true;
        QString gotError = QStringLiteral("untouched");
        const QVariant got = withObjects
            ? manager.executeFunction(QStringLiteral("c1"), project, function, QList<QObject *>{&helper}, args, gotOk, gotError)
            : manager.executeFunction(QStringLiteral("c1"), project, function, args, gotOk, gotError);
        // Validity is compared first because an invalid variant also turns into an empty string.
        // The values are then compared as text, so 2 + 3 matches as "5" whatever numeric type the
        // script engine hands back.
        QCOMPARE(got.isValid(), result.isValid());
        if (result.isValid())
            QCOMPARE(got.toString(), result.toString());
        QCOMPARE(gotOk, ok);
        QCOMPARE(gotError, error);
    }

    void executeFunctionTakesFirstEngineOfProject()
    {
        CScriptManager manager(nullptr);
        load(manager, QStringLiteral("calc"), calcProject("first"));
        load(manager, QStringLiteral("calc"), calcProject("second"));
        bool ok = false;
        QString error;
        // Two engines share the name calc, and the one loaded first answers. The empty first
        // argument still reaches engines that were made for c1.
        QCOMPARE(manager.executeFunction(QString(), QStringLiteral("calc"), QStringLiteral("who"), {}, ok, error).toString(),
                 QStringLiteral("first"));
        QVERIFY(ok);
    }

    void executeScriptKeepsEngineOfHash()
    {
        CScriptManager manager(nullptr);
        // Counts engine creation apart from the engine list, so a second call that quietly made
        // another engine would be noticed.
        QSignalSpy created(&manager, &CScriptManager::newEngineCreated);
        bool ok = false;
        QString error;
        // The function need not be exported: the caller ran the script itself.
        const QByteArray hash = "h1";
        // The script sets n to 10 and next() increments before returning, hence 11. The call both
        // creates the engine and leaves n at 11 for the next call.
        QCOMPARE(manager.executeScript(QString(), QStringLiteral("var n = 10; function next() { return ++n; }"), hash,
                                       QStringLiteral("next"), {}, {}, false, ok, error).toInt(), 11);
        QVERIFY(ok);
        QCOMPARE(created.count(), 1);
        QCOMPARE(manager.scriptEngines().size(), 1);
        CScriptEngine *engine = manager.scriptEngines().first();
        // The hash is kept on the engine as a dynamic property, which ties the engine to the text
        // it ran.
        QCOMPARE(engine->property("scriptHash").toByteArray(), hash);

        // Same hash, other text: the text does not run again and the state of the first run stays.
        QCOMPARE(manager.executeScript(QString(), QStringLiteral("var n = 100; function next() { return -1; }"), hash,
                                       QStringLiteral("next"), {}, {}, false, ok, error).toInt(), 12);
        // The 12 above is the kept n going from 11 to 12; had the second text run, next() would
        // have returned -1. The count of 1 shows that no second engine was made.
        QCOMPARE(created.count(), 1);
        // The stored text is still that of the first run, so it keeps describing the code that
        // really sits in the engine.
        QCOMPARE(engine->property("qsScript").toString(), QStringLiteral("var n = 10; function next() { return ++n; }"));

        // Another hash: an engine of its own.
        QCOMPARE(manager.executeScript(QString(), QStringLiteral("function next() { return 'other'; }"), "h2",
                                       QStringLiteral("next"), {}, {}, false, ok, error).toString(), QStringLiteral("other"));
        QCOMPARE(manager.scriptEngines().size(), 2);
    }

    // With an empty hash the call lands in the project engine already held. Its own who() answers
    // "project"; had the passed text run there, it would have redefined who() and the answer would
    // be "script".
    void executeScriptWithEmptyHashUsesProjectEngine()
    {
        CScriptManager manager(nullptr);
        load(manager, QStringLiteral("calc"), calcProject("project"));
        bool ok = false;
        QString error;
        QCOMPARE(manager.executeScript(QString(), QStringLiteral("function who() { return 'script'; }"), QByteArray(),
                                       QStringLiteral("who"), {}, {}, false, ok, error).toString(), QStringLiteral("project"));
        QCOMPARE(manager.scriptEngines().size(), 1);
    }

    // The function is declared before the throw, so it exists although the script ended in an
    // exception. The exception travels by signal, while the flag and the result describe the
    // function call alone: 21 * 2 gives 42 with the flag true.
    void executeScriptThatThrowsStillCallsFunction()
    {
        CScriptManager manager(nullptr);
        QSignalSpy exceptions(&manager, &CScriptManager::exception);
        bool ok = true;
        QString error;
        const QVariant result = manager.executeScript(
            QString(), QStringLiteral("function f(a) { return a * 2; }\nthrow new Error('boom');"), "h",
            QStringLiteral("f"), {}, {21}, false, ok, error);
        QCOMPARE(exceptions.count(), 1);
        // Argument 3 of the signal is the error text; the project name, the line and the source
        // line come before it.
        QVERIFY(exceptions.first().at(3).toString().contains(QLatin1String("boom")));
        QCOMPARE(result.toInt(), 42);
        QVERIFY(ok);

        // A function that is not there: the function call's answer is what the caller sees.
        manager.executeScript(QString(), QStringLiteral("var x = 1;"), "h3", QStringLiteral("missing"), {}, {}, false, ok, error);
        QVERIFY(!ok);
        QCOMPARE(error, QStringLiteral("Function missing doesn't exist."));
    }

    // One list is kept per project name, and that of the calc engine loaded later replaces the
    // earlier one instead of being merged with it. The project without getInfo() gets no entry,
    // nor does the engine made by executeScript(), though its getInfo() names an export.
    void exportedScriptFunctions()
    {
        CScriptManager manager(nullptr);
        load(manager, QStringLiteral("calc"), calcProject("first"));
        load(manager, QStringLiteral("quiet"), "function hidden() {}");
        load(manager, QStringLiteral("calc"),
             "function getInfo() { return { exportFunctions: ['later'] }; }\nfunction later() {}");
        bool ok = false;
        QString error;
        manager.executeScript(QString(), QStringLiteral("function getInfo() { return { exportFunctions: ['x'] }; }"), "h",
                              QStringLiteral("getInfo"), {}, {}, false, ok, error);

        QMap<QString, QStringList> expected;
        expected.insert(QStringLiteral("calc"), QStringList{QStringLiteral("later")});
        QCOMPARE(manager.exportedScriptFunctions(), expected);

        // Reachable by name through the meta-object, as the services call it.
        typedef QMap<QString, QStringList> FunctionMap;
        // The return type is passed to invokeMethod as a string, so it has to match the type in
        // the method's declaration. A renamed method or a changed return type makes the call
        // return false at run time, where a direct call would fail to compile.
        FunctionMap byName;
        QVERIFY(QMetaObject::invokeMethod(&manager, "exportedScriptFunctions",
                                          QReturnArgument<FunctionMap>("QMap<QString,QStringList>", byName)));
        QCOMPARE(byName, expected);
    }
};

QTEST_MAIN(tst_ScriptFunctions)
#include "tst_scriptfunctions.moc"
