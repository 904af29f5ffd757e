#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databaseentry.h"
#include "dbfixture.h"
#include "testrow.h"

#include <QSqlQuery>
#include <QtTest>

#include <time.h>

// Row operations on a real database of each engine.
class tst_Entry : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void roundTrip_data();
    void roundTrip();
    void findForms_data() { QuvTest::addEngineRows(); }
    void findForms();
    void updateForms_data() { QuvTest::addEngineRows(); }
    void updateForms();
    void removeForms_data() { QuvTest::addEngineRows(); }
    void removeForms();
    void refusedCalls_data();
    void refusedCalls();
    void failureIsExplained_data() { QuvTest::addEngineRows(); }
    void failureIsExplained();
    void newestRows_data() { QuvTest::addEngineRows(); }
    void newestRows();

private:
    // Opens the fixture's database and creates test_rows in it.
    QSqlDatabase openWithTable(QuvTest::DbFixture &fixture);
    QStringList ids(const QList<QVariantMap> &rows);
};

void tst_Entry::initTestCase()
{
    // Local times must survive the round trip in a zone other than UTC.
    qputenv("TZ", "America/New_York");
    tzset();
}

QSqlDatabase tst_Entry::openWithTable(QuvTest::DbFixture &fixture)
{
    bool ok = false;
    QSqlDatabase db = Database::open(fixture.url(), &ok);
    if (!ok) {
        qWarning() << "open failed:" << Database::lastError();
        return db;
    }
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(db.driverName());
    if (!driver || !driver->updateTable(db, testRowsTable()))
        qWarning() << "table not created:" << (driver ? driver->lastError().text() : QString());
    return db;
}

QStringList tst_Entry::ids(const QList<QVariantMap> &rows)
{
    QStringList list;
    for (const QVariantMap &r : rows)
        list << r.value(QStringLiteral("id")).toString();
    return list;
}

void tst_Entry::roundTrip_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QDateTime>("created");
    const QDateTime local(QDate(2023, 7, 14), QTime(13, 45, 12, 345));
    const QDateTime utc(QDate(2023, 1, 14), QTime(3, 5, 2, 9), Qt::UTC);
    QByteArray allBytes;
    for (int i = 1; i < 256; ++i)
        allBytes.append(char(i));
    QByteArray withNul("a\0b\0\0c", 6);
    const QString quotes = QStringLiteral("O'Brien said \"hi\"; '); drop table test_rows; -- \\ %_ ?");
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QString e = QLatin1String(engine);
        QTest::addRow("%s quotes", engine) << e << quotes << QByteArray("plain") << local;
        QTest::addRow("%s binary", engine) << e << QStringLiteral("bin") << allBytes << local;
        QTest::addRow("%s nul bytes", engine) << e << QStringLiteral("nul") << withNul << local;
        QTest::addRow("%s unicode", engine) << e << QStringLiteral("Zürich – 東京 – ☃") << QByteArray() << local;
        QTest::addRow("%s empty", engine) << e << QString() << QByteArray() << local;
        // A time given in UTC is stored as the same moment in local clock time.
        QTest::addRow("%s utc time", engine) << e << QStringLiteral("utc") << QByteArray() << utc;
    }
}

void tst_Entry::roundTrip()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, name);
    QFETCH(QByteArray, data);
    QFETCH(QDateTime, created);
    QSqlDatabase db = openWithTable(fixture);
    QVERIFY(db.isOpen());

    const TestRow row = TestRow::make(QStringLiteral("k'1"), name, -42, data, created);
    QVERIFY2(DatabaseEntry::addEntry(db, &row), qPrintable(DatabaseEntry::lastError()));

    TestRow back;
    back.setProperty("id", QStringLiteral("k'1"));
    bool notFound = true;
    QVERIFY2(DatabaseEntry::findEntry(db, &back, QStringList{QStringLiteral("id")}, &notFound),
             qPrintable(DatabaseEntry::lastError()));
    QVERIFY(!notFound);
    QCOMPARE(back.name(), name);
    QCOMPARE(back.amount(), -42);
    QCOMPARE(back.data(), data);
    QCOMPARE(back.created(), created);
    QCOMPARE(back.created().timeSpec(), Qt::LocalTime);
    QCOMPARE(back.state(), int(CObjectLight::Unchanged));

    // The map form gives the values in their column types on both engines.
    bool ok = false;
    const QList<QVariantMap> rows = DatabaseEntry::findEntries(db, QStringLiteral("test_rows"), QStringList(),
                                                               CCriteria(QStringLiteral("name"), CCriteria::Equal, name),
                                                               CSortOrder(), &ok);
    QVERIFY2(ok, qPrintable(DatabaseEntry::lastError()));
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value(QStringLiteral("amount")), QVariant(-42));
    QCOMPARE(rows.first().value(QStringLiteral("data")).toByteArray(), data);
    QCOMPARE(rows.first().value(QStringLiteral("created")), QVariant(created));
    Database::close(db);
}

