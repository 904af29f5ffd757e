// The full backup and the restore against PostgreSQL's own tools, in turns, on one database of
// about 1 GB: quv_documents_objects with 50,000 binary values of 20 KB, and nine tables with the
// other rows (a million in all). Backup: backupDatabase against pg_dump -Fc and pg_dump -Fc -Z0
// (our file is not compressed), and beside them the paging statements alone that any backup of
// these tables must send (the floor of the server and the connection). Restore into an empty
// database: direct, through quvdbpump, and pg_restore with one job, and pg_restore with the keys
// made before the rows, as our restore makes them (the server's floor for that order); with
// QUV_BENCH_PREVIOUS_DBPUMP set, another build of the helper takes its turns beside ours. The
// backup also runs with every page on its own connection (QUV_BACKUP_READ_CONNECTIONS=0), the
// way before the further connections, in the same turns. Then the same backup on SQLite against
// sqlite3 .backup.
// usage: bench_backup [OBJECT_ROWS [OTHER_ROWS [ROUNDS]]]   (defaults 50,000, 950,000, 1)

#include "backupcopyclocks.h"
#include "benchcompare.h"

#include "csessionbase.h"
#include "localsocketurl.h"
#include "database.h"
#include "pagingfloor.h"
#include "pgadmin.h"
#include "pgconnection.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdio>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

namespace {

// The further connections a backup reads with when QUV_BACKUP_READ_CONNECTIONS is unset.
constexpr int kReadConnections = 3;

double secondsSince(const QElapsedTimer &t)
{
    return t.nsecsElapsed() / 1e9;
}

bool exec(QSqlDatabase db, const QString &sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::fprintf(stderr, "bench: %s: %s\n", qPrintable(sql.left(80)), qPrintable(q.lastError().text()));
    return false;
}

// The tables of the bench database, made by the program's own schema code.
QList<DatabaseTable> tables()
{
    QList<DatabaseTable> list;
    DatabaseTable objects(QStringLiteral("quv_documents_objects"));
    objects.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true, false, false));
    objects.addDatabaseField(DatabaseField(QStringLiteral("object"), QVariant::ByteArray));
    list << objects;
    for (int i = 0; i < 9; ++i) {
        DatabaseTable t(QStringLiteral("quv_bench_%1").arg(i));
        t.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::Int, 0, true, false, false));
        t.addDatabaseField(DatabaseField(QStringLiteral("name"), QVariant::String, 255));
        t.addDatabaseField(DatabaseField(QStringLiteral("amount"), QVariant::Double));
        t.addDatabaseField(DatabaseField(QStringLiteral("created"), QVariant::DateTime));
        t.addDatabaseField(DatabaseField(QStringLiteral("flag"), QVariant::Bool));
        list << t;
    }
    return list;
}

bool seed(CSessionBase &session, int objects, int others, bool server)
{
    for (const DatabaseTable &t : tables()) {
        if (!session.updateDatabaseTable(t))
            return false;
    }
    QSqlDatabase db = session.database();
    if (server) {
        // 20,000 bytes a value: an md5 repeated 1250 times.
        if (!exec(db, QStringLiteral("insert into quv_documents_objects select 'd' || i,"
                                     " decode(repeat(md5(i::text), 1250), 'hex') from generate_series(1, %1) i").arg(objects)))
            return false;
        for (int t = 0; t < 9; ++t) {
            if (!exec(db, QStringLiteral("insert into quv_bench_%1 select i, 'name ' || i, i * 0.25,"
                                         " timestamp '2024-01-01' + i * interval '1 second', i % 2 = 0"
                                         " from generate_series(1, %2) i").arg(t).arg(others / 9)))
                return false;
        }
        return exec(db, QStringLiteral("analyze"));
    }
    if (!exec(db, QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < %1)"
                                 " insert into quv_documents_objects select 'd' || i, randomblob(20000) from n").arg(objects)))
        return false;
    for (int t = 0; t < 9; ++t) {
        if (!exec(db, QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < %2)"
                                     " insert into quv_bench_%1 select i, 'name ' || i, i * 0.25,"
                                     " strftime('%Y-%m-%dT%H:%M:%S.000', '2024-01-01', '+' || i || ' seconds'), i % 2 = 0 from n")
                          .arg(t).arg(others / 9)))
            return false;
    }
    return true;
}

