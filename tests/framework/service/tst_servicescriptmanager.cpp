// The service's script manager on a service's real main connection (SQLite and PostgreSQL)
// with real zip archives in quv_script_projects: which rows become messaging plug-ins of the
// service, and which are left alone.
#include "scriptmanagerfixture.h"

#include "cscriptengine.h"
#include "dbfixture.h"
#include "quvservicebase.h"
#include "scriptmessagingplugin.h"
#include "scriptmessagingpluginlist.h"
#include "scriptprojectloader.h"
#include "servicescriptmanager.h"

#include <QScriptEngine>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

using namespace ScriptManagerFixture;

namespace {

// A service whose settings folder is a temporary one and which connects on request.
class Service : public QUVServiceBase
{
public:
    Service()
        : QUVServiceBase(0, nullptr, QStringLiteral("Test Service"), QString())
    {
    }
    using QUVServiceBase::connectToDatabase;
    using QUVServiceBase::loadSettingsCommon;
};

// Builds the ini text from the test database's URL. The first three keys are the same for both
// engines; the rest depends on the scheme, and any scheme but sqlite is written as PostgreSQL.
QByteArray commonSettings(const QString &url)
{
    const QUrl u(url);
    const QByteArray head = "companiesCount = 1\nconnectionName = Services\nconnectionId = Services\n";
    if (u.scheme() == QLatin1String("sqlite"))
        return head + "dbType = sqlite\ndbName = " + QFile::encodeName(u.path(QUrl::FullyDecoded)) + '\n';
    // The path begins with a slash that is no part of the database name, so /test becomes dbName =
    // test. A URL without a port gets 5432. Decoding turns percent escapes back into the real
    // characters of the user name and password.
    return head + "dbType = postgresql\nhost = " + u.host().toUtf8() + "\nport = " + QByteArray::number(u.port(5432))
        + "\ndbName = " + u.path(QUrl::FullyDecoded).mid(1).toUtf8() + "\nusername = "
        + u.userName(QUrl::FullyDecoded).toUtf8() + "\npassword = " + u.password(QUrl::FullyDecoded).toUtf8() + '\n';
}

Project named(const char *name, const QByteArray &code = pluginCode())
{
    Project project;
    project.name = QLatin1String(name);
    project.extraCode = code;
    return project;
}

} // namespace

// The first test runs once for each data row from addEngineRows; the other two use a service that
// is never connected.
class tst_ServiceScriptManager : public QObject
{
    Q_OBJECT

private slots:
    void messagingPluginsFromStoredRows_data() { QuvTest::addEngineRows(); }
    void messagingPluginsFromStoredRows();
    void noRowsNoPlugins();
    void authenticationPluginsNeverStart();
};

