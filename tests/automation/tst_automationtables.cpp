// The definitions of the exchange tables: their columns, the search, and real tables made from
// them on both engines.
#include "automationfixture.h"
#include "databasefield.h"
#include "quvautomationtables.h"

#include <QSqlRecord>
#include <QtTest>

// Compares the table definitions of QUVAutomationTables with a written-out list, looks tables up
// by name and then creates them in a real database. The definitions come in a fixed order,
// documents exchange first and address book second, and the rows of definitions() rely on that
// index. create() runs once for each engine row and lets the database driver turn the definitions
// into tables, then checks columns and key by inserting.
class tst_AutomationTables : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void definitions_data();
    void definitions();
    void findTable_data();
    void findTable();
    void create_data() { QuvTest::addEngineRows(); }
    void create();
};

// Each column is written as in id:10:60, that is field name, field type number and maxLen. The
// pieces of the string literal are joined by the compiler, so each piece but the last has to end
// in a blank.
void tst_AutomationTables::definitions_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("columns");   // name:type:length, blank-separated
    QTest::addColumn<QString>("key");
    QTest::newRow("documents exchange") << 0 << "quv_documents_exchange"
        << "id:10:60 status:2:0 wrapper_type:10:60 document_type:10:60 content_type:10:60 quv_document_id:10:60 "
           "extern_id:10:255 form_name:10:60 sender_tax:10:60 sender_gln:10:60 sender_regid:10:60 receiver_tax:10:60 "
           "receiver_gln:10:60 receiver_org_unit:10:255 receiver_regid:10:60 subject:10:255 date_received:16:0 "
           "object:12:0 object_compression:10:20 response_status:10:20 response_date:16:0 "
           "response_description:10:1500 response_info:10:255 rejection_reason:10:2000 rejection_date:16:0 "
           "cancellation_reason:10:2000 cancellation_date:16:0 liquidation_text:10:255 liquidation_date:16:0 "
           "attachment_name:10:255 reference_id:10:255 supporting_document:12:0 userid:10:60 username:10:255 "
           "extern_userid:10:255 extern_status:2:0 source:10:70 original_document:12:0 liquidate:2:0 "
           "sender_externid:10:255 receiver_externid:10:255 presentation:12:0 presentation_type:10:255 "
           "quv_status:2:0 receiver_email:10:255 receiver_name:10:255 send_type:2:0 receiver_companyid:10:70"
        << "id";
    QTest::newRow("address book") << 1 << "quv_address_book_entries"
        << "taxnum:10:60 name:10:255 short_name:10:255 street:10:255 town:10:255 country:10:255 zipcode:10:255 "
           "postoffice:10:255 email:10:255 phone:10:255 fax:10:255 contact:10:255 regid:10:60 gln:10:255 "
           "vatid:10:255 status:2:0 extern_id:10:255"
        << "taxnum";
}

void tst_AutomationTables::definitions()
{
    QFETCH(int, index);
    QFETCH(QString, columns);
    QFETCH(QString, key);
    const QList<DatabaseTable> tables = QUVAutomationTables::tables();
    QCOMPARE(tables.size(), 2);
    // A second call must return the same list again, not one that has grown or changed order.
    QCOMPARE(QUVAutomationTables::tables().first().tableName(), tables.first().tableName());
    const DatabaseTable table = tables.at(index);
    QTEST(table.tableName(), "name");
    QStringList got;
    for (const DatabaseField &f : table.fields()) {
        got << QStringLiteral("%1:%2:%3").arg(f.fieldName()).arg(f.fieldType()).arg(f.maxLen());
        // Exactly the field named in key may be primary: id in the first table, taxnum in the
        // second.
        QCOMPARE(f.primary(), f.fieldName() == key);
        QVERIFY(!f.unique() && f.nilable() && !f.identity() && !f.fromSequence() && !f.spare());
    }
    // Comparing whole lists makes the order of the columns count as well as their content.
    QCOMPARE(got, columns.split(QLatin1Char(' ')));
    // The fixed counts still catch a column that was added to or removed from the definition and
    // the expected string alike.
    QCOMPARE(got.size(), index == 0 ? 48 : 17);
}

// A table is found by its whole name in any case. "quv_documents" is only the beginning of a name
// and finds nothing.
void tst_AutomationTables::findTable_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("found");
    QTest::newRow("exact") << "quv_documents_exchange" << "quv_documents_exchange";
    QTest::newRow("upper case") << "QUV_DOCUMENTS_EXCHANGE" << "quv_documents_exchange";
    QTest::newRow("mixed") << "Quv_Address_Book_Entries" << "quv_address_book_entries";
    QTest::newRow("other") << "quv_documents" << "";
    QTest::newRow("empty") << "" << "";
}

void tst_AutomationTables::findTable()
{
    QFETCH(QString, name);
    const DatabaseTable table = QUVAutomationTables::findTable(name);
    QTEST(table.tableName(), "found");
    // A name that is not found gives a table without name and without fields; a found one must
    // have both.
    QCOMPARE(table.fieldCount() == 0, table.tableName().isEmpty());
}

void tst_AutomationTables::create()
{
    QUV_TEST_DATABASE(db);
    QSqlDatabase check = db.checkConnection();
    QScopedPointer<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(engine));
    driver->setDatabase(check);
    for (const DatabaseTable &table : QUVAutomationTables::tables()) {
        // The definition is applied through the driver, whose error text is shown if the engine
        // refuses it.
        QVERIFY2(driver->updateTable(check, table, false), qPrintable(driver->lastError().text()));
        // Read back from the database itself, so a column the engine left out shows up here.
        QCOMPARE(check.record(table.tableName()).count(), table.fieldCount());
    }
    // The length 2 is given because a QByteArray made from a plain literal would stop at the
    // leading zero byte and store nothing.
    QVERIFY(AutomationTest::exec(check, "insert into quv_documents_exchange (id, status, object) values (?, ?, ?)",
                                 {QStringLiteral("d1"), 3, QByteArray("\x00\x01", 2)}));
    // The second "d1" must be refused, which shows that the primary key of the definition reached
    // the real table.
    QVERIFY(!AutomationTest::exec(check, "insert into quv_documents_exchange (id) values (?)", {QStringLiteral("d1")}));
}

QTEST_GUILESS_MAIN(tst_AutomationTables)
#include "tst_automationtables.moc"
