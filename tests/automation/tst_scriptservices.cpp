// The script server's publication and dispatch: decoded requests reach the handler, replies go
// back encoded, each call is authorised on its own, hostile bodies end in a fault, and the
// descriptions carry stored texts escaped.
#include "capplicationbase.h"
#include "cuserex.h"
#include "scriptrestservice.h"
#include "scriptserviceserver.h"
#include "scriptsoapservice.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QXmlStreamReader>
#include <QtTest>

namespace {
// Feeds requests straight into the script server's handle(), without a network, and compares the
// reply with what the handlers recorded. Before each test init() builds a fresh ProbeApplication
// and registers a SOAP and a REST service, both called "Echo", whose handlers store the request
// and the user in the test object's members. The probe's authorisation slot notes every question
// it is asked, so tests can tell whether and with what credentials the server asked. The last two
// tests build services without an application and parse the WSDL and OpenAPI texts they generate.
const char *const Ns = "urn:test:echo";

// The content goes in unescaped, so callers can pass broken markup on purpose. It has to use the
// prefix t, which is bound here to the same namespace as Ns. The XML declaration at the front is
// exactly 21 characters long, and the entity rows in hostileSoapBodies_data() cut it off by that
// number.
QByteArray envelope(const QByteArray &content)
{
    return "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:t=\"urn:test:echo\"><soap:Body>" + content + "</soap:Body></soap:Envelope>";
}

// Builds an HTTP Basic header value: user and password are joined by a colon and encoded in
// Base64. Two empty texts still give a well-formed header, "Basic Og==", which is the encoded
// colon alone.
QByteArray basic(const QString &user, const QString &password)
{
    return "Basic " + (user + ":" + password).toUtf8().toBase64();
}

// An application whose authorisation slot records what each call brings.
class ProbeApplication : public CApplicationBase
{
    Q_OBJECT
public:
    struct Ask
    {
        QString user;
        QString password;
        // The value ok had before the slot decided. The slot leaves ok untouched when it refuses,
        // so a caller that began with true would let everybody in.
        bool okOnEntry;
    };
    QList<Ask> asks;
    CUserEx accepted{QStringLiteral("good"), QStringLiteral("Good")};
    CUserEx *last = nullptr;

public slots:
    void authorizeScriptMethod(const QString &user, const QString &password, bool &ok)
    {
        asks.append(Ask{user, password, ok});
        if (user == QLatin1String("good") && password == QLatin1String("s3cret")) {
            ok = true;
            // A refusal does not reset this pointer. After a good call followed by a bad one,
            // scriptMethodUser() still returns the earlier user, so the server may use it only
            // when ok came back true.
            last = &accepted;
        }
    }

protected:
    // As the automation program does: the last accepted user stays until the next one.
    const CUserEx *scriptMethodUser() const override { return last; }
};
} // namespace

class tst_ScriptServices : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void soapCallReachesHandler();
    void restCallReachesHandler();
    void eachCallIsAuthorisedOnItsOwn();
    void operationThatChecksItsCaller();
    void hostileSoapBodies_data();
    void hostileSoapBodies();
    void restRefusals_data();
    void restRefusals();
    void descriptionsEscapeStoredTexts();
    void wsdlNamesEveryTypeOnce();

private:
    ProbeApplication *m_app = nullptr;
    QVariantMap m_request;
    QVariant m_context;
    // Points into the application of the current test and dangles once init() replaces that
    // application, which is why init() sets it to null. The id is copied into m_userId during the
    // call.
    const CUserEx *m_user = nullptr;
    QString m_userId;
    int m_calls = 0;
    QScopedPointer<ProbeApplication> m_owner;
};

