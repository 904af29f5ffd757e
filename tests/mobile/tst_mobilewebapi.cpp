// The web API of the running mobile service program with fake workers in their web API mode,
// as curl, Python (http.client, json, ElementTree, websockets) see it: the documents with
// deflate, tags and 304, calls routed by session, the session fault, the web API switched off,
// and calls that find no worker answered 503 when their time is up and when the service stops.
#include "mobileprogram.h"

#include "mobilewebsocket.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// The line ends in its own newline, so configure can put further settings straight behind it.
const QByteArray ProxyPassword = "proxyPassword = cHJveHk=\n";

// Gives curl arguments for a JSON POST as separate list items, so the body needs no shell quoting.
// With --data-binary curl sends the bytes as they are; without an argument the body is an empty
// JSON object, enough for a call without parameters.
QStringList jsonPost(const QByteArray &body = "{}")
{
    return {QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
            QStringLiteral("--data-binary"), QString::fromLatin1(body)};
}

} // namespace

// Each test function writes its settings with configure, starts the program with environment and
// then talks to it over HTTP. QtTest runs init before and cleanup after every one of them, so no
// function builds on what another left behind.
class tst_MobileWebApi : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QFAIL returns from init, and QtTest then leaves out the test function, so no program is
    // started on a fixture that is only half set up.
    void init()
    {
        QString error;
        if (!f.init(&error))
            QFAIL(qPrintable(error));
    }
    void cleanup() { f.cleanup(); }

    void documentsCallsAndSockets();
    void webApiSwitchedOff();
    void waitingCallsAnsweredAtTimeoutAndStop();

private:
    // The fake workers are steered through the environment the program is started with. The ready
    // file is set only when a path is given; the timeout test names a file that nobody creates,
    // which keeps its workers from becoming ready.
    QProcessEnvironment environment(const QString &readyFile = QString()) const
    {
        QProcessEnvironment env = f.environment();
        env.insert(QStringLiteral("QUV_FAKE_WEBAPI"), QStringLiteral("1"));
        if (!readyFile.isEmpty())
            env.insert(QStringLiteral("QUV_FAKE_READY_FILE"), readyFile);
        return env;
    }
    // Writes two settings texts: the list of databases, with one SQLite file in the fixture's
    // directory, and the service's own settings. The extra text goes last and needs its own
    // newline at the end. It has to run before the program that should see the settings is
    // started.
    void configure(int port, const QByteArray &more)
    {
        f.configure("companiesCount = 1\nconnectionName = Services\nconnectionId = Services\ndbType = sqlite\ndbName = "
                        + QFile::encodeName(f.dir()) + "/service.db\n",
                    "mobileHttpPort = " + QByteArray::number(port) + "\ninitialPoolSize = 3\n" + ProxyPassword + more);
    }

    MobileFixture f;
};

