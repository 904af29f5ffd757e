/*
 * Runs script projects through real engines and checks both sides of the boundary: what scripts
 * see (globals, object trees, translated texts) and what the host sees (return values, signals,
 * dynamic properties). A test usually builds a loader, hands it to an engine, optionally adds
 * objects or connects slots, then evaluates expressions in the inner QScriptEngine and compares
 * the results. Loaders are locals declared before the engines that use them, so they are destroyed
 * after them. Objects scripts should find while a project runs are added before execProject, and
 * spies or slots are attached before the action they observe.
 */
#include "cscriptengine.h"
#include "cscriptmanager.h"
#include "cscriptobject.h"
#include "csignature.h"
#include "quvscriptengine.h"
#include "quvservicebase.h"
#include "scriptedapplicationinterface.h"
#include "scriptjson.h"
#include "scriptobjectserviceapplication.h"
#include "scriptprojectfileloader.h"
#include "testsupport.h"

#include <QScriptEngine>
#include <QSignalSpy>
#include <QtTest>

namespace {

QString fixture(const QString &name)
{
    return QuvTest::sourceDir() + QStringLiteral("/tests/framework/data/projects/") + name;
}

// A project held in memory: code files in the given order, every file readable by path.
class MemoryLoader : public ScriptProjectLoader
{
public:
    explicit MemoryLoader(const QString &name, QObject *parent = nullptr)
        : ScriptProjectLoader(parent), m_name(name)
    {
    }
    // The call order is the order codeFiles returns. Adding the same path twice would list it
    // twice, but both entries would read the later content, because the map keeps one value per
    // path.
    void addCode(const QString &path, const QByteArray &code)
    {
        m_code.append(path);
        m_files.insert(path, code);
    }
    QString projectName() const override { return m_name; }
    QStringList codeFiles(int) const override { return m_code; }
    QStringList webCodeFiles() const override { return QStringList(); }
    QStringList translatorQmFiles() const override { return QStringList(); }
    // Counts every request before looking the path up, so misses are counted too. An unknown path
    // yields an empty QByteArray rather than an error.
    QByteArray loadFile(const QString &path) override
    {
        ++reads[path];
        return m_files.value(path);
    }

    QString m_name;
    QStringList m_code;
    QMap<QString, QByteArray> m_files;
    QHash<QString, int> reads;
};

// Supplies host texts from a plain map. A key that was not inserted gives an empty QString, which
// is how a test expresses that the host sets no value.
class FakeApplication : public ScriptedApplicationInterface
{
public:
    QString textByKey(const QString &key) const override { return texts.value(key); }
    QMap<QString, QString> texts;
};

// Has no behaviour of its own: the Q_OBJECT macro gives it a meta-object, and the class name
// stored there is what matters. Removing the macro would make it report itself as a plain QObject.
class LovField : public QObject
{
    Q_OBJECT
};

class ComboField : public QObject
{
    Q_OBJECT
};

class ExtraField : public QObject
{
    Q_OBJECT
};

// Stand-ins that carry the class names the engine looks for on database form pages.
class ScriptDbFormPage : public QObject
{
    Q_OBJECT
};

// A real tab widget would need a QApplication, which this executable does not create, so a QObject
// with the same class name takes its place.
class QTabWidget : public QObject
{
    Q_OBJECT
};

class ColouredNode : public CScriptObject
{
    Q_OBJECT
public:
    // The explicit values differ from the enumerators' positions. If an index were exposed instead
    // of a value, Red and Green would read 0 and 1 rather than 3 and 5.
    enum Colour { Red = 3, Green = 5 };
    Q_ENUM(Colour)
    using CScriptObject::CScriptObject;
};

// Adds a second enum one inheritance level down, so reading Red and Dark from one node needs the
// meta-objects of both the class and its base.
class ShadeNode : public ColouredNode
{
    Q_OBJECT
public:
    enum Shade { Dark = 11 };
    Q_ENUM(Shade)
    using ColouredNode::ColouredNode;
};

// Identifier and object name are set separately because the tree tests need them to differ or one
// of them to be empty. With a parent the node is deleted along with it; with nullptr the caller
// has to delete it.
CScriptObject *node(const QString &id, const QString &name, QObject *parent)
{
    auto *n = new CScriptObject(nullptr, parent);
    n->setObjectId(id);
    n->setObjectName(name);
    return n;
}

} // namespace

