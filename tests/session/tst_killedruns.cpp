// Backups and restores of the real automation program killed with SIGKILL at a chosen point:
// the program stops itself at a named point (QUV_STOP_AT), the test sees it stopped and kills
// it there. A killed backup leaves no file under its name, a file that never got its positions
// is refused, and a killed restore leaves no helper behind and its mark in the database.
// No program of the system makes incremental backups (the engine is reached by name only), so
// their killed run is this test program itself, started as a child that runs the engine.
#include "automationfixture.h"
#include "csessionbase.h"
#include "dbfixture.h"
#include "stoppedprogram.h"
#include "quvservices.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTime>
#include <QtTest>

#include <csignal>

namespace {

// Live processes (zombies have no environment left) started as helpers of the parent.
QList<qint64> helpersOf(qint64 parent)
{
    const QByteArray mark = "QUV_HELPER_PARENT=" + QByteArray::number(parent);
    QList<qint64> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok || pid == parent)
            continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!environ.open(QIODevice::ReadOnly))
            continue;
        if (environ.readAll().split('\0').contains(mark) && ProgramState::of(pid) != 'Z')
            found << pid;
    }
    return found;
}

// The file that the mark of an unfinished restore names; empty without one.
QString restoreMark(QSqlDatabase db)
{
    QSqlQuery q(db);
    return q.exec(QStringLiteral("select file_name from quv_restore_state")) && q.next() ? q.value(0).toString() : QString();
}

int rowCount(QSqlDatabase db, const QString &table)
{
    QSqlQuery q(db);
    return q.exec(QStringLiteral("select count(*) from ") + table) && q.next() ? q.value(0).toInt() : -1;
}

// Set in the environment of the child that runs an incremental backup: the database URL; the
// child's arguments are the backup folder.
const char kIncrementalChild[] = "QUV_KILLED_RUNS_INCREMENTAL_URL";

int incrementalChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    CSessionBase session;
    session.setConnectionUrl(qEnvironmentVariable(kIncrementalChild));
    QTime clock = QTime::currentTime();
    return argc == 2 && session.dbConnect() && session.incrementalBackup(QString::fromLocal8Bit(argv[1]), nullptr, clock) ? 0 : 1;
}

QStringList filesIn(const QString &dir, const QString &pattern)
{
    return QDir(dir).entryList({pattern}, QDir::Files);
}

} // namespace

class tst_KilledRuns : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void killedBackup_data() { QuvTest::addEngineRows(); }
    void killedBackup();
    void killedRestore_data() { QuvTest::addEngineRows(); }
    void killedRestore();
    void killedHelperMidStream_data()
    {
        QuvTest::addEngineColumn();
        QuvTest::addEngineRow(QStringLiteral("postgresql"));
    }
    void killedHelperMidStream();
    void killedIncrementalBackup_data() { QuvTest::addEngineRows(); }
    void killedIncrementalBackup();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    bool prepare(QuvTest::DbFixture &fixture);
    // Prepared, backed up by the program into the file, and quv_a_rows emptied for a restore.
    bool backedUpAndEmptied(QuvTest::DbFixture &fixture, const QString &file);
    QProcessEnvironment environment(const QByteArray &stopAt) const;
    // Starts the program and waits until it has stopped itself at the point; false (the
    // program killed) when it ended or did not get there.
    bool startAndStop(const QStringList &arguments, const QByteArray &stopAt);
    bool startAndStop(const QString &program, const QStringList &arguments, const QProcessEnvironment &env);
    AutomationTest::ProgramRun run(const QStringList &arguments);

    QScopedPointer<QTemporaryDir> m_dir;
    StoppedProgram m_program;
};

void tst_KilledRuns::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void tst_KilledRuns::cleanup()
{
    m_program.reset();
}

bool tst_KilledRuns::prepare(QuvTest::DbFixture &fixture)
{
    QSqlDatabase db = fixture.checkConnection();
    if (!AutomationTest::createLoginTables(db, fixture.engine()))
        return false;
    // First in the backup's order, with rows, so a helper is at work when the run stops after it,
    // and more of them than a file's write buffer holds, so the partial file has them on disk.
    if (!AutomationTest::exec(db, "create table quv_a_rows (id integer primary key, name text)"))
        return false;
    for (int i = 0; i < 50; ++i) {
        if (!AutomationTest::exec(db, "insert into quv_a_rows (id, name) values (?, ?)", {i, QString(2000, QLatin1Char('a' + i % 26))}))
            return false;
    }
    return AutomationTest::writeFile(path(QStringLiteral("quvautomation.ini")),
                                     AutomationTest::settingsText(fixture.url(), "logLevel = Debug\n"));
}

bool tst_KilledRuns::backedUpAndEmptied(QuvTest::DbFixture &fixture, const QString &file)
{
    if (!prepare(fixture))
        return false;
    const AutomationTest::ProgramRun r = run({QStringLiteral("-backup"), file});
    if (!r.out.contains("BACKUP_SUCCESSFUL")) {
        qWarning().noquote() << r.out;
        return false;
    }
    return AutomationTest::exec(fixture.checkConnection(), "delete from quv_a_rows");
}

