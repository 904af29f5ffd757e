// The life cycle of a service, run as the real test service program on SQLite and PostgreSQL:
// the start with its data folder, log, lock file, tables and monitor row; the clean stop and
// the stop with a reason; a crash and the start after it; failed starts; the settings, their
// environment entries and their reload; the log level and the log-file change; a connection
// lost while running; and the clean-up rules of a service.
#include "servicefixture.h"

#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databaseentry.h"
#include "dbfixture.h"
#include "quvservices.h"
#include "serviceentry.h"
#include "testsupport.h"

#include <QTcpServer>
#include <QtTest>

#include <csignal>

namespace {

// Beginnings of two log lines whose positions stop() compares. They have to match the service's
// own wording: if that changes, the search finds nothing and the test fails.
const char ServiceStopLine[] = "QUVServiceBase::serviceMessage: type=2 ";
const char CloseDbLine[] = "QUVServiceBase::internalStop: close main db";

// Gives a file a chosen age, creating it with a short text if it is missing. A failed check in
// here leaves only this helper: the test is marked as failed, but its caller runs on.
void setModified(const QString &path, const QDateTime &time)
{
    QFile file(path);
    if (!file.exists())
        ShellFixture::writeFile(path, "old\n");
    // setFileTime() needs an open file, and ReadWrite opens it without cutting off what an
    // existing file holds.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(time, QFileDevice::FileModificationTime));
}

// A free loopback port (nothing listens on it once this returns).
int freePort()
{
    // Port 0 lets the system pick a free port. The number is read before the local server object
    // is destroyed, which closes the port.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// The backends of the service's database other than the asking connection's own.
QList<QVariantMap> serviceBackends(QSqlDatabase check)
{
    // Server processes that belong to no database have a null datname and drop out of the
    // comparison, so only client connections to this database remain interesting here. The tests
    // read the pid to tell one connection of the service from the next.
    return ServiceFixture::rows(check, QStringLiteral("select pid from pg_stat_activity where datname = current_database() "
                                                      "and pid <> pg_backend_pid()"));
}

} // namespace

// Each test writes the settings files, mostly through configure(), starts the real program and
// judges it by what it leaves behind: the exit code, the trace of the test service, the log files,
// the lock file and the monitor row. Variables named QUV_TESTSERVICE_... make the program fail,
// stop with a reason or run its timers faster. Work the service does after its start is polled
// for, since a daemon's start returns before such work is done.
class tst_Lifecycle : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void foregroundStart_data() { QuvTest::addEngineRows(); }
    void foregroundStart();
    void stop_data();
    void stop();
    void crashThenStart_data() { QuvTest::addEngineRows(); }
    void crashThenStart();
    void secondRunRefused_data();
    void secondRunRefused();
    void logDeleteDays_data();
    void logDeleteDays();
    void stopWhileOldLogsAreDeleted();
    void lockNamesNoLogOfTheFolder_data();
    void lockNamesNoLogOfTheFolder();
    void unreachableDatabase_data();
    void unreachableDatabase();
    void unreachableDatabaseDaemon();
    void serviceStartFails_data() { QuvTest::addEngineRows(); }
    void serviceStartFails();
    void plainPasswordEnciphered_data() { QuvTest::addEngineRows(); }
    void everySecretEnciphered_data();
    void everySecretEnciphered();
    void plainPasswordEnciphered();
    void environmentAndReload();
    void logLevel_data();
    void logLevel();
    void logFileChange();
    void connectionTerminated();
    void serverRestarted();
    void cleanupRules_data() { QuvTest::addEngineRows(); }
    void cleanupRules();

private:
    // Fills the common file from the database's URL plus extraCommon, and the per-service file
    // from special, which is written even when empty. Call it before the start, as the service
    // reads both while starting; environmentAndReload() shows the way to change them later.
    void configure(const QuvTest::DbFixture &db, const QByteArray &extraCommon = QByteArray(),
                   const QByteArray &special = QByteArray())
    {
        f.writeServiceSettings(ServiceFixture::commonSettings(db.url(), extraCommon));
        ServiceFixture::writeSpecialSettings(special);
    }
    // Ends a daemon the clean way and waits for it.
    void terminate(qint64 pid)
    {
        // A clean end means exit code 0 within ten seconds. A failed comparison returns from this
        // helper only, so the calling test goes on but is still marked as failed.
        QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
        QCOMPARE(ShellFixture::waitForExit(pid, 10000), 0);
    }
    // The first log this service wrote (the files of earlier runs set up by a test sort after it).
    QString currentLog() const
    {
        // The [0-9] admits only names that go on with a time stamp, so quvmessengerservice_old.log
        // does not match, nor does a crash log, whose name ends in .crash. Without a match
        // value(0) is empty and the result is merely the log folder's path.
        return f.logDir() + QLatin1Char('/') + f.logFiles(QStringLiteral("quvmessengerservice_[0-9]*.log")).value(0);
    }

    // One fixture serves all tests, set up by init() and cleared by cleanup() around each data
    // row. The _data functions run before init(), so they must not use it.
    ServiceFixture f;
};

void tst_Lifecycle::init()
{
    QString error;
    if (!f.init(&error))
        QFAIL(qPrintable(error));
}

void tst_Lifecycle::cleanup()
{
    f.cleanup();
}

