#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databaseentry.h"
#include "resetproxy.h"
#include "shardfixture.h"
#include "shardrow.h"
#include "sqlquerymapreduce.h"
#include "sqlresultsinkvariantlistlist.h"
#include "sqlthread.h"

#include <QAtomicInt>
#include <QSqlQuery>
#include <QtTest>

#include <map>
#include <memory>

#include <time.h>

// Finds and writes spread over three shard databases of each engine, checked against one
// "union all ... order by" over copies of the same rows in a reference database.
class tst_MapReduce : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void sortedFindMatchesUnionAll_data();
    void sortedFindMatchesUnionAll();
    void unsortedFindConcatenates_data() { QuvTest::addEngineRows(); }
    void unsortedFindConcatenates();
    void filterFindOnOneShard_data() { QuvTest::addEngineRows(); }
    void filterFindOnOneShard();
    void queriesCarryShardIds_data() { QuvTest::addEngineRows(); }
    void queriesCarryShardIds();
    void insertsAreAtomic_data() { QuvTest::addEngineRows(); }
    void insertsAreAtomic();
    void shardDownFailsAndReleases_data();
    void shardDownFailsAndReleases();
    void lostTransactionIsNotContinued();
    void idleConnectionsCloseAndReopen_data() { QuvTest::addEngineRows(); }
    void idleConnectionsCloseAndReopen();
    void queuedStatements_data();
    void queuedStatements();
    void queuedDdlAndErrors_data() { QuvTest::addEngineRows(); }
    void queuedDdlAndErrors();
    void queuedListLosesItsConnection();
    void queuedListLosesItsAnswers_data();
    void queuedListLosesItsAnswers();
    void queuedDeferredCheckFailsAlone();
    void queuedStatementsThatRunAlone();
    void queuedListMeetsALockedFile();
    void resumedList_data();
    void resumedList();

private:
    // Three shards with shard_rows, a reference database with ref_1 .. ref_3 holding the same
    // rows, and a layer with the shards registered under fresh ids.
    struct ShardSet
    {
        explicit ShardSet(const QString &engine)
            : shards(engine, 3), reference(engine), layer(new SqlQueryMapReduce(6, QStringLiteral("ShardTestThread"), nullptr, nullptr))
        {
        }
        QuvTest::ShardFixture shards;
        QuvTest::DbFixture reference;
        // Released before the fixtures, so that no worker still holds one of their databases.
        ~ShardSet() { layer.reset(); }
        std::unique_ptr<SqlQueryMapReduce> layer;
        QStringList ids;
        bool ready = false;
    };
    // Tests that only read share one set per engine; tests that write or break shards get
    // their own.
    ShardSet *sharedSet(const QString &engine);
    static std::unique_ptr<ShardSet> newSet(const QString &engine);
    static bool prepare(ShardSet &set);
    static QString unionAll(const ShardSet &set, const QString &select, const QString &tail);
    static QStringList referenceIds(ShardSet &set, const QString &sql, const QVariantList &values = {});
    static QStringList idsOf(const ShardRowList &list);
    static int openConnections(const QString &shardId);

    std::map<QString, std::unique_ptr<ShardSet>> m_shared;
};

#define QUV_SHARD_SET(name, fresh)                                                  \
    QFETCH(QString, engine);                                                        \
    std::unique_ptr<ShardSet> name##Own;                                            \
    ShardSet *name = nullptr;                                                       \
    if (fresh) {                                                                    \
        name##Own = newSet(engine);                                                 \
        name = name##Own.get();                                                     \
    } else {                                                                        \
        name = sharedSet(engine);                                                   \
    }                                                                               \
    if (!name->shards.skipReason().isEmpty())                                       \
        QSKIP(qPrintable(name->shards.skipReason()));                               \
    QVERIFY2(name->ready, qPrintable(name->shards.error() + name->reference.error()))

namespace {

QAtomicInt s_run;

namespace QueuedRows {
int count(QSqlDatabase db)
{
    QSqlQuery q(db);
    return q.exec(QStringLiteral("select count(*) from queued")) && q.next() ? q.value(0).toInt() : -1;
}
} // namespace QueuedRows

DatabaseTable rowsTable(const QString &name)
{
    DatabaseTable t(name);
    t.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 64, true));
    t.addDatabaseField(DatabaseField(QStringLiteral("name"), QVariant::String, 255));
    t.addDatabaseField(DatabaseField(QStringLiteral("amount"), QVariant::Int));
    t.addDatabaseField(DatabaseField(QStringLiteral("created"), QVariant::DateTime));
    return t;
}

// Texts where code point order, UTF-16 order and case order disagree, plus empty and NULL.
const QStringList NamePool = {
    QStringLiteral("alpha"), QStringLiteral("Alpha"), QStringLiteral("beta"), QString::fromUtf8("\xc3\xa4hnlich"),
    QStringLiteral("zebra"), QStringLiteral("Zebra"), QString::fromUtf8("\xf0\x9f\x98\x80 smile"),
    QString::fromUtf8("\xef\xbf\xbd repl"), QString::fromUtf8("\xee\x80\x80 private"), QStringLiteral(""),
    QString(), QStringLiteral("a'b")};

QVariantMap makeRow(const QString &id, quint32 seed)
{
    QVariantMap row;
    row.insert(QStringLiteral("id"), id);
    const QString name = NamePool.at(int(seed % uint(NamePool.size())));
    row.insert(QStringLiteral("name"), name.isNull() ? QVariant(QVariant::String) : QVariant(name));
    row.insert(QStringLiteral("amount"), seed % 11 == 0 ? QVariant(QVariant::Int) : QVariant(int(seed % 7)));
    row.insert(QStringLiteral("created"),
               seed % 13 == 0 ? QVariant(QVariant::DateTime)
                              : QVariant(QDateTime(QDate(2024, 3, 1), QTime(8, 0)).addSecs(60 * int(seed % 997))));
    return row;
}

} // namespace