QProcessEnvironment tst_KilledRuns::environment(const QByteArray &stopAt) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), m_dir->path());
    env.remove(QStringLiteral("QUV_LOGIN"));
    env.remove(QStringLiteral("QUV_RESTORE_DIRECT"));
    if (!stopAt.isEmpty())
        env.insert(QStringLiteral("QUV_STOP_AT"), QString::fromLatin1(stopAt));
    return env;
}

bool tst_KilledRuns::startAndStop(const QStringList &arguments, const QByteArray &stopAt)
{
    return startAndStop(QStringLiteral(QUV_AUTOMATION_PROGRAM),
                        arguments + QStringList{"-ini", path(QStringLiteral("quvautomation.ini")), "-log", path(QStringLiteral("run.log"))},
                        environment(stopAt));
}

bool tst_KilledRuns::startAndStop(const QString &program, const QStringList &arguments, const QProcessEnvironment &env)
{
    return m_program.startAndStop(program, arguments, env, m_dir->path(), QProcess::ForwardedErrorChannel);
}

AutomationTest::ProgramRun tst_KilledRuns::run(const QStringList &arguments)
{
    QProcess process;
    process.setProcessEnvironment(environment(QByteArray()));
    process.setWorkingDirectory(m_dir->path());
    process.start(QStringLiteral(QUV_AUTOMATION_PROGRAM),
                  arguments + QStringList{"-ini", path(QStringLiteral("quvautomation.ini")), "-log", path(QStringLiteral("run.log"))});
    AutomationTest::ProgramRun result;
    if (!process.waitForStarted(10000) || !process.waitForFinished(120000))
        return result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    return result;
}

// Killed after its first table, the backup has written only under the partial name; the next
// run writes the whole file under the name. The partial file, put under a name of its own,
// is refused: it never got its completion record.
void tst_KilledRuns::killedBackup()
{
    QUV_TEST_DATABASE(fixture);
    QVERIFY(prepare(fixture));
    const QString file = path(QStringLiteral("full.dsb"));
    QVERIFY(startAndStop({QStringLiteral("-backup"), file}, "backup-table-written"));
    QVERIFY(QFileInfo(file + QStringLiteral(".incomplete")).size() > 0);
    m_program.kill();
    QVERIFY(!QFile::exists(file));
    QVERIFY(QFile::copy(file + QStringLiteral(".incomplete"), path(QStringLiteral("partial.dsb"))));

    AutomationTest::ProgramRun r = run({QStringLiteral("-backup"), file});
    QVERIFY2(r.out.contains("BACKUP_SUCCESSFUL"), r.out.constData());
    QVERIFY(QFileInfo(file).size() > 0);
    QVERIFY(!QFile::exists(file + QStringLiteral(".incomplete")));

    QVERIFY(AutomationTest::exec(fixture.checkConnection(), "delete from quv_a_rows"));
    r = run({QStringLiteral("-restore"), path(QStringLiteral("partial.dsb"))});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.out.contains("Restore failed: the backup did not finish"), r.out.constData());
    QCOMPARE(rowCount(fixture.checkConnection(), QStringLiteral("quv_a_rows")), 0);
}

// Killed after its first table, the restore's helpers end with it, and the database keeps the
// mark of the unfinished restore.
void tst_KilledRuns::killedRestore()
{
    QUV_TEST_DATABASE(fixture);
    const QString file = path(QStringLiteral("full.dsb"));
    QVERIFY(backedUpAndEmptied(fixture, file));
    QSqlDatabase db = fixture.checkConnection();

    QVERIFY(startAndStop({QStringLiteral("-restore"), file}, "restore-table-done"));
    const qint64 pid = m_program.process()->processId();
    QVERIFY2(!helpersOf(pid).isEmpty(), "no helper at work when the restore stopped");
    m_program.kill();
    QTRY_VERIFY_WITH_TIMEOUT(helpersOf(pid).isEmpty(), 10000);
    QCOMPARE(restoreMark(db), QStringLiteral("full.dsb"));
}