void tst_ScriptServices::init()
{
    // Deletes the previous test's application, so registered services and recorded questions do
    // not carry over. The new one is constructed before the old one goes, as it is the argument of
    // reset().
    m_owner.reset(new ProbeApplication);
    m_app = m_owner.data();
    m_calls = 0;
    m_request.clear();
    m_user = nullptr;

    const QString ns = QString::fromLatin1(Ns);
    ScriptSOAPStruct row(QStringLiteral("Row"), ns);
    row.addMember(QStringLiteral("A"), ns, ScriptSOAPDataType(4));
    ScriptSOAPStruct request(QStringLiteral("EchoRequest"), ns);
    // The numbers select the data type, and soapCallReachesHandler() shows what each one decodes
    // to: Name with 4 arrives as text, Count with 2 as the integer 42, Flag with 1 as true, When
    // with 7 as a date and time, and Blob with 8 as bytes.
    request.addMember(QStringLiteral("Name"), ns, ScriptSOAPDataType(4));
    request.addMember(QStringLiteral("Count"), ns, ScriptSOAPDataType(2));
    request.addMember(QStringLiteral("Flag"), ns, ScriptSOAPDataType(1));
    request.addMember(QStringLiteral("When"), ns, ScriptSOAPDataType(7));
    request.addMember(QStringLiteral("Blob"), ns, ScriptSOAPDataType(8));
    // Without an item name the entries travel as "item" elements. The array below passes "Row", so
    // its entries are "Row" elements. The request in soapCallReachesHandler() uses both forms.
    request.addMember(QStringLiteral("Items"), ns, ScriptSOAPArray(ScriptSOAPDataType(4)));
    request.addMember(QStringLiteral("Rows"), ns, ScriptSOAPArray(row, QStringLiteral("Row")));
    ScriptSOAPStruct response(QStringLiteral("EchoResponse"), ns);
    response.addMember(QStringLiteral("Text"), ns, ScriptSOAPDataType(4));
    response.addMember(QStringLiteral("Blob"), ns, ScriptSOAPDataType(8));
    response.addMember(QStringLiteral("Items"), ns, ScriptSOAPArray(ScriptSOAPDataType(4)));
    ScriptSOAPMethod method(QStringLiteral("Echo"), ns, true);
    method.setSoapAction(QStringLiteral("Echo"));
    method.addInputParameter(ScriptSOAPParameter(QStringLiteral("EchoRequest"), ns, request));
    method.addOutputParameter(ScriptSOAPParameter(QStringLiteral("EchoResponse"), ns, response));
    auto *soap = new ScriptSOAPService(m_app);
    soap->setName(QStringLiteral("Echo"), ns);
    // The path of this address, "/echo", is a second way to reach the service besides its name,
    // "/Echo". The tests post to both.
    soap->setEndpoint(QStringLiteral("http://localhost/echo"));
    // The returned map is keyed by the output parameter's name, with the members one level below.
    // The text needs XML escaping, and the two bytes must leave as the Base64 text "AQI=".
    soap->addMethod(method, [this](const QVariantMap &req, const QVariant &context, const QString &, const ScriptCall &call) {
        ++m_calls;
        m_request = req;
        m_context = context;
        m_user = call.user;
        m_userId = call.user ? call.user->id() : QString();
        return QVariant(QVariantMap{{"EchoResponse", QVariantMap{{"Text", "a<b&c"}, {"Blob", QByteArray("\x01\x02")},
                                                                  {"Items", QStringList{"x", "y"}}}}});
    });
    m_app->registerSOAPService(QStringLiteral("C1"), soap);

    auto *rest = new ScriptRESTService(m_app);
    rest->setName(QStringLiteral("Echo"));
    rest->addServer(QStringLiteral("http://localhost/echo"), QString());
    ScriptRESTPath path(QStringLiteral("/things/{Id}"));
    path.addParameter(ScriptRESTParameter(QStringLiteral("Id"), ScriptRESTParameter::Path, 1, true));
    path.putOperation().setOperationId(QStringLiteral("putThing"));
    // The handler sets the HTTP status through its third argument, as text: "201" here becomes the
    // number 201 in the reply. JSON has no byte type, so the byte array in the result is expected
    // as "AQI=".
    path.putOperation().setHandler([this](const QVariantMap &parameters, const QVariant &body, QString &status,
                                          const ScriptCall &call) {
        ++m_calls;
        m_request = QVariantMap{{"parameters", parameters}, {"body", body}};
        m_user = call.user;
        m_userId = call.user ? call.user->id() : QString();
        status = QStringLiteral("201");
        return QVariant(QVariantMap{{"Bytes", QByteArray("\x01\x02")}, {"List", QVariantList{1, "two"}}});
    });
    rest->addPath(path);
    m_app->registerRESTService(QStringLiteral("C1"), rest);
}

