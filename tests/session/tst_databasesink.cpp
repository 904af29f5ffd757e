/*
 * Runs sinks that write session rows into SQLite and PostgreSQL and checks the stored result. A
 * typical test takes a fixture database, has openTarget connect to it and create the two test
 * tables, then gives a sink its table name and columns before the first row. Results are read back
 * through the fixture's separate check connection, so a comparison sees only what the sink's
 * connection has committed. The bulk-load tests open and end the transaction themselves, because
 * copyEntries leaves that to its caller. The last test needs no database and compares time stamp
 * texts with Qt's own formatting.
 */
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databasesessionsource.h"
#include "databaseupdatesessionsource.h"
#include "dbfixture.h"
#include "schematest.h"
#include "sessiontest.h"
#include "wallclock.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtTest>

#include <cmath>
#include <thread>

// The database sinks on both engines: what they insert, what they refuse, how they report it.
class tst_DatabaseSink : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls the slot with the _data suffix first and then runs the test of the same name
    // once for each row it added. lostConnection has no such slot because it asks for postgresql
    // itself.
    void defaultValues_data() { QuvTest::addEngineRows(); }
    void defaultValues();
    void boundValues_data() { QuvTest::addEngineRows(); }
    void boundValues();
    void blockedTable_data() { QuvTest::addEngineRows(); }
    void blockedTable();
    void rejectedRow_data() { QuvTest::addEngineRows(); }
    void rejectedRow();
    void badNames_data();
    void badNames();
    void lostConnection();
    void updateSink_data() { QuvTest::addEngineRows(); }
    void updateSink();
    void copiedAsInserted_data();
    void copiedAsInserted();
    void copiedInPieces_data();
    void copiedInPieces();
    void refusedCopy_data() { QuvTest::addEngineRows(); }
    void refusedCopy();
    void clockText_data();
    void clockText();
};

namespace {

// Most tests write to this table. They depend on id refusing duplicates: rejectedRow and
// refusedCopy provoke their errors by storing the same id twice.
DatabaseTable rowsTable()
{
    DatabaseTable t(QStringLiteral("quv_rows"));
    t.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true, false, false));
    t.addDatabaseField(DatabaseField(QStringLiteral("name"), QVariant::String, 255));
    t.addDatabaseField(DatabaseField(QStringLiteral("owner"), QVariant::Int));
    t.addDatabaseField(DatabaseField(QStringLiteral("amount"), QVariant::Double));
    t.addDatabaseField(DatabaseField(QStringLiteral("created"), QVariant::DateTime));
    t.addDatabaseField(DatabaseField(QStringLiteral("secret"), QVariant::ByteArray));
    return t;
}

// The sink's own connection, as the engine gives it one (not the fixture's check connection).
struct Target
{
    QSqlDatabase db;
    DatabaseDriver *driver = nullptr;
    // Runs also when openTarget gave up halfway. Tests declare their sinks after the Target, so
    // the sinks are destroyed before their connection is closed.
    ~Target() { Database::close(db); }
};

// A column of every type the schema code makes.
DatabaseTable kindsTable()
{
    // The column names here are the ones the rows of copiedAsInserted_data refer to, so renaming
    // one means changing both places.
    DatabaseTable t(QStringLiteral("quv_kinds"));
    t.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true, false, false));
    // make_pair turns the literals into plain char pointers. That gives all pairs one type, which
    // the braced list needs, although the names differ in length.
    for (const auto &column : {std::make_pair("text", QVariant::String), std::make_pair("num", QVariant::Int),
                               std::make_pair("big", QVariant::LongLong), std::make_pair("amount", QVariant::Double),
                               std::make_pair("flag", QVariant::Bool), std::make_pair("stamp", QVariant::DateTime),
                               std::make_pair("day", QVariant::Date), std::make_pair("clock", QVariant::Time),
                               std::make_pair("data", QVariant::ByteArray)})
        t.addDatabaseField(DatabaseField(QLatin1String(column.first), column.second));
    return t;
}

