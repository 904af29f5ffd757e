// The scheduler program with the real automation program as its child: a send and receive
// asked for by hand runs the program end to end, its reports reach the requester on its
// connection, and the run leaves one history row. With an exchange plug-in project of the
// company, a plug-in that cancels for a repeat makes the scheduler run the program again under
// the same run, and the scheduler's stop ends a run whose plug-in still waits for its partner.
#include "automationfixture.h"
#include "cscriptmanager.h"
#include "schedulerprogram.h"
#include "scriptmanagerfixture.h"

#include <QRegularExpression>
#include <QtTest>

using QuvTest::commandDocument;
using QuvTest::post;

class tst_ServiceAutomation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup() { f.cleanup(); }
    void sendReceiveReq_data() { QuvTest::addEngineRows(); }
    void sendReceiveReq();
    void cancelledPluginRepeatsTheRun_data() { QuvTest::addEngineRows(); }
    void cancelledPluginRepeatsTheRun();
    void stopEndsAWaitingPlugin_data() { QuvTest::addEngineRows(); }
    void stopEndsAWaitingPlugin();

private:
    // The scheduler's settings, its tables and one send and receive entry "sr1", the login
    // tables and the program's settings, and the company's exchange plug-in project whose
    // plug-in runs `body` as its part of a run.
    bool prepare(QuvTest::DbFixture &db, const QByteArray &body);
    static bool insertProject(QSqlDatabase check, int id, const QByteArray &body, QString *error);
    // The scheduler's "handleFinished" lines: run id and exit code, in order.
    static QList<QPair<QString, int>> finishedRuns(const QByteArray &log);
    // The end of the children's logs, for the message of a failed check.
    QByteArray childLogs() const;

    SchedulerFixture f;
};

namespace {
// The company of the organisation, whose project the program loads.
const QString kCompany = QStringLiteral("C1");
} // namespace

bool tst_ServiceAutomation::insertProject(QSqlDatabase check, int id, const QByteArray &body, QString *error)
{
    ScriptManagerFixture::Project project;
    project.name = QStringLiteral("exchange");
    project.extraCode = "function createInstance() {\n"
                        "  var p = new ExchangePlugin();\n"
                        "  p.setInfo({name: 'partner'});\n"
                        "  p.addProtocol('edi', 0);\n"
                        "  p.sendReceive = function() { " + body + " };\n"
                        "  return p;\n"
                        "}\n";
    const int flags = CScriptManager::RowActive | CScriptManager::RowExchangePlugin;
    return ScriptManagerFixture::insertRow(check, id, project.row(flags, 2, kCompany), error);
}

bool tst_ServiceAutomation::prepare(QuvTest::DbFixture &db, const QByteArray &body)
{
    f.configure(db, "", "automationPath = " QUV_AUTOMATION_PROGRAM "\n");
    QString error;
    QSqlDatabase check = db.checkConnection();
    if (!SchedulerFixture::makeTables(db, &error) || !ScriptManagerFixture::createProjectsTable(check, db.engine(), &error)) {
        qWarning().noquote() << error;
        return false;
    }
    SchedulerFixture::Entry entry = SchedulerFixture::everySecond(QStringLiteral("sr1"));
    entry.schedule = QStringLiteral("0 0 0 1 1 *");
    if (!SchedulerFixture::insert(check, entry) || !AutomationTest::createLoginTables(check, db.engine())
        || !AutomationTest::exec(check, "INSERT INTO quv_org_units (id, parent_id, group_id, unit_type, headquarters,"
                                        " permissions) VALUES (?, '', 'g-c1', 5, 0, '')", {kCompany})
        || !insertProject(check, 1, body, &error)) {
        qWarning().noquote() << error;
        return false;
    }
    return AutomationTest::writeFile(f.home() + QStringLiteral("/quvautomation.ini"),
                                     AutomationTest::settingsText(db.url(), "logLevel = Debug\n"));
}