void tst_ScriptServices::soapCallReachesHandler()
{
    const QByteArray body = envelope("<t:EchoRequest><t:Name>n &amp; m</t:Name><t:Count>42</t:Count><t:Flag>true</t:Flag>"
                                     "<t:When>2024-05-01T10:20:30.000Z</t:When><t:Blob>AQI=</t:Blob>"
                                     "<t:Items><t:item>one</t:item></t:Items>"
                                     "<t:Rows><t:Row><t:A>r1</t:A></t:Row><t:Row><t:A>r2</t:A></t:Row></t:Rows>"
                                     "<t:Unknown>ignored</t:Unknown></t:EchoRequest>");
    // The SOAPAction value arrives in double quotes, as SOAP 1.1 clients send it, and must still
    // match the action Echo set in init(). Other tests pass it without quotes.
    const ScriptHttpReply reply = m_app->scriptServiceServer()->handle("POST", "/Echo", body, QByteArray(), "\"Echo\"");
    QCOMPARE(reply.status, 200);
    QCOMPARE(m_calls, 1);
    // The maps are compared whole, so a key for the undeclared "Unknown" element would fail the
    // test. Arrays become lists of their entries, without the name of the wrapping item element.
    const QVariantMap expected{{"EchoRequest", QVariantMap{{"Name", "n & m"}, {"Count", 42}, {"Flag", true},
                                                           {"When", QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::UTC)},
                                                           {"Blob", QByteArray("\x01\x02")},
                                                           {"Items", QVariantList{"one"}},
                                                           {"Rows", QVariantList{QVariantMap{{"A", "r1"}}, QVariantMap{{"A", "r2"}}}}}}};
    QCOMPARE(m_request, expected);
    QCOMPARE(m_context.toMap().value("method").toString(), QString("Echo"));
    // A call without credentials still reaches the handler, just with a null user. Refusing such a
    // caller is therefore up to the handler.
    QVERIFY(!m_user);
    // The reply: the output element with its members in order, texts escaped, bytes in Base64.
    QXmlStreamReader xml(reply.body);
    QStringList seen;
    while (!xml.atEnd()) {
        // readElementText() reports an error when it meets a child element, so it is called for
        // the leaf elements alone, and EchoResponse and Items are noted with an empty text. The
        // namespace test skips the envelope's own elements.
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.namespaceUri() == QLatin1String(Ns))
            seen << xml.name().toString() + "=" + (xml.name() == QLatin1String("Text") || xml.name() == QLatin1String("Blob")
                                                      || xml.name() == QLatin1String("item")
                                                      ? xml.readElementText() : QString());
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(seen, (QStringList{"EchoResponse=", "Text=a<b&c", "Blob=AQI=", "Items=", "item=x", "item=y"}));
    // Without SOAPAction the body's element names the method; the endpoint's path serves too.
    QCOMPARE(m_app->scriptServiceServer()->handle("POST", "/echo", body, QByteArray(), QByteArray()).status, 200);
    QCOMPARE(m_calls, 2);
}