// Connects to the fixture's database and creates both tables, stopping at the first step that
// fails. Tests must check the result, since the driver may still be null after a failure.
bool openTarget(const QuvTest::DbFixture &fixture, Target *target)
{
    bool ok = false;
    target->db = Database::open(fixture.url(), &ok);
    if (!ok)
        return false;
    // The driver is chosen by the name of the opened connection, which lets the same test body run
    // on both engines.
    target->driver = DatabaseDriverFactory::driverByName(target->db.driverName());
    // The null check comes first, so an unknown driver name makes the function return false
    // instead of calling through a null pointer.
    return target->driver && target->driver->updateTable(target->db, rowsTable())
        && target->driver->updateTable(target->db, kindsTable());
}

// Returns the result as one list per row, with the values in the order of the select. A statement
// that fails gives an empty list, just like one that finds nothing, so callers expecting rows
// notice a failure only in their comparison.
QList<QVariantList> rows(QSqlDatabase db, const QString &sql)
{
    QList<QVariantList> out;
    QSqlQuery q(db);
    if (!q.exec(sql))
        return out;
    while (q.next()) {
        QVariantList row;
        // NULLs come typed differently by the engines; the tests compare them as one.
        for (int i = 0; i < q.record().count(); ++i)
            row << (q.value(i).isNull() ? QVariant() : q.value(i));
        out << row;
    }
    return out;
}

} // namespace

// Columns the rows lack get the default value; a column the rows carry keeps its own.
void tst_DatabaseSink::defaultValues()
{
    QUV_TEST_DATABASE(fixture);
    Target target;
    QVERIFY(openTarget(fixture, &target));
    DatabaseSessionSource sink(target.db, target.driver);
    // The defaults must be known before setColumns, which works out there which of them the rows
    // lack.
    sink.setDefaultValues({{QStringLiteral("owner"), 5}});
    sink.setTableName(QStringLiteral("quv_rows"));
    QVERIFY2(sink.setColumns({QStringLiteral("id"), QStringLiteral("name")}), qPrintable(sink.lastError()));
    // The missing column is appended at the end, so the values of a row still line up with the
    // first two columns. The row ("1", "one") is stored as ("1", "one", 5).
    QCOMPARE(sink.columns(), (QStringList{QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("owner")}));
    QVERIFY(sink.addEntry({QStringLiteral("1"), QStringLiteral("one")}));
    QVERIFY(sink.addEntry({QStringLiteral("2"), QStringLiteral("two")}));
    // Setting the table again starts a new column list. This time owner is among the columns, so
    // nothing is appended and the third row keeps its 9; name is not carried and has no default,
    // so it stays NULL.
    sink.setTableName(QStringLiteral("quv_rows"));
    QVERIFY(sink.setColumns({QStringLiteral("id"), QStringLiteral("owner")}));
    QCOMPARE(sink.columns(), (QStringList{QStringLiteral("id"), QStringLiteral("owner")}));
    QVERIFY2(sink.addEntry({QStringLiteral("3"), 9}), qPrintable(sink.lastError()));
    QCOMPARE(rows(fixture.checkConnection(), QStringLiteral("select id, name, owner from quv_rows order by id")),
             (QList<QVariantList>{{QStringLiteral("1"), QStringLiteral("one"), 5},
                                  {QStringLiteral("2"), QStringLiteral("two"), 5},
                                  {QStringLiteral("3"), QVariant(), 9}}));
}

