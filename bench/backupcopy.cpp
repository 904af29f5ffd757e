// The incremental backup and the copy between databases against PostgreSQL's own tools, in turns.
// Incremental: about 500 MB of object rows (documents of 20 KB and attachments of 20 KB) into
// bundle files, the size query included, against pg_dump -Fc -Z0 of the two object tables.
// Copy: copyDatabase of a database of a million rows (nine tables) into an empty one whose
// tables exist, against pg_dump -Fc | pg_restore into an empty database; then the same rows
// from SQLite into PostgreSQL, reported. Beside them, the floors of the copy's reading: only the
// statements that paging a table through quv_temp sends, through libpq, every answer dropped
// unread, once on three further connections as the copy sends them and once on the source
// connection one page ahead; and the copy with every page on the source's connection
// (QUV_BACKUP_READ_CONNECTIONS=0), as before its further connections.
// usage: bench_backupcopy [OBJECT_MB [COPY_ROWS [ROUNDS]]]   (defaults 500, 1,000,000, 1; 0 leaves a part out)

#include "backupcopyclocks.h"
#include "benchcompare.h"

#include "csessionbase.h"
#include "database.h"
#include "pagingfloor.h"
#include "pgadmin.h"
#include "pgconnection.h"
#include "statisticssessionsource.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTime>
#include <QUrl>

#include <cstdio>

namespace {

// The seed statements in benchIncremental build each value as 625 repeats of a 32-character md5,
// and 625 * 32 is this 20000. Change both together, because the row count is derived from this
// constant.
constexpr int kObjectBytes = 20000;

double secondsSince(const QElapsedTimer &t)
{
    return t.nsecsElapsed() / 1e9;
}

// Runs one statement on db and prints the first 80 characters of a failing one with the driver's
// error. The boolean result lets callers chain statements with && and stop at the first failure.
bool run(QSqlDatabase db, const QString &sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::fprintf(stderr, "bench: %s: %s\n", qPrintable(sql.left(80)), qPrintable(q.lastError().text()));
    return false;
}

// Adds an open administrative connection to the connection details of PgAdmin. Benchmark databases
// are created and dropped through adminDb, since PostgreSQL refuses to drop the database a session
// is connected to.
struct Cluster : PgAdmin
{
    QSqlDatabase adminDb;

    // Leaves db existing and empty, whatever it held before. The force option ends sessions still
    // connected to it, which would otherwise make the drop fail. Dropping and creating are
    // separate statements because neither may run inside a transaction block. The name goes into
    // the SQL unquoted, so it has to be a plain lower-case identifier.
    bool recreate(const QString &db) const
    {
        return run(adminDb, QStringLiteral("drop database if exists %1 with (force)").arg(db))
            && run(adminDb, QStringLiteral("create database %1").arg(db));
    }
    bool connect(CSessionBase &session, const QString &db) const
    {
        session.setConnectionUrl(url(db));
        return session.dbConnect();
    }
};

// Seconds of the programs of one pipeline, each started from its argument vector; -1 on failure.
double runPipeline(const QList<QPair<QString, QStringList>> &programs, const QProcessEnvironment &env)
{
    // The clock starts before any process exists, so the start-up time of the programs is part of
    // the result.
    QElapsedTimer t;
    t.start();
    QList<QProcess *> processes;
    for (int i = 0; i < programs.size(); ++i) {
        auto *p = new QProcess;
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Connects the previous program's output to this one's input. QProcess needs this before
        // either is started, which is why creating and starting are two separate loops.
        if (!processes.isEmpty())
            processes.last()->setStandardOutputProcess(p);
        processes << p;
    }
    for (int i = 0; i < programs.size(); ++i)
        processes.at(i)->start(programs.at(i).first, programs.at(i).second);
    bool ok = true;
    for (QProcess *p : qAsConst(processes)) {
        // ok stands last so that every process is waited for, even after an earlier one failed.
        // With ok first, a failure would skip the wait and the delete below would hit a process
        // still running. The -1 means no time limit, as a dump may take minutes.
        ok = p->waitForFinished(-1) && p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0 && ok;
        delete p;
    }
    return ok ? secondsSince(t) : -1;
}

// The two owner tables carry the backup_filename stamp and the two object tables hold the bytes
// under the same id. Owners come first in the list, and makeTables creates tables in list order.
QList<DatabaseTable> documentTables()
{
    QList<DatabaseTable> list;
    for (const QString &owner : {QStringLiteral("quv_documents"), QStringLiteral("quv_doc_attachments")}) {
        DatabaseTable t(owner);
        t.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true, false, false));
        t.addDatabaseField(DatabaseField(QStringLiteral("backup_filename"), QVariant::String, 255));
        list << t;
    }
    DatabaseTable objects(QStringLiteral("quv_documents_objects"));
    objects.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true, false, false));
    objects.addDatabaseField(DatabaseField(QStringLiteral("object"), QVariant::ByteArray));
    DatabaseTable attachments(QStringLiteral("quv_doc_attachments_objects"));
    attachments.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true, false, false));
    attachments.addDatabaseField(DatabaseField(QStringLiteral("attachment"), QVariant::ByteArray));
    return list << objects << attachments;
}