void tst_ScriptServices::restCallReachesHandler()
{
    const ScriptHttpReply reply = m_app->scriptServiceServer()->handle(
        "PUT", "/Echo/things/a%20b?x=1&y=%C3%A9", "{\"Id\":\"other\",\"n\":[1,2]}", QByteArray(), QByteArray());
    QCOMPARE(reply.status, 201);
    // The path's "a%20b" is decoded to "a b" and wins over the "Id" in the body, which stays part
    // of the body. Query values come along although the path does not declare them: x remains the
    // text "1", and %C3%A9 is read as UTF-8.
    QCOMPARE(m_request.value("parameters").toMap(), (QVariantMap{{"Id", "a b"}, {"x", "1"}, {"y", QString::fromUtf8("é")}}));
    QCOMPARE(m_request.value("body").toMap().value("n").toList(), (QVariantList{1, 2}));
    QCOMPARE(QJsonDocument::fromJson(reply.body).object().toVariantMap(),
             (QVariantMap{{"Bytes", "AQI="}, {"List", QVariantList{1, "two"}}}));
    QCOMPARE(m_app->scriptServiceServer()->handle("PUT", "/echo/things/z", "{}", QByteArray(), QByteArray()).status, 201);
    // One key in two objects is no repetition; a key text inside a string value is none either.
    QCOMPARE(m_app->scriptServiceServer()->handle("PUT", "/Echo/things/z", "{\"x\": {\"a\": 1}, \"y\": {\"a\": \"\\\"x\\\": \"}}",
                                                  QByteArray(), QByteArray()).status, 201);
}

void tst_ScriptServices::eachCallIsAuthorisedOnItsOwn()
{
    ScriptServiceServer *server = m_app->scriptServiceServer();
    const QByteArray body = envelope("<t:EchoRequest/>");
    // The order matters: wrong, missing and undecodable credentials follow a good call, so a user
    // kept from that call would show up in m_userId. The good pair comes again later to show that
    // refusals do not lock out the next caller.
    struct Step
    {
        QByteArray authorization;
        QString user;
    } steps[] = {{basic("good", "s3cret"), "good"},
                 {basic("good", "wrong"), QString()},
                 {QByteArray(), QString()},
                 {"Basic !!!", QString()},
                 {basic("good", "s3cret"), "good"},
                 {basic("", ""), QString()}};
    for (const Step &step : steps) {
        // The status stays 200 for refused credentials as well; the difference shows only in the
        // user the handler gets.
        QCOMPARE(server->handle("POST", "/Echo", body, step.authorization, "Echo").status, 200);
        QCOMPARE(m_userId, step.user);
        QCOMPARE(server->handle("PUT", "/Echo/things/1", QByteArray(), step.authorization, QByteArray()).status, 201);
        QCOMPARE(m_userId, step.user);
    }
    // Asked for every call, each with its own credentials and "not allowed" to begin with.
    QCOMPARE(m_app->asks.size(), 12);
    // The 12 questions come from 6 steps with one SOAP and one REST call each. Step n, counted
    // from 0, owns entries 2n and 2n + 1, so index 2 belongs to the wrong password and index 4 to
    // the missing header, for which the slot is still asked, with an empty user.
    for (const auto &ask : m_app->asks)
        QVERIFY(!ask.okOnEntry);
    QCOMPARE(m_app->asks[2].user, QString("good"));
    QCOMPARE(m_app->asks[2].password, QString("wrong"));
    QCOMPARE(m_app->asks[4].user, QString());
}

