// Runs through one scheduler pool of 30 against xargs -P 30 starting the same child.
// usage: bench_schedulepool [RUNS [ROUNDS]]   (PostgreSQL from QUV_TEST_PG_URL; left out when unset)
#include "benchcompare.h"

#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "quvservices.h"
#include "scheduleprocesspool.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <cstdio>

namespace {

// Measures how many runs of a child process per second the scheduler pool gets through with its
// statistics database closed, on SQLite and, where usable, on PostgreSQL, with xargs as the
// yardstick. main prepares the children's environment and the tables, then hands each side to
// BenchCompare as a callback that returns runs per second, or -1 on failure. Each pool side keeps
// its connection, round count and worst event-loop delay in a PoolSide that outlives the rounds.
// g_runs and g_refusedPort must be set before the first round, because the callbacks read them.
int g_runs = 1000;
// A port nobody listens on: the children xargs starts try it as the pool's children connect to
// theirs, so that both sides' children do the same work.
int g_refusedPort = 0;

// State of one pool side that has to survive from round to round; poolRound builds its pool anew
// each time and keeps only these values.
struct PoolSide {
    QSqlDatabase db;
    int rounds = 0;
    // Over the measured rounds; the warm-up round is left out here as in the figures.
    double worstStall = 0;
};

// Runs per second through the pool; the worst lateness of a 10 ms probe timer is kept.
double poolRound(PoolSide &side)
{
    QSqlDatabase db = side.db;
    ScheduleProcessPool pool;
    pool.setProgramPath(QStringLiteral(BENCH_CHILD));
    pool.setServiceId(QStringLiteral("quvschedulerservice"));
    pool.setStatisticsDatabase(db);
    int finished = 0;
    QEventLoop loop;
    QObject::connect(&pool, &ScheduleProcessPool::finished, &loop, [&] {
        // The round ends when the count reaches g_runs exactly, so a run that never reports would
        // keep the loop going; startFailed therefore ends it with code 1, which becomes -1 below.
        // The loop is the context of both connections and is destroyed before the counter and the
        // pool, so no late signal can touch a dead local.
        if (++finished == g_runs)
            loop.quit();
    });
    QObject::connect(&pool, &ScheduleProcessPool::startFailed, &loop, [&] { loop.exit(1); });
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QElapsedTimer sinceTick;
    double stall = 0;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        // A tick that comes 35 ms after the last one counts as 25 ms of delay. Early ticks give a
        // negative value, which the starting 0 swallows.
        stall = qMax(stall, double(sinceTick.restart() - 10));
    });
    QElapsedTimer clock;
    clock.start();
    probe.start(10);
    sinceTick.start();
    // Queues the runs from inside the event loop, so that the time pool.run() itself holds the
    // main thread shows up in the probe as well.
    QTimer::singleShot(0, &pool, [&] {
        for (int i = 0; i < g_runs; ++i)
            pool.run(Parameters(), Parameters(), 0);
    });
    const int rc = loop.exec();
    const double secs = clock.nsecsElapsed() / 1e9;
    // The first call only raises the counter; from the second call on the round's stall is kept.
    if (side.rounds++ > 0)
        side.worstStall = qMax(side.worstStall, stall);
    return rc == 0 ? g_runs / secs : -1;
}

// Feeds xargs one number per run, and -n 1 turns each into one child. The clock includes the start
// of xargs itself, as the pool's clock includes queuing the runs.
double xargsRound()
{
    QElapsedTimer clock;
    clock.start();
    QProcess xargs;
    xargs.start(QStringLiteral("xargs"),
                {QStringLiteral("-P"), QStringLiteral("30"), QStringLiteral("-n"), QStringLiteral("1"),
                 QStringLiteral(BENCH_CHILD), QStringLiteral("-taskstatusport"), QString::number(g_refusedPort)});
    if (!xargs.waitForStarted())
        return -1;
    QByteArray input;
    for (int i = 0; i < g_runs; ++i)
        input += QByteArray::number(i) + '\n';
    xargs.write(input);
    // xargs waits for more input until it sees end of file, so without this it would not exit and
    // the wait below would run into its ten-minute limit.
    xargs.closeWriteChannel();
    // xargs exits non-zero when a child fails, so one bad child fails the round.
    if (!xargs.waitForFinished(600000) || xargs.exitCode() != 0)
        return -1;
    return g_runs / (clock.nsecsElapsed() / 1e9);
}