// Nine tables of identical shape. The field order matters: seedCopySource inserts by position
// without naming columns, and benchCopy repeats the column names for the paging statements.
QList<DatabaseTable> copyTables()
{
    QList<DatabaseTable> list;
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

// Stops at the first table that cannot be made, so after false the tables before it may already
// exist.
bool makeTables(CSessionBase &session, const QList<DatabaseTable> &tables)
{
    for (const DatabaseTable &t : tables) {
        if (!session.updateDatabaseTable(t)) {
            std::fprintf(stderr, "bench: table %s: %s\n", qPrintable(t.tableName()), qPrintable(session.lastError()));
            return false;
        }
    }
    return true;
}

// Seeds a fresh database once, then lets both sides work on the same rows in each round. The sides
// do their preparation before their own clock starts, so clearing old output is not measured.
bool benchIncremental(const Cluster &pg, const QString &dir, int megabytes, int rounds)
{
    if (!pg.recreate(QStringLiteral("quvbench_incr")))
        return false;
    CSessionBase session;
    if (!pg.connect(session, QStringLiteral("quvbench_incr")) || !makeTables(session, documentTables()))
        return false;
    // With the default 500 MB this gives 500 * 1000000 / 20000 = 25000 rows, split below into
    // 20000 documents and 5000 attachments.
    const int rows = megabytes * 1000000 / kObjectBytes;
    const int documents = rows * 4 / 5;
    const int attachments = rows - documents;
    QSqlDatabase db = session.database();
    // 20,000 bytes a value: an md5 repeated 625 times, as text bytes; the server compresses them
    // on disk, the backup moves them whole.
    if (!run(db, QStringLiteral("insert into quv_documents (id) select 'd' || i from generate_series(1, %1) i").arg(documents))
        || !run(db, QStringLiteral("insert into quv_documents_objects select 'd' || i, convert_to(repeat(md5(i::text), 625), 'UTF8')"
                                   " from generate_series(1, %1) i").arg(documents))
        || !run(db, QStringLiteral("insert into quv_doc_attachments (id) select 'a' || i from generate_series(1, %1) i").arg(attachments))
        || !run(db, QStringLiteral("insert into quv_doc_attachments_objects select 'a' || i, convert_to(repeat(md5(i::text), 625), 'UTF8')"
                                   " from generate_series(1, %1) i").arg(attachments))
        || !run(db, QStringLiteral("analyze")))
        return false;
    std::printf("incremental backup: %d object rows of %d bytes, %.0f MB\n", rows, kObjectBytes, rows * double(kObjectBytes) / 1e6);

    const QString bundles = dir + QStringLiteral("/bundles");
    const QString dump = dir + QStringLiteral("/objects.dump");
    BenchCompare bench("s");
    const int ours = bench.addSide("incrementalBackup", [&]() -> double {
        // Every round archives everything again: no stamp, no file of the round before.
        QDir(bundles).removeRecursively();
        // removeRecursively deletes the directory itself as well as its contents, so it has to be
        // made again.
        QDir().mkpath(bundles);
        // Setting the stamps to null writes a new version of each owner row. The vacuum clears the
        // old versions, so later rounds do not read tables more bloated than the first. All this
        // runs before the timer, and outside a transaction, where vacuum would be refused.
        if (!run(db, QStringLiteral("update quv_documents set backup_filename = null"))
            || !run(db, QStringLiteral("update quv_doc_attachments set backup_filename = null"))
            || !run(db, QStringLiteral("vacuum analyze quv_documents")) || !run(db, QStringLiteral("vacuum analyze quv_doc_attachments")))
            return -1;
        QTime clock = QTime::currentTime();
        QElapsedTimer t;
        t.start();
        const bool ok = session.incrementalBackup(bundles, nullptr, clock);
        const double s = secondsSince(t);
        if (!ok)
            std::fprintf(stderr, "incrementalBackup failed: %s\n", qPrintable(session.lastError()));
        return ok ? s : -1;
    });
    // A pipeline of one program: the dump goes to a file through -f, so nothing is written to
    // standard output. Only the object tables are named, leaving out the small owner tables.
    const int reference = bench.addSide("pg_dump -Fc -Z0 -t (two object tables)", [&] {
        QFile::remove(dump);
        return runPipeline({{QStringLiteral("pg_dump"), pg.args(QStringLiteral("quvbench_incr"))
                                                            << QStringLiteral("-Fc") << QStringLiteral("-Z0")
                                                            << QStringLiteral("-t") << QStringLiteral("quv_documents_objects")
                                                            << QStringLiteral("-t") << QStringLiteral("quv_doc_attachments_objects")
                                                            << QStringLiteral("-f") << dump}},
                           pg.env());
    });
    if (!bench.run(rounds))
        return false;
    // Each round empties the directory first, so the bundles added up here are those of the last
    // round alone.
    qint64 bytes = 0;
    const QStringList files = QDir(bundles).entryList({QStringLiteral("*.dib")}, QDir::Files);
    for (const QString &f : files)
        bytes += QFileInfo(bundles + QLatin1Char('/') + f).size();
    std::printf("  files: ours %d bundles, %.0f MB; pg_dump %.0f MB\n", files.size(), bytes / 1e6, QFileInfo(dump).size() / 1e6);
    bench.printSides();
    bench.printRatio(ours, reference, 1.2);
    // The session is closed before its database is dropped. Recreating leaves quvbench_incr in
    // place but empty, which releases the space of its rows.
    session.dbDisconnect();
    return pg.recreate(QStringLiteral("quvbench_incr"));
}

// Fills the nine tables with the same logical rows on either engine; server chooses the PostgreSQL
// dialect, otherwise SQLite's. Row 4, for example, is 4, 'name 4', 1.0, four seconds past midnight
// on 2024-01-01, and true.
bool seedCopySource(CSessionBase &session, int rows, bool server)
{
    if (!makeTables(session, copyTables()))
        return false;
    QSqlDatabase db = session.database();
    // Integer division: 1,000,000 rows give 111,111 a table and 999,999 in total.
    const int perTable = rows / 9;
    for (int t = 0; t < 9; ++t) {
        // SQLite counts with a recursive query in place of generate_series and stores the time as
        // ISO text.
        const QString sql = server
            ? QStringLiteral("insert into quv_bench_%1 select i, 'name ' || i, i * 0.25,"
                             " timestamp '2024-01-01' + i * interval '1 second', i % 2 = 0 from generate_series(1, %2) i")
            : QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < %2)"
                             " insert into quv_bench_%1 select i, 'name ' || i, i * 0.25,"
                             " strftime('%Y-%m-%dT%H:%M:%S.000', '2024-01-01', '+' || i || ' seconds'), i % 2 = 0 from n");
        // QString::arg replaces the lowest-numbered marker first, so the table number goes to %1
        // and the row count to %2, even though %2 comes first in the SQLite text. The strftime
        // letters and the modulo sign are not markers and stay as they are.
        if (!run(db, sql.arg(t).arg(perTable)))
            return false;
    }
    return !server || run(db, QStringLiteral("analyze"));
}

