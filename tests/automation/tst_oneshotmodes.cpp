// The one-shot modes of the automation program, run as the administrator and the scheduler
// run them: the real program as a child process on a database of each engine.
#include "automationfixture.h"
#include "databaseentry.h"

#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

namespace {

using Run = AutomationTest::ProgramRun;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int rowCount(QSqlDatabase db, const QString &table)
{
    QSqlQuery q(db);
    return q.exec(QStringLiteral("SELECT COUNT(*) FROM ") + table) && q.next() ? q.value(0).toInt() : -1;
}

using FileAges = QMap<QString, int>;

} // namespace

class tst_OneShotModes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void testConnection_data() { QuvTest::addEngineRows(); }
    void testConnection();
    void testConnectionFails();
    void backupAndRestore_data() { QuvTest::addEngineRows(); }
    void backupAndRestore();
    void autoBackup_data();
    void autoBackup();
    void autoBackupRefused_data();
    void autoBackupRefused();
    void unavailableJobs_data();
    void unavailableJobs();
    void checkCertValidity_data() { QuvTest::addEngineRows(); }
    void checkCertValidity();
    void scriptWorker();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    QString backups() const { return path(QStringLiteral("backups")); }
    bool prepare(QuvTest::DbFixture &fixture, const QByteArray &extra = QByteArray());
    bool writeIni(const QString &url, const QByteArray &extra = QByteArray());
    Run run(const QStringList &arguments);
    // Files of the backup folder with their times: name -> seconds before now.
    void makeOldFiles(const QMap<QString, int> &ages);
    QStringList backupFiles() const;

    QScopedPointer<QTemporaryDir> m_dir;
};

void tst_OneShotModes::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

bool tst_OneShotModes::writeIni(const QString &url, const QByteArray &extra)
{
    return AutomationTest::writeFile(path(QStringLiteral("quvautomation.ini")),
                                     AutomationTest::settingsText(url, "logLevel = Debug\n" + extra));
}

bool tst_OneShotModes::prepare(QuvTest::DbFixture &fixture, const QByteArray &extra)
{
    return AutomationTest::createLoginTables(fixture.checkConnection(), fixture.engine()) && writeIni(fixture.url(), extra);
}

Run tst_OneShotModes::run(const QStringList &arguments)
{
    return AutomationTest::runProgram(m_dir->path(), arguments);
}

void tst_OneShotModes::makeOldFiles(const QMap<QString, int> &ages)
{
    QVERIFY(QDir().mkpath(backups()));
    const QDateTime now = QDateTime::currentDateTime();
    for (auto it = ages.begin(); it != ages.end(); ++it) {
        QFile file(backups() + QLatin1Char('/') + it.key());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("old");
        // The write must reach the file first, or closing it sets the time to now.
        QVERIFY(file.flush());
        QVERIFY(file.setFileTime(now.addSecs(-it.value()), QFileDevice::FileModificationTime));
    }
}

