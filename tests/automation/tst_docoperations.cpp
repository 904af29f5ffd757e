// The document operations through the registered REST service after a real login: insert with
// its refusals, get, query by header fields and delete, each call authorised on its own and kept
// to the service's own document type and owner company.
#include "automationapplication.h"
#include "ccriteria.h"
#include "cuserex.h"
#include "docservicefixture.h"
#include "podofohelper.h"
#include "logcapture.h"
#include "scriptserviceserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtTest>

namespace {
// Ready-made Basic headers for the user that prepare() creates. They differ only in the password.
const QByteArray Good = "Basic " + QByteArray("wsuser:s3cret").toBase64();
const QByteArray Wrong = "Basic " + QByteArray("wsuser:wrong").toBase64();
// The path names the document type and the owner company that the service is bound to. call() puts
// it before each path, so requests to the Order service go to handle() directly.
const char *const Base = "/QUV_ZARN_Invoice_C1";
// Rights by document type id. As the rows of callersAgainstEveryOperation_data() show, 2 goes with
// reading and 3 with changing.
const char *const ReadAndChange = R"({"T1": [2, 3], "T2": [2, 3]})";

QByteArray json(const QVariantMap &map) { return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(); }
} // namespace

// Tests that use a database create their own fixture and application, so no rows pass from one
// test to the next. Just the certificates are shared.
class tst_DocOperations : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void insertRefusals_data();
    void insertRefusals();
    void pageCount_data();
    void pageCount();
    // The engine rows make a test run once per database engine; QUV_TEST_DATABASE then opens the
    // database for the current row.
    void lifeCycle_data() { QuvTest::addEngineRows(); }
    void lifeCycle();
    void update_data() { QuvTest::addEngineRows(); }
    void update();
    void insertLinks_data() { QuvTest::addEngineRows(); }
    void insertLinks();
    void forward_data() { QuvTest::addEngineRows(); }
    void forward();
    void supportingData_data() { QuvTest::addEngineRows(); }
    void supportingData();
    void credentialsReadOnEveryCall_data() { QuvTest::addEngineRows(); }
    void credentialsReadOnEveryCall();
    void queryChecksCallerInItsStatement_data() { QuvTest::addEngineRows(); }
    void queryChecksCallerInItsStatement();
    void contentOfAgeOneForm_data() { QuvTest::addEngineRows(); }
    void contentOfAgeOneForm();
    void inRelations_data() { QuvTest::addEngineRows(); }
    void inRelations();
    void failedStoreLeavesNothing_data() { QuvTest::addEngineRows(); }
    void failedStoreLeavesNothing();
    void failedUpdateChangesNothing_data() { QuvTest::addEngineRows(); }
    void failedUpdateChangesNothing();
    void callersAgainstEveryOperation_data();
    void callersAgainstEveryOperation();
    void valuesKeptToTheForm_data() { QuvTest::addEngineRows(); }
    void valuesKeptToTheForm();
    void storeErrorsAnswerOwnText_data() { QuvTest::addEngineRows(); }
    void storeErrorsAnswerOwnText();
    void certificateLessRowNeverDecides_data() { QuvTest::addEngineRows(); }
    void certificateLessRowNeverDecides();
    void equalOnDateTimeIsTheDayFromThere_data() { QuvTest::addEngineRows(); }
    void equalOnDateTimeIsTheDayFromThere();
    void insertErrorCodes();

private:
    bool prepare(const QuvTest::DbFixture &fixture, AutomationApplication &app);
    QStringList column(AutomationApplication &app, const QString &sql, const QString &id);
    // Most calls are meant to be accepted, so the good header is the default and tests of refusals
    // pass another one.
    QVariant call(AutomationApplication &app, const QByteArray &verb, const QString &path, const QVariantMap &body = {},
                  const QByteArray &authorization = Good);

    // Made once in initTestCase() and only read afterwards. Both user certificates come from this
    // one CA, so the two users do not differ in their issuer.
    TestPki::Identity m_ca;
    TestPki::Identity m_user;
    TestPki::Identity m_caller;
};

void tst_DocOperations::initTestCase()
{
    m_ca = TestPki::makeCa(QStringLiteral("WS CA"));
    m_user = TestPki::issue(m_ca, QStringLiteral("WS User"), 0x61);
    m_caller = TestPki::issue(m_ca, QStringLiteral("WS Caller"), 0x62);
}

// Builds the smallest organisation in which the service accepts a document, then logs in. The
// steps are one chain of conditions: they run from left to right and stop at the first failure,
// which the caller sees as false. The order matters: tables before rows, and login() last, after
// the users, types, forms and the selection it depends on are stored.
bool tst_DocOperations::prepare(const QuvTest::DbFixture &fixture, AutomationApplication &app)
{
    if (!app.session()->dbConnect(QUrl(fixture.url())))
        return false;
    QSqlDatabase db = app.session()->database();
    using namespace DocServiceTest;
    // The table field has one integer column and one complex column, so that the tests can check
    // how values inside rows are converted and refused.
    FormItem lines = item("Lines", 9);
    lines.setColumns({item("Qty", 5), item("Unit", 10)});
    // The organisation: company C1 with a unit U and the user's workplace W below it, which may
    // read and change both types.
    return createTables(db, fixture.engine()) && addUser(db, "wsuser", m_user) && addDocType(db, "T1", "Invoice", "C1")
           && AutomationTest::exec(db, "INSERT INTO quv_addressbook (quvid, company_name, town, street) VALUES (?, ?, ?, ?)",
                                   {"C1", "Acme Ltd", "Springfield", ""})
           && AutomationTest::exec(db, "INSERT INTO quv_addressbook (quvid, company_name) VALUES (?, ?)", {"C2", "Other Ltd"})
           && AutomationTest::exec(db, "INSERT INTO quv_org_units (id, parent_id, group_id, unit_type, headquarters) "
                                       "VALUES ('C1', '', 'g-c1', 5, 0), ('U', 'C1', 'g-u', 1, 1)")
           && AutomationTest::exec(db, "INSERT INTO quv_org_units (id, parent_id, group_id, unit_type, headquarters, permissions) "
                                       "VALUES ('W', 'U', 'g-w', 3, 0, ?)", {QString(ReadAndChange)})
           && AutomationTest::exec(db, "INSERT INTO quv_org_workplaces (user_id, workplace_id) VALUES ('wsuser', 'W')")
           && addDocType(db, "T2", "Order", "C1")
           && addForm(db, "F1", "Invoice", "C1",
                      definition({item("Amount", 6), item("Note", 1), item("Party", 10), lines}))
           && addForm(db, "F2", "Order", "C1", definition({item("Amount", 5)}))
           && addForm(db, "Fold", "Invoice", "C1", definition({item("Amount", 5)}), 0)
           && setSelection(app.session(), QVariantMap{{"T1", checked(true)}, {"T2", checked(true)}}) && app.login();
}

// One column of the rows that sql (with one bound id) selects, in order.
QStringList tst_DocOperations::column(AutomationApplication &app, const QString &sql, const QString &id)
{
    // The statement must have exactly one placeholder, since one value is always bound. Values
    // come back as text, so a count is compared with "0" or "1".
    QSqlQuery q(app.session()->database());
    q.prepare(sql);
    q.addBindValue(id);
    QStringList out;
    // A failing statement returns its error as the only entry. It then shows up in the failed
    // comparison and cannot pass for an empty result.
    if (!q.exec())
        return {QStringLiteral("failed: ") + q.lastError().text()};
    while (q.next())
        out << q.value(0).toString();
    return out;
}

// Sends one request straight to the service's handler, without a network, and turns the answer
// into a variant: a map for an object, an invalid variant for null and the plain number for a
// status other than 200.
QVariant tst_DocOperations::call(AutomationApplication &app, const QByteArray &verb, const QString &path,
                                 const QVariantMap &body, const QByteArray &authorization)
{
    // An empty map is sent as no body at all, not as an empty JSON object.
    const ScriptHttpReply reply = app.scriptServiceServer()->handle(
        QString::fromLatin1(verb), QString::fromLatin1(Base) + path, body.isEmpty() ? QByteArray() : json(body),
        authorization, QByteArray());
    // The number makes toMap() empty, so a comparison with an expected answer fails and does not
    // pass by chance.
    if (reply.status != 200)
        return reply.status;
    // The body can be a bare null, which QJsonDocument does not accept at the top level. The
    // brackets turn any value into an array with one element that can be parsed.
    const QJsonValue value = QJsonDocument::fromJson("[" + reply.body + "]").array().at(0);
    // Null is mapped to QVariant() explicitly so that it equals the plain QVariant() that the
    // tests compare with.
    return value.isNull() ? QVariant() : value.toVariant();
}