// NaN as NULL; dates outside the accepted range as the default date at midnight; a date as
// the start of its day.
void tst_DatabaseSink::boundValues()
{
    QUV_TEST_DATABASE(fixture);
    Target target;
    QVERIFY(openTarget(fixture, &target));
    DatabaseSessionSource sink(target.db, target.driver);
    sink.setTableName(QStringLiteral("quv_rows"));
    QVERIFY(sink.setColumns({QStringLiteral("id"), QStringLiteral("amount"), QStringLiteral("created"), QStringLiteral("owner")}));
    // Three conversions in one row: NaN for a double column, a plain date for a date-time column,
    // and an unsigned number that does not fit into a signed 32-bit int.
    QVERIFY2(sink.addEntry({QStringLiteral("nan"), std::nan(""), QDate(2021, 3, 4), 4000000000u}), qPrintable(sink.lastError()));
    // The year -44 lies outside the accepted range, and the noon time is dropped together with the
    // date: the stored value is 1900-01-01 00:00.
    QVERIFY(sink.addEntry({QStringLiteral("early"), 1.5, QDateTime(QDate(-44, 3, 15), QTime(12, 0)), 1}));
    // An invalid time stamp is a different case from one out of range. It is stored as NULL and
    // does not become the default date.
    QVERIFY(sink.addEntry({QStringLiteral("bad"), 2.5, QDateTime(), 2}));
    // Sorting by id gives "bad", "early", "nan", which is not the order of insertion. The indexes
    // below follow the sorted order.
    const QList<QVariantList> got = rows(fixture.checkConnection(), QStringLiteral("select id, amount, created, owner from quv_rows order by id"));
    QCOMPARE(got.size(), 3);
    QCOMPARE(got.at(0).at(0).toString(), QStringLiteral("bad"));
    QVERIFY(got.at(0).at(2).isNull());
    QCOMPARE(got.at(1).at(0).toString(), QStringLiteral("early"));
    QCOMPARE(got.at(1).at(2).toDateTime(), QDateTime(QDate(1900, 1, 1), QTime(0, 0)));
    QCOMPARE(got.at(2).at(0).toString(), QStringLiteral("nan"));
    QVERIFY(got.at(2).at(1).isNull());
    QCOMPARE(got.at(2).at(2).toDateTime(), QDateTime(QDate(2021, 3, 4), QTime(0, 0)));
    // The value wraps to 32 bits: 4000000000 - 4294967296 = -294967296.
    QCOMPARE(got.at(2).at(3).toInt(), int(4000000000u));
}

// Being filtered out is not an error. The calls for a blocked table or entry return true and the
// row is simply not stored, so only the table's content shows the difference.
void tst_DatabaseSink::blockedTable()
{
    QUV_TEST_DATABASE(fixture);
    Target target;
    QVERIFY(openTarget(fixture, &target));
    DatabaseSessionSource sink(target.db, target.driver);
    sink.setAllowedTables({QStringLiteral("QUV_OTHER")});
    sink.setTableName(QStringLiteral("quv_rows"));
    QVERIFY(sink.setColumns({QStringLiteral("id")}));
    QVERIFY(sink.addEntry({QStringLiteral("1")}));
    QCOMPARE(SessionTest::rowCount(fixture.checkConnection(), QStringLiteral("quv_rows")), 0);

    // Allowed entries let through only the listed ids.
    DatabaseSessionSource filtered(target.db, target.driver);
    // The upper-case name in the list lets the lower-case table through, so the match does not
    // depend on case.
    filtered.setAllowedTables({QStringLiteral("QUV_ROWS")});
    // The keys are ids. Id "1" is not among them and is skipped with a successful result, while
    // "2" is stored.
    filtered.setAllowedEntries({{QStringLiteral("2"), true}});
    filtered.setTableName(QStringLiteral("quv_rows"));
    QVERIFY(filtered.setColumns({QStringLiteral("id")}));
    QVERIFY(filtered.addEntry({QStringLiteral("1")}));
    QVERIFY(filtered.addEntry({QStringLiteral("2")}));
    QCOMPARE(rows(fixture.checkConnection(), QStringLiteral("select id from quv_rows")), (QList<QVariantList>{{QStringLiteral("2")}}));
}

// A refused row names the statement, the row and the types and sizes of its values, never the
// values, in the last error and in the log.
void tst_DatabaseSink::rejectedRow()
{
    QUV_TEST_DATABASE(fixture);
    Target target;
    QVERIFY(openTarget(fixture, &target));
    // The log has to exist before the sink runs, so that it can collect what is written about the
    // refused row.
    SchemaTest::StatementLog log;
    DatabaseSessionSource sink(target.db, target.driver);
    sink.setTableName(QStringLiteral("quv_rows"));
    QVERIFY(sink.setColumns({QStringLiteral("id"), QStringLiteral("secret"), QStringLiteral("name")}));
    QVERIFY(sink.addEntry({QStringLiteral("1"), QByteArray("k3y-bytes"), QStringLiteral("hunter2")}));
    // The same id a second time violates the key, which makes the engine refuse the row.
    QVERIFY(!sink.addEntry({QStringLiteral("1"), QByteArray("k3y-bytes"), QStringLiteral("hunter2")}));
    // The error has several lines, of which the first is the statement with placeholders and the
    // last describes the row. Whatever stands between them is not compared, as its wording may
    // differ between engines.
    const QStringList lines = sink.lastError().split(QLatin1Char('\n'));
    QCOMPARE(lines.first(), QStringLiteral("insert into \"quv_rows\" (\"id\",\"secret\",\"name\") values(?,?,?)"));
    // The accepted row counts too, so the refused one is row 2. The sizes are the lengths of the
    // values: "1" has 1 character, "k3y-bytes" 9 bytes and "hunter2" 7 characters.
    QVERIFY2(lines.last() == QStringLiteral("row 2 of quv_rows; columns: id, secret, name; values: QString:1 QByteArray:9 QString:7"),
             qPrintable(lines.last()));
    // Searches the whole error, including the lines that were not compared above.
    QVERIFY(!sink.lastError().contains(QStringLiteral("hunter2")));
    for (const QString &message : log.messages()) {
        QVERIFY2(!message.contains(QStringLiteral("hunter2")) && !message.contains(QStringLiteral("k3y")), qPrintable(message));
    }
}

