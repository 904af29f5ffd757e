/*
 * Checks the classes that describe audited changes: single values, field changes, and objects,
 * rows and tables made of them. Most tests write a detail to a map, sometimes alter the map by
 * hand, and read it into a fresh object or through the factory, which picks the class from the
 * map's type text. Rows and objects hold field changes by shared pointer, so clearing one holder
 * can reach another. The caption test installs a translator for the process and removes it at the
 * end.
 */
#include "cauditlogfieldchange.h"
#include "cauditlogfielddata.h"
#include "cauditlogobjectchange.h"
#include "cauditlogsubtablechange.h"
#include "cauditlogtablechange.h"
#include "cauditlogtablerowchange.h"
#include "localizedstring.h"

#include <QCoreApplication>
#include <QTranslator>
#include <QtTest>

using Base = CAuditLogFieldChangeBase;
using DetailPtr = std::shared_ptr<CAuditLogDatailData>;
// Lets the shared pointer travel in a QVariant, which the test data table needs for its columns.
Q_DECLARE_METATYPE(DetailPtr)

namespace {

// Builds a change whose caption derives from its id. The old value carries two further texts and
// the new value none, so maps made from it cover both shapes.
std::shared_ptr<CAuditLogFieldChange> fieldChange(const QString &id, const QVariant &from, const QVariant &to,
                                                  int type = QVariant::String)
{
    return std::make_shared<CAuditLogFieldChange>(Base::Change, type, id, id + QStringLiteral(" caption"),
                                                  CAuditLogFieldValue(from, QStringLiteral("d"), QStringLiteral("f")),
                                                  CAuditLogFieldValue(to));
}

// The row holds one real change, 1 to 2, so it does not count as empty until it is cleared.
CAuditLogTableRowChange row(int number, const QString &id)
{
    CAuditLogTableRowChange r(Base::Add, QStringLiteral("row"), QStringLiteral("Row"));
    r.setRowNumber(number);
    r.setRowId(id);
    r.addField(fieldChange(QStringLiteral("qty"), 1, 2, QVariant::Int));
    return r;
}

} // namespace

class TestChangeDetails : public QObject
{
    Q_OBJECT
private slots:
    void roundTrip_data();
    void roundTrip();
    void valueDetailRules();
    void fieldChangeValueTypes_data();
    void fieldChangeValueTypes();
    void factory_data();
    void factory();
    void objectChangeReading();
    void tableChangeStopsAtBadRow();
    void emptinessAndClear();
    void subTableKeys();
    void valueListFromVariant_data();
    void valueListFromVariant();
    void valueEqualityAndHash();
    void captions();
};

// Every detail type written with toMap and read into a fresh object of its class gives the same map.
void TestChangeDetails::roundTrip_data()
{
    QTest::addColumn<DetailPtr>("detail");
    // The change objects in this column start with NoAction, so the right action in the final map
    // can only have come from reading.
    QTest::addColumn<DetailPtr>("fresh");

    QTest::newRow("value detail") << DetailPtr(std::make_shared<CAuditLogFieldData>(
        QStringLiteral("to"), QStringLiteral("Recipient"), CAuditLogFieldValue(QStringLiteral("a@b.c"))))
                                  << DetailPtr(std::make_shared<CAuditLogFieldData>());

    auto decimal = fieldChange(QStringLiteral("price"), 1.25, 2.5, QVariant::Double);
    // Decimals are written only for the decimal type, so this row is the one that shows them
    // surviving.
    decimal->setDecimals(3);
    QTest::newRow("field change") << DetailPtr(decimal)
                                  << DetailPtr(std::make_shared<CAuditLogFieldChange>(Base::NoAction));

    auto object = std::make_shared<CAuditLogObjectChange>(Base::Set, QStringLiteral("addr"), QStringLiteral("Address"));
    object->addField(fieldChange(QStringLiteral("zip"), QStringLiteral("1000"), QStringLiteral("2000")));
    object->addField(fieldChange(QStringLiteral("city"), QStringLiteral("A"), QStringLiteral("B")));
    QTest::newRow("object change") << DetailPtr(object)
                                   << DetailPtr(std::make_shared<CAuditLogObjectChange>(Base::NoAction));

    auto tableRow = std::make_shared<CAuditLogTableRowChange>(row(3, QStringLiteral("r3")));
    QTest::newRow("table row change") << DetailPtr(tableRow)
                                      << DetailPtr(std::make_shared<CAuditLogTableRowChange>(Base::NoAction));

    auto table = std::make_shared<CAuditLogTableChange>(Base::Move, QStringLiteral("lines"), QStringLiteral("Lines"));
    table->appendRow(row(0, QStringLiteral("a")));
    table->appendRow(row(1, QStringLiteral("b")));
    QTest::newRow("table change") << DetailPtr(table)
                                  << DetailPtr(std::make_shared<CAuditLogTableChange>(Base::NoAction));
}