void tst_MapReduce::initTestCase()
{
    qputenv("TZ", "Europe/Berlin");
    tzset();
}

void tst_MapReduce::cleanup()
{
    // The fixtures look at every open connection when they go; the shared sets' workers are
    // made to let theirs go first.
    for (auto &set : m_shared)
        set.second->layer->closeConnections(true);
    QTRY_VERIFY(QSqlDatabase::connectionNames().filter(QStringLiteral("sqlthread.")).isEmpty());
}

void tst_MapReduce::cleanupTestCase()
{
    for (auto &set : m_shared)
        set.second->layer.reset();
    m_shared.clear();
}

tst_MapReduce::ShardSet *tst_MapReduce::sharedSet(const QString &engine)
{
    std::unique_ptr<ShardSet> &set = m_shared[engine];
    if (!set)
        set = newSet(engine);
    return set.get();
}

std::unique_ptr<tst_MapReduce::ShardSet> tst_MapReduce::newSet(const QString &engine)
{
    std::unique_ptr<ShardSet> set(new ShardSet(engine));
    set->ready = set->shards.isReady() && set->reference.isReady() && prepare(*set);
    return set;
}

bool tst_MapReduce::prepare(ShardSet &set)
{
    QuvTest::ShardFixture &shards = set.shards;
    const int run = s_run.fetchAndAddRelaxed(1);
    QSqlDatabase ref = set.reference.checkConnection();
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(ref.driverName());
    quint32 seed = 12345;
    const int sizes[] = {150, 121, 173};
    for (int s = 0; s < shards.count(); ++s) {
        const QString id = QStringLiteral("r%1-shard%2").arg(run).arg(s + 1);
        set.ids << id;
        QSqlDatabase db = shards.at(s).checkConnection();
        const QString refTable = QStringLiteral("ref_%1").arg(s + 1);
        if (!driver->updateTable(db, rowsTable(QStringLiteral("shard_rows")))
            || !driver->updateTable(ref, rowsTable(refTable)) || !db.transaction() || !ref.transaction())
            return false;
        for (int i = 0; i < sizes[s % 3]; ++i) {
            seed = seed * 1103515245u + 12345u;
            const QVariantMap row = makeRow(QStringLiteral("s%1-%2").arg(s + 1).arg(i, 4, 10, QLatin1Char('0')),
                                            (seed >> 8) % 100000);
            if (!DatabaseEntry::addEntry(db, QStringLiteral("shard_rows"), row)
                || !DatabaseEntry::addEntry(ref, refTable, row))
                return false;
        }
        if (!db.commit() || !ref.commit())
            return false;
        SqlThread::setDatabaseParameters(shards.at(s).url(), id);
        set.layer->addConnection(ConnectionDesc(ConnectionDesc::ShardConnection, id, false));
    }
    set.layer->setConnectionIdField(QStringLiteral("shard_id__"));
    return true;
}

QString tst_MapReduce::unionAll(const ShardSet &set, const QString &select, const QString &tail)
{
    QStringList parts;
    for (int s = 0; s < set.ids.size(); ++s)
        parts << QStringLiteral("select %1, '%2' as shard_id__ from ref_%3 %4")
                     .arg(select, set.ids.at(s))
                     .arg(s + 1)
                     .arg(tail);
    return parts.join(QStringLiteral(" union all "));
}

QStringList tst_MapReduce::referenceIds(ShardSet &set, const QString &sql, const QVariantList &values)
{
    QSqlQuery q(set.reference.checkConnection());
    if (!q.prepare(sql)) {
        qWarning() << "reference query:" << q.lastError().text() << sql;
        return {QStringLiteral("<error>")};
    }
    for (int i = 0; i < values.size(); ++i)
        q.bindValue(i, values.at(i));
    if (!q.exec()) {
        qWarning() << "reference query:" << q.lastError().text() << sql;
        return {QStringLiteral("<error>")};
    }
    QStringList ids;
    while (q.next())
        ids << q.value(QStringLiteral("id")).toString() + QLatin1Char('@') + q.value(QStringLiteral("shard_id__")).toString();
    return ids;
}

QStringList tst_MapReduce::idsOf(const ShardRowList &list)
{
    QStringList ids;
    for (const ShardRow &r : list)
        ids << r.id() + QLatin1Char('@') + r.shardId();
    return ids;
}

int tst_MapReduce::openConnections(const QString &shardId)
{
    const QString prefix = SqlThread::connectionNamePrefix(shardId) + QLatin1Char('@');
    int n = 0;
    for (const QString &name : QSqlDatabase::connectionNames())
        n += name.startsWith(prefix) ? 1 : 0;
    return n;
}

