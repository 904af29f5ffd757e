// A schema update of the whole framework catalogue that finds everything in place (what every
// service start does) against an equivalent script of CREATE TABLE IF NOT EXISTS and CREATE
// INDEX IF NOT EXISTS statements, run one by one through QSqlQuery on a connection opened before
// timing; the two in turns, medians, spread and their ratio printed.
// usage: bench_schemaupdate [ROUNDS]   (PostgreSQL from QUV_TEST_PG_URL)

#include "benchcompare.h"
#include "csessionbase.h"
#include "databasedriver.h"
#include "frameworktables.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include <cstdio>

namespace {

// Times a schema update that has nothing left to do against IF NOT EXISTS statements for the same
// tables. main has adminExec create a database of its own, lets a CSessionBase build the catalogue
// there once, and derives the reference script from that session's driver, so both sides cover the
// same objects. After that both run in turns over connections that are already open. From the
// set-up on, failures are kept in a status instead of returning, so that the closing steps are
// still reached: connections closed, handles gone, database dropped.
bool adminExec(const QUrl &url, const QString &sql)
{
    bool ok = false;
    {
        // The handle and the query live in this inner block because QSqlDatabase::removeDatabase()
        // needs them gone; otherwise Qt warns that the connection is still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("bench-admin"));
        db.setHostName(url.host());
        db.setPort(url.port(5432));
        db.setUserName(url.userName(QUrl::FullyDecoded));
        db.setPassword(url.password(QUrl::FullyDecoded));
        // The path of a URL starts with a slash, so "/postgres" becomes "postgres".
        db.setDatabaseName(url.path(QUrl::FullyDecoded).mid(1));
        if (db.open()) {
            QSqlQuery q(db);
            // Runs outside a transaction, which PostgreSQL requires for creating and dropping
            // databases.
            ok = q.exec(sql);
            if (!ok)
                std::fprintf(stderr, "bench_schemaupdate: %s: %s\n", qPrintable(sql), qPrintable(q.lastError().text()));
        } else {
            std::fprintf(stderr, "bench_schemaupdate: %s\n", qPrintable(db.lastError().text()));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-admin"));
    return ok;
}

// The same tables and indexes as statements that do nothing when the object exists.
QStringList referenceScript(DatabaseDriver *driver, const QList<DatabaseTable> &tables)
{
    QStringList script;
    for (const DatabaseTable &t : tables) {
        QString create = driver->createTableQuery(t);
        // Overwrites the first 13 characters without looking at them, so it depends on the driver
        // starting the statement with "create table ": "create table t (...)" becomes "create
        // table if not exists t (...)".
        create.replace(0, int(qstrlen("create table ")), QStringLiteral("create table if not exists "));
        script << create;
        for (auto it = t.index_begin(); it != t.index_end(); ++it) {
            for (QString sql : driver->addIndexQueries(t, *it)) {
                // Matches the lower-case text exactly; a statement that does not contain it goes
                // into the script as the driver wrote it.
                sql.replace(QStringLiteral("create index "), QStringLiteral("create index if not exists "));
                script << sql;
            }
        }
    }
    return script;
}

// Sends the statements one at a time and stops at the first that fails. No transaction is opened
// around them, so each one commits by itself.
bool runScript(QSqlDatabase &db, const QStringList &script)
{
    QSqlQuery q(db);
    for (const QString &sql : script) {
        if (!q.exec(sql)) {
            std::fprintf(stderr, "bench_schemaupdate: %s: %s\n", qPrintable(sql), qPrintable(q.lastError().text()));
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    // Text that is not a number reads as 0 and is raised to one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const QString base = qEnvironmentVariable("QUV_TEST_PG_URL");
    if (base.isEmpty()) {
        std::fprintf(stderr, "bench_schemaupdate: QUV_TEST_PG_URL is not set\n");
        return 1;
    }
    const QUrl admin(base);
    const QString dbName = QStringLiteral("quv_bench_schema_%1").arg(QCoreApplication::applicationPid());
    if (!adminExec(admin, QStringLiteral("create database %1").arg(dbName)))
        return 1;
    // Only the path changes, so server, port and login stay those of the admin URL.
    QUrl target(admin);
    target.setPath(QLatin1Char('/') + dbName);

    int status = 0;
    {
        CSessionBase session;
        session.setConnectionUrl(target.toString(QUrl::FullyEncoded));
        const QList<DatabaseTable> tables = frameworkTables().values();
        // This first update does the real work of creating the tables; without it the first timed
        // round would measure creation and not the no-op.
        if (!session.dbConnect() || !session.updateDatabase(tables)) {
            std::fprintf(stderr, "bench_schemaupdate: set-up failed: %s\n", qPrintable(session.lastError()));
            status = 1;
        }
        const QStringList script = referenceScript(session.driver(), tables);
        QSqlDatabase ref = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("bench-ref"));
        ref.setHostName(target.host());
        ref.setPort(target.port(5432));
        ref.setUserName(target.userName(QUrl::FullyDecoded));
        ref.setPassword(target.password(QUrl::FullyDecoded));
        ref.setDatabaseName(dbName);
        // "already exists, skipping" notices are not what is measured.
        if (status == 0 && (!ref.open() || !runScript(ref, {QStringLiteral("set client_min_messages = warning")}))) {
            std::fprintf(stderr, "bench_schemaupdate: %s\n", qPrintable(ref.lastError().text()));
            status = 1;
        }
        BenchCompare compare("ms");
        const int oursSide = compare.addSide("ours (CSessionBase::updateDatabase)", [&] {
            QElapsedTimer timer;
            timer.start();
            // An error text left behind by an update that returned true also fails the round.
            if (!session.updateDatabase(tables) || !session.lastError().isEmpty()) {
                std::fprintf(stderr, "bench_schemaupdate: ours failed: %s\n", qPrintable(session.lastError()));
                return -1.0;
            }
            return timer.nsecsElapsed() / 1e6;
        });
        // The script is built beforehand, so this side's time is made up of sending the statements
        // alone.
        const int refSide = compare.addSide("QSqlQuery, CREATE ... IF NOT EXISTS", [&] {
            QElapsedTimer timer;
            timer.start();
            return runScript(ref, script) ? timer.nsecsElapsed() / 1e6 : -1.0;
        });
        if (status == 0 && !compare.run(rounds))
            status = 1;
        if (status == 0) {
            std::printf("no-op schema update of the framework catalogue (%d tables, %d reference statements), one open connection each\n",
                        int(tables.size()), int(script.size()));
            compare.printSides();
            // The ratio and the one-second goal are only printed; neither changes the exit status.
            compare.printRatio(oursSide, refSide, 2.0);
            std::printf("  ours under 1 s: %s\n", compare.median(oursSide) < 1000.0 ? "met" : "MISSED");
        }
        ref.close();
        session.dbDisconnect();
    }
    // Possible only now that ref has gone out of scope with the block above.
    QSqlDatabase::removeDatabase(QStringLiteral("bench-ref"));
    // Reached after failures as well, so the database does not stay behind on the server; the
    // result is ignored and status still tells how the benchmark went.
    adminExec(admin, QStringLiteral("drop database if exists %1 with (force)").arg(dbName));
    return status;
}