void tst_Lifecycle::foregroundStart()
{
    QUV_TEST_DATABASE(db);
    configure(db);
    // The data folder must not exist yet, so that finding it below proves that the service created
    // it.
    QVERIFY(!QFileInfo::exists(f.dataDir()));

    QProcess process;
    process.setProcessEnvironment(f.environment());
    process.start(ShellFixture::program(), {QStringLiteral("-e")});
    // The trace line comes from the service itself and carries its pid, which the log name and the
    // monitor row are compared with below.
    QVERIFY(f.waitForTrace(QStringLiteral("start ")));
    const QMap<QString, QString> start = f.startFields();
    QCOMPARE(start.value(QStringLiteral("started")), QStringLiteral("true"));
    const QString pid = start.value(QStringLiteral("pid"));

    QVERIFY(QFileInfo(f.dataDir()).isDir());
    const QStringList logs = f.logFiles();
    QCOMPARE(logs.size(), 1);
    // The name holds the start time down to the millisecond and then the pid, for example
    // quvmessengerservice_2024-01-31_12-30-00-123_4711.log for pid 4711.
    QVERIFY2(QRegularExpression(QStringLiteral("^quvmessengerservice_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d-\\d{3}_")
                                + pid + QStringLiteral("\\.log$")).match(logs.first()).hasMatch(),
             qPrintable(logs.first()));
    const QString log = f.logDir() + QLatin1Char('/') + logs.first();
    // The lock file holds exactly the path of the current log, without a line end. The next start
    // depends on this to find the log of a crashed run.
    QCOMPARE(ShellFixture::readFile(f.lockFile()), QFile::encodeName(log));

    QSqlDatabase check = db.checkConnection();
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(db.engine());
    QVERIFY(driver->tableExists(check, QStringLiteral("quv_cc_service_monitor")));
    QVERIFY(driver->tableExists(check, QStringLiteral("quv_server_services")));
    const QList<QVariantMap> rows = ServiceFixture::monitorRows(check);
    QCOMPARE(rows.size(), 1);
    const QVariantMap row = rows.first();
    // The row's key is 17 digits, a hyphen and the pid, so two runs that get the same pid at
    // different times still differ.
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{17}-") + pid + QLatin1Char('$')).match(row.value(QStringLiteral("id")).toString()).hasMatch(),
             qPrintable(row.value(QStringLiteral("id")).toString()));
    QCOMPARE(row.value(QStringLiteral("service")).toString(), ShellFixture::serviceId());
    QCOMPARE(row.value(QStringLiteral("pid")).toString(), pid);
    QCOMPARE(row.value(QStringLiteral("log")).toString(), log);
    QCOMPARE(row.value(QStringLiteral("error")).toInt(), 0);
    QVERIFY(row.value(QStringLiteral("stopped")).isNull());
    QVERIFY(row.value(QStringLiteral("started")).toDateTime().secsTo(QDateTime::currentDateTime()) < 60);

    // How the run ends does not matter here, so it is simply killed; the clean end is the subject
    // of stop().
    process.kill();
    QVERIFY(process.waitForFinished());
}

void tst_Lifecycle::stop_data()
{
    // stop() fetches only the reason. The engine column is there for QUV_TEST_DATABASE, which sets
    // up db.
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("reason");
    for (const QString engine : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        QTest::newRow(qPrintable(engine + QStringLiteral(" clean"))) << engine << QString();
        QTest::newRow(qPrintable(engine + QStringLiteral(" with reason"))) << engine << QStringLiteral("disk full");
    }
}

void tst_Lifecycle::stop()
{
    QFETCH(QString, reason);
    QUV_TEST_DATABASE(db);
    configure(db);
    QProcessEnvironment env = f.environment();
    // With this variable the test service ends with the given reason, although the signal sent to
    // it is the same as for a clean stop.
    if (!reason.isEmpty())
        env.insert(QStringLiteral("QUV_TESTSERVICE_STOP_ERROR"), reason);
    const qint64 pid = f.startDaemon(env);
    QVERIFY(pid > 0);
    const QString log = currentLog();
    QVERIFY(QFileInfo::exists(f.lockFile()));

    terminate(pid);
    QVERIFY(!QFileInfo::exists(f.lockFile()));
    const QList<QVariantMap> rows = ServiceFixture::monitorRows(db.checkConnection());
    // A clean stop deletes the monitor row, whereas a stop with a reason keeps it with the error
    // flag, the text and a stop time. A row that is left over therefore tells that something went
    // wrong.
    if (reason.isEmpty()) {
        QCOMPARE(rows.size(), 0);
    } else {
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().value(QStringLiteral("error")).toInt(), 1);
        QCOMPARE(rows.first().value(QStringLiteral("error_string")).toString(), reason);
        QVERIFY(rows.first().value(QStringLiteral("stopped")).toDateTime().isValid());
    }

    // "ServiceStop" is handed over while the connection is still open, before it closes.
    const QByteArray text = ShellFixture::readFile(log);
    // The search result is -1 when a line is missing, so either missing line fails the checks.
    // Cutting out the single line makes sure that "database open=true" belongs to this message and
    // not to a later one.
    const int stopLine = text.indexOf(ServiceStopLine);
    QVERIFY(stopLine > 0);
    QVERIFY(text.mid(stopLine, text.indexOf('\n', stopLine) - stopLine).contains("database open=true"));
    QVERIFY(stopLine < text.lastIndexOf(CloseDbLine));
}

void tst_Lifecycle::crashThenStart()
{
    QUV_TEST_DATABASE(db);
    configure(db);
    const qint64 first = f.startDaemon();
    QVERIFY(first > 0);
    const QString firstLog = currentLog();
    // SIGKILL gives the program no chance to tidy up, so the lock file stays and still names the
    // log of the dead run. waitForExit() reports -1 for it instead of an exit code.
    QCOMPARE(::kill(pid_t(first), SIGKILL), 0);
    QCOMPARE(ShellFixture::waitForExit(first), -1);
    QCOMPARE(ShellFixture::readFile(f.lockFile()), QFile::encodeName(firstLog));

    // Old files of earlier runs: an ordinary log goes at the clean-up, a crash log never.
    const QDateTime month = QDateTime::currentDateTime().addDays(-30);
    const QString oldLog = f.logDir() + QStringLiteral("/quvmessengerservice_old.log");
    const QString oldCrash = f.logDir() + QStringLiteral("/quvmessengerservice_old.log.2020-01-01_00-00-00-000.crash");
    // Both files are put in place between the two runs, so that the second start finds them. At 30
    // days they are well past the default age limit, which logDeleteDays() places between 6 and 8
    // days.
    setModified(oldLog, month);
    setModified(oldCrash, month);

    const qint64 second = f.startDaemon();
    QVERIFY(second > 0);
    // The start after a crash renames the log the lock names, from X.log to X.log.<time>.crash.
    // The old name must be gone and exactly one renamed file must be there.
    QVERIFY(!QFileInfo::exists(firstLog));
    const QStringList crashes = QDir(f.logDir()).entryList({QFileInfo(firstLog).fileName() + QStringLiteral(".*.crash")});
    QCOMPARE(crashes.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("\\.\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d-\\d{3}\\.crash$")).match(crashes.first()).hasMatch(),
             qPrintable(crashes.first()));

    // Only the new run has a row: the start removed the one the crashed run could not delete.
    const QList<QVariantMap> rows = ServiceFixture::monitorRows(db.checkConnection());
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value(QStringLiteral("pid")).toLongLong(), second);
    // The lock names this run's log, so that a second crash in a row is marked as well.
    const QString secondLog = rows.first().value(QStringLiteral("log")).toString();
    QCOMPARE(ShellFixture::readFile(f.lockFile()), QFile::encodeName(secondLog));

    // The deletion goes on after the start has returned, so it is polled for. Once the ordinary
    // log is gone the clean-up has visibly worked, and only then does the surviving crash log mean
    // anything.
    QVERIFY(ServiceFixture::waitFor([&] { return !QFileInfo::exists(oldLog); }));
    QVERIFY(QFileInfo::exists(oldCrash));

    QCOMPARE(::kill(pid_t(second), SIGKILL), 0);
    QCOMPARE(ShellFixture::waitForExit(second), -1);
    // The third start proves the comment on the lock above: it can mark the second log only
    // because the second run had written its own path into the lock.
    QVERIFY(f.startDaemon() > 0);
    QVERIFY(!QFileInfo::exists(secondLog));
    QCOMPARE(QDir(f.logDir()).entryList({QFileInfo(secondLog).fileName() + QStringLiteral(".*.crash")}).size(), 1);
}

