// The rows of quv_scheduler_entries as the scheduler program loads them into jobs, checked
// against what the fake children received when their timers ran them: arguments, environment
// and the program started. Real program, private mount namespace, both engines.
#include "schedulerprogram.h"

#include "scheduleentry.h"

#include <QJsonArray>
#include <QtTest>

namespace {

// Goes into the rule row's metadata. rows() expects it back in the child's login and searches the
// scheduler's whole log to prove it is not there.
const char Password[] = "Pw-secret-77";

// Takes a map or a list: fromVariant() makes an object of the one and an array of the other, which
// is how the "metadata array" row gets valid JSON of the wrong shape.
QByteArray json(const QVariant &value)
{
    return QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact);
}

// Expected form of the script arguments and the rule execution data on the command line. Base64 is
// plain ASCII, so fromLatin1() loses nothing.
QString base64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

// QtTest calls init() and cleanup() around every data row, so each row has its own fixture,
// database content and record of child starts. The order within a test is fixed: f.prepare()
// writes rows and settings, SchedulerProgram starts on them, then log and child starts are
// compared.
class tst_ServiceEntries : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void rows_data();
    void rows();
    void timeRules_data() { QuvTest::addEngineRows(); }
    void timeRules();
    void loadOrder_data() { QuvTest::addEngineRows(); }
    void loadOrder();

private:
    SchedulerFixture f;
    // Set up before the scheduler starts, since it scripts what the fake children do. It also
    // records their starts, counted from 1.
    QScopedPointer<FakeChildFolder> children;
};

// QFAIL leaves init() at once, and QtTest then does not run the test function, so no test meets a
// null children pointer.
void tst_ServiceEntries::init()
{
    QString error;
    if (!f.init(&error))
        QFAIL(qPrintable(error));
    // A fresh folder for each data row: the skipped rows compare startCount() with 0, and start(1)
    // must be this row's own child.
    children.reset(new FakeChildFolder);
    // Long enough to see which program runs; "Started" proves the channel, so the stop at the
    // end reaches the child.
    children->set(QStringLiteral("runms"), "5000");
    children->set(QStringLiteral("reports"), "Started\n");
}

// Gives things up in the reverse order of init(): the children's folder first, then the fixture.
void tst_ServiceEntries::cleanup()
{
    children.reset();
    f.cleanup();
}