QByteArray tst_ServiceAutomation::childLogs() const
{
    QByteArray text;
    const QDir dir(f.childLogDir());
    for (const QString &name : dir.entryList({QStringLiteral("automation_*")}, QDir::Files, QDir::Name))
        text += ShellFixture::readFile(dir.filePath(name));
    return text.right(3000);
}

QList<QPair<QString, int>> tst_ServiceAutomation::finishedRuns(const QByteArray &log)
{
    QList<QPair<QString, int>> runs;
    const QRegularExpression line(QStringLiteral("ScheduleProcessPool::handleFinished:\\s+\"([^\"]+)\"\\s*, status\\s+\\S+\\s*, code\\s+(-?\\d+)"));
    auto it = line.globalMatch(QString::fromLocal8Bit(log));
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        runs.append({m.captured(1), m.captured(2).toInt()});
    }
    return runs;
}

void tst_ServiceAutomation::init()
{
    QString error;
    QVERIFY2(f.init(&error), qPrintable(error));
}

void tst_ServiceAutomation::sendReceiveReq()
{
    QUV_TEST_DATABASE(db);
    f.configure(db, "parallelSendReceive = true\n", "automationPath = " QUV_AUTOMATION_PROGRAM "\n");
    QString error;
    QVERIFY2(SchedulerFixture::makeTables(db, &error), qPrintable(error));
    QSqlDatabase check = db.checkConnection();
    SchedulerFixture::Entry entry = SchedulerFixture::everySecond(QStringLiteral("sr1"));
    entry.schedule = QStringLiteral("0 0 0 1 1 *");
    QVERIFY(SchedulerFixture::insert(check, entry));
    // The program logs in as the system user of the same database.
    QVERIFY(AutomationTest::createLoginTables(check, db.engine()));
    QVERIFY(AutomationTest::writeFile(f.home() + QStringLiteral("/quvautomation.ini"),
                                      AutomationTest::settingsText(db.url(), "logLevel = Debug\n")));

    SchedulerProgram scheduler(f);
    QVERIFY2(scheduler.start(), scheduler.log().right(3000).constData());
    QuvTest::RawClient client;
    QVERIFY(client.connectTo(scheduler.port()));
    client.send(post(commandDocument(QStringLiteral("sendReceiveReq"))));
    QuvTest::Response r = client.read();
    QCOMPARE(r.statusLine, QByteArray("HTTP/1.1 200 OK"));
    // The program's own reports, relayed as it sends them.
    r = client.read();
    QVERIFY2(r.complete, scheduler.log().right(3000).constData());
    QCOMPARE(r.headers.value("action"), QByteArray("TaskNum"));
    QCOMPARE(r.body, QByteArray("0"));

    QVERIFY(ServiceFixture::waitFor([&] {
        return ServiceFixture::rows(check, QStringLiteral("select * from quv_scheduler_history")).size() == 1;
    }));
    const QList<QVariantMap> rows = ServiceFixture::rows(check, QStringLiteral("select * from quv_scheduler_history"));
    QCOMPARE(rows.first().value(QStringLiteral("entry_id")).toString(), QStringLiteral("sr1"));
    QCOMPARE(rows.first().value(QStringLiteral("status")).toInt(), 0);
    const QString childLog = rows.first().value(QStringLiteral("log_file")).toString();
    const QByteArray log = ShellFixture::readFile(childLog);
    QVERIFY2(log.contains("main(): logged in ok"), log.right(3000).constData());
    QVERIFY(log.contains("main(): event loop ended; ret=0"));
    QCOMPARE(scheduler.terminate(), 0);
    QCOMPARE(ServiceFixture::rows(check, QStringLiteral("select * from quv_scheduler_history")).size(), 1);
}

