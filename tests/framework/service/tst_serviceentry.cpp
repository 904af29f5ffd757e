/*
 * Checks ServiceEntry as a table row held in memory: a table name plus values kept by column name.
 * A fresh row has no columns, setProperty adds or replaces them without asking whether the table
 * has such a column, and the readers give the same data back as a list, a map or single values.
 * Each test builds its own row, so their order does not matter.
 */
#include "serviceentry.h"

#include <QtTest>

class tst_ServiceEntry : public QObject
{
    Q_OBJECT
private slots:
    void newRow();
    void columnsInNameOrder();
    void values_data();
    void values();
};

void tst_ServiceEntry::newRow()
{
    const ServiceEntry row(QStringLiteral("quv_cc_service_monitor"));
    QCOMPARE(row.tableName(), QStringLiteral("quv_cc_service_monitor"));
    QVERIFY(row.properties().isEmpty());
    QVERIFY(row.toMap().isEmpty());
    QVERIFY(!row.property("id").isValid());
}

void tst_ServiceEntry::columnsInNameOrder()
{
    ServiceEntry row(QStringLiteral("t"));
    QVERIFY(row.setProperty("service", QStringLiteral("s")));
    QVERIFY(row.setProperty("id", QStringLiteral("i")));
    QVERIFY(row.setProperty("pid", 1));
    QVERIFY(row.setProperty("ID", 2));
    QVERIFY(row.setProperty("not_a_column_of_t", 3));
    // The names come back sorted by character code, not in the order set. Capitals go before small
    // letters, so ID is at 0 and id at 1, and the two stay separate columns.
    QCOMPARE(row.properties(), QStringList({"ID", "id", "not_a_column_of_t", "pid", "service"}));
    QCOMPARE(row.propertyByPos(1), QVariant(QStringLiteral("i")));
}

// Each row: what is set on "col" (in order), and what property and toMap give afterwards.
void tst_ServiceEntry::values_data()
{
    QTest::addColumn<QVariantList>("sets");
    QTest::addColumn<QVariant>("expected");
    QTest::addColumn<bool>("listed");
    QTest::newRow("never set") << QVariantList() << QVariant() << false;
    QTest::newRow("set twice") << QVariantList{1, QStringLiteral("second")} << QVariant(QStringLiteral("second")) << true;
    // A stored invalid value reads back just like a column never set; here the listed flag tells
    // the two apart.
    QTest::newRow("invalid value") << QVariantList{QVariant()} << QVariant() << true;
}

void tst_ServiceEntry::values()
{
    QFETCH(QVariantList, sets);
    QFETCH(QVariant, expected);
    QFETCH(bool, listed);
    ServiceEntry row(QStringLiteral("t"));
    for (const QVariant &v : sets)
        row.setProperty("col", v);
    QCOMPARE(row.property("col"), expected);
    QCOMPARE(row.properties().contains(QStringLiteral("col")), listed);
    QCOMPARE(row.properties().count(QStringLiteral("col")), listed ? 1 : 0);
    QCOMPARE(row.toMap().value(QStringLiteral("col")), expected);
}

QTEST_GUILESS_MAIN(tst_ServiceEntry)
#include "tst_serviceentry.moc"
