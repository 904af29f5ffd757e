// The process script manager: which stored projects start under which context and plug-in
// mask (with the load flag and main function their run gets), how a plug-in project becomes a
// plug-in, the engine registry, the script exception log on a real database, probing a project
// with initializeProject, and authentication plug-ins judged by their signer.
#include "scriptmanagerfixture.h"

#include "ccrl.h"
#include "certificate.h"
#include "cscriptengine.h"
#include "cscriptmanager.h"
#include "cscriptobject.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "dbfixture.h"
#include "quvservices.h"
#include "quvsigner.h"
#include "quvscriptengine.h"
#include "scriptmessagingplugin.h"
#include "scriptpluginbase.h"
#include "scriptprojectfileloader.h"
#include "testpki.h"

#include <QPointer>
#include <QScriptEngine>
#include <QTemporaryFile>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <unistd.h>

using namespace ScriptManagerFixture;

namespace {

// Opens up what the tests look at and counts the settings dialogs asked for.
class Manager : public CScriptManager
{
public:
    using CScriptManager::CScriptManager;
    using CScriptManager::monitorRowId;
    using CScriptManager::nextExceptionId;
    // Replaces the dialog by a counter, so a probe that asks for settings neither blocks nor needs
    // a display. initializeProject() compares the count with the number each row expects.
    void execSettingsDialog(CScriptEngine *engine) override
    {
        Q_UNUSED(engine)
        ++dialogs;
    }
    int dialogs = 0;
};

// Reads a global variable of the script as text. A variable the script never set gives an invalid
// value, whose text is empty, so an expected "" cannot tell an unset variable from an empty one.
QString global(CScriptEngine *engine, const char *name)
{
    return engine->engine()->globalObject().property(QLatin1String(name)).toString();
}

// A loader over files held in memory.
class MemoryLoader : public ScriptProjectLoader
{
public:
    explicit MemoryLoader(const QString &name, const QByteArray &code)
        : m_name(name)
        , m_code(code)
    {
    }
    QString projectName() const override { return m_name; }
    // The load flag is ignored, so main.js belongs to the run whatever context bit is asked for.
    QStringList codeFiles(int) const override { return {QStringLiteral("main.js")}; }
    QStringList webCodeFiles() const override { return {}; }
    QStringList translatorQmFiles() const override { return {}; }
    // The same bytes come back for whatever path is requested, which is enough as main.js is the
    // one file the loader lists.
    QByteArray loadFile(const QString &) override { return m_code; }

private:
    QString m_name;
    QByteArray m_code;
};

// What the call writes to the file descriptor (standard output or error). Qt's own messages are
// held back meanwhile, since the test log shares standard output.
QByteArray captured(int fd, const std::function<void()> &call)
{
    // Text already waiting in the C buffers belongs to the real output. Without this flush it
    // would be written after the swap and end up in the captured bytes.
    std::fflush(stdout);
    std::fflush(stderr);
    QTemporaryFile file;
    // The placeholder matches none of the expected outputs, so a test fails on it visibly instead
    // of passing on empty text.
    if (!file.open())
        return QByteArray("(no temporary file)");
    // Keeps a second handle to the real output, because dup2 closes the descriptor it replaces.
    // The restore below is plain code at the end of the function, so the call passed in has to
    // return normally.
    const int saved = ::dup(fd);
    ::dup2(file.handle(), fd);
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    call();
    // Flushes while the descriptor still leads to the file. Output left in the buffers would
    // otherwise reach the real log after the restore and be lacking in the result.
    std::fflush(stdout);
    std::fflush(stderr);
    qInstallMessageHandler(previous);
    ::dup2(saved, fd);
    ::close(saved);
    // The duplicated descriptor shares its file offset with the temporary file, so after the
    // writes the position stands at the end and has to be rewound before reading.
    file.seek(0);
    return file.readAll();
}

} // namespace

// Qt Test calls initTestCase() once before the other slots, and a slot ending in _data feeds its
// rows to the slot of the same name. Tests build their own host and manager, where the host
// records what the manager hands over; the signing identities are the only members they share.
class tst_ScriptManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void selection_data();
    void selection();
    void projectsFilter();
    void pluginInstance_data();
    void pluginInstance();
    void pluginHandOff();
    void translationsAnnounced();
    void rowsOfTheGivenCompanies();
    void projectFromDisk_data();
    void projectFromDisk();
    void unusedDiskArchiveReleased();
    void guiActionRelayed();
    void destroyEnginesInCreationOrder();
    void engineLookup();
    void initAndReload();

    void exceptionIdsUniqueWithinOneMillisecond();
    void exceptionLog_data() { QuvTest::addEngineRows(); }
    void exceptionLog();
    void noMonitorRowsWithoutServiceName();
    void workerReports();
    void scriptLogLines();

    void initializeProject_data();
    void initializeProject();
    void initializeProjectReceiverRefuses();
    void initializeProjectByFileName_data();
    void initializeProjectByFileName();
    void initializeNullProject();

    void authenticationPlugins_data();
    void authenticationPlugins();
    void authenticationSignerRule_data();
    void authenticationSignerRule();

private:
    // Kept beyond the issuing step because authenticationPlugins() also needs it to make
    // revocation lists and to store the authority's certificate.
    TestPki::Identity m_ca;
    Certificate m_signer;
};

void tst_ScriptManager::initTestCase()
{
    m_ca = TestPki::makeCa(QStringLiteral("Project CA"));
    // The number 41 comes back in authenticationPlugins() as the entry of the revocation list, so
    // the two places have to change together for the revoked case to hit this certificate.
    m_signer = Certificate::loadFromMemory(TestPki::issue(m_ca, QStringLiteral("Project Signer"), 41).pem(), 100);
    // Signing a descriptor needs the private key. Checked here, a certificate loaded without its
    // key stops the run at its cause and not in the signature tests.
    QVERIFY(m_signer.hasPrivateKey());
}

// ---- Selection ------------------------------------------------------------------------------