// connections: what QUV_BACKUP_READ_CONNECTIONS says (empty: unset, the program's default).
double copyOurs(const Cluster &pg, CSessionBase &source, const QByteArray &connections = QByteArray())
{
    // The environment is shared by the whole process, so each call sets or clears the variable
    // itself instead of relying on what an earlier side left. It is cleared again after the copy.
    if (connections.isEmpty())
        qunsetenv("QUV_BACKUP_READ_CONNECTIONS");
    else
        qputenv("QUV_BACKUP_READ_CONNECTIONS", connections);
    // Each call copies into a new database with freshly made tables, so rows of an earlier round
    // cannot collide with these. The timer starts only once this is done.
    if (!pg.recreate(QStringLiteral("quvbench_copy_target")))
        return -1;
    CSessionBase target;
    if (!pg.connect(target, QStringLiteral("quvbench_copy_target")) || !makeTables(target, copyTables()))
        return -1;
    QElapsedTimer t;
    t.start();
    const bool ok = source.copyDatabase(target.database());
    const double s = secondsSince(t);
    qunsetenv("QUV_BACKUP_READ_CONNECTIONS");
    if (!ok)
        std::fprintf(stderr, "copyDatabase failed: %s\n", qPrintable(source.lastError()));
    target.dbDisconnect();
    return ok ? s : -1;
}