void tst_DocOperations::insertRefusals_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<QVariantMap>("document");
    QTest::addColumn<QString>("error");
    // This document would be accepted with good credentials, so the first two rows fail for the
    // credentials alone.
    const QVariantMap form{{"FormName", "F1"}};
    QTest::newRow("no credentials") << QByteArray() << form << "Not authorized!";
    QTest::newRow("wrong password") << Wrong << form << "Not authorized!";
    QTest::newRow("empty document") << Good << QVariantMap() << "Document data is empty!";
    // C2 is in the address book, so the owner is found and only then fails the comparison with the
    // company of the path. C7 in the next row is not there and gets the other text.
    QTest::newRow("other company")
        << Good << QVariantMap{{"FormName", "F1"}, {"Owner", QVariantMap{{"CompanyId", "C2"}}}}
        << "Received company id C2 doesn't match company id in path C1.";
    QTest::newRow("unknown owner") << Good << QVariantMap{{"FormName", "F1"}, {"Owner", QVariantMap{{"CompanyId", "C7"}}}}
                                   << "Owner not found C7!";
    // The missing id is put into the text as an empty string, which explains the blank before the
    // exclamation mark.
    QTest::newRow("owner without company id") << Good << QVariantMap{{"FormName", "F1"}, {"Owner", QVariantMap()}}
                                              << "Owner not found !";
    QTest::newRow("unknown form") << Good << QVariantMap{{"FormName", "F9"}} << "Form not found F9!";
    // The form found by name wins over a form id, also when the id is one of the type's forms.
    QTest::newRow("unknown name, known id") << Good << QVariantMap{{"FormName", "F9"}, {"Form", "F1"}} << "Form not found F9!";
    // A form of another document type is no form of this one.
    QTest::newRow("form of another type") << Good << QVariantMap{{"FormName", "F2"}} << "Form not found F2!";
    // None of the PDF rows distinguishes the cause: no pages, a cut file and other data all give
    // the same text.
    QTest::newRow("zero pages") << Good << QVariantMap{{"Pdf", DocServiceTest::pdf(0).toBase64()}} << "PDF is not valid!";
    QTest::newRow("truncated pdf") << Good << QVariantMap{{"Pdf", DocServiceTest::pdf(1).left(120).toBase64()}} << "PDF is not valid!";
    // The form alone would be enough for an insert. A PDF that comes with it is still checked and
    // refuses the whole document.
    QTest::newRow("not a pdf") << Good << QVariantMap{{"FormName", "F1"}, {"Pdf", QByteArray("hello").toBase64()}}
                               << "PDF is not valid!";
    // The ExternId keeps the document from being empty, so the request gets past that check and
    // fails on the missing form and PDF.
    QTest::newRow("neither form nor pdf") << Good << QVariantMap{{"ExternId", "X"}}
                                          << "Request must contain Pdf visualization or FormName property!";
}

void tst_DocOperations::insertRefusals()
{
    QFETCH(QByteArray, authorization);
    QFETCH(QVariantMap, document);
    QFETCH(QString, error);
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY2(fixture.isReady(), qPrintable(fixture.error()));
    AutomationApplication app;
    QVERIFY(prepare(fixture, app));
    // An accepted call before must not carry over.
    QCOMPARE(call(app, "GET", "/document/none").toMap(), QVariantMap());
    // For the row with the empty document the body has to be filled with something else, because
    // call() sends an empty map as no body. An empty Forward list leaves the request without a
    // Document member.
    const QVariantMap body = document.isEmpty() ? QVariantMap{{"Forward", QStringList()}} : QVariantMap{{"Document", document}};
    // The whole map is compared, so a refusal must not carry an Id or any other member.
    QCOMPARE(call(app, "POST", "/documents", body, authorization).toMap(),
             (QVariantMap{{"Status", "ERROR"}, {"Error", error}}));
    QSqlQuery q(app.session()->database());
    // Every refusal has to leave the table empty, whichever check raised it.
    QVERIFY(q.exec("SELECT COUNT(*) FROM quv_documents") && q.next());
    QCOMPARE(q.value(0).toInt(), 0);
}

void tst_DocOperations::pageCount_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("pages");
    QTest::newRow("one page") << DocServiceTest::pdf(1) << 1;
    QTest::newRow("two pages") << DocServiceTest::pdf(2) << 2;
    QTest::newRow("zero pages") << DocServiceTest::pdf(0) << 0;
    // Half of a file that would have two pages. It counts as 0 and not as the pages that might
    // still be readable.
    QTest::newRow("truncated") << DocServiceTest::pdf(2).left(DocServiceTest::pdf(2).size() / 2) << 0;
    QTest::newRow("garbage") << QByteArray("%PDF-1.4\n\xff\x00garbage") << 0;
    QTest::newRow("empty") << QByteArray() << 0;
}

void tst_DocOperations::pageCount()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, pages);
    // The result 0 stands for a PDF without pages and for data that is no readable PDF. The insert
    // relies on that and needs only one test for both.
    QCOMPARE(PoDoFoHelper::pageCount(bytes), pages);
}

