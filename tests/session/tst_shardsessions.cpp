/*
 * Runs ShardSessions against real shard databases: tables are created and filled directly through
 * the fixture's connections, then queried, indexed or extended through ShardSessions and compared.
 * A database test starts with QUV_SHARD_SETUP, stores a shard list in the session's database and
 * calls init(), which reads it; a changed list takes effect with the next init(). Failures are
 * looked for in the session's last error. Registrations and connection names are shared by the
 * whole process, so shard ids carry a run number. The timeout, join and helper tests need no
 * database.
 */
#include "csessionbase.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databaseentry.h"
#include "quvservices.h"
#include "sessiontest.h"
#include "sharddatabasesettingsmodel.h"
#include "shardfixture.h"
#include "shardlist.h"
#include "shardsessions.h"
#include "sqlquerymapreduce.h"
#include "sqlthread.h"

#include <QSqlQuery>
#include <QtTest>

// Shard sessions of a database session on three shard databases of each engine, the shard
// list stored in the session's own database as the global setting.
class tst_ShardSessions : public QObject
{
    Q_OBJECT
private slots:
    void connectionTimeout_data();
    void connectionTimeout();
    // The engine rows supply the "engine" column that QUV_SHARD_SETUP fetches, so the test body
    // runs once for each engine.
    void initRegistersByStatus_data() { QuvTest::addEngineRows(); }
    void initRegistersByStatus();
    void contentIdsInBatches_data() { QuvTest::addEngineRows(); }
    void contentIdsInBatches();
    void searchIndex_data() { QuvTest::addEngineRows(); }
    void searchIndex();
    void queryContents_data() { QuvTest::addEngineRows(); }
    void queryContents();
    void idleConnectionsClose_data() { QuvTest::addEngineRows(); }
    void idleConnectionsClose();
    void failuresReachTheSession_data() { QuvTest::addEngineRows(); }
    void failuresReachTheSession();
    void joinCriteria_data();
    void joinCriteria();
    void valueHelpers();

private:
    // One entry of the stored shard list. In these tests status 0 keeps a shard from being
    // registered, 1 and 2 register it, and 3 also makes it a candidate for the active shard, the
    // one used when an insert or index update names no shard.
    struct Shard
    {
        QString id;
        QString url;
        int status = 2;
    };
    // A session on a fresh database of the engine holding the shard list.
    struct Setup
    {
        // Members are destroyed in reverse order, so the session goes before the databases it was
        // opened on. Tests declare their ShardSessions after the Setup, which makes it go before
        // the session it points to.
        explicit Setup(const QString &engine) : main(engine), shards(engine, 3) {}
        QuvTest::DbFixture main;
        QuvTest::ShardFixture shards;
        CSessionBase session;
        QList<Shard> list;
    };
    static bool openSession(Setup &setup);
    static bool storeShardList(CSessionBase &session, const QList<Shard> &shards);
    // quv_documents and quv_fts in every shard; the three shards listed with the second active.
    static bool prepareShards(Setup &setup);
    static int openConnections(const QString &shardId);
};

// A macro and not a function, because QFETCH declares a variable in the test and QSKIP and
// QVERIFY2 return from it. The skip reason is checked before isReady(), so an engine that is not
// available skips the test instead of failing it.
#define QUV_SHARD_SETUP(name)                                                       \
    QFETCH(QString, engine);                                                        \
    Setup name(engine);                                                             \
    if (!name.shards.skipReason().isEmpty())                                        \
        QSKIP(qPrintable(name.shards.skipReason()));                                \
    QVERIFY2(name.main.isReady() && name.shards.isReady(), qPrintable(name.shards.error())); \
    QVERIFY2(openSession(name), qPrintable(name.session.lastError()))

namespace {

// Numbers the runs within the process, so that shard ids of one engine row or test do not meet
// registrations or connection names of another.
QAtomicInt s_run;

// Holds just the columns these tests touch. Rows may be inserted with the id alone, which leaves
// the two number columns unset.
DatabaseTable documentsTable()
{
    DatabaseTable t(QStringLiteral("quv_documents"));
    t.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 64, true));
    t.addDatabaseField(DatabaseField(QStringLiteral("is_old_version"), QVariant::Int));
    t.addDatabaseField(DatabaseField(QStringLiteral("is_fts_indexed"), QVariant::Int));
    return t;
}