void tst_Lifecycle::secondRunRefused_data()
{
    // The foreground row expects 1, and both daemon rows 252, which is -4 seen as a one-byte exit
    // status.
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("message");
    for (const QString engine : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        // The control socket answers before the lock is tried.
        QTest::newRow(qPrintable(engine + QStringLiteral(" foreground"))) << engine << QStringList{QStringLiteral("-e")} << 1
            << QByteArray("The service Quv Zarn Messenger Service is already running. It uses the settings folder "
                          "/etc/quvzarn and answers on ");
        // Another name has another control socket: only the lock tells that the service runs.
        QTest::newRow(qPrintable(engine + QStringLiteral(" daemon of another name"))) << engine
            << QStringList{QStringLiteral("-name"), QStringLiteral("Other")} << 252
            << QByteArray("The service Other could not start\nThe service Other is already running: its lock file ");
        // No arguments mean a daemon under the default name, so the refusal comes from the control
        // socket as in the foreground row, but with the daemon's own first line before it.
        QTest::newRow(qPrintable(engine + QStringLiteral(" daemon of the same name"))) << engine << QStringList() << 252
            << QByteArray("The service Quv Zarn Messenger Service could not start\n"
                          "The service Quv Zarn Messenger Service is already running.");
    }
}

// A second start beside a running daemon refuses and leaves the daemon's log, lock file and
// monitor row as they were; the daemon runs on and stops cleanly.
void tst_Lifecycle::secondRunRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, message);
    QUV_TEST_DATABASE(db);
    configure(db);
    const qint64 pid = f.startDaemon();
    QVERIFY(pid > 0);
    const QString log = currentLog();
    // Everything the refused start might disturb is recorded here and compared afterwards: the
    // list of logs, the lock and the monitor row.
    const QByteArray lock = ShellFixture::readFile(f.lockFile());
    QCOMPARE(lock, QFile::encodeName(log));
    // The change time also moves when a file is rewritten with the same text, which comparing the
    // contents alone would miss.
    const qint64 lockChanged = QFileInfo(f.lockFile()).fileTime(QFileDevice::FileMetadataChangeTime).toMSecsSinceEpoch();
    const QStringList logs = f.logFiles();
    const QList<QVariantMap> rows = ServiceFixture::monitorRows(db.checkConnection());
    QCOMPARE(rows.size(), 1);

    const ShellFixture::Result second = f.run(arguments);
    QVERIFY(second.finished);
    QCOMPARE(second.exitCode, exitCode);
    QVERIFY2(second.err.contains(message), second.err.constData());

    QCOMPARE(f.logFiles(), logs);
    QCOMPARE(ShellFixture::readFile(f.lockFile()), lock);
    QCOMPARE(QFileInfo(f.lockFile()).fileTime(QFileDevice::FileMetadataChangeTime).toMSecsSinceEpoch(), lockChanged);
    QCOMPARE(ServiceFixture::monitorRows(db.checkConnection()), rows);
    // Signal 0 is not delivered; the call only reports whether the process still exists.
    QCOMPARE(::kill(pid_t(pid), 0), 0);
    terminate(pid);
    QVERIFY(!QFileInfo::exists(f.lockFile()));
    QCOMPARE(ServiceFixture::monitorRows(db.checkConnection()).size(), 0);
}

void tst_Lifecycle::logDeleteDays_data()
{
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<int>("age");
    QTest::addColumn<bool>("deleted");
    // The ages lie on both sides of the limit. By default 8 days are too old and 6 are not; with
    // logDeleteDays = 30 the 8-day file stays and one of 32 days goes.
    QTest::newRow("default, 8 days") << QByteArray() << 8 << true;
    QTest::newRow("default, 6 days") << QByteArray() << 6 << false;
    QTest::newRow("30 days, 8 days old") << QByteArray("logDeleteDays = 30\n") << 8 << false;
    QTest::newRow("30 days, 32 days old") << QByteArray("logDeleteDays = 30\n") << 32 << true;
}

void tst_Lifecycle::logDeleteDays()
{
    QFETCH(QByteArray, setting);
    QFETCH(int, age);
    QFETCH(bool, deleted);
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    configure(db, QByteArray(), setting);
    const QString old = f.logDir() + QStringLiteral("/quvmessengerservice_old.log");
    QDir().mkpath(f.logDir());
    // The file has to be there with its age before the start, because the old logs are looked
    // through in the course of it.
    setModified(old, QDateTime::currentDateTime().addDays(-age));

    QVERIFY(f.startDaemon() > 0);
    // Waiting for the end of the deletion matters most for the rows that expect the file to stay:
    // checked earlier, it would still be there merely because its turn had not come.
    QVERIFY(ServiceFixture::waitForText(currentLog(), "QUVServiceBase::deleteLogFiles(QDir): end"));
    QCOMPARE(!QFileInfo::exists(old), deleted);
}

