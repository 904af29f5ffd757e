// The clean-up statements of the service base on both engines, and the wait of the log-file
// change for a given moment.
#include "quvservicebase.h"

#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databaseentry.h"
#include "dbfixture.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

namespace {

using Rule = QUVServiceBase::DatabaseDeleteParams;

// Has what both kinds of rule need: "started" is the time they go by, while "service" and "kind"
// let an age rule be narrowed to one service or by a condition.
DatabaseTable historyTable()
{
    DatabaseTable table(QStringLiteral("quv_test_history"));
    table.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true));
    table.addDatabaseField(DatabaseField(QStringLiteral("service"), QVariant::String, 40));
    table.addDatabaseField(DatabaseField(QStringLiteral("started"), QVariant::DateTime));
    table.addDatabaseField(DatabaseField(QStringLiteral("kind"), QVariant::Int));
    return table;
}

// `count` rows "r0000001".. whose times grow with their number, written set-wise so that even
// a hundred thousand rows take a moment.
bool fillHistory(QSqlDatabase db, const QString &engine, int count)
{
    // The recursive SQLite query begins with 1 before it tests the limit, so it would write one
    // row even for a count of 0.
    if (count == 0)
        return true;
    QSqlQuery query(db);
    // Row n is dated n seconds after 2024-01-01 00:00, so the order of ids is the order of age.
    // SQLite keeps these times as text, and their fixed width makes text order equal time order.
    // The zero-padded ids, such as r0000051, sort by number for the same reason.
    const QString sql = engine == QLatin1String("sqlite")
        ? QStringLiteral("with recursive g(n) as (select 1 union all select n + 1 from g where n < %1) "
                         "insert into quv_test_history (id, service, started, kind) "
                         "select printf('r%07d', n), 's', strftime('%Y-%m-%dT%H:%M:%S.000', '2024-01-01', '+' || n || ' seconds'), 0 from g")
        : QStringLiteral("insert into quv_test_history (id, service, started, kind) "
                         "select 'r' || lpad(n::text, 7, '0'), 's', timestamp '2024-01-01' + n * interval '1 second', 0 "
                         "from generate_series(1, %1) n");
    // arg() replaces only the lowest-numbered marker, here %1, and so leaves the "%07d" of printf
    // alone. A second arg() on this text would take "%07" for a marker.
    if (!query.exec(sql.arg(count))) {
        qWarning() << query.lastError().text();
        return false;
    }
    return true;
}

// The service's own way in: a layer connection with the history table made by the dialect.
void openWithHistory(const QuvTest::DbFixture &fixture, QSqlDatabase *db, DatabaseDriver **driver)
{
    // A failed QVERIFY in here leaves only this helper, not the test that called it. Callers must
    // therefore look at QTest::currentTestFailed() before they use the connection or the driver.
    bool ok = false;
    *db = Database::open(fixture.url(), &ok);
    QVERIFY2(ok, qPrintable(Database::lastError()));
    *driver = DatabaseDriverFactory::driverByName(fixture.engine());
    QVERIFY((*driver)->updateTable(*db, historyTable()));
}

// Sorted, so that the result can be compared with a list and its first entry is the oldest row of
// fillHistory(). The query runs in its constructor; if it fails, the list is empty.
QStringList ids(QSqlDatabase db)
{
    QStringList list;
    QSqlQuery query(QStringLiteral("select id from quv_test_history order by id"), db);
    while (query.next())
        list << query.value(0).toString();
    return list;
}

} // namespace

// Calls the static functions of the service base directly, without a running service. The deleting
// ones take a connection, its driver and a rule, and return the number of rows removed or a
// negative number on failure. The tests compare that number with the rows really left, so a wrong
// count and a wrong choice of rows both show.
class tst_Cleanup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void ageRule_data();
    void ageRule();
    void countRule_data();
    void countRule();
    void namesChecked_data() { QuvTest::addEngineRows(); }
    void namesChecked();
    void logResetInterval_data();
    void logResetInterval();
};