// Takes one document through insert, get, query and delete. The steps build on each other: the id
// of the first insert is used up to the end, and the refused deletions come before the accepted
// one.
void tst_DocOperations::lifeCycle()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app));
    const QVariantMap doc{{"FormName", "F1"}, {"ExternId", "E-1"}, {"ExternId2", "50%_off"}, {"WorkflowStatus", 2},
                          {"Data", QVariantMap{{"Amount", 12.5}}}};
    const QVariantMap inserted = call(app, "POST", "/documents", {{"Document", doc}}).toMap();
    QCOMPARE(inserted.value("Status").toString(), QString("OK"));
    const QString id = inserted.value("Id").toString();
    // An id is 32 lower-case hexadecimal digits, so it can go into a path without encoding.
    QVERIFY2(QRegularExpression("^[0-9a-f]{32}$").match(id).hasMatch(), qPrintable(id));
    // A second document of the same type. The queries below need it to show that a criterion
    // really selects and does not just return whatever there is.
    QCOMPARE(call(app, "POST", "/documents", {{"Document", QVariantMap{{"FormName", "F1"}, {"ExternId", "E-2"}}}})
                 .toMap().value("Status").toString(),
             QString("OK"));

    // A form id without form name names the type's form.
    const QVariantMap byId = call(app, "POST", "/documents", {{"Document", QVariantMap{{"Form", "F1"}}}}).toMap();
    QCOMPARE(byId.value("Status").toString(), QString("OK"));
    QCOMPARE(call(app, "GET", "/document/" + byId.value("Id").toString()).toMap().value("FormName").toString(), QString("F1"));

    // A PDF without form is stored with the external form and comes back as it was sent.
    const QVariantMap withPdf = call(app, "POST", "/documents", {{"Document", QVariantMap{{"Pdf", DocServiceTest::pdf(1).toBase64()}}}}).toMap();
    QCOMPARE(withPdf.value("Status").toString(), QString("OK"));
    // The PDF is asked for with ReturnVisualisation; the comparison below requires the bytes to be
    // the same as those sent.
    const QVariantMap pdfDoc = call(app, "GET", "/document/" + withPdf.value("Id").toString() + "?ReturnVisualisation=true").toMap();
    QCOMPARE(pdfDoc.value("FormName").toString(), QString("extern_form"));
    QCOMPARE(QByteArray::fromBase64(pdfDoc.value("Pdf").toByteArray()), DocServiceTest::pdf(1));

    const QVariantMap got = call(app, "GET", "/document/" + id).toMap();
    QCOMPARE(got.value("Id").toString(), id);
    QVERIFY(!got.contains("Pdf"));
    QCOMPARE(got.value("ExternId").toString(), QString("E-1"));
    QCOMPARE(got.value("WorkflowStatus").toInt(), 2);
    QCOMPARE(got.value("FormName").toString(), QString("F1"));
    QCOMPARE(got.value("Data").toMap(), (QVariantMap{{"Amount", 12.5}}));
    // The owner as the address book has it; its empty texts are left out.
    QCOMPARE(got.value("Owner").toMap(), (QVariantMap{{"CompanyId", "C1"}, {"Name", "Acme Ltd"}, {"Town", "Springfield"}}));
    QCOMPARE(got.value("DataStatus").toInt(), 0);
    QCOMPARE(got.value("ExchangeStatus").toInt(), 0);
    // Members without a value are missing from the answer instead of being sent empty.
    QVERIFY(!got.contains("Protocol"));
    QVERIFY(!got.contains("ProtocolAddress"));
    QVERIFY(!got.contains("Connections"));
    QVERIFY(!got.contains("Content"));
    // Without a catalog the content object is empty; a schema without versions is taken as it is.
    const QVariantMap withContent = call(app, "GET", "/document/" + id + "?ReturnXmlData=true&Schema=Plain&ReturnContentObject=true").toMap();
    QCOMPARE(withContent.value("Content").toMap(), QVariantMap());
    // No content and no XML were inserted, so the stored data is the document's values as compact
    // JSON.
    QCOMPARE(QByteArray::fromBase64(withContent.value("XmlData").toByteArray()), QByteArray("{\"Amount\":12.5}"));
    QVERIFY(QDateTime::fromString(got.value("CreationDate").toString(), Qt::ISODate).isValid());
    // Without accepted credentials, or through another type's service, the document is missing.
    QCOMPARE(call(app, "GET", "/document/" + id, {}, Wrong), QVariant());
    // The same id and the same accepted user, but under the path of the Order service. The body is
    // compared as it is, since call() only knows the Invoice path.
    QCOMPARE(app.scriptServiceServer()->handle("GET", "/QUV_ZARN_Order_C1/document/" + id, {}, Good, {}).body,
             QByteArray("null"));

    const auto query = [&](const QString &parameters) { return call(app, "GET", "/documents?" + parameters).toMap(); };
    QCOMPARE(query("ExternId=E-1"), (QVariantMap{{"Status", "OK"}, {"Data", QStringList{id}}}));
    // Criteria are combined with and: E-1 exists, but its WorkflowStatus is 2, so nothing is left.
    QCOMPARE(query("ExternId=E-1&WorkflowStatus=3").value("Data").toList(), QVariantList());
    // Content fields of the form are searched in the stored values.
    QCOMPARE(query("Amount=12.50").value("Data").toStringList(), QStringList{id});
    // The amount belongs to E-1 and the ExternId to the other document. Each criterion has a hit,
    // both together have none.
    QCOMPARE(query("Amount=12.5&ExternId=E-2").value("Data").toStringList(), QStringList());
    // An unknown field refuses the whole query and names itself. It is not ignored, which would
    // widen the result.
    QCOMPARE(query("Nope=1"), (QVariantMap{{"Status", "ERROR"}, {"Error", "Invalid criteria field Nope!"}}));
    QCOMPARE(call(app, "GET", "/documents").toMap().value("Error").toString(), QString("Criteria list must not be empty!"));
    // Another type's service finds nothing of this one.
    const QVariantMap other = QJsonDocument::fromJson(
        app.scriptServiceServer()->handle("GET", "/QUV_ZARN_Order_C1/documents?ExternId=E-1", {}, Good, {}).body)
                                  .object().toVariantMap();
    QCOMPARE(other.value("Data").toList(), QVariantList());

    // Neither the wrong password nor the wrong type may delete anything, otherwise the accepted
    // deletion further down would not find the document.
    QCOMPARE(call(app, "DELETE", "/document/" + id, {}, Wrong).toMap().value("Error").toString(), QString("Not authorized!"));
    QCOMPARE(app.scriptServiceServer()->handle("DELETE", "/QUV_ZARN_Order_C1/document/" + id, {}, Good, {}).body.contains(
                 "Document not found!"),
             true);
    QCOMPARE(call(app, "DELETE", "/document/" + id).toMap(), (QVariantMap{{"Status", "OK"}}));
    QCOMPARE(call(app, "GET", "/document/" + id), QVariant());
    // Deleting twice is an error of its own and not a silent success.
    QCOMPARE(call(app, "DELETE", "/document/" + id).toMap().value("Error").toString(), QString("Document not found!"));
    QCOMPARE(query("ExternId=E-1").value("Data").toList(), QVariantList());
}

void tst_DocOperations::update()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app));
    const QVariantMap doc{{"FormName", "F1"}, {"ExternId", "E-1"}, {"ExternId2", "keep"},
                          {"Data", QVariantMap{{"Amount", 1}, {"Note", "n"}}}};
    const QString id = call(app, "POST", "/documents", {{"Document", doc}}).toMap().value("Id").toString();
    QVERIFY(!id.isEmpty());
    // Keeps the id of the path apart from the body, so that the two can differ as in the first
    // case.
    const auto put = [&](const QString &docId, const QVariantMap &body, const QByteArray &authorization = Good) {
        return call(app, "PUT", "/document/" + docId, body, authorization).toMap();
    };
    // The id of the path wins over one in the body.
    QCOMPARE(put(id, {{"Id", "other"}, {"ExternId", "E-9"}, {"WorkflowStatus", 4}, {"Data", QVariantMap{{"Amount", 7}}}}),
             (QVariantMap{{"Status", "OK"}}));
    const QVariantMap got = call(app, "GET", "/document/" + id).toMap();
    QCOMPARE(got.value("ExternId").toString(), QString("E-9"));
    // A field that the request leaves out keeps its value.
    QCOMPARE(got.value("ExternId2").toString(), QString("keep"));
    QCOMPARE(got.value("WorkflowStatus").toInt(), 4);
    // Data is merged member by member: Amount changes from 1 to 7, while Note, which was not sent,
    // stays.
    QCOMPARE(got.value("Data").toMap(), (QVariantMap{{"Amount", 7}, {"Note", "n"}}));

    // All unknown members are named in one answer and in alphabetical order, whatever their order
    // in the request.
    QCOMPARE(put(id, {{"Zeta", 1}, {"Alpha", 2}, {"ExternId", "x"}}).value("Error").toString(),
             QString("Unsupported fields: Alpha, Zeta"));
    QCOMPARE(put(id, {{"ExternId", "x"}}, Wrong).value("Error").toString(), QString("Not authorized!"));
    QCOMPARE(put("nothing", {{"ExternId", "x"}}).value("Error").toString(), QString("Document not found!"));
    QCOMPARE(QJsonDocument::fromJson(app.scriptServiceServer()
                                         ->handle("PUT", "/QUV_ZARN_Order_C1/document/" + id, json({{"ExternId", "x"}}), Good, {})
                                         .body)
                 .object().value("Error").toString(),
             QString("Document not found!"));
    QSqlQuery q(app.session()->database());
    // The status is set directly in the table, because this state is the precondition and not the
    // subject here. With status 3 the document's data is closed.
    QVERIFY(q.prepare("UPDATE quv_documents SET status = 3 WHERE id = ?"));
    q.addBindValue(id);
    QVERIFY(q.exec());
    // Data that can't be changed refuses new values, before any unknown member; the header still changes.
    QCOMPARE(put(id, {{"Data", QVariantMap{{"Amount", 2}}}, {"Zeta", 1}}).value("Error").toString(), QString("Data can't be changed!"));
    // Connections are ignored for such a document without an error: the answer is OK, the ExternId
    // changes and no connection appears below.
    QCOMPARE(put(id, {{"ExternId", "x"}, {"Connections", QVariantList{QVariantMap{{"Id", "D9"}}}}}).value("Status").toString(),
             QString("OK"));
    const QVariantMap after = call(app, "GET", "/document/" + id + "?ReturnAttachments=true").toMap();
    QCOMPARE(after.value("ExternId").toString(), QString("x"));
    QCOMPARE(after.value("Data").toMap().value("Amount").toInt(), 7);
    QVERIFY(!after.contains("Connections"));

    // Attachments are added after those there are; access is added once per group.
    const QVariantMap one{{"Filename", "a.txt"}, {"Data", QByteArray("first").toBase64()}};
    const QVariantMap two{{"Filename", "b.txt"}, {"Data", QByteArray("second").toBase64()}};
    // Attachments and access are lists that an update adds to. This step sets the starting point
    // and the next one sends the group g-u again to show that it is not doubled.
    QCOMPARE(put(id, {{"Attachments", QVariantList{one}}, {"Access", QStringList{"g-u"}}}).value("Status").toString(), QString("OK"));
    QCOMPARE(put(id, {{"Attachments", QVariantList{two}}, {"Access", QStringList{"g-u", "W", "nobody"}}}).value("Status").toString(),
             QString("OK"));
    // The attachments keep their order of arrival, so the positions 0 and 1 tell the old one from
    // the new.
    const QVariantList attachments = call(app, "GET", "/document/" + id + "?ReturnAttachments=true").toMap().value("Attachments").toList();
    QCOMPARE(attachments.size(), 2);
    QCOMPARE(attachments.at(0).toMap().value("Filename").toString(), QString("a.txt"));
    QCOMPARE(QByteArray::fromBase64(attachments.at(1).toMap().value("Data").toByteArray()), QByteArray("second"));
    QStringList groups = column(app, "SELECT group_id FROM quv_doc_access WHERE doc_id = ?", id);
    // The statement has no ORDER BY, so the groups are sorted here before they are compared. W was
    // resolved to its group g-w, and the unknown name left no row.
    groups.sort();
    QCOMPARE(groups, (QStringList{"g-u", "g-w"}));
}

