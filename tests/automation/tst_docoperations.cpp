// The document operations through the registered REST service after a real login: insert with
// its refusals, get, query by header fields and delete, each call authorised on its own and kept
// to the service's own document type and owner company.
#include "automationapplication.h"
#include "docservicefixture.h"
#include "podofohelper.h"
#include "scriptserviceserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QtTest>

namespace {
const QByteArray Good = "Basic " + QByteArray("wsuser:s3cret").toBase64();
const QByteArray Wrong = "Basic " + QByteArray("wsuser:wrong").toBase64();
const char *const Base = "/QUV_ZARN_Invoice_C1";

// A well-formed PDF of that many empty pages, its cross-reference table at the right offsets.
QByteArray pdf(int pages)
{
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>"};
    QByteArray kids;
    for (int i = 0; i < pages; ++i)
        kids += QByteArray::number(3 + i) + " 0 R ";
    objects << "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";
    for (int i = 0; i < pages; ++i)
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>";
    QByteArray out = "%PDF-1.4\n";
    QList<int> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        offsets << out.size();
        out += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const int xref = out.size();
    out += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (int offset : offsets)
        out += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
           + QByteArray::number(xref) + "\n%%EOF\n";
    return out;
}

QByteArray json(const QVariantMap &map) { return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(); }
} // namespace

class tst_DocOperations : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void insertRefusals_data();
    void insertRefusals();
    void pageCount_data();
    void pageCount();
    void lifeCycle_data() { QuvTest::addEngineRows(); }
    void lifeCycle();
    void update_data() { QuvTest::addEngineRows(); }
    void update();

private:
    bool prepare(const QuvTest::DbFixture &fixture, AutomationApplication &app);
    QVariant call(AutomationApplication &app, const QByteArray &verb, const QString &path, const QVariantMap &body = {},
                  const QByteArray &authorization = Good);

    TestPki::Identity m_ca;
    TestPki::Identity m_user;
};

void tst_DocOperations::initTestCase()
{
    m_ca = TestPki::makeCa(QStringLiteral("WS CA"));
    m_user = TestPki::issue(m_ca, QStringLiteral("WS User"), 0x61);
}

bool tst_DocOperations::prepare(const QuvTest::DbFixture &fixture, AutomationApplication &app)
{
    if (!app.session()->dbConnect(QUrl(fixture.url())))
        return false;
    QSqlDatabase db = app.session()->database();
    using namespace DocServiceTest;
    return createTables(db, fixture.engine()) && addUser(db, "wsuser", m_user) && addDocType(db, "T1", "Invoice", "C1")
           && addDocType(db, "T2", "Order", "C1") && addForm(db, "F1", "Invoice", "C1", definition({item("Amount", 5)}))
           && addForm(db, "F2", "Order", "C1", definition({item("Amount", 5)}))
           && setSelection(app.session(), QVariantMap{{"T1", checked(true)}, {"T2", checked(true)}}) && app.login();
}

QVariant tst_DocOperations::call(AutomationApplication &app, const QByteArray &verb, const QString &path,
                                 const QVariantMap &body, const QByteArray &authorization)
{
    const ScriptHttpReply reply = app.scriptServiceServer()->handle(
        QString::fromLatin1(verb), QString::fromLatin1(Base) + path, body.isEmpty() ? QByteArray() : json(body),
        authorization, QByteArray());
    if (reply.status != 200)
        return reply.status;
    const QJsonValue value = QJsonDocument::fromJson("[" + reply.body + "]").array().at(0);
    return value.isNull() ? QVariant() : value.toVariant();
}

