// One backup or copy of a database at a time: the real automation program, stopped by itself
// after its first table (QUV_STOP_AT) while it holds the database's backup lock, meets a second
// backup of the program, a copy and an incremental backup of a session, each refused at once
// with the reason; the first then completes unharmed. Killed with -9, it leaves no lock behind,
// and a run inside a caller's transaction that failed leaves none for long either.
#include "automationfixture.h"
#include "backuptest.h"
#include "backuprunlock.h"
#include "csessionbase.h"
#include "dbfixture.h"
#include "stoppedprogram.h"
#include "sessiontest.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const char kRefused[] = "another backup or copy of this database is running";

int rowCount(QSqlDatabase db, const QString &table)
{
    return SessionTest::rowCount(db, table);
}

// Whether the server lists the backup lock as held by any connection of the database. The
// lock list covers the whole cluster, where other tests back their own databases up meanwhile:
// only this database's entry counts.
bool serverLockHeld(QSqlDatabase db)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("select count(*) from pg_locks where locktype = 'advisory' and classid = ? and objid = ?"
                             " and objsubid = 2 and granted and database = (select oid from pg_database"
                             " where datname = current_database())"));
    q.addBindValue(BackupRunLock::ServerLockClass);
    q.addBindValue(BackupRunLock::ServerLockObject);
    return !q.exec() || !q.next() || q.value(0).toInt() != 0;
}

} // namespace

class tst_BackupLock : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void oneRunAtATime_data();
    void oneRunAtATime();
    void lockAfterFailedTransaction_data()
    {
        QuvTest::addEngineColumn();
        QuvTest::addEngineRow(QStringLiteral("postgresql"));
    }
    void lockAfterFailedTransaction();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    bool prepare(QuvTest::DbFixture &fixture);
    QProcessEnvironment environment(const QByteArray &stopAt) const;
    QStringList arguments(const QStringList &mode) const;
    bool startAndStop(const QStringList &mode);
    AutomationTest::ProgramRun run(const QStringList &mode);

    QScopedPointer<QTemporaryDir> m_dir;
    StoppedProgram m_program;
};

void tst_BackupLock::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void tst_BackupLock::cleanup()
{
    m_program.reset();
}

bool tst_BackupLock::prepare(QuvTest::DbFixture &fixture)
{
    QSqlDatabase db = fixture.checkConnection();
    if (!AutomationTest::createLoginTables(db, fixture.engine()))
        return false;
    // First in the backup's order and paged through quv_temp (the limits of environment()).
    if (!AutomationTest::exec(db, "create table quv_a_rows (id integer primary key, name text)")
        || !AutomationTest::exec(db, "create table quv_b_rows (id integer primary key, name text)"))
        return false;
    for (int i = 0; i < 40; ++i) {
        if (!AutomationTest::exec(db, "insert into quv_a_rows (id, name) values (?, ?)", {i, QStringLiteral("a%1").arg(i)})
            || !AutomationTest::exec(db, "insert into quv_b_rows (id, name) values (?, ?)", {i, QStringLiteral("b%1").arg(i)}))
            return false;
    }
    return AutomationTest::writeFile(path(QStringLiteral("quvautomation.ini")),
                                     AutomationTest::settingsText(fixture.url(), "logLevel = Debug\n"));
}

QProcessEnvironment tst_BackupLock::environment(const QByteArray &stopAt) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), m_dir->path());
    env.remove(QStringLiteral("QUV_LOGIN"));
    env.insert(QStringLiteral("QUV_RESTORE_DIRECT"), QStringLiteral("true"));
    env.insert(QStringLiteral("QUV_BACKUP_DOC_LIMIT"), QStringLiteral("7"));
    env.insert(QStringLiteral("QUV_BACKUP_RECORD_LIMIT"), QStringLiteral("10"));
    if (!stopAt.isEmpty())
        env.insert(QStringLiteral("QUV_STOP_AT"), QString::fromLatin1(stopAt));
    return env;
}

QStringList tst_BackupLock::arguments(const QStringList &mode) const
{
    return mode + QStringList{"-ini", path(QStringLiteral("quvautomation.ini")), "-log", path(QStringLiteral("run.log"))};
}

bool tst_BackupLock::startAndStop(const QStringList &mode)
{
    return m_program.startAndStop(QStringLiteral(QUV_AUTOMATION_PROGRAM), arguments(mode), environment("backup-table-written"),
                                  m_dir->path());
}

AutomationTest::ProgramRun tst_BackupLock::run(const QStringList &mode)
{
    QProcess process;
    process.setProcessEnvironment(environment(QByteArray()));
    process.setWorkingDirectory(m_dir->path());
    process.start(QStringLiteral(QUV_AUTOMATION_PROGRAM), arguments(mode));
    AutomationTest::ProgramRun result;
    if (!process.waitForStarted(10000) || !process.waitForFinished(120000))
        return result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    return result;
}

void tst_BackupLock::oneRunAtATime_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<QString>("second");
    for (const char *engine : {"sqlite", "postgresql"}) {
        for (const char *second : {"backup", "copy", "incremental backup", "backup after a kill"})
            QTest::addRow("%s %s", engine, second) << QString::fromLatin1(engine) << QString::fromLatin1(second);
    }
}