// Shares its id values with quv_documents, which is what the searches join on. The searchIndex
// test expects "texts" to hold the text of the other columns together.
DatabaseTable ftsTable()
{
    DatabaseTable t(QStringLiteral("quv_fts"));
    t.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 64, true));
    for (const char *c : {"contents", "meta", "suppdoc", "comments", "texts"})
        t.addDatabaseField(DatabaseField(QLatin1String(c), QVariant::String, 0));
    return t;
}

} // namespace

// The settings table has to exist before storeShardList() can write to it, so it is created right
// after connecting. A session without a driver gives false instead of a null call.
bool tst_ShardSessions::openSession(Setup &setup)
{
    if (!SessionTest::connect(setup.session, setup.main.url()))
        return false;
    const DatabaseTable table = QUVServices::table(QStringLiteral("quv_global_settings"));
    return setup.session.driver() && setup.session.driver()->updateTable(setup.session.database(), table);
}

// Writes the whole list as one global setting and so replaces the earlier one. A ShardSessions
// that is already set up needs another init() to see it.
bool tst_ShardSessions::storeShardList(CSessionBase &session, const QList<Shard> &shards)
{
    QList<QuvTest::ShardEntry> entries;
    for (const Shard &shard : shards)
        entries << QuvTest::ShardEntry{shard.id, shard.url, shard.status};
    return session.setGlobalSettingsValue(QStringLiteral("SE_ShardDatabaseConnections"),
                                          QuvTest::shardListSetting(entries));
}

// Expects an empty setup.list, since entries are appended and the tests take list index s to be
// shard index s.
bool tst_ShardSessions::prepareShards(Setup &setup)
{
    // Drawn once for each call, so the three shards share the number: the first call in a process
    // may give run0-s1, run0-s2 and run0-s3.
    const int run = s_run.fetchAndAddRelaxed(1);
    for (int s = 0; s < setup.shards.count(); ++s) {
        QSqlDatabase db = setup.shards.at(s).checkConnection();
        DatabaseDriver *driver = DatabaseDriverFactory::driverByName(db.driverName());
        if (!driver->updateTable(db, documentsTable()) || !driver->updateTable(db, ftsTable()))
            return false;
        // Index 1 gets status 3, so the active shard is the one whose id ends in s2.
        setup.list << Shard{QStringLiteral("run%1-s%2").arg(run).arg(s + 1), setup.shards.at(s).url(), s == 1 ? 3 : 2};
    }
    return storeShardList(setup.session, setup.list);
}

// Counts connection names known to Qt in the whole process, whichever thread opened them. The '@'
// closes the id, so a longer id that begins with the same characters is not counted.
int tst_ShardSessions::openConnections(const QString &shardId)
{
    return QSqlDatabase::connectionNames().filter(SqlThread::connectionNamePrefix(shardId) + QLatin1Char('@')).size();
}

// The value counts only if all of it is a whole number above 0; otherwise the default of 15000
// applies. So "250ms" gives 15000 and not 250, while "1" is accepted as it is.
void tst_ShardSessions::connectionTimeout_data()
{
    QTest::addColumn<QByteArray>("value");
    // Tells a variable that is not there from one that is there but empty; the byte array alone
    // would not show the difference clearly.
    QTest::addColumn<bool>("set");
    QTest::addColumn<int>("timeout");
    QTest::newRow("unset") << QByteArray() << false << 15000;
    QTest::newRow("empty") << QByteArray("") << true << 15000;
    QTest::newRow("letters") << QByteArray("abc") << true << 15000;
    QTest::newRow("zero") << QByteArray("0") << true << 15000;
    QTest::newRow("negative") << QByteArray("-5") << true << 15000;
    QTest::newRow("trailing letters") << QByteArray("250ms") << true << 15000;
    QTest::newRow("one") << QByteArray("1") << true << 1;
    QTest::newRow("20000") << QByteArray("20000") << true << 20000;
}

void tst_ShardSessions::connectionTimeout()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, set);
    QFETCH(int, timeout);
    if (set)
        qputenv("QUV_SHARD_SESSIONS_TIMEOUT", value);
    else
        qunsetenv("QUV_SHARD_SESSIONS_TIMEOUT");
    QCOMPARE(ShardSessions::connectionTimeout(), timeout);
    // The environment belongs to the process, so the value would otherwise reach the tests that
    // follow.
    qunsetenv("QUV_SHARD_SESSIONS_TIMEOUT");
}

