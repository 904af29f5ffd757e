/*
 * Checks the table definitions that QUVServices hands out, first as plain data and then as real
 * tables. The shape, column and lookup tests touch no database: they pin counts, name lengths,
 * column types and which columns carry an index. The update pass runs once for each row that
 * addEngineRows() adds, and builds the whole catalogue through the driver of that connection. Its
 * steps share one database and one monitor row, so they depend on their order: create, insert,
 * update, repeat the pass, widen the table, remove the row.
 */
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databaseentry.h"
#include "dbfixture.h"
#include "quvservices.h"
#include "serviceentry.h"

#include <QSet>
#include <QSqlQuery>
#include <QtTest>

// The framework's table definitions, and what one update pass makes of them in a database.
class tst_TableCatalogue : public QObject
{
    Q_OBJECT
private slots:
    void catalogueShape();
    void columns_data();
    void columns();
    void lookups();
    void updatePass_data() { QuvTest::addEngineRows(); }
    void updatePass();

private:
    QStringList stored(QSqlDatabase db, bool indexes);
};

void tst_TableCatalogue::catalogueShape()
{
    const QList<DatabaseTable> tables = QUVServices::allTables();
    QCOMPARE(tables.size(), 19);
    // Sets swallow duplicates, so their sizes prove the names unique: 147 indexes counted and 147
    // names left means that no two tables share an index name. They must not, because both engines
    // keep index names for the whole schema and not for each table.
    QSet<QString> tableNames, indexNames;
    int indexCount = 0;
    for (const DatabaseTable &t : tables) {
        tableNames.insert(t.tableName());
        QVERIFY(t.tableName().size() <= 24);
        // The first column must belong to the primary key. A key may go on beyond it, as in
        // quv_ini_settings, where ini_name and key_name form it together.
        QVERIFY2(t.at(0).primary(), qPrintable(t.tableName()));
        for (auto it = t.index_begin(); it != t.index_end(); ++it) {
            ++indexCount;
            indexNames.insert(it->indexName());
            QVERIFY(it->indexName().size() <= 27);
            // With exactly one field in the index, first() stands for the whole of it when the key
            // is ruled out below.
            QCOMPARE(it->fields().size(), 1);
            QCOMPARE(it->indexType(), 0);
            QVERIFY2(!t.find(it->fields().first()).primary(), qPrintable(it->indexName()));
        }
        for (const DatabaseField &f : t) {
            QVERIFY(f.fieldName().size() <= 22);
            // This holds for key columns too: they are also marked nilable, so that flag alone
            // does not tell whether a column may stay empty.
            QVERIFY(!f.unique() && f.nilable() && !f.identity() && !f.fromSequence() && !f.spare());
        }
    }
    QCOMPARE(tableNames.size(), 19);
    QCOMPARE(indexCount, 147);
    QCOMPARE(indexNames.size(), 147);

    // Ordered by name, not by the order of definition.
    QStringList order;
    for (const DatabaseTable &t : tables)
        order << t.tableName();
    // sort() compares character codes and ignores the locale, so a catalogue sorted in any other
    // manner fails here.
    QStringList sorted = order;
    sorted.sort();
    QCOMPARE(order, sorted);
    // The names agree up to "quv_cc_script"; then '_' (0x5F) meets 's' (0x73), which puts the
    // exceptions table first. A locale-aware order that passes over underscores could turn them
    // round.
    QVERIFY(order.indexOf(QStringLiteral("quv_cc_script_exceptions")) < order.indexOf(QStringLiteral("quv_cc_scripts_monitor")));
}

void tst_TableCatalogue::columns_data()
{
    // A row gives the place of a column and then what its definition must say. The type is the
    // QVariant type as an int, and the length is 0 where the definition sets none, which happens
    // for a String too, as line_string shows.
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("column");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("key");
    QTest::addColumn<bool>("indexed");
    QTest::newRow("line_string") << "quv_cc_script_exceptions" << "line_string" << int(QVariant::String) << 0 << false << false;
    QTest::newRow("client_ip") << "quv_cc_firewall_monitor" << "client_ip" << int(QVariant::String) << 25 << false << true;
    QTest::newRow("thread_id") << "quv_cc_firewall_monitor" << "thread_id" << int(QVariant::LongLong) << 0 << false << true;
    QTest::newRow("mem_ratio") << "quv_cc_processes_monitor" << "mem_ratio" << int(QVariant::Double) << 0 << false << true;
    QTest::newRow("requests_served") << "quv_cc_processes_monitor" << "requests_served" << int(QVariant::Int) << 0 << false << false;
    QTest::newRow("session_id") << "quv_server_services" << "session_id" << int(QVariant::String) << 120 << false << true;
    // Both columns of the two-part key are marked as key, and neither has an index of the
    // catalogue, in line with the rule that catalogueShape() checks.
    QTest::newRow("ini_name") << "quv_ini_settings" << "ini_name" << int(QVariant::String) << 70 << true << false;
    QTest::newRow("key_name") << "quv_ini_settings" << "key_name" << int(QVariant::String) << 70 << true << false;
    QTest::newRow("value") << "quv_ini_settings" << "value" << int(QVariant::String) << 4000 << false << false;
    QTest::newRow("exchange data id") << "quv_exchange_data" << "id" << int(QVariant::String) << 40 << true << false;
    QTest::newRow("docid") << "quv_exchange_data" << "docid" << int(QVariant::String) << 50 << false << false;
    QTest::newRow("ws header") << "quv_cc_ws_requests" << "header" << int(QVariant::ByteArray) << 0 << false << false;
    QTest::newRow("history computername") << "quv_cc_scheduler_history" << "computername" << int(QVariant::String) << 255 << false << false;
    QTest::newRow("history started") << "quv_cc_scheduler_history" << "started" << int(QVariant::DateTime) << 0 << false << true;
}

