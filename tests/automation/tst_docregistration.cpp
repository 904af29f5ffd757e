// Registration of the document web services at the end of a real login: which types are
// published, the services' names, methods, paths and enumerations, and the lookup tables.
#include "automationapplication.h"
#include "docservicefixture.h"
#include "scriptexchangepluginlist.h"
#include "scriptrestservice.h"
#include "scriptserviceserver.h"
#include "scriptsoapservice.h"

#include <QtTest>

namespace {
// Keeps the order of the restrictions, so the comparisons below check the order of the values as
// well as the values themselves.
QStringList enumeration(const ScriptSOAPDataType &type)
{
    QStringList values;
    for (const ScriptSOAPRestriction &r : type.restrictions())
        values << r.value();
    return values;
}

// An unknown name yields a default type instead of stopping, so lookups can be nested and a
// missing member shows up in the final comparison.
ScriptSOAPDataType memberType(const ScriptSOAPDataType &type, const QString &name)
{
    for (const auto &m : type.members())
        if (m.name == name)
            return m.type;
    return ScriptSOAPDataType();
}

// Looks at the first input parameter only. value(0) gives a default parameter when the list is
// empty, while the service pointer itself must not be null.
ScriptSOAPDataType inputType(const ScriptSOAPService *service, const QString &method)
{
    for (const ScriptSOAPMethod &m : service->methods())
        if (m.name() == method)
            return m.inputParameters().value(0).type();
    return ScriptSOAPDataType();
}

QStringList parameterNames(const QList<ScriptRESTParameter> &parameters)
{
    QStringList names;
    for (const ScriptRESTParameter &p : parameters)
        names << p.name();
    return names;
}

ScriptExchangeProtocol protocol(const QString &name, const QString &fullName, const QString &caption)
{
    ScriptExchangeProtocol p;
    p.name = name;
    p.fullName = fullName;
    p.caption = caption;
    return p;
}

// The order is part of the expectation: the list is compared as a whole with the keys of
// queryMapping and as the leading part of the field enumerations.
const QStringList FixedFields{"CreationDate", "ExternId", "ExternId2", "Id", "LastChangeDate", "Protocol", "Status", "WorkflowStatus"};
} // namespace

class tst_DocRegistration : public QObject
{
    Q_OBJECT
private slots:
    void publishesSelectedType_data() { QuvTest::addEngineRows(); }
    void publishesSelectedType();
    void publishesNothing_data();
    void publishesNothing();
    void twoOwnersOfOneTypeName_data() { QuvTest::addEngineRows(); }
    void twoOwnersOfOneTypeName();

private:
    // Returns a bool because QVERIFY would leave just the helper and let the test run on. Callers
    // wrap it in QVERIFY and call it before the login.
    bool prepare(const QuvTest::DbFixture &fixture, AutomationApplication &app);
};

// Fills company C1 with three types, of which Invoice alone has a form. The chain stops at the
// first failure, and createTables has to come first because the other calls insert into its
// tables.
bool tst_DocRegistration::prepare(const QuvTest::DbFixture &fixture, AutomationApplication &app)
{
    if (!app.session()->dbConnect(QUrl(fixture.url())))
        return false;
    QSqlDatabase db = app.session()->database();
    using namespace DocServiceTest;
    // The form mixes item kinds so that the lists built from it differ: SOAP criteria leave out
    // Lines, and the REST query leaves out Ref as well.
    FormItem kind = item("Kind", 7);
    kind.setTypeSpecifier(QVariantMap{{"A", "Alpha"}});
    FormItem lines = item("Lines", 9);
    lines.setColumns({item("Qty", 5)});
    return createTables(db, fixture.engine()) && addDocType(db, "T1", "Invoice", "C1") && addDocType(db, "T2", "Order", "C1")
           && addDocType(db, "T4", "Credit", "C1")
           && addForm(db, "F1", "Invoice", "C1",
                      definition({item("Note", 1), item("Amount", 5), kind, item("Ref", 10), lines, item("Total amount", 1)}))
           && addSchema(db, "InvoiceV1", "Invoice") && addSchema(db, "InvoiceV2", "Invoice")
           && addSchema(db, "InvoiceV10", "Invoice") && addSchema(db, "V1", "Credit");
}