void tst_ScriptServices::operationThatChecksItsCaller()
{
    auto *rest = new ScriptRESTService(m_app);
    rest->setName(QStringLiteral("Self"));
    ScriptRESTPath path(QStringLiteral("/things"));
    ScriptCall seen;
    // GET and POST share this handler, so any difference in what it sees comes from the
    // setChecksCaller() flag on GET. It writes to a local variable by reference while the service
    // stays registered after the test returns, which works because no request follows before
    // init() replaces the application.
    const auto record = [&seen](const QVariantMap &, const QVariant &, QString &, const ScriptCall &call) {
        seen = call;
        return QVariant(QVariantMap{{"ok", true}});
    };
    path.getOperation().setHandler(record);
    path.getOperation().setChecksCaller(true);
    path.postOperation().setHandler(record);
    rest->addPath(path);
    m_app->registerRESTService(QStringLiteral("C1"), rest);
    ScriptServiceServer *server = m_app->scriptServiceServer();
    // The checking operation gets the header's credentials, no user, and no one was asked.
    QCOMPARE(server->handle("GET", "/Self/things?x=1", QByteArray(), basic("good", "s3cret"), QByteArray()).status, 200);
    QVERIFY(!seen.user);
    QCOMPARE(seen.callerId, QString("good"));
    QCOMPARE(seen.callerPassword, QString("s3cret"));
    QVERIFY(m_app->asks.isEmpty());
    // A header of another scheme yields empty credentials instead of a refusal, so an operation
    // that checks its caller must be ready for an empty id.
    QCOMPARE(server->handle("GET", "/Self/things", QByteArray(), "Bearer abc", QByteArray()).status, 200);
    QVERIFY(seen.callerId.isEmpty() && seen.callerPassword.isEmpty() && !seen.user);
    // Any other operation of the service is authorised by the server and never sees a password.
    QCOMPARE(server->handle("POST", "/Self/things", QByteArray(), basic("good", "s3cret"), QByteArray()).status, 200);
    QCOMPARE(m_app->asks.size(), 1);
    QVERIFY(seen.user);
    QCOMPARE(seen.user->id(), QString("good"));
    QVERIFY(seen.callerId.isEmpty() && seen.callerPassword.isEmpty());
    // A method the path does not have is still refused before any handler runs.
    seen = ScriptCall();
    QCOMPARE(server->handle("PUT", "/Self/things", QByteArray(), basic("good", "s3cret"), QByteArray()).status, 405);
    QVERIFY(seen.callerId.isEmpty());
}

void tst_ScriptServices::hostileSoapBodies_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    // An XML declaration may stand only at the very start, so the envelope's own 21 characters are
    // cut off behind the DOCTYPE. The entity b expands to 8 times 10, or 80, letters. That is too
    // short to be turned down for its size, so the fault has to come from the entity itself.
    QTest::newRow("entity expansion")
        << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>")
               + envelope("<t:EchoRequest><t:Name>&b;</t:Name></t:EchoRequest>").mid(21) << 500;
    QTest::newRow("external entity")
        << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>")
               + envelope("<t:EchoRequest><t:Name>&x;</t:Name></t:EchoRequest>").mid(21) << 500;
    QTest::newRow("malformed") << envelope("<t:EchoRequest><t:Name>open</t:EchoRequest>") << 500;
    QTest::newRow("not an envelope") << QByteArray("<t:EchoRequest xmlns:t=\"urn:test:echo\"/>") << 500;
    // hostileSoapBodies() sends the action "Echo" with every row, so this one shows that a known
    // action does not make up for a body element the service has no method for.
    QTest::newRow("unknown method") << envelope("<t:Other/>") << 500;
    QTest::newRow("undeclared prefix")
        << QByteArray("<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
                      "<x:EchoRequest/></soap:Body></soap:Envelope>") << 500;
    QTest::newRow("empty body") << QByteArray() << 500;
    // 5000 elements are opened and none is closed, so a parser is thousands of levels down before
    // it meets the first end tag, which does not match.
    QByteArray deep;
    for (int i = 0; i < 5000; ++i)
        deep += "<t:Rows>";
    QTest::newRow("deep nesting") << envelope("<t:EchoRequest>" + deep + "</t:EchoRequest>") << 500;
    // The name alone is as long as the limit, and the markup around it takes the body over. This
    // row expects 413 instead of 500, but still a SOAP fault.
    QTest::newRow("oversized") << envelope("<t:EchoRequest><t:Name>" + QByteArray(ScriptSOAPService::MaxBodyBytes, 'x')
                                           + "</t:Name></t:EchoRequest>") << 413;
}

