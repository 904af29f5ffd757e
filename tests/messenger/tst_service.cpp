// The messenger program's start, run as the real program in a private mount namespace on both
// engines: its tables, its settings, queue mode, the internal port and the message folders.
#include "channelclient.h"
#include "cpluginresult.h"
#include "dbfixture.h"
#include "messengerprogram.h"

#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "quvservices.h"

#include <QDataStream>
#include <QSqlQuery>
#include <QTcpServer>
#include <QtTest>

#include <sys/mount.h>

// Drives the built messenger program from outside and judges it by exit codes, log text, database
// rows and files on disk. A test first writes the two settings files, then starts the program
// through MessengerProgram, reads what it did and stops it, so settings, tables and files must be
// in place before the start. The fixture `f` is shared by the tests but set up and cleaned again
// around each data row, so nothing carries over from one row to the next. Tests with an engine
// column repeat the same steps on SQLite and PostgreSQL.
class tst_Service : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void tables_data() { QuvTest::addEngineRows(); }
    // Starts on an empty database and reads the schema back through a second connection, while the
    // program still runs.
    void tables();
    void queueMode_data();
    void queueMode();
    void daySettings_data();
    void daySettings();
    void portTaken_data() { QuvTest::addEngineRows(); }
    void portTaken();
    void messageFolder_data() { QuvTest::addEngineRows(); }
    void messageFolder();
    void defaultMessageFolder();
    void dependentCompanies_data() { QuvTest::addEngineRows(); }
    void dependentCompanies();
    void likeRunScript();
    void install();
    void state();

private:
    // The common settings carry the database address, the special ones the message folder.
    // `special` is appended as it stands after the line break, so it must hold whole lines of its
    // own, such as "userRemindersDeleteDays = 3\n". Call it before the program starts, since the
    // tests expect the values to show in the start's log.
    void configure(const QuvTest::DbFixture &db, const QByteArray &special = QByteArray())
    {
        f.writeServiceSettings(ServiceFixture::commonSettings(db.url()));
        ServiceFixture::writeSpecialSettings("messagingFolder = " + QFile::encodeName(messages()) + '\n' + special);
    }
    // Gives the path without making the folder. portTaken() depends on that: there the folder must
    // still be missing after the failed start.
    QString messages() const { return f.dir() + QStringLiteral("/messages"); }

    ServiceFixture f;
};

void tst_Service::init()
{
    // Qt Test calls this before each data row. A failure here skips the test body for that row, so
    // the tests need not ask again whether the fixture is usable.
    QString error;
    if (!f.init(&error))
        QFAIL(qPrintable(error));
}

void tst_Service::cleanup()
{
    f.cleanup();
}

