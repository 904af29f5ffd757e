// The published document services seen by real clients: the script server on a loopback port
// after a real login, xmllint and an independent SOAP client over the WSDL, the OpenAPI
// document and REST calls over HTTP.
#include "automationapplication.h"
#include "docservicefixture.h"
#include "scriptserviceserver.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// A transport failure or a timeout before any response header leaves no status attribute, so
// status ends up 0 and a comparison with 200 or 400 fails instead of passing by accident.
struct HttpAnswer
{
    int status = 0;
    QByteArray body;
};

// Blocks the caller but keeps a nested event loop running, because the script server in this
// process needs that loop to accept and answer the request. Returns on the finished signal or
// after 30 seconds, whichever comes first.
HttpAnswer request(const QByteArray &verb, const QUrl &url, const QByteArray &authorization = QByteArray(),
                   const QByteArray &body = QByteArray())
{
    QNetworkAccessManager manager;
    QNetworkRequest req(url);
    if (!authorization.isEmpty())
        req.setRawHeader("Authorization", authorization);
    // The type is set only when there is a body, so the GET calls go out without a Content-Type
    // header.
    if (!body.isEmpty())
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply *reply = manager.sendCustomRequest(req, verb, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The loop is the context object of the timer, so a timer still pending when the function
    // returns is dropped with the loop.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    HttpAnswer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    // Deleting directly is possible here because the loop has ended and no signal of the reply is
    // being handled.
    delete reply;
    return answer;
}

// Takes the credentials as one string, user and password joined by a colon, which is the form HTTP
// Basic authentication encodes.
QByteArray basic(const char *credentials) { return "Basic " + QByteArray(credentials).toBase64(); }
} // namespace

class tst_DocPublication : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void realClients_data() { QuvTest::addEngineRows(); }
    void realClients();
    void soapDocuments_data() { QuvTest::addEngineRows(); }
    void soapDocuments();

private:
    TestPki::Identity m_ca;
    TestPki::Identity m_user;
    // Removed with the test object. File names in it start with the engine name, so the row of one
    // engine does not overwrite the files of another.
    QTemporaryDir m_dir;
};

void tst_DocPublication::initTestCase()
{
    m_ca = TestPki::makeCa(QStringLiteral("WS CA"));
    // The user certificate is issued by the CA made just before, so the order of these two lines
    // matters. Both identities are made once and shared by the rows of both tests.
    m_user = TestPki::issue(m_ca, QStringLiteral("WS User"), 0x61);
    QVERIFY(m_dir.isValid());
}