bool benchCopy(const Cluster &pg, const QString &dir, int rows, int rounds)
{
    if (!pg.recreate(QStringLiteral("quvbench_copy_source")))
        return false;
    CSessionBase source;
    if (!pg.connect(source, QStringLiteral("quvbench_copy_source")) || !seedCopySource(source, rows, true))
        return false;
    // Dividing and multiplying by 9 prints the number of rows really seeded, 999,999 for a million
    // asked.
    std::printf("copy: %d rows in 9 tables\n", rows / 9 * 9);
    BenchCompare bench("s");
    const int ours = bench.addSide("copyDatabase PostgreSQL -> PostgreSQL", [&] {
        return withClocks("copyDatabase", [&] { return copyOurs(pg, source); });
    });
    // Every page on the source's connection, as before the further connections.
    const int single = bench.addSide("copyDatabase, pages on one connection", [&] { return copyOurs(pg, source, "0"); });
    // The target has no tables here, unlike in copyOurs, because the dump carries the definitions
    // and pg_restore creates them. That work is therefore inside this side's time.
    const int reference = bench.addSide("pg_dump -Fc | pg_restore", [&]() -> double {
        if (!pg.recreate(QStringLiteral("quvbench_copy_target")))
            return -1;
        return withClocks("pg_dump -Fc | pg_restore (the tools' own not counted)", [&] { return runPipeline({{QStringLiteral("pg_dump"), pg.args(QStringLiteral("quvbench_copy_source")) << QStringLiteral("-Fc")},
                            {QStringLiteral("pg_restore"), pg.args(QStringLiteral("quvbench_copy_target"))}},
                           pg.env()); });
    });
    // What reading the rows alone costs, for telling the two ends of the copy apart.
    const int reading = bench.addSide("copyDatabase into a statistics source (reading alone)", [&]() -> double {
        return withClocks("the reading alone", [&]() -> double {
            // Takes the place of a target database, so no second server database is written to; a
            // new one is made for each run.
            StatisticsSessionSource stat;
            QElapsedTimer t;
            t.start();
            return source.copyDatabase(&stat, QStringList()) ? secondsSince(t) : -1;
        });
    });
    QList<PagedTable> pagedTables;
    // Table names and columns repeat those of copyTables and must follow any change there, or the
    // paging statements no longer match the tables.
    for (int n = 0; n < 9; ++n)
        pagedTables << PagedTable{"quv_bench_" + QByteArray::number(n), "id, name, amount, created, flag", 1007};
    // The copy reads on three further connections, as the backup does: its floor sends the
    // paging statements the same way; the one-connection floor stays beside the one-connection copy.
    const int floor = bench.addSide("the paging statements alone, further connections as the copy's (libpq, floor)", [&] {
        return withClocks("the paging floor", [&] {
            return pagingStatementsOnLanes(PgConnection::handle(source.database()), pagedTables, 200, 3);
        });
    });
    const int floorSingle = bench.addSide("the paging statements alone on one connection (libpq, floor of one connection)", [&] {
        return pagingStatementsAlone(PgConnection::handle(source.database()), pagedTables, 200);
    });
    CSessionBase sqlite;
    // An absolute dir starts with a slash, so the URL has three slashes before the path. The file
    // lies in the temporary directory and disappears with it.
    sqlite.setConnectionUrl(QStringLiteral("sqlite://") + dir + QStringLiteral("/copy_source.db"));
    // Seeded here, before bench.run, so filling the SQLite file is not part of any side's time.
    if (!sqlite.dbConnect() || !seedCopySource(sqlite, rows, false))
        return false;
    const int fromSqlite = bench.addSide("copyDatabase SQLite -> PostgreSQL (reported)", [&] { return copyOurs(pg, sqlite); });
    if (!bench.run(rounds))
        return false;
    bench.printSides();
    // Uses the rows asked for, at most 8 more than were seeded. A median of 10 s for a million
    // rows prints 100000 rows/s.
    std::printf("  copyDatabase: %.0f rows/s\n", rows / bench.median(ours));
    bench.printRatio(ours, reference, 2.3);
    bench.printRatio(single, reference);
    // Compares the copy with its own one-connection form, which shows what the further connections
    // bring.
    bench.printRatio(ours, single);
    bench.printRatio(fromSqlite, reference);
    bench.printRatio(reading, reference);
    bench.printRatio(floor, reference);
    bench.printRatio(floorSingle, reference);
    // Sets the whole copy against its reading alone; the difference is what writing to the target
    // adds.
    bench.printRatio(ours, reading);
    source.dbDisconnect();
    sqlite.dbDisconnect();
    return run(pg.adminDb, QStringLiteral("drop database if exists quvbench_copy_source with (force)"))
        && run(pg.adminDb, QStringLiteral("drop database if exists quvbench_copy_target with (force)"));
}

} // namespace

