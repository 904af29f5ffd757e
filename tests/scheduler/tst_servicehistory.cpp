// What the scheduler program records when a run ends: one quv_scheduler_history row per run,
// the notifications of failed and killed runs through a real SMTP server, and one-time entries
// that are gone after their first run. Real program, private mount namespace, both engines.
#include "schedulerprogram.h"

#include "messagingaccount.h"
#include "messagingaccountlist.h"
#include "quvsymetriccrypt.h"
#include "smtptestserver.h"
#include "variant.h"

#include <QJsonArray>
#include <QSqlError>
#include <QtTest>

using QuvTest::commandDocument;
using QuvTest::commandRequest;
using QuvTest::post;

namespace {

QList<QVariantMap> history(QSqlDatabase db)
{
    return ServiceFixture::rows(db, QStringLiteral("select * from quv_scheduler_history order by executed_at"));
}

int entryCount(QSqlDatabase db)
{
    return ServiceFixture::rows(db, QStringLiteral("select id from quv_scheduler_entries")).size();
}

// The text of each received mail's first part, line ends as in the log.
QStringList mailTexts(const QList<QJsonObject> &mails)
{
    QStringList texts;
    for (const QJsonObject &mail : mails)
        texts << mail.value(QStringLiteral("message")).toObject().value(QStringLiteral("parts")).toArray().first().toObject()
                     .value(QStringLiteral("text")).toString().replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return texts;
}

} // namespace

class tst_ServiceHistory : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void rows_data() { QuvTest::addEngineRows(); }
    void rows();
    void failedAndKilledRuns();
    void onetime_data() { QuvTest::addEngineRows(); }
    void onetime();
    void onetimeTimeRules_data() { QuvTest::addEngineRows(); }
    void onetimeTimeRules();
    void reloadsConnectOnce_data() { QuvTest::addEngineRows(); }
    void reloadsConnectOnce();

private:
    // A user with an e-mail address and one e-mail account on `server` for the notifications.
    static bool prepareMail(QSqlDatabase db, const QuvTest::SmtpTestServer &server, QString *error);

    SchedulerFixture f;
    QScopedPointer<FakeChildFolder> children;
};

void tst_ServiceHistory::init()
{
    QString error;
    if (!f.init(&error))
        QFAIL(qPrintable(error));
    children.reset(new FakeChildFolder);
    children->set(QStringLiteral("reports"), "Started\n");
}

void tst_ServiceHistory::cleanup()
{
    children.reset();
    f.cleanup();
}

// One row per run: a 32-digit lower-case hex id of its own, the entry's id, the child's end,
// status 0, and the log path the child was given with its pid in place of "$PID".
void tst_ServiceHistory::rows()
{
    QUV_TEST_DATABASE(db);
    QVERIFY(f.prepare(db, {SchedulerFixture::everySecond(QStringLiteral("sr1"))}));
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    SchedulerProgram scheduler(f);
    QVERIFY2(scheduler.start(), scheduler.log().right(3000).constData());
    QSqlDatabase check = db.checkConnection();
    QVERIFY(ServiceFixture::waitFor([&] { return history(check).size() >= 2; }));
    QCOMPARE(scheduler.terminate(), 0);

    QMap<QString, qint64> pids;
    for (int n = 1; n <= children->startCount(); ++n) {
        const FakeChildFolder::Start run = children->start(n);
        const QString log = run.arguments.value(run.arguments.indexOf(QStringLiteral("-log")) + 1);
        QVERIFY(log.endsWith(QLatin1String("_$PID.log")));
        pids.insert(QString(log).replace(QLatin1String("$PID"), QString::number(run.pid)), run.pid);
    }
    const QList<QVariantMap> rows = history(check);
    QSet<QString> ids;
    const QRegularExpression hex(QStringLiteral("^[0-9a-f]{32}$"));
    for (const QVariantMap &row : rows) {
        const QString id = row.value(QStringLiteral("id")).toString();
        QVERIFY2(hex.match(id).hasMatch(), qPrintable(id));
        ids << id;
        QCOMPARE(row.value(QStringLiteral("entry_id")).toString(), QStringLiteral("sr1"));
        QCOMPARE(row.value(QStringLiteral("status")).toInt(), 0);
        QVERIFY2(pids.contains(row.value(QStringLiteral("log_file")).toString()), qPrintable(row.value(QStringLiteral("log_file")).toString()));
        const QDateTime executed = row.value(QStringLiteral("executed_at")).toDateTime();
        QVERIFY(executed >= before && executed <= QDateTime::currentDateTime());
    }
    QCOMPARE(ids.size(), rows.size());
}