void tst_Service::tables()
{
    QUV_TEST_DATABASE(db);
    configure(db);
    MessengerProgram program(f);
    // On failure the last 2000 bytes of the program's log become the message, since the reason for
    // a failed start stands near the end.
    QVERIFY2(program.start(), program.log().right(2000).constData());
    const QByteArray log = program.log();
    QVERIFY(program.port() > 0);
    QVERIFY(log.contains("MessengerService::start: message folder " + QFile::encodeName(messages())));
    QVERIFY(log.contains("MessengerService::start: m_bQueue=false"));

    QSqlDatabase check = db.checkConnection();
    QCOMPARE(ServiceFixture::monitorRows(check).size(), 1);
    // Compared as a list further down, so the order of the columns counts as well as their names.
    const QStringList expected = {QStringLiteral("id"), QStringLiteral("sender"), QStringLiteral("receiver"),
                                  QStringLiteral("cc"), QStringLiteral("bcc"), QStringLiteral("subject"),
                                  QStringLiteral("body"), QStringLiteral("date_sent"), QStringLiteral("error"),
                                  QStringLiteral("error_string")};
    QStringList columns;
    QStringList keys;
    // The engines describe their tables in different ways, so each branch fills the same two
    // lists, and the comparison after them is shared.
    if (db.engine() == QLatin1String("sqlite")) {
        for (const QVariantMap &row : ServiceFixture::rows(check, QStringLiteral("pragma table_info(quv_messenger_mail_monitor)"))) {
            columns << row.value(QStringLiteral("name")).toString();
            // SQLite gives the column's place within the primary key here, counted from 1, and 0
            // for a column outside it. A key of two columns would therefore yield 1 and 2, and
            // both would be collected.
            if (row.value(QStringLiteral("pk")).toInt() > 0)
                keys << row.value(QStringLiteral("name")).toString();
        }
        QCOMPARE(ServiceFixture::rows(check, QStringLiteral("select name from sqlite_master where type = 'table' "
                                                            "and name = 'quv_messenger_settings'")).size(), 1);
    } else {
        // The sort is needed because information_schema promises no row order of its own, while
        // the expected list is in table order.
        for (const QVariantMap &row : ServiceFixture::rows(check, QStringLiteral(
                 "select column_name from information_schema.columns where table_name = 'quv_messenger_mail_monitor' "
                 "order by ordinal_position")))
            columns << row.value(QStringLiteral("column_name")).toString();
        // Yields one row per key column, so a primary key widened by a second column makes `keys`
        // longer than the expected single "id".
        for (const QVariantMap &row : ServiceFixture::rows(check, QStringLiteral(
                 "select k.column_name from information_schema.table_constraints c join information_schema.key_column_usage k "
                 "on k.constraint_name = c.constraint_name where c.table_name = 'quv_messenger_mail_monitor' "
                 "and c.constraint_type = 'PRIMARY KEY'")))
            keys << row.value(QStringLiteral("column_name")).toString();
        QCOMPARE(ServiceFixture::rows(check, QStringLiteral("select table_name from information_schema.tables "
                                                            "where table_name = 'quv_messenger_settings'")).size(), 1);
    }
    QCOMPARE(columns, expected);
    QCOMPARE(keys, QStringList{QStringLiteral("id")});
    QCOMPARE(program.stop(), 0);
}

void tst_Service::queueMode_data()
{
    QTest::addColumn<QString>("engine");
    // An invalid QVariant means that no settings row is written, while a valid one holding an
    // empty string means a row with empty text. queueMode() tells them apart with isValid(), so
    // isNull() would not do in its place.
    QTest::addColumn<QVariant>("schedule");
    QTest::addColumn<bool>("queue");
    QTest::addColumn<bool>("warned");
    for (const QString engine : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        // Builds tags such as "sqlite every morning", which keeps them unique across the two
        // engines. It returns the row by reference so that the values can be streamed into it.
        const auto row = [&engine](const char *tag) -> QTestData & { return QTest::newRow(qPrintable(engine + QLatin1Char(' ') + QLatin1String(tag))); };
        row("no row") << engine << QVariant() << false << false;
        row("every morning") << engine << QVariant(QStringLiteral("0 0 8 * * *")) << true << false;
        // Six well-formed fields, but 30 February never comes. The timetable has no next moment,
        // so queue mode stays off and the warning is expected just as for text that does not
        // parse.
        row("never runs") << engine << QVariant(QStringLiteral("0 0 0 30 2 *")) << false << true;
        row("five fields") << engine << QVariant(QStringLiteral("0 8 * * *")) << false << true;
        row("no cron text") << engine << QVariant(QStringLiteral("every morning")) << false << true;
        row("empty") << engine << QVariant(QString()) << false << true;
    }
}