void tst_ScriptManager::selection_data()
{
    QTest::addColumn<int>("context");
    QTest::addColumn<int>("mask");
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("loadFlags");
    QTest::addColumn<bool>("started");
    QTest::addColumn<int>("handed");     // load flag of the run (the context bit)
    QTest::addColumn<QString>("ran");    // code files the run evaluated
    QTest::addColumn<QString>("main");   // main function that ran
    QTest::addColumn<bool>("plugin");    // a plug-in was handed to the host

    // Expected trace when no code file is held back by a load flag. The trailing space belongs to
    // it, since each code file adds its number and a space.
    const QString all = QStringLiteral("1 2 8 16 32 ");
    // Marks a context without a restriction of its own: the low 16 bits are set, so it overlaps
    // with whichever load flag a project carries.
    const int any = 0xffff;
    // The service setting: context 0, mask 64.
    QTest::newRow("ctx0 mask64 active messaging") << 0 << 64 << (1 | 1024) << -1 << true << any << all << "" << true;
    // Active, but the mask value 64 lets messaging plug-ins in and not document plug-ins, for
    // which the rows below use mask 1.
    QTest::newRow("ctx0 mask64 active document plug-in") << 0 << 64 << (1 | 8) << -1 << false << 0 << "" << "" << false;
    // The messaging bit fits the mask, yet the active bit 1 is not set in the row's flags, and
    // that alone keeps the project out.
    QTest::newRow("ctx0 mask64 inactive messaging") << 0 << 64 << 1024 << -1 << false << 0 << "" << "" << false;
    QTest::newRow("ctx0 mask64 library") << 0 << 64 << (1 | 64) << -1 << false << 0 << "" << "" << false;
    QTest::newRow("ctx0 mask64 authentication") << 0 << 64 << (1 | 512) << -1 << false << 0 << "" << "" << false;
    // The mask 0x7f contains the bit 32 that admits authentication plug-ins, and still nothing
    // starts. This kind is loaded through loadAuthenticationPlugins(), where the signature is
    // judged, and must not slip in through the ordinary pass.
    QTest::newRow("ctx0 all-mask authentication") << 0 << 0x7f << (1 | 512) << -1 << false << 0 << "" << "" << false;
    // A project without a plug-in bit is not subject to the mask. Context 0 gives it the
    // unrestricted flag, so its code files run together with the default main function.
    QTest::newRow("ctx0 client script") << 0 << 64 << 1 << 1 << true << any << "1 2 8 16 32 " << "default" << false;
    // Context 2, mask 0.
    QTest::newRow("ctx2 load flags 2") << 2 << 0 << 1 << 2 << true << 2 << "2 " << "main2" << false;
    // Load flags 1 and the context bit 2 share no bit (1 & 2 is 0), so the project is not started.
    QTest::newRow("ctx2 load flags 1") << 2 << 0 << 1 << 1 << false << 0 << "" << "" << false;
    // The flag bit 2 marks an automation script. Its stored load flags 1 are replaced by 2 before
    // the context is compared, so 2 & 2 matches although the stored value would not.
    QTest::newRow("ctx2 automation script forced to 2") << 2 << 0 << (1 | 2) << 1 << true << 2 << "2 " << "main2" << false;
    // Unset load flags read as 9.
    QTest::newRow("ctx1 unset load flags") << 1 << 0 << 1 << -1 << true << 1 << "1 " << "main1" << false;
    // 9 is 1 | 8. Context 4 stands for the bit 8, so 9 & 8 matches and the run gets 8; context 1
    // matches through the bit 1 in the same way.
    QTest::newRow("ctx4 unset load flags") << 4 << 0 << 1 << -1 << true << 8 << "8 " << "main8" << false;
    // The bit 2 of this context is not contained in 9, so a project with unset load flags stays
    // out.
    QTest::newRow("ctx2 unset load flags") << 2 << 0 << 1 << -1 << false << 0 << "" << "" << false;
    // Contexts are numbers and load flags are bits: context 5 asks for 16 and context 6 for 32, as
    // the rows below confirm from both sides.
    QTest::newRow("ctx5 load flags 16") << 5 << 0 << 1 << 16 << true << 16 << "16 " << "main16" << false;
    QTest::newRow("ctx6 load flags 32") << 6 << 0 << 1 << 32 << true << 32 << "32 " << "main32" << false;
    QTest::newRow("ctx6 load flags 16") << 6 << 0 << 1 << 16 << false << 0 << "" << "" << false;
    QTest::newRow("ctx7 as ctx0") << 7 << 0 << 1 << 1 << true << any << all << "default" << false;
    // Plug-ins: the mask decides, the context gives the flag.
    QTest::newRow("ctx1 mask1 document plug-in") << 1 << 1 << (1 | 8) << 2 << true << any << all << "" << true;
    // The stored load flags 2 play no part for a plug-in. Context 3 gives a document plug-in the
    // flag 1, while context 1 above leaves it unrestricted.
    QTest::newRow("ctx3 mask1 document plug-in") << 3 << 1 << (1 | 8) << 2 << true << 1 << all << "" << true;
    // The load flags 1 would suit a client script, but for a plug-in an empty mask means it does
    // not start.
    QTest::newRow("ctx3 mask0 document plug-in") << 3 << 0 << (1 | 8) << 1 << false << 0 << "" << "" << false;
    QTest::newRow("ctx3 mask4 exchange plug-in") << 3 << 4 << (1 | 16) << 1 << true << any << all << "" << true;
    QTest::newRow("ctx2 mask2 signature plug-in") << 2 << 2 << (1 | 32) << 1 << true << 2 << all << "" << true;
    QTest::newRow("ctx0 mask8 archive plug-in") << 0 << 8 << (1 | 128) << 1 << true << any << all << "" << true;
    QTest::newRow("ctx0 mask16 timestamp plug-in") << 0 << 16 << (1 | 256) << 1 << true << any << all << "" << true;
    // With both bits set the document bit decides the mask: mask 1 starts the project and mask 4,
    // which suits a plain exchange plug-in, does not. The context flag is nevertheless the
    // unrestricted one, not the 1 a document-only plug-in gets in context 3.
    QTest::newRow("ctx3 mask1 document+exchange") << 3 << 1 << (1 | 8 | 16) << 1 << true << any << all << "" << true;
    QTest::newRow("ctx3 mask4 document+exchange") << 3 << 4 << (1 | 8 | 16) << 1 << false << 0 << "" << "" << false;
}

void tst_ScriptManager::selection()
{
    QFETCH(int, context);
    QFETCH(int, mask);
    QFETCH(int, flags);
    QFETCH(int, loadFlags);
    QFETCH(bool, started);
    QFETCH(int, handed);
    QFETCH(QString, ran);
    QFETCH(QString, main);
    QFETCH(bool, plugin);

    Host host;
    host.rows.append(Project().row(flags, loadFlags));
    Manager manager(&host);
    // Context and mask are set before loading because the choice of projects is made during
    // loadScriptProjects(); engines that already run are not chosen again.
    manager.setScriptContext(CScriptManager::ScriptContex(context));
    manager.setPluginLoad(CScriptManager::PluginLoadFlags(mask));
    manager.loadScriptProjects({QStringLiteral("c1")});

    // The host is checked also for projects that must not start, so a plug-in handed over without
    // an engine in the list would be caught.
    QCOMPARE(manager.scriptEngines().size(), started ? 1 : 0);
    QCOMPARE(host.plugins.size(), plugin ? 1 : 0);
    if (!started)
        return;
    CScriptEngine *engine = manager.scriptEngines().first();
    // For plug-ins this trace can be wider than the context flag. The document plug-in in context
    // 3 has the flag 1 and still ran "1 2 8 16 32 ".
    QCOMPARE(global(engine, "ran"), ran);
    QCOMPARE(global(engine, "mainRan"), main);
    // Plug-ins run with load flag 0 whatever their context bit, so the bit is read off the rules.
    const CScriptManager::Selection selection = CScriptManager::select(
        CScriptManager::rowKind(flags), CScriptManager::fixedLoadFlags(flags, loadFlags),
        CScriptManager::ScriptContex(context),
        CScriptManager::PluginLoadFlags(mask));
    // The selection is computed a second time from the same four inputs and has to agree with what
    // the manager did above.
    QVERIFY(selection.bLoad);
    QCOMPARE(selection.iContextFlag, handed);
    // Projects that are no plug-ins hand their authorizations over first.
    QCOMPARE(host.authorizationHandOffs.size(), plugin ? 0 : 1);
}

// The filter holds "beta" while the project is called "Beta", so just alpha starts: names are
// compared with their case. The order of the filter list does not matter.
void tst_ScriptManager::projectsFilter()
{
    Host host;
    Project a;
    a.name = QStringLiteral("alpha");
    Project b;
    b.name = QStringLiteral("Beta");
    host.rows = {a.row(1, 1), b.row(1, 1)};
    Manager manager(&host);
    manager.setProjectsFilter({QStringLiteral("beta"), QStringLiteral("alpha")});
    // An announced message that never arrives fails the test, so this line also requires that a
    // project was really skipped by the filter.
    QTest::ignoreMessage(QtDebugMsg, "CScriptManager::loadScriptProjects(): project not in filter");
    manager.loadScriptProjects({QStringLiteral("c1")});
    QCOMPARE(manager.scriptEngines().size(), 1);
    QCOMPARE(manager.scriptEngines().first()->projectLoader()->projectName(), QStringLiteral("alpha"));
}