void tst_MobileWebApi::documentsCallsAndSockets()
{
    // The port is picked before the program runs because it has to stand in the settings file the
    // program reads.
    const int port = MobileFixture::freePort();
    configure(port, QByteArray());
    MobileProgram program(f);
    // When the start fails, the last 3000 bytes of the program's log become the failure message.
    QVERIFY2(program.start(environment()), program.log().right(3000).constData());

    QProcess python;
    // The client gets the port and the subprotocol as arguments and prints one JSON object with
    // everything it saw; the checks below only read that object. Blocking in waitForFinished is
    // harmless here, as the service is a program of its own.
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(QUV_MOBILE_SOURCE_DIR "/webapiclient.py"), QString::number(port),
                                                      MobileWebSocket::apiProtocol()});
    QVERIFY(python.waitForFinished(90000));
    const QVariantMap seen = QJsonDocument::fromJson(python.readAllStandardOutput()).object().toVariantMap();
    // Output that is no JSON object ends up as an empty map, so a client that broke off is caught
    // here and its error output is shown instead of a row of failed comparisons.
    QVERIFY2(!seen.isEmpty(), python.readAllStandardError().constData());

    const QVariantMap wsdl = seen.value("wsdl").toMap();
    QCOMPARE(wsdl.value("status").toInt(), 200);
    QCOMPARE(wsdl.value("type").toString(), QStringLiteral("text/xml"));
    QCOMPARE(wsdl.value("etag"), wsdl.value("sha1"));
    QCOMPARE(wsdl.value("location").toString(), QStringLiteral("/api"));
    QCOMPARE(wsdl.value("tns").toString(), QStringLiteral("http://www.quvzarn.org/WebApi"));
    QCOMPARE(wsdl.value("operations").toStringList(), (QStringList{"Login", "Logout"}));
    QCOMPARE(wsdl.value("faults").toStringList(), QStringList{"APIExpception"});
    // The tag of a compressed document names the compressed bytes.
    const QVariantMap deflated = seen.value("deflated").toMap();
    QCOMPARE(deflated.value("encoding").toString(), QStringLiteral("deflate"));
    QCOMPARE(deflated.value("etag"), deflated.value("sha1"));
    // The plain and the compressed form need different tags: with a shared one a cache could be
    // told 304 for a form it does not hold.
    QVERIFY(deflated.value("etag") != wsdl.value("etag"));
    QVERIFY(deflated.value("same").toBool());
    QCOMPARE(seen.value("notModified").toMap().value("status").toInt(), 304);
    // A 304 answer carries no body; the client goes on using the copy whose tag it sent.
    QCOMPARE(seen.value("notModified").toMap().value("length").toInt(), 0);
    const QVariantMap openApi = seen.value("openapi").toMap();
    QCOMPARE(openApi.value("status").toInt(), 200);
    QCOMPARE(openApi.value("type").toString(), QStringLiteral("application/json"));
    QCOMPARE(openApi.value("paths").toStringList(), (QStringList{"/Login", "/Logout"}));
    QCOMPARE(seen.value("other").toInt(), 404);

    const QVariantMap login = seen.value("login").toMap();
    QCOMPARE(login.value("status").toInt(), 200);
    const QVariantMap answer = login.value("answer").toMap();
    QCOMPARE(answer.value("method").toString(), QStringLiteral("Login"));
    // The pool starts with three workers, so the same process id in both answers shows that the
    // second call was led to the worker that took the login, not to whichever was free.
    QCOMPARE(seen.value("next").toMap().value("pid"), answer.value("pid"));
    QCOMPARE(seen.value("next").toMap().value("sessionId"), answer.value("sessionId"));
    const QVariantMap fault = seen.value("fault").toMap();
    // The fault comes with status 200, so a caller has to look into the answer to tell it from a
    // result. The header checked next lets pages of other origins read that text.
    QCOMPARE(fault.value("status").toInt(), 200);
    QCOMPARE(fault.value("cors").toString(), QStringLiteral("*"));
    QCOMPARE(fault.value("text").toString(), QStringLiteral("Session id is empty! You must call Login method."));

    const QVariantMap socket = seen.value("websocket").toMap();
    QCOMPARE(socket.value("subprotocol").toString(), MobileWebSocket::apiProtocol());
    // The lists are compared item by item, so the order counts too: the call's frame comes first
    // and the later one follows it.
    QCOMPARE(socket.value("frames").toStringList(), (QStringList{socket.value("call").toString(), "after the login"}));

    // curl as a SOAP client: an unknown session is a fault in a 200 answer.
    const Fetched soap = curl(port, "/api", {QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                                             QStringLiteral("SOAPAction: http://www.quvzarn.org/WebApi/Logout"), QStringLiteral("-H"),
                                             QStringLiteral("Content-Type: text/xml"), QStringLiteral("--data-binary"),
                                             QStringLiteral("<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                                            "xmlns:t=\"http://www.quvzarn.org/WebApi\"><s:Header><t:sessionId>S1x9"
                                                            "</t:sessionId></s:Header><s:Body/></s:Envelope>")});
    QCOMPARE(soap.status, 200);
    QCOMPARE(soap.headers.value("access-control-allow-origin"), QByteArray("*"));
    QVERIFY(soap.body.contains("Session id is not valid! You must call Login method."));
    const Fetched document = curl(port, "/api/openapi.json");
    QCOMPARE(document.status, 200);
    QVERIFY(QJsonDocument::fromJson(document.body).isObject());
    QCOMPARE(program.terminate(), 0);
}