void tst_DocRegistration::publishesSelectedType()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app));
    // Plug-ins are listed by name, protocols in their plug-in's order.
    auto *second = new ScriptExchangePlugin(&app);
    second->setObjectName("second");
    second->addProtocol(protocol("p3", "B.Third", "Third"));
    auto *first = new ScriptExchangePlugin(&app);
    first->setObjectName("first");
    first->addProtocol(protocol("p1", "A.First", "First <one>"));
    first->addProtocol(protocol("p2", "A.Second", "Second"));
    app.exchangePluginList("C1")->append(second);
    app.exchangePluginList("C1")->append(first);
    // T2 is listed but not checked, so three entries must give two services.
    QVERIFY(DocServiceTest::setSelection(app.session(), QVariantMap{{"T1", DocServiceTest::checked(true)},
                                                                    {"T2", DocServiceTest::checked(false)},
                                                                    {"T4", DocServiceTest::checked(true)}}));
    QVERIFY(app.login());

    QCOMPARE(app.scriptServiceServer()->soapServices().size(), 2);
    // value(0) returns a null pointer for an empty list, which the check below turns into a test
    // failure instead of a crash.
    ScriptSOAPService *soap = app.scriptServiceServer()->soapServices().value(0);
    ScriptRESTService *rest = app.scriptServiceServer()->restServices().value(0);
    QVERIFY(soap && rest);
    QCOMPARE(soap->name(), QString("QUV_ZARN_Invoice_C1"));
    QCOMPARE(soap->companyId(), QString("C1"));
    QVERIFY(!soap->useNativeHTTPApi());
    QCOMPARE(soap->ns(), AutomationApplication::documentServiceNamespace());
    // The endpoint carries the type name without the company, so types of equal name in two
    // companies share it.
    QCOMPARE(soap->endpoint(), QString("http://localhost/quvzarn/Invoice"));
    QCOMPARE(soap->style(), QString("document"));
    QCOMPARE(soap->use(), QString("literal"));
    QStringList methods;
    for (const ScriptSOAPMethod &m : soap->methods()) {
        methods << m.name();
        QCOMPARE(m.soapAction(), m.name());
    }
    // Besides the names this fixes the order, which the index 3 for Get on the next line relies
    // on.
    QCOMPARE(methods, (QStringList{"Insert", "Update", "Query", "Get", "Delete"}));
    QCOMPARE(soap->methods()[3].outputParameters()[0].name(), QString("GetResponse"));

    const ScriptSOAPDataType criteria = memberType(inputType(soap, "Query"), "CriteriaList").itemType();
    // The eight fixed fields come first, then the content fields in alphabetical order. Lines and
    // "Total amount" are in the form but are no criteria.
    QCOMPARE(enumeration(memberType(criteria, "Field")), (FixedFields + QStringList{"Amount", "Kind", "Note", "Ref"}));
    const ScriptSOAPDataType document = memberType(inputType(soap, "Insert"), "Document");
    // The ids InvoiceV1, InvoiceV2 and InvoiceV10 collapse into one entry: the version suffix is
    // cut off, with one digit or two, and the duplicates are dropped.
    QCOMPARE(enumeration(memberType(document, "Schema")), QStringList{"Invoice"});
    // From here on this variable hides the helper function of the same name, so further protocols
    // have to be built above.
    const ScriptSOAPDataType protocol = memberType(document, "Protocol");
    QCOMPARE(enumeration(protocol), (QStringList{"A.First", "A.Second", "B.Third"}));
    // The value of the enumeration is the full name, and the caption goes into its documentation
    // with the angle brackets intact.
    QCOMPARE(protocol.restrictions()[0].documentation()[0].text(), QString("First <one>"));
    // Six form items give five members. "Total amount" holds a space, which an XML element name
    // cannot.
    QCOMPARE(memberType(document, "Data").members().size(), 5);
    // The second type's only schema id is "V1": its name is empty.
    const ScriptSOAPDataType credit = memberType(inputType(app.scriptServiceServer()->soapServices().value(1), "Insert"), "Document");
    // Expects one entry that is empty, which differs from an empty list.
    QCOMPARE(enumeration(memberType(credit, "Schema")), QStringList{""});

    QCOMPARE(rest->name(), QString("QUV_ZARN_Invoice_C1"));
    QCOMPARE(rest->servers(), (QList<QPair<QString, QString>>{qMakePair(QString("http://localhost/quvzarn/Invoice"), QString())}));
    QCOMPARE(rest->paths().size(), 2);
    const ScriptRESTPath documents = rest->paths()[0];
    const ScriptRESTPath one = rest->paths()[1];
    QCOMPARE(documents.path(), QString("/documents"));
    QCOMPARE(documents.operations().keys(), (QStringList{"get", "post"}));
    QCOMPARE(documents.operations()["get"].operationId(), QString("queryDocuments"));
    QCOMPARE(documents.operations()["post"].operationId(), QString("insertDocument"));
    // The REST query names the fixed fields, then the REST form's content fields (no "Ref").
    QCOMPARE(parameterNames(documents.operations()["get"].parameters()), (FixedFields + QStringList{"Amount", "Kind", "Note"}));
    // Every parameter is optional for the description; a request with no criteria at all is
    // refused when it is handled.
    for (const ScriptRESTParameter &p : documents.operations()["get"].parameters())
        QVERIFY(p.place() == ScriptRESTParameter::Query && !p.required() && p.code() == 1);
    QCOMPARE(one.path(), QString("/document/{DocId}"));
    QCOMPARE(one.operations().keys(), (QStringList{"delete", "get", "put"}));
    QCOMPARE(one.operations()["put"].operationId(), QString("updateDocument"));
    QCOMPARE(one.operations()["get"].operationId(), QString("getDocument"));
    QCOMPARE(one.operations()["delete"].operationId(), QString("deleteDocument"));
    QCOMPARE(parameterNames(one.operations()["get"].parameters()),
             (QStringList{"DocId", "ReturnXmlData", "Schema", "ReturnVisualisation", "ReturnAttachments"}));

    // Three of the eight fixed fields are in this table. The property name can differ from the
    // public one, as WorkflowStatus maps to externStatus.
    QCOMPARE(app.documentPropertyNames,
             (QMap<QString, QString>{{"ExternId", "externId"}, {"ExternId2", "externId2"}, {"WorkflowStatus", "externStatus"}}));
    QCOMPARE(app.queryMapping.keys(), FixedFields);
    // In a mapping entry, first is the column name and third the QVariant type number of the
    // value; LastChangeDate gives lastchange_date and DateTime.
    QCOMPARE(app.queryMapping.value("ExternId2").first, QString("extern_id2"));
    QCOMPARE(app.queryMapping.value("LastChangeDate").first, QString("lastchange_date"));
    QCOMPARE(app.queryMapping.value("LastChangeDate").third, int(QVariant::DateTime));
    QCOMPARE(app.queryMapping.value("Status").third, int(QVariant::Int));
    QVERIFY(app.queryMapping.value("Id").second == AutomationApplication::QueryMappingKey::DocumentColumn);
    // The key is the company and the type name joined by a bar. Credit has no form but still gets
    // an entry.
    QCOMPARE(app.contentFieldMappings.keys(), (QStringList{"C1|Credit", "C1|Invoice"}));
    QCOMPARE(app.contentFieldMappings.value("C1|Invoice").keys(), (QStringList{"Amount", "Kind", "Note"}));

    // A second login registers the types again and leaves the same tables.
    const auto properties = app.documentPropertyNames;
    // These are copies, taken before the second login so that they keep the state of the first
    // one.
    const auto mappings = app.contentFieldMappings;
    const QStringList queryKeys = app.queryMapping.keys();
    QVERIFY(app.login());
    QCOMPARE(app.documentPropertyNames, properties);
    QCOMPARE(app.contentFieldMappings, mappings);
    QCOMPARE(app.queryMapping.keys(), queryKeys);
    // Still two services of each kind; appending to the first registration would give four.
    QCOMPARE(app.scriptServiceServer()->soapServices().size(), 2);
    QCOMPARE(app.scriptServiceServer()->restServices().size(), 2);
}