// One table serves rows that run and rows that are refused: a non-empty "skipped" makes rows()
// look for that log line and expect no child, otherwise "expected", "login" and "program" are
// compared with the first child.
void tst_ServiceEntries::rows_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("metadata");
    // Extra settings lines handed to f.prepare(), such as the parallelSendReceive switch.
    QTest::addColumn<QByteArray>("special");
    // The arguments before the generated "-log"; "<ini>" stands for the settings file.
    QTest::addColumn<QStringList>("expected");
    // User and password joined by a colon as the child received them, or "-" where it got none.
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("program");
    // The log line of a skipped row; empty for a row that runs.
    QTest::addColumn<QByteArray>("skipped");

    const QString ini = QStringLiteral("-ini");
    const QString iniPath = QStringLiteral("<ini>");
    const QByteArray common = SchedulerFixture::metadata();
    // The "ü" makes the encoding visible: the text has to be turned into UTF-8 before base64, or
    // the expected argument differs.
    const QVariantMap allRuleKeys{{QStringLiteral("document_id"), QStringLiteral("doc-9")},
                                  {QStringLiteral("rule_id"), QStringLiteral("rule-3")},
                                  {QStringLiteral("receiver_nodes"), QStringLiteral("n1,n2")},
                                  {QStringLiteral("flags"), QStringLiteral("7")},
                                  {QStringLiteral("rule_execution_data"), QStringLiteral("data ü")},
                                  {QStringLiteral("user_id"), QStringLiteral("u1")},
                                  {QStringLiteral("user_password"), QLatin1String(Password)}};
    // The list mixes a number and a string to show that both keep their JSON type. script_files
    // has no counterpart in the arguments expected below.
    const QVariantMap script{{QStringLiteral("script_taskname"), QStringLiteral("nightly")},
                             {QStringLiteral("script_project"), QStringLiteral("proj")},
                             {QStringLiteral("script_files"), QStringLiteral("a.js;b.js")},
                             {QStringLiteral("script_function"), QStringLiteral("run")},
                             {QStringLiteral("script_args"), QVariantList{1, QStringLiteral("two")}}};
    // toJson() without a format writes indented JSON, and its line breaks are part of the encoded
    // bytes; a compact document would give another base64 text. That argument sits at index 8,
    // which noArgsList relies on.
    const QStringList scriptArgs{ini, iniPath, QStringLiteral("-project"), QStringLiteral("proj"), QStringLiteral("-workermode"),
                                 QStringLiteral("-function"), QStringLiteral("run"), QStringLiteral("-arguments"),
                                 base64(QJsonDocument(QJsonArray{1, QStringLiteral("two")}).toJson()), QStringLiteral("-keeplog")};
    QVariantMap noArgs = script;
    noArgs.remove(QStringLiteral("script_args"));
    QStringList noArgsList = scriptArgs;
    // A missing script_args still yields "-arguments", with an encoded empty array. Index 8 is the
    // value after it, so adding or removing an earlier element of scriptArgs means changing this
    // number.
    noArgsList[8] = base64(QJsonDocument(QJsonArray()).toJson());
    QVariantMap disabledJson = script;
    disabledJson.insert(QStringLiteral("script_disabled"), true);
    QVariantMap disabledText = script;
    disabledText.insert(QStringLiteral("script_disabled"), QStringLiteral("true"));
    const QString automation = QStringLiteral("quvautomation4");
    const QString worker = QStringLiteral("quvjobhost");

    for (const QString engine : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        // newRow() copies its tag, so the temporary string behind qPrintable() may die here. The
        // return type is spelt out because QTestData cannot be copied and the columns must be
        // streamed into the very row created.
        const auto row = [&engine](const char *tag) -> QTestData & {
            return QTest::newRow(qPrintable(engine + QLatin1Char(' ') + QLatin1String(tag)));
        };
        // A bare "-" fits the QString column because QTestData converts C strings to QString; the
        // QByteArray columns need the type written out, as a mismatch with the column stops the
        // test at run time.
        row("send/receive") << engine << 1 << common << QByteArray()
                            << QStringList{ini, iniPath, QStringLiteral("-sendreceive")} << "-" << automation << QByteArray();
        // The switch from the settings stands before "-ini", while the entry's own "-sendreceive"
        // stays at the end.
        row("send/receive parallel") << engine << 1 << common << QByteArray("parallelSendReceive = true\n")
                                     << QStringList{QStringLiteral("-sendreceiveparallel"), ini, iniPath, QStringLiteral("-sendreceive")}
                                     << "-" << automation << QByteArray();
        row("certificate check") << engine << 2 << common << QByteArray()
                                 << QStringList{ini, iniPath, QStringLiteral("-checkcertvalidity")} << "-" << automation << QByteArray();
        row("messenger") << engine << 4 << common << QByteArray() << QStringList{ini, iniPath} << "-" << automation << QByteArray();
        // A type without a meaning of its own is not skipped: it runs the automation program with
        // the settings file alone, just as type 4 does.
        row("unknown type") << engine << 42 << common << QByteArray() << QStringList{ini, iniPath} << "-" << automation << QByteArray();
        // The user and password appear in the login column and not among the arguments, where
        // other processes could read them.
        row("rule action") << engine << 6 << SchedulerFixture::metadata(allRuleKeys) << QByteArray()
                           << QStringList{ini, iniPath, QStringLiteral("-ruleaction"), QStringLiteral("-ruledocumentid"),
                                          QStringLiteral("doc-9"), QStringLiteral("-ruleid"), QStringLiteral("rule-3"),
                                          QStringLiteral("-rulereceivernodes"), QStringLiteral("n1,n2"), QStringLiteral("-ruleflags"),
                                          QStringLiteral("7"), QStringLiteral("-ruleexecutiondata"), base64(QStringLiteral("data ü").toUtf8())}
                           << QStringLiteral("u1:") + QLatin1String(Password) << automation << QByteArray();
        // document_id as the JSON number 12 yields no "-ruledocumentid" at all, and a user without
        // a password yields no login, yet the row still runs.
        row("rule action, numeric document, no password")
            << engine << 6
            << SchedulerFixture::metadata({{QStringLiteral("document_id"), 12}, {QStringLiteral("user_id"), QStringLiteral("u1")}})
            << QByteArray() << QStringList{ini, iniPath, QStringLiteral("-ruleaction")} << "-" << automation << QByteArray();
        // The entry's parameters come first in a timer run and are the job's own list here.
        row("script") << engine << 5 << SchedulerFixture::metadata(script, true) << QByteArray() << scriptArgs + scriptArgs << "-"
                      << worker << QByteArray();
        row("script without arguments") << engine << 5 << SchedulerFixture::metadata(noArgs, true) << QByteArray()
                                        << noArgsList + noArgsList << "-" << worker << QByteArray();
        // Only the text "true" disables a script job: the JSON boolean here leaves it running, the
        // string in the next row skips it.
        row("script disabled by JSON true") << engine << 5 << SchedulerFixture::metadata(disabledJson, true) << QByteArray()
                                            << scriptArgs + scriptArgs << "-" << worker << QByteArray();
        row("script disabled") << engine << 5 << SchedulerFixture::metadata(disabledText, true) << QByteArray() << QStringList()
                               << "-" << worker << QByteArray("SchedulerService::start: script job nightly is disabled; row r1 skipped");
        // Valid JSON that is not an object gets the same log line as text that is no JSON.
        row("metadata array") << engine << 1 << json(QVariantList{QStringLiteral("_common_")}) << QByteArray() << QStringList()
                              << "-" << automation
                              << QByteArray("SchedulerService::start: Failed to parse entry metadata; row r1 skipped");
        row("metadata no JSON") << engine << 2 << QByteArray("{schedulerEntryServiceConectionId: _common_") << QByteArray()
                                << QStringList() << "-" << automation
                                << QByteArray("SchedulerService::start: Failed to parse entry metadata; row r1 skipped");
        row("script metadata no JSON") << engine << 5 << QByteArray("nightly") << QByteArray() << QStringList() << "-" << worker
                                       << QByteArray("SchedulerService::start: Failed to parse entry metadata; row r1 skipped");
        row("other connection") << engine << 1
                                << json(QVariantMap{{QStringLiteral("schedulerEntryServiceConectionId"), QStringLiteral("Services")}})
                                << QByteArray() << QStringList() << "-" << automation
                                << QByteArray("SchedulerService::start: Wrong connection id; row r1 skipped");
        // Spelt right, the key is not the one the rows carry.
        row("connection key spelt right") << engine << 2
                                          << json(QVariantMap{{QStringLiteral("schedulerEntryServiceConnectionId"), QStringLiteral("_common_")}})
                                          << QByteArray() << QStringList() << "-" << automation
                                          << QByteArray("SchedulerService::start: Wrong connection id; row r1 skipped");
        // Script rows carry their connection id under a key of their own, so this case needs a
        // different map from the automation rows above.
        row("script, other connection") << engine << 5
                                        << json(QVariantMap{{QStringLiteral("scriptJobServiceConectionId"), QStringLiteral("x")}})
                                        << QByteArray() << QStringList() << "-" << worker
                                        << QByteArray("SchedulerService::start: Wrong connection id; row r1 skipped");
    }
}