void tst_DocOperations::insertLinks()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app));
    // Each list holds an ordinary entry and the special cases beside it: a connection with an
    // additional member, one without an Id, two cases, an attachment without data and access names
    // of several kinds.
    const QVariantMap doc{
        {"FormName", "F1"},
        {"Owner", QVariantMap{{"CompanyId", "C1"}, {"Name", "ignored"}}},
        {"Connections", QVariantList{QVariantMap{{"Id", "D1"}, {"Action", "remove"}}, QVariantMap()}},
        {"Insertions", QVariantList{QVariantMap{{"Id", "D2"}}}},
        {"Cases", QVariantList{QVariantMap{{"Id", "K1"}}, QVariantMap{{"Id", "K2"}}}},
        // A name is data: it is kept as sent and never reaches the file system.
        {"Attachments", QVariantList{QVariantMap{{"Filename", "../../etc/passwd"}, {"Data", QByteArray("a\0b", 3).toBase64()}},
                                     QVariantMap{{"Filename", "empty.txt"}, {"Data", ""}}}},
        // An organisation group, a node, a user, the same group again and a name that is none.
        {"Access", QStringList{"g-u", "W", "wsuser", "U", "nobody", ""}}};
    // The insert succeeds in spite of the odd entries. What became of each of them is read back
    // below.
    const QVariantMap inserted = call(app, "POST", "/documents", {{"Document", doc}}).toMap();
    QCOMPARE(inserted.value("Status").toString(), QString("OK"));
    const QString id = inserted.value("Id").toString();

    const QVariantMap got = call(app, "GET", "/document/" + id + "?ReturnAttachments=true").toMap();
    // The first case is the document's case link; the further ones are connections.
    QCOMPARE(got.value("Connections").toList(),
             (QVariantList{QVariantMap{{"Id", "D1"}}, QVariantMap{{"Id", ""}}, QVariantMap{{"Id", "K2"}}}));
    QCOMPARE(got.value("Insertions").toList(), (QVariantList{QVariantMap{{"Id", "D2"}}}));
    // Only K1 is found as the case link. K2 came back as the last of the three connections above.
    QCOMPARE(column(app, "SELECT case_doc_id FROM quv_doc_case_links WHERE ref_doc_id = ? AND link_type = 1", id),
             QStringList{"K1"});
    // Every connection row carries the user who made the call, the one from the second case
    // included.
    QCOMPARE(column(app, "SELECT user_id FROM quv_doc_connections WHERE doc_id = ? ORDER BY position", id),
             (QStringList{"wsuser", "wsuser", "wsuser"}));
    const QVariantList attachments = got.value("Attachments").toList();
    QCOMPARE(attachments.size(), 2);
    QCOMPARE(attachments.at(0).toMap().value("Filename").toString(), QString("../../etc/passwd"));
    // The length is given explicitly because the data contains a zero byte. Without it the literal
    // would end after the first letter, and the test would not show that binary data survives.
    QCOMPARE(QByteArray::fromBase64(attachments.at(0).toMap().value("Data").toByteArray()), QByteArray("a\0b", 3));
    QCOMPARE(attachments.at(1).toMap().value("Data").toString(), QString());
    QStringList groups = column(app, "SELECT group_id FROM quv_doc_access WHERE doc_id = ?", id);
    groups.sort();
    // Six names give three rows: g-u and U are the same group, W becomes g-w, wsuser stays a user,
    // and the unknown and the empty name are dropped.
    QCOMPARE(groups, (QStringList{"g-u", "g-w", "wsuser"}));
    // No Forward: the caller is the document's user and forward receiver.
    QCOMPARE(column(app, "SELECT group_id FROM quv_doc_receivers WHERE doc_id = ? AND forwarded = 1", id), QStringList{"wsuser"});
    QCOMPARE(column(app, "SELECT receivers FROM quv_documents WHERE id = ?", id), QStringList{"wsuser"});

    // The deletion takes the document's own rows along.
    QCOMPARE(call(app, "DELETE", "/document/" + id).toMap().value("Status").toString(), QString("OK"));
    // These tables hold rows by document id. Rows left behind would point to a document that no
    // longer exists.
    for (const char *table : {"quv_doc_connections", "quv_doc_access", "quv_doc_receivers", "quv_doc_attachments"})
        QCOMPARE(column(app, QStringLiteral("SELECT COUNT(*) FROM %1 WHERE doc_id = ?").arg(table), id), QStringList{"0"});
    QCOMPARE(column(app, "SELECT COUNT(*) FROM quv_doc_attachments_objects WHERE id <> ?", QString()), QStringList{"0"});
}

void tst_DocOperations::forward()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app));
    // Returns only the new id; a failed insert gives an empty one.
    const auto insert = [&](const QStringList &forward) {
        return call(app, "POST", "/documents", {{"Document", QVariantMap{{"FormName", "F1"}}}, {"Forward", forward}})
            .toMap()
            .value("Id")
            .toString();
    };
    // A known user is received at its workplace in the owner company; unknown and empty names are skipped.
    const QString id = insert({"", "wsuser", "ghost"});
    QVERIFY(!id.isEmpty());
    // The receiver is stored as the group of the workplace W and not as the user. Of the three
    // names this is the only row.
    QCOMPARE(column(app, "SELECT group_id FROM quv_doc_receivers WHERE doc_id = ?", id), QStringList{"g-w"});
    // A receiver from the list has 0 here, while the caller as default receiver has 1 and is
    // stored under the user's own id. The two cases can be told apart by this column.
    QCOMPARE(column(app, "SELECT forwarded FROM quv_doc_receivers WHERE doc_id = ?", id), QStringList{"0"});
    // Only empty names: no receivers from the list, so the caller becomes the default receiver.
    const QString other = insert({"", ""});
    QCOMPARE(column(app, "SELECT group_id FROM quv_doc_receivers WHERE doc_id = ? AND forwarded = 1", other), QStringList{"wsuser"});
}

void tst_DocOperations::supportingData()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app));
    // Every member shows one rule for data on insert: a field the form does not have, an
    // additional member in a complex value, a plain value, and two table rows that give the same
    // column once as text and once as an object.
    const QVariantMap data{{"Amount", 3},
                           {"Unknown", "dropped"},
                           {"Party", QVariantMap{{"Value", "P1"}, {"Display", "Party One"}, {"Extra", 1}}},
                           {"Note", "plain"},
                           {"Lines", QVariantList{QVariantMap{{"Qty", 2}, {"Unit", "kg"}},
                                                  QVariantMap{{"Unit", QVariantMap{{"Value", "m"}, {"Display", "metre"}}}}}}};
    const QString id = call(app, "POST", "/documents", {{"Document", QVariantMap{{"FormName", "F1"}, {"Data", data}}}})
                           .toMap().value("Id").toString();
    QVERIFY(!id.isEmpty());
    const QVariantMap stored = call(app, "GET", "/document/" + id).toMap().value("Data").toMap();
    // Unknown and Extra are gone without an error, where an update would refuse an unknown field.
    // The text kg became a complex value with an empty Display. The second row has no Qty, and
    // none is added.
    const QVariantMap expected{
        {"Amount", 3},
        {"Party", QVariantMap{{"Value", "P1"}, {"Display", "Party One"}}},
        {"Note", "plain"},
        {"Lines", QVariantList{QVariantMap{{"Qty", 2}, {"Unit", QVariantMap{{"Value", "kg"}, {"Display", ""}}}},
                               QVariantMap{{"Unit", QVariantMap{{"Value", "m"}, {"Display", "metre"}}}}}}};
    QCOMPARE(stored, expected);
}

