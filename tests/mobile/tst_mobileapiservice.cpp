// The web API's description: which method and session a call names (SOAP and JSON), the WSDL
// and OpenAPI documents it publishes, the fault envelopes of both SOAP versions, and its own
// serving operations with a receiver.
#include "mobileapiservice.h"
#include "scriptjsonservice.h"
#include "scriptsoapservice.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QUrlQuery>
#include <QXmlStreamReader>
#include <QtTest>

namespace {

// Has to equal the namespace the service publishes: wsdlDescribesLoginAndLogout compares the two,
// and the SOAP actions below are built from it.
const QString Ns = QStringLiteral("http://www.quvzarn.org/WebApi");

// Header and body go in unescaped and must be well-formed XML. A null header leaves out the Header
// element. The last argument picks the SOAP version: the default is the 1.1 namespace, and one row
// passes that of 1.2.
QByteArray envelope(const QByteArray &header, const QByteArray &body, const QByteArray &ns = "http://schemas.xmlsoap.org/soap/envelope/")
{
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"" + ns + "\" xmlns:t=\"" + Ns.toLatin1() + "\">"
        + (header.isNull() ? QByteArray() : "<s:Header>" + header + "</s:Header>") + "<s:Body>" + body + "</s:Body></s:Envelope>";
}

// An empty contentType or soapAction sets no header at all, which is how the rows get a request
// without that header.
QHttpRequestHeader post(const QString &target, const QString &contentType, const QString &soapAction = QString())
{
    QHttpRequestHeader header(QStringLiteral("POST"), target, 1, 1);
    if (!contentType.isEmpty())
        header.setValue(QStringLiteral("Content-Type"), contentType);
    if (!soapAction.isEmpty())
        header.setValue(QStringLiteral("SOAPAction"), soapAction);
    return header;
}

// Element texts of an XML document by local name, in document order; error: the reader's.
QMultiMap<QString, QString> elementTexts(const QByteArray &xml, QString *error)
{
    QMultiMap<QString, QString> texts;
    QXmlStreamReader r(xml);
    while (!r.atEnd()) {
        if (r.readNext() == QXmlStreamReader::StartElement) {
            const QString name = r.name().toString();
            // Only these names are read, as they hold text alone: readElementText() reports an
            // error on a child element, so taking every element would fail at the envelope itself.
            // "faultstring" and "faultcode" belong to SOAP 1.1, "Text" and "Value" to 1.2.
            if (name == QLatin1String("faultstring") || name == QLatin1String("Text") || name == QLatin1String("Value")
                || name == QLatin1String("faultcode") || name == QLatin1String("Error") || name == QLatin1String("sessionId"))
                texts.insert(name, r.readElementText());
        }
    }
    *error = r.hasError() ? r.errorString() : QString();
    return texts;
}

// Answers the web API's methods as a worker would, and remembers what it was given.
class Receiver : public QObject
{
    Q_OBJECT
public:
    // Requests of both methods in the order they came, so a test can check what arrived and that
    // nothing else did.
    QVariantList calls;
public slots:
    // The slots carry the method names of the service. The session id is built from the user name,
    // "cy" giving "S-cy", so the answer itself proves that the argument came through.
    QVariant Login(const QVariant &request)
    {
        calls << request;
        return QVariantMap{{QStringLiteral("sessionId"), QStringLiteral("S-") + request.toMap().value("username").toString()}};
    }
    QVariant Logout(const QVariant &request)
    {
        // An invalid QVariant stands for a method that returns nothing.
        calls << request;
        return QVariant();
    }
};

} // namespace

class tst_MobileApiService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QSignalSpy stores the arguments of sendResponse as variants, and for the response header
    // that needs a registered type.
    void initTestCase() { qRegisterMetaType<QHttpResponseHeader>(); }
    void parseRequest_data();
    void parseRequest();
    void jsonItemsReadAsQUrlReadsThem_data();
    void jsonItemsReadAsQUrlReadsThem();
    void wsdlDescribesLoginAndLogout();
    void openApiDescribesLoginAndLogout();
    void faultEnvelope_data();
    void faultEnvelope();
    void servesSoapCallsThroughReceiver();
    void servesJsonCallsThroughReceiver();
};

