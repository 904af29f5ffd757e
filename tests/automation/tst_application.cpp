// The automation application object: its connection step over the connections of the
// settings file, its home, its script object and its report of database errors.
#include "automationapplication.h"
#include "automationfixture.h"
#include "cscriptobjectapplicationaut.h"
#include "cscriptobjectreportlogger.h"
#include "csession.h"
#include "inisettings.h"
#include "logcapture.h"
#include "systemfolders.h"

#include <QTemporaryDir>
#include <QtTest>

// Builds an AutomationApplication in each case and looks at it from outside: which database its
// session opened, where its home points, what script objects it hands out and what it logs. The
// connection cases go through the shared IniSettings instance, which has to hold the settings
// before init() picks a connection from them. The home cases work on real folders under
// /etc/quvzarn, so those folders are reset before each row. The data slots supply the rows for the
// slot of the same name.
class tst_Application : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initConnection_data();
    void initConnection();
    void home_data();
    void home();
    void scriptObject();
    void databaseError();
};

// An empty connection picks the first entry of the settings. "Second" matches connectionName1 and
// "Second-Id" matches connectionId1, both leading to second.db, while "second-id" differs in case
// and matches nothing.
void tst_Application::initConnection_data()
{
    QTest::addColumn<QString>("connection");
    QTest::addColumn<QString>("database");   // file name of the database opened, empty for none
    QTest::newRow("default") << "" << "first.db";
    QTest::newRow("by name") << "Second" << "second.db";
    QTest::newRow("by id") << "Second-Id" << "second.db";
    QTest::newRow("id is case-sensitive") << "second-id" << "";
    QTest::newRow("unknown") << "Third" << "";
}

void tst_Application::initConnection()
{
    QFETCH(QString, connection);
    QFETCH(QString, database);
    QTemporaryDir dir;
    // The keys of the first connection carry no number and those of the second end in 1, so
    // companiesCount = 2 covers both.
    const QByteArray settings = "companiesCount = 2\nconnectionName = First\nconnectionId = first-id\n"
                                "dbType = sqlite\ndbName = " + QFile::encodeName(dir.filePath("first.db")) + "\n"
                                "connectionName1 = Second\nconnectionId1 = Second-Id\ndbType1 = sqlite\n"
                                "dbName1 = " + QFile::encodeName(dir.filePath("second.db")) + "\n";
    QVERIFY(IniSettings::instance()->readFromMemory(settings));
    AutomationApplication app;
    app.init(connection);
    QCOMPARE(app.session()->isConnected(), !database.isEmpty());
    // Only the file name is compared, because the temporary folder is a different one for each
    // row.
    if (!database.isEmpty())
        QCOMPARE(QFileInfo(app.session()->databaseFilePath()).fileName(), database);
}

void tst_Application::home_data()
{
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("expected");
    QTest::newRow("none") << "" << "/etc/quvzarn";
    QTest::newRow("existing") << "a" << "/etc/quvzarn/a";
    QTest::newRow("missing") << "b" << "/etc/quvzarn";
}

void tst_Application::home()
{
    QFETCH(QString, home);
    QString error;
    // Stops the row before mkpath touches /etc/quvzarn if the folders could not be reset. Only "a"
    // is created afterwards, so "b" stays missing and falls back to the base folder.
    if (!QuvTest::resetPrivateSystemFolders(&error))
        QFAIL(qPrintable(error));
    QVERIFY(QDir().mkpath(QStringLiteral("/etc/quvzarn/a")));
    AutomationApplication app;
    app.setHome(home);
    QTEST(app.home().absolutePath(), "expected");
}

void tst_Application::scriptObject()
{
    AutomationApplication app;
    // The test owns this object; object.reset() below deletes it.
    QScopedPointer<CScriptObject> object(app.createScriptObjectApplication());
    QVERIFY(qobject_cast<CScriptObjectApplicationAut *>(object.data()));
    const QMetaObject *meta = object->metaObject();
    QCOMPARE(QString::fromLatin1(meta->classInfo(meta->indexOfClassInfo("ScriptClass")).value()),
             QStringLiteral("AutomationApplication"));
    const QList<QObject *> children = object->virtualChildren(false);
    QCOMPARE(children.size(), 1);
    auto *wrapper = qobject_cast<CScriptObject *>(children.first());
    QVERIFY(wrapper);
    QCOMPARE(wrapper->objectName(), QStringLiteral("explorer"));
    QCOMPARE(wrapper->objectId(), QStringLiteral("explorer"));
    // A QPointer turns null when its object is destroyed, so it shows that the wrapper goes with
    // its application object. The raw pointers in children must not be used after the reset.
    QPointer<QObject> watch(wrapper);
    object.reset();
    QVERIFY(watch.isNull());

    // The company's tree as the script manager gets it: the application first, the report below.
    const CScriptObjectSet set = app.scriptObjects(QStringLiteral("c1"));
    QVERIFY(qobject_cast<CScriptObjectApplicationAut *>(set.value(0)));
    QCOMPARE(set.first()->companyId(), QStringLiteral("c1"));
    QVERIFY(set.first()->findChild<CScriptObjectReportLogger *>(QStringLiteral("reportLogger")));
    // Compares pointers: topObject() has to return the very object at the head of the set, not an
    // equal one from a second tree.
    QCOMPARE(app.topObject(QStringLiteral("c1")), set.first());
}

void tst_Application::databaseError()
{
    AutomationApplication app;
    // Set up after the application, so that the count below concerns the report of setLastError()
    // alone.
    QuvTest::LogCapture log;
    app.session()->setLastError(QStringLiteral("disk I/O error"), QStringLiteral("probe"));
    const QStringList lines = log.lines().filter(QStringLiteral("AutomationApplication: databaseError "));
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines.first().contains(QStringLiteral("disk I/O error")));
    // Reporting the error must not clear it from the session.
    QCOMPARE(app.session()->lastError(), QStringLiteral("disk I/O error"));
}

QTEST_GUILESS_MAIN(tst_Application)
#include "tst_application.moc"