void tst_DocRegistration::publishesNothing_data()
{
    QuvTest::addEngineColumn();
    // The column is a QVariant so that a row can hold a map, a map with wrong contents or nothing.
    QTest::addColumn<QVariant>("selection");
    // An invalid value stands for the case in which no setting is stored at all; the test then
    // skips setSelection.
    const QVariant none;
    const QVariantList rows{QVariantMap{{"T1", DocServiceTest::checked(false)}},
                            QVariantMap{{"T1", QString("checked")}},
                            QVariantMap{{"T9", DocServiceTest::checked(true)}},
                            QVariantMap{{"T1", QVariantMap{{"other", true}}}},
                            none};
    // Runs parallel to rows by index, so a new case needs an entry at the same place in both
    // lists. The fourth name, "checked missing", belongs to the map that has just the key "other".
    const char *names[] = {"checked false", "options not a map", "unknown type id", "checked missing", "no setting"};
    // Two engines times five cases make ten rows, named for example "sqlite no setting". The
    // engine value goes first because its column was added first.
    for (const char *engine : {"sqlite", "postgresql"})
        for (int i = 0; i < rows.size(); ++i)
            QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(engine, names[i]))) << QString(engine) << rows[i];
}

void tst_DocRegistration::publishesNothing()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QVariant, selection);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app));
    if (selection.isValid())
        QVERIFY(DocServiceTest::setSelection(app.session(), selection));
    // An unusable selection must not make the login fail; it just publishes nothing.
    QVERIFY(app.login());
    QVERIFY(app.scriptServiceServer()->soapServices().isEmpty());
    QVERIFY(app.scriptServiceServer()->restServices().isEmpty());
    // The lookup tables stay empty too, including the fixed fields, which do not depend on a
    // particular type.
    QVERIFY(app.queryMapping.isEmpty());
    QVERIFY(app.documentPropertyNames.isEmpty());
    QVERIFY(app.contentFieldMappings.isEmpty());
}

