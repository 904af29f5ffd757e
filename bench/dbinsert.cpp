// Inserting rows through DatabaseEntry::addEntry against a plain prepared QSqlQuery on the same
// open connection, in one transaction each, on SQLite and PostgreSQL, the two in turns; prints
// medians, spread and their ratio.
// usage: bench_dbinsert [ROWS [ROUNDS]]   (PostgreSQL from QUV_TEST_PG_URL; left out when unset)

#include "benchcompare.h"

#include "cobjectlight.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databaseentry.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSharedData>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdio>

namespace {

// Holds the values of one row; BenchRow reaches them through a QSharedDataPointer, so copying a
// row copies only a pointer until one of the copies is written to.
class BenchRowData : public QSharedData
{
public:
    QString id;
    QString name;
    int amount = 0;
    QByteArray data;
    QDateTime created;
};

// Written the way the system's row types are: shared data, columns looked up by name.
class BenchRow : public CObjectLight
{
public:
    BenchRow() : d(new BenchRowData) {}
    QString tableName() const override { return QStringLiteral("bench_rows"); }
    // These names have to agree with the columns in benchTable(), the comparisons in setProperty()
    // and property(), and the insert statement of the plain side. The list is static, so it is
    // built once and later calls share it.
    QStringList properties() const override
    {
        static const QStringList names{QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("amount"),
                                       QStringLiteral("data"), QStringLiteral("created")};
        return names;
    }
    // An unknown name changes nothing and returns false. Writing through d first detaches it if
    // another copy of the row shares the data.
    bool setProperty(const char *name, const QVariant &v) override
    {
        if (qstrcmp(name, "id") == 0) d->id = v.toString();
        else if (qstrcmp(name, "name") == 0) d->name = v.toString();
        else if (qstrcmp(name, "amount") == 0) d->amount = v.toInt();
        else if (qstrcmp(name, "data") == 0) d->data = v.toByteArray();
        else if (qstrcmp(name, "created") == 0) d->created = v.toDateTime();
        else return false;
        return true;
    }
    QVariant property(const char *name) const override
    {
        // In a const method d gives read access only, so looking up a value never copies the row's
        // data.
        if (qstrcmp(name, "id") == 0) return d->id;
        if (qstrcmp(name, "name") == 0) return d->name;
        if (qstrcmp(name, "amount") == 0) return d->amount;
        if (qstrcmp(name, "data") == 0) return d->data;
        if (qstrcmp(name, "created") == 0) return d->created;
        return QVariant();
    }
    QSharedDataPointer<BenchRowData> d;
};

DatabaseTable benchTable()
{
    DatabaseTable t(QStringLiteral("bench_rows"));
    t.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true));
    t.addDatabaseField(DatabaseField(QStringLiteral("name"), QVariant::String, 255));
    t.addDatabaseField(DatabaseField(QStringLiteral("amount"), QVariant::Int));
    t.addDatabaseField(DatabaseField(QStringLiteral("data"), QVariant::ByteArray));
    t.addDatabaseField(DatabaseField(QStringLiteral("created"), QVariant::DateTime));
    return t;
}

// The rows depend only on the index and the prefix, so both sides insert the same values. Row
// 1500, for example, gets the id "row-1500", the name "name 500", 32 bytes of value 220 and the
// time 00:25:00.
QVector<BenchRow> makeRows(int count, const QString &prefix)
{
    QVector<BenchRow> rows(count);
    const QDateTime base(QDate(2024, 1, 1), QTime(0, 0));
    for (int i = 0; i < count; ++i) {
        BenchRowData &r = *rows[i].d;
        r.id = prefix + QString::number(i);
        r.name = QStringLiteral("name %1").arg(i % 1000);
        r.amount = i;
        r.data = QByteArray(32, char(i));
        r.created = base.addSecs(i);
    }
    return rows;
}

// Each round begins with an empty table; rows left from the round before would bring the same ids
// again and make later rounds work on a larger table.
bool freshTable(QSqlDatabase &db)
{
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(db.driverName());
    QSqlQuery q(db);
    q.exec(QStringLiteral("drop table if exists bench_rows"));
    return driver->updateTable(db, benchTable());
}

// Milliseconds for inserting every row in one transaction; -1 on failure.
template <typename Prepare, typename Insert>
double timed(QSqlDatabase &db, const QVector<BenchRow> &rows, Prepare prepare, Insert insert)
{
    // The order matters: a statement can only be prepared once its table exists. Both steps lie
    // before the timer, so neither counts.
    if (!freshTable(db) || !prepare())
        return -1;
    QElapsedTimer timer;
    timer.start();
    if (!db.transaction())
        return -1;
    for (const BenchRow &r : rows) {
        if (!insert(r))
            return -1;
    }
    // The commit belongs to the measured time, because that is where the engine makes the rows
    // durable according to its settings.
    if (!db.commit())
        return -1;
    return timer.nsecsElapsed() / 1e6;
}

