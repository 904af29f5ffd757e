// The content form of a document type as schema: one member (SOAP) or property (REST) per
// form field, kinds by the form-type table, tables as arrays of rows, choices as enumerations,
// captions as documentation, and the fields that queries may name.
#include "automationapplication.h"
#include "docservicefixture.h"
#include "scriptrestservice.h"
#include "scriptsoapservice.h"

#include <QtTest>

namespace {
// Returns a copy of the first member with that name. The flag is needed because a default member
// is also a valid object. It is written on both paths, and the pointer must not be null.
ScriptSOAPDataType::Member soapMember(const ScriptSOAPStruct &data, const QString &name, bool *found)
{
    for (const auto &m : data.members())
        if (m.name == name) {
            *found = true;
            return m;
        }
    *found = false;
    return ScriptSOAPDataType::Member();
}

// The REST counterpart of soapMember(): properties are pairs of name and type, so only the type is
// returned.
ScriptRESTDataType restProperty(const ScriptRESTObject &data, const QString &name, bool *found)
{
    for (const auto &p : data.properties())
        if (p.first == name) {
            *found = true;
            return p.second;
        }
    *found = false;
    return ScriptRESTDataType();
}
} // namespace

// Both schemas are filled once in initTestCase() and only read by the tests, which therefore do
// not depend on each other's order. A test that needs an empty schema makes its own.
class tst_ContentForm : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void formTypeTable_data();
    void formTypeTable();
    void choiceIsAnEnumeration();
    void variantTypeWithoutRowIsAString();
    void tableIsAnArrayOfRows();
    void complexValuesAreChoicesInRest();
    void captionTranslationsDocumentTheMember();
    void missingFormGivesNothing();

private:
    QuvTest::DbFixture *m_db = nullptr;
    AutomationApplication *m_app = nullptr;
    ScriptSOAPStruct m_soap{QStringLiteral("Data")};
    ScriptRESTObject m_rest{QStringLiteral("Data")};
    AutomationApplication::ContentFieldMapping m_soapMapping;
    AutomationApplication::ContentFieldMapping m_restMapping;
};

void tst_ContentForm::initTestCase()
{
    // The store is read on both engines by the registration tests; here it only holds the form.
    m_db = new QuvTest::DbFixture(QStringLiteral("sqlite"));
    // When a check in initTestCase() fails, Qt Test runs none of the test functions, so they can
    // rely on everything set up here.
    QVERIFY2(m_db->isReady(), qPrintable(m_db->error()));
    m_app = new AutomationApplication;
    QVERIFY(m_app->session()->dbConnect(QUrl(m_db->url())));
    QSqlDatabase db = m_app->session()->database();
    QVERIFY(DocServiceTest::createTables(db, m_db->engine()));

    QList<FormItem> items;
    // The types 7, 8 and 9 are missing from this list because they need more than an id: choices,
    // a variant type or columns. They are added separately below.
    for (int type : {1, 2, 3, 4, 5, 6, 10, 11, 12, 13, 14, 24})
        items << DocServiceTest::item(QStringLiteral("t%1").arg(type), type);
    FormItem choice = DocServiceTest::item(QStringLiteral("t7"), 7);
    // The keys are given out of order on purpose of the check: a QVariantMap iterates by key, so A
    // has to come before B in both schemas.
    choice.setTypeSpecifier(QVariantMap{{"B", "Beta"}, {"A", "Alpha"}});
    items << choice;
    // A field of type 8 gets its kind from the variant type. With 5 it must come out like t5, and
    // 99 has no row in the table.
    FormItem variant = DocServiceTest::item(QStringLiteral("v5"), 8);
    variant.setVariantType(5);
    FormItem unknownVariant = DocServiceTest::item(QStringLiteral("v99"), 8);
    unknownVariant.setVariantType(99);
    items << variant << unknownVariant;
    FormItem table = DocServiceTest::item(QStringLiteral("Lines"), 9, QStringLiteral("Lines"));
    // The third column has a type without a row. Inside a table it is kept as text, while the
    // top-level field with the same type, Unknown, is left out.
    table.setColumns({DocServiceTest::item(QStringLiteral("Qty"), 5, QStringLiteral("Quantity")),
                      DocServiceTest::item(QStringLiteral("Unit"), 11, QStringLiteral("Unit")),
                      DocServiceTest::item(QStringLiteral("Odd"), 99)});
    items << table;
    items << DocServiceTest::item(QStringLiteral("Total amount"), 1);
    items << DocServiceTest::item(QStringLiteral("Unknown"), 99);
    items << DocServiceTest::item(QStringLiteral("Captioned"), 1, QStringLiteral("Amount <net> & \"gross\""),
                                  {DocServiceTest::translation("de", QStringLiteral("Betrag")),
                                   DocServiceTest::translation("sl_SI", QStringLiteral("Znesek"))});
    QVERIFY(DocServiceTest::addForm(db, "F1", "Invoice", "C1", DocServiceTest::definition(items)));
    // The buffer reads the forms from the database, so the reload has to follow addForm() and
    // precede both fillSupportingData() calls.
    QVERIFY(SupportingDocumentBuffer::instance()->reload(db));
    // The SOAP overload also takes the namespace that its members carry. Both overloads fill the
    // schema passed in and return the fields usable in queries.
    m_soapMapping = m_app->fillSupportingData("C1", "Invoice", "urn:test", m_soap);
    m_restMapping = m_app->fillSupportingData("C1", "Invoice", m_rest);
}