void tst_ScriptServices::hostileSoapBodies()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    const ScriptHttpReply reply = m_app->scriptServiceServer()->handle("POST", "/Echo", body, QByteArray(), "Echo");
    QCOMPARE(reply.status, status);
    QVERIFY(reply.body.contains("<faultcode>soap:Client</faultcode>"));
    QCOMPARE(m_calls, 0);
    // Reads as "if the status is 413, nobody was asked": the size has to be checked before
    // authorisation. For the other rows the test leaves open whether the slot was called.
    QVERIFY(m_app->asks.isEmpty() || status != 413);
}

void tst_ScriptServices::restRefusals_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::newRow("no JSON") << "PUT" << "/Echo/things/1" << QByteArray("{\"a\":") << 400;
    // Both values of "a" are equal, and the body is refused all the same: the repetition counts,
    // not a conflict. QJsonDocument accepts such an object without an error, so parsing alone does
    // not catch it.
    QTest::newRow("repeated key") << "PUT" << "/Echo/things/1" << QByteArray("{\"a\": {\"b\": [1]}, \"a\": {\"b\": [1]}}") << 400;
    // The second key is the JSON escape for the letter a, so keys have to be compared after
    // unescaping, not as they are written.
    QTest::newRow("repeated escaped key") << "PUT" << "/Echo/things/1" << QByteArray("{\"a\": 1, \"\\u0061\": 2}") << 400;
    // The 300 brackets are balanced and the text is well-formed JSON, which leaves the depth as
    // the reason for the refusal.
    QTest::newRow("too deep") << "PUT" << "/Echo/things/1" << QByteArray(300, '[') + QByteArray(300, ']') << 400;
    QTest::newRow("no such path") << "PUT" << "/Echo/other/1" << QByteArray() << 404;
    QTest::newRow("no such method") << "DELETE" << "/Echo/things/1" << QByteArray() << 405;
    QTest::newRow("no such service") << "PUT" << "/Nobody/things/1" << QByteArray() << 404;
}

void tst_ScriptServices::restRefusals()
{
    QFETCH(QString, method);
    QFETCH(QString, target);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QCOMPARE(m_app->scriptServiceServer()->handle(method, target, body, QByteArray(), QByteArray()).status, status);
    QCOMPARE(m_calls, 0);
}

