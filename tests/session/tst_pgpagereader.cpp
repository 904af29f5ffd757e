/*
 * Runs the page reader against a live database and compares what it delivers with what Qt's own
 * driver or a second connection sees. Each reading test builds a small table t, lists its ids in
 * quv_temp under the name t, and has the reader hand rows one at a time to a lambda, whose return
 * value says whether to go on. The ids must be in quv_temp before a reading starts, because they
 * decide which rows come. Reader and driver share one connection, so tests that stop or fail a
 * reading run a plain QSqlQuery afterwards.
 */
#include "csessionbase.h"
#include "dbfixture.h"
#include "pgconnection.h"
#include "pgpagereader.h"
#include "pgrowlanes.h"
#include "schematest.h"
#include "sessiontest.h"

#include <QDataStream>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

// The backup's page reader on PostgreSQL: every value comes out as Qt's driver gives it (what a
// backup file holds of it, byte for byte), the pages cover quv_temp, and a failure leaves the
// connection usable.
class tst_PgPageReader : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test pairs each function with its _data function by name and runs it once per data row.
    void values_data();
    void values();
    void pages_data();
    void pages();
    void failedStatement_data()
    {
        QuvTest::addEngineColumn();
        QuvTest::addEngineRow(QStringLiteral("postgresql"));
    }
    void failedStatement();
    void failedLaterPage_data();
    void failedLaterPage();
};

namespace {

// The bytes a backup file holds of a row.
QByteArray streamed(const QVariantList &row)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The version is pinned so that the bytes don't depend on the Qt in use. Streaming a variant
    // writes its type and null flag as well as its value, so a row that differs only in those
    // gives different bytes.
    out.setVersion(QDataStream::Qt_5_15);
    out << row;
    return bytes;
}

// The reader's pages on its own connection, or with the row statements on further ones.
struct Reading
{
    PgPageReader *reader;
    // Null means the row statements run on the reader's own connection. The lanes are owned here
    // but the reader is not, so it must outlive this object; the tests declare it first.
    std::unique_ptr<PgRowLanes> lanes;

    PgPageReader::Outcome operator()(int limit, int count, const PgPageReader::RowSink &sink)
    {
        // The name passed here is the plain one stored in quv_temp.table_name by fillTemp, unlike
        // the quoted "t" given to create, which goes into SQL as an identifier.
        return lanes ? reader->readPagesOnLanes(lanes.get(), QStringLiteral("t"), limit, count, sink)
                     : reader->readPages(QStringLiteral("t"), limit, count, sink);
    }
};

// False unless every requested connection was opened, so a case meant for two lanes can't pass
// with fewer. Zero leaves the lanes null and succeeds.
bool startReading(Reading *reading, PgPageReader *reader, QSqlDatabase db, int furtherConnections)
{
    reading->reader = reader;
    QString why;
    if (furtherConnections > 0)
        reading->lanes = PgRowLanes::open(PgConnection::handle(db), furtherConnections, &why);
    return furtherConnections == 0 || (reading->lanes && reading->lanes->size() == furtherConnections);
}

// Adds the ids of the table to quv_temp, stored as text whatever their type in the table. It never
// empties quv_temp, so a second call adds to what an earlier reading left there.
bool fillTemp(QSqlDatabase db, const QString &table)
{
    return SchemaTest::exec(db, QStringLiteral("create table if not exists quv_temp (id varchar(50), table_name varchar(50))"))
        && SchemaTest::exec(db, QStringLiteral("insert into quv_temp select id, '%1' from %1").arg(table));
}

// A failed query gives a null string, which matches no expected setting.
QString setting(QSqlDatabase db, const QString &name)
{
    QSqlQuery q(db);
    return q.exec(QStringLiteral("select current_setting('%1')").arg(name)) && q.next() ? q.value(0).toString() : QString();
}

} // namespace