// An expected empty string means that the call was recognised but named nothing; "untouched" means
// that parseRequest() did not write to its outputs at all.
void tst_MobileApiService::parseRequest_data()
{
    QTest::addColumn<QHttpRequestHeader>("header");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("sessionId");

    const QByteArray login = envelope(QByteArray(), "<t:username>u</t:username><t:password>p</t:password>");
    const QByteArray logout = envelope("<t:sessionId>S-1</t:sessionId>", QByteArray());
    // Names a method and a session in the body, which no row expects back: a JSON call is read
    // from its query alone.
    const QByteArray json = R"({"method": "Login", "sessionId": "from-body"})";
    // The action comes in quotes here and without them in the next row. Both forms must give the
    // bare method name, the part after the namespace and slash.
    QTest::newRow("soap 1.1 login") << post("/api", "text/xml", "\"" + Ns + "/Login\"") << login << "Login" << "";
    QTest::newRow("soap 1.1 logout, session in the header") << post("/api", "text/xml", Ns + "/Logout") << logout << "Logout" << "S-1";
    // SOAP 1.2 has no SOAPAction header; the action is a parameter of the content type, and the
    // session still comes from the envelope's header.
    QTest::newRow("soap 1.2, action in the content type")
        << post("/api", "application/soap+xml; charset=utf-8; action=\"" + Ns + "/Logout\"")
        << envelope("<t:sessionId>S-2</t:sessionId>", QByteArray(), "http://www.w3.org/2003/05/soap-envelope") << "Logout" << "S-2";
    // Once the content type says SOAP, neither the query nor the JSON body is a fallback, so both
    // results are empty and not "Login" and "Q".
    QTest::newRow("soap content type with a JSON body is SOAP")
        << post("/api?method=Login&sessionId=Q", "application/soap+xml") << json << "" << "";
    // The session is S-1 from the envelope and not Q from the query, so the header settles where
    // both values are read from.
    QTest::newRow("SOAPAction wins over a JSON content type")
        << post("/api?method=Logout&sessionId=Q", "application/json", Ns + "/Logout") << logout << "Logout" << "S-1";
    QTest::newRow("json names method and session in the query only")
        << post("/api?method=Logout&sessionId=S-3", "application/json") << json << "Logout" << "S-3";
    QTest::newRow("json without query items") << post("/api", "application/json") << json << "" << "";
    QTest::newRow("TEXT/PLAIN with a charset is JSON")
        << post("/api?method=Login", "TEXT/PLAIN; charset=UTF-8") << QByteArray() << "Login" << "";
    QTest::newRow("neither: outputs untouched") << post("/api?method=Login&sessionId=Q", "text/html") << json << "untouched"
                                                << "untouched";
    QTest::newRow("no content type: untouched") << post("/api?method=Login", QString()) << json << "untouched" << "untouched";
}

void tst_MobileApiService::parseRequest()
{
    QFETCH(QHttpRequestHeader, header);
    QFETCH(QByteArray, body);
    QFETCH(QString, method);
    QFETCH(QString, sessionId);
    MobileApiService service;
    // A start value no request contains, which tells an output left alone from one set to an empty
    // string.
    QString parsedMethod = QStringLiteral("untouched");
    QString parsedSession = QStringLiteral("untouched");
    service.parseRequest(header, body, &parsedMethod, &parsedSession);
    QCOMPARE(parsedMethod, method);
    QCOMPARE(parsedSession, sessionId);
}

void tst_MobileApiService::jsonItemsReadAsQUrlReadsThem_data()
{
    QTest::addColumn<QString>("character");
    // Every printable character, and those that send a target to QUrl's own parse.
    for (char c = 0x20; c < 0x7f; ++c)
        QTest::newRow(qPrintable(QStringLiteral("0x%1").arg(int(c), 2, 16, QLatin1Char('0')))) << QString(QLatin1Char(c));
    QTest::newRow("escape") << QStringLiteral("%41");
    QTest::newRow("bad escape") << QStringLiteral("%zz");
    QTest::newRow("tab") << QStringLiteral("\t");
    QTest::newRow("non-ASCII") << QStringLiteral("\u00e9");
}