void tst_DatabaseSink::badNames_data()
{
    // The rows vary the names as well as the engine, so only the engine column is added here and
    // its values are filled in below. Values must be streamed in the order and with the exact
    // types of the added columns.
    QuvTest::addEngineColumn();
    QTest::addColumn<QString>("table");
    QTest::addColumn<QStringList>("columns");
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QString e = QLatin1String(engine);
        QTest::addRow("%s table", engine) << e << QStringLiteral("quv_rows; drop table quv_rows") << QStringList{QStringLiteral("id")};
        // A dot is enough for a refusal, even though main.quv_rows could name a real table in
        // SQLite.
        QTest::addRow("%s qualified table", engine) << e << QStringLiteral("main.quv_rows") << QStringList{QStringLiteral("id")};
        // The table is valid here. The second column name contains a quote that would end the
        // quoted identifier and let the rest be read as SQL.
        QTest::addRow("%s column", engine) << e << QStringLiteral("quv_rows") << QStringList{QStringLiteral("id"), QStringLiteral("x\") values(1); --")};
    }
}

// A name from a file that is no plain identifier fails its table; nothing reaches the database.
void tst_DatabaseSink::badNames()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, table);
    QFETCH(QStringList, columns);
    Target target;
    QVERIFY(openTarget(fixture, &target));
    // Taken after openTarget has created the tables, so any later difference would come from the
    // sink.
    const QStringList before = fixture.schemaSnapshot();
    DatabaseSessionSource sink(target.db, target.driver);
    sink.setTableName(table);
    QVERIFY(!sink.setColumns(columns));
    QVERIFY2(sink.lastError().contains(QStringLiteral("not a plain identifier")), qPrintable(sink.lastError()));
    // A failed setColumns leaves the sink refusing rows, and the error still gives the original
    // reason rather than a follow-up failure.
    QVERIFY(!sink.addEntry({QStringLiteral("1"), QStringLiteral("2")}));
    QVERIFY(sink.lastError().contains(QStringLiteral("not a plain identifier")));
    QCOMPARE(fixture.schemaSnapshot(), before);
    QCOMPARE(SessionTest::rowCount(fixture.checkConnection(), QStringLiteral("quv_rows")), 0);
}