void tst_MapReduce::sortedFindMatchesUnionAll_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<CSortOrder>("order");
    const QString id = QStringLiteral("id"), name = QStringLiteral("name"), amount = QStringLiteral("amount"),
                  created = QStringLiteral("created");
    const QList<QPair<const char *, CSortOrder>> orders = {
        {"amount desc, name, id", {{amount, Qt::DescendingOrder}, {name, Qt::AscendingOrder}, {id, Qt::AscendingOrder}}},
        {"name, id (nulls, case, astral text)", {{name, Qt::AscendingOrder}, {id, Qt::AscendingOrder}}},
        {"name desc, amount, id desc", {{name, Qt::DescendingOrder}, {amount, Qt::AscendingOrder}, {id, Qt::DescendingOrder}}},
        {"qualified created, id", {{QStringLiteral("shard_rows.created"), Qt::AscendingOrder}, {id, Qt::AscendingOrder}}},
    };
    for (const char *engine : {"sqlite", "postgresql"}) {
        for (const auto &o : orders)
            QTest::addRow("%s: %s", engine, o.first) << QString::fromLatin1(engine) << o.second;
    }
}

void tst_MapReduce::sortedFindMatchesUnionAll()
{
    QUV_SHARD_SET(set, false);
    QFETCH(CSortOrder, order);

    // The reference orders by the same keys, with the table prefix dropped (a union has no tables).
    CSortOrder plain = order;
    for (auto &o : plain)
        o.first = o.first.section(QLatin1Char('.'), -1);
    QString orderBy, error;
    QVERIFY(DatabaseDriverFactory::driverByName(set->reference.checkConnection().driverName())->orderText(plain, &orderBy, &error));
    const QStringList expected = referenceIds(*set, unionAll(*set, QStringLiteral("id, name, amount, created"), QString()) + orderBy);
    QCOMPARE(expected.size(), 150 + 121 + 173);

    ShardRowList result;
    QVERIFY2(set->layer->findEntries(QStringLiteral("shard_rows"), CCriteria(), order, &result, QString(), 0),
             qPrintable(set->layer->lastError()));
    QCOMPARE(idsOf(result), expected);
}

void tst_MapReduce::unsortedFindConcatenates()
{
    QUV_SHARD_SET(set, false);

    ShardRowList result;
    const CCriteria where(QStringLiteral("amount"), CCriteria::GreaterOrEqual, 3);
    QVERIFY2(set->layer->findEntries(QStringLiteral("shard_rows"), where, CSortOrder(), &result, QString(), 0),
             qPrintable(set->layer->lastError()));
    // Shard by shard in registration order; inside a shard the database's own order.
    QStringList expected;
    for (int s = 0; s < 3; ++s) {
        QStringList part = referenceIds(*set, QStringLiteral("select id, '%1' as shard_id__ from ref_%2 where amount >= 3")
                                                       .arg(set->ids.at(s)).arg(s + 1));
        QStringList got = idsOf(result).mid(expected.size(), part.size());
        part.sort();
        got.sort();
        QCOMPARE(got, part);
        expected << part;
    }
    QCOMPARE(result.size(), expected.size());
}

void tst_MapReduce::filterFindOnOneShard()
{
    QUV_SHARD_SET(set, false);

    ShardRow filter;
    filter.setProperty("name", QStringLiteral("a'b"));
    const CSortOrder order{{QStringLiteral("id"), Qt::DescendingOrder}};
    ShardRowList result;
    QVERIFY(set->layer->findEntries(&filter, {QStringLiteral("name")}, order, &result, set->ids.at(1), 0));
    const QStringList expected = referenceIds(
        *set, QStringLiteral("select id, '%1' as shard_id__ from ref_2 where name = ? order by id desc").arg(set->ids.at(1)),
        {QStringLiteral("a'b")});
    QVERIFY(!expected.isEmpty());
    QCOMPARE(idsOf(result), expected);

    QVERIFY(!set->layer->findEntries(&filter, {QStringLiteral("name")}, order, &result, QStringLiteral("no-such-shard"), 0));
    QVERIFY2(set->layer->lastError().contains(QLatin1String("no-such-shard")), qPrintable(set->layer->lastError()));
    QCOMPARE(idsOf(result), expected);
}

void tst_MapReduce::queriesCarryShardIds()
{
    QUV_SHARD_SET(set, false);

    // A statement over every shard: each row comes back with the shard that holds it.
    QList<QVariantList> rows;
    const QVariantList ids{QStringLiteral("s1-0007"), QStringLiteral("s3-0100"), QStringLiteral("s2-0120"),
                           QStringLiteral("x' or '1'='1")};
    QVERIFY2(set->layer->executeQuery(QStringLiteral("select id from shard_rows where id in (?,?,?,?)"), ids, rows,
                                SqlThread::NoQueryFlags, QString(), 0),
             qPrintable(set->layer->lastError()));
    QMap<QString, QString> where;
    for (const QVariantList &r : rows) {
        QCOMPARE(r.size(), 2);
        where.insert(r.at(0).toString(), r.at(1).toString());
    }
    const QMap<QString, QString> expected{{QStringLiteral("s1-0007"), set->ids.at(0)},
                                          {QStringLiteral("s2-0120"), set->ids.at(1)},
                                          {QStringLiteral("s3-0100"), set->ids.at(2)}};
    QCOMPARE(where, expected);

    // Criteria form: merged in order and cut to the limit across shards; the sort column that
    // is not selected does not reach the sink.
    SqlResultSinkVariantListList sink;
    const CSortOrder order{{QStringLiteral("created"), Qt::DescendingOrder}, {QStringLiteral("id"), Qt::AscendingOrder}};
    QVERIFY2(set->layer->executeQuery(QStringLiteral("shard_rows"), {QStringLiteral("id")},
                                CCriteria(QStringLiteral("amount"), CCriteria::Equal, 3), order, 10, &sink,
                                SqlThread::CachedStatement, QString(), 0),
             qPrintable(set->layer->lastError()));
    QCOMPARE(sink.headers(), QStringList({QStringLiteral("id"), QStringLiteral("shard_id__")}));
    QStringList got;
    for (const QVariantList &r : sink.data())
        got << r.value(0).toString() + QLatin1Char('@') + r.value(1).toString() + QString::number(r.size());
    QString orderBy, error;
    DatabaseDriverFactory::driverByName(set->reference.checkConnection().driverName())->orderText(order, &orderBy, &error);
    QStringList want = referenceIds(*set, unionAll(*set, QStringLiteral("id, created"), QStringLiteral("where amount = 3"))
                                                   + orderBy + QStringLiteral(" limit 10"));
    for (QString &w : want)
        w += QLatin1Char('2');
    QCOMPARE(got, want);

    // Group counts of all shards are added up.
    QList<QVariantList> counts;
    QVERIFY(set->layer->executeCount(QStringLiteral("shard_rows"), {QStringLiteral("amount")}, CCriteria(), counts, QString(), 0));
    QMap<QString, qlonglong> byAmount;
    for (const QVariantList &r : counts)
        byAmount[r.at(0).isNull() ? QStringLiteral("null") : r.at(0).toString()] += r.at(1).toLongLong();
    QSqlQuery q(set->reference.checkConnection());
    QVERIFY(q.exec(QStringLiteral("select amount, count(*) from (%1) u group by amount")
                       .arg(unionAll(*set, QStringLiteral("amount"), QString()))));
    QMap<QString, qlonglong> refCounts;
    while (q.next())
        refCounts[q.value(0).isNull() ? QStringLiteral("null") : q.value(0).toString()] = q.value(1).toLongLong();
    QCOMPARE(byAmount, refCounts);
    QCOMPARE(counts.size(), refCounts.size());
}