// The method and session of a JSON call are those QUrl finds in its target, whichever
// character stands in the path, in a name, in a value or next to a delimiter.
void tst_MobileApiService::jsonItemsReadAsQUrlReadsThem()
{
    QFETCH(QString, character);
    const QString c = character;
    // Each target puts the character in another place, and its effect varies. In the fourth one an
    // "x" makes the first name "methodx", so the method is "second"; an equals sign gives
    // "method==m" and thus "=m"; an ampersand leaves "method" without a value, and this first item
    // hides the later one.
    const QStringList targets{
        "/api?method=M" + c + "x&sessionId=S" + c + "y",
        "/api?a" + c + "=1&method=" + c + "&sessionId=" + c,
        "/api" + c + "?method=m&sessionId=s",
        "/api?method" + c + "=m&sessionId" + c + "=s&method=second&sessionId=second",
        "/api?" + c + "method=m&" + c + "&sessionId=s" + c + "=" + c,
        "/api?method=m#" + c + "&sessionId=s",
        "/api#?method=m" + c,
        "//host" + c + "/api?method=m&sessionId=s",
        "/api?sessionId&method=",
        "/api?" + c,
    };
    MobileApiService service;
    for (const QString &target : targets) {
        QString method = QStringLiteral("untouched");
        QString session = QStringLiteral("untouched");
        service.parseRequest(post(target, "application/json"), QByteArray(), &method, &session);
        // QUrl and QUrlQuery are the reference here, so no expected values are written down. Of
        // several items with one name the first counts, a fragment is cut off, and a missing item
        // gives an empty string, which "untouched" would not match.
        const QUrlQuery query(QUrl(target, QUrl::TolerantMode));
        QCOMPARE(method, query.queryItemValue(QStringLiteral("method"), QUrl::FullyDecoded));
        QCOMPARE(session, query.queryItemValue(QStringLiteral("sessionId"), QUrl::FullyDecoded));
    }
}