void TestChangeDetails::roundTrip()
{
    QFETCH(DetailPtr, detail);
    QFETCH(DetailPtr, fresh);
    const QVariantMap map = detail->toMap();
    // The maps are compared because the two columns hold pointers to different objects, and
    // comparing those would say nothing about content.
    QVERIFY(fresh->fromMap(map));
    QCOMPARE(fresh->toMap(), map);
    QCOMPARE(fresh->texts(), detail->texts());
}

void TestChangeDetails::valueDetailRules()
{
    CAuditLogFieldData empty;
    QVERIFY(empty.isEmpty());
    const QVariantMap emptyMap = empty.toMap();
    QCOMPARE(emptyMap.value("detailType").toString(), QStringLiteral("Value"));
    QCOMPARE(emptyMap.value("fieldId").toString(), QString());
    QCOMPARE(emptyMap.value("values").toList().size(), 0);
    // Even a detail without values yields one text, the empty string, rather than an empty set.
    QCOMPARE(empty.texts(), QSet<QString>{QString()});

    CAuditLogFieldData detail(QStringLiteral("to"), QStringLiteral("Recipient"), CAuditLogFieldValue(QStringLiteral("x")));
    const QVariantList values = detail.toMap().value("values").toList();
    QCOMPARE(values.size(), 1);
    QCOMPARE(values.first().toMap().value("value").toString(), QStringLiteral("x"));
    QVERIFY(values.first().toMap().contains("formated"));

    // A map of unknown kind is refused and leaves the detail as it was.
    QVariantMap foreign = detail.toMap();
    // The field id is changed as well, so that a refused map that was partly applied would show in
    // the checks below.
    foreign.remove("detailType");
    foreign["fieldId"] = QStringLiteral("other");
    QVERIFY(!detail.fromMap(foreign));
    // The kind is matched by exact case: "Value" is what toMap writes, "value" is refused.
    foreign["detailType"] = QStringLiteral("value");
    QVERIFY(!detail.fromMap(foreign));
    QCOMPARE(detail.fieldId(), QStringLiteral("to"));
    QCOMPARE(detail.values().size(), 1);
    QCOMPARE(detail.detailType(), CAuditLogDatailData::Value);

    // A value detail reading a change map takes the change type.
    QVariantMap change = detail.toMap();
    change["detailType"] = QStringLiteral("Change");
    QVERIFY(detail.fromMap(change));
    QCOMPARE(detail.detailType(), CAuditLogDatailData::Change);
}

void TestChangeDetails::fieldChangeValueTypes_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("written");
    QTest::addColumn<bool>("hasDecimals");
    QTest::addColumn<int>("readBack");
    QTest::newRow("decimal") << int(QVariant::Double) << "decimal" << true << int(QVariant::Double);
    QTest::newRow("string") << int(QVariant::String) << "string" << false << int(QVariant::String);
    // A type that is not set, like the byte array type in the next row, is written as "string" and
    // so comes back as String. The original type is lost in the round trip.
    QTest::newRow("unset") << 0 << "string" << false << int(QVariant::String);
    QTest::newRow("bytes") << int(QVariant::ByteArray) << "string" << false << int(QVariant::String);
    QTest::newRow("datetime") << int(QVariant::DateTime) << "datetime" << false << int(QVariant::DateTime);
    QTest::newRow("bool") << int(QVariant::Bool) << "boolean" << false << int(QVariant::Bool);
}

void TestChangeDetails::fieldChangeValueTypes()
{
    QFETCH(int, type);
    QFETCH(QString, written);
    QFETCH(bool, hasDecimals);
    QFETCH(int, readBack);
    auto change = fieldChange(QStringLiteral("f"), 1, 2, type);
    // Set for each type, yet only the decimal row may write the key.
    change->setDecimals(3);
    const QVariantMap map = change->toMap();
    QCOMPARE(map.value("ValueType").toString(), written);
    QCOMPARE(map.contains("decimals"), hasDecimals);
    if (hasDecimals)
        QCOMPARE(map.value("decimals").toInt(), 3);
    CAuditLogFieldChange read(Base::NoAction);
    QVERIFY(read.fromMap(map));
    QCOMPARE(read.valueType(), readBack);
}