void tst_MapReduce::insertsAreAtomic()
{
    QUV_SHARD_SET(set, true);
    const QString shard = set->ids.at(1);
    const QStringList fields{QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("amount")};
    auto count = [&]() {
        int n = -1;
        return set->layer->executeCount(QStringLiteral("select count(*) from shard_rows where id like 'new-%'"), n, {}, 0) ? n : -1;
    };

    // The third row repeats the first one's key: nothing of the batch stays.
    const QList<QVariantList> bad{{QStringLiteral("new-1"), QStringLiteral("a"), 1},
                                  {QStringLiteral("new-2"), QStringLiteral("b"), 2},
                                  {QStringLiteral("new-1"), QStringLiteral("c"), 3}};
    QVERIFY(!set->layer->executeInsert(shard, QStringLiteral("shard_rows"), fields, bad));
    QVERIFY2(set->layer->lastError().contains(shard), qPrintable(set->layer->lastError()));
    QCOMPARE(count(), 0);

    const QList<QVariantList> good = bad.mid(0, 2);
    QVERIFY(set->layer->beginTransaction(shard, 0));
    QVERIFY(set->layer->executeInsert(shard, QStringLiteral("shard_rows"), fields, good));
    QVERIFY(set->layer->rollbackTransaction(shard, 0));
    QCOMPARE(count(), 0);

    QVERIFY(set->layer->beginTransaction(shard, 0));
    QVERIFY(set->layer->beginTransaction(shard, 0)); // nested: only counted
    QVERIFY(set->layer->executeInsert(shard, QStringLiteral("shard_rows"), fields, good));
    QVERIFY(set->layer->commitTransaction(shard, 0));
    QVERIFY(set->layer->commitTransaction(shard, 0));
    QCOMPARE(count(), 2);
    QVERIFY(!set->layer->commitTransaction(shard, 0));

    // Writes need the shard they go to.
    QVERIFY(!set->layer->executeInsert(QString(), QStringLiteral("shard_rows"), fields, good));
    int affected = -1;
    QCOMPARE(set->layer->executeUpdate(QStringLiteral("shard_rows"), {QStringLiteral("amount")}, {99},
                                 CCriteria(QStringLiteral("id"), CCriteria::Like, QStringLiteral("new-%")), affected,
                                 QString(), 0),
             int(SqlQueryMapReduce::Success));
    QCOMPARE(affected, 2);
    QCOMPARE(set->layer->executeUpdate(QStringLiteral("shard_rows"), {QStringLiteral("amount")}, {1},
                                 CCriteria(QStringLiteral("id"), CCriteria::Equal, QStringLiteral("none")), affected,
                                 QString(), 0),
             int(SqlQueryMapReduce::NoRowAffected));
}

void tst_MapReduce::shardDownFailsAndReleases_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("terminate");
    QTest::newRow("sqlite: file cannot be opened") << QStringLiteral("sqlite") << false;
    QTest::newRow("postgresql: server refuses") << QStringLiteral("postgresql") << false;
    QTest::newRow("postgresql: connection killed") << QStringLiteral("postgresql") << true;
}