// The old logs are deleted beside the event loop; a stop that comes at once must wait for that
// work instead of tearing the process down under it.
void tst_Lifecycle::stopWhileOldLogsAreDeleted()
{
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    configure(db);
    QDir().mkpath(f.logDir());
    const QDateTime old = QDateTime::currentDateTime().addDays(-30);
    // So many files keep the deletion busy long enough for the signal to arrive while it is still
    // going on.
    for (int i = 0; i < 3000; ++i)
        setModified(f.logDir() + QStringLiteral("/quvmessengerservice_old%1.log").arg(i), old);

    const qint64 pid = f.startDaemon();
    QVERIFY(pid > 0);
    terminate(pid);
    const QByteArray log = ShellFixture::readFile(currentLog());
    // The count in the log must be the full 3000, so a deletion broken off halfway fails here. The
    // line also has to stand before the one that ends main(); were that one missing, its position
    // of -1 would fail the comparison.
    const int deleted = log.indexOf("QUVServiceBase::deleteLogFiles(QDir): end; deleted= 3000");
    QVERIFY2(deleted > 0, log.right(2000).constData());
    QVERIFY(deleted < log.indexOf("main(): end 0"));
    QVERIFY(f.logFiles(QStringLiteral("quvmessengerservice_old*.log")).isEmpty());
    QVERIFY(!QFileInfo::exists(f.lockFile()));
}

void tst_Lifecycle::lockNamesNoLogOfTheFolder_data()
{
    QTest::addColumn<QString>("named");
    QTest::addColumn<bool>("link");
    // The names are relative to the fixture's folder. The first two rows name a real file outside
    // the log folder, the third a link that lies inside it but points elsewhere.
    QTest::newRow("file outside the data folder") << QStringLiteral("victim.log") << false;
    QTest::newRow("data folder itself") << QStringLiteral("data/quvmessengerservice/victim.log") << false;
    QTest::newRow("link in the log folder") << QStringLiteral("data/quvmessengerservice/log/link.log") << true;
}

// The lock file is plain text on disk: whatever it names, the crash rename touches only a log
// file of the data folder's own log folder.
void tst_Lifecycle::lockNamesNoLogOfTheFolder()
{
    QFETCH(QString, named);
    QFETCH(bool, link);
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    configure(db);
    QDir().mkpath(f.logDir());
    // Only the link row leads to this file. It must keep its name and content even though the link
    // itself lies where a log may be renamed.
    const QString victim = f.dir() + QStringLiteral("/victim-target.log");
    ShellFixture::writeFile(victim, "keep\n");
    const QString path = f.dir() + QLatin1Char('/') + named;
    if (link)
        QVERIFY(QFile::link(victim, path));
    else
        ShellFixture::writeFile(path, "keep\n");
    // The lock names the path through the log folder, as a crafted text would.
    const QString text = link ? path : f.logDir() + QStringLiteral("/../../../") + named;
    ShellFixture::writeFile(f.lockFile(), QFile::encodeName(text));

    QVERIFY(f.startDaemon() > 0);
    QVERIFY(QFileInfo::exists(path));
    QCOMPARE(ShellFixture::readFile(victim), QByteArray("keep\n"));
    // The search covers the fixture's whole folder, because a wrong rename could leave its .crash
    // file beside any of the named paths.
    QDirIterator it(f.dir(), {QStringLiteral("*.crash")}, QDir::Files, QDirIterator::Subdirectories);
    QVERIFY2(!it.hasNext(), "nothing was renamed");
    // A lock with a useless path does not stop the service from starting, and the start replaces
    // the text with the path of its own log.
    QCOMPARE(ShellFixture::readFile(f.lockFile()), QFile::encodeName(currentLog()));
}

void tst_Lifecycle::unreachableDatabase_data()
{
    // An engine name asks for a real test database whose settings are then overridden. An empty
    // one means that the row's settings describe the whole connection and no database is needed.
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QByteArray>("reason");
    const QByteArray port = QByteArray::number(freePort());
    QTest::newRow("postgresql, wrong password") << QStringLiteral("postgresql") << QByteArray("password = wrong-secret-x\n")
                                               << QByteArray("password authentication failed");
    QTest::newRow("postgresql, nobody listening") << QString() << QByteArray("dbType = postgresql\nhost = 127.0.0.1\nport = " + port
                                                                          + "\ndbName = quv\nusername = quv\npassword = wrong-secret-x\n")
                                                  << QByteArray("127.0.0.1");
    // The reason is left empty because the driver's wording is not checked; the common beginning
    // of the message still is.
    QTest::newRow("sqlite, missing folder") << QString() << QByteArray("dbType = sqlite\ndbName = /nonexistent-quv/service.db\n")
                                            << QByteArray();
    QTest::newRow("no database type") << QString() << QByteArray("dbName = quv\n") << QByteArray("dbType");
    QTest::newRow("type without a driver") << QString() << QByteArray("dbType = mysql\nhost = 127.0.0.1\ndbName = quv\n")
                                           << QByteArray("unknown database type \"mysql\"");
    // No URL can be made of it, which once read as if no type were set at all.
    QTest::newRow("type that is no URL scheme") << QString() << QByteArray("dbType = my sql\nhost = 127.0.0.1\ndbName = quv\n")
                                                << QByteArray("unknown database type \"my sql\"");
}

void tst_Lifecycle::unreachableDatabase()
{
    QFETCH(QString, engine);
    QFETCH(QByteArray, settings);
    QFETCH(QByteArray, reason);
    // The fixture is created only for rows with an engine, so the other rows run without any
    // database server.
    QScopedPointer<QuvTest::DbFixture> db;
    if (!engine.isEmpty()) {
        db.reset(new QuvTest::DbFixture(engine));
        if (!db->skipReason().isEmpty())
            QSKIP(qPrintable(db->skipReason()));
        QVERIFY2(db->isReady(), qPrintable(db->error()));
        // The fixture's own settings, the last lines overriding them.
        settings = ServiceFixture::commonSettings(db->url(), settings);
    } else {
        // The expected messages are English, so the language is fixed here.
        settings = "language = en\n" + settings;
    }
    f.writeServiceSettings(settings);

    const ShellFixture::Result result = f.run({QStringLiteral("-e")});
    QVERIFY(result.finished);
    // Several kinds of failure share this test, so only a code other than 0 is required; the exact
    // code of a failed daemon start is checked in unreachableDatabaseDaemon().
    QVERIFY(result.exitCode != 0);
    QVERIFY2(result.err.startsWith("Could not connect to the database: "), result.err.constData());
    QVERIFY2(result.err.contains(reason), result.err.constData());
    QVERIFY2(!result.err.contains("wrong-secret-x"), "the password is never shown");
    QVERIFY2(!ShellFixture::readFile(currentLog()).contains("wrong-secret-x"), "the password is never logged");
    // A failed start must not leave its lock behind, or the next start would take this run for a
    // crashed one.
    QVERIFY(!QFileInfo::exists(f.lockFile()));
    // This concerns the SQLite row: a missing folder is reported and not created.
    QVERIFY(!QFileInfo::exists(QStringLiteral("/nonexistent-quv")));
    // The fixture can still reach its database with the right password, and so it can show that
    // the refused service created no table there.
    if (db) {
        QSqlDatabase check = db->checkConnection();
        QVERIFY(!DatabaseDriverFactory::driverByName(engine)->tableExists(check, QStringLiteral("quv_cc_service_monitor")));
    }
}