// Reads three lists in turn with the same object: a mixed one, a shorter one without statuses, and
// none. Each init() has to leave only what the latest list says.
void tst_ShardSessions::initRegistersByStatus()
{
    QUV_SHARD_SETUP(setup);
    const QStringList urls = setup.shards.urls();
    const QString run = QString::number(s_run.fetchAndAddRelaxed(1));
    // Of the five entries a, c and e are registered. b drops out for its status 0 and the fourth
    // for its empty id. Both c and e have status 3, and the first in list order becomes the active
    // one.
    const QList<Shard> first{{QStringLiteral("a") + run, urls.at(0), 1},
                             {QStringLiteral("b") + run, urls.at(1), 0},
                             {QStringLiteral("c") + run, urls.at(2), 3},
                             {QString(), urls.at(0), 2},
                             {QStringLiteral("e") + run, urls.at(1), 3}};
    QVERIFY(storeShardList(setup.session, first));
    ShardSessions shards(&setup.session);
    // The settings model does not exist until init() has read the list.
    QCOMPARE(shards.databaseSettingsModel(), nullptr);
    // Has to be announced before init(). It also works as a check, because the test fails if the
    // warning does not come.
    QTest::ignoreMessage(QtWarningMsg, "ShardSessions::init: more than one active session");
    shards.init(false);
    QCOMPARE(shards.connectionsCount(), 3);
    QVERIFY(shards.hasEnabledConnection(first.at(0).id));
    QVERIFY(!shards.hasEnabledConnection(first.at(1).id));
    QVERIFY(shards.hasEnabledConnection(first.at(2).id));
    // Losing the contest for the active shard does not disable e; it stays usable as an ordinary
    // shard.
    QVERIFY(shards.hasEnabledConnection(first.at(4).id));
    QCOMPARE(shards.activeShardId(), first.at(2).id);
    // Only the paths of the two URLs are compared, so other parts of the stored parameters may
    // differ from the setting.
    QCOMPARE(QUrl(SqlThread::databaseParameters(first.at(0).id)).path(), QUrl(urls.at(0)).path());
    QCOMPARE(SqlThread::databaseParameters(first.at(1).id), QString());
    // Counts the flag among the ids of this run. One is expected although two entries have status
    // 3.
    int flagged = 0;
    for (const ConnectionDesc &d : SqlThread::queryDomainConnections(7)) {
        if (d.id().endsWith(run))
            flagged += d.flag() ? 1 : 0;
        QCOMPARE(d.kind(), int(ConnectionDesc::ShardConnection));
    }
    QCOMPARE(flagged, 1);
    // The registered connections really open: every shard answers.
    QList<QVariantList> rows;
    QVERIFY2(shards.executeQuery(QStringLiteral("select 1"), rows, SqlThread::NoQueryFlags, QString()),
             qPrintable(shards.lastError()));
    // An empty shard id asks every registered shard and collects the rows. Here a, c and e point
    // to three different databases and give one row each.
    QCOMPARE(rows.size(), 3);

    // A second reading replaces the first; a status the new text lacks does not live on.
    const QList<Shard> second{{QStringLiteral("x") + run, urls.at(2), -1}, {QStringLiteral("y") + run, urls.at(0), -1}};
    QVERIFY(storeShardList(setup.session, second));
    shards.init(false);
    QCOMPARE(shards.connectionsCount(), 2);
    QVERIFY(!shards.hasEnabledConnection(first.at(0).id));
    QVERIFY(shards.hasEnabledConnection(second.at(1).id));
    // Neither new entry has status 3, so the active shard of the first list must be forgotten and
    // not kept.
    QCOMPARE(shards.activeShardId(), QString());
    // Row 0 had status 1 in the first list. The new entry was stored with -1, and the model now
    // reports 2 for it.
    QCOMPARE(shards.databaseSettingsModel()->connectionStatus(0), 2);

    // No setting at all: nothing registered.
    QSqlQuery del(setup.session.database());
    QVERIFY(del.exec(QStringLiteral("delete from quv_global_settings")));
    shards.init(false);
    QCOMPARE(shards.connectionsCount(), 0);
    // With no shard to ask, the query fails; it does not succeed with an empty result.
    QVERIFY(!shards.executeQuery(QStringLiteral("select 1"), rows, SqlThread::NoQueryFlags, QString()));
}