void tst_ServiceEntries::rows()
{
    QFETCH(int, type);
    QFETCH(QByteArray, metadata);
    QFETCH(QByteArray, special);
    QFETCH(QStringList, expected);
    QFETCH(QString, login);
    QFETCH(QString, program);
    QFETCH(QByteArray, skipped);
    QUV_TEST_DATABASE(db);
    // The schedule is due every second, so the timer starts the child without any request to the
    // scheduler.
    QVERIFY(f.prepare(db, {SchedulerFixture::everySecond(QStringLiteral("r1"), type, metadata)}, special));

    SchedulerProgram scheduler(f);
    QVERIFY2(scheduler.start(), scheduler.log().right(3000).constData());
    // The log is read once without waiting, which relies on start() returning after the entries
    // are loaded. The children are counted after terminate(), when no timer can start another.
    if (!skipped.isEmpty()) {
        const QByteArray log = scheduler.log();
        QVERIFY2(log.contains(skipped), log.right(3000).constData());
        QVERIFY(log.contains("SchedulerService::initEntries: 0 automation jobs, 0 script jobs"));
        QCOMPARE(scheduler.terminate(), 0);
        QCOMPARE(children->startCount(), 0);
        return;
    }

    const FakeChildFolder::Start run = children->start(1);
    QVERIFY(run.pid > 0);
    // The link names the file the process really runs, whatever its arguments claim. It exists
    // only while the child lives, which the 5000 ms set in init() allows for.
    const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(run.pid));
    QCOMPARE(exe, f.programDir() + QLatin1Char('/') + program);
    QStringList arguments = run.arguments;
    // Four generated arguments follow the expected ones: "-log", its path, "-taskstatusport" and
    // the port. Checking the size first keeps the at() calls below within the list.
    QVERIFY2(arguments.size() == expected.size() + 4, qPrintable(arguments.join(QLatin1Char(' '))));
    const QStringList generated = arguments.mid(expected.size());
    arguments = arguments.mid(0, expected.size());
    arguments.replaceInStrings(f.home() + QStringLiteral("/quvautomation.ini"), QStringLiteral("<ini>"));
    QCOMPARE(arguments, expected);
    QCOMPARE(generated.at(0), QStringLiteral("-log"));
    // "$PID" is expected literally, so the scheduler passes it on unreplaced. A matching name is
    // automation_schedule_2024-01-31_08-05-09-123_$PID.log, the last number being milliseconds.
    const QRegularExpression logPath(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(f.childLogDir()) + QStringLiteral("/automation_schedule_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d-\\d{3}_\\$PID\\.log")));
    QVERIFY2(logPath.match(generated.at(1)).hasMatch(), qPrintable(generated.at(1)));
    QCOMPARE(generated.at(2), QStringLiteral("-taskstatusport"));
    // toInt() gives 0 for text that is no number, so this also fails on a malformed port.
    QVERIFY(generated.at(3).toInt() >= 8000);
    QCOMPARE(run.login, login);

    QCOMPARE(scheduler.terminate(), 0);
    // Read again after the stop, so that the password search covers what was logged during the run
    // and the shutdown too.
    const QByteArray log = scheduler.log();
    QVERIFY(log.contains("SchedulerService::initEntries: job "));
    QVERIFY(!log.contains(Password));
}