void TestChangeDetails::factory_data()
{
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<int>("expectedType"); // 0: no object

    QVariantMap field = fieldChange(QStringLiteral("f"), 1, 2)->toMap();
    QTest::newRow("field") << field << int(Base::Field);
    QVariantMap lower = field;
    // The type must be the exact text written by toMap. Another case or a number yields no object.
    lower["type"] = QStringLiteral("field");
    QTest::newRow("type in lower case") << lower << 0;
    QVariantMap number = field;
    number["type"] = 1;
    QTest::newRow("type as number") << number << 0;
    QTest::newRow("table") << CAuditLogTableChange(Base::Add).toMap() << int(Base::Table);
    // A sub-table writes the type "Table", so the factory cannot tell it apart and builds a plain
    // table change.
    QTest::newRow("sub-table reads as table") << CAuditLogSubTableChange(Base::Add).toMap() << int(Base::Table);
    QTest::newRow("empty map") << QVariantMap() << 0;
}

void TestChangeDetails::factory()
{
    QFETCH(QVariantMap, map);
    QFETCH(int, expectedType);
    const auto change = Base::create(map);
    // For these rows a null pointer is the correct result, and there is nothing further to look
    // at.
    if (!expectedType) {
        QVERIFY(!change);
        return;
    }
    QVERIFY(change);
    QCOMPARE(int(change->changeType()), expectedType);
    QVERIFY(!std::dynamic_pointer_cast<CAuditLogSubTableChange>(change));
    // The factory does not just pick the class, it also fills the object from the map.
    QCOMPARE(change->toMap().value("fieldId"), map.value("fieldId"));

    // The other overload starts from a type and an action instead of a map. It too returns null
    // for NoChange and for the type number 5.
    QVERIFY(std::dynamic_pointer_cast<CAuditLogTableChange>(Base::create(Base::Table, Base::Add)));
    QVERIFY(!std::dynamic_pointer_cast<CAuditLogSubTableChange>(Base::create(Base::Table, Base::Add)));
    QVERIFY(!Base::create(Base::NoChange, Base::Add));
    QVERIFY(!Base::create(Base::ChangeType(5), Base::Add));
}

void TestChangeDetails::objectChangeReading()
{
    // Fields are kept by id, so two changes with the same id collapse and the later one wins:
    // three elements leave one field, whose old value is 3.
    auto first = fieldChange(QStringLiteral("same"), 1, 2);
    auto later = fieldChange(QStringLiteral("same"), 3, 4);
    QVariantMap table = CAuditLogTableChange(Base::Add, QStringLiteral("t"), QStringLiteral("T")).toMap();
    CAuditLogObjectChange source(Base::Change, QStringLiteral("o"), QStringLiteral("O"));
    QVariantMap map = source.toMap();
    map["fields"] = QVariantList{first->toMap(), later->toMap(), table};

    // The table element is built by the factory but is no field change: dropped, yet no failure.
    CAuditLogObjectChange read(Base::NoAction);
    QVERIFY(read.fromMap(map));
    QCOMPARE(read.fields().size(), 1);
    QCOMPARE(read.fields().value("same")->from().first().value().toInt(), 3);

    // An element the factory cannot read is skipped; being last, it decides the result.
    map["fields"] = QVariantList{first->toMap(), QVariantMap{{"type", "Nonsense"}}};
    CAuditLogObjectChange failing(Base::NoAction);
    QVERIFY(!failing.fromMap(map));
    // The field read before the bad element stays, so a false result does not mean that the object
    // is unchanged.
    QCOMPARE(failing.fields().size(), 1);

    // A field change reading an object map refuses it, keeps its id, yet takes the value type.
    auto change = fieldChange(QStringLiteral("keep"), 1, 2, QVariant::String);
    // This map comes from an object with id "o", so a field id wrongly taken over would be
    // noticed.
    QVariantMap objectMap = source.toMap();
    objectMap["ValueType"] = QStringLiteral("decimal");
    objectMap["decimals"] = 4;
    QVERIFY(!change->fromMap(objectMap));
    QCOMPARE(change->fieldId(), QStringLiteral("keep"));
    // The value type and decimals are taken even though the map is refused. A caller that gets
    // false must not go on using the change as if it were untouched.
    QCOMPARE(change->valueType(), int(QVariant::Double));
    QCOMPARE(change->decimals(), 4);
}