// Looks up 2500 ids spread over three shards, to show that the list is split and that the answers
// of all batches and shards end up in one map.
void tst_ShardSessions::contentIdsInBatches()
{
    QUV_SHARD_SETUP(setup);
    QVERIFY(prepareShards(setup));
    QStringList ids;
    // Maps each document id to the id of the shard holding it, the same form getContentIds()
    // returns.
    QMap<QString, QVariant> expected;
    for (int s = 0; s < 3; ++s) {
        QSqlDatabase db = setup.shards.at(s).checkConnection();
        // One transaction for each shard spares a separate commit for each of its 800 inserts.
        QVERIFY(db.transaction());
        // Steps by three from the shard's index, so neighbouring ids lie in different shards:
        // shard 0 gets doc-0000 and doc-0003, shard 1 gets doc-0001 and doc-0004.
        for (int i = s; i < 2400; i += 3) {
            const QString id = QStringLiteral("doc-%1").arg(i, 4, 10, QLatin1Char('0'));
            QVERIFY(DatabaseEntry::addEntry(db, QStringLiteral("quv_documents"), {{QStringLiteral("id"), id}}));
            expected.insert(id, setup.list.at(s).id);
        }
        QVERIFY(db.commit());
    }
    // A quote in an id is a value like any other.
    QVERIFY(DatabaseEntry::addEntry(setup.shards.at(0).checkConnection(), QStringLiteral("quv_documents"),
                                    {{QStringLiteral("id"), QStringLiteral("x') or ('1'='1")}}));
    expected.insert(QStringLiteral("x') or ('1'='1"), setup.list.at(0).id);
    for (int i = 0; i < 2400; ++i)
        ids << QStringLiteral("doc-%1").arg(i, 4, 10, QLatin1Char('0'));
    // Position 1500 puts the id with quotes in the middle of the second batch, among ordinary ids.
    ids.insert(1500, QStringLiteral("x') or ('1'='1"));
    // Fills up from 2401 to 2500 with 99 ids that no shard holds.
    while (ids.size() < 2500)
        ids << QStringLiteral("missing-%1").arg(ids.size());

    ShardSessions shards(&setup.session);
    shards.init(false);
    // The three expected messages prove the split of 2500 into 1000, 1000 and 500, since a message
    // that does not come fails the test.
    QTest::ignoreMessage(QtDebugMsg, "ShardSessions::getContentIds: batch of 1000 ids");
    QTest::ignoreMessage(QtDebugMsg, "ShardSessions::getContentIds: batch of 1000 ids");
    QTest::ignoreMessage(QtDebugMsg, "ShardSessions::getContentIds: batch of 500 ids");
    const QMap<QString, QVariant> found = shards.getContentIds(ids);
    // The map must have exactly 2401 entries: the 2400 documents and the quoted id. Missing ids
    // get no entry at all, not an empty value.
    QCOMPARE(found, expected);
    QVERIFY(shards.getContentIds(QStringList()).isEmpty());
}