void tst_Entry::findForms()
{
    QUV_TEST_DATABASE(fixture);
    QSqlDatabase db = openWithTable(fixture);
    QVERIFY(db.isOpen());
    const QVariantList amounts{5, 20, 10, 20};
    for (int i = 0; i < amounts.size(); ++i) {
        const TestRow r = TestRow::make(QStringLiteral("r%1").arg(i), i % 2 ? QStringLiteral("odd") : QStringLiteral("even"),
                                        amounts.at(i).toInt());
        QVERIFY2(DatabaseEntry::addEntry(db, &r), qPrintable(DatabaseEntry::lastError()));
    }

    // Table form into a row list, with condition and order.
    TestRowList list;
    const CSortOrder byAmount{{QStringLiteral("amount"), Qt::DescendingOrder}, {QStringLiteral("id"), Qt::AscendingOrder}};
    QVERIFY2(DatabaseEntry::findEntries(db, QStringLiteral("test_rows"),
                                        CCriteria(QStringLiteral("amount"), CCriteria::GreaterOrEqual, 10), &list, byAmount),
             qPrintable(DatabaseEntry::lastError()));
    QCOMPARE(list.getCount(), 3);
    QCOMPARE(list.at(0).id(), QStringLiteral("r1"));
    QCOMPARE(list.at(1).id(), QStringLiteral("r3"));
    QCOMPARE(list.at(2).id(), QStringLiteral("r2"));

    // Filter form: the template row's key values select.
    TestRowList odd;
    const TestRow filter = TestRow::make(QString(), QStringLiteral("odd"), 0);
    QVERIFY(DatabaseEntry::findEntries(db, &filter, {QStringLiteral("name")}, &odd,
                                       {{QStringLiteral("id"), Qt::AscendingOrder}}));
    QCOMPARE(odd.getCount(), 2);
    QCOMPARE(odd.at(0).id(), QStringLiteral("r1"));

    // Map form with a column list, an IN list and an AND.
    bool ok = false;
    const QList<QVariantMap> rows = DatabaseEntry::findEntries(
        db, QStringLiteral("test_rows"), {QStringLiteral("id"), QStringLiteral("amount")},
        CCriteria::allOf({CCriteria(QStringLiteral("id"), CCriteria::In, QVariantList{QStringLiteral("r0"), QStringLiteral("r2"), QStringLiteral("r3")}),
                          CCriteria(QStringLiteral("amount"), CCriteria::Less, 20)}),
        {{QStringLiteral("id"), Qt::AscendingOrder}}, &ok);
    QVERIFY2(ok, qPrintable(DatabaseEntry::lastError()));
    QCOMPARE(ids(rows), QStringList({QStringLiteral("r0"), QStringLiteral("r2")}));
    QCOMPARE(rows.first().keys(), QStringList({QStringLiteral("amount"), QStringLiteral("id")}));

    // Nothing found is no failure of the statement, but findEntry says so.
    TestRow none;
    bool failed = false;
    QVERIFY(!DatabaseEntry::findEntry(db, &none, CCriteria(QStringLiteral("id"), CCriteria::Equal, QStringLiteral("zz")), &failed));
    QVERIFY(failed);
    Database::close(db);
}

void tst_Entry::updateForms()
{
    QUV_TEST_DATABASE(fixture);
    QSqlDatabase db = openWithTable(fixture);
    QVERIFY(db.isOpen());
    for (const char *id : {"a", "b"}) {
        const TestRow r = TestRow::make(QLatin1String(id), QStringLiteral("old"), 1);
        QVERIFY(DatabaseEntry::addEntry(db, &r));
    }

    // Row form: every non-key column from the row.
    TestRow a = TestRow::make(QStringLiteral("a"), QStringLiteral("new"), 7, QByteArray("x"));
    bool updated = false;
    QVERIFY2(DatabaseEntry::updateEntry(db, &a, {QStringLiteral("id")}, QStringList(), &updated),
             qPrintable(DatabaseEntry::lastError()));
    QVERIFY(updated);

    // Map form: only the listed columns change.
    const QVariantMap values{{QStringLiteral("id"), QStringLiteral("b")}, {QStringLiteral("name"), QStringLiteral("map")},
                             {QStringLiteral("amount"), 99}};
    QVERIFY(DatabaseEntry::updateEntry(db, QStringLiteral("test_rows"), values, {QStringLiteral("id")},
                                       {QStringLiteral("name")}, &updated));
    QVERIFY(updated);

    // A key that matches nothing: the statement succeeds, nothing was updated.
    const QVariantMap missing{{QStringLiteral("id"), QStringLiteral("zz")}, {QStringLiteral("name"), QStringLiteral("x")}};
    QVERIFY(DatabaseEntry::updateEntry(db, QStringLiteral("test_rows"), missing, {QStringLiteral("id")},
                                       QStringList(), &updated));
    QVERIFY(!updated);

    const QList<QVariantMap> rows = DatabaseEntry::findEntries(db, QStringLiteral("test_rows"), QStringList(), CCriteria(),
                                                               {{QStringLiteral("id"), Qt::AscendingOrder}});
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows.at(0).value(QStringLiteral("name")).toString(), QStringLiteral("new"));
    QCOMPARE(rows.at(0).value(QStringLiteral("amount")).toInt(), 7);
    QCOMPARE(rows.at(1).value(QStringLiteral("name")).toString(), QStringLiteral("map"));
    QCOMPARE(rows.at(1).value(QStringLiteral("amount")).toInt(), 1);
    Database::close(db);
}