void tst_PgPageReader::values_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("literal");
    QTest::addColumn<QString>("zone");
    struct Case { const char *tag; const char *type; const char *literal; const char *zone; };
    // The literals are pasted into the insert as SQL, so they carry their own quotes and casts.
    // Many sit at an edge: -9007199254740993 is one past what a double holds exactly, and char(6)
    // pads 'ab' with four blanks. The zones give offsets of whole hours, half hours and below
    // zero: 23:30 UTC on 30 June is 01:30 on 1 July in Berlin, 08:00 UTC is 13:30 in Kolkata, and
    // 08:00:00.5 UTC is 04:30:00.5 in St John's.
    const Case cases[] = {
        {"null text", "text", "null", "UTC"},
        {"empty text", "text", "''", "UTC"},
        {"non-ASCII text", "text", "'Gr\u00fc\u00dfe \u2603 \U0001F600'", "UTC"},
        {"varchar", "varchar(20)", "'abc'", "UTC"},
        {"padded char", "char(6)", "'ab'", "UTC"},
        {"true", "boolean", "true", "UTC"},
        {"false", "boolean", "false", "UTC"},
        {"null boolean", "boolean", "null", "UTC"},
        {"smallint", "smallint", "-32768", "UTC"},
        {"integer", "integer", "-2147483648", "UTC"},
        {"null integer", "integer", "null", "UTC"},
        {"negative bigint", "bigint", "-9007199254740993", "UTC"},
        {"positive bigint", "bigint", "9223372036854775807", "UTC"},
        {"zero bigint", "bigint", "0", "UTC"},
        {"numeric", "numeric(12,4)", "1234.5678", "UTC"},
        {"numeric NaN", "numeric", "'NaN'", "UTC"},
        {"null numeric", "numeric", "null", "UTC"},
        {"real", "real", "0.1", "UTC"},
        {"double", "double precision", "0.1", "UTC"},
        {"double infinity", "double precision", "'-Infinity'", "UTC"},
        {"double NaN", "double precision", "'NaN'", "UTC"},
        {"double negative zero", "double precision", "'-0'", "UTC"},
        {"empty bytea", "bytea", "''::bytea", "UTC"},
        {"bytea 00 ff", "bytea", "'\\x00ff00ff5c27'::bytea", "UTC"},
        {"null bytea", "bytea", "null", "UTC"},
        {"date", "date", "'2024-02-29'", "UTC"},
        {"null date", "date", "null", "UTC"},
        {"time", "time", "'23:59:58.123'", "UTC"},
        {"time with zone", "timetz", "'10:00:00+02'", "UTC"},
        {"timestamp", "timestamp", "'2024-01-01 10:00:00.123'", "UTC"},
        {"timestamp microseconds", "timestamp", "'2024-01-01 10:00:00.123456'", "UTC"},
        {"timestamptz hours", "timestamptz", "'2024-06-30 23:30:00+00'", "Europe/Berlin"},
        {"timestamptz minutes", "timestamptz", "'2024-01-15 08:00:00+00'", "Asia/Kolkata"},
        {"timestamptz negative", "timestamptz", "'2024-01-15 08:00:00.5+00'", "America/St_Johns"},
        {"null timestamptz", "timestamptz", "null", "UTC"},
    };
    // The values must follow the order in which the columns were added, engine first.
    for (const Case &c : cases)
        QTest::newRow(c.tag) << QStringLiteral("postgresql") << QString::fromUtf8(c.type) << QString::fromUtf8(c.literal)
                             << QString::fromLatin1(c.zone);
}

// One row of each type through the reader and through Qt's driver on the same connection.
void tst_PgPageReader::values()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, type);
    QFETCH(QString, literal);
    QFETCH(QString, zone);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QSqlDatabase db = session.database();
    // Set before either read, because the server renders a timestamptz in the session's zone.
    QVERIFY(SchemaTest::exec(db, QStringLiteral("set time zone '%1'").arg(zone)));
    // The tested value sits between two plain columns, so a reader that misjudged its length would
    // also spoil n, and the comparison of the whole row would show it.
    QVERIFY(SchemaTest::exec(db, QStringLiteral("create table t (id varchar(10) primary key, v %1, n integer)").arg(type)));
    QVERIFY(SchemaTest::exec(db, QStringLiteral("insert into t values ('1', %1, 5)").arg(literal)));
    QVERIFY(fillTemp(db, QStringLiteral("t")));

    QSqlQuery q(db);
    q.setForwardOnly(true);
    QVERIFY(q.exec(QStringLiteral("select \"id\",\"v\",\"n\" from \"t\" where id in ('1')")));
    QVERIFY(q.next());
    // Copied out before finish(), which gives up the result so that the reader can use the same
    // connection.
    const QVariantList expected{q.value(0), q.value(1), q.value(2)};
    q.finish();

    std::unique_ptr<PgPageReader> reader = PgPageReader::create(db, QStringLiteral("\"t\""),
                                                                {QStringLiteral("\"id\""), QStringLiteral("\"v\""), QStringLiteral("\"n\"")});
    QVERIFY(reader);
    QList<QVariantList> rows;
    QCOMPARE(reader->readPages(QStringLiteral("t"), 200, 1, [&](const QVariantList &row) { rows << row; return true; }),
             PgPageReader::Finished);
    QCOMPARE(rows.size(), 1);
    // Type and null flag are checked first because a mismatch there reads more clearly than
    // differing bytes.
    QCOMPARE(rows.first().at(1).type(), expected.at(1).type());
    QCOMPARE(rows.first().at(1).isNull(), expected.at(1).isNull());
    // Bytes are compared rather than values: NaN does not equal itself, and -0 equals 0, so a
    // comparison of doubles would reject a right NaN and miss a lost sign. Hex keeps a failure
    // readable.
    QCOMPARE(streamed(rows.first()).toHex(), streamed(expected).toHex());
}