// Queue mode holds mail for the timetable's digest, so it is on only with a timetable that runs.
void tst_Service::queueMode()
{
    QFETCH(QVariant, schedule);
    QFETCH(bool, queue);
    QFETCH(bool, warned);
    QUV_TEST_DATABASE(db);
    configure(db);
    {
        // The first run makes the table, as at an installation's first start.
        MessengerProgram first(f);
        QVERIFY(first.start());
        QCOMPARE(first.stop(), 0);
    }
    QSqlDatabase check = db.checkConnection();
    // Without a schedule the table stays as the first run left it, which is the case of an
    // installation that was never configured.
    if (schedule.isValid()) {
        QSqlQuery insert(check);
        QVERIFY(insert.prepare(QStringLiteral("insert into quv_messenger_settings (id, schedule) values (?, ?)")));
        // The row with the lowest id is the messenger's.
        insert.addBindValue(5);
        insert.addBindValue(schedule.toString());
        QVERIFY(insert.exec());
        // QSqlQuery starts again at the first placeholder after exec(), so the prepared statement
        // takes the second row without being prepared anew.
        insert.addBindValue(9);
        // The second row always asks for the opposite result: "never" where queue mode is
        // expected, a daily time where it is not. A program that read id 9 instead of id 5 would
        // log the wrong m_bQueue and fail here.
        insert.addBindValue(queue ? QStringLiteral("never") : QStringLiteral("0 0 8 * * *"));
        QVERIFY(insert.exec());
        QCOMPARE(ServiceFixture::rows(check, QStringLiteral("select id from quv_messenger_settings")).size(), 2);
    }
    MessengerProgram program(f);
    QVERIFY(program.start());
    const QByteArray log = program.log();
    // Exactly one such entry may be in the log, so the search in the next line cannot pick up a
    // value from another place.
    QCOMPARE(log.count("m_bQueue="), 1);
    QCOMPARE(log.mid(log.lastIndexOf("m_bQueue=")).startsWith(queue ? "m_bQueue=true" : "m_bQueue=false"), true);
    // Checked in both directions: rows that are not warned must not show the text. With no row the
    // schedule converts to an empty string, so the text that must be missing is the one with empty
    // quotes.
    QCOMPARE(log.contains("the mail timetable \"" + schedule.toString().toUtf8() + "\" is no six-field cron text"), warned);
    // An empty table is the whole reason: no earlier failure of another statement poses as it.
    if (!schedule.isValid()) {
        // The line is cut out up to its line break and compared whole, because contains() would
        // also accept it with a database error appended.
        const int at = log.indexOf("MessengerService::start: no messenger settings row");
        QVERIFY2(at >= 0, log.right(3000).constData());
        const QByteArray line = log.mid(at, log.indexOf('\n', at) - at);
        QCOMPARE(line, QByteArray("MessengerService::start: no messenger settings row"));
    }
    QCOMPARE(program.stop(), 0);
}

void tst_Service::daySettings_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<int>("reminderDays");
    QTest::addColumn<int>("backupDays");
    // Left empty where no warning is looked for. The test then skips that check and does not prove
    // the log free of warnings.
    QTest::addColumn<QByteArray>("warning");
    QTest::addColumn<bool>("withTable");
    for (const QString engine : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        const auto row = [&engine](const char *tag) -> QTestData & { return QTest::newRow(qPrintable(engine + QLatin1Char(' ') + QLatin1String(tag))); };
        row("unset") << engine << QByteArray() << 7 << 30 << QByteArray() << true;
        // A key that is present without a value counts as unset: the defaults 7 and 30 apply. The
        // quiet default differs from the rows below, where a bad value is named in the log.
        row("empty") << engine << QByteArray("userRemindersDeleteDays =\nbackupFilesDeleteDays =\n") << 7 << 30 << QByteArray() << false;
        row("set") << engine << QByteArray("userRemindersDeleteDays = 3\nbackupFilesDeleteDays = 12\n") << 3 << 12 << QByteArray() << true;
        // Zero is a valid number of days and must not be mistaken for "unset". The limit is then
        // the midnight just past, so a reminder from 23:00 yesterday goes and one from 01:00 today
        // stays.
        row("zero") << engine << QByteArray("userRemindersDeleteDays = 0\n") << 0 << 30 << QByteArray() << true;
        row("not a number") << engine << QByteArray("userRemindersDeleteDays = a week\n") << 7 << 30
                            << QByteArray("quvmessengerservice.ini: userRemindersDeleteDays = a week (a whole number from 0 to "
                                          "2147483647); the default 7 is used") << true;
        row("negative") << engine << QByteArray("backupFilesDeleteDays = -2\n") << 7 << 30
                        << QByteArray("quvmessengerservice.ini: backupFilesDeleteDays = -2 (a whole number from 0 to "
                                      "2147483647); the default 30 is used") << false;
    }
}