void TestChangeDetails::tableChangeStopsAtBadRow()
{
    CAuditLogTableChange source(Base::Add, QStringLiteral("t"), QStringLiteral("T"));
    QVariantMap map = source.toMap();
    // The middle row has only an id and cannot be read. Row "a" stays, and row "c" is not reached
    // although it is valid, unlike the fields of an object, where reading goes on after an element
    // that is dropped.
    map["rows"] = QVariantList{row(0, QStringLiteral("a")).toMap(), QVariantMap{{"rowId", "b"}},
                               row(2, QStringLiteral("c")).toMap()};
    CAuditLogTableChange read(Base::NoAction);
    QVERIFY(!read.fromMap(map));
    QCOMPARE(read.rows().size(), 1);
    QCOMPARE(read.rows().first().rowId(), QStringLiteral("a"));
}

void TestChangeDetails::emptinessAndClear()
{
    CAuditLogObjectChange object(Base::Change);
    QVERIFY(object.isEmpty());
    // A field whose old and new values are equal adds nothing: the object stays empty until a
    // field with a real difference comes in.
    object.addField(std::make_shared<CAuditLogFieldChange>(Base::Change, QVariant::Int, QStringLiteral("same"),
                                                           QString(), CAuditLogFieldValue(1), CAuditLogFieldValue(1)));
    QVERIFY(object.isEmpty());
    object.addField(fieldChange(QStringLiteral("changed"), 1, 2));
    QVERIFY(!object.isEmpty());

    // An id and a caption do not count either; emptiness depends on the values differing.
    CAuditLogFieldChange unchanged(Base::Change, QVariant::Int, QStringLiteral("id"), QStringLiteral("c"),
                                   CAuditLogFieldValue(5), CAuditLogFieldValue(5));
    QVERIFY(unchanged.isEmpty());

    CAuditLogTableRowChange r = row(7, QStringLiteral("x"));
    r.setAction(Base::Remove);
    r.addField(fieldChange(QStringLiteral("other"), 1, 2));
    QVERIFY(!r.isEmpty());
    // Clearing resets the row's action to Add, its number to 0 and its id to empty, but keeps both
    // field changes in place. The row is empty afterwards because those changes themselves were
    // cleared.
    r.clear();
    QCOMPARE(r.action(), Base::Add);
    QCOMPARE(r.rowNumber(), 0);
    QCOMPARE(r.rowId(), QString());
    QCOMPARE(r.fields().size(), 2);
    QVERIFY(r.isEmpty());

    // Rows appended to a table share their field changes with the original row.
    CAuditLogTableRowChange shared = row(1, QStringLiteral("s"));
    CAuditLogTableChange table(Base::Add);
    table.appendRow(shared);
    QVERIFY(!table.isEmpty());
    // The clear passes through the shared field changes, so the original row becomes empty as
    // well, while the table keeps its one row. Take what is still needed from a row before
    // clearing a table it was appended to.
    table.clear();
    QVERIFY(table.isEmpty());
    QCOMPARE(table.rows().size(), 1);
    QVERIFY(shared.isEmpty());
}

void TestChangeDetails::subTableKeys()
{
    CAuditLogSubTableChange sub(Base::Add, QStringLiteral("f"), QStringLiteral("col"), QStringLiteral("rid"), 4,
                                QStringLiteral("Cap"));
    sub.appendRow(row(1, QStringLiteral("a")));
    const QVariantMap map = sub.toMap();
    // The sub-table's place in its parent is stored under "row", while its own rows are under
    // "rows". The key "rowNum" must not appear.
    QCOMPARE(map.value("row").toInt(), 4);
    QCOMPARE(map.value("columnId").toString(), QStringLiteral("col"));
    QCOMPARE(map.value("type").toString(), QStringLiteral("Table"));
    QCOMPARE(map.value("rows").toList().size(), 1);
    QVERIFY(!map.contains("rowNum"));
    // Without a row argument the number is -1, which keeps it apart from row 0.
    QCOMPARE(CAuditLogSubTableChange(Base::Add).row(), -1);
}