// ---- Plug-in instances ----------------------------------------------------------------------

void tst_ScriptManager::pluginInstance_data()
{
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<int>("exceptions");
    QTest::addColumn<bool>("registered");

    QTest::newRow("messaging plug-in") << pluginCode() << QString() << 0 << true;
    QTest::newRow("no createInstance") << QByteArray("var x = 1;\n")
                                       << "CScriptManager::loadScriptProject: createInstance not present in script" << 0
                                       << false;
    QTest::newRow("plain object") << QByteArray("function createInstance() { return {name: 'x'}; }\n")
                                  << "CScriptManager::loadScriptProject: plugin is not ScriptPluginBase" << 0 << false;
    // Here top is the object that TopHost supplies. It is a real QObject and therefore gets past
    // the check that stops the plain script object above, but it is refused as a plug-in.
    QTest::newRow("QObject that is no plug-in")
        << QByteArray("function createInstance() { return top; }\n")
        << "CScriptManager::loadScriptProject: plugin is not CScriptObject" << 0 << false;
    // The throw stands on the third line of this text. Two lines come before the text in init.js,
    // so the reported line is 3 + 2 = 5.
    QTest::newRow("throws") << QByteArray("function createInstance() {\n  var a = 1;\n  throw new Error('no way');\n}\n")
                            << "CScriptManager::loadScriptProject: failed to execute script Error: no way, line=5" << 1
                            << false;
}

void tst_ScriptManager::pluginInstance()
{
    QFETCH(QByteArray, code);
    QFETCH(QString, warning);
    QFETCH(int, exceptions);
    QFETCH(bool, registered);

    // A host that offers one object to the scripts, whatever name is asked for. It keeps a bare
    // pointer and owns nothing.
    class TopHost : public Host
    {
    public:
        CScriptObject *topObject(const QString &) const override { return top; }
        CScriptObject *top = nullptr;
    } host;
    // Declared before the manager and so destroyed after it, which keeps the pointer held by the
    // host and the scripts valid as long as engines exist.
    CScriptObject top(nullptr, nullptr);
    top.setObjectId(QStringLiteral("top"));
    top.setObjectName(QStringLiteral("top"));
    host.top = &top;
    Project project;
    project.extraCode = code;
    host.rows.append(project.row(1 | 1024, -1));
    Manager manager(&host);
    manager.setPluginLoad(CScriptManager::LoadMessagingPlugins);
    QSignalSpy exceptionSpy(&manager, &CScriptManager::exception);
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
    // The expected warning has to be announced before this call, as Qt Test matches messages at
    // the moment they are printed. Its text is escaped because it contains characters such as the
    // dot that mean something else in a pattern.
    manager.loadScriptProjects({QStringLiteral("c1")});

    // The engine stays whatever the outcome.
    QCOMPARE(manager.scriptEngines().size(), 1);
    QCOMPARE(host.plugins.size(), registered ? 1 : 0);
    QCOMPARE(exceptionSpy.count(), exceptions);
    if (exceptions) {
        // The signal carries the project name, the line, the text of that line and the error text,
        // in this order.
        const QList<QVariant> args = exceptionSpy.first();
        QCOMPARE(args.at(0).toString(), QStringLiteral("proj"));
        QCOMPARE(args.at(1).toInt(), 5); // init.js opens with two lines of its own
        QCOMPARE(args.at(2).toString(), QStringLiteral("  throw new Error('no way');"));
        QCOMPARE(args.at(3).toString(), QStringLiteral("Error: no way"));
        // The engine is usable afterwards.
        QVERIFY(!manager.scriptEngines().first()->engine()->hasUncaughtException());
    }
}

// Follows a messaging plug-in from its row to the host: the owner, the name, the settings and the
// engine must be the same from whichever side they are read.
void tst_ScriptManager::pluginHandOff()
{
    Host host;
    host.rows.append(Project().row(1 | 1024, -1, QStringLiteral("owner-7")));
    Manager manager(&host);
    manager.setPluginLoad(CScriptManager::LoadMessagingPlugins);
    manager.loadScriptProjects({QStringLiteral("owner-7")});

    QCOMPARE(host.plugins.size(), 1);
    QCOMPARE(host.plugins.first().first, QStringLiteral("owner-7"));
    // The host stores the plug-in under a more general type. The cast gives null for another kind
    // of plug-in, which is checked before the pointer is used.
    auto *plugin = qobject_cast<ScriptMessagingPlugin *>(host.plugins.first().second);
    QVERIFY(plugin);
    QCOMPARE(plugin->name(), QStringLiteral("proj"));
    QVERIFY(plugin->isFromProject());
    QCOMPARE(plugin->ScriptPluginBase::settings().value(QStringLiteral("colour")).toString(), QStringLiteral("blue"));
    CScriptEngine *engine = manager.scriptEngines().first();
    QCOMPARE(host.pluginEngines.first(), engine->engine());
    // The script value the plug-in keeps of itself has to wrap this very object and not a copy or
    // a prototype, so the pointers are compared.
    QCOMPARE(plugin->scriptSelf().toQObject(), static_cast<QObject *>(plugin));
    QCOMPARE(engine->quvEngine()->companyId(), QStringLiteral("owner-7"));
    QCOMPARE(engine->projectSettings().value(QStringLiteral("colour")).toString(), QStringLiteral("blue"));

    // The script engine owns what its script created: the plug-in goes with the engine.
    QPointer<ScriptMessagingPlugin> guard(plugin);
    manager.destroyEngines();
    QVERIFY(guard.isNull());
}

void tst_ScriptManager::translationsAnnounced()
{
    Host host;
    Project project;
    ScriptProject descriptor = project.descriptor();
    // The language is the last two characters of the file's base name. "proj_sl" gives sl and
    // "proj" gives oj, which is why both appear in the expected list; "x" is too short and "de-"
    // ends in "e-", so these two are not announced.
    for (const char *qm : {"tr/proj_sl.qm", "tr/proj.qm", "tr/x.qm", "tr/de-.qm"})
        descriptor.addFile(ScriptProjectFile(QLatin1String(qm), 9, false));
    // The archive holds no .qm entries at all. The announcements therefore rest on the file list
    // of the descriptor, not on the content of the translations.
    Entries entries{{QStringLiteral("proj_1.xml"), descriptor.serialize()},
                    {QStringLiteral("init.js"), "var ran = '';"}};
    ScriptProjectEntry row = project.row(1, 1);
    row.set_project(makeZip(entries));
    host.rows.append(row);
    Manager manager(&host);
    manager.loadScriptProjects({QStringLiteral("c1")});
    QCOMPARE(host.translations, QStringList({QStringLiteral("proj:sl"), QStringLiteral("proj:oj")}));
}

void tst_ScriptManager::rowsOfTheGivenCompanies()
{
    Host host;
    Manager manager(&host);
    // No rows are needed, since the request itself is under test: one criterion that limits the
    // rows to the given owners, so projects of other companies are not fetched.
    manager.loadScriptProjects({QStringLiteral("c1")});
    QCOMPARE(host.criteria.size(), 1);
    QCOMPARE(host.criteria.first().field(), QStringLiteral("owner"));
    QCOMPARE(host.criteria.first().relation(), CCriteria::In);
    QCOMPARE(host.criteria.first().value1().toList(), QVariantList({QStringLiteral("c1")}));
}