// Returns 0 when the parts asked for succeeded or when no server is configured, and 1 when the
// connection or a part fails.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Only warnings and critical messages have text under this pattern, which keeps debug and info
    // output of the library out of the results.
    qSetMessagePattern(QStringLiteral("%{if-warning}%{message}%{endif}%{if-critical}%{message}%{endif}"));
    // toInt gives 0 for text that is not a number, so such an argument leaves its part out. The
    // rounds are raised to at least 1 instead.
    const int megabytes = argc > 1 ? QByteArray(argv[1]).toInt() : 500;
    const int rows = argc > 2 ? QByteArray(argv[2]).toInt() : 1000000;
    const int rounds = argc > 3 ? qMax(1, QByteArray(argv[3]).toInt()) : 1;
    const QString adminUrl = qEnvironmentVariable("QUV_TEST_PG_URL");
    if (adminUrl.isEmpty()) {
        std::printf("backupcopy: skipped (QUV_TEST_PG_URL not set)\n");
        return 0;
    }
    // Holds the bundles, the dump and the SQLite file, and is removed with its contents when main
    // returns. QUV_BENCH_DIR can place it on a disk with more room.
    QTemporaryDir dir(qEnvironmentVariable("QUV_BENCH_DIR", QDir::tempPath()) + QStringLiteral("/quvbench-XXXXXX"));
    bool opened = false;
    Cluster pg{{QUrl(adminUrl)}, Database::open(adminUrl, &opened)};
    if (!opened) {
        // The URL may contain a password, so it is masked before it reaches the terminal.
        std::fprintf(stderr, "bench: cannot open %s\n", qPrintable(Database::urlHidePassword(adminUrl)));
        return 1;
    }
    // The backends the CPU clocks count are the children of this cluster's postmaster.
    {
        // The backend serving this connection is itself a child of the postmaster, so the parent
        // of its process id is the postmaster's. The inner block ends the query before the
        // connection is closed below.
        QSqlQuery q(pg.adminDb);
        if (q.exec(QStringLiteral("select pg_backend_pid()")) && q.next())
            CpuClocks::setPostmaster(CpuClocks::parentOf(q.value(0).toString()));
    }
    // OBJECT_MB 0 leaves the incremental part out, COPY_ROWS 0 the copy.
    bool ok = megabytes <= 0 || benchIncremental(pg, dir.path(), megabytes, rounds);
    // ok stands last so that the copy still runs after a failed incremental part, while the
    // failure is kept for the exit code.
    ok = (rows <= 0 || benchCopy(pg, dir.path(), rows, rounds)) && ok;
    Database::close(pg.adminDb);
    return ok ? 0 : 1;
}