double runTool(const QString &program, const QStringList &args, const QProcessEnvironment &env)
{
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return -1;
    return secondsSince(t);
}

// The archive's list as pg_restore -l gives it, each table's rows moved after everything else
// (pg_restore -L keeps the list's order with one job).
bool keysFirstList(const QString &archive, const QString &listFile, const QProcessEnvironment &env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("pg_restore"), {QStringLiteral("-l"), archive});
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return false;
    QByteArrayList rest;
    QByteArrayList rows;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n'))
        (line.contains(" TABLE DATA ") && !line.startsWith(';') ? rows : rest) << line;
    QFile out(listFile);
    return !rows.isEmpty() && out.open(QIODevice::WriteOnly) && out.write((rest + rows).join('\n') + '\n') > 0;
}

bool recreate(QSqlDatabase admin, const QString &db)
{
    return exec(admin, QStringLiteral("drop database if exists %1 with (force)").arg(db))
        && exec(admin, QStringLiteral("create database %1").arg(db));
}

// The seconds from each table's start to the next one's (the last to the end of the run), by
// the session's own signal: tells the large table's pages from the small tables' set-ups.
class TableTimes
{
public:
    explicit TableTimes(CSessionBase &session)
        : m_connection(QObject::connect(&session, &CSessionBase::nextTable, [this](const QString &table, int) { next(table); }))
    {
        m_clock.start();
    }
    ~TableTimes() { QObject::disconnect(m_connection); }

    void print()
    {
        next(QString());
        double small = 0;
        int smallTables = 0;
        std::printf("  seconds by table:");
        for (const auto &t : m_times) {
            if (t.first.startsWith(QLatin1String("quv_bench_"))) {
                small += t.second;
                ++smallTables;
            } else {
                std::printf(" %s %.2f,", qPrintable(t.first), t.second);
            }
        }
        std::printf(" %d small-row tables %.2f (%.3f each)\n", smallTables, small, small / qMax(1, smallTables));
    }

private:
    void next(const QString &table)
    {
        const double now = m_clock.nsecsElapsed() / 1e9;
        if (!m_table.isEmpty())
            m_times.append({m_table, now - m_started});
        m_table = table;
        m_started = now;
    }

    QMetaObject::Connection m_connection;
    QElapsedTimer m_clock;
    QString m_table;
    double m_started = 0;
    QList<QPair<QString, double>> m_times;
};

// connections: what QUV_BACKUP_READ_CONNECTIONS says (empty: unset, the program's default).
double backupOurs(CSessionBase &session, const QString &dir, const QByteArray &connections = QByteArray())
{
    // Neither side pays for freeing the file of the round before.
    QFile::remove(dir + QStringLiteral("/db.bak"));
    if (connections.isEmpty())
        qunsetenv("QUV_BACKUP_READ_CONNECTIONS");
    else
        qputenv("QUV_BACKUP_READ_CONNECTIONS", connections);
    QElapsedTimer t;
    t.start();
    const bool ok = session.backupDatabase(dir, QStringLiteral("db.bak"), 1, QStringList(), static_cast<CBackupEntry *>(nullptr));
    const double s = secondsSince(t);
    qunsetenv("QUV_BACKUP_READ_CONNECTIONS");
    return ok ? s : -1;
}

// The helper the engine starts is the file quvdbpump beside the program: pointed at `helper`
// before a round, so that two builds of the helper take turns in one run.
bool pointHelperAt(const QString &helper)
{
    const QString link = QCoreApplication::applicationDirPath() + QStringLiteral("/quvdbpump");
    QFile::remove(link);
    return QFile::link(helper, link);
}