void tst_MapReduce::shardDownFailsAndReleases()
{
    QUV_SHARD_SET(set, true);
    QFETCH(bool, terminate);
    const CSortOrder order{{QStringLiteral("id"), Qt::AscendingOrder}};
    ShardRowList result;
    result.append(ShardRow());

    if (terminate) {
        QVERIFY(set->layer->findEntries(QStringLiteral("shard_rows"), CCriteria(), order, &result, QString(), 0));
        result.erase(result.begin() + 1, result.end());
        QSqlQuery kill(set->reference.checkConnection());
        QVERIFY(kill.exec(QStringLiteral("select pg_terminate_backend(pid) from pg_stat_activity where datname = '%1'")
                              .arg(QUrl(set->shards.at(1).url()).path().mid(1))));
    } else {
        SqlThread::setDatabaseParameters(engine == QLatin1String("sqlite")
                                             ? QStringLiteral("sqlite:///nonexistent-folder-for-shards/x.db")
                                             : QStringLiteral("postgresql://quv:secret@127.0.0.1:1/shard?ConnectOptions=timeout%3D2"),
                                         set->ids.at(1));
    }
    const int lists = ShardRowList::live().loadAcquire();
    QVERIFY(!set->layer->findEntries(QStringLiteral("shard_rows"), CCriteria(), order, &result, QString(), 0));
    QCOMPARE(ShardRowList::live().loadAcquire(), lists);
    QCOMPARE(result.size(), 1);
    const QString error = set->layer->lastError();
    QVERIFY2(error.startsWith(QStringLiteral("shard \"%1\": ").arg(set->ids.at(1))), qPrintable(error));
    QVERIFY2(!error.contains(set->ids.at(0)) && !error.contains(set->ids.at(2)), qPrintable(error));
    QVERIFY2(!error.contains(QLatin1String("secret")), qPrintable(error));

    if (terminate) {
        // The lost connection was dropped; the next call opens it again.
        QVERIFY2(set->layer->findEntries(QStringLiteral("shard_rows"), CCriteria(), order, &result, QString(), 0),
                 qPrintable(set->layer->lastError()));
        QCOMPARE(result.size(), 1 + 150 + 121 + 173);
    }
}

void tst_MapReduce::lostTransactionIsNotContinued()
{
    std::unique_ptr<ShardSet> set = newSet(QStringLiteral("postgresql"));
    if (!set->shards.skipReason().isEmpty())
        QSKIP(qPrintable(set->shards.skipReason()));
    QVERIFY2(set->ready, qPrintable(set->shards.error()));
    const QString shard = set->ids.at(0);
    const QStringList fields{QStringLiteral("id")};

    QVERIFY(set->layer->beginTransaction(shard, 0));
    QVERIFY(set->layer->executeInsert(shard, QStringLiteral("shard_rows"), fields, {{QStringLiteral("lost-1")}}));
    QSqlQuery kill(set->reference.checkConnection());
    QVERIFY(kill.exec(QStringLiteral("select pg_terminate_backend(pid) from pg_stat_activity where datname = '%1'")
                          .arg(QUrl(set->shards.at(0).url()).path().mid(1))));
    // The first statement finds the connection gone; the ones after it must not run on a
    // fresh connection as if the transaction were still there.
    QVERIFY(!set->layer->executeInsert(shard, QStringLiteral("shard_rows"), fields, {{QStringLiteral("lost-2")}}));
    QVERIFY(!set->layer->executeInsert(shard, QStringLiteral("shard_rows"), fields, {{QStringLiteral("lost-3")}}));
    QVERIFY2(set->layer->lastError().contains(QLatin1String("lost inside a transaction")), qPrintable(set->layer->lastError()));
    QVERIFY(set->layer->rollbackTransaction(shard, 0));
    int n = -1;
    QVERIFY(set->layer->executeCount(QStringLiteral("select count(*) from shard_rows where id like 'lost-%'"), n, {}, 0));
    QCOMPARE(n, 0);
}

void tst_MapReduce::idleConnectionsCloseAndReopen()
{
    QUV_SHARD_SET(set, true);
    ShardRowList result;
    QVERIFY(set->layer->findEntries(QStringLiteral("shard_rows"), CCriteria(), CSortOrder(), &result, QString(), 0));
    for (const QString &id : qAsConst(set->ids))
        QCOMPARE(openConnections(id), 1);

    set->layer->closeConnections(false);
    for (const QString &id : qAsConst(set->ids))
        QTRY_COMPARE(openConnections(id), 0);

    // A connection inside a transaction survives a close without force.
    QVERIFY(set->layer->beginTransaction(set->ids.at(0), 0));
    set->layer->closeConnections(false);
    result.clear();
    QVERIFY(set->layer->findEntries(QStringLiteral("shard_rows"), CCriteria(), CSortOrder(), &result, QString(), 0));
    QCOMPARE(result.size(), 150 + 121 + 173);
    QCOMPARE(openConnections(set->ids.at(0)), 1);
    QVERIFY(set->layer->rollbackTransaction(set->ids.at(0), 0));

    set->layer->clear();
    QCOMPARE(set->layer->connectionsCount(), 0);
    for (const QString &id : qAsConst(set->ids))
        QTRY_COMPARE(openConnections(id), 0);
}

// Receives the outcome of queued statements the way a service's object would.
class QueueReceiver : public QObject
{
    Q_OBJECT
public:
    QList<QVariantList> calls;
public slots:
    void queriesExecuted(const QVariant &user, bool ok, const QString &error) { calls << QVariantList{user, ok, error}; }
};

void tst_MapReduce::queuedStatements_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("inTransaction");
    QTest::addColumn<int>("rowsLeft");
    for (const char *engine : {"sqlite", "postgresql"}) {
        QTest::addRow("%s: one transaction", engine) << QString::fromLatin1(engine) << true << 0;
        QTest::addRow("%s: one by one", engine) << QString::fromLatin1(engine) << false << 2;
    }
}