void tst_TableCatalogue::columns()
{
    QFETCH(QString, table);
    QFETCH(QString, column);
    QFETCH(int, type);
    QFETCH(int, length);
    QFETCH(bool, key);
    QFETCH(bool, indexed);
    const DatabaseTable t = QUVServices::table(table);
    bool found = false;
    const DatabaseField f = t.find(column, &found);
    // find() returns a field by value whether or not the name is known, so the flag has to be
    // checked before the field's properties mean anything.
    QVERIFY(found);
    QCOMPARE(f.fieldType(), type);
    QCOMPARE(f.maxLen(), length);
    QCOMPARE(f.primary(), key);
    bool hasIndex = false;
    // Only the flag matters here; the index that the call returns is left unused.
    t.findIndexForColumn(column, &hasIndex);
    QCOMPARE(hasIndex, indexed);
}

void tst_TableCatalogue::lookups()
{
    // The copies keep the source's columns and have their own indexes.
    const DatabaseTable monitor = QUVServices::table(QStringLiteral("quv_cc_scheduler_monitor"));
    const DatabaseTable history = QUVServices::table(QStringLiteral("quv_cc_scheduler_history"));
    QCOMPARE(history.fields(), monitor.fields());
    QCOMPARE(history.fieldCount(), 12);
    QCOMPARE(history.at(11).fieldName(), QStringLiteral("computername"));
    QCOMPARE(history.indexCount(), 10);
    // The copied table has ten indexes just like its source, and both sets live in one schema. The
    // infix keeps the two sets of names apart.
    for (auto it = history.index_begin(); it != history.index_end(); ++it)
        QVERIFY2(it->indexName().contains(QLatin1String("_sche_his_")), qPrintable(it->indexName()));
    QCOMPARE(monitor.indexCount(), 10);

    // Names are matched with their case, and an unknown or empty name gives a default-constructed
    // table, not an error. A caller has to test for that before using the result.
    QCOMPARE(QUVServices::table(QStringLiteral("QUV_CC_WS_REQUESTS")), DatabaseTable());
    QCOMPARE(QUVServices::table(QString()), DatabaseTable());
    QCOMPARE(QUVServices::table(QStringLiteral("quv_cc_ws_requests")).indexCount(), 13);

    // Callers get copies: changing one leaves the catalogue as it was.
    DatabaseTable copy = QUVServices::table(QStringLiteral("quv_cc_admin_users"));
    copy.addDatabaseField(DatabaseField(QStringLiteral("x"), QVariant::Int));
    QCOMPARE(QUVServices::table(QStringLiteral("quv_cc_admin_users")).fieldCount(), 4);
}

// Asks the engine's own catalogue for the names it holds, sorted so that they compare with a
// sorted list. Indexes that the engine makes for primary keys are left out, since the definitions
// do not name them: SQLite keeps those with a null sql text, and PostgreSQL names them with the
// ending _pkey. If the query fails, next() returns false at once and the list is empty.
QStringList tst_TableCatalogue::stored(QSqlDatabase db, bool indexes)
{
    QSqlQuery q(db);
    if (db.driverName() == QLatin1String("QSQLITE"))
        q.exec(indexes ? QStringLiteral("select name from sqlite_master where type = 'index' and sql is not null")
                       : QStringLiteral("select name from sqlite_master where type = 'table'"));
    else
        q.exec(indexes ? QStringLiteral("select indexname from pg_indexes where schemaname = 'public' and indexname not like '%_pkey'")
                       : QStringLiteral("select tablename from pg_tables where schemaname = 'public'"));
    QStringList names;
    while (q.next())
        names << q.value(0).toString();
    names.sort();
    return names;
}