// The server ends the sink's backend: the plain sink opens the connection again and stores the
// row, the update sink fails it.
void tst_DatabaseSink::lostConnection()
{
    // Only a server has a backend process that can be ended, so the fixture is built for
    // postgresql directly. An unavailable server skips the test, while a fixture that is available
    // but not ready fails it.
    QuvTest::DbFixture fixture(QStringLiteral("postgresql"));
    if (!fixture.skipReason().isEmpty())
        QSKIP(qPrintable(fixture.skipReason()));
    QVERIFY2(fixture.isReady(), qPrintable(fixture.error()));
    QSqlDatabase check = fixture.checkConnection();
    // Asks the given connection for its backend's process id, then ends that backend from the
    // check connection. Returns true only when the process is gone; a query that fails or a wait
    // that runs out gives false.
    auto terminate = [&](QSqlDatabase db) {
        QSqlQuery pid(db);
        if (!pid.exec(QStringLiteral("select pg_backend_pid()")) || !pid.next())
            return false;
        const int backend = pid.value(0).toInt();
        // Releases the result while the connection still works, because the next step ends it.
        pid.finish();
        QSqlQuery kill(check);
        kill.prepare(QStringLiteral("select pg_terminate_backend(?)"));
        kill.addBindValue(backend);
        if (!kill.exec())
            return false;
        // The backend is gone only once the server no longer lists it.
        for (int i = 0; i < 500; ++i) {
            QSqlQuery alive(check);
            alive.prepare(QStringLiteral("select count(*) from pg_stat_activity where pid = ?"));
            alive.addBindValue(backend);
            if (alive.exec() && alive.next() && alive.value(0).toInt() == 0)
                return true;
            // With 500 rounds of 10 ms, the wait gives up after about five seconds.
            QTest::qWait(10);
        }
        return false;
    };

    Target target;
    QVERIFY(openTarget(fixture, &target));
    DatabaseSessionSource sink(target.db, target.driver);
    sink.setTableName(QStringLiteral("quv_rows"));
    QVERIFY(sink.setColumns({QStringLiteral("id")}));
    QVERIFY(sink.addEntry({QStringLiteral("1")}));
    QVERIFY(terminate(target.db));
    // The client learns of the lost backend only when it uses the connection, which happens in
    // this call.
    QVERIFY2(sink.addEntry({QStringLiteral("2")}), qPrintable(sink.lastError()));
    // The count of 2 shows that the first row survived and that the retry stored the second one
    // exactly once.
    QCOMPARE(SessionTest::rowCount(check, QStringLiteral("quv_rows")), 2);

    // Copies of a QSqlDatabase refer to the same connection, so this sink works on the one the
    // plain sink has just opened again. The second terminate relies on that too, as it has to run
    // a query there first.
    DatabaseUpdateSessionSource update(target.db);
    update.setIdFields({QStringLiteral("id")});
    update.setTableName(QStringLiteral("quv_rows"));
    // The columns are set while the connection is alive, so the failure below belongs to addEntry
    // alone.
    QVERIFY(update.setColumns({QStringLiteral("id")}));
    QVERIFY(terminate(target.db));
    QVERIFY(!update.addEntry({QStringLiteral("3")}));
    QVERIFY(!update.lastError().isEmpty());
    QCOMPARE(SessionTest::rowCount(check, QStringLiteral("quv_rows")), 2);
}

// With id fields a matching row is updated and a new one inserted; an id field missing from the
// columns matches nothing, so every row is inserted.
void tst_DatabaseSink::updateSink()
{
    QUV_TEST_DATABASE(fixture);
    Target target;
    QVERIFY(openTarget(fixture, &target));
    QSqlDatabase check = fixture.checkConnection();
    // The owner of this row is not among the columns of the update sink. It must still be 1
    // afterwards, which shows that an update touches only the columns it carries.
    QVERIFY(SchemaTest::exec(check, QStringLiteral("insert into quv_rows (id, name, owner) values ('1', 'old', 1)")));

    DatabaseUpdateSessionSource update(target.db);
    update.setIdFields({QStringLiteral("id")});
    update.setTableName(QStringLiteral("quv_rows"));
    QVERIFY2(update.setColumns({QStringLiteral("id"), QStringLiteral("name")}), qPrintable(update.lastError()));
    QVERIFY2(update.addEntry({QStringLiteral("1"), QStringLiteral("new")}), qPrintable(update.lastError()));
    QVERIFY(update.addEntry({QStringLiteral("2"), QStringLiteral("two")}));
    QCOMPARE(rows(check, QStringLiteral("select id, name, owner from quv_rows order by id")),
             (QList<QVariantList>{{QStringLiteral("1"), QStringLiteral("new"), 1}, {QStringLiteral("2"), QStringLiteral("two"), QVariant()}}));

    DatabaseUpdateSessionSource missing(target.db);
    missing.setIdFields({QStringLiteral("name")});
    missing.setTableName(QStringLiteral("quv_rows"));
    QVERIFY(missing.setColumns({QStringLiteral("id"), QStringLiteral("owner")}));
    QVERIFY(missing.addEntry({QStringLiteral("3"), 3}));
    QVERIFY(missing.addEntry({QStringLiteral("4"), 4}));
    // Two rows from the first part plus the two inserted here.
    QCOMPARE(SessionTest::rowCount(check, QStringLiteral("quv_rows")), 4);
}


