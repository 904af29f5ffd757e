// The count rule of the service clean-up (keep the newest rows of a history table) against the
// same deletion written by hand as one plain DELETE with a subquery and run by psql, on the
// scheduler history table with its indexes; prints both times and their ratio.
// usage: bench_cleanup [ROWS [KEEP [ROUNDS]]]   (PostgreSQL from QUV_TEST_PG_URL)

#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "quvservicebase.h"
#include "quvservices.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <vector>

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

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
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

    const QUrl u(url);
    QProcessEnvironment psqlEnv = QProcessEnvironment::systemEnvironment();
    psqlEnv.insert(QStringLiteral("PGPASSWORD"), u.password(QUrl::FullyDecoded));
    const QStringList psqlArgs{QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                               QStringLiteral("-h"), u.host(), QStringLiteral("-p"), QString::number(u.port(5432)),
                               QStringLiteral("-U"), u.userName(), QStringLiteral("-d"), u.path().mid(1), QStringLiteral("-c"),
                               QStringLiteral("DELETE FROM %1 WHERE id NOT IN (SELECT id FROM %1 ORDER BY started DESC LIMIT %2)")
                                   .arg(QLatin1String(Table))
                                   .arg(keep)};

    const QUVServiceBase::DatabaseDeleteParams rule{QString::fromLatin1(Table), QStringLiteral("started"), keep, QString(), QString()};
    std::vector<double> ours, reference;
    for (int round = 0; round < rounds; ++round) {
        // Turns alternate which side goes first, so neither always meets a warmer cache.
        for (int side = 0; side < 2; ++side) {
            const bool oursNow = (round + side) % 2 == 0;
            if (!refill(db, driver, rows))
                return 1;
            QElapsedTimer timer;
            timer.start();
            if (oursNow) {
                QString error;
                if (QUVServiceBase::deleteRowsByCount(db, driver, rule, &error) < 0) {
                    std::fprintf(stderr, "bench_cleanup: ours failed: %s\n", qPrintable(error));
                    return 1;
                }
            } else {
                QProcess psql;
                psql.setProcessEnvironment(psqlEnv);
                psql.start(QStringLiteral("psql"), psqlArgs);
                if (!psql.waitForFinished(-1) || psql.exitCode() != 0) {
                    std::fprintf(stderr, "bench_cleanup: psql failed: %s\n", psql.readAllStandardError().constData());
                    return 1;
                }
            }
            const double seconds = timer.nsecsElapsed() / 1e9;
            if (count(db) != std::min(rows, keep)) {
                std::fprintf(stderr, "bench_cleanup: %s left %lld rows\n", oursNow ? "ours" : "psql", count(db));
                return 1;
            }
            (oursNow ? ours : reference).push_back(seconds);
        }
    }
    exec(db, QStringLiteral("drop table if exists %1").arg(QLatin1String(Table)));
    Database::close(db);

    const double o = median(ours);
    const double r = median(reference);
    std::printf("cleanup count rule, %d rows keeping %d, median of %d rounds\n", rows, keep, rounds);
    std::printf("  ours (deleteRowsByCount):          %8.3f s\n", o);
    std::printf("  reference (psql, DELETE ... NOT IN): %8.3f s\n", r);
    std::printf("  ratio ours/reference: %.2f\n", o / r);
    return 0;
}