void tst_Cleanup::ageRule_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QStringList>("kept");
    const QStringList all{QStringLiteral("a-before"), QStringLiteral("b-midnight"), QStringLiteral("c-other"),
                          QStringLiteral("d-kind2"), QStringLiteral("e-other-kind3")};
    for (const QString engine : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        // No service and no condition: everything before the limit goes, whoever it belongs to.
        // Only b-midnight stays, being dated exactly at the limit, which itself is kept.
        QTest::newRow(qPrintable(engine + QStringLiteral(" every service"))) << engine << QString() << QString()
            << QStringList{QStringLiteral("b-midnight")};
        // Limited to "mine", the rule removes a-before and d-kind2; the old rows of "theirs" stay.
        QTest::newRow(qPrintable(engine + QStringLiteral(" one service"))) << engine << QStringLiteral("mine") << QString()
            << QStringList{QStringLiteral("b-midnight"), QStringLiteral("c-other"), QStringLiteral("e-other-kind3")};
        // Without parentheses the "or" would take the other service's old row of kind 3 too.
        QTest::newRow(qPrintable(engine + QStringLiteral(" condition with or"))) << engine << QStringLiteral("mine")
            << QStringLiteral("kind = 1 or kind = 3")
            << QStringList{QStringLiteral("b-midnight"), QStringLiteral("c-other"), QStringLiteral("d-kind2"),
                           QStringLiteral("e-other-kind3")};
    }
}

// A rule of 7 days run on 10 May deletes what is dated before 3 May 00:00 local time.
void tst_Cleanup::ageRule()
{
    QFETCH(QString, service);
    QFETCH(QString, condition);
    QFETCH(QStringList, kept);
    QUV_TEST_DATABASE(fixture);
    QSqlDatabase db;
    DatabaseDriver *driver = nullptr;
    openWithHistory(fixture, &db, &driver);
    // The helper's failed check has not ended this test, and db and driver may be unusable.
    if (QTest::currentTestFailed())
        return;
    // The rows lie around this moment: one a second before it, one exactly on it and three others
    // three days earlier, on 30 April.
    const QDateTime limit(QDate(2024, 5, 3), QTime(0, 0));
    const struct { const char *id; const char *service; QDateTime started; int kind; } rows[] = {
        {"a-before", "mine", limit.addMSecs(-1000), 1},
        {"b-midnight", "mine", limit, 1},
        {"c-other", "theirs", limit.addDays(-3), 1},
        {"d-kind2", "mine", limit.addDays(-3), 2},
        {"e-other-kind3", "theirs", limit.addDays(-3), 3},
    };
    for (const auto &r : rows)
        QVERIFY(DatabaseEntry::addEntry(db, QStringLiteral("quv_test_history"),
                                        {{QStringLiteral("id"), QString::fromLatin1(r.id)},
                                         {QStringLiteral("service"), QString::fromLatin1(r.service)},
                                         {QStringLiteral("started"), r.started}, {QStringLiteral("kind"), r.kind}}));

    // The third value means days for deleteRowsByAge() and a number of rows to keep for
    // deleteRowsByCount().
    const Rule rule{QStringLiteral("quv_test_history"), QStringLiteral("started"), 7, service, condition};
    QString error;
    const int removed = QUVServiceBase::deleteRowsByAge(db, driver, rule, QDateTime(QDate(2024, 5, 10), QTime(0, 0)), &error);
    QVERIFY2(removed >= 0, qPrintable(error));
    QCOMPARE(ids(db), kept);
    // Five rows were written, so the "one service" case, which keeps three, must report two.
    QCOMPARE(removed, 5 - kept.size());
    Database::close(db);
}

void tst_Cleanup::countRule_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("keep");
    for (const QString engine : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        QTest::newRow(qPrintable(engine + QStringLiteral(" fewer than kept"))) << engine << 80 << 100;
        // The 50 oldest go, and the first id left is r0000051.
        QTest::newRow(qPrintable(engine + QStringLiteral(" 150 keep 100"))) << engine << 150 << 100;
        QTest::newRow(qPrintable(engine + QStringLiteral(" empty table"))) << engine << 0 << 100;
        QTest::newRow(qPrintable(engine + QStringLiteral(" keep none"))) << engine << 20 << 0;
        // Must behave like 0 and delete nothing; taken as plain arithmetic, 20 - -5 would ask for
        // 25 rows to be deleted.
        QTest::newRow(qPrintable(engine + QStringLiteral(" keep a negative count"))) << engine << 20 << -5;
        // Only ten rows go here, but the number to keep is large, which a statement listing the
        // kept rows one by one would feel.
        QTest::newRow(qPrintable(engine + QStringLiteral(" keep a hundred thousand"))) << engine << 100010 << 100000;
    }
}