double restoreOurs(QSqlDatabase admin, const PgAdmin &pg, const QString &dir, bool direct)
{
    if (!recreate(admin, QStringLiteral("quvbench_target")))
        return -1;
    if (direct)
        qputenv("QUV_RESTORE_DIRECT", "true");
    else
        qunsetenv("QUV_RESTORE_DIRECT");
    CSessionBase session;
    session.setConnectionUrl(pg.url(QStringLiteral("quvbench_target")));
    if (!session.dbConnect())
        return -1;
    QElapsedTimer t;
    t.start();
    const bool ok = session.restoreDatabase(dir, QStringLiteral("db.bak"), 1);
    const double s = secondsSince(t);
    if (!ok)
        std::fprintf(stderr, "restore failed: %s\n", qPrintable(session.lastError()));
    session.dbDisconnect();
    return ok ? s : -1;
}

// One start of the helper with nothing to do (it sets up, finds no mode and ends): what every
// restart pays before its login. Milliseconds of wall time; its CPU time and page faults added
// to *cpuMs and *faults. -1 on failure.
double helperStart(const QByteArray &program, double *cpuMs, long *faults)
{
    QElapsedTimer t;
    t.start();
    char *const argv[] = {const_cast<char *>(program.constData()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid)
        return -1;
    *cpuMs += (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    *faults += usage.ru_minflt + usage.ru_majflt;
    return t.nsecsElapsed() / 1e6;
}

// One login as a helper makes it, and its end. Milliseconds, or -1.
double helperLogin(const QString &url)
{
    QElapsedTimer t;
    t.start();
    bool opened = false;
    QSqlDatabase db = Database::open(url, &opened);
    const double ms = t.nsecsElapsed() / 1e6;
    if (!opened)
        std::fprintf(stderr, "bench: login failed: %s\n", qPrintable(Database::lastError()));
    Database::close(db);
    return opened ? ms : -1;
}

// The two costs of every restart of the restore's helper, timed apart: the program's start, and
// its login with the URL it got before (TCP to the loopback address) and the one it gets now.
bool benchHelperStart(const CSessionBase &session, int rounds)
{
    const QByteArray program = QFile::encodeName(QCoreApplication::applicationDirPath() + QStringLiteral("/quvdbpump"));
    const QString tcp = session.helperConnectionUrl().toString();
    const QString now = LocalSocketUrl::forHelper(session.database(), session.helperConnectionUrl()).toString();
    double cpuMs = 0;
    long faults = 0;
    int starts = 0;
    BenchCompare bench("ms");
    bench.addSide("helper start (spawn to exit, no work)", [&] {
        ++starts;
        return helperStart(program, &cpuMs, &faults);
    });
    const int before = bench.addSide("helper login over TCP to the loopback address (its URL before)", [&] { return helperLogin(tcp); });
    const int after = bench.addSide(now == tcp ? "helper login with its URL now (the same: TCP)"
                                               : "helper login through the server's socket (its URL now)",
                                    [&] { return helperLogin(now); });
    if (!bench.run(rounds))
        return false;
    std::printf("restore helper, start and login apart (%d rounds)\n", rounds);
    bench.printSides();
    std::printf("  a start: %.1f ms of CPU, %.0f page faults\n", cpuMs / qMax(1, starts), double(faults) / qMax(1, starts));
    bench.printRatio(after, before);
    return true;
}

// The source database seeded through the session, and the size of what a backup of it moves.
struct PostgresSource
{
    double mb = 0;
    double rows = 0;
};

bool prepareSource(QSqlDatabase admin, const PgAdmin &pg, CSessionBase &session, int objects, int others,
                   PostgresSource *source)
{
    // The backends the CPU clocks count are the children of this cluster's postmaster.
    {
        QSqlQuery q(admin);
        if (q.exec(QStringLiteral("select pg_backend_pid()")) && q.next())
            CpuClocks::setPostmaster(CpuClocks::parentOf(q.value(0).toString()));
    }
    session.setConnectionUrl(pg.url(QStringLiteral("quvbench_source")));
    if (!session.dbConnect() || !seed(session, objects, others, true))
        return false;
    // The data's own size: the server compresses the repetitive values on disk, so its database
    // size says little of what a backup moves.
    QSqlQuery size(session.database());
    size.exec(QStringLiteral("select sum(octet_length(object)) from quv_documents_objects"));
    size.next();
    source->mb = size.value(0).toDouble() / 1e6 + others * 40 / 1e6;
    source->rows = objects + others;
    std::printf("PostgreSQL database: about %.0f MB of data, %.0f rows (%d binary values of 20 KB)\n", source->mb,
                source->rows, objects);
    return true;
}

// backupDatabase against pg_dump and the paging floors, in turns.
bool benchBackupSides(CSessionBase &session, const PgAdmin &pg, const QString &dir, const PostgresSource &source,
                      int rounds)
{
    const double mb = source.mb;
    const double rows = source.rows;
    const QString dump = dir + QStringLiteral("/db.dump");
    const QString dump0 = dir + QStringLiteral("/db0.dump");
    BenchCompare backup("s");
    // The backup's own threads (main, the further connections and their row makers) and the
    // server's backends: which end the run waits for.
    const int ours = backup.addSide("backupDatabase", [&] {
        TableTimes times(session);
        const double s = withClocks("backupDatabase", [&] { return backupOurs(session, dir); });
        times.print();
        return s;
    });
    // The same backup with every page on the session's connection, as before the further
    // connections: what they change, measured in the same turns.
    const int single = backup.addSide("backupDatabase, pages on one connection", [&] { return backupOurs(session, dir, "0"); });
    const int fc = backup.addSide("pg_dump -Fc", [&] {
        QFile::remove(dump);
        return runTool(QStringLiteral("pg_dump"), pg.args(QStringLiteral("quvbench_source")) << QStringLiteral("-Fc") << QStringLiteral("-f") << dump, pg.env());
    });
    const int fc0 = backup.addSide("pg_dump -Fc -Z0", [&] {
        QFile::remove(dump0);
        return withClocks("pg_dump -Fc -Z0 (pg_dump's own not counted)", [&] {
            return runTool(QStringLiteral("pg_dump"), pg.args(QStringLiteral("quvbench_source")) << QStringLiteral("-Fc") << QStringLiteral("-Z0") << QStringLiteral("-f") << dump0, pg.env());
        });
    });
    // Every table here is above the row counts from which the backup must page it through
    // quv_temp, 200 ids a page: those statements alone, nothing decoded or written, are what the
    // server and the connections take of any backup that pages so. The floor of the backup sends
    // them on its further connections as it does; the one-connection floor is that of the
    // one-connection backup.
    QList<PagedTable> paged{{"quv_documents_objects", "id, object", 1015}};
    for (int t = 0; t < 9; ++t)
        paged << PagedTable{"quv_bench_" + QByteArray::number(t), "id, name, amount, created, flag", 1007};
    const int paging = backup.addSide("the paging statements alone, further connections as the backup's (libpq, floor)", [&] {
        return withClocks("the paging floor", [&] {
            return pagingStatementsOnLanes(PgConnection::handle(session.database()), paged, 200, kReadConnections);
        });
    });
    const int pagingSingle = backup.addSide("the paging statements alone on one connection (libpq, floor of one connection)", [&] {
        return pagingStatementsAlone(PgConnection::handle(session.database()), paged, 200);
    });
    if (!backup.run(rounds))
        return false;
    std::printf("backup (files: ours %.0f MB, -Fc %.0f MB, -Fc -Z0 %.0f MB)\n", QFileInfo(dir + QStringLiteral("/db.bak")).size() / 1e6,
                QFileInfo(dump).size() / 1e6, QFileInfo(dump0).size() / 1e6);
    backup.printSides();
    std::printf("  backupDatabase: %.1f MB/s, %.0f rows/s\n", mb / backup.median(ours), rows / backup.median(ours));
    backup.printRatio(ours, fc0, 1.15);
    backup.printRatio(ours, fc);
    backup.printRatio(single, fc0);
    backup.printRatio(ours, single);
    backup.printRatio(ours, paging, 1.10);
    backup.printRatio(single, pagingSingle);
    backup.printRatio(paging, fc0);
    return true;
}

// pg_restore -j1 of the archive into a fresh target, in the order of listFile when one is given.
int addPgRestore(BenchCompare *restore, const char *label, QSqlDatabase admin, const PgAdmin &pg, const QString &archive,
                 const QString &listFile)
{
    return restore->addSide(label, [admin, pg, archive, listFile] {
        if (!recreate(admin, QStringLiteral("quvbench_target")))
            return -1.0;
        QStringList args = pg.args(QStringLiteral("quvbench_target")) << QStringLiteral("-j1");
        if (!listFile.isEmpty())
            args << QStringLiteral("-L") << listFile;
        return runTool(QStringLiteral("pg_restore"), args << archive, pg.env());
    });
}

// The restore direct and through quvdbpump against pg_restore -j1 of pg_dump's archive, in turns.
bool benchRestoreSides(QSqlDatabase admin, const PgAdmin &pg, const QString &dir, const PostgresSource &source,
                       int rounds)
{
    const double mb = source.mb;
    const double rows = source.rows;
    const QString dump0 = dir + QStringLiteral("/db0.dump");
    // Our restore makes each table with its keys and indexes before its rows come, as the
    // program's schema code makes tables; pg_restore adds them once the rows are in, which the
    // server does faster. The same archive restored by pg_restore in our order (its list with
    // every table's rows moved after the keys and indexes) is what the server alone needs to
    // store the rows so: a floor for any restore that keeps that order.
    const QString keysFirst = dir + QStringLiteral("/keysfirst.list");
    if (!keysFirstList(dump0, keysFirst, pg.env()))
        return false;
    // QUV_BENCH_PREVIOUS_DBPUMP names another build of the helper (an earlier commit's) that
    // takes its turns beside this one.
    const QString helperFile = QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/quvdbpump")).canonicalFilePath();
    const QString previousHelper = qEnvironmentVariable("QUV_BENCH_PREVIOUS_DBPUMP");
    BenchCompare restore("s");
    const int direct = restore.addSide("restore direct", [&] { return restoreOurs(admin, pg, dir, true); });
    const int helper = restore.addSide("restore through quvdbpump", [&] {
        return pointHelperAt(helperFile) ? restoreOurs(admin, pg, dir, false) : -1;
    });
    // The sink restarts the helper every 3000 rows (QUV_RESET__COUNT); the same restore with no
    // restart shows what they cost (reported, no goal).
    const int unbroken = restore.addSide("restore through quvdbpump, no restarts (reported)", [&] {
        qputenv("QUV_RESET__COUNT", "1000000000");
        const double s = pointHelperAt(helperFile) ? restoreOurs(admin, pg, dir, false) : -1;
        qunsetenv("QUV_RESET__COUNT");
        return s;
    });
    int previous = -1;
    if (!previousHelper.isEmpty()) {
        previous = restore.addSide("restore through the previous quvdbpump", [&] {
            return pointHelperAt(previousHelper) ? restoreOurs(admin, pg, dir, false) : -1;
        });
    }
    const int pgr = addPgRestore(&restore, "pg_restore -j1", admin, pg, dump0, QString());
    const int floor = addPgRestore(&restore, "pg_restore -j1, keys before rows (floor)", admin, pg, dump0, keysFirst);
    if (!restore.run(rounds))
        return false;
    std::printf("restore into an empty database\n");
    restore.printSides();
    std::printf("  through quvdbpump: %.1f MB/s, %.0f rows/s; direct: %.1f MB/s\n", mb / restore.median(helper),
                rows / restore.median(helper), mb / restore.median(direct));
    restore.printRatio(helper, pgr, 1.0);
    restore.printRatio(unbroken, pgr);
    if (previous >= 0) {
        restore.printRatio(previous, pgr);
        restore.printRatio(helper, previous);
    }
    restore.printRatio(direct, pgr);
    std::printf("  keys before rows, by pg_restore itself: %.3f times pg_restore -j1; through quvdbpump: %.3f times that\n",
                restore.median(floor) / restore.median(pgr), restore.median(helper) / restore.median(floor));
    pointHelperAt(helperFile);
    return true;
}

bool benchPostgres(const QString &adminUrl, const QString &dir, int objects, int others, int rounds)
{
    bool opened = false;
    QSqlDatabase admin = Database::open(adminUrl, &opened);
    PgAdmin pg{QUrl(adminUrl)};
    if (!opened || !recreate(admin, QStringLiteral("quvbench_source")))
        return false;
    CSessionBase session;
    PostgresSource source;
    if (!prepareSource(admin, pg, session, objects, others, &source) || !benchHelperStart(session, 30)
        || !benchBackupSides(session, pg, dir, source, rounds))
        return false;
    session.dbDisconnect();
    // QUV_BENCH_BACKUP_ONLY=1 stops here, for profiles of the backup alone.
    if (qgetenv("QUV_BENCH_BACKUP_ONLY") != "1" && !benchRestoreSides(admin, pg, dir, source, rounds))
        return false;
    exec(admin, QStringLiteral("drop database if exists quvbench_target with (force)"));
    exec(admin, QStringLiteral("drop database if exists quvbench_source with (force)"));
    Database::close(admin);
    return true;
}

bool benchSqlite(const QString &dir, int objects, int others, int rounds)
{
    const QString file = dir + QStringLiteral("/source.db");
    CSessionBase session;
    session.setConnectionUrl(QStringLiteral("sqlite://") + file);
    if (!session.dbConnect() || !seed(session, objects, others, false))
        return false;
    const double mb = QFileInfo(file).size() / 1e6;
    BenchCompare backup("s");
    const int ours = backup.addSide("backupDatabase", [&] { return backupOurs(session, dir); });
    const int native = backup.addSide("sqlite3 .backup", [&] {
        QFile::remove(dir + QStringLiteral("/copy.db"));
        return runTool(QStringLiteral("sqlite3"), {file, QStringLiteral(".backup '%1/copy.db'").arg(dir)},
                       QProcessEnvironment::systemEnvironment());
    });
    if (!backup.run(rounds))
        return false;
    std::printf("SQLite database: %.0f MB (reported, no goal)\n", mb);
    backup.printSides();
    backup.printRatio(ours, native);
    session.dbDisconnect();
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qSetMessagePattern(QStringLiteral("%{if-warning}%{message}%{endif}%{if-critical}%{message}%{endif}"));
    const int objects = argc > 1 ? QByteArray(argv[1]).toInt() : 50000;
    const int others = argc > 2 ? QByteArray(argv[2]).toInt() : 950000;
    const int rounds = argc > 3 ? qMax(1, QByteArray(argv[3]).toInt()) : 1;
    const QString base = qEnvironmentVariable("QUV_BENCH_DIR", QDir::tempPath());
    QTemporaryDir dir(base + QStringLiteral("/quvbench-XXXXXX"));
    bool ok = true;
    const QString pg = qEnvironmentVariable("QUV_TEST_PG_URL");
    if (pg.isEmpty())
        std::printf("postgresql: skipped (QUV_TEST_PG_URL not set)\n");
    else
        ok = benchPostgres(pg, dir.path(), objects, others, rounds) && ok;
    if (qgetenv("QUV_BENCH_BACKUP_ONLY") != "1")
        ok = benchSqlite(dir.path(), objects / 10, others / 10, rounds) && ok;
    return ok ? 0 : 1;
}