// The prepared credential check must see every change of the stored rows, also right after the
// same credentials were accepted, and survive the session's reconnection.
void tst_DocOperations::credentialsReadOnEveryCall()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app));
    // No document has the ExternId none. An answer without hits contains just the status and no
    // Data member.
    const QVariantMap found{{"Status", "OK"}};
    const QVariantMap refused{{"Status", "ERROR"}, {"Error", "Not authorized!"}};
    const auto query = [&] { return call(app, "GET", "/documents?ExternId=none").toMap(); };
    QCOMPARE(query(), found);
    // The same call again, so that the accepted credentials have been seen once before the rows
    // change.
    QCOMPARE(query(), found);
    QCOMPARE(call(app, "GET", "/documents?ExternId=none", {}, Wrong).toMap(), refused);
    QSqlDatabase db = app.session()->database();
    // The user stays, but its hash no longer leads to a certificate. The very next call has to be
    // refused, which would fail if an earlier acceptance were remembered.
    QVERIFY(AutomationTest::exec(db, "UPDATE quv_users_ex SET cert_hash = 'other' WHERE user_id = 'wsuser'", {}));
    QCOMPARE(query(), refused);
    // MIN() makes the subquery return a single value, which restores a hash that is in the
    // certificate store.
    QVERIFY(AutomationTest::exec(db, "UPDATE quv_users_ex SET cert_hash = (SELECT MIN(cert_hash) FROM quv_certificate_store)", {}));
    QCOMPARE(query(), found);
    // A prepared statement does not outlive its connection, so after this the check must be
    // prepared again on the new one.
    app.session()->dbDisconnect();
    QVERIFY(app.session()->dbConnect(QUrl(fixture.url())));
    QCOMPARE(query(), found);
    // The database is asked for again, since the handle from before belongs to the closed
    // connection.
    QVERIFY(AutomationTest::exec(app.session()->database(), "DELETE FROM quv_users_ex WHERE user_id = 'wsuser'", {}));
    QCOMPARE(query(), refused);
}

// Compares two ways to query: one gets a user that was already checked, the other checks name and
// password together with the query. For every request, valid or not, both have to give the same
// answer.
void tst_DocOperations::queryChecksCallerInItsStatement()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app));
    QSqlDatabase db = app.session()->database();
    // Four documents with the ExternIds E0, E1, E2 and E0 again and the amounts 0 to 3. The
    // repeated E0 makes a value match more than one document.
    for (int i = 0; i < 4; ++i)
        QCOMPARE(call(app, "POST", "/documents",
                      {{"Document", QVariantMap{{"FormName", "F1"}, {"ExternId", QString("E%1").arg(i % 3)},
                                                {"Data", QVariantMap{{"Amount", i}}}}}})
                     .toMap().value("Status").toString(),
                 QString("OK"));
    // A second certificate row under the same hash: the check reads the first, the documents
    // still come once.
    QStringList columns;
    // The column names are read from the database, so the copy of the row does not depend on a
    // list kept here.
    const QSqlRecord record = db.record(QStringLiteral("quv_certificate_store"));
    for (int i = 0; i < record.count(); ++i)
        columns << record.fieldName(i);
    const QString names = columns.join(QStringLiteral(", "));
    // The copied row needs an id of its own. The word boundaries restrict the replacement to the
    // column named id; an underscore counts as part of a word, so longer names that end in _id are
    // left alone.
    const QString values = QString(names).replace(QRegularExpression(QStringLiteral("\\bid\\b")), QStringLiteral("'zzzz'"));
    QVERIFY(AutomationTest::exec(db, "INSERT INTO quv_certificate_store (" + names + ") SELECT " + values
                                         + " FROM quv_certificate_store", {}));
    // Empty arguments leave their part out: no field means no criterion, no sort field means no
    // order. A limit of 0 is used by the requests that want all hits.
    const auto request = [](const QString &field, int relation, const QVariant &value, const QString &sortField,
                            const QString &order, int limit) {
        WS::QueryRequest r;
        if (!field.isEmpty())
            r.criteria << WS::QueryCriteria{field, relation, value, QVariant()};
        if (!sortField.isEmpty())
            r.orderBy << WS::OrderBy{sortField, order};
        r.limit = limit;
        return r;
    };
    // The requests cover hits with order and limit, a query without hits, an unknown field, no
    // criteria at all and a value that the column cannot take. The failing ones matter as much as
    // the others, since their error texts are compared too.
    const WS::QueryRequest requests[] = {
        request("ExternId", CCriteria::In, QVariantList{"E0", "E1", "E2"}, "ExternId", "descending", 0),
        request("ExternId", CCriteria::NotEqual, "E1", "ExternId", "Ascending", 2),
        request("Amount", CCriteria::In, QVariantList{0, 2, 3}, "ExternId", "descending", 2),
        request("Amount", CCriteria::Equal, 9, QString(), QString(), 0),
        request("Unknown", CCriteria::Equal, "x", QString(), QString(), 0),
        request(QString(), 0, QVariant(), QString(), QString(), 0),
        // A text the status column cannot take: PostgreSQL refuses the statement.
        request("Status", CCriteria::Equal, "abc", QString(), QString(), 0),
    };
    // As JSON text, so that a difference shows; the driver's statement names differ from run to run.
    const auto answer = [](const WS::Result &r) {
        return QString::fromUtf8(QJsonDocument::fromVariant(r.toMap(false)).toJson(QJsonDocument::Compact))
            .replace(QRegularExpression(QStringLiteral("qpsqlpstmt_\\w+")), QStringLiteral("statement"))
            .toUtf8();
    };
    const CUserEx user(QStringLiteral("wsuser"), QStringLiteral("wsuser"));
    const QByteArray refused = "{\"Error\":\"Not authorized!\",\"Status\":\"ERROR\"}";
    for (const WS::QueryRequest &r : requests) {
        // The user is passed as an object here and the check is left out; the line after it sends
        // the credentials instead.
        const QByteArray apart = answer(app.webServiceQueryDocuments("Invoice", "C1", r, QVariant(), &user));
        const QByteArray folded = answer(app.webServiceQueryDocuments("Invoice", "C1", r, QVariant(), "wsuser", "s3cret"));
        QCOMPARE(folded, apart);
        // The query with credentials also has to leave the checked user behind, as a separate
        // check would.
        QCOMPARE(app.webServiceUser() ? app.webServiceUser()->id() : QString(), QString("wsuser"));
        // A wrong password, no password, no name and an unknown name. Each is refused in the same
        // words, also for requests with an invalid field or none, so a caller without access
        // learns nothing about the criteria.
        for (const auto &caller : {qMakePair(QString("wsuser"), QString("wrong")), qMakePair(QString("wsuser"), QString()),
                                   qMakePair(QString(), QString("s3cret")), qMakePair(QString("nobody"), QString("s3cret"))})
            QCOMPARE(answer(app.webServiceQueryDocuments("Invoice", "C1", r, QVariant(), caller.first, caller.second)),
                     refused);
    }
    // The first request matches all four documents. Had the second certificate row been joined in,
    // each would appear twice and the count would be 8.
    QCOMPARE(QJsonDocument::fromJson(answer(app.webServiceQueryDocuments("Invoice", "C1", requests[0], QVariant(), "wsuser",
                                                                          "s3cret")))
                 .object().value("Data").toArray().size(),
             4);
}