void tst_MapReduce::queuedStatements()
{
    QFETCH(QString, engine);
    QFETCH(bool, inTransaction);
    QFETCH(int, rowsLeft);
    QuvTest::DbFixture db(engine);
    if (!db.skipReason().isEmpty())
        QSKIP(qPrintable(db.skipReason()));
    QVERIFY(db.isReady());
    QVERIFY(QSqlQuery(db.checkConnection()).exec(QStringLiteral("create table queued (x integer)")));
    const QString name = QStringLiteral("queued-%1").arg(s_run.fetchAndAddRelaxed(1));
    SqlThread::setDatabaseParameters(db.url(), name);
    QCOMPARE(SqlThread::instance(10, name), SqlThread::instance(10, name));
    QVERIFY(SqlThread::instance(10, name) != SqlThread::instance(11, name));

    SqlThread thread(QStringLiteral("QueueTestThread"), name);
    QueueReceiver receiver;
    const QStringList statements{QStringLiteral("insert into queued values (1)"),
                                 QStringLiteral("insert into no_such_table values (2)"),
                                 QStringLiteral("insert into queued values (3)")};
    SqlFuture f = thread.executeQueries(statements, &receiver, QStringLiteral("batch-1"), inTransaction,
                                        SqlThread::NoQueryFlags);
    QVERIFY(!f.wait());
    QVERIFY2(f.data().errorString().contains(QLatin1String("statement 2")), qPrintable(f.data().errorString()));
    QTRY_COMPARE(receiver.calls.size(), 1);
    QCOMPARE(receiver.calls.first().at(0).toString(), QStringLiteral("batch-1"));
    QCOMPARE(receiver.calls.first().at(1).toBool(), false);
    QCOMPARE(QueuedRows::count(db.checkConnection()), rowsLeft);
    thread.closeConnections(true);
}

// A list outside a transaction may create what its later statements use; a failure is reported
// by its number without the statement's text (the statements may carry data).
void tst_MapReduce::queuedDdlAndErrors()
{
    QFETCH(QString, engine);
    QuvTest::DbFixture db(engine);
    if (!db.skipReason().isEmpty())
        QSKIP(qPrintable(db.skipReason()));
    QVERIFY(db.isReady());
    const QString name = QStringLiteral("queued-%1").arg(s_run.fetchAndAddRelaxed(1));
    SqlThread::setDatabaseParameters(db.url(), name);
    SqlThread thread(QStringLiteral("QueueTestThread"), name);
    const QStringList statements{QStringLiteral("create table made_here (x integer)"),
                                 QStringLiteral("insert into made_here values (1)"),
                                 QStringLiteral("insert into missing_here values (4711)"),
                                 QStringLiteral("insert into made_here values (3)")};
    SqlFuture f = thread.executeQueries(statements, nullptr, QVariant(), false, SqlThread::NoQueryFlags);
    QVERIFY(!f.wait());
    const QString error = f.data().errorString();
    QVERIFY2(error.startsWith(QLatin1String("statement 3: ")) && !error.contains(QLatin1String("statement 1")), qPrintable(error));
    QVERIFY2(!error.contains(QLatin1String("4711")), qPrintable(error));
    QSqlQuery query(db.checkConnection());
    QVERIFY(query.exec(QStringLiteral("select x from made_here order by x")));
    QStringList rows;
    while (query.next())
        rows << query.value(0).toString();
    QCOMPARE(rows, (QStringList{QStringLiteral("1"), QStringLiteral("3")}));
    // The connection serves the next list as before, also with a statement that must not run
    // inside a transaction block.
    SqlFuture next = thread.executeQueries({QStringLiteral("insert into made_here values (5)"), QStringLiteral("vacuum")}, nullptr,
                                           QVariant(), false, SqlThread::NoQueryFlags);
    QVERIFY2(next.wait(), qPrintable(next.data().errorString()));
    thread.closeConnections(true);
}

// A server that ended the connection while it idled: the list says it ran nothing, and the next
// one runs on a fresh connection.
void tst_MapReduce::queuedListLosesItsConnection()
{
    QuvTest::DbFixture db(QStringLiteral("postgresql"));
    if (!db.skipReason().isEmpty())
        QSKIP(qPrintable(db.skipReason()));
    QVERIFY(db.isReady());
    const QString name = QStringLiteral("queued-%1").arg(s_run.fetchAndAddRelaxed(1));
    SqlThread::setDatabaseParameters(db.url(), name);
    SqlThread thread(QStringLiteral("QueueTestThread"), name);
    QVERIFY(thread.executeQueries({QStringLiteral("create table kept (x integer)")}, nullptr, QVariant(), false,
                                  SqlThread::NoQueryFlags).wait());
    QSqlQuery kill(db.checkConnection());
    QVERIFY(kill.exec(QStringLiteral("select pg_terminate_backend(pid) from pg_stat_activity where datname = '%1' "
                                     "and pid <> pg_backend_pid()").arg(QUrl(db.url()).path().mid(1))));
    const QStringList statements{QStringLiteral("insert into kept values (1)"), QStringLiteral("insert into kept values (2)")};
    SqlFuture lost = thread.executeQueries(statements, nullptr, QVariant(), false, SqlThread::NoQueryFlags);
    QVERIFY(!lost.wait());
    QCOMPARE(lost.data().lostAt(), 0);
    QCOMPARE(lost.data().lostTransaction(), 0LL);
    SqlFuture again = thread.executeQueries(statements, nullptr, QVariant(), false, SqlThread::NoQueryFlags);
    QVERIFY2(again.wait(), qPrintable(again.data().errorString()));
    QCOMPARE(again.data().lostAt(), -1);
    QSqlQuery count(db.checkConnection());
    QVERIFY(count.exec(QStringLiteral("select count(*) from kept")) && count.next());
    QCOMPARE(count.value(0).toInt(), 2);
    thread.closeConnections(true);
}