void tst_ServiceAutomation::cancelledPluginRepeatsTheRun()
{
    QUV_TEST_DATABASE(db);
    QVERIFY(prepare(db, "this.cancel(2); this.finish();"));
    QSqlDatabase check = db.checkConnection();

    SchedulerProgram scheduler(f);
    QVERIFY2(scheduler.start(), scheduler.log().right(3000).constData());
    QCOMPARE(scheduler.request(post(commandDocument(QStringLiteral("sendReceiveReq")))).statusLine,
             QByteArray("HTTP/1.1 200 OK"));
    QVERIFY2(scheduler.waitForLog("ScheduleProcessPool::handleFinished(): restart", 1, 30000),
             childLogs().constData());
    // From now on the plug-in has its part done; a run that read the project before still
    // asks for one more repeat.
    QVERIFY(AutomationTest::exec(check, "DELETE FROM quv_script_projects"));
    QString error;
    QVERIFY2(insertProject(check, 2, "this.finish();", &error), qPrintable(error));

    QVERIFY2(ServiceFixture::waitFor([&] {
        return ServiceFixture::rows(check, QStringLiteral("select * from quv_scheduler_history")).size() == 1;
    }, 60000), scheduler.log().right(3000).constData());
    const QList<QPair<QString, int>> runs = finishedRuns(scheduler.log());
    QVERIFY2(runs.size() >= 2, scheduler.log().right(3000).constData());
    for (int i = 0; i < runs.size(); ++i) {
        QCOMPARE(runs.at(i).first, runs.first().first);
        QCOMPARE(runs.at(i).second, i + 1 < runs.size() ? 50 : 0);
    }
    const QList<QVariantMap> rows = ServiceFixture::rows(check, QStringLiteral("select * from quv_scheduler_history"));
    QCOMPARE(rows.first().value(QStringLiteral("entry_id")).toString(), QStringLiteral("sr1"));
    QCOMPARE(rows.first().value(QStringLiteral("status")).toInt(), 0);
    QCOMPARE(scheduler.terminate(), 0);
    QCOMPARE(ServiceFixture::rows(check, QStringLiteral("select * from quv_scheduler_history")).size(), 1);
}

void tst_ServiceAutomation::stopEndsAWaitingPlugin()
{
    QUV_TEST_DATABASE(db);
    // The partner never answers: only a stop ends the plug-in's part.
    QVERIFY(prepare(db, "this.waiting = true;"));
    QSqlDatabase check = db.checkConnection();

    SchedulerProgram scheduler(f);
    QVERIFY2(scheduler.start(), scheduler.log().right(3000).constData());
    QuvTest::RawClient client;
    QVERIFY(client.connectTo(scheduler.port()));
    client.send(post(commandDocument(QStringLiteral("sendReceiveReq"))));
    QCOMPARE(client.read().statusLine, QByteArray("HTTP/1.1 200 OK"));
    // The plug-in's task has begun once its report arrives.
    bool begun = false;
    for (int i = 0; i < 10 && !begun; ++i) {
        const QuvTest::Response r = client.read(20000);
        QVERIFY2(r.complete, childLogs().constData());
        begun = r.headers.value("action") == "SetTask" && r.body.contains("partner");
    }
    QVERIFY(begun);

    QCOMPARE(scheduler.terminate(), 0);
    const QList<QVariantMap> rows = ServiceFixture::rows(check, QStringLiteral("select * from quv_scheduler_history"));
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value(QStringLiteral("entry_id")).toString(), QStringLiteral("sr1"));
    const QByteArray log = ShellFixture::readFile(rows.first().value(QStringLiteral("log_file")).toString());
    QVERIFY2(log.contains("ScriptExchangePlugin::stopTask: partner"), log.right(3000).constData());
    QVERIFY(log.contains("CCommunicator::endRun: stopped=true"));
    QVERIFY(log.contains("main(): event loop ended; ret=0"));
    const QList<QPair<QString, int>> runs = finishedRuns(scheduler.log());
    QCOMPARE(runs.size(), 1);
    QCOMPARE(runs.first().second, 0);
}

QTEST_GUILESS_MAIN(tst_ServiceAutomation)
#include "tst_serviceautomation.moc"
