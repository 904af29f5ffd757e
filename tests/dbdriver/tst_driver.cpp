#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databaseentry.h"
#include "dbfixture.h"
#include "testrow.h"

#include <QSqlQuery>
#include <QtTest>

// The dialects: statements both engines accept, reading definitions back, table upkeep.
class tst_Driver : public QObject
{
    Q_OBJECT
private slots:
    void fieldTypes_data();
    void fieldTypes();
    void updatePasses_data() { QuvTest::addEngineRows(); }
    void updatePasses();
    void refusedNames_data();
    void refusedNames();
    void streamRoundTrip();
    void damagedStream_data();
    void damagedStream();
    void lostConnection();
};

void tst_Driver::fieldTypes_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<DatabaseField>("field");
    QTest::addColumn<QVariant>("value");
    const struct { const char *tag; DatabaseField field; QVariant value; } rows[] = {
        {"int", DatabaseField(QStringLiteral("c"), QVariant::Int), QVariant(-7)},
        {"longlong", DatabaseField(QStringLiteral("c"), QVariant::LongLong), QVariant(qlonglong(1) << 40)},
        {"double", DatabaseField(QStringLiteral("c"), QVariant::Double), QVariant(2.5)},
        {"string 255", DatabaseField(QStringLiteral("c"), QVariant::String, 255), QVariant(QStringLiteral("abc"))},
        {"string 4000", DatabaseField(QStringLiteral("c"), QVariant::String, 4000), QVariant(QString(4000, QLatin1Char('x')))},
        {"string unbounded", DatabaseField(QStringLiteral("c"), QVariant::String, 0), QVariant(QString(9000, QLatin1Char('y')))},
        {"bytearray", DatabaseField(QStringLiteral("c"), QVariant::ByteArray), QVariant(QByteArray("\x01\xff\x7f", 3))},
        {"datetime", DatabaseField(QStringLiteral("c"), QVariant::DateTime), QVariant(QDateTime(QDate(2020, 2, 29), QTime(23, 59, 58, 7)))},
        {"date", DatabaseField(QStringLiteral("c"), QVariant::Date), QVariant(QDate(1999, 12, 31))},
        {"bool", DatabaseField(QStringLiteral("c"), QVariant::Bool), QVariant(true)},
        {"not null unique", DatabaseField(QStringLiteral("c"), QVariant::Int, 0, false, true, false), QVariant(3)},
    };
    for (const char *engine : {"sqlite", "postgresql"}) {
        for (const auto &r : rows)
            QTest::addRow("%s %s", engine, r.tag) << QString::fromLatin1(engine) << r.field << r.value;
    }
}

void tst_Driver::fieldTypes()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(DatabaseField, field);
    QFETCH(QVariant, value);
    bool ok = false;
    QSqlDatabase db = Database::open(fixture.url(), &ok);
    QVERIFY(ok);
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(db.driverName());
    QVERIFY(driver);

    DatabaseTable table(QStringLiteral("typed"));
    table.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true));
    table.addDatabaseField(field);
    table.addDatabaseIndex(DatabaseIndex(QStringLiteral("typed_c_idx"), QStringLiteral("c")));
    QVERIFY2(driver->updateTable(db, table), qPrintable(driver->lastError().text()));

    // What the database holds reads back as the definition (a key column is never nullable).
    DatabaseTable expected = table;
    expected.removeField(QStringLiteral("id"));
    expected.removeField(QStringLiteral("c"));
    DatabaseField key(QStringLiteral("id"), QVariant::String, 40, true, false, false);
    expected.addDatabaseField(key);
    expected.addDatabaseField(field);
    const DatabaseTable actual = driver->readTableDefinition(db, QStringLiteral("typed"));
    QCOMPARE(actual.tableName(), expected.tableName());
    QCOMPARE(actual.fields(), expected.fields());
    QCOMPARE(actual.indexes(), expected.indexes());

    QVERIFY2(DatabaseEntry::addEntry(db, QStringLiteral("typed"), {{QStringLiteral("id"), QStringLiteral("1")},
                                                                   {QStringLiteral("c"), value}}),
             qPrintable(DatabaseEntry::lastError()));
    const QList<QVariantMap> rows = DatabaseEntry::findEntries(db, QStringLiteral("typed"), {QStringLiteral("c")});
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value(QStringLiteral("c")), value);
    Database::close(db);
}