void TestChangeDetails::valueListFromVariant_data()
{
    QTest::addColumn<QVariant>("input");
    QTest::addColumn<QVariantList>("values");
    const QVariantMap map{{"k", 1}};
    // A map is one value and is not split into its entries, whereas a list gives one value per
    // element.
    QTest::newRow("map") << QVariant(map) << QVariantList{map};
    QTest::newRow("string list") << QVariant(QStringList{"a", "b"}) << QVariantList{"a", "b"};
    QTest::newRow("empty list") << QVariant(QVariantList()) << QVariantList();
    QTest::newRow("list") << QVariant(QVariantList{1, "x"}) << QVariantList{1, "x"};
    // An invalid variant gives one invalid value, while the empty list above gives none.
    QTest::newRow("invalid") << QVariant() << QVariantList{QVariant()};
    QTest::newRow("single") << QVariant(5) << QVariantList{5};
    // The source text comes first, then one "locale:translation" text for each translation, so two
    // translations make three values.
    const LocalizedString text(QStringLiteral("Subject"),
                               QVariantList{QVariantMap{{"locale", "en"}, {"translation", "Subject"}},
                                            QVariantMap{{"locale", "de"}, {"translation", "Betreff"}}});
    QTest::newRow("localized string") << QVariant::fromValue(text) << QVariantList{"Subject", "en:Subject", "de:Betreff"};
}

void TestChangeDetails::valueListFromVariant()
{
    QFETCH(QVariant, input);
    QFETCH(QVariantList, values);
    CAuditLogFieldValueList list;
    // This entry must be gone after the call. If fromVariant appended instead of replacing, the
    // size would be one too high.
    list.append(CAuditLogFieldValue(QStringLiteral("stale")));
    list.fromVariant(input);
    QCOMPARE(list.size(), values.size());
    for (int i = 0; i < values.size(); ++i) {
        QCOMPARE(list.at(i).value(), values.at(i));
        QVERIFY(list.at(i).display().isEmpty());
    }
}

void TestChangeDetails::valueEqualityAndHash()
{
    // Three equal texts collapse into a single element because texts() returns a set.
    const CAuditLogFieldValue a(QStringLiteral("x"), QStringLiteral("x"), QStringLiteral("x"));
    QCOMPARE(a.texts(), QSet<QString>{QStringLiteral("x")});
    const CAuditLogFieldValue b(1, QStringLiteral("one"), QStringLiteral("1.0"));
    // Differs from the value above only in its third text, so that text has to take part in
    // equality.
    const CAuditLogFieldValue c(1, QStringLiteral("one"), QStringLiteral("1.00"));
    QVERIFY(b != c);
    // Unequal values are allowed to share a hash, but this check requires the third text to enter
    // it. Equal values with the same seed must hash alike, or lookups in hashed containers would
    // fail.
    QVERIFY(qHash(b, 7) != qHash(c, 7));
    QCOMPARE(qHash(b, 7), qHash(CAuditLogFieldValue(1, QStringLiteral("one"), QStringLiteral("1.0")), 7));
}

void TestChangeDetails::captions()
{
    // These checks must run before the translator is installed, since they expect the untranslated
    // text.
    QCOMPARE(Base::actionCaption(Base::NoAction), QString());
    QCOMPARE(Base::actionCaption(Base::Add), QStringLiteral("ADDED")); // no translation loaded
    QTranslator translator;
    // The path of the translation file is a macro set outside this source, and it is printed if
    // loading fails.
    QVERIFY2(translator.load(QStringLiteral(RECORDS_TEST_QM)), RECORDS_TEST_QM);
    QCoreApplication::installTranslator(&translator);
    const QStringList expected{"Hinzugefügt", "Geändert", "Entfernt", "Gesetzt", "Verschoben"};
    // The loop relies on the actions being numbered without gaps from Add = 1, so that Add maps to
    // index 0 and Move = 5 to index 4. A new action in between needs its text in the expected
    // list. The captions are looked up at call time, as Add now gives a different text than
    // before.
    for (int action = Base::Add; action <= Base::Move; ++action)
        QCOMPARE(Base::actionCaption(Base::Action(action)), expected.at(action - 1));
    QCOMPARE(CAuditLogFieldChange(Base::Move).actionCaption(), QStringLiteral("Verschoben"));
    // Returns the process to untranslated captions before the local translator is destroyed.
    QCoreApplication::removeTranslator(&translator);
}

QTEST_GUILESS_MAIN(TestChangeDetails)
#include "tst_changedetails.moc"