// Follows one document through insert, update and two failures. The results are read from the
// active shard directly and not through ShardSessions.
void tst_ShardSessions::searchIndex()
{
    QUV_SHARD_SETUP(setup);
    QVERIFY(prepareShards(setup));
    QSqlDatabase active = setup.shards.at(1).checkConnection();
    // The apostrophe would end a string literal if the id were pasted into the SQL text.
    const QString docId = QStringLiteral("O'Neil-1");
    // Starts with the mark at 0, so that the later 1 can only come from updateSearchIndex().
    QVERIFY(DatabaseEntry::addEntry(active, QStringLiteral("quv_documents"),
                                    {{QStringLiteral("id"), docId}, {QStringLiteral("is_fts_indexed"), 0}}));
    ShardSessions shards(&setup.session);
    shards.init(false);
    QCOMPARE(shards.activeShardId(), setup.list.at(1).id);
    // Returns a marker text when there is no row, which keeps a missing row apart from an empty
    // column. The column name goes in as text because a placeholder can stand only for a value.
    auto fts = [&](const QString &column) {
        QSqlQuery q(active);
        q.prepare(QStringLiteral("select %1 from quv_fts where id = ?").arg(column));
        q.addBindValue(docId);
        return q.exec() && q.next() ? q.value(0) : QVariant(QStringLiteral("<no row>"));
    };
    // Gives -1 when the document is missing, a value the mark itself does not take here.
    auto indexed = [&]() {
        QSqlQuery q(active);
        q.prepare(QStringLiteral("select is_fts_indexed from quv_documents where id = ?"));
        q.addBindValue(docId);
        return q.exec() && q.next() ? q.value(0).toInt() : -1;
    };

    // A null pointer means that the column is not to be changed. With all four null there is
    // nothing to do, so the call succeeds and no index row appears.
    QVERIFY(shards.updateSearchIndex(docId, nullptr, nullptr, nullptr, nullptr, QString()));
    QCOMPARE(fts(QStringLiteral("id")).toString(), QStringLiteral("<no row>"));

    // First call inserts (into the active shard for an empty shard id), the second updates.
    const QString contents = QStringLiteral("the contents"), meta = QStringLiteral("meta text");
    QVERIFY2(shards.updateSearchIndex(docId, &contents, &meta, nullptr, nullptr, QString()),
             qPrintable(setup.session.lastError()));
    QCOMPARE(fts(QStringLiteral("contents")).toString(), contents);
    QCOMPARE(indexed(), 1);
    QVERIFY(fts(QStringLiteral("texts")).toString().contains(meta));
    const QString comments = QStringLiteral("a comment");
    // Only the comment is given, and the shard is named this time. The contents written earlier
    // must survive the null pointers.
    QVERIFY(shards.updateSearchIndex(docId, nullptr, nullptr, nullptr, &comments, setup.list.at(1).id));
    QCOMPARE(fts(QStringLiteral("contents")).toString(), contents);
    QCOMPARE(fts(QStringLiteral("comments")).toString(), comments);
    const QString texts = fts(QStringLiteral("texts")).toString();
    // The combined text has to include the stored contents and meta as well as the new comment,
    // though this call passed only the comment.
    QVERIFY2(texts.contains(contents) && texts.contains(meta) && texts.contains(comments), qPrintable(texts));

    // A document the shard does not hold: its index row must not stay behind.
    const QString other = QStringLiteral("not-here");
    QVERIFY(!shards.updateSearchIndex(other, &contents, nullptr, nullptr, nullptr, QString()));
    // The error names the document, so the caller can tell which one was not found.
    QVERIFY2(setup.session.lastError().contains(other), qPrintable(setup.session.lastError()));
    QSqlQuery q(active);
    QVERIFY(q.exec(QStringLiteral("select count(*) from quv_fts where id = 'not-here'")) && q.next());
    QCOMPARE(q.value(0).toInt(), 0);

    // The update of an existing row is rolled back too when the document mark fails.
    QSqlQuery drop(active);
    // Removes the document but leaves its index row, so the index update itself finds a row and
    // only the marking of the document has nothing to change.
    QVERIFY(drop.exec(QStringLiteral("delete from quv_documents")));
    const QString changed = QStringLiteral("changed");
    QVERIFY(!shards.updateSearchIndex(docId, &changed, nullptr, nullptr, nullptr, QString()));
    QCOMPARE(fts(QStringLiteral("contents")).toString(), contents);
    // The shard's transaction is over: the next one begins afresh.
    QVERIFY(shards.beginTransaction(setup.list.at(1).id));
    QVERIFY(shards.rollbackTransaction(setup.list.at(1).id));
}