QStringList tst_OneShotModes::backupFiles() const
{
    return QDir(backups()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
}

void tst_OneShotModes::testConnection()
{
    QUV_TEST_DATABASE(fixture);
    QVERIFY(prepare(fixture));
    const Run r = run({QStringLiteral("-testconnection")});
    // The database is named: by its name on a server, by its file on SQLite.
    const QByteArray name = fixture.engine() == QLatin1String("sqlite")
                                ? QFile::encodeName(QUrl(fixture.url()).path())
                                : QUrl(fixture.url()).path().mid(1).toUtf8();
    QVERIFY2(!name.isEmpty() && r.out.contains("\x1b[32mConnection to database \x1b[0m" + name + "\x1b[32m established"),
             r.out.constData());
    QVERIFY(r.out.contains("\x1b[32m established successfully!\x1b[0m\n"));
    QVERIFY(r.out.contains("Program started with parameter -testconnection."));
    QCOMPARE(r.exitCode, 0);
}

// The red line names the database, the next line the error; the report's error makes the 1.
void tst_OneShotModes::testConnectionFails()
{
    QVERIFY(writeIni(AutomationTest::closedPortUrl()));
    const Run r = run({QStringLiteral("-testconnection")});
    QVERIFY2(r.out.contains("\x1b[31mFailed to establish connection to database \x1b[0mnothing\x1b[31m:\x1b[0m\n"),
             r.out.constData());
    QVERIFY(r.out.contains("Error: Database connection failed: "));
    QCOMPARE(r.exitCode, 1);
}

void tst_OneShotModes::backupAndRestore()
{
    QUV_TEST_DATABASE(fixture);
    QVERIFY(prepare(fixture));
    QSqlDatabase db = fixture.checkConnection();
    for (int i = 0; i < 3; ++i)
        QVERIFY(AutomationTest::exec(db, "INSERT INTO quv_ini_settings (ini_name, key_name, value) VALUES (?, ?, ?)",
                                     {"site", QStringLiteral("k%1").arg(i), QStringLiteral("v%1").arg(i)}));
    const QString file = path(QStringLiteral("full.dsb"));
    Run r = run({QStringLiteral("-backup"), file});
    QVERIFY2(r.out.contains("BACKUP_SUCCESSFUL"), r.out.constData());
    QCOMPARE(r.exitCode, 0);
    QVERIFY(QFileInfo(file).size() > 0);

    QVERIFY(AutomationTest::exec(db, "DELETE FROM quv_ini_settings"));
    r = run({QStringLiteral("-restore"), file});
    QVERIFY2(r.out.contains("Restore successful."), r.log.constData());
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(rowCount(db, QStringLiteral("quv_ini_settings")), 3);

    r = run({QStringLiteral("-restore"), path(QStringLiteral("missing.dsb"))});
    QVERIFY(r.out.contains("Failed to restore databse from backup file:\n"));
    QCOMPARE(r.exitCode, 1);

    // The same bytes as a run that did not finish leaves them: the version still negated, after
    // the type text (four length bytes and 26 UTF-16 units). Refused, and nothing restored.
    QFile whole(file);
    QVERIFY(whole.open(QIODevice::ReadOnly));
    QByteArray bytes = whole.readAll();
    QCOMPARE(qFromBigEndian<qint32>(bytes.constData() + 56), 133042);
    qToBigEndian<qint32>(-133042, bytes.data() + 56);
    const QString unfinished = path(QStringLiteral("full.dsb.incomplete"));
    QVERIFY(AutomationTest::writeFile(unfinished, bytes));
    QVERIFY(AutomationTest::exec(db, "DELETE FROM quv_ini_settings"));
    r = run({QStringLiteral("-restore"), unfinished});
    QVERIFY2(r.out.contains("Restore failed: the backup did not finish"), r.out.constData());
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(rowCount(db, QStringLiteral("quv_ini_settings")), 0);
}

void tst_OneShotModes::autoBackup_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<FileAges>("old");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QStringList>("kept");       // the old files left, by name
    QTest::addColumn<QString>("newPrefix");      // empty: no new file
    const QMap<QString, int> five{{"backup_1.dsb", 500}, {"backup_2.dsb", 400}, {"backup_3.dsb", 300},
                                  {"backup_4.dsb", 200}, {"backup_5.dsb", 100}};
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QString e = QString::fromLatin1(engine);
        // Three remain with the new one: the two youngest old files.
        QTest::newRow(qPrintable(e + " five old, keep three"))
            << e << QByteArray("keepBackupsNum = 3\n") << five << true << QStringList{"backup_4.dsb", "backup_5.dsb"}
            << QString("backup_");
        QTest::newRow(qPrintable(e + " two old, keep three"))
            << e << QByteArray("keepBackupsNum = 3\n")
            << QMap<QString, int>{{"backup_1.dsb", 200}, {"backup_2.dsb", 100}} << true
            << QStringList{"backup_1.dsb", "backup_2.dsb"} << QString("backup_");
    }
    // The pattern's own files only, and only plain files among them.
    QTest::newRow("sqlite named pattern")
        << QString("sqlite") << QByteArray("keepBackupsNum = 2\nbackupname = nightly_$TIMESTAMP\n")
        << QMap<QString, int>{{"nightly_a.dsb", 300}, {"nightly_b.dsb", 200}, {"backup_x.dsb", 900}, {"nightly_c.txt", 900}}
        << true << QStringList{"backup_x.dsb", "nightly_b.dsb", "nightly_c.txt"} << QString("nightly_");
    // A backup that fails takes nothing away.
    QTest::newRow("failed backup") << QString("sqlite") << QByteArray("keepBackupsNum = 3\n") << five << false
                                   << QStringList(five.keys()) << QString();
}