void tst_ContentForm::cleanupTestCase()
{
    // The application goes first, because its session is connected to the fixture's database.
    delete m_app;
    delete m_db;
}

void tst_ContentForm::formTypeTable_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("soap");
    QTest::addColumn<int>("rest");
    // Each row holds the form type, the SOAP code and the REST code. For example, {2, 5, 8} says
    // that t2 has code 5 in SOAP and 8 in REST. A 0 in the last place is no code but marks a
    // complex value.
    const int rows[][3] = {{1, 4, 1},  {2, 5, 8},  {3, 6, 9},  {4, 7, 9},  {5, 2, 3},  {6, 3, 2},  {7, 4, 1},
                           {10, 4, 0}, {11, 4, 0}, {12, 1, 4}, {13, 4, 1}, {14, 4, 1}, {24, 4, 1}};
    for (const auto &row : rows)
        QTest::newRow(qPrintable(QStringLiteral("form type %1").arg(row[0]))) << QStringLiteral("t%1").arg(row[0]) << row[1] << row[2];
    QTest::newRow("variant type 5") << "v5" << 2 << 3;
}

void tst_ContentForm::formTypeTable()
{
    QFETCH(QString, id);
    QFETCH(int, soap);
    QFETCH(int, rest);
    bool found = false;
    const auto member = soapMember(m_soap, id, &found);
    QVERIFY(found);
    QCOMPARE(member.type.kind(), ScriptSOAPDataType::Primitive);
    QCOMPARE(member.type.code(), soap);
    QCOMPARE(member.ns, QString("urn:test"));
    QVERIFY(m_soapMapping.contains(id));
    // A content field maps to its own id together with the key kind ContentField.
    QCOMPARE(m_soapMapping.value(id), qMakePair(id, AutomationApplication::QueryMappingKey::ContentField));
    const ScriptRESTDataType property = restProperty(m_rest, id, &found);
    QVERIFY(found);
    // Complex values (rest code 0 here) are no query fields on the REST side.
    if (rest == 0) {
        // A complex property has no single code to compare, so only its kind is checked, and
        // queries may not name it.
        QCOMPARE(property.kind(), ScriptRESTDataType::Complex);
        QVERIFY(!m_restMapping.contains(id));
    } else {
        QCOMPARE(property.kind(), ScriptRESTDataType::Primitive);
        QCOMPARE(property.code(), rest);
        QVERIFY(m_restMapping.contains(id));
    }
}

void tst_ContentForm::choiceIsAnEnumeration()
{
    bool found = false;
    const auto member = soapMember(m_soap, "t7", &found);
    QVERIFY(found);
    // SOAP carries each choice as a restriction with its label as documentation without a
    // language. REST lists just the keys.
    const QList<ScriptSOAPRestriction> values = member.type.restrictions();
    QCOMPARE(values.size(), 2);
    QCOMPARE(values[0].value(), QString("A"));
    QCOMPARE(values[0].documentation().size(), 1);
    QCOMPARE(values[0].documentation()[0].text(), QString("Alpha"));
    QCOMPARE(values[0].documentation()[0].language(), QString());
    QCOMPARE(values[1].value(), QString("B"));
    QCOMPARE(restProperty(m_rest, "t7", &found).enumValues(), (QStringList{"A", "B"}));
}

void tst_ContentForm::variantTypeWithoutRowIsAString()
{
    bool found = false;
    // The fallback codes, 4 in SOAP and 1 in REST, are those of form type 1. Unlike a field that
    // is left out, such a field can still be used in queries.
    QCOMPARE(soapMember(m_soap, "v99", &found).type.code(), 4);
    QVERIFY(found);
    QCOMPARE(restProperty(m_rest, "v99", &found).code(), 1);
    QVERIFY(m_soapMapping.contains("v99"));
    QVERIFY(m_restMapping.contains("v99"));
    // Left out everywhere: ids with a blank and data types of no row.
    for (const char *id : {"Total amount", "Unknown"}) {
        // Only the flag matters here; the returned default member is dropped.
        soapMember(m_soap, id, &found);
        QVERIFY(!found);
        restProperty(m_rest, id, &found);
        QVERIFY(!found);
        QVERIFY(!m_soapMapping.contains(id));
        QVERIFY(!m_restMapping.contains(id));
    }
}

