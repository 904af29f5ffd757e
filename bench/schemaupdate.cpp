// A schema update of the whole framework catalogue that finds everything in place (what every
// service start does) against psql running an equivalent script of CREATE TABLE IF NOT EXISTS
// and CREATE INDEX IF NOT EXISTS statements; prints both times and their ratio.
// usage: bench_schemaupdate [ROUNDS]   (PostgreSQL from QUV_TEST_PG_URL)

#include "csessionbase.h"
#include "databasedriver.h"
#include "frameworktables.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryFile>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

bool adminExec(const QUrl &url, const QString &sql)
{
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("bench-admin"));
        db.setHostName(url.host());
        db.setPort(url.port(5432));
        db.setUserName(url.userName(QUrl::FullyDecoded));
        db.setPassword(url.password(QUrl::FullyDecoded));
        db.setDatabaseName(url.path(QUrl::FullyDecoded).mid(1));
        if (db.open()) {
            QSqlQuery q(db);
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
QByteArray referenceScript(DatabaseDriver *driver, const QList<DatabaseTable> &tables)
{
    QByteArray script;
    for (const DatabaseTable &t : tables) {
        QString create = driver->createTableQuery(t);
        create.replace(0, int(qstrlen("create table ")), QStringLiteral("create table if not exists "));
        script += create.toUtf8() + ";\n";
        for (auto it = t.index_begin(); it != t.index_end(); ++it) {
            for (QString sql : driver->addIndexQueries(t, *it)) {
                sql.replace(QStringLiteral("create index "), QStringLiteral("create index if not exists "));
                script += sql.toUtf8() + ";\n";
            }
        }
    }
    return script;
}

double best(std::vector<double> values)
{
    return *std::min_element(values.begin(), values.end());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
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
    QUrl target(admin);
    target.setPath(QLatin1Char('/') + dbName);

    int status = 0;
    {
        CSessionBase session;
        session.setConnectionUrl(target.toString(QUrl::FullyEncoded));
        const QList<DatabaseTable> tables = frameworkTables().values();
        if (!session.dbConnect() || !session.updateDatabase(tables)) {
            std::fprintf(stderr, "bench_schemaupdate: set-up failed: %s\n", qPrintable(session.lastError()));
            status = 1;
        }
        QTemporaryFile script;
        if (status == 0 && (!script.open() || script.write(referenceScript(session.driver(), tables)) < 0 || !script.flush()))
            status = 1;

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PGPASSWORD"), target.password(QUrl::FullyDecoded));
        env.insert(QStringLiteral("PGOPTIONS"), QStringLiteral("-c client_min_messages=warning"));
        const QStringList args{QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                               QStringLiteral("-h"), target.host(), QStringLiteral("-p"), QString::number(target.port(5432)),
                               QStringLiteral("-U"), target.userName(), QStringLiteral("-d"), dbName,
                               QStringLiteral("-f"), script.fileName()};
        std::vector<double> ours, reference;
        for (int round = 0; status == 0 && round < rounds; ++round) {
            // Turns alternate which side goes first, so neither always meets a warmer cache.
            for (int side = 0; side < 2 && status == 0; ++side) {
                const bool oursNow = (round + side) % 2 == 0;
                QElapsedTimer timer;
                timer.start();
                if (oursNow) {
                    if (!session.updateDatabase(tables) || !session.lastError().isEmpty()) {
                        std::fprintf(stderr, "bench_schemaupdate: ours failed: %s\n", qPrintable(session.lastError()));
                        status = 1;
                    }
                } else {
                    QProcess psql;
                    psql.setProcessEnvironment(env);
                    psql.start(QStringLiteral("psql"), args);
                    // Bounded: a psql that hangs (a server gone quiet) must not stall the bench for good.
                    if (!psql.waitForFinished(120000) || psql.exitCode() != 0) {
                        std::fprintf(stderr, "bench_schemaupdate: psql failed: %s\n", psql.readAllStandardError().constData());
                        status = 1;
                    }
                }
                (oursNow ? ours : reference).push_back(timer.nsecsElapsed() / 1e9);
            }
        }
        if (status == 0) {
            const double o = best(ours);
            const double r = best(reference);
            std::printf("no-op schema update of the framework catalogue (%d tables), best of %d rounds\n",
                        int(tables.size()), rounds);
            std::printf("  ours (CSessionBase::updateDatabase):          %8.4f s\n", o);
            std::printf("  reference (psql -f, CREATE ... IF NOT EXISTS): %8.4f s\n", r);
            std::printf("  ratio ours/reference: %.2f (goal: at most 2, and under 1 s)\n", o / r);
        }
        session.dbDisconnect();
    }
    adminExec(admin, QStringLiteral("drop database if exists %1 with (force)").arg(dbName));
    return status;
}