void tst_DatabaseSink::copiedAsInserted_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<QString>("column");
    QTest::addColumn<QVariant>("value");
    // The length is given explicitly because the first byte is zero and would end the string.
    // Backslash, tab, line feed and carriage return have a meaning of their own in PostgreSQL's
    // COPY text format.
    QByteArray edges("\x00\xff\\\t\n\r", 6);
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all += char(i);
    // Each case holds its row name, the column of quv_kinds and the value. Null and empty values
    // appear side by side because they must stay distinct. The text with \N contains the marker
    // that COPY reads as NULL. The big number is -(2^53 + 1), which a double cannot hold, so a
    // detour through floating point would change it. 4000000000 does not fit into a signed 32-bit
    // int.
    const QList<std::tuple<const char *, const char *, QVariant>> cases = {
        {"null text", "text", QVariant(QVariant::String)},
        {"empty text", "text", QString("")},
        {"escapes in text", "text", QStringLiteral("a\\b\tc\nd\re \\N \\x00")},
        {"non-ASCII text", "text", QStringLiteral("\u00e9\u4e2d\U0001f600 \u00df")},
        {"number as text", "text", 42},
        {"bool as text", "text", true},
        {"negative int", "num", -2147483647},
        {"text into int", "num", QStringLiteral("17")},
        {"unsigned int", "num", 4000000000u},
        {"big", "big", Q_INT64_C(-9007199254740993)},
        {"fraction", "amount", 0.1},
        {"many digits", "amount", 1234567.8901234567},
        {"tiny", "amount", 5e-300},
        {"nan", "amount", std::nan("")},
        {"true", "flag", true},
        {"false", "flag", false},
        {"null bool", "flag", QVariant(QVariant::Bool)},
        {"time stamp", "stamp", QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58, 123))},
        {"UTC time stamp", "stamp", QDateTime(QDate(2024, 7, 1), QTime(12, 0), Qt::UTC)},
        {"stamp out of range", "stamp", QDateTime(QDate(-44, 3, 15), QTime(12, 0))},
        {"first year", "stamp", QDateTime(QDate(1, 1, 1), QTime(0, 0))},
        {"last year", "stamp", QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999))},
        {"invalid stamp", "stamp", QDateTime()},
        {"date", "day", QDate(2021, 3, 4)},
        {"time", "clock", QTime(7, 8, 9, 10)},
        {"null bytes", "data", QVariant(QVariant::ByteArray)},
        {"empty bytes", "data", QByteArray("")},
        {"edge bytes", "data", edges},
        {"every byte", "data", all},
        {"20 KB", "data", QByteArray(20000, '\xa5')},
    };
    for (const char *engine : {"sqlite", "postgresql"}) {
        for (const auto &c : cases)
            QTest::addRow("%s %s", engine, std::get<0>(c)) << QString::fromLatin1(engine) << QString::fromLatin1(std::get<1>(c)) << std::get<2>(c);
    }
}