void tst_Entry::removeForms()
{
    QUV_TEST_DATABASE(fixture);
    QSqlDatabase db = openWithTable(fixture);
    QVERIFY(db.isOpen());
    for (int i = 0; i < 5; ++i) {
        const TestRow r = TestRow::make(QStringLiteral("r%1").arg(i), QStringLiteral("n"), i);
        QVERIFY(DatabaseEntry::addEntry(db, &r));
    }
    const TestRow r0 = TestRow::make(QStringLiteral("r0"), QString(), 0);
    int count = -1;
    QVERIFY(DatabaseEntry::removeEntry(db, &r0, {QStringLiteral("id")}, &count));
    QCOMPARE(count, 1);
    QVERIFY(DatabaseEntry::removeEntries(db, QStringLiteral("test_rows"),
                                         CCriteria(QStringLiteral("amount"), CCriteria::Between, 2, 3), &count));
    QCOMPARE(count, 2);
    const QList<QVariantMap> rows = DatabaseEntry::findEntries(db, QStringLiteral("test_rows"), {QStringLiteral("id")},
                                                               CCriteria(), {{QStringLiteral("id"), Qt::AscendingOrder}});
    QCOMPARE(ids(rows), QStringList({QStringLiteral("r1"), QStringLiteral("r4")}));
    Database::close(db);
}

// Calls the layer refuses before any statement runs; the table and its rows stay as they were.
void tst_Entry::refusedCalls_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("call");
    QTest::addColumn<QString>("expected");
    const struct { int call; const char *tag; const char *expected; } calls[] = {
        {0, "table name with statement", "invalid table name"},
        {1, "column name with comment", "invalid column name"},
        {2, "update without keys", "no key columns"},
        {3, "remove without keys", "no key columns"},
        {4, "order by expression", "invalid order column"},
        {5, "raw condition with too few values", "values for its marks"},
        {6, "closed connection", "not open"},
        {7, "system catalogue", "invalid table name"},
    };
    for (const char *engine : {"sqlite", "postgresql"}) {
        for (const auto &c : calls)
            QTest::addRow("%s %s", engine, c.tag) << QString::fromLatin1(engine) << c.call << QString::fromLatin1(c.expected);
    }
}

void tst_Entry::refusedCalls()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(int, call);
    QFETCH(QString, expected);
    QSqlDatabase db = openWithTable(fixture);
    QVERIFY(db.isOpen());
    const TestRow row = TestRow::make(QStringLiteral("keep"), QStringLiteral("n"), 1);
    QVERIFY(DatabaseEntry::addEntry(db, &row));

    bool result = true;
    switch (call) {
    case 0:
        result = DatabaseEntry::removeEntries(db, QStringLiteral("test_rows; drop table test_rows"), CCriteria());
        break;
    case 1:
        result = DatabaseEntry::addEntry(db, QStringLiteral("test_rows"),
                                         {{QStringLiteral("id"), QStringLiteral("x")}, {QStringLiteral("name--"), 1}});
        break;
    case 2:
        result = DatabaseEntry::updateEntry(db, &row, QStringList());
        break;
    case 3:
        result = DatabaseEntry::removeEntry(db, &row, QStringList());
        break;
    case 4: {
        TestRowList list;
        result = DatabaseEntry::findEntries(db, QStringLiteral("test_rows"), CCriteria(), &list,
                                            {{QStringLiteral("1; delete from test_rows"), Qt::AscendingOrder}});
        break;
    }
    case 5:
        result = DatabaseEntry::removeEntries(db, QStringLiteral("test_rows"),
                                              CCriteria::raw(QStringLiteral("id = ? or name = ?"), {QStringLiteral("x")}));
        break;
    case 7: {
        // Qualified names would reach the catalogue of either engine.
        const bool sqlite = fixture.engine() == QLatin1String("sqlite");
        const QList<QVariantMap> found = DatabaseEntry::findEntries(
            db, sqlite ? QStringLiteral("main.sqlite_master") : QStringLiteral("pg_catalog.pg_authid"),
            {sqlite ? QStringLiteral("name") : QStringLiteral("rolname")});
        result = !found.isEmpty();
        break;
    }
    case 6: {
        QSqlDatabase closed = db;
        closed.close();
        result = DatabaseEntry::addEntry(closed, &row);
        QVERIFY(closed.open());
        break;
    }
    }
    QVERIFY(!result);
    QVERIFY2(DatabaseEntry::lastError().contains(expected), qPrintable(DatabaseEntry::lastError()));

    const QList<QVariantMap> rows = DatabaseEntry::findEntries(db, QStringLiteral("test_rows"), {QStringLiteral("id")});
    QCOMPARE(ids(rows), QStringList{QStringLiteral("keep")});
    Database::close(db);
}