void tst_DocPublication::realClients()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(app.session()->dbConnect(QUrl(fixture.url())));
    QSqlDatabase db = app.session()->database();
    using namespace DocServiceTest;
    // The caption holds characters that XML or JSON must escape. They test the WSDL through
    // xmllint and the OpenAPI description further down, which has to come back unchanged.
    FormItem kind = item("Kind", 7, "Kind <of> & \"sort\"", {translation("de", "Art & Weise")});
    kind.setTypeSpecifier(QVariantMap{{"A", "Alpha <1>"}});
    FormItem lines = item("Lines", 9);
    lines.setColumns({item("Qty", 5), item("Unit", 11)});
    QVERIFY(createTables(db, fixture.engine()));
    QVERIFY(addUser(db, "wsuser", m_user));
    QVERIFY(addWorkplace(db, "wsuser", "W", "C1", R"({"T1": [2, 3]})"));
    QVERIFY(addDocType(db, "T1", "Invoice", "C1"));
    QVERIFY(addForm(db, "F1", "Invoice", "C1", definition({item("Amount", 5), kind, item("Ref", 10), lines})));
    QVERIFY(addSchema(db, "InvoiceV1", "Invoice"));
    // The selection has to be stored before the login, since the login is what registers the
    // services for the checked types.
    QVERIFY(setSelection(app.session(), QVariantMap{{"T1", checked(true)}}));
    QVERIFY(app.login());
    // Port 0 lets the system pick a free port, so parallel runs do not collide. A return value of
    // 0 means that listening failed.
    const quint16 port = app.scriptServiceServer()->listen(QHostAddress::LocalHost, 0);
    QVERIFY(port);
    // The service name ends in the document type name and the owning company, here Invoice and C1.
    const QString base = QStringLiteral("http://127.0.0.1:%1/QUV_ZARN_Invoice_C1").arg(port);

    const HttpAnswer wsdl = request("GET", QUrl(base + "?wsdl"));
    QCOMPARE(wsdl.status, 200);
    const QString wsdlFile = m_dir.filePath(fixture.engine() + ".wsdl");
    QVERIFY(AutomationTest::writeFile(wsdlFile, wsdl.body));
    QProcess xmllint;
    // xmllint prints no document and fetches nothing from the network; exit code 0 means that the
    // WSDL parsed.
    xmllint.start(QStringLiteral("xmllint"), {QStringLiteral("--noout"), QStringLiteral("--nonet"), wsdlFile});
    // Blocking is fine here, as the WSDL is already on disk and xmllint asks nothing of the
    // server.
    QVERIFY(xmllint.waitForFinished(30000));
    QVERIFY2(xmllint.exitCode() == 0, xmllint.readAllStandardError().constData());

    // The client runs while this event loop serves it.
    QProcess zeep;
    // Standard output is parsed as one JSON text per line, so error output must not mix into it.
    // It becomes the failure message instead.
    zeep.setProcessChannelMode(QProcess::SeparateChannels);
    // Debian's interpreter, which has python3-zeep.
    zeep.start(QStringLiteral("/usr/bin/python3"), {qEnvironmentVariable("QUV_TEST_SOURCE_DIR") + "/tests/automation/zeepclient.py",
                                          base + "?wsdl", base, "-", "wsuser:s3cret", "wsuser:wrong"});
    // The macro keeps processing events while it waits; waitForFinished would stall the server
    // that the client is calling. A process that failed to start is also NotRunning, and the line
    // count below then fails, because empty output splits into one entry instead of three.
    QTRY_VERIFY_WITH_TIMEOUT(zeep.state() == QProcess::NotRunning, 60000);
    QVERIFY2(zeep.exitCode() == 0, zeep.readAllStandardError().constData());
    // Without trimmed the final newline would add an empty fourth entry.
    QList<QByteArray> lines2 = zeep.readAllStandardOutput().trimmed().split('\n');
    QCOMPARE(lines2.size(), 3);
    const QString notAuthorized = QStringLiteral("Not authorized!");
    const QString noQuery = QString();
    QCOMPARE(QJsonDocument::fromJson(lines2[0]).object().value("Error").toString(), notAuthorized);
    // A missing Error, a null one and an empty one all read as an empty string, so the Status
    // check that follows is what proves the call succeeded.
    QCOMPARE(QJsonDocument::fromJson(lines2[1]).object().value("Error").toString(), noQuery);
    // A query on a content field runs and finds nothing in the empty store.
    QCOMPARE(QJsonDocument::fromJson(lines2[1]).object().value("Status").toString(), QString("OK"));
    // The accepted call before does not carry over to a call with a wrong password.
    QCOMPARE(QJsonDocument::fromJson(lines2[2]).object().value("Error").toString(), notAuthorized);

    const HttpAnswer api = request("GET", QUrl(base + "/openapi.json"));
    QCOMPARE(api.status, 200);
    QJsonParseError error;
    const QJsonObject doc = QJsonDocument::fromJson(api.body, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QStringList operations;
    const QJsonObject paths = doc.value("paths").toObject();
    // Builds one text per operation, "path verb operationId". QJsonObject iterates in key order,
    // so the expected list is sorted too: "/document/{DocId}" comes before "/documents" because
    // "/" sorts before "s". The "parameters" key sits beside the verbs in an OpenAPI path and is
    // no operation.
    for (auto it = paths.begin(); it != paths.end(); ++it)
        for (const QString &verb : it.value().toObject().keys())
            if (verb != QLatin1String("parameters"))
                operations << it.key() + " " + verb + " " + it.value().toObject().value(verb).toObject().value("operationId").toString();
    QCOMPARE(operations, (QStringList{"/document/{DocId} delete deleteDocument", "/document/{DocId} get getDocument",
                                      "/document/{DocId} put updateDocument", "/documents get queryDocuments",
                                      "/documents post insertDocument"}));
    QCOMPARE(doc.value("components").toObject().value("schemas").toObject().value("Data").toObject()
                 .value("properties").toObject().value("Kind").toObject().value("description").toString(),
             QString("Kind <of> & \"sort\""));

    // Without credentials the refusal is an ordinary 200 answer with the error in its body. The
    // whole map is compared, so an additional key would fail the test.
    HttpAnswer rest = request("GET", QUrl(base + "/documents?Status=1&ExternId=A"));
    QCOMPARE(rest.status, 200);
    QCOMPARE(QJsonDocument::fromJson(rest.body).object().toVariantMap(),
             (QVariantMap{{"Status", "ERROR"}, {"Error", notAuthorized}}));
    rest = request("GET", QUrl(base + "/documents"), basic("wsuser:s3cret"));
    QCOMPARE(QJsonDocument::fromJson(rest.body).object().value("Error").toString(), QString("Criteria list must not be empty!"));
    // The setup stores no document, so an accepted request for an unknown id answers 200 with a
    // JSON null.
    rest = request("GET", QUrl(base + "/document/D1"), basic("wsuser:s3cret"));
    QCOMPARE(rest.status, 200);
    QCOMPARE(rest.body, QByteArray("null"));
    // The body breaks off after the colon. Malformed JSON is reported by the HTTP status, unlike
    // the errors above.
    rest = request("POST", QUrl(base + "/documents"), basic("wsuser:s3cret"), "{\"Document\": ");
    QCOMPARE(rest.status, 400);
}