void tst_Driver::updatePasses()
{
    QUV_TEST_DATABASE(fixture);
    bool ok = false;
    QSqlDatabase db = Database::open(fixture.url(), &ok);
    QVERIFY(ok);
    QScopedPointer<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(db.driverName()));
    driver->setDatabase(db);
    QVERIFY(driver->updateTable(testRowsTable()));
    for (int i = 0; i < 3; ++i) {
        const TestRow r = TestRow::make(QStringLiteral("r%1").arg(i), QStringLiteral("n"), i);
        QVERIFY(DatabaseEntry::addEntry(db, &r));
    }

    // A table in line with its definition gets no statement at all.
    const QStringList before = fixture.schemaSnapshot();
    QVERIFY(!before.isEmpty());
    QVERIFY(driver->updateTable(testRowsTable()));
    QCOMPARE(fixture.schemaSnapshot(), before);

    // One more column (and index): added, filled, rows kept.
    DatabaseTable wider = testRowsTable();
    DatabaseField extra(QStringLiteral("extra"), QVariant::String, 50);
    extra.setInitValue(QStringLiteral("filled"));
    wider.addDatabaseField(extra);
    wider.addDatabaseIndex(DatabaseIndex(QStringLiteral("test_rows_extra_idx"), QStringLiteral("extra")));
    QVERIFY2(driver->updateTable(wider), qPrintable(driver->lastError().text()));
    const QList<QVariantMap> rows = DatabaseEntry::findEntries(db, QStringLiteral("test_rows"), {QStringLiteral("id"), QStringLiteral("amount"), QStringLiteral("extra")},
                                                               CCriteria(), {{QStringLiteral("id"), Qt::AscendingOrder}});
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows.at(2).value(QStringLiteral("amount")).toInt(), 2);
    QCOMPARE(rows.at(2).value(QStringLiteral("extra")).toString(), QStringLiteral("filled"));
    QCOMPARE(driver->readTableDefinition(db, QStringLiteral("test_rows")).fieldCount(), 6);
    QVERIFY(driver->tableIndexes(db, QStringLiteral("test_rows")).contains(QStringLiteral("test_rows_extra_idx")));
    const QStringList after = fixture.schemaSnapshot();
    QVERIFY(driver->updateTable(wider));
    QCOMPARE(fixture.schemaSnapshot(), after);

    QVERIFY(driver->readTableDefinition(db, QStringLiteral("no_such_table")).tableName().isEmpty());
    driver.reset();
    Database::close(db);
}

// Names that are not plain identifiers never reach a statement, in either dialect.
void tst_Driver::refusedNames_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("column");
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QString e = QString::fromLatin1(engine);
        QTest::addRow("%s table with quote", engine) << e << QStringLiteral("t\" ; drop table x; --") << QStringLiteral("c");
        QTest::addRow("%s column with space", engine) << e << QStringLiteral("t") << QStringLiteral("c d");
        QTest::addRow("%s leading digit", engine) << e << QStringLiteral("1t") << QStringLiteral("c");
        QTest::addRow("%s empty column", engine) << e << QStringLiteral("t") << QString();
        QTest::addRow("%s non-ascii", engine) << e << QStringLiteral("t") << QStringLiteral("spalte_ä");
        // A table of another schema is no table of the row layer's.
        QTest::addRow("%s schema-qualified table", engine) << e << QStringLiteral("pg_catalog.pg_authid") << QStringLiteral("c");
    }
}

void tst_Driver::refusedNames()
{
    QFETCH(QString, engine);
    QFETCH(QString, table);
    QFETCH(QString, column);
    QScopedPointer<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(engine));
    QVERIFY(driver);
    DatabaseTable t(table);
    t.addDatabaseField(DatabaseField(column, QVariant::Int));
    const DatabaseField f(column, QVariant::Int);
    QVERIFY(driver->createTableQuery(t).isEmpty());
    QVERIFY(!driver->lastError().text().isEmpty());
    QVERIFY(driver->addColumnQuery(table, f).isEmpty());
    QVERIFY(driver->dropColumnQuery(table, column).isEmpty());
    QVERIFY(driver->addIndexQueries(t, DatabaseIndex(QStringLiteral("i"), column)).isEmpty());
    QVERIFY(driver->sqlText(DatabaseDriver::ColumnLengthQuery, QStringList{table, column}).toString().isEmpty());
}