bool tst_ServiceHistory::prepareMail(QSqlDatabase db, const QuvTest::SmtpTestServer &server, QString *error)
{
    QSqlQuery q(db);
    const auto exec = [&](const QString &sql, const QVariantList &values = QVariantList()) {
        bool ok = q.prepare(sql);
        for (const QVariant &v : values)
            q.addBindValue(v);
        if (ok)
            ok = q.exec();
        if (!ok)
            *error = sql + QStringLiteral(": ") + q.lastError().text();
        return ok;
    };
    MessagingAccountList accounts;
    accounts.append(MessagingAccount(QStringLiteral("acc"), QStringLiteral("Mail"), QString()));
    const QVariantMap settings{{QStringLiteral("__plugin_name__"), QStringLiteral("emailmessagingplugin")},
                               {QStringLiteral("from"), QStringLiteral("scheduler@example.org")},
                               {QStringLiteral("host"), server.address()},
                               {QStringLiteral("ssl"), false},
                               {QStringLiteral("timeout"), 10000}};
    const QString insert = QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values (?, ?)");
    return exec(QStringLiteral("create table quv_global_settings (settings_key varchar(255) primary key, settings_value %1,"
                               " owner varchar(255), is_gui_editable integer)").arg(QuvTest::blobType(QStringLiteral("sqlite"))))
        && exec(QStringLiteral("create table quv_users_ex (user_id varchar(255) primary key, email varchar(255), is_da_capo integer)"))
        && exec(QStringLiteral("insert into quv_users_ex (user_id, email) values ('op', 'op@example.org')"))
        && exec(insert, {QStringLiteral("MessagingAccounts"), accounts.toByteArray()})
        && exec(insert, {QStringLiteral("messaging|acc"), Variant::variantToByteArrayStream(settings)});
}

// Exit code 3 is a failed run that still ended by itself: status 0 and "SchedulerTaskFailed"
// with the pool's text. A run killed at its limit: "SchedulerTaskTerminated", then status 1.
void tst_ServiceHistory::failedAndKilledRuns()
{
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY(db.isReady());
    const QuvTest::SmtpTestServer::Options plain;
    QUV_SMTP_SERVER(server, plain);
    QSqlDatabase check = db.checkConnection();
    QString error;
    QVERIFY2(prepareMail(check, server, &error), qPrintable(error));
    // The first run exits 3 at once; the next one stays until the one-minute limit kills it.
    children->set(QStringLiteral("exits"), "3 0");
    children->set(QStringLiteral("stdout"), "12");
    children->set(QStringLiteral("runms"), "600000");
    children->set(QStringLiteral("runms.1"), "0");
    QVERIFY(f.prepare(db, {SchedulerFixture::everySecond(QStringLiteral("sr1"))},
                      "idleTimeout = 1\n"
                      "serviceErrorCount = 2\n"
                      "serviceErrorError0 = SchedulerTaskFailed\nserviceErrorEnabled0 = true\n"
                      "serviceErrorUsers0 = op\nserviceErrorAccounts0 = acc\n"
                      "serviceErrorError1 = SchedulerTaskTerminated\nserviceErrorEnabled1 = true\n"
                      "serviceErrorUsers1 = op\nserviceErrorAccounts1 = acc\n"));
    SchedulerProgram scheduler(f);
    QVERIFY2(scheduler.start(), scheduler.log().right(3000).constData());
    QVERIFY2(server.waitForMessages(1, 20000), scheduler.log().right(3000).constData());
    QVERIFY(ServiceFixture::waitFor([&] { return history(check).size() == 1; }));
    QCOMPARE(history(check).first().value(QStringLiteral("status")).toInt(), 0);
    QVERIFY2(mailTexts(server.messages()).first().contains(QLatin1String("Process returned error!\noooooooooooo")),
             qPrintable(mailTexts(server.messages()).first()));

    QVERIFY(server.waitForMessages(2, 90000));
    QVERIFY(ServiceFixture::waitFor([&] { return history(check).size() == 2; }));
    QCOMPARE(history(check).last().value(QStringLiteral("status")).toInt(), 1);
    QVERIFY2(mailTexts(server.messages()).last().contains(ScheduleProcess::terminatedText(60000)),
             qPrintable(mailTexts(server.messages()).last()));
    QCOMPARE(scheduler.terminate(), 0);
}