// Spreads the matches over the shards so that their order by id, d1, d2, d3, differs from the
// shard order. A result that merely joined the shards' answers would come out wrong.
void tst_ShardSessions::queryContents()
{
    QUV_SHARD_SETUP(setup);
    QVERIFY(prepareShards(setup));
    // (id, is_old_version, contents) per shard.
    const QList<QList<QVariantList>> data{
        {{QStringLiteral("d3"), 0, QStringLiteral("needle one")}, {QStringLiteral("d9"), 1, QStringLiteral("needle old")}},
        {{QStringLiteral("d1"), QVariant(QVariant::Int), QStringLiteral("needle two")},
         {QStringLiteral("d4"), 0, QStringLiteral("hay")}},
        {{QStringLiteral("d2"), 0, QStringLiteral("a needle")}, {QStringLiteral("d5"), 0, QStringLiteral("hay")}}};
    for (int s = 0; s < 3; ++s) {
        QSqlDatabase db = setup.shards.at(s).checkConnection();
        // Each document gets a row in both tables under the same id, since the search joins them.
        // The meta value is built from the id, for example m-d3, so the sort by meta can be
        // foreseen.
        for (const QVariantList &d : data.at(s)) {
            QVERIFY(DatabaseEntry::addEntry(db, QStringLiteral("quv_documents"),
                                            {{QStringLiteral("id"), d.at(0)}, {QStringLiteral("is_old_version"), d.at(1)}}));
            QVERIFY(DatabaseEntry::addEntry(db, QStringLiteral("quv_fts"),
                                            {{QStringLiteral("id"), d.at(0)}, {QStringLiteral("contents"), d.at(2)},
                                             {QStringLiteral("meta"), QStringLiteral("m-") + d.at(0).toString()}}));
        }
    }
    ShardSessions shards(&setup.session);
    shards.init(false);
    const CCriteria needle(QStringLiteral("quv_fts.contents"), CCriteria::Like, QStringLiteral("%needle%"));
    const CSortOrder byId{{QStringLiteral("quv_documents.id"), Qt::AscendingOrder}};

    // Filled beforehand to show that queryContents() appends to the list and leaves what is there
    // alone.
    QList<ContentId> contents{ContentId(QStringLiteral("kept"), QString())};
    // The limit 0 means no limit. With false in this form the old version d9 is left out, while
    // d1, whose is_old_version is null, counts as current.
    QVERIFY2(shards.queryContents(needle, false, byId, 0, contents), qPrintable(setup.session.lastError()));
    const QList<ContentId> expected{ContentId(QStringLiteral("kept"), QString()),
                                    ContentId(QStringLiteral("d1"), setup.list.at(1).id),
                                    ContentId(QStringLiteral("d2"), setup.list.at(2).id),
                                    ContentId(QStringLiteral("d3"), setup.list.at(0).id)};
    QCOMPARE(contents, expected);
    QList<ContentId> two;
    // The limit holds for the merged result and not for each shard: of three matches in three
    // shards, d1 and d2 remain.
    QVERIFY(shards.queryContents(needle, false, byId, 2, two));
    QCOMPARE(docIds(two), QStringList({QStringLiteral("d1"), QStringLiteral("d2")}));

    // The field form: the id goes in front, the shard id at the end; old versions only go
    // when current versions are not asked for.
    QList<QVariantList> rows;
    const CSortOrder byMeta{{QStringLiteral("quv_fts.meta"), Qt::DescendingOrder}};
    // Here false keeps the old version d9, unlike in the form above. Descending order by meta
    // gives m-d9, m-d3, m-d2, m-d1 across the shards.
    QVERIFY(shards.queryContents(needle, {QStringLiteral("quv_fts.meta")}, ShardSessions::CommaJoin, false, byMeta, 0, rows));
    QStringList got;
    for (const QVariantList &r : rows)
        got << r.value(0).toString() + QLatin1Char('|') + r.value(1).toString() + QLatin1Char('|') + r.value(2).toString();
    QCOMPARE(got, QStringList({QStringLiteral("d9|m-d9|") + setup.list.at(0).id, QStringLiteral("d3|m-d3|") + setup.list.at(0).id,
                               QStringLiteral("d2|m-d2|") + setup.list.at(2).id, QStringLiteral("d1|m-d1|") + setup.list.at(1).id}));
}

void tst_ShardSessions::idleConnectionsClose()
{
    QUV_SHARD_SETUP(setup);
    QVERIFY(prepareShards(setup));
    // Set before the object exists, so the short time applies from its first connection on.
    qputenv("QUV_SHARD_SESSIONS_TIMEOUT", "50");
    ShardSessions shards(&setup.session);
    shards.init(false);
    QList<QVariantList> rows;
    QVERIFY(shards.executeQuery(QStringLiteral("select count(*) from quv_documents"), rows, SqlThread::NoQueryFlags, QString()));
    // Checked right after the query, before the idle time has run out: one connection for each
    // shard.
    for (const Shard &s : qAsConst(setup.list))
        QCOMPARE(openConnections(s.id), 1);
    // QTRY_COMPARE keeps handling events while it waits, so a close that happens later, outside
    // this call, is still noticed.
    for (const Shard &s : qAsConst(setup.list))
        QTRY_COMPARE(openConnections(s.id), 0);
    // Emptied so that the size checked below counts the rows of the second query alone.
    rows.clear();
    // Closing an idle connection does not unregister the shard; the next query opens it again.
    QVERIFY(shards.executeQuery(QStringLiteral("select count(*) from quv_documents"), rows, SqlThread::NoQueryFlags, QString()));
    QCOMPARE(rows.size(), 3);
    qunsetenv("QUV_SHARD_SESSIONS_TIMEOUT");
}