// Four comma-separated rules, the third empty: four jobs of one job id, the third with a bare
// "-notificationrules"; each named by row id, the type's name and its rule.
void tst_ServiceEntries::timeRules()
{
    QUV_TEST_DATABASE(db);
    // Splitting at the commas gives "a", " b", an empty rule and "d": the blank before b is kept
    // and the empty part is not dropped.
    const QByteArray metadata = SchedulerFixture::metadata({{QStringLiteral("notificationrules"), QStringLiteral("a, b,,d")}});
    QVERIFY(f.prepare(db, {SchedulerFixture::everySecond(QStringLiteral("t1"), 3, metadata)}));
    SchedulerProgram scheduler(f);
    QVERIFY2(scheduler.start(), scheduler.log().right(3000).constData());
    const QByteArray log = scheduler.log();
    const QByteArray name = "t1" + ScheduleEntry::taskTypeName(ScheduleEntry::TimeRules).toUtf8();
    // The text up to " of entry t1 " is matched as a whole, so the empty rule needs a job name
    // that ends right after the type's name and cannot be satisfied by the other three.
    for (const QByteArray &rule : {QByteArray("a"), QByteArray(" b"), QByteArray(), QByteArray("d")})
        QVERIFY2(log.contains("SchedulerService::initEntries: job " + name + rule + " of entry t1 "), log.right(3000).constData());
    QVERIFY(log.contains("SchedulerService::initEntries: 4 automation jobs, 0 script jobs"));

    QStringList rules;
    // Jobs due in the same second may start in any order, so the rules are collected here and
    // sorted before comparing. A job started twice among the first four would show up as a
    // duplicate.
    for (int n = 1; n <= 4; ++n) {
        const QStringList arguments = children->start(n).arguments;
        // Everything before the generated "-log" is the entry's and the job's part: ten arguments
        // for a job with a rule, eight for the bare one.
        const QStringList own = arguments.mid(0, arguments.indexOf(QStringLiteral("-log")));
        // The entry's list, then the job's: the same three parameters twice.
        QCOMPARE(own.size() % 2, 0);
        QCOMPARE(own.mid(0, own.size() / 2), own.mid(own.size() / 2));
        const QStringList half = own.mid(0, own.size() / 2);
        QCOMPARE(half.mid(0, 4), (QStringList{QStringLiteral("-ini"), f.home() + QStringLiteral("/quvautomation.ini"),
                                              QStringLiteral("-notifications"), QStringLiteral("-notificationrules")}));
        // Four elements end with "-notificationrules" itself; a fifth is the rule.
        rules << (half.size() == 5 ? half.at(4) : QStringLiteral("<bare>"));
    }
    rules.sort();
    // Sorted by character code: the blank comes before "<", and that before the letters.
    QCOMPARE(rules, (QStringList{QStringLiteral(" b"), QStringLiteral("<bare>"), QStringLiteral("a"), QStringLiteral("d")}));
    QCOMPARE(scheduler.terminate(), 0);
}