// As a daemon, the process that launched it reports the reason and fails.
void tst_Lifecycle::unreachableDatabaseDaemon()
{
    f.writeServiceSettings("language = en\ndbType = postgresql\nhost = 127.0.0.1\nport = "
                           + QByteArray::number(freePort()) + "\ndbName = quv\nusername = quv\n");
    // Without -e the launched process hands over to a daemon and passes its failure on as 252,
    // again -4 in one byte.
    const ShellFixture::Result result = f.run({});
    QCOMPARE(result.exitCode, 252);
    QVERIFY2(result.err.startsWith("The service Quv Zarn Messenger Service could not start\nCould not connect to the database: "),
             result.err.constData());
    // The trace is written by the daemon, not by the launcher, so it shows that the service itself
    // was told of the failed start.
    QVERIFY(f.waitForTrace(QStringLiteral("start ")));
    QCOMPARE(f.startFields().value(QStringLiteral("started")), QStringLiteral("false"));
    QVERIFY(!QFileInfo::exists(f.lockFile()));
}

// A failure of the service's own start, after the common start wrote the monitor row: the row
// keeps the reason and no stop time, and the stop that follows leaves it so.
void tst_Lifecycle::serviceStartFails()
{
    QUV_TEST_DATABASE(db);
    configure(db);
    QProcessEnvironment env = f.environment();
    // The test service fails in its own part of the start with this text, when the database is
    // already connected.
    env.insert(QStringLiteral("QUV_TESTSERVICE_FAIL_START"), QStringLiteral("no licence"));
    const ShellFixture::Result result = f.run({}, env);
    QCOMPARE(result.exitCode, 252);
    QVERIFY(f.waitForTrace(QStringLiteral("start ")));
    // The daemon itself ends with 0. The failure shows in the launcher's 252 and in the monitor
    // row, so a maintainer should not look for it in the daemon's exit code.
    QCOMPARE(ShellFixture::waitForExit(f.startFields().value(QStringLiteral("pid")).toLongLong()), 0);
    QVERIFY(!QFileInfo::exists(f.lockFile()));
    const QList<QVariantMap> rows = ServiceFixture::monitorRows(db.checkConnection());
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value(QStringLiteral("error")).toInt(), 1);
    QCOMPARE(rows.first().value(QStringLiteral("error_string")).toString(), QStringLiteral("no licence"));
    // The missing stop time separates a run that never got going from one that stopped with a
    // reason, where stop() expects a valid time.
    QVERIFY(rows.first().value(QStringLiteral("stopped")).isNull());
}

void tst_Lifecycle::plainPasswordEnciphered()
{
    QUV_TEST_DATABASE(db);
    // SQLite takes no password, but the stored one is enciphered all the same.
    const QByteArray extra = db.engine() == QLatin1String("sqlite") ? QByteArray("password = s3cret-x\n") : QByteArray();
    const QByteArray plain = ServiceFixture::commonSettings(db.url(), "# kept comment\n" + extra);
    // For PostgreSQL the password to look for comes from the URL that also filled the settings;
    // for SQLite it is the line added above.
    const QByteArray secret = db.engine() == QLatin1String("sqlite") ? QByteArray("s3cret-x")
                                                                     : QUrl(db.url()).password().toUtf8();
    f.writeServiceSettings(plain);

    const qint64 first = f.startDaemon();
    QVERIFY(first > 0);
    QCOMPARE(f.startFields().value(QStringLiteral("started")), QStringLiteral("true"));
    const QByteArray written = ShellFixture::readFile(ServiceFixture::commonIniFile());
    // The prefix {enc} marks an enciphered value. The comment line must survive too, which shows
    // that the file is edited in place and not written anew from the values read.
    QVERIFY(written.contains("password = {enc}"));
    QVERIFY(!written.contains("password = " + secret));
    QVERIFY(written.contains("# kept comment\n"));
    // Rewritten with the password in it: others lose every right on the file.
    QVERIFY((QFile::permissions(ServiceFixture::commonIniFile())
             & (QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther)) == 0);
    terminate(first);

    // The second start reads the enciphered password and must still connect. The file has to stay
    // the same byte for byte, so a value that is already marked is not enciphered again.
    const qint64 second = f.startDaemon();
    QVERIFY(second > 0);
    QCOMPARE(f.startFields(1).value(QStringLiteral("started")), QStringLiteral("true"));
    QCOMPARE(ShellFixture::readFile(ServiceFixture::commonIniFile()), written);
    // The first run deleted its row on its clean stop, so the one left belongs to the second run.
    QCOMPARE(ServiceFixture::monitorRows(db.checkConnection()).size(), 1);
}

void tst_Lifecycle::everySecretEnciphered_data()
{
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<QList<QByteArray>>("secrets");
    QTest::addColumn<QStringList>("environment");
    // The count of 2 takes in the main connection and the one with the number 1. Its database path
    // does not exist, yet the service is expected to start.
    QTest::newRow("password of a further connection")
        << QByteArray("companiesCount = 2\nconnectionId1 = Archive\ndbType1 = sqlite\ndbName1 = /nonexistent/a.db\n"
                      "password1 = pw1-secret-x\n")
        << QList<QByteArray>{"pw1-secret-x"} << QStringList();
    QTest::newRow("enciphered environment entries")
        << QByteArray("passwordEnvCount = 2\npasswordEnv1 = P=pe1-secret-x\npasswordEnv2 = Q=pe2-secret-x\n")
        << QList<QByteArray>{"pe1-secret-x", "pe2-secret-x"}
        << QStringList{QStringLiteral("env P=pe1-secret-x"), QStringLiteral("env Q=pe2-secret-x")};
}