void tst_TableCatalogue::updatePass()
{
    QUV_TEST_DATABASE(fixture);
    bool ok = false;
    QSqlDatabase db = Database::open(fixture.url(), &ok);
    QVERIFY2(ok, qPrintable(Database::lastError()));
    QScopedPointer<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(db.driverName()));
    driver->setDatabase(db);

    QStringList wantedTables, wantedIndexes;
    for (const DatabaseTable &t : QUVServices::allTables()) {
        // The pass stops at the first table that fails and names it together with the driver's
        // error.
        QVERIFY2(driver->updateTable(t, false), qPrintable(t.tableName() + QLatin1Char(' ') + driver->lastError().text()));
        wantedTables << t.tableName();
        for (auto it = t.index_begin(); it != t.index_end(); ++it)
            wantedIndexes << it->indexName();
    }
    // Tables arrive in name order, but their indexes are gathered table by table, so the lists are
    // sorted to match what stored() returns.
    wantedTables.sort();
    wantedIndexes.sort();
    // The lists must be equal, so a table or index too many fails as surely as a missing one.
    QCOMPARE(stored(db, false), wantedTables);
    QCOMPARE(stored(db, true), wantedIndexes);

    // The service's monitor row goes in, is updated by id and removed by service.
    ServiceEntry row(QStringLiteral("quv_cc_service_monitor"));
    row.setProperty("id", QStringLiteral("run-1"));
    row.setProperty("service", QStringLiteral("quvmessengerservice"));
    row.setProperty("pid", 4242);
    row.setProperty("started", QDateTime(QDate(2024, 5, 1), QTime(8, 0)));
    row.setProperty("log", QStringLiteral("/var/log/x.log"));
    row.setProperty("error", 0);
    row.setProperty("port", 7001);
    QVERIFY2(DatabaseEntry::addEntry(db, &row), qPrintable(DatabaseEntry::lastError()));
    // The second entry sets just the id and the columns to change. The checks below show that pid
    // and port keep 4242 and 7001, so unset properties must not overwrite stored values.
    ServiceEntry stop(QStringLiteral("quv_cc_service_monitor"));
    stop.setProperty("id", QStringLiteral("run-1"));
    stop.setProperty("error", 1);
    // The apostrophe would end an SQL string literal if the text were pasted into the statement
    // unescaped.
    stop.setProperty("error_string", QStringLiteral("it's broken"));
    stop.setProperty("stopped", QDateTime(QDate(2024, 5, 1), QTime(9, 0)));
    bool updated = false;
    // The list names the column that finds the row. The result and the flag are checked
    // separately, because an update that matches no row is no error in SQL.
    QVERIFY(DatabaseEntry::updateEntry(db, &stop, {QStringLiteral("id")}, QStringList(), &updated));
    QVERIFY(updated);
    // From here on this variable hides the method stored(), so calls of the method have to come
    // earlier.
    const QList<QVariantMap> stored = DatabaseEntry::findEntries(db, QStringLiteral("quv_cc_service_monitor"), QStringList(),
                                                                 CCriteria(QStringLiteral("id"), CCriteria::Equal, QStringLiteral("run-1")));
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.first().value(QStringLiteral("pid")), QVariant(4242));
    QCOMPARE(stored.first().value(QStringLiteral("error")), QVariant(1));
    QCOMPARE(stored.first().value(QStringLiteral("error_string")), QVariant(QStringLiteral("it's broken")));
    QCOMPARE(stored.first().value(QStringLiteral("port")), QVariant(7001));

    // A second pass over an up-to-date database runs no statement.
    const QStringList before = fixture.schemaSnapshot();
    for (const DatabaseTable &t : QUVServices::allTables())
        QVERIFY(driver->updateTable(t, false));
    QCOMPARE(fixture.schemaSnapshot(), before);

    // A definition with one more column adds it and keeps the row.
    DatabaseTable wider = QUVServices::table(QStringLiteral("quv_cc_service_monitor"));
    wider.addDatabaseField(DatabaseField(QStringLiteral("host"), QVariant::String, 255, false, false, true));
    QVERIFY(driver->updateTable(wider, false));
    const QList<QVariantMap> rows = DatabaseEntry::findEntries(db, QStringLiteral("quv_cc_service_monitor"), QStringList());
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value(QStringLiteral("pid")).toInt(), 4242);
    // The row is older than the column and was never given a host, so the test asks only that the
    // key is there.
    QVERIFY(rows.first().contains(QStringLiteral("host")));

    ServiceEntry byService(QStringLiteral("quv_cc_service_monitor"));
    byService.setProperty("service", QStringLiteral("quvmessengerservice"));
    int count = 0;
    QVERIFY(DatabaseEntry::removeEntry(db, &byService, {QStringLiteral("service")}, &count));
    QCOMPARE(count, 1);
    // The driver was given this connection, so it is destroyed before the connection closes.
    driver.reset();
    Database::close(db);
}

QTEST_GUILESS_MAIN(tst_TableCatalogue)
#include "tst_tablecatalogue.moc"