// The reminder days drive the clean-up of quv_user_reminders: rows dated before midnight minus
// the days go, later ones stay; without the table the start still succeeds.
void tst_Service::daySettings()
{
    QFETCH(QByteArray, settings);
    QFETCH(int, reminderDays);
    QFETCH(int, backupDays);
    QFETCH(QByteArray, warning);
    QFETCH(bool, withTable);
    QUV_TEST_DATABASE(db);
    configure(db, settings);
    QSqlDatabase check = db.checkConnection();
    const QDate midnight = QDate::currentDate();
    if (withTable) {
        QSqlQuery query(check);
        QVERIFY(query.exec(QStringLiteral("create table quv_user_reminders (id integer primary key, date_added timestamp)")));
        QVERIFY(query.prepare(QStringLiteral("insert into quv_user_reminders (id, date_added) values (?, ?)")));
        // One hour before and one after the limit.
        const QDateTime limit(midnight.addDays(-reminderDays), QTime(0, 0));
        query.addBindValue(1);
        query.addBindValue(limit.addSecs(-3600));
        QVERIFY(query.exec());
        query.addBindValue(2);
        query.addBindValue(limit.addSecs(3600));
        QVERIFY(query.exec());
    }
    MessengerProgram program(f);
    QVERIFY2(program.start(), program.log().right(2000).constData());
    const QByteArray log = program.log();
    QVERIFY(log.contains("userRemindersDeleteDays=" + QByteArray::number(reminderDays)
                         + " backupFilesDeleteDays=" + QByteArray::number(backupDays)));
    if (!warning.isEmpty())
        QVERIFY(log.contains(warning));
    if (withTable) {
        // Read without waiting, so the clean-up has to be finished by the time start() reports
        // success.
        const QList<QVariantMap> left = ServiceFixture::rows(check, QStringLiteral("select id from quv_user_reminders"));
        QCOMPARE(left.size(), 1);
        QCOMPARE(left.first().value(QStringLiteral("id")).toInt(), 2);
    } else {
        // The missing table shows as a logged failure, while the start above has succeeded and the
        // stop below still ends with 0.
        QVERIFY(log.contains("QUVServiceBase::deleteOldData: failed"));
    }
    QCOMPARE(program.stop(), 0);
}

// In a container only port 7000 will do; when it is taken the start ends before any messenger
// work, with the reason on standard error and a failing exit code.
void tst_Service::portTaken()
{
    QUV_TEST_DATABASE(db);
    configure(db);
    QTcpServer taken;
    // Services of other tests, which start from 7000 too, may hold it for a moment.
    QVERIFY(ServiceFixture::waitFor([&taken] { return taken.listen(QHostAddress::Any, 7000); }, 20000));
    QProcessEnvironment env = f.environment();
    env.insert(QStringLiteral("QUV_ENVIRONMENT"), QStringLiteral("docker"));
    MessengerProgram program(f);
    QVERIFY(!program.start(env));
    QVERIFY(program.waitForExit() != 0);
    QVERIFY2(program.standardError().contains("Server port is not defined for service Quv Zarn Messenger Service!\n"),
             program.standardError().constData());
    // Two signs that the start ended early: the messenger's first log entry is missing, and so is
    // the message folder.
    QVERIFY(!program.log().contains("MessengerService::start: 1"));
    QVERIFY(!QFileInfo::exists(messages()));
}