class tst_ScriptEngine : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls a slot ending in _data first and then runs the slot of the same name once for
    // each row. Every row therefore builds its own engine, and no script state carries over
    // between rows.
    void throwingCodeFileStopsTheRun_data();
    void throwingCodeFileStopsTheRun();
    void getInfoAndMainFunction_data();
    void getInfoAndMainFunction();
    void engineWithoutLoader();
    void fileGlobals();
    void authorizationGlobals();
    void settingsAndMessages();
    void translations_data();
    void translations();
    void formDescendantsFromEnvironment();
    void objectTree();
    void formDescendantsBelowPlainObjects_data();
    void formDescendantsBelowPlainObjects();
    void dbFormPageTabs();
    void addedGlobalsStayInTheirEngine();
    void projectGlobals();
    void serviceApplicationObject();
    void signalHandlerException();
    void jsonConversion();
    void scriptLine_data();
    void scriptLine();
};

void tst_ScriptEngine::throwingCodeFileStopsTheRun_data()
{
    QTest::addColumn<QString>("descriptor");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("lineText");
    QTest::addColumn<QString>("error");

    // The error text ends in "from two" although the throwing statement stands in the first file:
    // the second file calls a function defined earlier. The expected line and text are those of
    // the throw statement, not of the call.
    QTest::newRow("thrown by a function of the first file")
        << "throws/project.xml" << 3 << "    throw new Error(\"failed: \" + what);" << "Error: failed: from two";
    QTest::newRow("thrown by the second file itself")
        << "throws/direct.xml" << 2 << "null.property;" << "TypeError";
}

void tst_ScriptEngine::throwingCodeFileStopsTheRun()
{
    QFETCH(QString, descriptor);
    QFETCH(int, line);
    QFETCH(QString, lineText);
    QFETCH(QString, error);

    ScriptProject project;
    QVERIFY(project.loadFromFile(fixture(descriptor)));
    ScriptProjectFileLoader loader(project);
    CScriptEngine engine("company", nullptr, &loader);
    QSignalSpy executed(&engine, &CScriptEngine::executed);
    QSignalSpy exceptions(&engine, &CScriptEngine::exception);
    QSignalSpy evaluating(&engine, &CScriptEngine::aboutToEvaluate);

    // The main code would set mainRan, so its absence afterwards shows that a failing code file
    // also prevents the main code from running.
    QVERIFY(!engine.execProject("mainRan = true;", "", 0));
    // The executed signal is emitted once even though the run fails, so a listener cannot take it
    // as a sign of success.
    QCOMPARE(executed.count(), 1);
    QCOMPARE(exceptions.count(), 1);
    QCOMPARE(exceptions.at(0).at(0).toInt(), line);
    QCOMPARE(exceptions.at(0).at(1).toString(), lineText);
    QVERIFY2(exceptions.at(0).at(2).toString().startsWith(error), qPrintable(exceptions.at(0).at(2).toString()));
    // Two evaluations are announced and no more: the second announcement names the file being
    // evaluated when the exception occurs, and the third file is never reached.
    QCOMPARE(evaluating.count(), 2);
    QCOMPARE(evaluating.at(1).at(0).toString(), project.files().at(1).path());

    QScriptEngine *js = engine.engine();
    // The flags are read with typeof because naming an undeclared variable would itself throw.
    // "boolean" for secondRan shows that the second file ran up to its failure and that its
    // earlier effects are not rolled back.
    QCOMPARE(js->evaluate("typeof firstRan + ',' + typeof secondRan + ',' + typeof thirdRan").toString(),
             QString("boolean,boolean,undefined"));
    QCOMPARE(js->evaluate("typeof infoCalled + ',' + typeof mainRan").toString(), QString("undefined,undefined"));
}