void tst_PgPageReader::pages_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<int>("furtherConnections");
    // Kept to check that create gives no reader for this engine.
    QTest::newRow("sqlite") << QStringLiteral("sqlite") << 0;
    QTest::newRow("postgresql") << QStringLiteral("postgresql") << 0;
    QTest::newRow("postgresql, rows on two further connections") << QStringLiteral("postgresql") << 2;
}

// Pages of three over seven rows: every row once, in id order, each page's ids gone from
// quv_temp once the next page is read; a stop request ends the reading at once. The same with
// the row statements on further connections.
void tst_PgPageReader::pages()
{
    QFETCH(int, furtherConnections);
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QSqlDatabase db = session.database();
    QVERIFY(SchemaTest::exec(db, QStringLiteral("create table t (id integer primary key, v %1)").arg(QuvTest::blobType(fixture.engine()))));
    // Returns before the statements below, which use PostgreSQL's bytea cast and plan_cache_mode.
    if (fixture.engine() == QLatin1String("sqlite")) {
        // The embedded engine is read through Qt.
        QVERIFY(!PgPageReader::create(db, QStringLiteral("\"t\""), {QStringLiteral("\"id\""), QStringLiteral("\"v\"")}));
        return;
    }
    // Each value is one byte equal to its id: 7 becomes '\x07'. The decimal digits are read as
    // hex, so this holds only up to 9; 10 would give the byte 16.
    for (int i = 1; i <= 7; ++i)
        QVERIFY(SchemaTest::exec(db, QStringLiteral("insert into t values (%1, '\\x%2'::bytea)").arg(i).arg(i, 2, 10, QLatin1Char('0'))));
    QVERIFY(fillTemp(db, QStringLiteral("t")));
    std::unique_ptr<PgPageReader> reader = PgPageReader::create(db, QStringLiteral("\"t\""), {QStringLiteral("\"id\""), QStringLiteral("\"v\"")});
    QVERIFY(reader);
    Reading read;
    QVERIFY(startReading(&read, reader.get(), db, furtherConnections));
    // A reading plans its statements its own way and leaves the session's setting as it found it.
    QVERIFY(SchemaTest::exec(db, QStringLiteral("set plan_cache_mode = force_custom_plan")));
    // Ids removed by the reader drop out of this connection's count only once their removal is
    // committed.
    QSqlDatabase check = fixture.checkConnection();
    QList<int> ids;
    QList<int> waiting;
    QList<QByteArray> values;
    QCOMPARE(read(3, 7, [&](const QVariantList &row) {
        ids << row.at(0).toInt();
        values << row.at(1).toByteArray();
        waiting << SessionTest::rowCount(check, QStringLiteral("quv_temp"));
        return true;
    }), PgPageReader::Finished);
    QCOMPARE(ids, (QList<int>{1, 2, 3, 4, 5, 6, 7}));
    for (int i = 0; i < values.size(); ++i)
        QCOMPARE(values.at(i), QByteArray(1, char(ids.at(i))));
    // One count per row: seven ids wait during page one, four after its three are gone, and one
    // when the last page delivers row 7.
    QCOMPARE(waiting, (QList<int>{7, 7, 7, 4, 4, 4, 1}));

    // More rows announced than quv_temp holds ids for.
    QVERIFY(fillTemp(db, QStringLiteral("t")));
    int rows = 0;
    // The sink always asks for more, so the reading ends because the ids run out; the outcome
    // tells this apart from a complete reading.
    QCOMPARE(read(3, 20, [&](const QVariantList &) { return ++rows > 0; }), PgPageReader::NoIdsLeft);
    QCOMPARE(rows, 7);

    // Emptied first because fillTemp only adds, and leftover ids would change the pages.
    QVERIFY(SchemaTest::exec(db, QStringLiteral("delete from quv_temp")));
    QVERIFY(fillTemp(db, QStringLiteral("t")));
    rows = 0;
    // The sink returns false at row 4, the first of page two. The count staying at 4 shows that
    // the other two rows of that page were not delivered.
    QCOMPARE(read(3, 7, [&](const QVariantList &) { return ++rows < 4; }), PgPageReader::Stopped);
    QCOMPARE(rows, 4);
    QSqlQuery after(db);
    QVERIFY2(after.exec(QStringLiteral("select count(*) from t")) && after.next(), qPrintable(after.lastError().text()));
    QCOMPARE(after.value(0).toInt(), 7);
    // force_custom_plan is not the server's default, so a reader that merely reset the setting,
    // instead of restoring it, would fail here. This also covers the stopped reading.
    QCOMPARE(setting(db, QStringLiteral("plan_cache_mode")), QStringLiteral("force_custom_plan"));
}