// A mail that a run left half-sent in mail/temp is sent again by the next run.
void tst_Service::messageFolder()
{
    QUV_TEST_DATABASE(db);
    configure(db);
    // Folder and file have to exist before the start, because the move back out of "temp" is
    // looked for in the log as soon as start() returns.
    QVERIFY(QDir().mkpath(messages() + QStringLiteral("/mail/temp")));
    ShellFixture::writeFile(messages() + QStringLiteral("/mail/temp/m1.xml"), "<mail/>");
    MessengerProgram program(f);
    QVERIFY(program.start());
    QVERIFY(program.log().contains("move(): " + QFile::encodeName(messages()) + "/mail/temp/m1.xml-->"
                                   + QFile::encodeName(messages()) + "/mail/m1.xml"));
    // Back in the mail folder, the sending chain takes it up again: this one does not read as a
    // mail and ends in "error".
    QVERIFY(ServiceFixture::waitFor([this] { return QFileInfo::exists(messages() + QStringLiteral("/mail/error/m1.xml")); }));
    QVERIFY(!QFileInfo::exists(messages() + QStringLiteral("/mail/temp/m1.xml")));
    QCOMPARE(program.stop(), 0);
}

// Without a messaging folder setting the tree lives under /quvtraffic (a folder of this
// namespace only: made for the test on a machine that lacks it, and removed again).
void tst_Service::defaultMessageFolder()
{
    // This test has no data rows and hence no engine column, so it makes its SQLite database
    // directly.
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY(db.isReady());
    // configure() is left out on purpose, as it would write the messagingFolder setting whose
    // absence is tested here.
    f.writeServiceSettings(ServiceFixture::commonSettings(db.url()));
    ServiceFixture::writeSpecialSettings(QByteArray());
    // Made for the test where the machine lacks it, and removed again however the test ends.
    struct Root
    {
        const QByteArray path{"/quvtraffic"};
        // The members are initialised in the order they stand: the path, then the folder, then the
        // mount on it. `made` is true just when this test created the folder, so one that was
        // there before is not removed.
        bool made = !QFileInfo::exists(QString::fromLatin1(path)) && QDir().mkdir(QString::fromLatin1(path));
        // The tmpfs covers whatever the folder held, so the program's tree lies in memory and is
        // gone after the unmount.
        bool mounted = QFileInfo(QString::fromLatin1(path)).isDir()
            && ::mount("tmpfs", path.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
        ~Root()
        {
            // Unmount first: a folder that is still a mount point cannot be removed.
            if (mounted)
                ::umount(path.constData());
            if (made)
                QDir().rmdir(QString::fromLatin1(path));
        }
    } root;
    QVERIFY(root.mounted);
    // Declared after `root` and so destroyed before it, which puts the end of the program object
    // ahead of the unmount.
    MessengerProgram program(f);
    // The result and the log are kept and the program is stopped before they are judged, so a
    // failed check on them does not leave the method with the program still running.
    const bool started = program.start();
    const QByteArray log = program.log();
    QCOMPARE(program.stop(), 0);
    QVERIFY2(started, log.right(2000).constData());
    QVERIFY(log.contains("MessengerService::start: message folder /quvtraffic/quvmessengerservice/messages"));
    QVERIFY(QFileInfo(QStringLiteral("/quvtraffic/quvmessengerservice/messages")).isDir());
}

// With a dependent company configured, the messenger registers in its database too and marks
// itself stopped there at stop.
void tst_Service::dependentCompanies()
{
    QUV_TEST_DATABASE(db);
    // `engine` is left in scope by the macro above, so the company's database is of the same kind
    // as the main one.
    QuvTest::DbFixture company(engine);
    QVERIFY2(company.isReady(), qPrintable(company.error()));
    configure(db);
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(company.engine());
    // Both tables are made by hand before the start: the company's database needs the one to
    // register in, the main database the one that lists the companies.
    QVERIFY(driver && driver->updateTable(company.checkConnection(), QUVServices::table(QStringLiteral("quv_server_services")), false));
    QVERIFY(driver->updateTable(db.checkConnection(), QUVServices::table(QStringLiteral("quv_global_settings")), false));
    QByteArray companies;
    QDataStream stream(&companies, QIODevice::WriteOnly);
    // The setting is stored as a QVariant in QDataStream form: a list with one map per company,
    // each holding the database address and the company id.
    stream << QVariant(QVariantList{QVariantMap{{QStringLiteral("database"), company.url()}, {QStringLiteral("companyId"), QStringLiteral("c2")}}});
    QSqlQuery insert(db.checkConnection());
    QVERIFY(insert.prepare(QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values ('dependent_companies', ?)")));
    insert.addBindValue(companies);
    QVERIFY(insert.exec());

    MessengerProgram program(f);
    QVERIFY(program.start());
    QList<QVariantMap> rows = ServiceFixture::rows(company.checkConnection(), QStringLiteral("select * from quv_server_services"));
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value(QStringLiteral("service")).toString(), QStringLiteral("quvmessengerservice"));
    QCOMPARE(rows.first().value(QStringLiteral("status")).toInt(), 1);
    // The company's row must name the port this run really listens on, not a configured one.
    QCOMPARE(rows.first().value(QStringLiteral("port")).toInt(), program.port());
    QCOMPARE(program.stop(), 0);
    // The row is kept at the stop and its status goes from 1 to 0, so the count must still be 1.
    rows = ServiceFixture::rows(company.checkConnection(), QStringLiteral("select * from quv_server_services"));
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value(QStringLiteral("status")).toInt(), 0);
}

// As scripts/run.sh runs it: settings in a folder of its own named by -home, the data folder
// from a system settings file found through XDG_CONFIG_DIRS; a client can register a listener.
void tst_Service::likeRunScript()
{
    const QString run = f.dir() + QStringLiteral("/run");
    QProcessEnvironment env = f.environment();
    // The call returns the program's arguments and also changes `env`, so both have to be handed
    // to start(). An empty list means that the folder could not be prepared.
    const QStringList arguments = f.writeRunFolder(run, QStringLiteral("quvmessengerservice"),
                                                   "logLevel = Debug\nmessagingFolder = " + QFile::encodeName(run) + "/messages\n", &env);
    QVERIFY(!arguments.isEmpty());
    MessengerProgram program(f);
    QVERIFY2(program.start(env, arguments),
             program.log().right(2000).constData());
    QVERIFY(QFileInfo(run + QStringLiteral("/messages")).isDir());

    QuvTest::RawClient client;
    QVERIFY(client.connectTo(program.port()));
    client.send(QuvTest::listenerRequest(QStringLiteral("u1")));
    const QuvTest::Response r = client.read();
    QVERIFY(r.complete);
    QCOMPARE(CPluginResult(r.body).value(QStringLiteral("listening")).toBool(), true);
    // A registered listener's connection stays open after the answer. It is watched for 300
    // milliseconds.
    QVERIFY(!client.closedByServer(300));
}

// The unit is installed under the messenger's names and starts this very program.
void tst_Service::install()
{
    const ShellFixture::Result result = f.run({QStringLiteral("-i")});
    QCOMPARE(result.exitCode, 0);
    const QByteArray unit = ShellFixture::readFile(ShellFixture::unitFile());
    QVERIFY2(unit.contains(QFile::encodeName(ShellFixture::program())), unit.constData());
    QVERIFY(unit.contains("Quv Zarn Messenger Service"));
}

// "-s" reports the state of the messenger's unit as every service program does.
void tst_Service::state()
{
    // Sets the canned reply to the "status" call, so the result does not depend on a unit
    // installed on the machine.
    f.answer(QStringLiteral("status"), "  Loaded: loaded (/usr/lib/systemd/system/quvmessengerservice.service; disabled)\n"
                                       "  Active: active (running)\n");
    const ShellFixture::Result result = f.run({QStringLiteral("-s")});
    QCOMPARE(result.exitCode, 0);
    // Compared whole, tabs and blank lines included, so a change of the wording or layout shows up
    // here.
    QCOMPARE(QString::fromLocal8Bit(result.out),
             QStringLiteral("The service\n\tQuv Zarn Messenger Service\n\t%1\n\nis installed and running\n\n").arg(ShellFixture::program()));
    QVERIFY(f.calls().contains(QStringLiteral("status quvmessengerservice.service")));
}

QTEST_GUILESS_MAIN(tst_Service)
#include "tst_service.moc"
