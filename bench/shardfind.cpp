// A sorted find over three PostgreSQL shards through SqlQueryMapReduce::findEntries (rows read
// into records on the workers, merged in order on the caller, each tagged with its shard)
// against one "union all ... order by" over the same rows in one database, read row by row with
// QSqlQuery on a connection opened before timing; the two in turns, medians, spread and their
// ratio printed.   usage: bench_shardfind [ROWS [ROUNDS]]   (cluster from QUV_TEST_PG_URL)

#include "benchcompare.h"
#include "ccriteria.h"
#include "clightlist.h"
#include "cobjectlight.h"
#include "database.h"
#include "sqlquerymapreduce.h"
#include "sqlthread.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSharedData>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include <algorithm>
#include <cstdio>

namespace {

// Compares a sorted find over three shard databases with a single sorted union over the same rows
// in one database. main creates the databases, fills each shard and its counterpart table with the
// same statement, and registers the shards with the SqlQueryMapReduce layer. One side lets the
// layer fill a BenchRowList, whose rows take their values by column name; the other steps through
// a QSqlQuery. Both return milliseconds, or -1 on failure. The name "shard_id__" has to be the
// same in the layer, in BenchRow and in the reference query.
class BenchRowData : public QSharedData
{
public:
    QString id;
    QString name;
    int amount = 0;
    QDateTime created;
    QString shardId;
};

// Written the way the system's row types are: shared data, columns looked up by name.
class BenchRow : public CObjectLight
{
public:
    BenchRow() : d(new BenchRowData) {}
    QString tableName() const override { return QStringLiteral("bench_rows"); }
    QStringList properties() const override
    {
        // Built once and then handed out as shared copies, so asking for the names costs nothing
        // per row.
        static const QStringList names{QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("amount"),
                                       QStringLiteral("created")};
        return names;
    }
    bool setProperty(const char *name, const QVariant &v) override
    {
        // Takes "shard_id__" although properties() does not list it: it is no column of the table
        // but the tag with the row's shard. Unknown names return false. Writing through d first
        // makes a private copy when the data is shared with another row object.
        if (qstrcmp(name, "id") == 0) d->id = v.toString();
        else if (qstrcmp(name, "name") == 0) d->name = v.toString();
        else if (qstrcmp(name, "amount") == 0) d->amount = v.toInt();
        else if (qstrcmp(name, "created") == 0) d->created = v.toDateTime();
        else if (qstrcmp(name, "shard_id__") == 0) d->shardId = v.toString();
        else return false;
        return true;
    }
    QVariant property(const char *name) const override
    {
        if (qstrcmp(name, "id") == 0) return d->id;
        if (qstrcmp(name, "name") == 0) return d->name;
        if (qstrcmp(name, "amount") == 0) return d->amount;
        if (qstrcmp(name, "created") == 0) return d->created;
        if (qstrcmp(name, "shard_id__") == 0) return d->shardId;
        return QVariant();
    }
    QString id() const { return d->id; }
    QString shardId() const { return d->shardId; }

private:
    // Copy-on-write, so copying a row, for instance into another list, copies a pointer and raises
    // a counter instead of duplicating the strings.
    QSharedDataPointer<BenchRowData> d;
};

class BenchRowList : public CLightListOf<BenchRow, BenchRowList>
{
};

// The names are fixed, so two runs against the same server at once would drop each other's
// databases, and a later run clears away what an aborted one has left.
const char *const ShardNames[] = {"quvbench_shard1", "quvbench_shard2", "quvbench_shard3"};
const char *const ReferenceName = "quvbench_shardref";

QString withDatabase(const QString &base, const QString &name)
{
    // Fully encoded, so special characters in the user name or password survive being parsed
    // again.
    QUrl u(base);
    u.setPath(QLatin1Char('/') + name);
    return u.toString(QUrl::FullyEncoded);
}

bool exec(QSqlDatabase &db, const QString &sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::fprintf(stderr, "shardfind bench: %s\n", qPrintable(q.lastError().text()));
    return false;
}

// The same rows for shard s, in a shard's table or in the reference database's table.
QString fillStatement(const QString &table, int shard, int rows)
{
    // QString::arg() has no escape for a percent sign, so SQL's modulo is written as "%%" and
    // reduced to "%" once the arguments are in. For shard 2, row 3 gets the id 's2-3', the md5 of
    // '6' as name, 3 * 7919 + 2 = 23759 and so 759 as amount, and 00:03 on the first day. The
    // shard in the id keeps ids distinct across shards, while amounts repeat and leave the name to
    // decide the order.
    return QStringLiteral("insert into %1 select 's%2-' || g, md5((g * %2)::text), (g * 7919 + %2) %% 1000,"
                          " timestamp '2024-01-01' + (g %% 5000) * interval '1 minute'"
                          " from generate_series(1, %3) g")
        .arg(table)
        .arg(shard)
        .arg(rows)
        .replace(QLatin1String("%%"), QLatin1String("%"));
}

bool createTable(QSqlDatabase &db, const QString &table)
{
    return exec(db, QStringLiteral("create table %1 (id varchar(64) primary key, name varchar(255), amount integer,"
                                   " created timestamp)")
                        .arg(table));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    // At least three rows, so that no shard is empty.
    const int total = argc > 1 ? qMax(3, atoi(argv[1])) : 100000;
    const int rounds = argc > 2 ? qMax(1, atoi(argv[2])) : 5;
    const QString base = qEnvironmentVariable("QUV_TEST_PG_URL");
    if (base.isEmpty()) {
        std::fprintf(stderr, "shardfind bench: QUV_TEST_PG_URL is not set\n");
        return 1;
    }
    bool ok = false;
    QSqlDatabase admin = Database::open(base, QStringLiteral("bench-admin"), &ok);
    if (!ok) {
        std::fprintf(stderr, "shardfind bench: %s\n", qPrintable(Database::lastError()));
        return 1;
    }
    QStringList all;
    for (const char *n : ShardNames)
        all << QLatin1String(n);
    all << QLatin1String(ReferenceName);
    for (const QString &n : all) {
        // Dropped first because a leftover database would make the create fail.
        if (!exec(admin, QStringLiteral("drop database if exists %1").arg(n)) || !exec(admin, QStringLiteral("create database %1").arg(n)))
            return 1;
    }

    // The first shard takes the remainder: 100,000 rows become 33,334, 33,333 and 33,333.
    const int perShard[] = {total / 3 + total % 3, total / 3, total / 3};
    QSqlDatabase ref = Database::open(withDatabase(base, QLatin1String(ReferenceName)), QStringLiteral("bench-ref"), &ok);
    SqlQueryMapReduce layer(6, QStringLiteral("ShardSessionThread"), nullptr, nullptr);
    // The layer puts the id of the connection a row came from under this name.
    layer.setConnectionIdField(QStringLiteral("shard_id__"));
    QStringList unionParts;
    for (int s = 0; s < 3; ++s) {
        const QString url = withDatabase(base, QLatin1String(ShardNames[s]));
        // The connection name is used again on each pass, which works because the connection is
        // closed before the next one is opened.
        QSqlDatabase db = Database::open(url, QStringLiteral("bench-fill"), &ok);
        const QString refTable = QStringLiteral("ref_%1").arg(s + 1);
        if (!ok || !createTable(db, QStringLiteral("bench_rows")) || !createTable(ref, refTable)
            || !exec(db, fillStatement(QStringLiteral("bench_rows"), s + 1, perShard[s]))
            || !exec(ref, fillStatement(refTable, s + 1, perShard[s])) || !exec(db, QStringLiteral("analyze"))) {
            return 1;
        }
        Database::close(db);
        const QString id = QStringLiteral("shard%1").arg(s + 1);
        // The connection's parameters are stored under the id first; the layer is then given only
        // the id to find them by.
        SqlThread::setDatabaseParameters(url, id);
        layer.addConnection(ConnectionDesc(ConnectionDesc::ShardConnection, id, false));
        unionParts << QStringLiteral("select id, name, amount, created, '%1' as shard_id__ from %2").arg(id, refTable);
    }
    // Fresh statistics here, as on each shard above, so that neither side is planned on guesses
    // about newly filled tables.
    exec(ref, QStringLiteral("analyze"));
    // Has to name the same columns in the same order as the reference's "order by", or the two
    // sides would do different sorting work.
    const CSortOrder order{{QStringLiteral("amount"), Qt::AscendingOrder}, {QStringLiteral("name"), Qt::AscendingOrder}};
    const QString reference = unionParts.join(QStringLiteral(" union all ")) + QStringLiteral(" order by amount, name");

    int rowsSeen = 0, refRows = 0;
    bool sorted = true;
    // Being volatile, it keeps the compiler from dropping the reads of the values below as unused.
    volatile qint64 sink = 0;
    BenchCompare compare;
    const int oursSide = compare.addSide("SqlQueryMapReduce::findEntries", [&] {
        BenchRowList result;
        QElapsedTimer t;
        t.start();
        if (!layer.findEntries(QStringLiteral("bench_rows"), CCriteria(), order, &result, QString(), 0)) {
            std::fprintf(stderr, "shardfind bench: %s\n", qPrintable(layer.lastError()));
            return -1.0;
        }
        // Taken before the checks, so neither the order check nor freeing the rows counts.
        const double ms = t.nsecsElapsed() / 1e6;
        rowsSeen = result.size();
        // Checks the amounts only, not the names within equal amounts. Once false, the flag stays
        // false for the remaining rounds.
        for (int i = 1; i < result.size() && sorted; ++i)
            sorted = result.at(i - 1).property("amount").toInt() <= result.at(i).property("amount").toInt();
        return ms;
    });
    // Every value of every row is read, as ours reads them into its records.
    const int refSide = compare.addSide("QSqlQuery, union all ... order by", [&] {
        QElapsedTimer t;
        t.start();
        QSqlQuery q(ref);
        // The rows are read once from front to back, so Qt need not keep them for stepping
        // backwards.
        q.setForwardOnly(true);
        if (!q.exec(reference)) {
            std::fprintf(stderr, "shardfind bench: %s\n", qPrintable(q.lastError().text()));
            return -1.0;
        }
        int n = 0;
        while (q.next()) {
            sink += q.value(0).toString().size() + q.value(1).toString().size() + q.value(2).toInt()
                + q.value(3).toDateTime().toSecsSinceEpoch() + q.value(4).toString().size();
            ++n;
        }
        refRows = n;
        return t.nsecsElapsed() / 1e6;
    });
    const bool ran = compare.run(rounds);
    Database::close(ref);
    if (!ran)
        return 1;
    // Has the layer let go of its shards before their databases are dropped; "with (force)" below
    // ends sessions that remain.
    layer.clear();

    std::printf("sorted find of %d rows over 3 PostgreSQL shards (order by amount, name)%s; reference read %d rows\n", rowsSeen,
                sorted ? "" : " (NOT SORTED)", refRows);
    compare.printSides();
    compare.printRatio(oursSide, refSide, 1.5);

    for (const QString &n : all)
        exec(admin, QStringLiteral("drop database if exists %1 with (force)").arg(n));
    Database::close(admin);
    // Success means that the last round returned the full number of rows and that no round was out
    // of order; the ratio does not enter into it.
    return rowsSeen == total && sorted ? 0 : 1;
}