// A helper killed while the server has rows of its bulk load that it has not yet stored: none of
// them are stored, the restore fails, and the database keeps the mark of the unfinished restore.
void tst_KilledRuns::killedHelperMidStream()
{
    QUV_TEST_DATABASE(fixture);
    const QString file = path(QStringLiteral("full.dsb"));
    QVERIFY(backedUpAndEmptied(fixture, file));
    QSqlDatabase db = fixture.checkConnection();

    // The helpers inherit the stop point; the restore itself never reaches one of that name.
    QVERIFY(m_program.start(QStringLiteral(QUV_AUTOMATION_PROGRAM),
                            {QStringLiteral("-restore"), file, "-ini", path(QStringLiteral("quvautomation.ini")), "-log",
                             path(QStringLiteral("run.log"))},
                            environment("dbpump-rows-streamed"), m_dir->path(), QProcess::ForwardedErrorChannel));
    QProcess *process = m_program.process();
    const qint64 pid = process->processId();
    qint64 stopped = 0;
    QDeadlineTimer deadline(60000);
    while (!stopped && !deadline.hasExpired() && process->state() == QProcess::Running) {
        for (qint64 helper : helpersOf(pid)) {
            if (ProgramState::of(helper) == 'T')
                stopped = helper;
        }
        process->waitForFinished(20);
    }
    QVERIFY2(stopped, "no helper stopped with rows streamed");
    ::kill(pid_t(stopped), SIGKILL);
    QVERIFY(process->waitForFinished(120000));
    QVERIFY(process->exitStatus() == QProcess::NormalExit && process->exitCode() != 0);
    QCOMPARE(rowCount(db, QStringLiteral("quv_a_rows")), 0);
    QCOMPARE(restoreMark(db), QStringLiteral("full.dsb"));
}

// Killed inside a bundle, after its first table went in, the incremental backup has written
// only under the partial name and stamped no row; the next run writes the bundle under its name
// with every row and stamps them with it.
void tst_KilledRuns::killedIncrementalBackup()
{
    QUV_TEST_DATABASE(fixture);
    QSqlDatabase db = fixture.checkConnection();
    {
        CSessionBase session;
        session.setConnectionUrl(fixture.url());
        QVERIFY(session.dbConnect());
        for (const QString &owner : {QStringLiteral("quv_documents"), QStringLiteral("quv_doc_attachments")}) {
            DatabaseTable t(owner);
            t.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true, false, false));
            t.addDatabaseField(DatabaseField(QStringLiteral("backup_filename"), QVariant::String, 255));
            QVERIFY(session.updateDatabaseTable(t));
            DatabaseTable objects(owner + QStringLiteral("_objects"));
            objects.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true, false, false));
            objects.addDatabaseField(DatabaseField(owner == QLatin1String("quv_documents") ? QStringLiteral("object")
                                                                                            : QStringLiteral("attachment"),
                                                   QVariant::ByteArray));
            QVERIFY(session.updateDatabaseTable(objects));
        }
        QVERIFY(session.updateDatabaseTable(QUVServices::table(QStringLiteral("quv_global_settings"))));
    }
    // Both object tables in one bundle, so the run stops with the second one still to come.
    for (const QString &kind : {QStringLiteral("documents"), QStringLiteral("doc_attachments")}) {
        for (int i = 0; i < 20; ++i) {
            const QString id = kind.left(1) + QString::number(i);
            QVERIFY(AutomationTest::exec(db, QStringLiteral("insert into quv_%1 (id) values (?)").arg(kind), {id}));
            QVERIFY(AutomationTest::exec(db, QStringLiteral("insert into quv_%1_objects values (?, ?)").arg(kind),
                                         {id, QByteArray(4000, char('a' + i))}));
        }
    }
    const QString bundles = path(QStringLiteral("bundles"));
    QVERIFY(QDir().mkpath(bundles));
    QProcessEnvironment env = environment("bundle-table-written");
    env.insert(QString::fromLatin1(kIncrementalChild), fixture.url());
    const QString self = QCoreApplication::applicationFilePath();

    QVERIFY(startAndStop(self, {bundles}, env));
    QCOMPARE(filesIn(bundles, QStringLiteral("*.dib")), QStringList());
    const QStringList partial = filesIn(bundles, QStringLiteral("*.dib.incomplete"));
    QCOMPARE(partial.size(), 1);
    QVERIFY(QFileInfo(bundles + QLatin1Char('/') + partial.first()).size() > 0);
    m_program.kill();
    QCOMPARE(filesIn(bundles, QStringLiteral("*.dib")), QStringList());
    QSqlQuery q(db);
    QVERIFY(q.exec(QStringLiteral("select count(*) from quv_documents where backup_filename is not null")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 0);
    // An open read would keep the embedded engine's file locked against the next run's stamps.
    q.finish();

    env.remove(QStringLiteral("QUV_STOP_AT"));
    QProcess again;
    again.setProcessEnvironment(env);
    again.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    again.start(self, {bundles});
    QVERIFY(again.waitForFinished(60000));
    QCOMPARE(again.exitCode(), 0);
    const QStringList written = filesIn(bundles, QStringLiteral("*.dib"));
    QCOMPARE(written.size(), 1);
    for (const QString &owner : {QStringLiteral("quv_documents"), QStringLiteral("quv_doc_attachments")}) {
        QVERIFY(q.exec(QStringLiteral("select count(*) from %1 where backup_filename = '%2'").arg(owner, written.first())));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 20);
    }
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(kIncrementalChild))
        return incrementalChild(argc, argv);
    QCoreApplication app(argc, argv);
    tst_KilledRuns test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_killedruns.moc"