void tst_DocOperations::insertRefusals_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<QVariantMap>("document");
    QTest::addColumn<QString>("error");
    const QVariantMap form{{"FormName", "F1"}};
    QTest::newRow("no credentials") << QByteArray() << form << "Not authorized!";
    QTest::newRow("wrong password") << Wrong << form << "Not authorized!";
    QTest::newRow("empty document") << Good << QVariantMap() << "Document data is empty!";
    QTest::newRow("other company")
        << Good << QVariantMap{{"FormName", "F1"}, {"Owner", QVariantMap{{"CompanyId", "C2"}}}}
        << "Received company id C2 doesn't match company id in path C1.";
    QTest::newRow("unknown form") << Good << QVariantMap{{"FormName", "F9"}} << "Form not found F9!";
    // A form of another document type is no form of this one.
    QTest::newRow("form of another type") << Good << QVariantMap{{"FormName", "F2"}} << "Form not found F2!";
    QTest::newRow("zero pages") << Good << QVariantMap{{"Pdf", pdf(0).toBase64()}} << "PDF is not valid!";
    QTest::newRow("truncated pdf") << Good << QVariantMap{{"Pdf", pdf(1).left(120).toBase64()}} << "PDF is not valid!";
    QTest::newRow("not a pdf") << Good << QVariantMap{{"FormName", "F1"}, {"Pdf", QByteArray("hello").toBase64()}}
                               << "PDF is not valid!";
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
    const QVariantMap body = document.isEmpty() ? QVariantMap{{"Forward", QStringList()}} : QVariantMap{{"Document", document}};
    QCOMPARE(call(app, "POST", "/documents", body, authorization).toMap(),
             (QVariantMap{{"Status", "ERROR"}, {"Error", error}}));
    QSqlQuery q(app.session()->database());
    QVERIFY(q.exec("SELECT COUNT(*) FROM quv_documents") && q.next());
    QCOMPARE(q.value(0).toInt(), 0);
}

void tst_DocOperations::pageCount_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("pages");
    QTest::newRow("one page") << pdf(1) << 1;
    QTest::newRow("two pages") << pdf(2) << 2;
    QTest::newRow("zero pages") << pdf(0) << 0;
    QTest::newRow("truncated") << pdf(2).left(pdf(2).size() / 2) << 0;
    QTest::newRow("garbage") << QByteArray("%PDF-1.4\n\xff\x00garbage") << 0;
    QTest::newRow("empty") << QByteArray() << 0;
}