// No secret of the common file stays in plain text once the service has started, and what was
// enciphered still reads back the same.
void tst_Lifecycle::everySecretEnciphered()
{
    QFETCH(QByteArray, extra);
    QFETCH(QList<QByteArray>, secrets);
    QFETCH(QStringList, environment);
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY2(db.isReady(), qPrintable(db.error()));
    QByteArray settings = ServiceFixture::commonSettings(db.url(), extra);
    // The fixture's settings bring a count of 1, which is taken out so that the count of 2 in the
    // first row has no rival line. The second row then runs without any count.
    settings.replace("companiesCount = 1\n", "");
    f.writeServiceSettings(settings);
    QProcessEnvironment env = f.environment();
    // The test service traces only the variables named here. The row without expected entries
    // leaves this unset, and its trace has to stay empty.
    if (!environment.isEmpty())
        env.insert(QStringLiteral("QUV_TESTSERVICE_ENV_NAMES"), QStringLiteral("P,Q"));

    const qint64 first = f.startDaemon(env);
    QVERIFY(first > 0);
    const QByteArray written = ShellFixture::readFile(ServiceFixture::commonIniFile());
    for (const QByteArray &secret : qAsConst(secrets))
        QVERIFY2(!written.contains(secret), written.constData());
    QCOMPARE(f.trace(QStringLiteral("env ")), environment);
    terminate(first);

    const qint64 second = f.startDaemon(env);
    QVERIFY(second > 0);
    // The unchanged file shows that nothing was enciphered twice. The trace keeps growing over
    // both runs, so the same entries are expected two times in a row.
    QCOMPARE(ShellFixture::readFile(ServiceFixture::commonIniFile()), written);
    QCOMPARE(f.trace(QStringLiteral("env ")), environment + environment);
}

void tst_Lifecycle::environmentAndReload()
{
    // The common entries are applied before the special ones, and each entry sees the results of
    // those before it. That order is what the values of C and D below depend on.
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    configure(db,
              "envCount = 3\n"
              "env1 = PATH=%PATH%:/opt/bin\n"
              "env2 = C=common\n"
              "env3 = X=%X%+\n"
              "passwordEnvCount = 1\n"
              "passwordEnv1 = P=pw-secret-x\n",
              "envCount = 4\n"
              "env1 = A=x=y\n"
              "env2 = B=%QUV_UNSET_VARIABLE%z\n"
              "env3 = C=special\n"
              "env4 = D=%C%/d\n");
    QProcessEnvironment env = f.environment();
    env.insert(QStringLiteral("X"), QStringLiteral("s"));
    // The trace follows the order of this list, not that of the settings, so the expected lines
    // have to be kept in the same order.
    env.insert(QStringLiteral("QUV_TESTSERVICE_ENV_NAMES"), QStringLiteral("PATH,A,B,C,D,X,P"));
    const QString path = env.value(QStringLiteral("PATH"));
    const qint64 pid = f.startDaemon(env);
    QVERIFY(pid > 0);

    // A=x=y is split at its first equals sign only. An unset variable becomes empty, which leaves
    // B=z. The special C replaces the common one before D=%C%/d is worked out, giving special/d,
    // and X=%X%+ turns the starting value s into s+.
    const QStringList expected{QStringLiteral("env PATH=") + path + QStringLiteral(":/opt/bin"),
                               QStringLiteral("env A=x=y"),
                               QStringLiteral("env B=z"),
                               QStringLiteral("env C=special"),
                               QStringLiteral("env D=special/d"),
                               QStringLiteral("env X=s+"),
                               QStringLiteral("env P=pw-secret-x")};
    QCOMPARE(f.trace(QStringLiteral("env ")), expected);

    // A reload applies the entries again, from the same starting values: nothing grows.
    QByteArray special = ShellFixture::readFile(ServiceFixture::specialIniFile());
    // Only the line of C is edited; D follows because it refers to %C%.
    special.replace("C=special", "C=changed");
    ServiceFixture::writeSpecialSettings(special);
    ControlClient client;
    QVERIFY(client.connectTo(ShellFixture::socketFile()));
    // Command 100 makes the running service read its settings again. The answer confirms only that
    // the command was taken, so the effect is awaited through the trace.
    client.send("num:100\r\n");
    QCOMPARE(client.receive(4), QByteArray("true"));
    // Seven names are traced at the start and seven more after the reload, which makes 14 lines.
    QVERIFY(f.waitForTrace(QStringLiteral("env "), 14));
    QStringList reloaded = expected;
    // Positions 3 and 4 are C and D. All others must be as before: if the entries were applied on
    // top of the earlier result, X would read s++ and PATH would end in /opt/bin twice.
    reloaded[3] = QStringLiteral("env C=changed");
    reloaded[4] = QStringLiteral("env D=changed/d");
    QCOMPARE(f.trace(QStringLiteral("env ")).mid(7), reloaded);
    QVERIFY(ShellFixture::readFile(currentLog()).contains("QUVServiceBase::reloadSettings: end"));
    QVERIFY2(!ShellFixture::readFile(currentLog()).contains("pw-secret-x"), "password entries are never logged");
}

void tst_Lifecycle::logLevel_data()
{
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<bool>("debug");
    // A missing or empty setting counts as Debug. The comparison is exact, so "debug" in small
    // letters turns the debug lines off just as Release does.
    QTest::newRow("missing") << QByteArray() << true;
    QTest::newRow("empty") << QByteArray("logLevel = \n") << true;
    QTest::newRow("Debug") << QByteArray("logLevel = Debug\n") << true;
    QTest::newRow("debug") << QByteArray("logLevel = debug\n") << false;
    QTest::newRow("Release") << QByteArray("logLevel = Release\n") << false;
}

void tst_Lifecycle::logLevel()
{
    QFETCH(QByteArray, setting);
    QFETCH(bool, debug);
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    configure(db, QByteArray(), setting);
    const qint64 pid = f.startDaemon();
    QVERIFY(pid > 0);
    const QString log = currentLog();
    // The line searched for is written during the stop, so the log is read only after the process
    // has ended.
    terminate(pid);
    const QByteArray text = ShellFixture::readFile(log);
    // Until the per-service file is read everything is logged; from then on its level counts.
    QVERIFY(text.contains("QUVServiceBase::init: loadSettings"));
    QCOMPARE(text.contains("QUVServiceBase::stop: end"), debug);
}