void tst_Entry::failureIsExplained()
{
    QUV_TEST_DATABASE(fixture);
    QSqlDatabase db = openWithTable(fixture);
    QVERIFY(db.isOpen());
    const TestRow row = TestRow::make(QStringLiteral("dup"), QStringLiteral("n"), 1);
    QVERIFY(DatabaseEntry::addEntry(db, &row));
    QVERIFY(!DatabaseEntry::addEntry(db, &row));
    QVERIFY(!DatabaseEntry::lastError().isEmpty());
    QVERIFY2(DatabaseEntry::lastQuery().startsWith(QLatin1String("insert into \"test_rows\"")),
             qPrintable(DatabaseEntry::lastQuery()));

    // The failed statement is prepared afresh and works for the next row.
    const TestRow other = TestRow::make(QStringLiteral("other"), QStringLiteral("n"), 2);
    QVERIFY2(DatabaseEntry::addEntry(db, &other), qPrintable(DatabaseEntry::lastError()));

    // A connection closed and opened again underneath the layer: its kept statements are gone,
    // and the next insert must still work.
    QSqlDatabase same = db;
    same.close();
    QVERIFY(same.open());
    const TestRow third = TestRow::make(QStringLiteral("third"), QStringLiteral("n"), 3);
    QVERIFY2(DatabaseEntry::addEntry(db, &third), qPrintable(DatabaseEntry::lastError()));
    QCOMPARE(DatabaseEntry::findEntries(db, QStringLiteral("test_rows"), {QStringLiteral("id")}).size(), 3);

    QVERIFY(!DatabaseEntry::removeEntries(db, QStringLiteral("no_such_table"), CCriteria()));
    QVERIFY(DatabaseEntry::lastQuery().contains(QLatin1String("no_such_table")));
    Database::close(db);
}

// Statement 6 with the from-clause the service's clean-up builds: the ids of the newest rows.
void tst_Entry::newestRows()
{
    QUV_TEST_DATABASE(fixture);
    QSqlDatabase db = openWithTable(fixture);
    QVERIFY(db.isOpen());
    const QDateTime base(QDate(2024, 1, 1), QTime(0, 0));
    const int offsets[] = {5, 1, 9, 3, 7, 2};
    for (int i = 0; i < 6; ++i) {
        const TestRow r = TestRow::make(QStringLiteral("id%1").arg(i), QString(), 0, QByteArray(), base.addDays(offsets[i]));
        QVERIFY(DatabaseEntry::addEntry(db, &r));
    }
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(db.driverName());
    QVERIFY(driver->hasFeature(DatabaseDriver::NewestRowsSelect));
    const QString sql = driver->sqlText(DatabaseDriver::LimitedSelectText,
                                        QVariantList{QStringLiteral("id"), QStringLiteral("test_rows order by created desc "), 3})
                            .toString();
    QSqlQuery q(db);
    QVERIFY2(q.exec(sql), qPrintable(q.lastError().text()));
    QStringList newest;
    while (q.next())
        newest << q.value(0).toString();
    q.finish();
    QCOMPARE(newest, QStringList({QStringLiteral("id2"), QStringLiteral("id4"), QStringLiteral("id0")}));
    QVERIFY(driver->sqlText(DatabaseDriver::LimitedSelectText,
                            QVariantList{QStringLiteral("id; drop"), QStringLiteral("test_rows"), 3}).toString().isEmpty());
    Database::close(db);
}

QTEST_GUILESS_MAIN(tst_Entry)
#include "tst_entry.moc"
