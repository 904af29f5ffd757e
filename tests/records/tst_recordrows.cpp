/*
 * Stores one record of each of three kinds in a database table and reads it back, for the engines
 * the shared fixture offers as data rows. Each test describes its table column by column, lets a
 * helper open the connection and create the table, adds the record and compares it with what a
 * search returns. The first two read back into record lists; the third reads plain maps, to see a
 * column that the record itself does not write.
 */
#include "backupentry.h"
#include "cdocumentactiondetail.h"
#include "cnotificationlist.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databaseentry.h"
#include "databasefield.h"
#include "databasetable.h"
#include "dbfixture.h"

#include <QtTest>

// The records as rows of their tables, on each engine.
class TestRecordRows : public QObject
{
    Q_OBJECT
private slots:
    void notifications_data() { QuvTest::addEngineRows(); }
    void notifications();
    void backupEntries_data() { QuvTest::addEngineRows(); }
    void backupEntries();
    void actionDetails_data() { QuvTest::addEngineRows(); }
    void actionDetails();

private:
    QSqlDatabase open(QuvTest::DbFixture &fixture, const DatabaseTable &table);
};

// Returns the connection in all cases and reports trouble as warnings. The callers test isOpen(),
// which tells them about a failed open; a table that could not be created shows up here as a
// warning with the driver's error.
QSqlDatabase TestRecordRows::open(QuvTest::DbFixture &fixture, const DatabaseTable &table)
{
    bool ok = false;
    QSqlDatabase db = Database::open(fixture.url(), &ok);
    if (!ok) {
        qWarning() << "open failed:" << Database::lastError();
        return db;
    }
    // The driver is looked up by the name of the opened connection, so the table is created in the
    // dialect of the engine under test.
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(db.driverName());
    if (!driver || !driver->updateTable(db, table))
        qWarning() << "table not created:" << (driver ? driver->lastError().text() : QString());
    return db;
}

void TestRecordRows::notifications()
{
    QUV_TEST_DATABASE(fixture);
    DatabaseTable table(QStringLiteral("quv_notifications"));
    table.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 64, true));
    table.addDatabaseField(DatabaseField(QStringLiteral("docid"), QVariant::String, 64));
    table.addDatabaseField(DatabaseField(QStringLiteral("userid"), QVariant::String, 64));
    table.addDatabaseField(DatabaseField(QStringLiteral("notification_time"), QVariant::DateTime));
    table.addDatabaseField(DatabaseField(QStringLiteral("doc_type"), QVariant::String, 64));
    table.addDatabaseField(DatabaseField(QStringLiteral("message"), QVariant::ByteArray));
    table.addDatabaseField(DatabaseField(QStringLiteral("notification_type"), QVariant::Int));
    QSqlDatabase db = open(fixture, table);
    QVERIFY(db.isOpen());

    CNotification n;
    n.setId(QStringLiteral("n1"));
    // Both kinds of quotes are in the value, to show that it reaches the column unchanged however
    // the statement is built.
    n.setDocId(QStringLiteral("it's \"quoted\""));
    n.setUserId(QStringLiteral("u1"));
    // Whole seconds, so the comparison does not depend on how finely an engine stores time.
    n.setNotificationTime(QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9), Qt::UTC));
    n.setDocType(QStringLiteral("invoice"));
    // The literal has 11 characters, and length 12 takes in its closing zero byte as well. The
    // value thus holds control bytes, 0xff and a final zero, which a column handled as text could
    // change or cut.
    n.setMessage(QByteArray("\x01\x02 binary \xff", 12));
    n.setNotificationType(4);
    QVERIFY2(DatabaseEntry::addEntry(db, &n), qPrintable(DatabaseEntry::lastError()));

    CNotificationList list;
    // The default criteria set no condition, so the size check below also shows that the table
    // holds just the one row.
    QVERIFY2(DatabaseEntry::findEntries(db, n.tableName(), CCriteria(), &list), qPrintable(DatabaseEntry::lastError()));
    QCOMPARE(list.size(), 1);
    const CNotification read = list.first();
    // Walks the record's own property list instead of naming fields, so a property added there
    // later is compared without a change here.
    for (const QString &column : n.properties()) {
        // Kept in a local because property() is given a pointer into these bytes, which have to
        // live through both calls.
        const QByteArray name = column.toLatin1();
        QCOMPARE(read.property(name.constData()), n.property(name.constData()));
    }
}