void tst_Driver::streamRoundTrip()
{
    DatabaseTable t = testRowsTable();
    DatabaseTable expected = t;
    DatabaseField seq(QStringLiteral("n"), QVariant::LongLong, 0, false, true, false, false, true, true);
    seq.setSequence(QStringLiteral("n_seq"));
    seq.setInitValue(5);
    expected.addDatabaseField(seq);
    // An init expression is not taken from a stream; the init value stays.
    seq.setInitField(QStringLiteral("0"));
    t.addDatabaseField(seq);
    DatabaseIndex multi(QStringLiteral("multi_idx"), QStringLiteral("name"), DatabaseIndex::Unique, {QStringLiteral("amount")});
    multi.setTableSpace(QStringLiteral("fast"));
    t.addDatabaseIndex(multi);
    expected.addDatabaseIndex(multi);
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << t << QStringLiteral("after");
    }
    QDataStream in(bytes);
    DatabaseTable back;
    QString after;
    in >> back >> after;
    QCOMPARE(in.status(), QDataStream::Ok);
    QCOMPARE(back, expected);
    QCOMPARE(after, QStringLiteral("after"));
}

void tst_Driver::damagedStream_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QByteArray good;
    {
        QDataStream out(&good, QIODevice::WriteOnly);
        out << testRowsTable();
    }
    QTest::newRow("truncated") << good.left(good.size() / 2);
    QByteArray magic = good;
    magic[0] = 'X';
    QTest::newRow("wrong magic") << magic;
    QByteArray huge = good.left(6);
    {
        QDataStream out(&huge, QIODevice::Append);
        out << QStringLiteral("t") << qint32(0x7fffffff);
    }
    QTest::newRow("huge count") << huge;
    QTest::newRow("empty") << QByteArray();
}

void tst_Driver::damagedStream()
{
    QFETCH(QByteArray, bytes);
    QDataStream in(bytes);
    DatabaseTable t = testRowsTable();
    in >> t;
    QVERIFY(in.status() != QDataStream::Ok);
    QVERIFY(t.tableName().isEmpty());
    QCOMPARE(t.fieldCount(), 0);
}

// A server connection that the server ended is judged lost and closed, so that the owner's
// connection check opens it again.
void tst_Driver::lostConnection()
{
    QuvTest::DbFixture fixture(QStringLiteral("postgresql"));
    if (!fixture.skipReason().isEmpty())
        QSKIP(qPrintable(fixture.skipReason()));
    QVERIFY2(fixture.isReady(), qPrintable(fixture.error()));
    bool ok = false;
    QSqlDatabase db = Database::open(fixture.url(), &ok);
    QVERIFY(ok);
    QSqlQuery pidQuery(db);
    QVERIFY(pidQuery.exec(QStringLiteral("select pg_backend_pid()")) && pidQuery.next());
    const int pid = pidQuery.value(0).toInt();
    pidQuery.finish();
    QSqlDatabase other = fixture.checkConnection();
    QSqlQuery kill(other);
    QVERIFY(kill.exec(QStringLiteral("select pg_terminate_backend(%1)").arg(pid)));

    QVERIFY(!DatabaseEntry::removeEntries(db, QStringLiteral("anything"), CCriteria()));
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(db.driverName());
    QCOMPARE(driver->errorVerdict(DatabaseEntry::lastError()), int(DatabaseDriver::ConnectionLost));
    QVERIFY(!db.isOpen());
    QCOMPARE(driver->errorVerdict(QStringLiteral("ERROR: relation \"x\" does not exist")), int(DatabaseDriver::OtherError));
    Database::close(db);
}

QTEST_GUILESS_MAIN(tst_Driver)
#include "tst_driver.moc"