// Insert, update, get, query and delete of one document through an independent SOAP client.
void tst_DocPublication::soapDocuments()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(app.session()->dbConnect(QUrl(fixture.url())));
    QSqlDatabase db = app.session()->database();
    using namespace DocServiceTest;
    QVERIFY(createTables(db, fixture.engine()));
    QVERIFY(addUser(db, "wsuser", m_user));
    QVERIFY(addWorkplace(db, "wsuser", "W", "C1", R"({"T1": [2, 3]})"));
    QVERIFY(addDocType(db, "T1", "Invoice", "C1"));
    QVERIFY(addForm(db, "F1", "Invoice", "C1", definition({item("Amount", 5)})));
    QVERIFY(setSelection(app.session(), QVariantMap{{"T1", checked(true)}}));
    QVERIFY(app.login());
    const quint16 port = app.scriptServiceServer()->listen(QHostAddress::LocalHost, 0);
    QVERIFY(port);
    const QString base = QStringLiteral("http://127.0.0.1:%1/QUV_ZARN_Invoice_C1").arg(port);
    const QString pdfFile = m_dir.filePath(fixture.engine() + ".pdf");
    QVERIFY(AutomationTest::writeFile(pdfFile, pdf(1)));
    QProcess zeep;
    zeep.setProcessChannelMode(QProcess::SeparateChannels);
    zeep.start(QStringLiteral("/usr/bin/python3"), {qEnvironmentVariable("QUV_TEST_SOURCE_DIR") + "/tests/automation/zeepdocuments.py",
                                                    base + "?wsdl", base, "wsuser:s3cret", pdfFile});
    QTRY_VERIFY_WITH_TIMEOUT(zeep.state() == QProcess::NotRunning, 60000);
    QVERIFY2(zeep.exitCode() == 0, zeep.readAllStandardError().constData());
    const QList<QByteArray> lines = zeep.readAllStandardOutput().trimmed().split('\n');
    // The answers are read by position, so this count guards the indexes below and ties the test
    // to the order in which the client script prints.
    QCOMPARE(lines.size(), 7);
    QVariantList answers;
    for (const QByteArray &line : lines)
        answers << QJsonDocument::fromJson(line).object().toVariantMap();
    const QString id = answers[0].toMap().value("Id").toString();
    QCOMPARE(answers[0].toMap().value("Status").toString(), QString("OK"));
    // The raw line is the failure message, so a refused insert shows its error text.
    QVERIFY2(id.size() == 32, lines[0].constData());
    QCOMPARE(answers[1].toMap().value("Status").toString(), QString("OK"));
    QCOMPARE(answers[2].toMap().value("Status").toString(), QString("OK"));
    // Compares the complete map, so both a lost field and an unexpected one fail. Amount comes
    // back as text although it is a content field of the form.
    QCOMPARE(answers[3].toMap(), (QVariantMap{{"ExternId", "Z-2"}, {"Amount", "7"},
                                              {"Attachments", QVariantList{QVariantList{"note.txt", "6869007468657265"}}}}));
    QCOMPARE(answers[4].toMap().value("Status").toString(), QString("OK"));
    // The query must find exactly the id that the insert returned.
    QCOMPARE(answers[4].toMap().value("Data").toMap().value("item").toStringList(), QStringList{id});
    QCOMPARE(answers[5].toMap().value("Status").toString(), QString("OK"));
    // Compared byte for byte, including the space after the colon, since a parsed null could not
    // be told from a missing key.
    QVERIFY2(lines[6] == "{\"Document\": null}", lines[6].constData());
    QSqlQuery q(db);
    // The row is still in the table although the last answer no longer yields the document.
    QVERIFY(q.exec("SELECT COUNT(*) FROM quv_documents") && q.next());
    QCOMPARE(q.value(0).toInt(), 1);
}

QTEST_MAIN(tst_DocPublication)
#include "tst_docpublication.moc"