// Goes through queries, updates, inserts and single lookups, and separates real failures from
// results that are merely empty.
void tst_ShardSessions::failuresReachTheSession()
{
    QUV_SHARD_SETUP(setup);
    QVERIFY(prepareShards(setup));
    ShardSessions shards(&setup.session);
    shards.init(false);
    QList<QVariantList> rows;
    QVERIFY(!shards.executeQuery(QStringLiteral("select * from no_such_table"), rows, SqlThread::NoQueryFlags,
                                 setup.list.at(2).id));
    // The failure happens on a shard's connection but has to show in the main session, with the id
    // of the shard concerned.
    QVERIFY2(setup.session.lastError().contains(setup.list.at(2).id), qPrintable(setup.session.lastError()));
    // Cleared so that the empty error expected after the update below proves something.
    setup.session.clearLastError();

    // Nothing changed is no failure; an insert without any shard to go to is.
    int affected = -1;
    // No document has the id "none", so the update runs but changes nothing. That has a result
    // code of its own and leaves no error.
    QCOMPARE(shards.executeUpdateOrDelete(QStringLiteral("update quv_documents set is_fts_indexed = 1 where id = ?"),
                                          {QStringLiteral("none")}, affected, QString()),
             int(SqlQueryMapReduce::NoRowAffected));
    QVERIFY(setup.session.lastError().isEmpty());
    // An insert without rows succeeds and has nothing to write.
    QVERIFY(shards.executeInsert(QStringLiteral("quv_documents"), {QStringLiteral("id")}, QList<QVariantList>(), QString()));
    QVERIFY(shards.executeInsert(QStringLiteral("quv_documents"), {QStringLiteral("id")}, {{QStringLiteral("n1")}}, QString()));
    // The empty shard id sent the row to the active shard, index 1.
    QCOMPARE(SessionTest::rowCount(setup.shards.at(1).checkConnection(), QStringLiteral("quv_documents")), 1);
    bool notFound = false;
    // The smallest object findEntry() can work with: a table name, the list of columns, and access
    // to both values by name.
    class DocRow : public CObjectLight
    {
    public:
        QString tableName() const override { return QStringLiteral("quv_documents"); }
        QStringList properties() const override { return {QStringLiteral("id"), QStringLiteral("is_fts_indexed")}; }
        // Answers false for a name outside properties(), so an unknown column is not taken
        // silently.
        bool setProperty(const char *name, const QVariant &v) override
        {
            if (qstrcmp(name, "id") == 0) id = v.toString();
            else if (qstrcmp(name, "is_fts_indexed") == 0) indexed = v;
            else return false;
            return true;
        }
        QVariant property(const char *name) const override
        {
            return qstrcmp(name, "id") == 0 ? QVariant(id) : qstrcmp(name, "is_fts_indexed") == 0 ? indexed : QVariant();
        }
        QString id;
        QVariant indexed;
    } row;
    row.id = QStringLiteral("n1");
    QVERIFY(shards.findEntry(&row, QStringLiteral("id"), QString(), &notFound));
    QVERIFY(!notFound);
    row.id = QStringLiteral("n2");
    // A miss gives false as well; the flag is what tells it from a failed query.
    QVERIFY(!shards.findEntry(&row, QStringLiteral("id"), QString(), &notFound));
    QVERIFY(notFound);
    // Without a flag to set, the miss has to be reported as an error, and the text names the
    // table.
    QVERIFY(!shards.findEntry(&row, QStringLiteral("id"), QString(), nullptr));
    QVERIFY(setup.session.lastError().contains(QLatin1String("quv_documents")));

    // With the active shard gone from the list, an insert has nowhere to go.
    setup.list[1].status = 2;
    // The entry stays in the list with status 2. Its shard is still usable by id, but no entry has
    // status 3 any more.
    QVERIFY(storeShardList(setup.session, setup.list));
    shards.init(false);
    // An empty shard id now stands for no shard, so the insert fails and does not pick one of the
    // three.
    QVERIFY(!shards.executeInsert(QStringLiteral("quv_documents"), {QStringLiteral("id")}, {{QStringLiteral("n3")}}, QString()));
}