void tst_OneShotModes::autoBackup()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QByteArray, settings);
    QFETCH(FileAges, old);
    QFETCH(bool, connected);
    QFETCH(QStringList, kept);
    QFETCH(QString, newPrefix);
    QVERIFY(prepare(fixture));
    makeOldFiles(old);
    const QByteArray extra = settings + "backupdir = " + backups().toUtf8() + "\n";
    QVERIFY(writeIni(connected ? fixture.url() : AutomationTest::closedPortUrl(), extra));
    const Run r = run({QStringLiteral("-autobackup")});
    QStringList files = backupFiles();
    QStringList made;
    for (const QString &name : files) {
        if (!old.contains(name))
            made << name;
    }
    for (const QString &name : made)
        files.removeOne(name);
    QCOMPARE(files, kept);
    if (newPrefix.isEmpty()) {
        QCOMPARE(made, QStringList());
        QVERIFY2(r.out.contains("Error: Failed to write backup to " + QDir::toNativeSeparators(backups()).toUtf8()),
                 r.out.constData());
        QCOMPARE(r.exitCode, 1);
        return;
    }
    QCOMPARE(made.size(), 1);
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(
                 newPrefix + QStringLiteral("\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d-\\d{3}\\.dsb")))
                 .match(made.first())
                 .hasMatch(),
             qPrintable(made.first()));
    QVERIFY(r.out.contains("Backup successfully written to file " + backups().toUtf8() + '/' + made.first().toUtf8() + '.'));
    QCOMPARE(r.exitCode, 0);
}

void tst_OneShotModes::autoBackupRefused_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QByteArray>("reportLine");
    QTest::newRow("no backup folder") << QByteArray("keepBackupsNum = 3\n") << QByteArray("Error: Failed to write backup to : ");
    QTest::newRow("name with a path") << QByteArray("backupdir = BACKUPS\nbackupname = ../x_$TIMESTAMP\n")
                                      << QByteArray("Error: Failed to write backup to ../x_$TIMESTAMP: ");
}

void tst_OneShotModes::autoBackupRefused()
{
    QFETCH(QByteArray, settings);
    QFETCH(QByteArray, reportLine);
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY(prepare(fixture));
    makeOldFiles({{"backup_1.dsb", 100}});
    settings.replace("BACKUPS", backups().toUtf8());
    QVERIFY(writeIni(fixture.url(), settings));
    const Run r = run({QStringLiteral("-autobackup")});
    QVERIFY2(r.out.contains(reportLine), r.out.constData());
    QVERIFY(r.out.contains("Failed to create database backup file:\n"));
    QCOMPARE(backupFiles(), QStringList{"backup_1.dsb"});
    QCOMPARE(QDir(m_dir->path()).entryList({"x_*"}), QStringList());
    QCOMPARE(r.exitCode, 1);
}