void tst_ContentForm::tableIsAnArrayOfRows()
{
    bool found = false;
    const auto member = soapMember(m_soap, "Lines", &found);
    QVERIFY(found);
    QCOMPARE(member.type.kind(), ScriptSOAPDataType::Array);
    QCOMPARE(member.type.name(), QString("Lines"));
    QCOMPARE(member.type.itemName(), QString("item"));
    // The array holds a struct for the row, and both bear the id of the field.
    const ScriptSOAPDataType row = member.type.itemType();
    QCOMPARE(row.kind(), ScriptSOAPDataType::Struct);
    QCOMPARE(row.name(), QString("Lines"));
    QCOMPARE(row.members().size(), 3);
    // The codes follow the form-type table: Qty has type 5 and gives 2, Unit has type 11 and gives
    // 4, and Odd with its unknown type falls back to 4.
    QCOMPARE(row.members()[0].type.code(), 2);
    QCOMPARE(row.members()[1].type.code(), 4);
    QCOMPARE(row.members()[2].type.code(), 4);
    QCOMPARE(row.members()[0].documentation[0].text(), QString("Quantity"));
    QVERIFY(!m_soapMapping.contains("Lines"));

    const ScriptRESTDataType property = restProperty(m_rest, "Lines", &found);
    QVERIFY(found);
    QCOMPARE(property.kind(), ScriptRESTDataType::Array);
    const ScriptRESTDataType object = property.itemType();
    QCOMPARE(object.kind(), ScriptRESTDataType::Object);
    QCOMPARE(object.name(), QString("Lines"));
    QCOMPARE(object.properties().size(), 3);
    QCOMPARE(object.properties()[0].second.code(), 3);
    QCOMPARE(object.properties()[0].second.description(), QString("Quantity"));
    // Unit has type 11, one of the complex ones in REST, so the column is a complex value here
    // although it is plain text in SOAP.
    QCOMPARE(object.properties()[1].second.kind(), ScriptRESTDataType::Complex);
    QCOMPARE(object.properties()[2].second.code(), 1);
    QVERIFY(!m_restMapping.contains("Lines"));
}

void tst_ContentForm::complexValuesAreChoicesInRest()
{
    bool found = false;
    const ScriptRESTDataType property = restProperty(m_rest, "t10", &found);
    QCOMPARE(property.name(), QString("t10"));
    // A caller may send either form: plain text, which is code 1, or an object with Value and
    // Display in this order.
    const QList<ScriptRESTDataType> choices = property.choices();
    QCOMPARE(choices.size(), 2);
    QCOMPARE(choices[0].code(), 1);
    QCOMPARE(choices[1].name(), QString("ComplexValue"));
    QCOMPARE(choices[1].properties().size(), 2);
    QCOMPARE(choices[1].properties()[0].first, QString("Value"));
    QCOMPARE(choices[1].properties()[1].first, QString("Display"));
}

void tst_ContentForm::captionTranslationsDocumentTheMember()
{
    bool found = false;
    const auto member = soapMember(m_soap, "Captioned", &found);
    QVERIFY(found);
    // The caption itself comes first, without a language, followed by the translations in the
    // order in which the form has them.
    QCOMPARE(member.documentation.size(), 3);
    QCOMPARE(member.documentation[0].text(), QString("Amount <net> & \"gross\""));
    QCOMPARE(member.documentation[0].language(), QString());
    QCOMPARE(member.documentation[1].text(), QString("Betrag"));
    QCOMPARE(member.documentation[1].language(), QString("de"));
    QCOMPARE(member.documentation[2].language(), QString("sl_SI"));
    // A REST description is a single text, so it is the untranslated caption. The special
    // characters are kept as they are; escaping is no part of the schema.
    QCOMPARE(restProperty(m_rest, "Captioned", &found).description(), QString("Amount <net> & \"gross\""));
}

void tst_ContentForm::missingFormGivesNothing()
{
    // Fresh objects show that a missing form adds nothing; the shared ones already have members.
    ScriptSOAPStruct soap(QStringLiteral("Data"));
    ScriptRESTObject rest(QStringLiteral("Data"));
    QVERIFY(m_app->fillSupportingData("C9", "Invoice", "urn:test", soap).isEmpty());
    QVERIFY(m_app->fillSupportingData("C9", "Invoice", rest).isEmpty());
    QVERIFY(soap.members().isEmpty());
    QVERIFY(rest.properties().isEmpty());
    FormDataModel model;
    // This text is valid JSON, but its item is no object. It is refused like text that is no JSON
    // at all, and the model stays empty.
    QVERIFY(!model.restoreDefinition("{\"items\": [1]}"));
    QVERIFY(!model.restoreDefinition("not json"));
    QCOMPARE(model.itemCount(), 0);
}

QTEST_MAIN(tst_ContentForm)
#include "tst_contentform.moc"