bool makeTables(QSqlDatabase db, const QString &engine)
{
    QScopedPointer<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(engine));
    // A null driver, from an engine name the factory does not know, is reported as failure here
    // before it is used.
    for (const char *table : {"quv_cc_scheduler_monitor", "quv_cc_scheduler_history"})
        if (!driver || !driver->updateTable(db, QUVServices::table(QLatin1String(table))))
            return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1)
        g_runs = qMax(1, QByteArray(argv[1]).toInt());
    const int rounds = argc > 2 ? qMax(1, QByteArray(argv[2]).toInt()) : 3;

    {
        // Listening without a port lets the system pick a free one. The server is closed at the
        // end of this block, which leaves a port number that refuses connections.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        g_refusedPort = probe.serverPort();
    }
    QTemporaryDir childDir;
    QFile(childDir.filePath(QStringLiteral("norecord"))).open(QIODevice::WriteOnly);
    // Set in this process before any child starts, so the pool's children and those of xargs
    // inherit the same folder.
    qputenv("QUV_FAKE_CHILD_DIR", childDir.path().toLocal8Bit());
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    qSetMessagePattern(QString());
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(msg));
    });

    QTemporaryDir dir;
    bool ok = false;
    QSqlDatabase sqlite = Database::open(QStringLiteral("sqlite://") + dir.filePath(QStringLiteral("bench.db")),
                                         QStringLiteral("sqlite"), &ok);
    if (!ok || !makeTables(sqlite, QStringLiteral("sqlite"))) {
        std::fprintf(stderr, "sqlite: cannot make the tables\n");
        return 1;
    }

    QSqlDatabase pg;
    QSqlDatabase admin;
    QString pgName;
    const QString pgUrl = qEnvironmentVariable("QUV_TEST_PG_URL");
    if (!pgUrl.isEmpty()) {
        bool opened = false;
        admin = Database::open(pgUrl, QStringLiteral("pgadmin"), &opened);
        // The process id in the name keeps benchmarks that run side by side out of each other's
        // database.
        pgName = QStringLiteral("quvbench_%1").arg(QCoreApplication::applicationPid());
        QSqlQuery q(admin);
        if (opened && q.exec(QStringLiteral("create database %1").arg(pgName))) {
            QUrl u(pgUrl);
            u.setPath(QLatin1Char('/') + pgName);
            pg = Database::open(u.toString(), QStringLiteral("pg"), &opened);
            // An invalid handle makes isOpen() false further down, so a half-prepared PostgreSQL
            // side is skipped instead of failing the benchmark.
            if (!opened || !makeTables(pg, QStringLiteral("postgresql")))
                pg = QSqlDatabase();
        } else {
            std::fprintf(stderr, "postgresql: cannot create the bench database: %s\n",
                         qPrintable(opened ? q.lastError().text() : Database::lastError()));
        }
    }

    std::printf("%d runs of a child that exits at once, pool of 30, %d rounds\n", g_runs, rounds);
    // Its handle stays default-constructed and thus never open, which is what makes this the side
    // without a database.
    PoolSide closed;
    PoolSide onSqlite{sqlite};
    PoolSide onPg{pg};
    BenchCompare bench("runs/s");
    const int xargsSide = bench.addSide("xargs -P 30 -n 1", xargsRound);
    const int closedSide = bench.addSide("pool, database closed", [&] { return poolRound(closed); });
    const int sqliteSide = bench.addSide("pool, rows on SQLite", [&] { return poolRound(onSqlite); });
    int pgSide = -1;
    if (pg.isOpen())
        pgSide = bench.addSide("pool, rows on PostgreSQL", [&] { return poolRound(onPg); });
    else
        std::printf("postgresql: skipped (QUV_TEST_PG_URL not set or not usable)\n");
    if (!bench.run(rounds)) {
        std::fprintf(stderr, "a round failed\n");
        return 1;
    }
    bench.printSides();
    // The closed-database and PostgreSQL ratios decide the exit code together with the stall goal;
    // the SQLite ratio is only printed.
    bool met = bench.printRatio(closedSide, xargsSide, 0.5, false);
    bench.printRatio(sqliteSide, xargsSide);
    if (pgSide >= 0)
        met = bench.printRatio(pgSide, xargsSide, 0.25, false) && met;
    double worstStall = 0;
    for (const PoolSide *side : {&closed, &onSqlite, &onPg}) {
        // Leaves out PostgreSQL when its side was not added.
        if (side->rounds == 0)
            continue;
        std::printf("  longest main-thread stall, pool %s: %.1f ms\n",
                    side == &closed ? "with the database closed" : side == &onSqlite ? "on SQLite" : "on PostgreSQL",
                    side->worstStall);
        worstStall = qMax(worstStall, side->worstStall);
    }
    std::printf("longest main-thread stall during the pool runs: %.1f ms (goal: under 100 ms)\n", worstStall);
    met = met && worstStall < 100;

    if (!pgName.isEmpty()) {
        // Lets go of the side's handle and closes the connection before the database is dropped;
        // "with (force)" ends sessions that are still connected.
        onPg.db = QSqlDatabase();
        Database::close(pg);
        QSqlQuery q(admin);
        q.exec(QStringLiteral("drop database if exists %1 with (force)").arg(pgName));
    }
    // 2 means that the figures were taken but a goal was missed, while 1 above stands for a failed
    // set-up or round.
    return met ? 0 : 2;
}