// Reads the WSDL as a stream and collects the names in document order, so the lists below also fix
// the order in which the operations are published.
void tst_MobileApiService::wsdlDescribesLoginAndLogout()
{
    MobileApiService service;
    ScriptSOAPService *soap = service.soapService();
    QVERIFY(!soap->useNativeHTTPApi());
    QCOMPARE(soap->SOAPVersion(), 1);
    const QByteArray wsdl = soap->generateWsdlString().toUtf8();
    QXmlStreamReader r(wsdl);
    QString targetNamespace;
    QStringList operations;
    QStringList faults;
    QStringList actions;
    QStringList exceptionMembers;
    QStringList headerParts;
    // The two flags record where the reader is. Operation and fault elements occur in the binding
    // as well as in the port type, and without inPortType they would be collected twice.
    bool inPortType = false;
    bool inException = false;
    while (!r.atEnd()) {
        const auto token = r.readNext();
        // Flags are cleared at the end tags, before the line that skips everything but start
        // elements; the other way round they would stay set for the rest of the document.
        if (token == QXmlStreamReader::EndElement && r.name() == QLatin1String("portType"))
            inPortType = false;
        if (token == QXmlStreamReader::EndElement && r.name() == QLatin1String("complexType"))
            inException = false;
        if (token != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes a = r.attributes();
        if (r.name() == QLatin1String("definitions"))
            targetNamespace = a.value("targetNamespace").toString();
        else if (r.name() == QLatin1String("portType"))
            inPortType = true;
        else if (inPortType && r.name() == QLatin1String("operation"))
            operations << a.value("name").toString();
        else if (inPortType && r.name() == QLatin1String("fault"))
            faults << a.value("name").toString();
        else if (r.name() == QLatin1String("operation") && a.hasAttribute("soapAction"))
            actions << a.value("soapAction").toString();
        else if (r.name() == QLatin1String("complexType") && a.value("name") == QLatin1String("APIExpception"))
            inException = true;
        else if (inException && r.name() == QLatin1String("element"))
            exceptionMembers << a.value("name").toString() + QLatin1Char(' ') + a.value("type").toString();
        else if (r.name() == QLatin1String("header"))
            headerParts << a.value("message").toString() + QLatin1Char(' ') + a.value("part").toString();
    }
    // Checked before the lists, since a parse error ends the loop early and would otherwise show
    // up as missing entries.
    QVERIFY2(!r.hasError(), qPrintable(r.errorString()));
    QCOMPARE(targetNamespace, Ns);
    QCOMPARE(operations, (QStringList{"Login", "Logout"}));
    // One fault for each of the two operations, both of the same type. The spelling is the one in
    // the published documents, and the OpenAPI test expects it too.
    QCOMPARE(faults, (QStringList{"APIExpception", "APIExpception"}));
    QCOMPARE(actions, (QStringList{Ns + "/Login", Ns + "/Logout"}));
    QCOMPARE(exceptionMembers, (QStringList{"Error xsd:string", "Method xsd:string"}));
    // Only "Logout" declares a session header; "Login" has no session yet to name.
    QCOMPARE(headerParts, (QStringList{"tns:LogoutHeader sessionId"}));
}

void tst_MobileApiService::openApiDescribesLoginAndLogout()
{
    MobileApiService service;
    QJsonParseError error;
    const QJsonObject doc = QJsonDocument::fromJson(service.soapService()->generateOpenAPISpecificationString().toUtf8(), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    // Any 3.x version will do, so moving to another minor version does not break the test.
    QVERIFY(doc.value("openapi").toString().startsWith("3."));
    // QJsonObject::keys() returns sorted names, so the lists here are alphabetical and say nothing
    // of the order in the document: "password" comes before "username".
    QCOMPARE(doc.value("paths").toObject().keys(), (QStringList{"/Login", "/Logout"}));
    const QJsonObject login = doc.value("paths").toObject().value("/Login").toObject().value("post").toObject();
    QCOMPARE(login.value("requestBody").toObject().value("content").toObject().value("application/json").toObject()
                 .value("schema").toObject().value("properties").toObject().keys(),
             (QStringList{"password", "username"}));
    // The error response only refers to a shared schema, so the next check makes sure that this
    // schema exists and has its two members.
    QCOMPARE(login.value("responses").toObject().value("default").toObject().value("content").toObject()
                 .value("application/json").toObject().value("schema").toObject().value("$ref").toString(),
             QStringLiteral("#/components/schemas/APIExpception"));
    QCOMPARE(doc.value("components").toObject().value("schemas").toObject().value("APIExpception").toObject()
                 .value("properties").toObject().keys(),
             (QStringList{"Error", "Method"}));
}

// Version 1 stands for SOAP 1.1 and 2 for SOAP 1.2. In the last row the literal is split after
// \x01 because a "b" right behind it would be read as one more hex digit of the escape.
void tst_MobileApiService::faultEnvelope_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expectedText");
    QTest::addColumn<QString>("expectedCode");

    const QString plain = QStringLiteral("Session id is empty! You must call Login method.");
    // Holds a closing tag, an entity and the end mark of a CDATA section. Each would break or
    // change the envelope if the text went in unescaped.
    const QString markup = QStringLiteral("</faultstring><x a=\"1\">&amp; ]]>");
    QTest::newRow("1.1") << 1 << plain << plain << "SOAP-ENV:Client";
    QTest::newRow("1.2") << 2 << plain << plain << "SOAP-ENV:Sender";
    QTest::newRow("1.1 markup stays text") << 1 << markup << markup << "SOAP-ENV:Client";
    QTest::newRow("1.2 markup stays text") << 2 << markup << markup << "SOAP-ENV:Sender";
    // A control character is no XML character at all: replaced, the envelope still parses.
    QTest::newRow("control character") << 1 << QStringLiteral("a\x01" "b") << QStringLiteral("a\uFFFDb") << "SOAP-ENV:Client";
}

void tst_MobileApiService::faultEnvelope()
{
    QFETCH(int, version);
    QFETCH(QString, text);
    QFETCH(QString, expectedText);
    QFETCH(QString, expectedCode);
    MobileApiService service;
    ScriptSOAPService *soap = service.soapService();
    // The version decides the content type, the envelope's namespace and the names of the fault's
    // elements together, so the checks below all branch on it.
    soap->setSOAPVersion(version);
    QCOMPARE(soap->contentType(), version == 2 ? QStringLiteral("application/soap+xml; charset=utf-8")
                                               : QStringLiteral("text/xml; charset=utf-8"));
    // The code passed in is the SOAP 1.1 one for both versions. In a 1.2 envelope it has to come
    // out as "SOAP-ENV:Sender", the name that version gives to a fault of the caller.
    const QByteArray xml = soap->generateResponse(ScriptSOAPFault(QStringLiteral("SOAP-ENV:Client"), text)).toUtf8();
    QVERIFY(xml.contains(version == 2 ? "http://www.w3.org/2003/05/soap-envelope" : "http://schemas.xmlsoap.org/soap/envelope/"));
    QString error;
    const QMultiMap<QString, QString> texts = elementTexts(xml, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error + ": " + QString::fromUtf8(xml)));
    QCOMPARE(texts.value(version == 2 ? "Text" : "faultstring"), expectedText);
    QCOMPARE(texts.value(version == 2 ? "Value" : "faultcode"), expectedCode);
}