void tst_ScriptEngine::getInfoAndMainFunction_data()
{
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<QString>("main");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("allowed");
    QTest::addColumn<bool>("mainRan");

    const QByteArray functions = "function a() { return 'A'; } function b(x) { return x + 1; } function c() { return 'C'; }\n";
    // Function c exists in the script but is left out of exportFunctions, so it serves as the
    // function that must be refused.
    QTest::newRow("two exported")
        << functions + "function getInfo() { return { exportFunctions: ['a', 'b'] }; }" << "mainRan = true;" << true
        << QStringList{"a", "b"} << true;
    QTest::newRow("no exportFunctions")
        << functions + "function getInfo() { return { name: 'x' }; }" << "mainRan = true;" << true << QStringList() << true;
    QTest::newRow("no getInfo, no main") << functions << "" << true << QStringList() << false;
    // The expected mainRan is false here, which fixes the order: getInfo is called before the main
    // code, and an exception in it ends the run.
    QTest::newRow("getInfo throws")
        << functions + "function getInfo() { throw 'nope'; }" << "mainRan = true;" << false << QStringList() << false;
    // mainRan is assigned before the undefined function is called, so the assignment survives
    // while execProject still reports failure.
    QTest::newRow("main throws") << functions << "mainRan = true; undefinedFunction();" << false << QStringList() << true;
}

void tst_ScriptEngine::getInfoAndMainFunction()
{
    QFETCH(QByteArray, code);
    QFETCH(QString, main);
    QFETCH(bool, ok);
    QFETCH(QStringList, allowed);
    QFETCH(bool, mainRan);

    MemoryLoader loader("exports");
    loader.addCode("code.js", code);
    CScriptEngine engine("company", nullptr, &loader);
    QSignalSpy executed(&engine, &CScriptEngine::executed);
    QCOMPARE(engine.execProject(main, "", 0), ok);
    QCOMPARE(executed.count(), 1);
    QCOMPARE(engine.quvEngine()->allowedExecuteFunctions(), allowed);
    QCOMPARE(engine.engine()->evaluate("typeof mainRan").toString(),
             QString(mainRan ? "boolean" : "undefined"));

    bool callOk = false;
    QString error;
    // In the row exporting b, the argument 41 gives 41 + 1 = 42. In the other rows the same call
    // must come back with callOk false, although the function is defined in the script.
    const QVariant result = engine.quvEngine()->executeFunction("b", QVariantList{41}, callOk, error);
    QCOMPARE(callOk, allowed.contains("b"));
    if (callOk)
        QCOMPARE(result.toInt(), 42);
    engine.quvEngine()->executeFunction("c", QVariantList(), callOk, error);
    QVERIFY(!callOk);
    QVERIFY(!error.isEmpty());
    // A caller that ran the script itself may call any of its functions.
    QCOMPARE(engine.quvEngine()->executeFunction("c", QVariantList(), callOk, error, true).toString(), QString("C"));
    QVERIFY(callOk);
}

// Without a loader, execProject returns false before anything runs and the executed signal is not
// emitted. The global functions still exist and answer with false or empty results, so scripts can
// call them without an exception.
void tst_ScriptEngine::engineWithoutLoader()
{
    CScriptEngine engine("company", nullptr, nullptr);
    QSignalSpy executed(&engine, &CScriptEngine::executed);
    QVERIFY(!engine.execProject("x = 1;", "de", 0));
    QCOMPARE(executed.count(), 0);
    QScriptEngine *js = engine.engine();
    QCOMPARE(js->evaluate("typeof projectName + typeof projectFile").toString(), QString("undefinedundefined"));
    QCOMPARE(js->evaluate("authorized('any')").toBool(), false);
    QCOMPARE(js->evaluate("authorizedNodes('any')").toVariant().toStringList(), QStringList());
    QVERIFY(js->evaluate("loadResource('a')").toVariant().toByteArray().isEmpty());
    QCOMPARE(engine.loadFile("a"), QByteArray());
}