void tst_OneShotModes::unavailableJobs_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QByteArray>("logLine");
    QTest::addColumn<QByteArray>("reportLine");
    QTest::newRow("supporting data") << QStringList{"-renewsupportingdata", "5"} << true
                                     << QByteArray("CApplicationBase::renewSupportingData: count=5")
                                     << QByteArray("Warning: renewSupportingData is not available in this build");
    QTest::newRow("supervisor rules") << QStringList{"-notifications", "-notificationrules", "r1"} << true
                                      << QByteArray("CApplicationBase::runSupervisorRules: rules=[r1]")
                                      << QByteArray("Warning: runSupervisorRules is not available in this build");
    QTest::newRow("supervisor rules without database") << QStringList{"-notifications"} << false
                                                       << QByteArray("main(): mode notifications")
                                                       << QByteArray("Error: DATABASE_CONNECTION_FAILED_");
    QTest::newRow("envelope without database") << QStringList{"-sendenvelope", "e.xml"} << false
                                               << QByteArray("main(): g_qsSendEnvelope e.xml")
                                               << QByteArray("Error: DATABASE_CONNECTION_FAILED_");
    QTest::newRow("envelope") << QStringList{"-sendenvelope", "ENVELOPE"} << true
                              << QByteArray("main(): event loop ended")
                              << QByteArray("Warning: sendEnvelope is not available in this build");
    QTest::newRow("rule action without document") << QStringList{"-ruleaction", "-ruleid", "r1"} << true
                                                  << QByteArray("main(): applying rule action: missing parameters for rule action")
                                                  << QByteArray("Error: Rule action not applied: missing parameters");
    QTest::newRow("rule action without rule")
        << QStringList{"-ruleaction", "-ruleid", "r1", "-ruledocumentid", "d1"} << true
        << QByteArray("main(): applying rule action: missing rule") << QByteArray("Error: Rule action not applied: missing rule");
}

// What this system cannot do still ends the run with 1 and says why; nothing ends silently.
void tst_OneShotModes::unavailableJobs()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, connected);
    QFETCH(QByteArray, logLine);
    QFETCH(QByteArray, reportLine);
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY(prepare(fixture));
    if (!connected)
        QVERIFY(writeIni(AutomationTest::closedPortUrl()));
    const QString envelope = path(QStringLiteral("envelope.xml"));
    QVERIFY(AutomationTest::writeFile(envelope, "<envelope/>"));
    arguments.replaceInStrings(QStringLiteral("ENVELOPE"), envelope);
    const Run r = run(arguments);
    QVERIFY2(r.log.contains(logLine), r.log.right(2000).constData());
    QVERIFY2(r.out.contains(reportLine), r.out.constData());
    QCOMPARE(r.exitCode, 1);
}

// Expired certificates of the store are reported, valid ones are not.
void tst_OneShotModes::checkCertValidity()
{
    QUV_TEST_DATABASE(fixture);
    QVERIFY(prepare(fixture));
    const QDateTime now = QDateTime::currentDateTime();
    const QList<QVariantMap> rows{
        {{"id", "c-old"}, {"type", 1}, {"subject_name", "CN=Old"}, {"valid_from", now.addYears(-2)}, {"valid_to", now.addDays(-1)}},
        {{"id", "c-new"}, {"type", 1}, {"subject_name", "CN=New"}, {"valid_from", now.addYears(-1)}, {"valid_to", now.addYears(1)}}};
    for (const QVariantMap &row : rows)
        QVERIFY(DatabaseEntry::addEntry(fixture.checkConnection(), QStringLiteral("quv_certificate_store"), row));
    const Run r = run({QStringLiteral("-checkcertvalidity")});
    QVERIFY2(r.out.contains("Warning: Certificate CN=Old (c-old) expired on "), r.out.constData());
    QVERIFY(!r.out.contains("CN=New"));
    QVERIFY(r.out.contains("Program started with parameter -checkcertvalidity"));
    QCOMPARE(r.exitCode, 1);
}

// The worker's answer is its only output: the parent reads standard output, so no report.
void tst_OneShotModes::scriptWorker()
{
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY(prepare(fixture));
    const QString script = path(QStringLiteral("worker.js"));
    QVERIFY(AutomationTest::writeFile(script, "function f() { return 41 + 1; }\n"));
    const Run r = run({"-quvjobhost", "-quvjobhostproject", "run_files_from_disk", "-quvjobhostfiles", script,
                       "-quvjobhostfunction", "f"});
    QVERIFY2(r.out.contains("WorkerRequestType: completed\r\n"), r.out.constData());
    QVERIFY(r.out.endsWith("\r\n\r\n42"));
    QVERIFY(!r.out.contains("Program finished."));
    QVERIFY(r.log.contains("main(): script worker"));
    QCOMPARE(r.exitCode, 0);
}

QTEST_GUILESS_MAIN(tst_OneShotModes)
#include "tst_oneshotmodes.moc"