void tst_ScriptManager::projectFromDisk_data()
{
    QTest::addColumn<QString>("form");    // "xml" or "zip"
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<bool>("rowOfThatName");
    QTest::addColumn<QStringList>("engines");   // company id / project name / loader class
    // The project on disk takes the place of the stored archive but keeps the row's place in the
    // order and its company c1. Without such a row, as in the next case, it comes last and has an
    // empty company.
    QTest::newRow("row of that name") << "xml" << true << true
                                      << QStringList({"c1/other/ScriptProjectZipFileLoader",
                                                      "c1/disk/ScriptProjectFileLoader"});
    QTest::newRow("own pass after the rows") << "xml" << true << false
                                             << QStringList({"c1/other/ScriptProjectZipFileLoader",
                                                             "/disk/ScriptProjectFileLoader"});
    // The loader class follows the form of the file: an archive gets the zip loader, a descriptor
    // the loader that reads its files from the directory.
    QTest::newRow("zip archive") << "zip" << true << false
                                 << QStringList({"c1/other/ScriptProjectZipFileLoader",
                                                 "/disk/ScriptProjectZipFileLoader"});
    // When the host does not allow files the row is still served, from its stored archive, as the
    // zip loader in the expected list shows.
    QTest::newRow("file projects not allowed") << "xml" << false << true
                                               << QStringList({"c1/other/ScriptProjectZipFileLoader",
                                                               "c1/disk/ScriptProjectZipFileLoader"});
}