// The server's answers are lost with the connection at a chosen point of a long list, after the
// server did the work they answer: run again from where the list says it may not have run, with
// the transaction it names, every statement lands once.
void tst_MapReduce::queuedListLosesItsAnswers_data()
{
    QTest::addColumn<int>("sentBefore");
    QTest::newRow("before the first statement went out") << 0;
    QTest::newRow("in the first chunk") << 3000;
    QTest::newRow("in a later chunk") << 40000;
}

void tst_MapReduce::queuedListLosesItsAnswers()
{
    QFETCH(int, sentBefore);
    QuvTest::DbFixture db(QStringLiteral("postgresql"));
    if (!db.skipReason().isEmpty())
        QSKIP(qPrintable(db.skipReason()));
    QVERIFY(db.isReady());
    QUrl url(db.url());
    ResetProxy proxy(url.host(), quint16(url.port(5432)));
    url.setPort(proxy.port());
    const QString name = QStringLiteral("queued-%1").arg(s_run.fetchAndAddRelaxed(1));
    SqlThread::setDatabaseParameters(url.toString(), name);
    SqlThread thread(QStringLiteral("QueueTestThread"), name);
    QVERIFY(thread.executeQueries({QStringLiteral("create table answered (x integer)")}, nullptr, QVariant(), false,
                                  SqlThread::NoQueryFlags).wait());
    QStringList statements;
    for (int i = 0; i < 300; ++i)
        statements << QStringLiteral("insert into answered values (%1)").arg(i);

    proxy.swallowAfter(sentBefore);
    SqlFuture lost = thread.executeQueries(statements, nullptr, QVariant(), false, SqlThread::NoQueryFlags);
    // The server has done all it was sent and waits for more; the client waits for answers.
    QSqlQuery activity(db.checkConnection());
    const QString others = QStringLiteral("from pg_stat_activity where datname = current_database() and pid <> pg_backend_pid() "
                                          "and backend_type = 'client backend'");
    QString previous;
    auto settled = [&] {
        QString state;
        if (activity.exec(QStringLiteral("select state || ' ' || state_change ") + others) && activity.next())
            state = activity.value(0).toString();
        const bool same = state == previous && state.startsWith(QLatin1String("idle"));
        previous = state;
        return proxy.swallowing() && same;
    };
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
    proxy.resetAll();
    QVERIFY(!lost.wait());
    QVERIFY(lost.data().lostAt() >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(activity.exec(QStringLiteral("select count(*) ") + others) && activity.next()
                                 && activity.value(0).toInt() == 0,
                             10000);

    SqlFuture resumed = thread.resumeQueries(statements.mid(lost.data().lostAt()), lost.data().lostTransaction(),
                                             lost.data().lostCount());
    QVERIFY2(resumed.wait(), qPrintable(resumed.data().errorString()));
    QVERIFY(activity.exec(QStringLiteral("select count(*), count(distinct x) from answered")) && activity.next());
    QCOMPARE(activity.value(0).toInt(), 300);
    QCOMPARE(activity.value(1).toInt(), 300);
    activity.finish();
    thread.closeConnections(true);
}

// A check the server makes only at the commit fails the statement that broke it, and no other.
void tst_MapReduce::queuedDeferredCheckFailsAlone()
{
    QuvTest::DbFixture db(QStringLiteral("postgresql"));
    if (!db.skipReason().isEmpty())
        QSKIP(qPrintable(db.skipReason()));
    QVERIFY(db.isReady());
    QSqlQuery q(db.checkConnection());
    QVERIFY(q.exec(QStringLiteral("create table deferred_parent (id integer primary key)")));
    QVERIFY(q.exec(QStringLiteral("create table deferred_child (id integer references deferred_parent "
                                  "deferrable initially deferred)")));
    QVERIFY(q.exec(QStringLiteral("insert into deferred_parent values (1)")));
    const QString name = QStringLiteral("queued-%1").arg(s_run.fetchAndAddRelaxed(1));
    SqlThread::setDatabaseParameters(db.url(), name);
    SqlThread thread(QStringLiteral("QueueTestThread"), name);
    SqlFuture f = thread.executeQueries({QStringLiteral("insert into deferred_child values (1)"),
                                         QStringLiteral("insert into deferred_child values (2)"),
                                         QStringLiteral("insert into deferred_child values (1)")},
                                        nullptr, QVariant(), false, SqlThread::NoQueryFlags);
    QVERIFY(!f.wait());
    const QString error = f.data().errorString();
    QVERIFY2(error.startsWith(QLatin1String("statement 2: ")) && !error.contains(QLatin1String("statement 1"))
                 && !error.contains(QLatin1String("statement 3")),
             qPrintable(error));
    QVERIFY(q.exec(QStringLiteral("select count(*) from deferred_child where id = 1")) && q.next());
    QCOMPARE(q.value(0).toInt(), 2);
    q.finish();
    thread.closeConnections(true);
}

// Statements that open or end a transaction, or that the server refuses inside one, between
// others of a list: each does what it does in a session of its own, and the others land.
void tst_MapReduce::queuedStatementsThatRunAlone()
{
    QuvTest::DbFixture db(QStringLiteral("postgresql"));
    if (!db.skipReason().isEmpty())
        QSKIP(qPrintable(db.skipReason()));
    QVERIFY(db.isReady());
    QSqlQuery q(db.checkConnection());
    QVERIFY(q.exec(QStringLiteral("create table alone (x integer)")));
    const QString name = QStringLiteral("queued-%1").arg(s_run.fetchAndAddRelaxed(1));
    SqlThread::setDatabaseParameters(db.url(), name);
    SqlThread thread(QStringLiteral("QueueTestThread"), name);
    SqlFuture f = thread.executeQueries({QStringLiteral("insert into alone values (1)"), QStringLiteral("vacuum alone"),
                                         QStringLiteral("insert into alone values (2)"),
                                         QStringLiteral("create index concurrently alone_x on alone (x)"),
                                         QStringLiteral("insert into alone values (3)"), QStringLiteral("  BEGIN"),
                                         QStringLiteral("insert into alone values (4)"), QStringLiteral("/* done */ commit"),
                                         QStringLiteral("insert into alone values (5)"), QStringLiteral("begin"),
                                         QStringLiteral("insert into alone values (6)"), QStringLiteral("rollback"),
                                         QStringLiteral("insert into alone values (7)")},
                                        nullptr, QVariant(), false, SqlThread::NoQueryFlags);
    QVERIFY2(f.wait(), qPrintable(f.data().errorString()));
    QStringList rows;
    QVERIFY(q.exec(QStringLiteral("select x from alone order by x")));
    while (q.next())
        rows << q.value(0).toString();
    QCOMPARE(rows, (QStringList{"1", "2", "3", "4", "5", "7"}));
    QVERIFY(q.exec(QStringLiteral("select count(*) from pg_indexes where indexname = 'alone_x'")) && q.next());
    QCOMPARE(q.value(0).toInt(), 1);
    q.finish();
    thread.closeConnections(true);
}

// Another writer holds the SQLite file past the busy wait: the list says it ran nothing from the
// locked statement on, and run again once the lock is gone every statement lands once.
void tst_MapReduce::queuedListMeetsALockedFile()
{
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY2(db.isReady(), qPrintable(db.error()));
    QSqlQuery lock(db.checkConnection());
    QVERIFY(lock.exec(QStringLiteral("create table locked_rows (x integer)")));
    const QString name = QStringLiteral("queued-%1").arg(s_run.fetchAndAddRelaxed(1));
    // A busy wait of a second, not the usual five.
    SqlThread::setDatabaseParameters(db.url() + QStringLiteral("?ConnectOptions=timeout%3D1"), name);
    SqlThread thread(QStringLiteral("QueueTestThread"), name);
    const QStringList statements{QStringLiteral("insert into locked_rows values (1)"), QStringLiteral("insert into locked_rows values (2)")};
    QVERIFY(lock.exec(QStringLiteral("begin exclusive")));
    SqlFuture locked = thread.executeQueries(statements, nullptr, QVariant(), false, SqlThread::NoQueryFlags);
    QVERIFY(!locked.wait());
    QCOMPARE(locked.data().lostAt(), 0);
    QVERIFY(lock.exec(QStringLiteral("commit")));
    SqlFuture again = thread.executeQueries(statements.mid(locked.data().lostAt()), nullptr, QVariant(), false,
                                            SqlThread::NoQueryFlags);
    QVERIFY2(again.wait(), qPrintable(again.data().errorString()));
    QVERIFY(lock.exec(QStringLiteral("select count(*), count(distinct x) from locked_rows")) && lock.next());
    QCOMPARE(lock.value(0).toInt(), 2);
    QCOMPARE(lock.value(1).toInt(), 2);
    lock.finish();
    thread.closeConnections(true);
}

// A list handed back after a lost answer: its first statement is left out only when the
// transaction of the lost run committed; either way each statement lands once.
void tst_MapReduce::resumedList_data()
{
    QTest::addColumn<QString>("earlier");
    QTest::newRow("committed") << QStringLiteral("commit");
    QTest::newRow("rolled back") << QStringLiteral("rollback");
    QTest::newRow("unknown to the server") << QString();
}

void tst_MapReduce::resumedList()
{
    QFETCH(QString, earlier);
    QuvTest::DbFixture db(QStringLiteral("postgresql"));
    if (!db.skipReason().isEmpty())
        QSKIP(qPrintable(db.skipReason()));
    QVERIFY(db.isReady());
    QSqlQuery q(db.checkConnection());
    QVERIFY(q.exec(QStringLiteral("create table resumed (x integer)")));
    // The earlier run: the first statement in a transaction whose end the sender never learnt.
    qint64 transaction = 0;
    if (earlier.isEmpty()) {
        QVERIFY(q.exec(QStringLiteral("select txid_current() + 1000000")) && q.next());
        transaction = q.value(0).toLongLong();
        q.finish();
    } else {
        QVERIFY(db.checkConnection().transaction());
        QVERIFY(q.exec(QStringLiteral("select txid_current()")) && q.next());
        transaction = q.value(0).toLongLong();
        q.finish();
        QVERIFY(q.exec(QStringLiteral("insert into resumed values (1)")));
        QVERIFY(earlier == QLatin1String("commit") ? db.checkConnection().commit() : db.checkConnection().rollback());
    }
    const QString name = QStringLiteral("queued-%1").arg(s_run.fetchAndAddRelaxed(1));
    SqlThread::setDatabaseParameters(db.url(), name);
    SqlThread thread(QStringLiteral("QueueTestThread"), name);
    SqlFuture f = thread.resumeQueries({QStringLiteral("insert into resumed values (1)"), QStringLiteral("insert into resumed values (2)")},
                                       transaction);
    QVERIFY2(f.wait(), qPrintable(f.data().errorString()));
    QStringList found;
    QVERIFY(q.exec(QStringLiteral("select x from resumed order by x")));
    while (q.next())
        found << q.value(0).toString();
    QCOMPARE(found, (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    thread.closeConnections(true);
}

QTEST_GUILESS_MAIN(tst_MapReduce)

#include "tst_mapreduce.moc"