void tst_DocOperations::contentOfAgeOneForm()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app));
    const QVariantMap data{{"Amount", 7}};
    // The keys are not in alphabetical order here but are in the stored JSON, because the map
    // sorts them.
    const QVariantMap content{{"Total", "9.50"}, {"Buyer", "B1"}};
    const QByteArray xml("<invoice total=\"9.50\"/>");
    struct Case {
        const char *name;
        QString form;
        QVariantMap extra;
        QByteArray stored;
    };
    // The order of precedence for the stored data: Content first, then XmlData, then the
    // document's values. The last case uses the form Fold, which prepare() adds with a 0 at the
    // end, and there Content is not taken.
    const QList<Case> cases{
        {"content wins", "F1", {{"Content", content}, {"XmlData", QString::fromLatin1(xml.toBase64())}},
         "{\"Buyer\":\"B1\",\"Total\":\"9.50\"}"},
        {"xml data", "F1", {{"XmlData", QString::fromLatin1(xml.toBase64())}}, xml},
        {"nothing filled keeps the values", "F1", {}, "{\"Amount\":7}"},
        {"other age keeps the values", "Fold", {{"Content", content}}, "{\"Amount\":7}"},
    };
    for (const Case &c : cases) {
        QVariantMap doc{{"FormName", c.form}, {"Data", data}};
        // Adds what the case brings to the common form and values, so that Data is present every
        // time and has to give way where the case says so.
        for (auto it = c.extra.cbegin(); it != c.extra.cend(); ++it)
            doc.insert(it.key(), it.value());
        const QVariantMap answer = call(app, "POST", "/documents", {{"Document", doc}}).toMap();
        QVERIFY2(answer.value("Status") == "OK", c.name);
        const QString id = answer.value("Id").toString();
        // Read as bytes and directly from the table, because the answer of a get is no proof of
        // what was stored.
        QSqlQuery q(app.session()->database());
        q.prepare("SELECT xml_data FROM quv_documents WHERE id = ?");
        q.addBindValue(id);
        QVERIFY(q.exec() && q.next());
        QVERIFY2(q.value(0).toByteArray() == c.stored, c.name);
    }
}

void tst_DocOperations::inRelations()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app));
    // The size of the list is read before the new id is appended, so the amounts are 0, 1 and 2
    // and ids[i] belongs to the document with amount i.
    QStringList ids;
    for (const char *extern_ : {"A'1", "B,2", "C-3"})
        ids << call(app, "POST", "/documents",
                    {{"Document", QVariantMap{{"FormName", "F1"}, {"ExternId", extern_}, {"Data", QVariantMap{{"Amount", ids.size()}}}}}})
                   .toMap().value("Id").toString();
    const CUserEx user(QStringLiteral("wsuser"), QStringLiteral("wsuser"));
    // The results are sorted by ExternId, which makes their order the order of insertion. A failed
    // query returns its error as the only entry, so it cannot be mistaken for an empty result.
    const auto query = [&](const QString &field, int relation, const QVariant &value) {
        WS::QueryRequest r;
        r.criteria << WS::QueryCriteria{field, relation, value, QVariant()};
        r.orderBy << WS::OrderBy{QStringLiteral("ExternId"), QStringLiteral("Ascending")};
        const WS::Result result = app.webServiceQueryDocuments(QStringLiteral("Invoice"), QStringLiteral("C1"), r, QVariant(), &user);
        return result.status == 0 ? result.data : QStringList{result.error};
    };
    // Values are bound, so quotes and commas inside a listed value are plain text.
    QCOMPARE(query("ExternId", CCriteria::In, QVariantList{"A'1", "B,2"}), (QStringList{ids[0], ids[1]}));
    QCOMPARE(query("ExternId", CCriteria::NotIn, QVariantList{"A'1", "B,2"}), QStringList{ids[2]});
    // An empty list is a valid value: In then matches nothing and NotIn matches everything.
    // Written out directly it would give an empty pair of parentheses, which is no valid SQL in
    // PostgreSQL.
    QCOMPARE(query("ExternId", CCriteria::In, QVariantList()), QStringList());
    QCOMPARE(query("ExternId", CCriteria::NotIn, QVariantList()), ids);
    // A text value lists its parts between commas, as the SOAP Value carries it.
    QCOMPARE(query("ExternId", CCriteria::In, "C-3, A'1"), (QStringList{ids[0], ids[2]}));
    // Content fields follow the same rules. The amounts 0 and 2 belong to the first and the last
    // document.
    QCOMPARE(query("Amount", CCriteria::In, QVariantList{0, 2}), (QStringList{ids[0], ids[2]}));
    // The text 1 is compared with a numeric field here and still excludes the amount 1.
    QCOMPARE(query("Amount", CCriteria::NotIn, "1"), (QStringList{ids[0], ids[2]}));
}

void tst_DocOperations::failedStoreLeavesNothing()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app));
    // With the table gone a statement of the insert fails, although the credentials and the
    // document are in order.
    QVERIFY(AutomationTest::exec(app.session()->database(), "DROP TABLE quv_doc_case_links"));
    const QVariantMap doc{{"FormName", "F1"}, {"ExternId", "lost"}, {"Connections", QVariantList{QVariantMap{{"Id", "D1"}}}},
                          {"Insertions", QVariantList{QVariantMap{{"Id", "D2"}}}}};
    // The build's error code comes back as its text; neither the document nor its rows stay.
    QCOMPARE(call(app, "POST", "/documents", {{"Document", doc}}).toMap(),
             (QVariantMap{{"Status", "ERROR"}, {"Error", "INTERNAL_ERROR"}}));
    // No id came back, so the rows are looked up by the values that were sent. Both counts have to
    // be 0, or the insert left part of its work behind.
    QCOMPARE(column(app, "SELECT COUNT(*) FROM quv_documents WHERE extern_id = ?", "lost"), QStringList{"0"});
    QCOMPARE(column(app, "SELECT COUNT(*) FROM quv_doc_connections WHERE ref_id = ?", "D1"), QStringList{"0"});
}

void tst_DocOperations::failedUpdateChangesNothing()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app));
    const QString id = call(app, "POST", "/documents", {{"Document", QVariantMap{{"FormName", "F1"}, {"ExternId", "before"}}}})
                           .toMap().value("Id").toString();
    QVERIFY(!id.isEmpty());
    // Attachments can no longer be stored, while the header of the document still can. That makes
    // the update fail with a change already made.
    QVERIFY(AutomationTest::exec(app.session()->database(), "DROP TABLE quv_doc_attachments_objects"));
    // The save fails: the answer says why, and the header change before it is rolled back.
    const QVariantMap answer = call(app, "PUT", "/document/" + id,
                                    {{"ExternId", "after"},
                                     {"Attachments", QVariantList{QVariantMap{{"Filename", "a"}, {"Data", QByteArray("x").toBase64()}}}}})
                                   .toMap();
    QCOMPARE(answer.value("Status").toString(), QString("ERROR"));
    // Only the presence of a text is required here; storeErrorsAnswerOwnText() checks the wording.
    QVERIFY2(!answer.value("Error").toString().isEmpty(), "no error text");
    // The old ExternId proves the rollback of the header, and the count after it that of the
    // attachment's row.
    QCOMPARE(column(app, "SELECT extern_id FROM quv_documents WHERE id = ?", id), QStringList{"before"});
    QCOMPARE(column(app, "SELECT COUNT(*) FROM quv_doc_attachments WHERE doc_id = ?", id), QStringList{"0"});
}