void tst_DocOperations::pageCount()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, pages);
    QCOMPARE(PoDoFoHelper::pageCount(bytes), pages);
}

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
    QVERIFY2(QRegularExpression("^[0-9a-f]{32}$").match(id).hasMatch(), qPrintable(id));
    QCOMPARE(call(app, "POST", "/documents", {{"Document", QVariantMap{{"FormName", "F1"}, {"ExternId", "E-2"}}}})
                 .toMap().value("Status").toString(),
             QString("OK"));

    // A PDF without form is stored with the external form and comes back as it was sent.
    const QVariantMap withPdf = call(app, "POST", "/documents", {{"Document", QVariantMap{{"Pdf", pdf(1).toBase64()}}}}).toMap();
    QCOMPARE(withPdf.value("Status").toString(), QString("OK"));
    const QVariantMap pdfDoc = call(app, "GET", "/document/" + withPdf.value("Id").toString() + "?ReturnVisualisation=true").toMap();
    QCOMPARE(pdfDoc.value("FormName").toString(), QString("extern_form"));
    QCOMPARE(QByteArray::fromBase64(pdfDoc.value("Pdf").toByteArray()), pdf(1));

    const QVariantMap got = call(app, "GET", "/document/" + id).toMap();
    QCOMPARE(got.value("Id").toString(), id);
    QVERIFY(!got.contains("Pdf"));
    QCOMPARE(got.value("ExternId").toString(), QString("E-1"));
    QCOMPARE(got.value("WorkflowStatus").toInt(), 2);
    QCOMPARE(got.value("FormName").toString(), QString("F1"));
    QCOMPARE(got.value("Data").toMap(), (QVariantMap{{"Amount", 12.5}}));
    QCOMPARE(got.value("Owner").toMap().value("CompanyId").toString(), QString("C1"));
    QVERIFY(!got.contains("Protocol"));
    QVERIFY(QDateTime::fromString(got.value("CreationDate").toString(), Qt::ISODate).isValid());
    // Without accepted credentials, or through another type's service, the document is missing.
    QCOMPARE(call(app, "GET", "/document/" + id, {}, Wrong), QVariant());
    QCOMPARE(app.scriptServiceServer()->handle("GET", "/QUV_ZARN_Order_C1/document/" + id, {}, Good, {}).body,
             QByteArray("null"));

    const auto query = [&](const QString &parameters) { return call(app, "GET", "/documents?" + parameters).toMap(); };
    QCOMPARE(query("ExternId=E-1"), (QVariantMap{{"Status", "OK"}, {"Data", QStringList{id}}}));
    QCOMPARE(query("ExternId=E-1&WorkflowStatus=3").value("Data").toList(), QVariantList());
    // Content fields of the form are searched in the stored values.
    QCOMPARE(query("Amount=12.50").value("Data").toStringList(), QStringList{id});
    QCOMPARE(query("Amount=12.5&ExternId=E-2").value("Data").toStringList(), QStringList());
    QCOMPARE(query("Nope=1"), (QVariantMap{{"Status", "ERROR"}, {"Error", "Invalid criteria field Nope!"}}));
    QCOMPARE(call(app, "GET", "/documents").toMap().value("Error").toString(), QString("Criteria list must not be empty!"));
    // Another type's service finds nothing of this one.
    const QVariantMap other = QJsonDocument::fromJson(
        app.scriptServiceServer()->handle("GET", "/QUV_ZARN_Order_C1/documents?ExternId=E-1", {}, Good, {}).body)
                                  .object().toVariantMap();
    QCOMPARE(other.value("Data").toList(), QVariantList());

    QCOMPARE(call(app, "DELETE", "/document/" + id, {}, Wrong).toMap().value("Error").toString(), QString("Not authorized!"));
    QCOMPARE(app.scriptServiceServer()->handle("DELETE", "/QUV_ZARN_Order_C1/document/" + id, {}, Good, {}).body.contains(
                 "Document not found!"),
             true);
    QCOMPARE(call(app, "DELETE", "/document/" + id).toMap().value("Status").toString(), QString("OK"));
    QCOMPARE(call(app, "GET", "/document/" + id), QVariant());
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
    const auto put = [&](const QString &docId, const QVariantMap &body, const QByteArray &authorization = Good) {
        return call(app, "PUT", "/document/" + docId, body, authorization).toMap();
    };
    // The id of the path wins over one in the body.
    QCOMPARE(put(id, {{"Id", "other"}, {"ExternId", "E-9"}, {"WorkflowStatus", 4}, {"Data", QVariantMap{{"Amount", 7}}}}),
             (QVariantMap{{"Status", "OK"}, {"Id", id}}));
    const QVariantMap got = call(app, "GET", "/document/" + id).toMap();
    QCOMPARE(got.value("ExternId").toString(), QString("E-9"));
    QCOMPARE(got.value("ExternId2").toString(), QString("keep"));
    QCOMPARE(got.value("WorkflowStatus").toInt(), 4);
    QCOMPARE(got.value("Data").toMap(), (QVariantMap{{"Amount", 7}, {"Note", "n"}}));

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
    QVERIFY(q.prepare("UPDATE quv_documents SET status = 3 WHERE id = ?"));
    q.addBindValue(id);
    QVERIFY(q.exec());
    QCOMPARE(put(id, {{"ExternId", "x"}}).value("Error").toString(), QString("Data can't be changed!"));
    QCOMPARE(call(app, "GET", "/document/" + id).toMap().value("ExternId").toString(), QString("E-9"));
}

QTEST_MAIN(tst_DocOperations)
#include "tst_docoperations.moc"