void tst_MobileApiService::servesSoapCallsThroughReceiver()
{
    Receiver receiver;
    MobileApiService service(&receiver, nullptr);
    // Each recorded answer holds the response header, the body and a flag that is true for a
    // fault. The signal comes while serveRequest() runs, so the counts are checked with no event
    // loop in between.
    QSignalSpy answers(&service, &MobileApiService::sendResponse);
    service.serveRequest(post("/api", "text/xml", Ns + "/Login"),
                         envelope(QByteArray(), "<t:username>ann &amp; bob</t:username><t:password>pw</t:password>"));
    QCOMPARE(answers.size(), 1);
    QCOMPARE(answers.at(0).at(0).value<QHttpResponseHeader>().statusCode(), 200);
    QString error;
    // The ampersand is decoded on the way in, escaped again in the answer and decoded once more by
    // elementTexts(). A step missing or done twice would give another text or a parse error.
    QCOMPARE(elementTexts(answers.at(0).at(1).toByteArray(), &error).value("sessionId"), QStringLiteral("S-ann & bob"));
    QVERIFY(error.isEmpty());
    QCOMPARE(answers.at(0).at(2).toBool(), false);

    service.serveRequest(post("/api", "text/xml", Ns + "/Logout"), envelope("<t:sessionId>S-9</t:sessionId>", QByteArray()));
    QCOMPARE(receiver.calls.size(), 2);
    // The session stood in the SOAP header, yet the receiver finds it as a member of its request,
    // just like an argument from the body.
    QCOMPARE(receiver.calls.at(1).toMap().value("sessionId").toString(), QStringLiteral("S-9"));

    // An envelope of no method of the service is a fault, and so is any call without a receiver.
    service.serveRequest(post("/api", "text/xml", Ns + "/Other"), envelope(QByteArray(), "<t:other/>"));
    QCOMPARE(answers.at(2).at(0).value<QHttpResponseHeader>().statusCode(), 500);
    QVERIFY(answers.at(2).at(2).toBool());
    // Has no receiver, as in the tests that only read its documents. "Logout" is a method it
    // knows, so the fault comes from the missing receiver alone.
    MobileApiService described;
    QSignalSpy faults(&described, &MobileApiService::sendResponse);
    described.serveRequest(post("/api", "text/xml", Ns + "/Logout"), envelope("<t:sessionId>S-9</t:sessionId>", QByteArray()));
    QCOMPARE(faults.size(), 1);
    QVERIFY(faults.at(0).at(2).toBool());
}

void tst_MobileApiService::servesJsonCallsThroughReceiver()
{
    Receiver receiver;
    MobileApiService service(&receiver, nullptr);
    QCOMPARE(service.jsonService()->methods(), (QStringList{"Login", "Logout"}));
    bool invoked = false;
    // This overload skips HTTP and returns the method's result directly; the flag tells whether a
    // method was called.
    QCOMPARE(service.serveRequest(QStringLiteral("Login"), QVariantMap{{"username", "cy"}}, &invoked).toMap().value("sessionId"),
             QVariant("S-cy"));
    QVERIFY(invoked);
    service.serveRequest(QStringLiteral("Other"), QVariant(), &invoked);
    // The flag was true from the call before, so it must be written for an unknown method too and
    // not only on success.
    QVERIFY(!invoked);

    QSignalSpy answers(&service, &MobileApiService::sendResponse);
    service.serveRequest(post("/api?method=Logout&sessionId=S-4", "application/json"), R"({"reason": "done"})");
    QCOMPARE(answers.size(), 1);
    QCOMPARE(answers.at(0).at(0).value<QHttpResponseHeader>().statusCode(), 200);
    // The session from the query is merged into the members of the JSON body, while the method
    // name is not passed on.
    QCOMPARE(receiver.calls.last().toMap(), (QVariantMap{{"reason", "done"}, {"sessionId", "S-4"}}));
    service.serveRequest(post("/api?method=Nothing", "application/json"), QByteArray());
    // An unknown method gives 404 for JSON, where the SOAP test above gets a fault with status
    // 500.
    QCOMPARE(answers.at(1).at(0).value<QHttpResponseHeader>().statusCode(), 404);
    // Neither SOAP nor JSON: nobody answers.
    service.serveRequest(post("/api?method=Logout", "text/html"), QByteArray());
    // Still two answers: the request was ignored without a signal, so a caller must not count on
    // one answer for each request.
    QCOMPARE(answers.size(), 2);
}

QTEST_GUILESS_MAIN(tst_MobileApiService)
#include "tst_mobileapiservice.moc"