// Rows load by created_at: the automation jobs of types 1 and 2 in that order, the script job
// on the worker pool after them, whatever order the rows were written in.
void tst_ServiceEntries::loadOrder()
{
    QUV_TEST_DATABASE(db);
    // The three times lie a minute apart in the order script, send/receive, check. Both the ids by
    // alphabet and the order given to prepare() run the other way, so neither can produce the
    // expected result by chance.
    const QDateTime t1 = QDateTime::currentDateTime().addDays(-3);
    SchedulerFixture::Entry script;
    script.id = QStringLiteral("s-first");
    script.type = 5;
    script.metadata = SchedulerFixture::metadata({{QStringLiteral("script_taskname"), QStringLiteral("job")}}, true);
    script.createdAt = t1;
    SchedulerFixture::Entry sendReceive;
    sendReceive.id = QStringLiteral("b-second");
    sendReceive.metadata = SchedulerFixture::metadata();
    sendReceive.createdAt = t1.addSecs(60);
    // Copied for its metadata; id, type and time are then replaced.
    SchedulerFixture::Entry check = sendReceive;
    check.id = QStringLiteral("a-third");
    check.type = 2;
    check.createdAt = t1.addSecs(120);
    QVERIFY(f.prepare(db, {check, sendReceive, script}));
    SchedulerProgram scheduler(f);
    QVERIFY2(scheduler.start(), scheduler.log().right(3000).constData());
    const QByteArray log = scheduler.log();
    const int second = log.indexOf("SchedulerService::initEntries: job b-second");
    const int third = log.indexOf("SchedulerService::initEntries: job a-third");
    // A script job is logged under its script_taskname, here "job", not under its row id; hence
    // the doubled word.
    const int first = log.indexOf("SchedulerService::initEntries: job job of entry s-first");
    // indexOf() gives -1 for a missing line, which fails one of these comparisons as well. The
    // script row is the oldest yet is expected last, because the script jobs are listed after the
    // automation jobs.
    QVERIFY2(second > 0 && third > second && first > third, log.right(3000).constData());
    QVERIFY(log.contains("SchedulerService::initEntries: 2 automation jobs, 1 script jobs"));
    QCOMPARE(scheduler.terminate(), 0);
}

// Runs on a QCoreApplication, so no display is needed. The moc include after it is required
// because the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(tst_ServiceEntries)
#include "tst_serviceentries.moc"