void tst_ScriptEngine::fileGlobals()
{
    MemoryLoader loader("files");
    // The length is given explicitly: two control bytes plus the seven letters of "payload" make
    // 9. The bytes have to come through the script value unchanged.
    loader.m_files.insert("res/data.bin", QByteArray("\x01\x02payload", 9));
    loader.m_files.insert("icons/i.png", QByteArray("\x89PNG\r\n\x1a\nnot really"));
    CScriptEngine engine("company", nullptr, &loader);
    QScriptEngine *js = engine.engine();
    QCOMPARE(js->evaluate("projectName").toString(), QString("files"));

    QCOMPARE(js->evaluate("loadResource('res/data.bin')").toVariant().toByteArray(), QByteArray("\x01\x02payload", 9));
    QCOMPARE(js->evaluate("loadResource('res/data.bin')").toVariant().toByteArray().size(), 9);
    // The resource was requested twice above but the loader was asked once, so the second request
    // is answered without the loader. A change to the loader's content after the first read would
    // not be expected to show up.
    QCOMPARE(loader.reads.value("res/data.bin"), 1);

    // A service has no GUI application: the icon is null and the process lives on.
    const QVariant icon = js->evaluate("loadIcon('icons/i.png')").toVariant();
    QVERIFY(!js->hasUncaughtException());
    QVERIFY(icon.canConvert<QIcon>());
    QVERIFY(icon.value<QIcon>().isNull());
    QVERIFY(engine.loadIcon("missing.png").isNull());
}

void tst_ScriptEngine::authorizationGlobals()
{
    MemoryLoader loader("authz");
    CScriptEngine engine("company", nullptr, &loader);
    QScriptEngine *js = engine.engine();
    // With no slot connected nobody sets the answer, and the default has to be a refusal. This
    // call happens before the connection below, so it does not appear in the asked list either.
    QCOMPARE(js->evaluate("authorized('doc.read')").toBool(), false);

    QStringList asked;
    // The answer travels back through the bool reference, so the slot must run before the emission
    // returns. That requires a direct call in the same thread; a queued slot could not deliver it.
    // QOverload picks the signal because the name authorized is overloaded.
    connect(&engine, QOverload<const QString &, const QString &, bool &>::of(&CScriptEngine::authorized), this,
            [&asked](const QString &project, const QString &id, bool &ret) {
                asked << project + "/" + id;
                ret = id == "doc.read";
            });
    connect(&engine, QOverload<const QString &, const QString &, QStringList &>::of(&CScriptEngine::authorizedNodes),
            this, [](const QString &, const QString &id, QStringList &nodes) { nodes << id + ".1" << id + ".2"; });
    QCOMPARE(js->evaluate("authorized('doc.read')").toBool(), true);
    QCOMPARE(js->evaluate("authorized('doc.write')").toBool(), false);
    QCOMPARE(asked, QStringList() << "authz/doc.read" << "authz/doc.write");
    QCOMPARE(js->evaluate("authorizedNodes('n')").toVariant().toStringList(), QStringList() << "n.1" << "n.2");
}

void tst_ScriptEngine::settingsAndMessages()
{
    MemoryLoader loader("settings");
    CScriptEngine engine("company", nullptr, &loader);
    engine.setProjectSettings(QVariantMap{{"url", "https://example.org"}, {"retries", 3}, {"list", QStringList{"x", "y"}}});
    QScriptEngine *js = engine.engine();
    // Types must survive the conversion: a numeric 3 gives 3 + 1 = 4, whereas a string would give
    // "31". The list has to arrive as something indexable, so list[1] is "y".
    QCOMPARE(js->evaluate("var s = projectSettings(); s.url + '|' + (s.retries + 1) + '|' + s.list[1]").toString(),
             QString("https://example.org|4|y"));

    QList<QScriptValue> messages;
    connect(&engine, &CScriptEngine::message, this, [&messages](const QScriptValue &v) { messages << v; });
    // Calling without an argument still emits the message, carrying undefined. With several
    // arguments only the first is passed on, and the script gets null back each time.
    QVERIFY(js->evaluate("postMessage()").isNull());
    QVERIFY(js->evaluate("postMessage({ a: 5 }, 'ignored')").isNull());
    QCOMPARE(messages.count(), 2);
    QVERIFY(messages.at(0).isUndefined());
    QCOMPARE(messages.at(1).property("a").toInt32(), 5);
}