// Stores the projects through a separate connection, then lets the service read them through its
// own. The order matters: the ini file is written before loadSettingsCommon, the settings are
// loaded before connectToDatabase, and the connection is open before loadScriptProjects.
void tst_ServiceScriptManager::messagingPluginsFromStoredRows()
{
    QUV_TEST_DATABASE(fixture);
    QSqlDatabase check = fixture.checkConnection();
    QString error;
    QVERIFY2(createProjectsTable(check, fixture.engine(), &error), qPrintable(error));
    struct Row
    {
        Project project;
        int flags;
        const char *owner;
    };
    // A row is started when both 1 and 1024 are set. The row off has 1024 without 1, and doc to
    // client have 1 without 1024, so none of them starts. The row odd has both, so its script
    // runs, but the object it returns is refused.
    const QList<Row> rows = {
        {named("sms"), 1 | 1024, "c1"},
        {named("pager"), 1 | 1024, "c2"},
        {named("off"), 1024, "c1"},
        {named("doc"), 1 | 8, "c1"},
        {named("sig"), 1 | 32, "c1"},
        {named("exch"), 1 | 16, "c1"},
        {named("arch"), 1 | 128, "c1"},
        {named("stamp"), 1 | 256, "c1"},
        {named("auth"), 1 | 512, "c1"},
        {named("lib"), 1 | 64, "c1"},
        {named("auto"), 1 | 2, "c1"},
        {named("client"), 1, "c1"},
        // createInstance hands back the service's application object, which is no plug-in.
        {named("odd", "function createInstance() { return application; }\n"), 1 | 1024, "c1"},
    };
    int id = 0;
    // Ids run from 1 to 13 in list order, and the start order expected below follows them.
    for (const Row &row : rows)
        QVERIFY2(insertRow(check, ++id, row.project.row(row.flags, -1, QLatin1String(row.owner)), &error),
                 qPrintable(error));

    // Declared before the service so that it is destroyed after it: the folder with the settings
    // outlives its user.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QFile ini(home.filePath(QStringLiteral("quvservices.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write(commonSettings(fixture.url()));
    ini.close();
    Service service;
    service.setHome(home.path());
    service.loadSettingsCommon();
    QVERIFY2(service.connectToDatabase(&error), qPrintable(error));

    ServiceScriptManager *manager = service.scriptManager();
    QCOMPARE(manager->parent(), static_cast<QObject *>(&service));
    QCOMPARE(manager->pluginLoad(), CScriptManager::PluginLoadFlags(CScriptManager::LoadMessagingPlugins));
    // Has to be set before the load that causes the warning, and fails the test if the warning
    // does not come. The odd project triggers it.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                           "^CScriptManager::loadScriptProject: plugin is not ScriptObjectServiceApplication")));
    manager->loadScriptProjects(QSet<QString>());

    // Every messaging row of every owner became a plug-in of the service; nothing else did.
    ScriptMessagingPluginList *plugins = service.messagingPlugins();
    QVERIFY(plugins);
    QVERIFY(plugins->findByName(QStringLiteral("sms")));
    QVERIFY(plugins->findByName(QStringLiteral("pager")));
    for (const char *name : {"off", "doc", "sig", "exch", "arch", "stamp", "auth", "lib", "auto", "client", "odd"})
        QVERIFY2(!plugins->findByName(QLatin1String(name)), name);

    QStringList started;
    for (CScriptEngine *engine : manager->scriptEngines()) {
        started.append(engine->projectLoader()->projectName());
        // Every project engine sees the service's application object.
        QVERIFY(engine->engine()->globalObject().property(QStringLiteral("application")).isQObject());
    }
    // Three engines for two plug-ins: odd keeps its engine although its object was refused. The
    // order is that of the ids 1, 2 and 13.
    QCOMPARE(started, QStringList({QStringLiteral("sms"), QStringLiteral("pager"), QStringLiteral("odd")}));

    ScriptMessagingPlugin *sms = plugins->findByName(QStringLiteral("sms"));
    // Owner and project name together find an engine, and the plug-in must belong to that same
    // one.
    QCOMPARE(sms->engine(), manager->scriptEngine(QStringLiteral("c1"), QStringLiteral("sms"))->engine());
    QVERIFY(manager->scriptEngine(QStringLiteral("c2"), QStringLiteral("pager")));
    QCOMPARE(sms->ScriptPluginBase::settings().value(QStringLiteral("colour")).toString(), QStringLiteral("blue"));

    // An engine without a project does not get the application object.
    CScriptEngine *bare = manager->newEngine(QStringLiteral("c1"));
    QVERIFY(!bare->engine()->globalObject().property(QStringLiteral("application")).isValid());
}

void tst_ServiceScriptManager::noRowsNoPlugins()
{
    Service service;
    // Without a connection there are no rows to read: the failure is logged, nothing starts.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                           "^ServiceScriptManager::loadScriptProjects: failed to read the stored projects")));
    service.scriptManager()->loadScriptProjects(QSet<QString>());
    QVERIFY(service.scriptManager()->scriptEngines().isEmpty());
    // The list itself is null, not empty, when nothing was loaded, so callers have to check the
    // pointer.
    QVERIFY(!service.messagingPlugins());
}

void tst_ServiceScriptManager::authenticationPluginsNeverStart()
{
    Service service;
    // 0x7f sets the seven low bits in place of the default LoadMessagingPlugins, so the empty
    // result does not rest on the default flags.
    service.scriptManager()->setPluginLoad(CScriptManager::PluginLoadFlags(0x7f));
    service.scriptManager()->loadAuthenticationPlugins();
    QVERIFY(service.scriptManager()->scriptEngines().isEmpty());
}

QTEST_GUILESS_MAIN(tst_ServiceScriptManager)
#include "tst_servicescriptmanager.moc"