void TestRecordRows::backupEntries()
{
    QUV_TEST_DATABASE(fixture);
    DatabaseTable table(QStringLiteral("quv_backup_log"));
    table.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::Int, 0, true));
    table.addDatabaseField(DatabaseField(QStringLiteral("action"), QVariant::Int));
    table.addDatabaseField(DatabaseField(QStringLiteral("status"), QVariant::Int));
    table.addDatabaseField(DatabaseField(QStringLiteral("action_date"), QVariant::DateTime));
    table.addDatabaseField(DatabaseField(QStringLiteral("filename"), QVariant::String, 255));
    table.addDatabaseField(DatabaseField(QStringLiteral("details"), QVariant::ByteArray));
    QSqlDatabase db = open(fixture, table);
    QVERIFY(db.isOpen());

    CBackupEntry entry;
    entry.setId(7);
    entry.setAction(CBackupEntry::FullBackup);
    entry.setActionDate(QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9), Qt::UTC));
    entry.setFileName(QStringLiteral("/backups/a&b.zip"));
    // serialize() is called after the other fields are filled, so the details are made from the
    // entry as it stands at this point. They are then compared as plain bytes after the read.
    entry.setDetails(entry.serialize());
    QVERIFY2(DatabaseEntry::addEntry(db, &entry), qPrintable(DatabaseEntry::lastError()));

    CBackupEntries list;
    QVERIFY(DatabaseEntry::findEntries(db, entry.tableName(), CCriteria(), &list));
    QCOMPARE(list.size(), 1);
    QCOMPARE(list.first().action(), CBackupEntry::FullBackup);
    QCOMPARE(list.first().fileName(), entry.fileName());
    QCOMPARE(list.first().details(), entry.details());
    QCOMPARE(list.first().actionDate(), entry.actionDate());
}

void TestRecordRows::actionDetails()
{
    QUV_TEST_DATABASE(fixture);
    DatabaseTable table(QStringLiteral("quv_audit_log_details"));
    table.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 32, true));
    table.addDatabaseField(DatabaseField(QStringLiteral("action_id"), QVariant::String, 32));
    table.addDatabaseField(DatabaseField(QStringLiteral("detail_id"), QVariant::String, 255));
    table.addDatabaseField(DatabaseField(QStringLiteral("detail_name"), QVariant::String, 255));
    table.addDatabaseField(DatabaseField(QStringLiteral("detail_data"), QVariant::ByteArray));
    table.addDatabaseField(DatabaseField(QStringLiteral("is_context"), QVariant::Bool));
    QSqlDatabase db = open(fixture, table);
    QVERIFY(db.isOpen());

    CDocumentActionDetail detail(QStringLiteral("FROM"), QStringLiteral("from"));
    detail.setId(QStringLiteral("d1"));
    detail.setActionId(QStringLiteral("a1"));
    detail.setDetailData(QByteArray("{\"k\":\"it's\"}"));
    // Set to true so that the false read at the end can be told from a value that was stored.
    detail.setIsContext(true);
    // The column list leaves is_context out, so a whole-row write stores the column default.
    QVERIFY2(DatabaseEntry::addEntry(db, &detail), qPrintable(DatabaseEntry::lastError()));
    // This form of the search takes the column names and gives maps, which is how is_context can
    // be read although the record leaves it out.
    const QList<QVariantMap> rows =
        DatabaseEntry::findEntries(db, detail.tableName(), {"id", "detail_id", "detail_data", "is_context"});
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value("detail_id").toString(), QStringLiteral("FROM"));
    QCOMPARE(rows.first().value("detail_data").toByteArray(), detail.detailData());
    // toBool() gives false for a null value as well as for a stored false, so the check holds for
    // either column default.
    QVERIFY(!rows.first().value("is_context").toBool());
}

QTEST_GUILESS_MAIN(TestRecordRows)
#include "tst_recordrows.moc"