// The fixture's .qm files each hold one message of context "t" (made with lrelease): app_de
// one, de_CH two, node_x four, fr five, DE six, deutsch seven.
void tst_ScriptEngine::translations_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("userLanguage");
    QTest::addColumn<QStringList>("translated");

    // A file matches when the language ends its base name or is followed by an underscore,
    // whatever comes before it. So app_de, de_CH, node_x and DE match, while deutsch does not,
    // because "de" is followed by a "u", and "seven" stays untranslated.
    QTest::newRow("de: name.qm, name_, inside a word, any case")
        << "de" << "" << QStringList{"de one", "dech two", "node four", "five", "upper six", "seven"};
    QTest::newRow("fr") << "fr" << "" << QStringList{"one", "two", "four", "fr five", "six", "seven"};
    QTest::newRow("no language, no translation") << "" << "" << QStringList{"one", "two", "four", "five", "six", "seven"};
    // The project is started with "de", but the host text under translated_lang says "fr", so only
    // "five" is translated.
    QTest::newRow("the host's language wins") << "de" << "fr" << QStringList{"one", "two", "four", "fr five", "six", "seven"};
}

void tst_ScriptEngine::translations()
{
    QFETCH(QString, language);
    QFETCH(QString, userLanguage);
    QFETCH(QStringList, translated);

    ScriptProject project;
    QVERIFY(project.loadFromFile(fixture("translations/project.xml")));
    FakeApplication application;
    if (!userLanguage.isEmpty())
        application.texts.insert("translated_lang", userLanguage);
    CScriptManager manager(&application);
    ScriptProjectFileLoader loader(project);
    auto *engine = new CScriptEngine("company", &manager, &loader);
    QVERIFY(engine->execProject(language, 0));
    QStringList got;
    // The lookup goes through the application-wide translators, not through the engine. A text
    // that no installed translator knows is returned as the source string, which is why
    // untranslated entries equal their source.
    for (const char *source : {"one", "two", "four", "five", "six", "seven"})
        got << QCoreApplication::translate("t", source);
    QCOMPARE(got, translated);
    delete engine;
    // The translators go with their engine.
    QCOMPARE(QCoreApplication::translate("t", "one"), QString("one"));
}

void tst_ScriptEngine::formDescendantsFromEnvironment()
{
    // The variable must be set before the engine is constructed and is removed straight after. The
    // names are still there when queried later, so they are taken over during construction, and
    // engines built by later tests are not affected.
    qputenv("QUV_SCRIPT_FORM_DESCENDANTS", "ExtraField,,Other");
    CScriptEngine engine("company", nullptr, nullptr);
    qunsetenv("QUV_SCRIPT_FORM_DESCENDANTS");
    const QStringList names = engine.formClassNames();
    // There are 22 built-in names, indexes 0 to 21, followed by the three parts of the variable.
    // The empty part between the two commas is kept as an entry, so 22 + 3 = 25.
    QCOMPARE(names.size(), 25);
    QCOMPARE(names.first(), QString("TextField"));
    QCOMPARE(names.at(21), QString("QDialog"));
    QCOMPARE(names.mid(22), QStringList() << "ExtraField" << "" << "Other");

    CScriptObject *top = node("top", "top", nullptr);
    auto *form = new QObject(top);
    form->setObjectName("form");
    // The class declares no constructor taking a parent, so the parent is set afterwards. From
    // then on deleting top also deletes this object.
    auto *extra = new ExtraField;
    extra->setParent(form);
    extra->setObjectName("extra");
    QVERIFY(engine.addObject(top));
    QCOMPARE(engine.engine()->evaluate("typeof top.form.extra").toString(), QString("object"));
    delete top;
}