void tst_ScriptServices::descriptionsEscapeStoredTexts()
{
    // One text that upsets several contexts: it closes the documentation element, carries both
    // kinds of quotes, a bare ampersand, a tag and a non-ASCII letter, and ends with the sequence
    // that closes a CDATA section.
    const QString hostile = QString::fromUtf8("</xsd:documentation>\"'&<b>é]]>");
    const QString ns = QString::fromLatin1(Ns);
    ScriptSOAPStruct data(QStringLiteral("Data"), ns);
    ScriptSOAPDataType choice(4, QStringLiteral("Choice"));
    ScriptSOAPRestriction value(ScriptSOAPRestriction::Enumeration, hostile);
    value.addDocumentation(ScriptSOAPDocumentation(hostile, QStringLiteral("de\"x")));
    choice.addRestriction(value);
    data.addMember(QStringLiteral("Field"), ns, choice, {ScriptSOAPDocumentation(hostile, QString())});
    ScriptSOAPMethod method(QStringLiteral("Put"), ns);
    method.addInputParameter(ScriptSOAPParameter(QStringLiteral("Data"), ns, data));
    ScriptSOAPService soap;
    soap.setName(QStringLiteral("S\"<"), ns);
    soap.setEndpoint(QStringLiteral("http://localhost/x?a=1&b=2"));
    soap.addMethod(method, ScriptSOAPHandler());
    QXmlStreamReader xml(soap.wsdl());
    QStringList texts;
    while (!xml.atEnd()) {
        xml.readNext();
        // Reading the text moves the reader on to the end tag, so the test for enumeration below
        // does not apply to the same element. The enumeration's attribute is read without moving
        // on, which lets the loop still visit the documentation inside it.
        if (xml.isStartElement() && xml.name() == QLatin1String("documentation"))
            texts << xml.readElementText();
        if (xml.isStartElement() && xml.name() == QLatin1String("enumeration"))
            texts << xml.attributes().value("value").toString();
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    // Three places carry the text: the field's documentation, the enumeration value and that
    // value's documentation. Finding it unchanged after parsing shows that it was escaped exactly
    // once.
    QCOMPARE(texts, (QStringList{hostile, hostile, hostile}));

    ScriptRESTService rest;
    rest.setName(hostile);
    ScriptRESTObject object(hostile);
    ScriptRESTDataType field(1);
    field.setDescription(hostile);
    object.addProperty(hostile, field);
    ScriptRESTPath path(QStringLiteral("/p"));
    path.postOperation().setOperationId(hostile);
    path.postOperation().requestBody().addContent(QStringLiteral("application/json"), object);
    rest.addPath(path);
    QJsonParseError error;
    const QJsonObject api = QJsonDocument::fromJson(rest.openApi(), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(api.value("info").toObject().value("title").toString(), hostile);
    // Here the text serves as a key as well: first as the name of the schema, then as the name of
    // its property. The operation id is not compared, but it has to be escaped too or the document
    // would not parse.
    const QJsonObject schema = api.value("components").toObject().value("schemas").toObject().value(hostile).toObject();
    QCOMPARE(schema.value("properties").toObject().value(hostile).toObject().value("description").toString(), hostile);
}

void tst_ScriptServices::wsdlNamesEveryTypeOnce()
{
    const QString ns = QString::fromLatin1(Ns);
    ScriptSOAPStruct row(QStringLiteral("Row"), ns);
    row.addMember(QStringLiteral("A"), ns, ScriptSOAPDataType(4));
    // A form field may be named like a fixed type: a second type of the name gets its own.
    ScriptSOAPStruct otherRow(QStringLiteral("Row"), ns);
    otherRow.addMember(QStringLiteral("B"), ns, ScriptSOAPDataType(2));
    ScriptSOAPStruct request(QStringLiteral("Req"), ns);
    request.addMember(QStringLiteral("Rows"), ns, ScriptSOAPArray(row, QStringLiteral("Row")));
    request.addMember(QStringLiteral("Texts"), ns, ScriptSOAPArray(ScriptSOAPDataType(4)));
    request.addMember(QStringLiteral("Other"), ns, otherRow);
    request.addMember(QStringLiteral("Again"), ns, row);
    ScriptSOAPMethod method(QStringLiteral("M"), ns);
    method.addInputParameter(ScriptSOAPParameter(QStringLiteral("Req"), ns, request));
    ScriptSOAPService soap;
    soap.setName(QStringLiteral("S"), ns);
    soap.addMethod(method, ScriptSOAPHandler());
    QXmlStreamReader xml(soap.wsdl());
    QStringList names;
    QStringList refs;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("complexType"))
            names << xml.attributes().value("name").toString();
        if (xml.isStartElement() && xml.name() == QLatin1String("element") && xml.attributes().value("type").startsWith("tns:"))
            refs << xml.attributes().value("name").toString() + "=" + xml.attributes().value("type").toString();
    }
    QVERIFY(!xml.hasError());
    // Names go by first use; each type keeps one name everywhere it is used.
    QCOMPARE(names, (QStringList{"Req", "ArrayOfRow", "ArrayOfstring", "Row", "Row_1"}));
    // The plain name "Row" goes to otherRow, because the members of Req are named before the
    // entries of its arrays and "Other" comes ahead of "Again". The type row then becomes Row_1,
    // both for "Again" and for the entries of ArrayOfRow, whose element is still called "Row". The
    // entries of ArrayOfstring are missing here because their type has no "tns:" prefix.
    QCOMPARE(refs, (QStringList{"Req=tns:Req", "Rows=tns:ArrayOfRow", "Texts=tns:ArrayOfstring", "Other=tns:Row",
                                "Again=tns:Row_1", "Row=tns:Row_1"}));
}

QTEST_MAIN(tst_ScriptServices)
#include "tst_scriptservices.moc"