// A value stored with the batches' bulk load reads back as the same value stored by a single
// insert, also when its line was spelled ahead on another thread; all succeed or all fail.
void tst_DatabaseSink::copiedAsInserted()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, column);
    QFETCH(QVariant, value);
    Target target;
    QVERIFY(openTarget(fixture, &target));
    DatabaseSessionSource sink(target.db, target.driver);
    // Only PostgreSQL reports bulk loading as its way of storing batches, but copyEntries has to
    // work on both engines and is called on both below.
    QCOMPARE(sink.copiesAtOnce(), fixture.engine() == QLatin1String("postgresql"));
    sink.setTableName(QStringLiteral("quv_kinds"));
    QVERIFY2(sink.setColumns({QStringLiteral("id"), column}), qPrintable(sink.lastError()));
    // The single insert is the reference. Whether it succeeds decides what the two bulk loads are
    // expected to do, so a value may be refused as long as all three ways refuse it.
    const bool inserted = sink.addEntry({QStringLiteral("inserted"), value});
    QVERIFY(target.db.transaction());
    const bool copied = sink.copyEntries({{QStringLiteral("copied"), value}});
    // After a failed statement PostgreSQL rejects further ones until the transaction is rolled
    // back, so the rollback is needed before the test can go on.
    QVERIFY(copied ? target.db.commit() : target.db.rollback());
    QCOMPARE(copied, inserted);
    const QVariantList ahead{QStringLiteral("spelled"), value};
    QByteArray spelled;
    const DatabaseSessionSource::LineSpeller spell = sink.lineSpeller();
    // The thread calls nothing but the speller, since Qt allows a connection to be used only from
    // the thread that created it. Joining at once keeps the captured references valid and
    // completes the text before copyEntries reads it.
    std::thread([&] { spell(ahead, &spelled); }).join();
    QVERIFY(target.db.transaction());
    const bool copiedAhead = sink.copyEntries({ahead}, spelled, 1);
    QVERIFY(copiedAhead ? target.db.commit() : target.db.rollback());
    QCOMPARE(copiedAhead, inserted);
    // Sorted by id the rows are "copied", "inserted", "spelled", so the loop compares the other
    // two with the copied one.
    const QList<QVariantList> got = rows(fixture.checkConnection(),
                                         QStringLiteral("select id, %1 from quv_kinds order by id").arg(column));
    QCOMPARE(got.size(), inserted ? 3 : 0);
    for (int i = 1; i < got.size(); ++i) {
        QCOMPARE(got.at(i).at(1), got.at(0).at(1));
        // Checked separately so that an empty value cannot pass for NULL, whatever QVariant's
        // equality makes of such a pair.
        QCOMPARE(got.at(i).at(1).isNull(), got.at(0).at(1).isNull());
    }
}

void tst_DatabaseSink::copiedInPieces_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<bool>("refusedLast");
    for (const char *engine : {"sqlite", "postgresql"}) {
        QTest::addRow("%s all taken", engine) << QString::fromLatin1(engine) << false;
        QTest::addRow("%s last row refused", engine) << QString::fromLatin1(engine) << true;
    }
}

// A batch larger than one piece goes whole or not at all: a row the server refuses in the last
// piece leaves none of the pieces before it stored, and the connection usable.
void tst_DatabaseSink::copiedInPieces()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(bool, refusedLast);
    Target target;
    QVERIFY(openTarget(fixture, &target));
    DatabaseSessionSource sink(target.db, target.driver);
    sink.setTableName(QStringLiteral("quv_kinds"));
    QVERIFY2(sink.setColumns({QStringLiteral("id"), QStringLiteral("data"), QStringLiteral("num")}), qPrintable(sink.lastError()));
    // The ids are padded to two digits, r00 to r39, so that sorting by id gives back the batch
    // order. Each row's bytes repeat its index and num runs from -20 to 19, which would expose
    // rows that were swapped or cut.
    QList<QVariantList> batch;
    // 40 values of 20 KB: about 1.6 MB of text, several pieces.
    for (int i = 0; i < 40; ++i)
        batch << QVariantList{QStringLiteral("r%1").arg(i, 2, 10, QLatin1Char('0')), QByteArray(20000, char(i)), i - 20};
    // The last row repeats the id of the first, so the conflict arises only when the final piece
    // arrives and the earlier ones have already been sent.
    if (refusedLast)
        batch.last()[0] = QStringLiteral("r00");
    QVERIFY(target.db.transaction());
    const bool copied = sink.copyEntries(batch);
    QVERIFY(copied ? target.db.commit() : target.db.rollback());
    QCOMPARE(copied, !refusedLast);
    const QList<QVariantList> got = rows(fixture.checkConnection(), QStringLiteral("select id, data, num from quv_kinds order by id"));
    if (refusedLast) {
        QVERIFY(!sink.lastError().isEmpty());
        QCOMPARE(got.size(), 0);
        // Inserting after the rollback shows that the connection was not left in the middle of a
        // load.
        QVERIFY(sink.addEntry({QStringLiteral("after"), QByteArray("x"), 1}));
        return;
    }
    QCOMPARE(got.size(), batch.size());
    for (int i = 0; i < batch.size(); ++i) {
        QCOMPARE(got.at(i).at(0).toString(), batch.at(i).at(0).toString());
        QCOMPARE(got.at(i).at(1).toByteArray(), batch.at(i).at(1).toByteArray());
        QCOMPARE(got.at(i).at(2).toInt(), batch.at(i).at(2).toInt());
    }
}