// What the engine promises about a commit, so that a reader can reproduce the figures.
void printDurability(const char *label, QSqlDatabase &db)
{
    QSqlQuery q(db);
    if (db.driverName() == QLatin1String("QSQLITE")) {
        QString mode, sync;
        if (q.exec(QStringLiteral("pragma journal_mode")) && q.next())
            mode = q.value(0).toString();
        if (q.exec(QStringLiteral("pragma synchronous")) && q.next())
            sync = q.value(0).toString();
        std::printf("%s: journal_mode=%s synchronous=%s (0 off, 1 normal, 2 full)\n", label, qPrintable(mode), qPrintable(sync));
        return;
    }
    QStringList settings;
    // A setting the server does not answer for is left out of the line.
    for (const char *name : {"fsync", "synchronous_commit", "full_page_writes"}) {
        if (q.exec(QStringLiteral("show %1").arg(QLatin1String(name))) && q.next())
            settings << QStringLiteral("%1=%2").arg(QLatin1String(name), q.value(0).toString());
    }
    std::printf("%s: %s\n", label, qPrintable(settings.join(QLatin1Char(' '))));
}

bool runEngine(const char *label, const QString &url, int count, int rounds)
{
    bool ok = false;
    QSqlDatabase db = Database::open(url, &ok);
    if (!ok) {
        std::fprintf(stderr, "%s: cannot open: %s\n", label, qPrintable(Database::lastError()));
        return false;
    }
    const QVector<BenchRow> rows = makeRows(count, QStringLiteral("row-"));

    // q lives for one call: timed() prepares it after creating the table, all rows reuse that one
    // statement, and it is gone before the next round drops the table.
    auto plain = [&]() {
        QSqlQuery q(db);
        auto prepare = [&] {
            return q.prepare(QStringLiteral("insert into bench_rows (id, name, amount, data, created) values (?, ?, ?, ?, ?)"));
        };
        return timed(db, rows, prepare, [&](const BenchRow &r) {
            // Positions 0 to 4 follow the order of the question marks in the statement, not the
            // column names.
            q.bindValue(0, r.d->id);
            q.bindValue(1, r.d->name);
            q.bindValue(2, r.d->amount);
            q.bindValue(3, r.d->data);
            q.bindValue(4, r.d->created);
            return q.exec();
        });
    };
    // The prepare step does nothing here, so whatever addEntry needs to build or prepare its
    // statement falls within the measured time.
    auto layer = [&]() {
        return timed(db, rows, [] { return true; }, [&](const BenchRow &r) { return DatabaseEntry::addEntry(db, &r); });
    };

    printDurability(label, db);
    BenchCompare compare;
    const int plainSide = compare.addSide("plain QSqlQuery", plain);
    const int layerSide = compare.addSide("DatabaseEntry::addEntry", layer);
    if (!compare.run(rounds)) {
        // Which side failed is not known at this point, so the last errors of both the connection
        // and DatabaseEntry are printed.
        std::fprintf(stderr, "%s: insert failed: %s %s\n", label, qPrintable(db.lastError().text()),
                     qPrintable(DatabaseEntry::lastError()));
        return false;
    }
    std::printf("%s: %d rows in one transaction per round\n", label, count);
    compare.printSides();
    // The ratio is only printed; missing the goal of 1.2 does not change the return value, which
    // stands for opening and inserting.
    compare.printRatio(layerSide, plainSide, 1.2);
    Database::close(db);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Only warnings and critical messages get any text from this pattern.
    qSetMessagePattern(QStringLiteral("%{if-warning}%{message}%{endif}%{if-critical}%{message}%{endif}"));
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 100000;
    const int rounds = argc > 2 ? qMax(1, QByteArray(argv[2]).toInt()) : 5;
    bool ok = true;

    QTemporaryDir dir;
    ok = runEngine("sqlite", QStringLiteral("sqlite://") + dir.filePath(QStringLiteral("bench.db")), count, rounds) && ok;

    const QString pg = qEnvironmentVariable("QUV_TEST_PG_URL");
    if (pg.isEmpty()) {
        std::printf("postgresql: skipped (QUV_TEST_PG_URL not set)\n");
    } else {
        bool opened = false;
        QSqlDatabase admin = Database::open(pg, &opened);
        // The process id keeps two runs on the same server from using the same database.
        const QString name = QStringLiteral("quvbench_%1").arg(QCoreApplication::applicationPid());
        QSqlQuery q(admin);
        // opened is tested first, so no statement is sent over a connection that failed to open;
        // the message below picks its error text by the same flag.
        if (!opened || !q.exec(QStringLiteral("create database %1").arg(name))) {
            std::fprintf(stderr, "postgresql: cannot create the bench database: %s\n",
                         qPrintable(opened ? q.lastError().text() : Database::lastError()));
            ok = false;
        } else {
            QUrl u(pg);
            // Only the path is replaced, so host, login and options stay those of the given URL:
            // "/postgres" becomes, say, "/quvbench_4711".
            u.setPath(QLatin1Char('/') + name);
            // runEngine stands to the left of && so that PostgreSQL is measured even after SQLite
            // failed, while the earlier failure still leads to exit code 1.
            ok = runEngine("postgresql", u.toString(), count, rounds) && ok;
            // Sent over the admin connection, since PostgreSQL does not let a session drop the
            // database it is connected to. "with (force)" ends sessions still open there, which
            // would otherwise make the drop fail.
            q.exec(QStringLiteral("drop database if exists %1 with (force)").arg(name));
        }
        // Releases the query's result before its connection is closed.
        q.finish();
        Database::close(admin);
    }
    return ok ? 0 : 1;
}