// While a backup holds its database, a second backup (the program), a copy or an incremental
// backup (a session of this test) is refused at once, names the reason and writes nothing;
// the first then completes, and its file restores every row. A first run killed with -9 holds
// nothing: the next backup runs.
void tst_BackupLock::oneRunAtATime()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, second);
    QVERIFY(prepare(fixture));
    const QString first = path(QStringLiteral("first.dsb"));
    const QString other = path(QStringLiteral("second.dsb"));
    QVERIFY(startAndStop({QStringLiteral("-backup"), first}));

    if (second == QLatin1String("backup after a kill")) {
        m_program.kill();
        // The server ends the killed program's connection, and its lock with it, once it sees
        // the connection gone; the lock file of an embedded database is free at once.
        if (fixture.engine() == QLatin1String("postgresql"))
            QTRY_VERIFY_WITH_TIMEOUT(!serverLockHeld(fixture.checkConnection()), 10000);
        const AutomationTest::ProgramRun r = run({QStringLiteral("-backup"), other});
        QVERIFY2(r.exitCode == 0 && r.out.contains("BACKUP_SUCCESSFUL"), r.out.constData());
        QVERIFY(QFile::exists(other));
        return;
    }

    if (second == QLatin1String("backup")) {
        const AutomationTest::ProgramRun r = run({QStringLiteral("-backup"), other});
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.out.contains(QByteArray("Backup failed: ") + kRefused), r.out.constData());
        QVERIFY(!QFile::exists(other));
        QVERIFY(!QFile::exists(other + QStringLiteral(".incomplete")));
    } else {
        CSessionBase session;
        QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
        bool done = true;
        if (second == QLatin1String("copy")) {
            QuvTest::DbFixture target(fixture.engine());
            QVERIFY(target.isReady());
            QSqlDatabase into = target.checkConnection();
            done = session.copyDatabase(into);
            QVERIFY(into.tables().isEmpty());
        } else {
            QVERIFY(QDir().mkpath(path(QStringLiteral("bundles"))));
            QTime clock = QTime::currentTime();
            done = session.incrementalBackup(path(QStringLiteral("bundles")), nullptr, clock);
            QVERIFY(QDir(path(QStringLiteral("bundles"))).isEmpty());
        }
        QVERIFY(!done);
        QVERIFY2(session.lastError().contains(QLatin1String(kRefused)), qPrintable(session.lastError()));
    }

    QByteArray out;
    QVERIFY2(m_program.runToEnd(&out), out.constData());
    QVERIFY2(out.contains("BACKUP_SUCCESSFUL"), out.constData());
    QSqlDatabase db = fixture.checkConnection();
    QVERIFY(!db.tables().contains(QStringLiteral("quv_temp")));
    QuvTest::DbFixture restored(fixture.engine());
    QVERIFY(restored.isReady());
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, restored.url()), qPrintable(session.lastError()));
    qputenv("QUV_RESTORE_DIRECT", "true");
    QVERIFY2(session.restoreDatabase(m_dir->path(), QStringLiteral("first.dsb"), 1), qPrintable(session.lastError()));
    QCOMPARE(rowCount(restored.checkConnection(), QStringLiteral("quv_a_rows")), 40);
    QCOMPARE(rowCount(restored.checkConnection(), QStringLiteral("quv_b_rows")), 40);
}

// A backup inside a caller's transaction that fails under it cannot give the server's lock
// back (the server takes no statement until the rollback): the session's next backup does, so
// that the connection does not keep every other program's backup out for its whole life.
void tst_BackupLock::lockAfterFailedTransaction()
{
    QUV_TEST_DATABASE(fixture);
    QVERIFY(AutomationTest::exec(fixture.checkConnection(), "create table quv_a_rows (id integer primary key, name text)"));
    CSessionBase first;
    CSessionBase other;
    QVERIFY2(SessionTest::connect(first, fixture.url()), qPrintable(first.lastError()));
    QVERIFY2(SessionTest::connect(other, fixture.url()), qPrintable(other.lastError()));
    QVERIFY(first.beginTransaction());
    connect(&first, &CSessionBase::nextTable, this, [&](const QString &, int) {
        QSqlQuery q(first.database());
        QVERIFY(!q.exec(QStringLiteral("select * from quv_no_such_table")));
    });
    BackupTest::backup(first, m_dir->path(), QStringLiteral("in-transaction.dsb"));
    disconnect(&first, &CSessionBase::nextTable, this, nullptr);
    first.rollbackTransaction();
    QVERIFY(serverLockHeld(fixture.checkConnection()));

    QVERIFY2(BackupTest::backup(first, m_dir->path(), QStringLiteral("again.dsb")), qPrintable(first.lastError()));
    QVERIFY(!serverLockHeld(fixture.checkConnection()));
    QVERIFY2(BackupTest::backup(other, m_dir->path(), QStringLiteral("other.dsb")), qPrintable(other.lastError()));
}

QTEST_GUILESS_MAIN(tst_BackupLock)

#include "tst_backuplock.moc"
