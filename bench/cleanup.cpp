// The count rule of the service clean-up (keep the newest rows of a history table) against the
// same deletion written by hand as one plain DELETE on the same open connection, on the
// scheduler history table with its indexes. Ours says NOT EXISTS; the hand-written statement is
// timed in that form and in the NOT IN form a person would write first. The three run in turns
// on a freshly filled table each; medians, spread and ratios are printed.
// usage: bench_cleanup [ROWS [KEEP [ROUNDS]]]   (PostgreSQL from QUV_TEST_PG_URL)

#include "benchcompare.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "quvservicebase.h"
#include "quvservices.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

const char Table[] = "quv_cc_scheduler_history";

bool exec(QSqlDatabase db, const QString &sql)
{
    QSqlQuery query(db);
    if (!query.exec(sql)) {
        std::fprintf(stderr, "bench_cleanup: %s: %s\n", qPrintable(sql), qPrintable(query.lastError().text()));
        return false;
    }
    return true;
}

// A fresh table of `rows` runs, one second apart, analysed so both deletions see the same plan
// inputs.
bool refill(QSqlDatabase db, DatabaseDriver *driver, int rows)
{
    if (!exec(db, QStringLiteral("drop table if exists %1").arg(QLatin1String(Table))))
        return false;
    if (!driver->updateTable(db, QUVServices::table(QString::fromLatin1(Table)))) {
        std::fprintf(stderr, "bench_cleanup: %s\n", qPrintable(driver->lastError().text()));
        return false;
    }
    return exec(db, QStringLiteral("insert into %1 (id, service, program, pid, started, stopped, log, error) "
                                   "select 'run-' || lpad(n::text, 8, '0'), 'quvschedulerservice', '/quvautomation4', "
                                   "mod(n, 30000), timestamp '2024-01-01' + n * interval '1 second', "
                                   "timestamp '2024-01-01' + n * interval '1 second' + interval '5 seconds', "
                                   "'/quvtraffic/quvschedulerservice/log/run.log', 0 from generate_series(1, %2) n")
                                .arg(QLatin1String(Table))
                                .arg(rows))
        && exec(db, QStringLiteral("vacuum analyze %1").arg(QLatin1String(Table)));
}

qint64 count(QSqlDatabase db)
{
    QSqlQuery query(QStringLiteral("select count(*) from %1").arg(QLatin1String(Table)), db);
    return query.next() ? query.value(0).toLongLong() : -1;
}

// Seconds of one deletion on a freshly filled table; -1 on failure or a wrong count left.
double timedDelete(QSqlDatabase db, DatabaseDriver *driver, int rows, int keep, const char *side,
                   const std::function<bool()> &remove)
{
    if (!refill(db, driver, rows))
        return -1;
    QElapsedTimer timer;
    timer.start();
    if (!remove())
        return -1;
    const double seconds = timer.nsecsElapsed() / 1e9;
    const qint64 left = count(db);
    if (left != std::min(rows, keep)) {
        std::fprintf(stderr, "bench_cleanup: %s left %lld rows\n", side, left);
        return -1;
    }
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The schema statements are logged at debug level; the figures are what counts here.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    const int rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int keep = argc > 2 ? std::atoi(argv[2]) : 100000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const QString url = qEnvironmentVariable("QUV_TEST_PG_URL");
    if (url.isEmpty()) {
        std::fprintf(stderr, "bench_cleanup: QUV_TEST_PG_URL is not set\n");
        return 1;
    }
    bool ok = false;
    QSqlDatabase db = Database::open(url, &ok);
    if (!ok) {
        std::fprintf(stderr, "bench_cleanup: %s\n", qPrintable(Database::lastError()));
        return 1;
    }
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(QStringLiteral("postgresql"));

    const QUVServiceBase::DatabaseDeleteParams rule{QString::fromLatin1(Table), QStringLiteral("started"), keep, QString(), QString()};
    // The same newest rows as ours keeps (ties broken by id), in the two forms.
    const QString newest = QStringLiteral("select id from %1 order by started desc, id desc limit %2").arg(QLatin1String(Table)).arg(keep);
    const QString notExists = QStringLiteral("delete from %1 where not exists (select 1 from (%2) kept where kept.id = %1.id)")
                                  .arg(QLatin1String(Table), newest);
    const QString notIn = QStringLiteral("delete from %1 where id not in (%2)").arg(QLatin1String(Table), newest);

    BenchCompare compare("s");
    const int oursSide = compare.addSide("ours (deleteRowsByCount)", [&] {
        return timedDelete(db, driver, rows, keep, "ours", [&] {
            QString error;
            if (QUVServiceBase::deleteRowsByCount(db, driver, rule, &error) >= 0)
                return true;
            std::fprintf(stderr, "bench_cleanup: ours failed: %s\n", qPrintable(error));
            return false;
        });
    });
    const int existsSide = compare.addSide("QSqlQuery, DELETE ... NOT EXISTS", [&] {
        return timedDelete(db, driver, rows, keep, "NOT EXISTS", [&] { return exec(db, notExists); });
    });
    const int inSide = compare.addSide("QSqlQuery, DELETE ... NOT IN", [&] {
        return timedDelete(db, driver, rows, keep, "NOT IN", [&] { return exec(db, notIn); });
    });
    if (!compare.run(rounds))
        return 1;
    exec(db, QStringLiteral("drop table if exists %1").arg(QLatin1String(Table)));
    Database::close(db);

    std::printf("cleanup count rule, %d rows keeping %d, all on one open connection\n", rows, keep);
    compare.printSides();
    compare.printRatio(oursSide, existsSide, 1.5);
    compare.printRatio(oursSide, inSide, 1.5);
    return 0;
}