void tst_ScriptManager::projectFromDisk()
{
    QFETCH(QString, form);
    QFETCH(bool, allowed);
    QFETCH(bool, rowOfThatName);
    QFETCH(QStringList, engines);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Project disk;
    disk.name = QStringLiteral("disk");
    ScriptProject descriptor = disk.descriptor();
    // These values differ from what the stored projects write, so the variable ran reveals which
    // source the engine was really given.
    const QByteArray init = "var ran = 'disk ';\nvar mainRan = '';\n";
    QString path;
    // The QFile objects live inside the two branches. Leaving the branch closes them and flushes
    // their content before the manager opens the path.
    if (form == QLatin1String("zip")) {
        path = dir.filePath(QStringLiteral("disk.zip"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(makeZip({{QStringLiteral("disk.xml"), descriptor.serialize()}, {QStringLiteral("init.js"), init}}));
    } else {
        path = dir.filePath(QStringLiteral("disk.xml"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(descriptor.serialize());
        QFile code(dir.filePath(QStringLiteral("init.js")));
        QVERIFY(code.open(QIODevice::WriteOnly));
        code.write(init);
    }

    Host host;
    host.allowFiles = allowed;
    Project other;
    other.name = QStringLiteral("other");
    host.rows.append(other.row(1, 1));
    if (rowOfThatName)
        host.rows.append(disk.row(1, 1));
    Manager manager(&host);
    // Has to come before the load. The call remembers the path, and the engine is created during
    // loadScriptProjects(), after or in place of the rows.
    manager.runScriptProjectFromDisk(path);
    manager.loadScriptProjects({QStringLiteral("c1")});

    // One line of text per engine, in the order of the registry, so a single comparison covers
    // company, project, loader class and order.
    QStringList seen;
    for (CScriptEngine *engine : manager.scriptEngines())
        seen.append(engine->quvEngine()->companyId() + QLatin1Char('/') + engine->projectLoader()->projectName()
                    + QLatin1Char('/') + QLatin1String(engine->projectLoader()->metaObject()->className()));
    QCOMPARE(seen, engines);
    // In each data row the project called disk is expected last, with or without a stored row of
    // that name.
    CScriptEngine *last = manager.scriptEngines().last();
    if (allowed) {
        QCOMPARE(manager.scriptProjectDiskName(), QStringLiteral("disk"));
        QCOMPARE(global(last, "ran"), QStringLiteral("disk "));
        QCOMPARE(global(last, "mainRan"), QStringLiteral("default"));
        // From the file, the row of that name keeps its owner and settings.
        QCOMPARE(last->projectSettings().value(QStringLiteral("colour")).toString(),
                 rowOfThatName ? QStringLiteral("blue") : QString());
    }
    // The path is remembered even when the host does not allow file projects, which is why this
    // check stands outside the condition.
    QCOMPARE(manager.scriptProjectFile(), path);
}

void tst_ScriptManager::unusedDiskArchiveReleased()
{
    // A project archive from disk that the filter leaves out is not kept (nor its file open).
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Project disk;
    disk.name = QStringLiteral("disk");
    const QString path = dir.filePath(QStringLiteral("disk.zip"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(makeZip({{QStringLiteral("disk.xml"), disk.descriptor().serialize()},
                        {QStringLiteral("init.js"), "var ran = 'disk';\n"}}));
    // Unlike in projectFromDisk() the file object lives on to the end of the test, so it is closed
    // by hand to have the whole archive on disk before it is read.
    file.close();

    Host host;
    host.allowFiles = true;
    Manager manager(&host);
    manager.runScriptProjectFromDisk(path);
    manager.setProjectsFilter({QStringLiteral("other")});
    manager.loadScriptProjects({QStringLiteral("c1")});
    // The second pass repeats the refusal, so a loader left behind by each pass would add up and
    // be found below.
    manager.loadScriptProjects({QStringLiteral("c1")});

    QVERIFY(manager.scriptEngines().isEmpty());
    // Looks at direct children because a loader waiting to be used would hang on the manager
    // itself and not on an engine.
    QVERIFY(manager.findChildren<ScriptProjectLoader *>(QString(), Qt::FindDirectChildrenOnly).isEmpty());
}

void tst_ScriptManager::guiActionRelayed()
{
    Host host;
    host.rows.append(Project().row(1, 1));
    Manager manager(&host);
    manager.loadScriptProjects({QStringLiteral("c1")});
    QSignalSpy spy(&manager, &CScriptManager::guiAction);
    QVariant result;
    // Emitted at the script side of the engine; the manager has to pass it on with the arguments
    // in the same order, so a listener can connect to the manager without knowing the single
    // engines.
    emit manager.scriptEngines().first()->quvEngine()->guiAction(QStringLiteral("open"), 5, true, &result);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.first().at(0).toString(), QStringLiteral("open"));
    QCOMPARE(spy.first().at(1).toInt(), 5);
}

// ---- Engine registry ------------------------------------------------------------------------

void tst_ScriptManager::destroyEnginesInCreationOrder()
{
    Host host;
    for (const char *name : {"one", "two", "three"}) {
        Project project;
        project.name = QLatin1String(name);
        host.rows.append(project.row(1, 1));
    }
    Manager manager(&host);
    manager.loadScriptProjects({QStringLiteral("c1")});
    // Made without a loader, so it does not join the registry and the count stays at 3. It is
    // still a child of the manager.
    CScriptEngine *loose = manager.newEngine(QStringLiteral("c1"));
    QCOMPARE(manager.scriptEngines().size(), 3);

    QStringList deleted;
    QList<QPointer<ScriptProjectLoader>> loaders;
    // The name is copied into the lambda because destroyed is emitted from the QObject destructor,
    // when neither the engine's own members nor its loader may be used.
    for (CScriptEngine *engine : manager.scriptEngines()) {
        const QString name = engine->projectLoader()->projectName();
        loaders.append(engine->projectLoader());
        connect(engine, &QObject::destroyed, this, [&deleted, name] { deleted.append(name); });
    }
    manager.destroyEngines();
    // Engines go in the order in which they were created. Deletion from the end of the list would
    // leave it just as empty but give three, two, one.
    QCOMPARE(deleted, QStringList({QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")}));
    // The pointers were taken while the loaders lived and turn null when their objects are
    // deleted, so this shows that each loader went away together with its engine.
    for (const QPointer<ScriptProjectLoader> &loader : loaders)
        QVERIFY(loader.isNull());
    QVERIFY(manager.scriptEngines().isEmpty());
    QVERIFY(!manager.scriptEngine(QStringLiteral("c1"), QStringLiteral("one")));
    // An engine made without a loader is not the list's and lives on.
    QCOMPARE(loose->parent(), static_cast<QObject *>(&manager));

    manager.destroyEngines(); // an empty list is fine
    QVERIFY(manager.scriptEngines().isEmpty());
}

void tst_ScriptManager::engineLookup()
{
    Host host;
    Project p;
    host.rows = {p.row(1, 1, QStringLiteral("c1")), p.row(1, 1, QStringLiteral("c2"))};
    Manager manager(&host);
    manager.loadScriptProjects({QStringLiteral("c1"), QStringLiteral("c2")});
    // An engine without a loader has no project name. It adds nothing to the registry and can be
    // found neither by a project name nor, in the last check, by an empty one.
    manager.newEngine(QStringLiteral("c3"));
    QCOMPARE(manager.scriptEngines().size(), 2);
    CScriptEngine *second = manager.scriptEngines().at(1);
    // Both engines run a project of the same name, so the company has to take part in the lookup;
    // a search by name alone would return the first.
    QCOMPARE(manager.scriptEngine(QStringLiteral("c2"), QStringLiteral("proj")), second);
    QVERIFY(!manager.scriptEngine(QStringLiteral("c2"), QStringLiteral("Proj")));
    QVERIFY(!manager.scriptEngine(QStringLiteral("c3"), QStringLiteral("proj")));
    QVERIFY(!manager.scriptEngine(QStringLiteral("c3"), QString()));
}

void tst_ScriptManager::initAndReload()
{
    Host host;
    Manager manager(&host);
    QCOMPARE(manager.scriptContext(), CScriptManager::ScriptContex(0));
    QCOMPARE(manager.pluginLoad(), CScriptManager::PluginLoadFlags());
    QCOMPARE(manager.debugPort(), quint16(6677));
    QVERIFY(manager.language().isEmpty());
    QSignalSpy loaded(&manager, &CScriptManager::scriptsLoaded);
    QSignalSpy reloaded(&manager, &CScriptManager::scriptsReloaded);
    // The host has no rows yet. An empty load still counts as success and is announced once.
    QVERIFY(manager.init({QStringLiteral("c1")}));
    QCOMPARE(loaded.count(), 1);

    // Added after init(), so the one engine at the end can just come from the reload having asked
    // for the rows again.
    host.rows.append(Project().row(1, 1, QStringLiteral("c9")));
    manager.reloadScripts(QStringLiteral("c9"));
    QCOMPARE(host.reloads, QStringList({QStringLiteral("c9")}));
    // The reload is limited to the company it was called for and does not fall back on the c1
    // given to init().
    QCOMPARE(host.criteria.last().value1().toList(), QVariantList({QStringLiteral("c9")}));
    QCOMPARE(reloaded.count(), 1);
    QCOMPARE(manager.scriptEngines().size(), 1);
}

// ---- Exception log --------------------------------------------------------------------------

void tst_ScriptManager::exceptionIdsUniqueWithinOneMillisecond()
{
    // One fixed time is used for all the calls, which makes the collision certain instead of
    // leaving it to the speed of the machine.
    const QDateTime now = QDateTime::currentDateTime();
    const QString first = Manager::nextExceptionId(now);
    const QString second = Manager::nextExceptionId(now);
    const QString third = Manager::nextExceptionId(now);
    const QString prefix = now.toString(QStringLiteral("yyyyMMddhhmmsszzz")) + QLatin1Char('_')
        + QString::number(QCoreApplication::applicationPid());
    // The first id of a millisecond is the bare time and process id; later ones get an underscore
    // and a suffix of their own. Two processes differ in the process id even within the same
    // millisecond.
    QCOMPARE(first, prefix);
    QVERIFY(second.startsWith(prefix + QLatin1Char('_')));
    QVERIFY(second != third);
    // Monitor rows of two runs of one project name in one millisecond get ids of their own.
    const QString run1 = Manager::monitorRowId(now, QStringLiteral("proj"));
    const QString run2 = Manager::monitorRowId(now, QStringLiteral("proj"));
    // The id is a SHA-1 digest in hex: 20 bytes make 40 characters.
    QCOMPARE(run1.size(), 40);
    // The digest input holds no suffix, although three exception ids were already given out for
    // this time. Run ids and exception ids are therefore counted apart from each other.
    QCOMPARE(run1, QString::fromLatin1(QCryptographicHash::hash(
                                          (prefix + QStringLiteral("_proj")).toLatin1(), QCryptographicHash::Sha1)
                                          .toHex()));
    QVERIFY(run1 != run2);
    // One millisecond later the bare form is free again, so the suffix starts afresh with a new
    // time.
    QCOMPARE(Manager::nextExceptionId(now.addMSecs(1)), now.addMSecs(1).toString(QStringLiteral("yyyyMMddhhmmsszzz"))
                                                          + QLatin1Char('_')
                                                          + QString::number(QCoreApplication::applicationPid()));
}

void tst_ScriptManager::exceptionLog()
{
    QUV_TEST_DATABASE(fixture);
    bool opened = false;
    QSqlDatabase db = Database::open(fixture.url(), &opened);
    QVERIFY2(opened, qPrintable(Database::lastError()));
    {
        QScopedPointer<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(fixture.engine()));
        QVERIFY(driver);
        // Both tables have to exist before the manager starts a run: the first gets a row per run,
        // the second a row per exception.
        for (const char *table : {"quv_cc_scripts_monitor", "quv_cc_script_exceptions"})
            QVERIFY2(driver->updateTable(db, QUVServices::table(QLatin1String(table))),
                     qPrintable(driver->lastError().text()));
    }

    Host host;
    host.db = db;
    host.service = QStringLiteral("quvtestservice");
    {
        // The inner block ends before Database::close(), so the manager and its engines are gone
        // while the connection is still open. The loader is declared ahead of the manager and
        // therefore outlives it.
        MemoryLoader loader(QStringLiteral("thrower"), "var a = 1;\nfunction fail(t) {\n  throw new Error(t);\n}\n");
        Manager manager(&host);
        // The main call throws on the third line of the source, which gives the first logged
        // exception with line = 3 before the burst below starts.
        CScriptEngine *engine = manager.loadScriptProject(&loader, QStringLiteral("fail('first');"), false, false,
                                                          0xffff, nullptr);
        // Loading gives the loader a parent. It lives on the stack here, so the link must be cut
        // before that parent is destroyed, or the parent would delete an object it must not free.
        loader.setParent(nullptr); // the loader is the test's
        const QString entryId = engine->property("entryId").toString();
        // The length is that of a hex SHA-1 digest, the form monitorRowId() produces. The engine
        // carries the id so that later exceptions find the row of their run.
        QCOMPARE(entryId.size(), 40);

        // Many exceptions in a burst: several share a millisecond, and every one keeps its row.
        const QString longText = QString(300, QLatin1Char('x'));
        // Twenty more exceptions, of which the last (i is 19) carries the 300 characters. The
        // monitor row keeps the latest text, so the order matters for the check of error_string
        // below.
        for (int i = 0; i < 20; ++i)
            emit engine->exception(7, QStringLiteral("line seven"), i == 19 ? longText : QStringLiteral("again"), {});

        QSqlDatabase check = fixture.checkConnection();
        QSqlQuery q(check);
        QVERIFY(q.exec("select id, processid, service, pid, project, error, error_string from quv_cc_scripts_monitor"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toString(), entryId);
        QCOMPARE(q.value(1).toString(), QStringLiteral("proc-1"));
        QCOMPARE(q.value(2).toString(), QStringLiteral("quvtestservice"));
        QCOMPARE(q.value(3).toLongLong(), QCoreApplication::applicationPid());
        QCOMPARE(q.value(4).toString(), QStringLiteral("thrower"));
        // The column is a mark and not a counter: it holds 1 after 21 exceptions.
        QCOMPARE(q.value(5).toInt(), 1);
        // 300 characters are cut to 255, and the text is that of the last exception, not of the
        // first.
        QCOMPARE(q.value(6).toString(), longText.left(255));
        // The run has a single monitor row; exceptions update it and do not add to it.
        QVERIFY(!q.next());

        QVERIFY(q.exec("select count(*), count(distinct id) from quv_cc_script_exceptions"));
        QVERIFY(q.next());
        // One exception from the main call and twenty from the burst make 21. The same number of
        // distinct ids shows that no row was lost or overwritten by a shared millisecond.
        QCOMPARE(q.value(0).toInt(), 21);
        QCOMPARE(q.value(1).toInt(), 21);
        QVERIFY(q.exec("select line, line_string, error_string, project, service, time from quv_cc_script_exceptions"
                       " where line = 3"));
        QVERIFY(q.next());
        QCOMPARE(q.value(1).toString(), QStringLiteral("  throw new Error(t);"));
        QCOMPARE(q.value(2).toString(), QStringLiteral("Error: first"));
        QCOMPARE(q.value(3).toString(), QStringLiteral("thrower"));
        QCOMPARE(q.value(4).toString(), QStringLiteral("quvtestservice"));
        QVERIFY(qAbs(q.value(5).toDateTime().secsTo(QDateTime::currentDateTime())) < 60);
        // The longest text still makes its row, cut to what the column holds.
        QVERIFY(q.exec("select error_string from quv_cc_script_exceptions where error_string like 'xxx%'"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toString(), longText.left(255));
        // Ends the first run by hand while the manager lives on, so the two runs below start with
        // no other engine around.
        delete engine;

        // Projects of one name run for two companies at once: each run keeps a row of its own.
        q.finish(); // an open read would keep SQLite's writer out
        MemoryLoader first(QStringLiteral("twin"), "var a = 1;");
        MemoryLoader second(QStringLiteral("twin"), "var a = 2;");
        CScriptEngine *one = manager.loadScriptProject(&first, QString(), false, false, 0xffff, nullptr);
        CScriptEngine *two = manager.loadScriptProject(&second, QString(), false, false, 0xffff, nullptr);
        first.setParent(nullptr);
        second.setParent(nullptr);
        // The project name is the same and the runs start close together, so the ids differ just
        // because monitorRowId() keeps them apart within a millisecond.
        QVERIFY(one->property("entryId").toString() != two->property("entryId").toString());
        QVERIFY(q.exec("select count(distinct id) from quv_cc_scripts_monitor where project = 'twin'"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 2);
        delete one;
        delete two;
    }
    Database::close(db);
}

// The host is left without a service name, and then no row is written and the engine gets no
// entryId at all. The exception itself is still relayed, so the signal does not depend on the log.
void tst_ScriptManager::noMonitorRowsWithoutServiceName()
{
    Host host;
    // The throw stands at the top level, so the exception arises while the code is loaded and no
    // main function is needed.
    MemoryLoader loader(QStringLiteral("thrower"), "throw new Error('x');");
    Manager manager(&host);
    QSignalSpy spy(&manager, &CScriptManager::exception);
    CScriptEngine *engine = manager.loadScriptProject(&loader, QString(), false, false, 0xffff, nullptr);
    loader.setParent(nullptr);
    QVERIFY(!engine->property("entryId").isValid());
    // The relay names the project.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.first().at(0).toString(), QStringLiteral("thrower"));
    delete engine;
}

void tst_ScriptManager::workerReports()
{
    Manager manager(nullptr);
    // Without a channel to a parent the report goes to standard output.
    const QByteArray out = captured(STDOUT_FILENO, [&manager] {
        // The slot is called by its name, so the argument types given here have to match its
        // declaration. A mismatch would leave the output empty and fail at the search for the
        // blank line.
        QMetaObject::invokeMethod(&manager, "logException", Q_ARG(int, 0), Q_ARG(QString, QString()),
                                  Q_ARG(QString, QStringLiteral("boom")), Q_ARG(QStringList, QStringList()));
    });
    // An empty line separates the head from the body, as in an HTTP message. If it is not found
    // the index is -1 and the check below prints the whole output.
    const int split = out.indexOf("\r\n\r\n");
    QVERIFY2(split > 0, out.constData());
    const QByteArray head = out.left(split);
    QVERIFY2(head.startsWith("POST / HTTP/1.1\r\n"), head.constData());
    QVERIFY(head.contains("WorkerRequestType: exception"));
    QVERIFY(head.contains("ContentType: application/json"));
    // Skips the four characters of the separator, so the size of the rest can be compared with the
    // announced length byte for byte.
    const QByteArray body = out.mid(split + 4);
    // Header names do not depend on case, so both spellings are accepted; the number has to be
    // that of the body in bytes.
    QVERIFY(head.contains("content-length: " + QByteArray::number(body.size()))
            || head.contains("Content-Length: " + QByteArray::number(body.size())));
    const QVariantMap map = QJsonDocument::fromJson(body).object().toVariantMap();
    QCOMPARE(map.value(QStringLiteral("line")).toInt(), 0);
    QCOMPARE(map.value(QStringLiteral("line_string")).toString(), QString());
    QCOMPARE(map.value(QStringLiteral("error")).toString(), QStringLiteral("boom"));
    // Checked apart from the value, because reading an absent key would also give an empty list.
    // An exception without a backtrace still sends the key.
    QVERIFY(map.contains(QStringLiteral("backtrace")));
    QCOMPARE(map.value(QStringLiteral("backtrace")).toList(), QVariantList());

    // The value belongs to this script engine, which therefore has to live until the message has
    // been written.
    QScriptEngine engine;
    const QScriptValue value = engine.evaluate(QStringLiteral("({done: 2, items: ['a']})"));
    const QByteArray message = captured(STDOUT_FILENO, [&manager, &value] {
        QMetaObject::invokeMethod(&manager, "logMessage", Q_ARG(QScriptValue, value));
    });
    QVERIFY(message.contains("WorkerRequestType: message"));
    const QVariantMap sent =
        QJsonDocument::fromJson(message.mid(message.indexOf("\r\n\r\n") + 4)).object().toVariantMap();
    QCOMPARE(sent.value(QStringLiteral("done")).toInt(), 2);
    // The script array arrives as a JSON list and the number as a number, so objects are converted
    // by their content and not turned into text.
    QCOMPARE(sent.value(QStringLiteral("items")).toList(), QVariantList({QStringLiteral("a")}));
}

void tst_ScriptManager::scriptLogLines()
{
    Manager manager(nullptr);
    // captured() silences Qt's message handler during the call, so the line can reach the file
    // just if the manager writes it to standard error itself. The pattern fixes hours to
    // milliseconds, the level and a single line end.
    const QByteArray debug = captured(STDERR_FILENO, [&manager] { manager.logDebug(QStringLiteral("x")); });
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} - \\[Debug\\] x\n$"))
                 .match(QString::fromLatin1(debug))
                 .hasMatch(),
             debug.constData());
    const QByteArray warning = captured(STDERR_FILENO, [&manager] { manager.logWarning(QStringLiteral("y z")); });
    QVERIFY2(warning.endsWith(" - [Warning] y z\n"), warning.constData());
}

// ---- Probing --------------------------------------------------------------------------------

void tst_ScriptManager::initializeProject_data()
{
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<bool>("dialog");
    QTest::addColumn<bool>("result");
    QTest::addColumn<bool>("infoHandedOver");
    QTest::addColumn<int>("dialogs");
    QTest::addColumn<int>("error");

    const QByteArray getInfo = "function getInfo() { return {name: 'probe', version: 2}; }\n";
    // A refusal by initialize() ends the probe: getInfo() is not asked, and no dialog is opened
    // although one was requested.
    QTest::newRow("initialize false skips getInfo") << "function initialize() { return false; }\n" + getInfo << true
                                                    << false << false << 0 << 0;
    // After a success the dialog follows the dialog argument, which the two rows without
    // initialize() show once with and once without it.
    QTest::newRow("initialize true") << "function initialize() { return true; }\n" + getInfo << true << true << true
                                     << 1 << 0;
    QTest::newRow("no initialize, dialog") << getInfo << true << true << true << 1 << 0;
    QTest::newRow("no initialize, no dialog") << getInfo << false << true << true << 0 << 0;
    // Only a real false refuses. The number 0 would be false in a script condition, yet it counts
    // as success here.
    QTest::newRow("initialize number counts as success") << "function initialize() { return 0; }\n" + getInfo
                                                         << false << true << true << 0 << 0;
    // An exception is told apart from a plain refusal by the error code on the loader's project: 3
    // here, 0 when initialize() returned false.
    QTest::newRow("initialize throws") << "function initialize() { throw new Error('init'); }\n" + getInfo << true
                                       << false << false << 0 << 3;
    QTest::newRow("getInfo throws") << QByteArray("function getInfo() { throw new Error('info'); }\n") << false << false
                                    << false << 0 << 3;
    // A project without getInfo() is accepted, but no information is handed over and a warning is
    // printed instead.
    QTest::newRow("no getInfo") << QByteArray("var nothing = 1;\n") << false << true << false << 0 << 0;
}

void tst_ScriptManager::initializeProject()
{
    QFETCH(QByteArray, code);
    QFETCH(bool, dialog);
    QFETCH(bool, result);
    QFETCH(bool, infoHandedOver);
    QFETCH(int, dialogs);
    QFETCH(int, error);

    Host host;
    Manager manager(&host);
    MemoryLoader loader(QStringLiteral("probe"), code);
    QSignalSpy infos(&manager, &CScriptManager::initFromProjectInfo);
    QSignalSpy created(&manager, &CScriptManager::newEngineCreated);
    QPointer<QObject> engine;
    // The engine lives just during the probe, so it has to be caught by the signal; the guarded
    // pointer then tells after the call whether it was deleted.
    connect(&manager, &CScriptManager::newEngineCreated, this, [&engine](CScriptEngine *e) { engine = e; });
    // Success without project information occurs in the row without getInfo() alone. In the
    // failing rows the warning must not be announced, as an announced message that does not come
    // fails the test.
    if (!infoHandedOver && result)
        QTest::ignoreMessage(QtWarningMsg, "ScriptProjectEntriesModel::projectInfo: getInfo not found!");

    QCOMPARE(manager.initializeProject(QStringLiteral("c1"), &loader, dialog), result);
    QCOMPARE(infos.count(), infoHandedOver ? 1 : 0);
    if (infoHandedOver)
        QCOMPARE(infos.first().at(0).toMap().value(QStringLiteral("name")).toString(), QStringLiteral("probe"));
    QCOMPARE(manager.dialogs, dialogs);
    QCOMPARE(int(loader.project().error()), error);
    // The probe keeps nothing: the engine is gone, the loader is the caller's.
    QCOMPARE(created.count(), 1);
    QVERIFY(engine.isNull());
    QVERIFY(manager.scriptEngines().isEmpty());
    // The loader is on the stack and gets a parent while an engine uses it. It has to come back
    // without one, or it could be deleted twice.
    QCOMPARE(loader.parent(), nullptr);
}

void tst_ScriptManager::initializeProjectReceiverRefuses()
{
    Host host;
    Manager manager(&host);
    MemoryLoader loader(QStringLiteral("probe"), "function getInfo() { return {name: 'probe'}; }\n");
    // The listener answers through the reference parameter. This works because the connection is
    // direct: the slot has returned before the manager reads the flag.
    connect(&manager, &CScriptManager::initFromProjectInfo, this,
            [](const QVariantMap &, CScriptEngine *, bool &ok) { ok = false; });
    QVERIFY(!manager.initializeProject(QStringLiteral("c1"), &loader, false));
}

void tst_ScriptManager::initializeProjectByFileName_data()
{
    QTest::addColumn<QString>("fileName");
    // The ending is compared without regard to case. Taken for a descriptor file, this archive
    // could not be read and the error text at the end would differ.
    QTest::newRow("zip in capitals") << "P.ZIP";
    QTest::newRow("zip") << "P.zip";
    QTest::newRow("descriptor file") << "P.xml";
}

void tst_ScriptManager::initializeProjectByFileName()
{
    QFETCH(QString, fileName);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ScriptProject descriptor(ScriptProject::ClientScript);
    descriptor.setName(QStringLiteral("P"));
    descriptor.addFile(ScriptProjectFile(QStringLiteral("main.js"), 2, false));
    // The script fails on purpose and puts the global projectName into its message. "from P"
    // therefore shows two things at once: the code was found and run, and the name from the
    // descriptor was published to it.
    const QByteArray code = "function initialize() { throw new Error('from ' + projectName); }\n";
    const QString path = dir.filePath(fileName);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    if (fileName.endsWith(QLatin1String(".xml"))) {
        file.write(descriptor.serialize());
        QFile main(dir.filePath(QStringLiteral("main.js")));
        QVERIFY(main.open(QIODevice::WriteOnly));
        main.write(code);
    } else {
        file.write(makeZip({{QStringLiteral("P.xml"), descriptor.serialize()}, {QStringLiteral("main.js"), code}}));
    }
    file.close();

    // For an archive the object knows nothing but its file name, so name and code have to come out
    // of the archive itself. For the descriptor form it is loaded beforehand.
    ScriptProject project(ScriptProject::ClientScript);
    if (fileName.endsWith(QLatin1String(".xml")))
        QVERIFY(project.loadFromFile(path));
    project.setFileName(path);
    Host host;
    Manager manager(&host);
    // Starts as true so that the false expected below must have been written by the call.
    bool initialized = true;
    manager.initializeProject(QStringLiteral("c1"), &project, initialized);
    // The project's code ran (so the right loader read it) and its error came back.
    QVERIFY(!initialized);
    QCOMPARE(project.error(), ScriptProject::ScriptException);
    QCOMPARE(project.errorString(), QStringLiteral("Error: from P"));
}

void tst_ScriptManager::initializeNullProject()
{
    Host host;
    Manager manager(&host);
    bool initialized = true;
    // The cast picks the overload that takes a project, since a bare nullptr would fit the loader
    // overload as well. A null project leaves the caller's flag alone, which is tried with true
    // and with false to rule out a fixed answer.
    manager.initializeProject(QStringLiteral("c1"), static_cast<ScriptProject *>(nullptr), initialized);
    QVERIFY(initialized);
    initialized = false;
    manager.initializeProject(QStringLiteral("c1"), static_cast<ScriptProject *>(nullptr), initialized);
    QVERIFY(!initialized);
}

// ---- Authentication plug-ins ----------------------------------------------------------------

void tst_ScriptManager::authenticationPlugins_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("signing");   // "clean", "revoked", "unknown authority", "unsigned", "changed"
    QTest::addColumn<int>("mask");
    QTest::addColumn<int>("loaded");
    // The same cases run on both database engines, because the rows and the authority's
    // certificate are read back through binary columns whose type differs between them.
    for (const QString engine : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        QTest::newRow(qPrintable(engine + " valid")) << engine << "clean" << 32 << 2;
        QTest::newRow(qPrintable(engine + " revoked")) << engine << "revoked" << 32 << 0;
        QTest::newRow(qPrintable(engine + " unknown authority")) << engine << "unknown authority" << 32 << 0;
        QTest::newRow(qPrintable(engine + " unsigned")) << engine << "unsigned" << 32 << 0;
        QTest::newRow(qPrintable(engine + " code changed after signing")) << engine << "changed" << 32 << 0;
        // The signatures are valid here, so nothing but the mask can be the reason that no plug-in
        // is loaded.
        QTest::newRow(qPrintable(engine + " mask without 32")) << engine << "clean" << 64 << 0;
    }
}

void tst_ScriptManager::authenticationPlugins()
{
    QFETCH(QString, signing);
    QFETCH(int, mask);
    QFETCH(int, loaded);
    QUV_TEST_DATABASE(fixture);
    QSqlDatabase check = fixture.checkConnection();
    QString error;
    QVERIFY2(createProjectsTable(check, fixture.engine(), &error), qPrintable(error));
    const QString blob = QuvTest::blobType(fixture.engine());
    QSqlQuery q(check);
    // Holds the authorities with their certificate and revocation list. The quotes around caCert
    // keep its capital letter on PostgreSQL, which folds unquoted names to lower case.
    QVERIFY2(q.exec(QStringLiteral("create table quv_crlcalist (id varchar(64) primary key, ca varchar(255),"
                                   " crl %1, \"caCert\" %1)")
                        .arg(blob)),
             qPrintable(q.lastError().text()));
    // For an unknown authority the table stays empty: the signature itself is good, but there is
    // nothing to judge the signer by.
    if (signing != QLatin1String("unknown authority")) {
        q.prepare(QStringLiteral("insert into quv_crlcalist (id, ca, crl, \"caCert\") values (?, ?, ?, ?)"));
        // The id is the issuer as the signer's certificate names it, which links a signature to
        // the row of its authority.
        q.addBindValue(m_signer.issuer());
        q.addBindValue(QStringLiteral("Project CA"));
        // The revoked case lists 41, the number the signer was issued with in initTestCase(). The
        // other cases get a list without entries, so the certificate is judged and found valid.
        q.addBindValue(TestPki::makeCrl(m_ca, signing == QLatin1String("revoked") ? QList<long>{41} : QList<long>{}));
        q.addBindValue(m_ca.certDer);
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    }
    int id = 0;
    for (const char *name : {"authA", "authB"}) {
        Project project;
        project.name = QLatin1String(name);
        ScriptProject descriptor = project.descriptor();
        Entries files;
        // Signed as the system signs: each listed file with its digest in the descriptor.
        for (ScriptProjectFile &file : descriptor.filesRef()) {
            const QByteArray content = file.path() == QLatin1String("init.js") ? pluginCode() : QByteArray("// no code");
            file.setHash(ScriptProjectFile::contentDigest(content));
            files.append({file.path(), content});
        }
        QByteArray xml = descriptor.serialize();
        // The digests are set in the loop above, before this step, because the signature covers
        // the descriptor that contains them. Digests entered afterwards would break a signature
        // that should be valid.
        if (signing != QLatin1String("unsigned")) {
            int status = -1;
            xml = descriptor.sign(m_signer, &status);
            QCOMPARE(status, 0);
        }
        // The content changes after its digest was signed. The descriptor and its signature stay
        // intact, so just the comparison of the file with its digest can reveal the change.
        if (signing == QLatin1String("changed"))
            files.first().second += "\nauthenticate = function () { return true; };";
        Entries entries = Entries{{project.name + QStringLiteral("_1.xml"), xml}} + files;
        // The flags are the active bit and the bit 512 for authentication plug-ins, the kind that
        // the ordinary selection never starts in selection_data().
        ScriptProjectEntry row = project.row(1 | 512, -1);
        row.set_project(makeZip(entries));
        QVERIFY2(insertRow(check, ++id, row, &error), qPrintable(error));
    }
    // A row of another kind is never an authentication plug-in.
    QVERIFY2(insertRow(check, ++id, Project().row(1 | 1024, -1), &error), qPrintable(error));

    bool opened = false;
    QSqlDatabase db = Database::open(fixture.url(), &opened);
    QVERIFY2(opened, qPrintable(Database::lastError()));
    {
        Host host;
        host.db = db;
        Manager manager(&host);
        manager.setPluginLoad(CScriptManager::PluginLoadFlags(mask));
        // Each announced warning has to arrive, so the numbers are part of the test. With bit 32
        // in the mask the two signed rows warn about the signature when they are refused, and the
        // messaging row warns once about its kind. Without the bit all three rows are turned away
        // before a signature is looked at.
        if (mask & 32) {
            if (!loaded)
                for (int i = 0; i < 2; ++i)
                    QTest::ignoreMessage(QtWarningMsg, "CScriptManager::loadAuthenticationPlugins(): signature is not valid!");
        } else {
            for (int i = 0; i < 3; ++i)
                QTest::ignoreMessage(QtWarningMsg,
                                     "CScriptManager::loadAuthenticationPlugins(): not active or context do not match");
        }
        if (mask & 32)
            QTest::ignoreMessage(QtWarningMsg,
                                 "CScriptManager::loadAuthenticationPlugins(): not active or context do not match");
        manager.loadAuthenticationPlugins();
        QCOMPARE(host.plugins.size(), loaded);
        QCOMPARE(manager.scriptEngines().size(), loaded);
        // The plug-ins come in the order of their row ids, so authA, inserted first, is also
        // loaded first.
        if (loaded == 2) {
            QCOMPARE(manager.scriptEngines().at(0)->projectLoader()->projectName(), QStringLiteral("authA"));
            QCOMPARE(manager.scriptEngines().at(1)->projectLoader()->projectName(), QStringLiteral("authB"));
        }
    }
    Database::close(db);
}

void tst_ScriptManager::authenticationSignerRule_data()
{
    QTest::addColumn<int>("validCert");
    QTest::addColumn<bool>("validSig");
    QTest::addColumn<bool>("allowed");
    // The certificate result has three values: 1 for valid, 0 for not judged and -1 for revoked.
    // Just the 1 together with a good signature allows loading, so a signer whose state is unknown
    // is refused like a revoked one.
    QTest::newRow("valid") << 1 << true << true;
    QTest::newRow("valid certificate, bad signature") << 1 << false << false;
    QTest::newRow("not judged") << 0 << true << false;
    QTest::newRow("revoked") << -1 << true << false;
}

void tst_ScriptManager::authenticationSignerRule()
{
    QFETCH(int, validCert);
    QFETCH(bool, validSig);
    QFETCH(bool, allowed);
    // The rule is a static function of the two results, so it can be checked without a database, a
    // certificate or a manager.
    QCOMPARE(CScriptManager::signatureAllowsLoad(validCert, validSig), allowed);
}

// Runs with a core application and no display, which is also why Manager counts the settings
// dialogs instead of showing them.
QTEST_GUILESS_MAIN(tst_ScriptManager)
#include "tst_scriptmanager.moc"