// Callers of the services against every operation, over REST and SOAP: only a caller whose
// workplace in the owner company grants the right acts; any other gets the operation's refusal
// and the document stays as it was.
void tst_DocOperations::callersAgainstEveryOperation_data()
{
    // The engines are combined with the callers by hand, giving twelve rows, so this test cannot
    // use addEngineRows(). The column engine serves QUV_TEST_DATABASE; the test itself fetches the
    // others.
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("company");
    QTest::addColumn<QString>("workplace");
    QTest::addColumn<QString>("permissions");
    QTest::addColumn<bool>("removeCertificate");
    QTest::addColumn<bool>("reads");
    QTest::addColumn<bool>("changes");
    for (const QString engine : {"sqlite", "postgresql"}) {
        // Starts a row with the engine already filled in. It returns a reference so that the
        // remaining columns can be appended to the same row.
        const auto row = [&engine](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(engine + ": " + name)) << engine;
        };
        row("own company") << "C1" << "C1" << ReadAndChange << false << true << true;
        // With only 2 for the type, a caller can get and query but is refused every change.
        row("reading only") << "C1" << "C1" << R"({"T1": [2]})" << false << true << false;
        // The rights are the same as in the first row. They are held in another company and
        // therefore do not count for a document of C1.
        row("other company") << "C2" << "C2" << ReadAndChange << false << false << false;
        // An empty workplace means that none is created, so the caller is known but belongs
        // nowhere in the organisation.
        row("no workplace") << "C1" << QString() << QString() << false << false << false;
        // Rights for another type, and other rights for this type, do not replace the ones that
        // are needed.
        row("no right") << "C1" << "C1" << R"({"T2": [2, 3], "T1": [4, 6, 11]})" << false << false << false;
        row("removed certificate") << "C1" << "C1" << ReadAndChange << true << false << false;
    }
}

void tst_DocOperations::callersAgainstEveryOperation()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, company);
    QFETCH(QString, workplace);
    QFETCH(QString, permissions);
    QFETCH(bool, removeCertificate);
    QFETCH(bool, reads);
    QFETCH(bool, changes);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app));
    QSqlDatabase db = app.session()->database();
    QVERIFY(AutomationTest::addCertificateUser(db, "caller", "caller", company, m_caller.certPem));
    if (!workplace.isEmpty())
        QVERIFY(DocServiceTest::addWorkplace(db, "caller", "W-caller", workplace, permissions));
    // The certificate is deleted by the hash in the caller's row; the row itself remains. This is
    // a user with valid rights whose certificate can no longer be found.
    if (removeCertificate)
        QVERIFY(AutomationTest::exec(db, "DELETE FROM quv_certificate_store WHERE cert_hash IN "
                                         "(SELECT cert_hash FROM quv_users_ex WHERE user_id = 'caller')"));
    // prepare() has logged in already, but before the caller and its workplace existed. The login
    // is repeated now that these rows are stored.
    QVERIFY(app.login());
    // The document is inserted by the regular user, so the caller's access to it depends on rights
    // and not on having created it.
    const QString id = call(app, "POST", "/documents", {{"Document", QVariantMap{{"FormName", "F1"}, {"ExternId", "E-1"}}}})
                           .toMap().value("Id").toString();
    QVERIFY(!id.isEmpty());
    const QByteArray caller = "Basic " + QByteArray("caller:s3cret").toBase64();
    const QVariantMap refused{{"Status", "ERROR"}, {"Error", "Not authorized!"}};
    const QVariantMap done{{"Status", "OK"}};

    // REST.
    const QVariantMap inserted = call(app, "POST", "/documents", {{"Document", QVariantMap{{"FormName", "F1"}}}}, caller).toMap();
    QCOMPARE(inserted.value("Status").toString(), QString(changes ? "OK" : "ERROR"));
    // The status was compared above for both outcomes. The exact refusal can only be compared when
    // there is one, as a successful answer contains a new id.
    if (!changes)
        QCOMPARE(inserted, refused);
    const QVariant got = call(app, "GET", "/document/" + id, {}, caller);
    // A refused get answers null, which becomes an empty map and an empty ExternId.
    QCOMPARE(got.toMap().value("ExternId").toString(), QString(reads ? "E-1" : ""));
    const QVariantMap listed{{"Status", "OK"}, {"Data", QStringList{id}}};
    // The query has to precede the update in the next statement, which changes E-1 to E-2 for
    // callers who may change.
    QCOMPARE(call(app, "GET", "/documents?ExternId=E-1", {}, caller).toMap(), reads ? listed : refused);
    QCOMPARE(call(app, "PUT", "/document/" + id, {{"ExternId", "E-2"}}, caller).toMap(), changes ? done : refused);

    // SOAP, the same operations with the same answers.
    const auto soap = [&](const char *method, const QString &body) {
        // The body's elements use the prefix d for the namespace of the service, which is taken
        // from the application so that both agree.
        const QByteArray envelope =
            "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "xmlns:d=\"" + AutomationApplication::documentServiceNamespace().toUtf8() + "\"><soap:Body>"
            + body.toUtf8() + "</soap:Body></soap:Envelope>";
        // The method's name goes into the last argument of handle(), which stays empty for REST
        // calls.
        const ScriptHttpReply reply =
            app.scriptServiceServer()->handle("POST", QString::fromLatin1(Base), envelope, caller, method);
        return QString::fromUtf8(reply.body);
    };
    // The value searched for depends on the REST update before: E-2 where it was accepted,
    // otherwise still E-1.
    const QString soapQuery = soap("Query", "<d:QueryRequest><d:CriteriaList><d:Criteria><d:Field>ExternId</d:Field>"
                                            "<d:Relation>Equal</d:Relation><d:Value>" + QString(changes ? "E-2" : "E-1")
                                                + "</d:Value></d:Criteria></d:CriteriaList></d:QueryRequest>");
    // Exactly one of the two must be true: the id for a caller who may read, the refusal for any
    // other.
    QCOMPARE(soapQuery.contains(id), reads);
    QCOMPARE(soapQuery.contains("Not authorized!"), !reads);
    const QString soapGet = soap("Get", "<d:GetRequest><d:Id>" + id + "</d:Id></d:GetRequest>");
    // The brackets make sure that the id is the text of an element, so another mention of it does
    // not count as a document.
    QCOMPARE(soapGet.contains(">" + id + "<"), reads);
    QCOMPARE(soap("Insert", "<d:InsertRequest><d:Document><d:FormName>F1</d:FormName></d:Document></d:InsertRequest>")
                 .contains("Not authorized!"),
             !changes);
    QCOMPARE(soap("Update", "<d:UpdateRequest><d:Document><d:Id>" + id + "</d:Id><d:ExternId>E-3</d:ExternId></d:Document>"
                            "</d:UpdateRequest>")
                 .contains("Not authorized!"),
             !changes);
    // Comes last of the SOAP calls, since an accepted deletion removes the document that the
    // others work on.
    QCOMPARE(soap("Delete", "<d:DeleteRequest><d:Id>" + id + "</d:Id></d:DeleteRequest>").contains("Not authorized!"), !changes);
    // For a caller with the right, the document is gone now, and the checks that it is unchanged
    // do not apply.
    if (changes) {
        QCOMPARE(column(app, "SELECT COUNT(*) FROM quv_documents WHERE id = ?", id), QStringList{"0"});
        return;
    }
    QCOMPARE(call(app, "DELETE", "/document/" + id, {}, caller).toMap(), refused);
    // Nothing a refused caller asked for happened.
    QCOMPARE(column(app, "SELECT extern_id FROM quv_documents WHERE id = ?", id), QStringList{"E-1"});
    // Neither the REST nor the SOAP insert of a refused caller may have left a document beside the
    // original one.
    QCOMPARE(column(app, "SELECT COUNT(*) FROM quv_documents WHERE id <> ?", id), QStringList{"0"});
}