void tst_DocRegistration::twoOwnersOfOneTypeName()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app));
    QSqlDatabase db = app.session()->database();
    // T3 repeats the type name of T1 under another company, so the two differ by their owner
    // alone.
    QVERIFY(DocServiceTest::addDocType(db, "T3", "Invoice", "C2"));
    QVERIFY(DocServiceTest::setSelection(app.session(), QVariantMap{{"T1", DocServiceTest::checked(true)},
                                                                    {"T3", DocServiceTest::checked(true)}}));
    QVERIFY(app.login());
    QStringList names;
    for (ScriptSOAPService *s : app.scriptServiceServer()->soapServices())
        names << s->name() + "@" + s->companyId();
    QCOMPARE(names, (QStringList{"QUV_ZARN_Invoice_C1@C1", "QUV_ZARN_Invoice_C2@C2"}));
    QCOMPARE(app.scriptServiceServer()->restServices().size(), 2);
    // Keys built from the type name alone would let the second Invoice overwrite the first.
    QCOMPARE(app.contentFieldMappings.keys(), (QStringList{"C1|Invoice", "C2|Invoice"}));
    // The second owner has no form: no content fields.
    QVERIFY(app.contentFieldMappings.value("C2|Invoice").isEmpty());
    // Both answer under their own names; their shared endpoint path belongs to neither.
    QCOMPARE(app.scriptServiceServer()->handle("GET", "/QUV_ZARN_Invoice_C2?wsdl", {}, {}, {}).status, 200);
    // Two services claim this path, so it answers 404 instead of picking one of them. Calling
    // handle directly needs no listening port.
    QCOMPARE(app.scriptServiceServer()->handle("GET", "/quvzarn/Invoice?wsdl", {}, {}, {}).status, 404);
}

// The class with Q_OBJECT is defined in this source file, so the moc output has to be included
// after it; otherwise linking fails.
QTEST_MAIN(tst_DocRegistration)
#include "tst_docregistration.moc"