void tst_Lifecycle::logFileChange()
{
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    configure(db, QByteArray(), "logResetPeriod = 1\n");
    QProcessEnvironment env = f.environment();
    // The setting alone would change the file after 61000 ms, as the log line checked below shows.
    // This variable shortens the wait to 300 ms for the test without altering the logged value.
    env.insert(QStringLiteral("QUV_TESTSERVICE_LOG_RESET_MS"), QStringLiteral("300"));
    const qint64 pid = f.startDaemon(env);
    QVERIFY(pid > 0);
    const QString first = currentLog();
    QVERIFY(ShellFixture::readFile(first).contains("QUVServiceBase::startLogResetTimer: start timer; msecs= 61000"));

    // With three files the middle one has been both opened and left by a change, so the end of a
    // change must be written in it. With only two, the second might not have got that far.
    QVERIFY(ServiceFixture::waitFor([&] { return f.logFiles(QStringLiteral("*.log")).size() >= 3; }));
    const QStringList logs = f.logFiles(QStringLiteral("*.log"));
    QVERIFY(ShellFixture::readFile(f.logDir() + QLatin1Char('/') + logs.at(1)).contains("QUVServiceBase::onLogReset: end"));
    // The run keeps naming its first log; the lock names the one being written.
    QCOMPARE(ServiceFixture::monitorRows(db.checkConnection()).value(0).value(QStringLiteral("log")).toString(), first);
    // The file keeps changing while this is read, so the lock and the newest log may differ for a
    // moment. The comparison is therefore repeated for up to two seconds.
    QVERIFY(ServiceFixture::waitFor([&] {
        return ShellFixture::readFile(f.lockFile())
            == QFile::encodeName(f.logDir() + QLatin1Char('/') + f.logFiles(QStringLiteral("*.log")).last());
    }, 2000));
    terminate(pid);
}

// A backend ended by the server leaves the client's handle open; the check still notices.
void tst_Lifecycle::connectionTerminated()
{
    QuvTest::DbFixture db(QStringLiteral("postgresql"));
    if (!db.skipReason().isEmpty())
        QSKIP(qPrintable(db.skipReason()));
    QVERIFY2(db.isReady(), qPrintable(db.error()));
    configure(db);
    QProcessEnvironment env = f.environment();
    // The service checks its connection every 200 ms here, so that the loss is noticed within the
    // time the test waits.
    env.insert(QStringLiteral("QUV_TESTSERVICE_CHECK_MS"), QStringLiteral("200"));
    const qint64 pid = f.startDaemon(env);
    QVERIFY(pid > 0);

    QSqlDatabase check = db.checkConnection();
    // A connection closed a moment ago (the set-up's, a start's own) can still be listed while
    // its backend ends: the service's one is the one left.
    QList<QVariantMap> backends;
    QVERIFY(ServiceFixture::waitFor([&] {
        backends = serviceBackends(check);
        return backends.size() == 1;
    }));
    // The pid is kept because the number of connections alone proves nothing: there is one before
    // and one after.
    const int ended = backends.first().value(QStringLiteral("pid")).toInt();
    QSqlQuery query(check);
    QVERIFY(query.exec(QStringLiteral("select pg_terminate_backend(%1)").arg(ended)));

    // The service is connected again once a backend other than the ended one serves it.
    QVERIFY(ServiceFixture::waitFor([&] {
        const QList<QVariantMap> now = serviceBackends(check);
        return now.size() == 1 && now.first().value(QStringLiteral("pid")).toInt() != ended;
    }));
    terminate(pid);
    // The row was written over the lost connection and is deleted over the new one, so a clean
    // stop also shows that the new connection is usable.
    QCOMPARE(ServiceFixture::monitorRows(check).size(), 0);
}

// A server of our own, restarted under the running service.
void tst_Lifecycle::serverRestarted()
{
    const QString bin = qEnvironmentVariable("QUV_TEST_PG_BIN");
    if (bin.isEmpty()) {
        // Where PostgreSQL is required a missing setting is a failure, so that such a run cannot
        // pass by skipping the test.
        if (QuvTest::pgRequired())
            QFAIL("QUV_TEST_PG_BIN is not set but PostgreSQL is required");
        QSKIP("no PostgreSQL programs (QUV_TEST_PG_BIN not set)");
    }
    QTemporaryDir cluster;
    QVERIFY(cluster.isValid());
    // A QTemporaryDir is open to its owner only; the rights for others are added to those it
    // already has.
    QFile::setPermissions(cluster.path(), QFile::permissions(cluster.path()) | QFile::ExeOther | QFile::ReadOther);
    const QString data = cluster.path() + QStringLiteral("/data");
    const QString port = QString::number(freePort());
    // The PostgreSQL server programs refuse to run as root, so they are started as the user
    // postgres. runuser needs root for this, and so does the chown below. The result is true only
    // for exit code 0 within a minute.
    auto postgres = [&](const QStringList &arguments) {
        QProcess process;
        process.start(QStringLiteral("runuser"), QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--")} + arguments);
        return process.waitForFinished(60000) && process.exitCode() == 0;
    };
    QVERIFY(QProcess::execute(QStringLiteral("chown"), {QStringLiteral("postgres:postgres"), cluster.path()}) == 0);
    QVERIFY(postgres({bin + QStringLiteral("/initdb"), QStringLiteral("-D"), data, QStringLiteral("-A"), QStringLiteral("trust"),
                      QStringLiteral("-U"), QStringLiteral("quv")}));
    // The action is appended to this list, so start, restart and stop use the same cluster and
    // options. With -w each call returns only when the action is complete. The server listens on
    // loopback alone and keeps its socket in the temporary folder.
    const QStringList control{bin + QStringLiteral("/pg_ctl"), QStringLiteral("-D"), data, QStringLiteral("-l"),
                              cluster.path() + QStringLiteral("/log"), QStringLiteral("-w"), QStringLiteral("-o"),
                              QStringLiteral("-p ") + port + QStringLiteral(" -k ") + cluster.path()
                                  + QStringLiteral(" -c listen_addresses=127.0.0.1 -c fsync=off")};
    QVERIFY(postgres(control + QStringList{QStringLiteral("start")}));
    // A failed check returns from the test at once, so the server is stopped in a destructor,
    // which runs on every way out. It is declared after the cluster and the command list and is
    // therefore destroyed before them, while the data folder still exists.
    struct Stopper
    {
        std::function<void()> stop;
        ~Stopper() { stop(); }
    } stopper{[&] { postgres(control + QStringList{QStringLiteral("-m"), QStringLiteral("immediate"), QStringLiteral("stop")}); }};

    // The cluster was created with trust authentication, so the URL needs no password.
    f.writeServiceSettings(ServiceFixture::commonSettings(QStringLiteral("postgresql://quv@127.0.0.1:") + port + QStringLiteral("/postgres")));
    QProcessEnvironment env = f.environment();
    env.insert(QStringLiteral("QUV_TESTSERVICE_CHECK_MS"), QStringLiteral("200"));
    const qint64 pid = f.startDaemon(env);
    QVERIFY(pid > 0);

    // The fast mode cuts off connected clients instead of waiting for them; otherwise the
    // service's own connection would hold up the restart.
    QVERIFY(postgres(control + QStringList{QStringLiteral("-m"), QStringLiteral("fast"), QStringLiteral("restart")}));
    // This connection is opened only now because the restart would have ended an earlier one as
    // well.
    QSqlDatabase check = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("restart-check"));
    check.setHostName(QStringLiteral("127.0.0.1"));
    check.setPort(port.toInt());
    check.setUserName(QStringLiteral("quv"));
    check.setDatabaseName(QStringLiteral("postgres"));
    QVERIFY(check.open());
    // The restart ended every backend: one that serves the service now is its new connection.
    QVERIFY(ServiceFixture::waitFor([&] { return serviceBackends(check).size() == 1; }, 20000));
    terminate(pid);
    QCOMPARE(ServiceFixture::monitorRows(check).size(), 0);
    check.close();
    // removeDatabase() expects that no object refers to the connection any more, so the variable
    // is emptied first.
    check = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("restart-check"));
}

