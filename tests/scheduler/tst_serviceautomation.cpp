// The scheduler program with the real automation program as its child: a send and receive
// asked for by hand runs the program end to end, its reports reach the requester on its
// connection, and the run leaves one history row.
#include "automationfixture.h"
#include "schedulerprogram.h"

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

private:
    SchedulerFixture f;
};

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

QTEST_GUILESS_MAIN(tst_ServiceAutomation)
#include "tst_serviceautomation.moc"