void tst_Cleanup::countRule()
{
    QFETCH(int, rows);
    QFETCH(int, keep);
    QUV_TEST_DATABASE(fixture);
    QSqlDatabase db;
    DatabaseDriver *driver = nullptr;
    openWithHistory(fixture, &db, &driver);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(fillHistory(db, fixture.engine(), rows));

    const Rule rule{QStringLiteral("quv_test_history"), QStringLiteral("started"), keep, QString(), QString()};
    // A rule that keeps no row deletes nothing and says which rule it was.
    if (keep <= 0)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("quv_test_history \\(started\\) keeps -?\\d+ rows; nothing is deleted")));
    QString error;
    // For a keep of 0 or less the expected warning was announced beforehand. QTest fails the test
    // when an announced message does not come, so a silent refusal is caught too.
    const int removed = QUVServiceBase::deleteRowsByCount(db, driver, rule, &error);
    QVERIFY2(removed >= 0, qPrintable(error));
    // qMax covers tables smaller than the limit: 80 rows with 100 to keep give 0, not -20.
    const int expectedRemoved = keep <= 0 ? 0 : qMax(0, rows - keep);
    QCOMPARE(removed, expectedRemoved);
    const QStringList left = ids(db);
    QCOMPARE(left.size(), rows - expectedRemoved);
    // The newest stay: the oldest remaining row is the first one after the deleted ones.
    if (!left.isEmpty())
        QCOMPARE(left.first(), QStringLiteral("r%1").arg(expectedRemoved + 1, 7, 10, QLatin1Char('0')));
    Database::close(db);
}

// Table and column names reach the statement text; a name that is no plain identifier is refused
// and nothing is deleted.
void tst_Cleanup::namesChecked()
{
    QUV_TEST_DATABASE(fixture);
    QSqlDatabase db;
    DatabaseDriver *driver = nullptr;
    openWithHistory(fixture, &db, &driver);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(fillHistory(db, fixture.engine(), 10));
    const QDateTime reference = QDateTime::currentDateTime();
    // Put into a statement as it stands, this name would match every row and turn the rest of the
    // text into a comment.
    const Rule badTable{QStringLiteral("quv_test_history where 1=1 --"), QStringLiteral("started"), 0, QString(), QString()};
    const Rule badField{QStringLiteral("quv_test_history"), QStringLiteral("started or 1=1"), 0, QString(), QString()};
    QString error;
    // The ten rows date from the first seconds of 2024, so an age of 0 days would cover them all
    // if the statement ran.
    QCOMPARE(QUVServiceBase::deleteRowsByAge(db, driver, badTable, reference, &error), -1);
    QVERIFY(!error.isEmpty());
    // The error pointer may be left out; the result -1 alone tells of the refusal.
    QCOMPARE(QUVServiceBase::deleteRowsByAge(db, driver, badField, reference), -1);
    // A count rule with proper names and a keep of 0 returns 0, as countRule() shows, so -1 here
    // comes from the name.
    QCOMPARE(QUVServiceBase::deleteRowsByCount(db, driver, badTable), -1);
    QCOMPARE(QUVServiceBase::deleteRowsByCount(db, driver, badField), -1);
    QCOMPARE(ids(db).size(), 10);
    Database::close(db);
}

void tst_Cleanup::logResetInterval_data()
{
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<int>("period");
    QTest::addColumn<qint64>("msecs");
    const QDate day(2024, 5, 10);
    // One minute plus one second. The half second in the given moment does not change the result.
    QTest::newRow("one minute") << QDateTime(day, QTime(12, 0, 0, 500)) << 1 << qint64(61000);
    QTest::newRow("sixty minutes") << QDateTime(day, QTime(12, 0)) << 60 << qint64(3601000);
    // Period 0 means the next midnight: twelve hours are 43200000 ms, and one second more puts the
    // change just past it.
    QTest::newRow("midnight from noon") << QDateTime(day, QTime(12, 0)) << 0 << qint64(43201000);
    QTest::newRow("negative is midnight") << QDateTime(day, QTime(12, 0)) << -5 << qint64(43201000);
    // Midnight is one second away, which is too near: the result is that second, a full day of
    // 86400000 ms and the extra second.
    QTest::newRow("23:59:59 waits for the next midnight but one") << QDateTime(day, QTime(23, 59, 59)) << 0 << qint64(86402000);
    // Three seconds to midnight are enough; with the extra second that makes 4000.
    QTest::newRow("23:59:57 takes the coming midnight") << QDateTime(day, QTime(23, 59, 57)) << 0 << qint64(4000);
    // 40 days are 3456000000 ms, more than an int can hold, so the result is capped at INT_MAX
    // instead of wrapping round.
    QTest::newRow("period beyond a timer") << QDateTime(day, QTime(12, 0)) << 40 * 24 * 60 << qint64(INT_MAX);
}

void tst_Cleanup::logResetInterval()
{
    QFETCH(QDateTime, now);
    QFETCH(int, period);
    QFETCH(qint64, msecs);
    // The moment is passed in, so the cases near midnight can be checked without waiting and at
    // any time of day.
    QCOMPARE(QUVServiceBase::logResetInterval(now, period), msecs);
}

QTEST_GUILESS_MAIN(tst_Cleanup)
#include "tst_cleanup.moc"