// The rules a service registers run once at the end of its start.
void tst_Lifecycle::cleanupRules()
{
    QUV_TEST_DATABASE(db);
    configure(db);
    QSqlDatabase check = db.checkConnection();
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(db.engine());
    DatabaseTable age(QStringLiteral("quv_test_age"));
    age.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true));
    age.addDatabaseField(DatabaseField(QStringLiteral("service"), QVariant::String, 40));
    age.addDatabaseField(DatabaseField(QStringLiteral("started"), QVariant::DateTime));
    age.addDatabaseField(DatabaseField(QStringLiteral("kind"), QVariant::Int));
    // This table has no service column, unlike the other one, so the count rule works on its rows
    // as a whole.
    DatabaseTable history(QStringLiteral("quv_test_history"));
    history.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true));
    history.addDatabaseField(DatabaseField(QStringLiteral("started"), QVariant::DateTime));
    // The tables and rows have to be ready before the service starts, because the rules run at the
    // end of its start.
    QVERIFY(driver->updateTable(check, age));
    QVERIFY(driver->updateTable(check, history));

    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime old = now.addDays(-10);
    const QString other = QStringLiteral("quvschedulerservice");
    // The rows vary owner, age and kind, so that each part of the rule is tested: only old-ours-1
    // is old, belongs to this service and has a kind that the condition names.
    const struct { const char *id; QString service; QDateTime started; int kind; } ageRows[] = {
        {"old-ours-1", ShellFixture::serviceId(), old, 1},
        {"old-ours-2", ShellFixture::serviceId(), old, 2},
        {"old-other-1", other, old, 1},
        {"old-other-3", other, old, 3},
        {"new-ours-1", ShellFixture::serviceId(), now, 1},
    };
    for (const auto &r : ageRows)
        QVERIFY(DatabaseEntry::addEntry(check, QStringLiteral("quv_test_age"),
                                        {{QStringLiteral("id"), QString::fromLatin1(r.id)}, {QStringLiteral("service"), r.service},
                                         {QStringLiteral("started"), r.started}, {QStringLiteral("kind"), r.kind}}));
    // The times run from 59 minutes ago for h1 to 54 minutes ago for h6, one minute apart, so the
    // order by age is the order of the numbers.
    for (int i = 1; i <= 6; ++i)
        QVERIFY(DatabaseEntry::addEntry(check, QStringLiteral("quv_test_history"),
                                        {{QStringLiteral("id"), QStringLiteral("h%1").arg(i)},
                                         {QStringLiteral("started"), now.addSecs(i * 60 - 3600)}}));

    QProcessEnvironment env = f.environment();
    // The rule reads table, time column, days and condition: rows older than 7 days go if the
    // condition holds. If its "or" were joined on without brackets, kind = 3 would stand alone and
    // old-other-3 would be deleted too.
    env.insert(QStringLiteral("QUV_TESTSERVICE_AGE_RULE"), QStringLiteral("quv_test_age,started,7,kind = 1 or kind = 3"));
    env.insert(QStringLiteral("QUV_TESTSERVICE_COUNT_RULE"), QStringLiteral("quv_test_history,started,4"));
    QVERIFY(f.startDaemon(env) > 0);
    // The clean-up may still be going on when the start returns, so the rows are read only after
    // the log reports its end.
    QVERIFY(ServiceFixture::waitForText(currentLog(), "QUVServiceBase::deleteOldData: end"));

    QStringList ids;
    for (const QVariantMap &row : ServiceFixture::rows(check, QStringLiteral("select id from quv_test_age order by id")))
        ids << row.value(QStringLiteral("id")).toString();
    // The condition narrows the service's own old rows; its "or" reaches no other service.
    QCOMPARE(ids, (QStringList{QStringLiteral("new-ours-1"), QStringLiteral("old-other-1"), QStringLiteral("old-other-3"),
                               QStringLiteral("old-ours-2")}));
    ids.clear();
    for (const QVariantMap &row : ServiceFixture::rows(check, QStringLiteral("select id from quv_test_history order by id")))
        ids << row.value(QStringLiteral("id")).toString();
    // The limit of 4 keeps the newest four of six rows, so h1 and h2 go. Their age plays no part:
    // all six are less than an hour old.
    QCOMPARE(ids, (QStringList{QStringLiteral("h3"), QStringLiteral("h4"), QStringLiteral("h5"), QStringLiteral("h6")}));
}

QTEST_GUILESS_MAIN(tst_Lifecycle)
#include "tst_lifecycle.moc"