// Types 0 and 1 put the join condition into the from text and leave the criteria empty. Type 2
// lists the tables with a comma, so the condition has to come back as a criterion.
void tst_ShardSessions::joinCriteria_data()
{
    QTest::addColumn<int>("joinType");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("criteria");
    QTest::newRow("inner") << 0 << "\"quv_documents\" join \"quv_fts\" on \"quv_documents\".\"id\"=\"quv_fts\".\"id\"" << "";
    QTest::newRow("left") << 1 << "\"quv_documents\" left join \"quv_fts\" on \"quv_documents\".\"id\"=\"quv_fts\".\"id\"" << "";
    QTest::newRow("comma") << 2 << "\"quv_documents\", \"quv_fts\"" << "\"quv_documents\".\"id\"=\"quv_fts\".\"id\"";
}

// Only builds text, so the session is never connected.
void tst_ShardSessions::joinCriteria()
{
    QFETCH(int, joinType);
    QFETCH(QString, from);
    QFETCH(QString, criteria);
    CSessionBase session;
    ShardSessions shards(&session);
    QString text;
    QTest::ignoreMessage(QtWarningMsg, "ShardSessions::joinCriteria: invalid table name, left out: x;drop");
    // The list repeats the main table, which must not be joined with itself, and holds an empty
    // name, which is dropped without a warning. Only the malformed name is reported.
    const CCriteria c = shards.joinCriteria(QStringLiteral("quv_documents"),
                                            {QStringLiteral("quv_documents"), QStringLiteral("quv_fts"), QString(),
                                             QStringLiteral("x;drop")},
                                            &text, joinType);
    QCOMPARE(text, from);
    // The result is an And group for all three types, with no children when the join is already in
    // the from text, so a caller can add to it in the same way.
    QCOMPARE(c.kind(), CCriteria::And);
    QCOMPARE(c.children().size(), criteria.isEmpty() ? 0 : 1);
    if (!criteria.isEmpty()) {
        // A raw criterion carries its SQL text in field().
        QCOMPARE(c.children().first().relation(), CCriteria::Raw);
        QCOMPARE(c.children().first().field(), criteria);
    }
}

void tst_ShardSessions::valueHelpers()
{
    const CSortOrder order{{QStringLiteral("quv_documents.id"), Qt::AscendingOrder},
                           {QStringLiteral("name"), Qt::AscendingOrder},
                           {QStringLiteral(".x"), Qt::AscendingOrder},
                           {QString(), Qt::DescendingOrder}};
    // The table is the part before the dot. "name" has no dot, ".x" has nothing before it and the
    // last field is empty, so one table remains.
    QCOMPARE(orderByTables(order), QSet<QString>({QStringLiteral("quv_documents")}));
    const CCriteria c = CCriteria::allOf({CCriteria(QStringLiteral("quv_fts.contents"), CCriteria::Like, QStringLiteral("%a%")),
                                          CCriteria::anyOf({CCriteria(QStringLiteral("t2.x"), CCriteria::IsNull),
                                                            CCriteria(QStringLiteral("plain"), CCriteria::IsNull)}),
                                          CCriteria::raw(QStringLiteral("t3.y = ?"), {1})});
    // The search goes down into nested groups and finds t2 there. "plain" names no table, and raw
    // text is not taken apart, so t3 is missing from the set.
    QCOMPARE(ShardSessions::criteriaTables(c), QSet<QString>({QStringLiteral("quv_fts"), QStringLiteral("t2")}));
    QCOMPARE(docIds({}), QStringList());
    QCOMPARE(docIds({ContentId(QStringLiteral("a"), QStringLiteral("s1")), ContentId(QStringLiteral("b"), QStringLiteral("s2"))}),
             QStringList({QStringLiteral("a"), QStringLiteral("b")}));
    QString text;
    // The temporary QDebug ends with this statement, so its output is complete in the string when
    // it is compared. The blank at the end belongs to the expected text.
    QDebug(&text) << ContentId(QStringLiteral("a"), QStringLiteral("s1"));
    QCOMPARE(text, QStringLiteral("ContentId( \"a\" ,  \"s1\" ) "));
}

// Needs no graphical application. The include after it brings in the meta-object code, because the
// class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_ShardSessions)
#include "tst_shardsessions.moc"