void tst_ScriptEngine::objectTree()
{
    MemoryLoader loader("tree");
    CScriptEngine engine("acme", nullptr, &loader);
    QScriptEngine *js = engine.engine();

    auto *x = new ShadeNode(nullptr, nullptr);
    x->setObjectId("X");
    x->setObjectName("xname");
    // The identifier takes precedence as the script property: the child is reachable as X.Y and
    // not as X.yname. Only when the identifier is empty is the object name used, as for byname. A
    // child with an identifier but no object name is not exposed at all.
    CScriptObject *y = node("Y", "yname", x);
    node("hidden", "", x);
    CScriptObject *unnamedIdNode = node("", "byname", x);
    // Lives on the stack, so nothing may delete it. It is declared before x is deleted and goes
    // out of scope afterwards, so x never refers to a destroyed object.
    QObject virtualChild;
    virtualChild.setObjectName("virt");
    x->addVirtualChild(&virtualChild, false);

    QVERIFY(engine.addObject(x));
    QVERIFY(!engine.addObject(nullptr));
    // Adding the root passes the engine's company on to the nodes below it as well, so children
    // need no separate call.
    QCOMPARE(x->companyId(), QString("acme"));
    QCOMPARE(y->companyId(), QString("acme"));
    QCOMPARE(unnamedIdNode->companyId(), QString("acme"));

    QCOMPARE(js->evaluate("X.Y.parent === X").toBool(), true);
    QCOMPARE(js->evaluate("X.Y.objectName").toString(), QString("yname"));
    QCOMPARE(js->evaluate("typeof X.hidden").toString(), QString("undefined"));
    QCOMPARE(js->evaluate("typeof X.yname").toString(), QString("undefined"));
    QCOMPARE(js->evaluate("X.byname.objectName").toString(), QString("byname"));
    QCOMPARE(js->evaluate("X.virt.objectName").toString(), QString("virt"));
    // Enumerator keys, the base class's too, cannot be changed by scripts.
    QCOMPARE(js->evaluate("X.Red = 99; X.Dark = 0; [X.Red, X.Green, X.Dark].join(',')").toString(), QString("3,5,11"));
    // Writing to parent is ignored without raising an exception, both on the root and on a child,
    // so the link back to X stays intact.
    QCOMPARE(js->evaluate("X.parent = 1; X.Y.parent = 2; X.Y.parent === X").toBool(), true);
    // The node's signals can be switched off from scripts.
    js->evaluate("X.blockSignals(true)");
    QVERIFY(x->signalsBlocked());
    delete x;
}

void tst_ScriptEngine::formDescendantsBelowPlainObjects_data()
{
    QTest::addColumn<QString>("frameName");
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("expected");
    QTest::newRow("named frame") << "frame" << "typeof top.form.frame.edit" << "object";
    // A form object without a name is not only missing itself: its named child edit does not move
    // up to the form either, so the whole branch is unreachable from there.
    QTest::newRow("unnamed frame") << "" << "typeof top.form.edit + typeof top.form.frame" << "undefinedundefined";
}

void tst_ScriptEngine::formDescendantsBelowPlainObjects()
{
    QFETCH(QString, frameName);
    QFETCH(QString, expression);
    QFETCH(QString, expected);

    CScriptEngine engine("company", nullptr, nullptr);
    CScriptObject *top = node("top", "top", nullptr);
    auto *form = new QObject(top);
    form->setObjectName("form");
    auto *plainBox = new QObject(form);   // not a form class: searched through, not exposed
    auto *frame = new LovField;
    frame->setParent(plainBox);
    frame->setObjectName(frameName);
    auto *edit = new ComboField;
    edit->setParent(frame);
    edit->setObjectName("edit");
    QVERIFY(engine.addObject(top));
    QCOMPARE(engine.engine()->evaluate(expression).toString(), expected);
    delete top;
}

void tst_ScriptEngine::dbFormPageTabs()
{
    CScriptEngine engine("company", nullptr, nullptr);
    CScriptObject *top = node("top", "top", nullptr);
    auto *page = new ScriptDbFormPage;
    page->setParent(top);
    page->setObjectName("page");
    auto *box = new QObject(page);
    auto *named = new QTabWidget;
    named->setParent(box);
    named->setObjectName("tabs");
    auto *unnamed = new QTabWidget;
    unnamed->setParent(page);
    auto *nested = new QTabWidget;
    nested->setParent(named);
    nested->setObjectName("inner");
    QVERIFY(engine.addObject(top));
    QScriptEngine *js = engine.engine();
    // The tab widget sits below a plain box, yet it appears directly on the page and its script
    // parent is the page, not the box.
    QCOMPARE(js->evaluate("top.page.tabs.parent === top.page").toBool(), true);
    // Unlike the unnamed form object in the previous test, an unnamed tab widget is exposed, under
    // the empty property name.
    QCOMPARE(js->evaluate("typeof top.page['']").toString(), QString("object"));
    // A tab widget nested in another one appears neither on the page nor on the outer widget, so
    // the search does not go on below a tab widget it has found.
    QCOMPARE(js->evaluate("typeof top.page.inner + typeof top.page.tabs.inner").toString(), QString("undefinedundefined"));
    delete top;
}