// One setting takes away the documents and the WebSocket entry, while a plain POST call goes on
// working.
void tst_MobileWebApi::webApiSwitchedOff()
{
    const int port = MobileFixture::freePort();
    configure(port, "enableWebAPI = false\n");
    MobileProgram program(f);
    QVERIFY2(program.start(environment()), program.log().right(3000).constData());
    QCOMPARE(curl(port, "/api?wsdl").status, 404);
    QCOMPARE(curl(port, "/api/openapi.json").status, 404);
    // The headers make up a complete handshake, version, key and subprotocol included, so the 404
    // comes from the switched-off web API and not from a malformed upgrade.
    const Fetched upgrade = curl(port, "/api", {QStringLiteral("-H"), QStringLiteral("Connection: Upgrade"), QStringLiteral("-H"),
                                                QStringLiteral("Upgrade: websocket"), QStringLiteral("-H"),
                                                QStringLiteral("Sec-WebSocket-Version: 13"), QStringLiteral("-H"),
                                                QStringLiteral("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="), QStringLiteral("-H"),
                                                "Sec-WebSocket-Protocol: " + MobileWebSocket::apiProtocol()});
    QCOMPARE(upgrade.status, 404);
    // Calls still reach the workers.
    const Fetched login = curl(port, "/api?method=Login", jsonPost());
    QCOMPARE(login.status, 200);
    QCOMPARE(QJsonDocument::fromJson(login.body).object().value("method").toString(), QStringLiteral("Login"));
    QCOMPARE(program.terminate(), 0);
}

// Two runs on the same port: in the first the queue time of one second ends the wait, in the
// second the stop of the service does. Both must give the caller a 503 with the same text.
void tst_MobileWebApi::waitingCallsAnsweredAtTimeoutAndStop()
{
    // The workers never become ready: every "Login" waits.
    const QString never = f.dir() + QStringLiteral("/never");
    const int port = MobileFixture::freePort();
    configure(port, "apiQueueTimeout = 1\n");
    MobileProgram program(f);
    QVERIFY2(program.start(environment(never)), program.log().right(3000).constData());
    QElapsedTimer clock;
    clock.start();
    const Fetched late = curl(port, "/api?method=Login", jsonPost());
    QCOMPARE(late.status, 503);
    // The time is checked from below to show that the call really waited. 900 ms instead of 1000
    // leaves room for timers that fire a little early.
    QVERIFY(clock.elapsed() >= 900);
    QVERIFY(late.body.contains("No worker available"));
    QCOMPARE(late.headers.value("access-control-allow-origin"), QByteArray("*"));
    QCOMPARE(program.terminate(), 0);

    // With the default time a waiting call is still answered when the service stops.
    configure(port, QByteArray());
    MobileProgram again(f);
    QVERIFY2(again.start(environment(never)), again.log().right(3000).constData());
    const QByteArray enqueued = "MobileApiRequestHandler::handleRequest: enqueue";
    // Counted before the call, so that an entry already in the log is not taken for the new one.
    const int before = again.log().count(enqueued);
    QProcess waiting;
    // Started in the background, because the answer is due only once the service stops and this
    // function has to go on to stop it. The -i option puts the status line and headers in front of
    // the body, where the last checks look for them.
    waiting.start(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("-i"),
                                                      QStringLiteral("http://127.0.0.1:%1/api?method=Login").arg(port)}
                                              + jsonPost());
    // The stop must come after the call is in the queue; before that, the connection might just be
    // refused and the test would say nothing about waiting calls.
    QVERIFY(ServiceFixture::waitFor([&] { return again.log().count(enqueued) > before; }, 30000));
    QCOMPARE(again.terminate(), 0);
    QVERIFY(waiting.waitForFinished(30000));
    const QByteArray out = waiting.readAllStandardOutput();
    QVERIFY2(out.startsWith("HTTP/1.1 503"), out.constData());
    QVERIFY(out.contains("No worker available"));
}

QTEST_GUILESS_MAIN(tst_MobileWebApi)
#include "tst_mobilewebapi.moc"