// After its first finished run the row is gone, its history row written first; it runs no more.
void tst_ServiceHistory::onetime()
{
    QUV_TEST_DATABASE(db);
    SchedulerFixture::Entry entry = SchedulerFixture::everySecond(QStringLiteral("once"));
    entry.onetime = true;
    QVERIFY(f.prepare(db, {entry}));
    SchedulerProgram scheduler(f);
    QVERIFY2(scheduler.start(), scheduler.log().right(3000).constData());
    QSqlDatabase check = db.checkConnection();
    QVERIFY(ServiceFixture::waitFor([&] { return entryCount(check) == 0; }));
    const QList<QVariantMap> rows = history(check);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value(QStringLiteral("entry_id")).toString(), QStringLiteral("once"));
    // The row leaves the table a moment before the program writes the line that says so.
    QVERIFY(scheduler.waitForLog("one-time entry once removed"));
    const QByteArray log = scheduler.log();
    const int written = log.indexOf("SchedulerService::jobFinished: Writing to history id: once");
    QVERIFY(written >= 0);
    QVERIFY(written < log.indexOf("one-time entry once removed"));
    QCOMPARE(scheduler.terminate(), 0);
    QCOMPARE(children->startCount(), 1);
}

// Three rules of one one-time row: the row is deleted once, after the first run ends, and each
// run that was going reports its own history row.
void tst_ServiceHistory::onetimeTimeRules()
{
    QUV_TEST_DATABASE(db);
    children->set(QStringLiteral("runms"), "300");
    SchedulerFixture::Entry entry = SchedulerFixture::everySecond(
        QStringLiteral("rules"), 3, SchedulerFixture::metadata({{QStringLiteral("notificationrules"), QStringLiteral("r1,r2,r3")}}));
    entry.onetime = true;
    QVERIFY(f.prepare(db, {entry}));
    SchedulerProgram scheduler(f);
    QVERIFY2(scheduler.start(), scheduler.log().right(3000).constData());
    QSqlDatabase check = db.checkConnection();
    QVERIFY(ServiceFixture::waitFor([&] { return entryCount(check) == 0; }));
    QVERIFY(ServiceFixture::waitFor([&] { return history(check).size() == children->startCount(); }));
    QCOMPARE(scheduler.terminate(), 0);
    QCOMPARE(scheduler.log().count("SchedulerService::removeOnetime: one-time entry rules removed"), 1);
    QVERIFY(children->startCount() >= 1 && children->startCount() <= 3);
    QCOMPARE(history(check).size(), children->startCount());
}

// Reloads keep the processors and their connections: after three "refreshEntries" one run
// still gives exactly one history row.
void tst_ServiceHistory::reloadsConnectOnce()
{
    QUV_TEST_DATABASE(db);
    SchedulerFixture::Entry entry = SchedulerFixture::everySecond(QStringLiteral("once"));
    entry.schedule = QStringLiteral("0 0 0 1 1 *");
    entry.onetime = true;
    QVERIFY(f.prepare(db, {entry}));
    SchedulerProgram scheduler(f);
    QVERIFY2(scheduler.start(), scheduler.log().right(3000).constData());
    for (int i = 0; i < 3; ++i)
        QCOMPARE(scheduler.request(post(commandDocument(QStringLiteral("refreshEntries")))).statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(scheduler.request(commandRequest("runScheduleTask", "{\"id\":\"once\"}")).statusLine, QByteArray("HTTP/1.1 200 OK"));
    QSqlDatabase check = db.checkConnection();
    QVERIFY(ServiceFixture::waitFor([&] { return entryCount(check) == 0; }));
    QCOMPARE(scheduler.terminate(), 0);
    QCOMPARE(history(check).size(), 1);
}

QTEST_GUILESS_MAIN(tst_ServiceHistory)
#include "tst_servicehistory.moc"