void tst_ScriptEngine::addedGlobalsStayInTheirEngine()
{
    CScriptEngine first("company", nullptr, nullptr);
    CScriptEngine second("company", nullptr, nullptr);
    first.addGlobalFunction("sum", [](const QList<QVariant> &args) {
        int total = 0;
        for (const QVariant &v : args)
            total += v.toInt();
        return QVariant(total);
    });
    first.addScriptConstructor("Made", [](QScriptContext *, QScriptEngine *engine) {
        QScriptValue o = engine->newObject();
        o.setProperty("made", true);
        return o;
    });
    QCOMPARE(first.engine()->evaluate("sum(1, 2, 39)").toInt32(), 42);
    // The function returns an object of its own instead of filling in a prepared one, so calling
    // it with or without new gives an equivalent result.
    QCOMPARE(first.engine()->evaluate("new Made().made && Made().made").toBool(), true);
    QCOMPARE(second.engine()->evaluate("typeof sum + typeof Made").toString(), QString("undefinedundefined"));
}

void tst_ScriptEngine::projectGlobals()
{
    ScriptProject project;
    QVERIFY(project.loadFromFile(fixture("throws/project.xml")));
    ScriptProjectFileLoader first(project);
    MemoryLoader second("second");
    CScriptEngine engine("company", nullptr, &first);
    QScriptEngine *js = engine.engine();
    QCOMPARE(js->evaluate("projectName + '|' + projectFile").toString(),
             "throws|" + fixture("throws/project.xml"));
    // Two separate stores are compared in this test: evaluate reads the script's global object,
    // while property reads a dynamic QObject property of the engine that C++ code can query.
    QCOMPARE(js->property("projectName").toString(), QString("throws"));
    QVERIFY(js->property("projectSignature").canConvert<CSignature>());
    QCOMPARE(js->objectName(), QString("throws"));

    // A later loader keeps the constructor's globals and replaces the engine's properties.
    engine.setProject(&second);
    QCOMPARE(engine.projectLoader(), &second);
    QCOMPARE(js->evaluate("projectName").toString(), QString("throws"));
    QCOMPARE(js->property("projectName").toString(), QString("second"));

    CScriptEngine late("company", nullptr, nullptr);
    late.setProject(&second);
    QCOMPARE(late.engine()->evaluate("projectName").toString(), QString("second"));
    // Here the globals came from setProject rather than from the constructor, and a further
    // setProject does replace them.
    late.setProject(&first);
    QCOMPARE(late.engine()->evaluate("projectName").toString(), QString("throws"));
}

void tst_ScriptEngine::serviceApplicationObject()
{
    QUVServiceBase service(0, nullptr, "Test Service", QString());
    ScriptObjectServiceApplication *application = service.scriptObject();
    QCOMPARE(service.scriptObject(), application); // one object per service
    // The service is the parent and deletes the object, so this test must not delete it, unlike
    // the nodes it creates elsewhere.
    QCOMPARE(application->parent(), static_cast<QObject *>(&service));
    QCOMPARE(application->objectName(), QString("application"));
    QCOMPARE(application->objectId(), QString("application"));
    QCOMPARE(application->target(), static_cast<QObject *>(&service));
    QCOMPARE(application->service(), &service);

    MemoryLoader loader("svc");
    loader.addCode("a.js", "var seen = application.objectName + ':' + application.visible;");
    CScriptEngine engine("owner", nullptr, &loader);
    QVERIFY(engine.addObject(application));
    // The assignment to visible neither fails the run nor takes effect: execProject returns true
    // and isVisible stays false.
    QVERIFY(engine.execProject("application.visible = true;", "", 0));
    QCOMPARE(engine.engine()->evaluate("seen").toString(), QString("application:false"));
    QVERIFY(!application->isVisible());
    QCOMPARE(application->companyId(), QString("owner"));
}