// Update and insert keep to the type's form and a query to its columns' kinds, with an answer
// that names the field; nothing is stored.
void tst_DocOperations::valuesKeptToTheForm()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app));
    const QString id = call(app, "POST", "/documents",
                            {{"Document", QVariantMap{{"FormName", "F1"}, {"Data", QVariantMap{{"Amount", 1}}}}}})
                           .toMap().value("Id").toString();
    QVERIFY(!id.isEmpty());
    // Takes the error text from an answer. An accepted request gives an empty string, which one of
    // the comparisons below uses.
    const auto error = [](const QVariant &answer) { return answer.toMap().value("Error").toString(); };
    const auto put = [&](const QVariantMap &data) { return error(call(app, "PUT", "/document/" + id, {{"Data", data}})); };
    const auto post = [&](const QVariantMap &data) {
        return error(call(app, "POST", "/documents", {{"Document", QVariantMap{{"FormName", "F1"}, {"Data", data}}}}));
    };
    // Unknown fields are reported before invalid values: Amount is wrong here as well but is not
    // mentioned.
    QCOMPARE(put({{"Bogus", "x"}, {"Amount", "notanumber"}}), QString("Unsupported data fields: Bogus"));
    QCOMPARE(put({{"Amount", "notanumber"}}), QString("Value of Amount is not a valid number!"));
    // A value inside a table is named by the table and the column, without the number of the row.
    QCOMPARE(put({{"Lines", QVariantList{QVariantMap{{"Qty", "many"}}}}}), QString("Value of Lines.Qty is not a valid integer!"));
    QCOMPARE(put({{"Lines", QVariantList{QVariantMap{{"Colour", "red"}}}}}), QString("Unsupported data fields: Lines.Colour"));
    QCOMPARE(post({{"Amount", "notanumber"}}), QString("Value of Amount is not a valid number!"));
    // A table field needs a list of rows; text is refused and not treated as a single row.
    QCOMPARE(post({{"Lines", "x"}}), QString("Value of Lines is not a valid table!"));
    // A fraction is refused for an integer column and not rounded.
    QCOMPARE(post({{"Lines", QVariantList{QVariantMap{{"Qty", 1.5}}}}}), QString("Value of Lines.Qty is not a valid integer!"));
    // This covers the refused inserts, the next line the refused updates: the first document still
    // has its amount of 1.
    QCOMPARE(column(app, "SELECT COUNT(*) FROM quv_documents WHERE id <> ?", id), QStringList{"0"});
    QCOMPARE(call(app, "GET", "/document/" + id).toMap().value("Data").toMap(), (QVariantMap{{"Amount", 1}}));
    // A value that converts is stored in its member's kind.
    QCOMPARE(put({{"Amount", "2.5"}, {"Lines", QVariantList{QVariantMap{{"Qty", "3"}, {"Colour", "red"}}}}}),
             QString("Unsupported data fields: Lines.Colour"));
    // The same request without the unknown column is accepted. Amount is stored as the number 2.5
    // and Qty as the number 3, although both were sent as text.
    QCOMPARE(put({{"Amount", "2.5"}, {"Lines", QVariantList{QVariantMap{{"Qty", "3"}}}}}), QString());
    QCOMPARE(call(app, "GET", "/document/" + id).toMap().value("Data").toMap(),
             (QVariantMap{{"Amount", 2.5}, {"Lines", QVariantList{QVariantMap{{"Qty", 3}}}}}));
    // A query value its column cannot take is refused alike on every engine.
    for (const char *query : {"Status=abc", "WorkflowStatus=1x", "CreationDate=yesterday"})
        QCOMPARE(error(call(app, "GET", QStringLiteral("/documents?") + query)),
                 QStringLiteral("Invalid criteria value for field %1!").arg(QString(query).section('=', 0, 0)));
}

// A store that fails answers the operation's own text; the store's message stays in the log.
void tst_DocOperations::storeErrorsAnswerOwnText()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app));
    const QString id = call(app, "POST", "/documents", {{"Document", QVariantMap{{"FormName", "F1"}}}}).toMap().value("Id").toString();
    QVERIFY(!id.isEmpty());
    QSqlDatabase db = app.session()->database();
    // Each table breaks one operation: without access rows the update cannot save, without
    // receiver rows the deletion cannot finish.
    QVERIFY(AutomationTest::exec(db, "DROP TABLE quv_doc_access"));
    QVERIFY(AutomationTest::exec(db, "DROP TABLE quv_doc_receivers"));
    // The capture begins after the setup, so it holds the messages of the failing calls that
    // follow.
    QuvTest::LogCapture log;
    const auto answer = [](const QVariant &v) { return v.toMap().value("Error").toString(); };
    QCOMPARE(answer(call(app, "PUT", "/document/" + id, {{"Access", QStringList{"g-w"}}})),
             QStringLiteral("Document %1 could not be saved!").arg(id));
    // The answer names the document but nothing about the database, and the next line requires
    // that the failed deletion left the document in place.
    QCOMPARE(answer(call(app, "DELETE", "/document/" + id)), QStringLiteral("Document %1 could not be deleted!").arg(id));
    QCOMPARE(column(app, "SELECT COUNT(*) FROM quv_documents WHERE id = ?", id), QStringList{"1"});
    // Hides the table from the query. This has to come after the count above, which still reads it
    // under its usual name.
    QVERIFY(AutomationTest::exec(db, "ALTER TABLE quv_documents RENAME TO quv_documents_gone"));
    QCOMPARE(answer(call(app, "GET", "/documents?ExternId=E")), QString("Documents could not be queried!"));
    // The answers no longer tell what went wrong in the store, so the log is the one place that
    // has to. It must name each failed operation and, for the query, the table.
    QVERIFY2(log.contains("webServiceUpdateDocument: save failed") && log.contains("webServiceDeleteDocument: error=")
                 && log.contains("store error=") && log.contains("quv_documents"),
             qPrintable(log.all()));
}

// A leftover user row whose certificate is gone never decides the check, on either engine: the
// user's row with a certificate does.
void tst_DocOperations::certificateLessRowNeverDecides()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app));
    QSqlDatabase db = app.session()->database();
    // A second row with the same user id and company, whose hash belongs to no certificate. A
    // check that took any one row of the user might pick this one and refuse.
    QVERIFY(AutomationTest::exec(db, "INSERT INTO quv_users_ex (user_id, user_name, company_id, cert_hash) "
                                     "VALUES ('wsuser', 'wsuser', 'C1', 'gone')"));
    const QVariantMap found{{"Status", "OK"}};
    // The query and the insert are both tried, because the query checks the caller inside its own
    // statement.
    QCOMPARE(call(app, "GET", "/documents?ExternId=none").toMap(), found);
    QCOMPARE(call(app, "POST", "/documents", {{"Document", QVariantMap{{"FormName", "F1"}}}}).toMap().value("Status").toString(),
             QString("OK"));
}

// An Equal on a date-time matches from that moment to the same moment a day later, whatever
// its time of day.
void tst_DocOperations::equalOnDateTimeIsTheDayFromThere()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app));
    const QString id = call(app, "POST", "/documents", {{"Document", QVariantMap{{"FormName", "F1"}}}}).toMap().value("Id").toString();
    QVERIFY(!id.isEmpty());
    // Taken after the insert, so the document was created at this moment or shortly before. The
    // distances of whole hours leave room for that and for the milliseconds that the ISO format
    // drops.
    const QDateTime now = QDateTime::currentDateTime();
    const auto found = [&](const QDateTime &from) {
        // The time is encoded because it goes into a query string, where some characters have a
        // meaning of their own.
        const QString value = QString::fromLatin1(QUrl::toPercentEncoding(from.toString(Qt::ISODate)));
        return call(app, "GET", "/documents?CreationDate=" + value).toMap().value("Data").toStringList();
    };
    QCOMPARE(found(now.addSecs(-3600)), QStringList{id});
    // The range begins 23 hours ago and lasts 24, so it ends in an hour and still contains the
    // document. A start 25 hours ago ends the range an hour ago, and a start in an hour comes too
    // late.
    QCOMPARE(found(now.addSecs(-23 * 3600)), QStringList{id});
    QCOMPARE(found(now.addSecs(-25 * 3600)), QStringList());
    QCOMPARE(found(now.addSecs(3600)), QStringList());
}

// The build without a user raises the internal error, whose text the table gives; codes without
// an entry give none.
void tst_DocOperations::insertErrorCodes()
{
    // No database is connected: the missing user is found before anything would be stored.
    AutomationApplication app;
    try {
        // The error is thrown as a plain enumeration value, not as an exception class, so it has
        // to be caught by that type. If nothing is thrown, the next line fails the test.
        app.createClientDocument({{"doctype", "Invoice"}, {"owner", "C1"}}, nullptr);
        QFAIL("built without a user");
    } catch (AutomationApplication::QUV_DocumentInsertErrors code) {
        QCOMPARE(int(code), 1);
    }
    QCOMPARE(AutomationApplication::insertErrorText(AutomationApplication::INTERNAL_ERROR), QString("INTERNAL_ERROR"));
    QCOMPARE(AutomationApplication::insertErrorText(AutomationApplication::OWNER_NOT_DEFINED), QString("OWNER_NOT_DEFINED"));
    // The number 2 has no entry in the table. It gives an empty text, so a caller has to expect a
    // code without words.
    QCOMPARE(AutomationApplication::insertErrorText(2), QString());
}

QTEST_MAIN(tst_DocOperations)
#include "tst_docoperations.moc"