// A statement that fails (no quv_temp) gives the server's message, and the driver's next
// statement on the connection runs.
void tst_PgPageReader::failedStatement()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QSqlDatabase db = session.database();
    QVERIFY(SchemaTest::exec(db, QStringLiteral("create table t (id integer primary key)")));
    // Creating the reader succeeds without quv_temp; the missing table shows only when pages are
    // read.
    std::unique_ptr<PgPageReader> reader = PgPageReader::create(db, QStringLiteral("\"t\""), {QStringLiteral("\"id\"")});
    QVERIFY(reader);
    QCOMPARE(reader->readPages(QStringLiteral("t"), 3, 7, [](const QVariantList &) { return true; }), PgPageReader::Failed);
    QVERIFY2(reader->error().contains(QLatin1String("quv_temp")), qPrintable(reader->error()));
    // PostgreSQL rejects further statements in a failed transaction, so this query would fail if
    // the reader had left one open.
    QSqlQuery after(db);
    QVERIFY2(after.exec(QStringLiteral("select 1")) && after.next(), qPrintable(after.lastError().text()));
    QVERIFY(db.isOpen());
}

// The rows of the next page are asked for while a page is written: when that statement fails,
// the page before still reaches the sink whole, the reading fails with the server's message, and
// the driver's next statement runs. Pages of more than 1000 ids come row by row.
void tst_PgPageReader::failedLaterPage_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("furtherConnections");
    QTest::newRow("whole pages") << QStringLiteral("postgresql") << 3 << 0;
    QTest::newRow("whole pages, rows on further connections") << QStringLiteral("postgresql") << 3 << 2;
    // 1001 is the smallest page above the 1000 ids up to which pages are fetched whole.
    QTest::newRow("row by row") << QStringLiteral("postgresql") << 1001 << 0;
}

void tst_PgPageReader::failedLaterPage()
{
    QFETCH(int, limit);
    QFETCH(int, furtherConnections);
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QSqlDatabase db = session.database();
    QVERIFY(SchemaTest::exec(db, QStringLiteral("create table t (id integer primary key)")));
    // Exactly one full page of valid ids, so the bad id added below is alone on the second page.
    // With a limit of 3 the pages are 1, 2, 3 and then x.
    QVERIFY(SchemaTest::exec(db, QStringLiteral("insert into t select i from generate_series(1, %1) i").arg(limit)));
    QVERIFY(fillTemp(db, QStringLiteral("t")));
    // Sorted after every number: the second page, whose ids the row statement cannot take.
    QVERIFY(SchemaTest::exec(db, QStringLiteral("insert into quv_temp values ('x', 't')")));
    std::unique_ptr<PgPageReader> reader = PgPageReader::create(db, QStringLiteral("\"t\""), {QStringLiteral("\"id\"")});
    QVERIFY(reader);
    Reading read;
    QVERIFY(startReading(&read, reader.get(), db, furtherConnections));
    QVERIFY(SchemaTest::exec(db, QStringLiteral("set plan_cache_mode = force_custom_plan")));
    int rows = 0;
    // One more row is announced than t holds, so that the reader goes on to the second page.
    QCOMPARE(read(limit, limit + 1, [&](const QVariantList &) { return ++rows > 0; }), PgPageReader::Failed);
    QCOMPARE(rows, limit);
    // The server's complaint about x names the type integer. With further connections the error
    // arises on one of those, yet it must still be found in the reader.
    QVERIFY2(reader->error().contains(QLatin1String("integer")), qPrintable(reader->error()));
    QSqlQuery after(db);
    QVERIFY2(after.exec(QStringLiteral("select count(*) from quv_temp")) && after.next(), qPrintable(after.lastError().text()));
    QVERIFY(db.isOpen());
    // The setting must be restored on the failing path too.
    QCOMPARE(setting(db, QStringLiteral("plan_cache_mode")), QStringLiteral("force_custom_plan"));
}

// A core application is enough here, so the test runs without a display.
QTEST_GUILESS_MAIN(tst_PgPageReader)
#include "tst_pgpagereader.moc"