// A batch the server refuses stores none of its rows and leaves the connection usable; the rows
// keep their numbers for the row-by-row retry.
void tst_DatabaseSink::refusedCopy()
{
    QUV_TEST_DATABASE(fixture);
    Target target;
    QVERIFY(openTarget(fixture, &target));
    DatabaseSessionSource sink(target.db, target.driver);
    sink.setTableName(QStringLiteral("quv_rows"));
    QVERIFY(sink.setColumns({QStringLiteral("id"), QStringLiteral("owner")}));
    // This row takes the id that collides with the middle row of the batch, and it counts as row
    // 1.
    QVERIFY(sink.addEntry({QStringLiteral("taken"), 1}));
    const QList<QVariantList> batch{{QStringLiteral("a"), 2}, {QStringLiteral("taken"), 3}, {QStringLiteral("b"), 4}};
    QVERIFY(target.db.transaction());
    QVERIFY(!sink.copyEntries(batch));
    QVERIFY(target.db.rollback());
    QVERIFY(!sink.lastError().isEmpty());
    QVERIFY(target.db.transaction());
    // The result is the number of refused rows: one of the three collides and the other two are
    // stored. The commit that follows must keep those two, so the refusal may not spoil the
    // transaction.
    QCOMPARE(sink.addEntries(batch, true), 1);
    QVERIFY(target.db.commit());
    // After "taken" as row 1, the retry counts "a" as 2 and the duplicate as 3. Had the failed
    // bulk load used up numbers for its three rows, the duplicate would be row 6.
    QVERIFY2(sink.lastError().contains(QStringLiteral("row 3 of quv_rows")), qPrintable(sink.lastError()));
    QCOMPARE(rows(fixture.checkConnection(), QStringLiteral("select id, owner from quv_rows order by id")),
             (QList<QVariantList>{{QStringLiteral("a"), 2}, {QStringLiteral("b"), 4}, {QStringLiteral("taken"), 1}}));
}

// The short years and small time fields test the zero padding: year 999 at 9:05:07.040 has to be
// spelled 0999-12-31T09:05:07.040. The offset of -36000 seconds is ten hours behind UTC. For a
// valid date without a time, QDateTime uses midnight.
void tst_DatabaseSink::clockText_data()
{
    QTest::addColumn<QDateTime>("stamp");
    QTest::newRow("leap day") << QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58, 123));
    QTest::newRow("midnight") << QDateTime(QDate(2000, 1, 1), QTime(0, 0));
    QTest::newRow("first year") << QDateTime(QDate(1, 1, 1), QTime(0, 0, 0, 1));
    QTest::newRow("three-digit year") << QDateTime(QDate(999, 12, 31), QTime(9, 5, 7, 40));
    QTest::newRow("last year") << QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999));
    QTest::newRow("five-digit year") << QDateTime(QDate(10000, 1, 1), QTime(12, 0));
    QTest::newRow("before the era") << QDateTime(QDate(-44, 3, 15), QTime(12, 0));
    QTest::newRow("UTC") << QDateTime(QDate(2024, 7, 1), QTime(12, 0, 1, 2), Qt::UTC);
    QTest::newRow("offset") << QDateTime(QDate(2024, 7, 1), QTime(1, 2, 3, 4), Qt::OffsetFromUTC, -36000);
    QTest::newRow("no time") << QDateTime(QDate(2024, 7, 1), QTime());
    QTest::newRow("invalid") << QDateTime();
}

// A time stamp's text is the one Qt's ISO date and "HH:mm:ss.zzz" give its clock reading: the
// embedded engine stores that text, and a backup made before compares with it.
void tst_DatabaseSink::clockText()
{
    QFETCH(QDateTime, stamp);
    const QDateTime r = WallClock::reading(stamp);
    // The expected text is put together by Qt itself, for example 2024-02-29T23:59:58.123. An
    // invalid reading has to give an empty text.
    const QString qt = r.isValid() ? r.date().toString(Qt::ISODate) + QLatin1Char('T') + r.time().toString(QStringLiteral("HH:mm:ss.zzz"))
                                   : QString();
    QCOMPARE(WallClock::text(stamp), qt);
}

// The tests need an event loop but no window system, so a core application is enough. The moc
// output is included below because the Q_OBJECT class is defined in a source file and not in a
// header.
QTEST_GUILESS_MAIN(tst_DatabaseSink)
#include "tst_databasesink.moc"