void tst_ScriptEngine::signalHandlerException()
{
    MemoryLoader loader("handler");
    loader.addCode("handlers.js", "function onTrigger() {\n  var a = 1;\n  throw new Error('in handler');\n}\n");
    loader.addCode("connect.js", "var x = 0;\nX.objectNameChanged.connect(onTrigger);\n");
    CScriptEngine engine("company", nullptr, &loader);
    CScriptObject *x = node("X", "x", nullptr);
    QVERIFY(engine.addObject(x));
    QVERIFY(engine.execProject("", 0));
    QSignalSpy exceptions(&engine, &CScriptEngine::exception);
    // No evaluate call is active at this point: changing the name emits objectNameChanged, which
    // runs the script handler. The exception has to reach the host through the engine's signal,
    // since there is no return value to check.
    x->setObjectName("renamed");
    QCOMPARE(exceptions.count(), 1);
    QCOMPARE(exceptions.at(0).at(0).toInt(), 3);
    QCOMPARE(exceptions.at(0).at(1).toString(), QString("  throw new Error('in handler');"));
    delete x;
}

void tst_ScriptEngine::jsonConversion()
{
    QScriptEngine js;
    // The outer parentheses make the braces an object literal instead of a block. The
    // function-valued property f is dropped from the result, and the null in the list becomes an
    // invalid QVariant that keeps its position.
    const QVariant plain = readJSonFromScriptValue(
        js.evaluate("({ n: 1, d: 2.5, s: 'x', b: true, l: [1, 'two', null], o: { k: 'v' }, f: function() {} })"));
    QCOMPARE(plain, QVariant(QVariantMap{{"n", 1}, {"d", 2.5}, {"s", "x"}, {"b", true},
                                         {"l", QVariantList{1, "two", QVariant()}}, {"o", QVariantMap{{"k", "v"}}}}));
    QScriptValue back = writeJSonToScriptValue(&js, plain);
    QCOMPARE(readJSonFromScriptValue(back), plain);
    QVERIFY(back.property("l").isArray());

    // A cycle ends at the depth limit instead of exhausting the stack.
    QVariant cyclic = readJSonFromScriptValue(js.evaluate("var o = { name: 'o' }; o.self = o; o"));
    int depth = 0;
    // Follows self one level at a time and counts the steps. The loop ends at the first value that
    // is not a map containing self; toMap on any other kind of value gives an empty map, so no
    // extra check is needed.
    while (cyclic.toMap().contains("self")) {
        cyclic = cyclic.toMap().value("self");
        ++depth;
    }
    QCOMPARE(depth, scriptJSonMaxDepth());
}

// Line numbers start at 1, and the last line counts even without a trailing newline. Numbers past
// the end and the negative value for missing line information give an empty text.
void tst_ScriptEngine::scriptLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("expected");
    QTest::newRow("one line, line 1") << "only" << 1 << "only";
    QTest::newRow("one line, line 2") << "only" << 2 << "";
    QTest::newRow("three lines, line 2") << "a\nb\nc" << 2 << "b";
    QTest::newRow("three lines, line 3") << "a\nb\nc" << 3 << "c";
    QTest::newRow("three lines, line 4") << "a\nb\nc" << 4 << "";
    QTest::newRow("no line information") << "a\nb\nc" << -1 << "";
}

void tst_ScriptEngine::scriptLine()
{
    QFETCH(QString, text);
    QFETCH(int, line);
    QFETCH(QString, expected);
    QCOMPARE(CScriptEngine::scriptLine(text, line), expected);
    QCOMPARE(CScriptEngine::scriptLine(text.toUtf8() + QByteArray("\0tail", 5), line), expected);
}

// Creates a QCoreApplication only, which the icon test relies on. The moc output is included below
// because the Q_OBJECT classes are defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_ScriptEngine)
#include "tst_scriptengine.moc"
