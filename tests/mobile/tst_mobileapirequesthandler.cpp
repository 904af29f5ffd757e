// The web API handler in a gateway listening on loopback, with the fake worker program in its
// web API mode: which requests it takes, "Login" to a free worker and later calls to the
// session's worker, the session faults, the queues of calls and sockets with their order and
// time-out, the web API's WebSockets, and what its log lines leave out.
#include "../http/rawclient.h"
#include "freeports.h"
#include "logcapture.h"
#include "mobileapirequesthandler.h"
#include "mobileproxyprocess.h"
#include "mobileproxyserver.h"
#include "mobilewebsocket.h"
#include "productdomain.h"
#include "testsupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QXmlStreamReader>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Prefix of the SOAPAction values and namespace of the "t" elements sent below. The two texts
// after it are compared whole with the fault string of an answer, so a change of wording in the
// handler has to be made here too.
const QString Ns = QStringLiteral("http://www.quvzarn.org/WebApi");
const QString EmptySession = QStringLiteral("Session id is empty! You must call Login method.");
const QString InvalidSession = QStringLiteral("Session id is not valid! You must call Login method.");

QString fakeMobile()
{
    return QuvTest::binaryDir() + QStringLiteral("/tests/support/fakes/bin/quvmobile");
}

// Returns the port the gateway listens on, or 0 after five failed attempts. Callers check for 0
// first, as nothing after that could work.
quint16 listen(MobileProxyServer &gateway)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The search starts at a random port from 30000 to 49999, which keeps test programs
        // running side by side apart. A port found free can be taken before startListen() binds
        // it, hence the new search on each attempt.
        const int port = QuvTest::freePortRun(30000 + QRandomGenerator::global()->bounded(20000), 1, 30000, 60000);
        if (port && gateway.startListen(port, QHostAddress::LocalHost, false))
            return quint16(port);
    }
    return 0;
}

// A null sessionId leaves out the whole SOAP header, while an empty one that is not null would
// still write an empty sessionId element. The id goes in unescaped, so it must hold no markup.
QByteArray soapLogout(const QByteArray &sessionId)
{
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:t=\"" + Ns.toLatin1()
        + "\">" + (sessionId.isNull() ? QByteArray() : "<s:Header><t:sessionId>" + sessionId + "</t:sessionId></s:Header>")
        + "<s:Body/></s:Envelope>";
}

// One call on a connection of its own, answered later.
struct Call
{
    RawClient client;
    // Writes the whole request and returns without waiting, so that a test can have several calls
    // under way and collect the answers with answered(). The headers go in as they are: each needs
    // its own CRLF, and Content-Length is added here from the body. False means that the
    // connection failed.
    bool send(quint16 port, const QByteArray &target, const QByteArray &headers, const QByteArray &body = QByteArray())
    {
        if (!client.connectTo(port))
            return false;
        client.send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n" + headers
                    + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        return true;
    }
    bool answered(int msecs = 10000) { return client.waitResponses(1, msecs); }
    // With no answer received, value(0) gives a default entry instead of going out of range, so a
    // check on it fails with a readable comparison.
    int status() const { return client.headers.value(0).statusCode(); }
    QString header(const char *name) const { return client.headers.value(0).value(QLatin1String(name)); }
    // A body that is no JSON object gives an empty map, and any value looked up in it is invalid.
    QVariantMap json() const { return QJsonDocument::fromJson(client.bodies.value(0)).object().toVariantMap(); }
    QString faultString() const
    {
        // Compares local names, so the prefix of the envelope does not matter. The result is a
        // null string when the body has no such element or stops being XML before it.
        QXmlStreamReader r(client.bodies.value(0));
        while (!r.atEnd()) {
            if (r.readNext() == QXmlStreamReader::StartElement && r.name() == QLatin1String("faultstring"))
                return r.readElementText();
        }
        return QString();
    }
};

// A browser's web API socket: text frames as received, and how it was closed.
struct ApiSocket
{
    ApiSocket()
    {
        // The lambda keeps this pointer, so an ApiSocket must stay where it was made and not be
        // copied or moved.
        QObject::connect(&ws, &QWebSocket::textMessageReceived, [this](const QString &m) { frames.append(m.toUtf8()); });
    }
    void open(quint16 port)
    {
        QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/api").arg(port)));
        // The subprotocol is offered through a raw header. The acceptance rows show that it is
        // what makes an upgrade one for the web API.
        request.setRawHeader("Sec-WebSocket-Protocol", MobileWebSocket::apiProtocol().toLatin1());
        ws.open(request);
    }
    // Builds one call as compact JSON. Without a sessionId the member is still there, as an empty
    // string.
    static QString call(const QString &method, const QString &sessionId = QString())
    {
        return QString::fromUtf8(QJsonDocument::fromVariant(QVariantMap{{"id", 1},
                                                                        {"service", MobileWebSocket::apiProtocol()},
                                                                        {"method", method},
                                                                        {"params", QVariantMap{{"sessionId", sessionId}}}})
                                     .toJson(QJsonDocument::Compact));
    }
    QWebSocket ws;
    QList<QByteArray> frames;
};

// A gateway with the web API worker; its workers wait for the ready file when holdWorkers().
struct Api
{
    explicit Api(int functions = 15)
        : gateway(new MobileProxyServer(nullptr, functions))
    {
        gateway->setProgram(fakeMobile(), {QStringLiteral("-fakewebapi")}, QStringLiteral("-messagesocket"));
        // Has to come before listen(), so that a starting gateway launches no worker of its own.
        // Tests then decide when the first one starts, and sessionFaults can expect a process
        // count of 0.
        gateway->setInitialPoolSize(0);
        port = listen(*gateway);
        // Borrowed from the gateway: not to be used after gateway.reset().
        handler = qobject_cast<MobileApiRequestHandler *>(gateway->handler(QStringLiteral("api")));
    }
    // The variable belongs to the whole test process. Left set, it would make the workers of the
    // next test function wait for a file in a directory that is gone.
    ~Api() { qunsetenv("QUV_FAKE_READY_FILE"); }

    // A worker gets its environment when it is started, so this must be called before anything
    // makes the pool start one.
    void holdWorkers() { qputenv("QUV_FAKE_READY_FILE", QFile::encodeName(readyFile())); }
    // Held workers, of which the pool may start one only; queued entries wait msecs.
    void holdOneWorker(int msecs)
    {
        holdWorkers();
        gateway->setAdditionalPoolSize(1);
        gateway->setMaxPoolSize(1);
        handler->setQueueTimeout(msecs);
    }
    QString readyFile() const { return dir.path() + QStringLiteral("/ready"); }
    // Opening for writing creates the empty file, and the temporary QFile closes it at once. False
    // means it could not be created and the workers would go on waiting.
    bool releaseWorkers() { return QFile(readyFile()).open(QIODevice::WriteOnly); }

    // Blocks with the event loop running until exactly n workers are ready, or gives up after 15
    // seconds. Tests that need a known number of free workers call it before sending anything.
    bool startWorkers(int n)
    {
        gateway->setInitialPoolSize(n);
        gateway->fillInitialProcessPool();
        return QTest::qWaitFor([this, n] { return readyCount() == n; }, 15000);
    }
    int readyCount() const
    {
        int ready = 0;
        gateway->forEachProcess([&ready](ProxyServerProcess *p) {
            // Adds 1 for a ready worker and 0 for another; the true returned lets the walk go on
            // to the next process.
            ready += p->isReady();
            return true;
        });
        return ready;
    }
    QList<qint64> pids() const
    {
        QList<qint64> all;
        for (const auto &p : gateway->processes())
            all << p->pid();
        return all;
    }

    // Declared first and so destroyed last: the directory with the ready file outlives the gateway
    // and the workers it runs.
    QTemporaryDir dir;
    std::unique_ptr<MobileProxyServer> gateway;
    quint16 port = 0;
    MobileApiRequestHandler *handler = nullptr;
};

// Makes a request header without any connection, for tests that call the handler directly. The map
// holds one value for each header name.
QHttpRequestHeader request(const QString &method, const QString &target, const QMap<QString, QString> &values)
{
    QHttpRequestHeader header(method, target, 1, 1);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        header.setValue(it.key(), it.value());
    return header;
}

} // namespace

class tst_MobileApiRequestHandler : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void acceptance_data();
    void acceptance();
    void loginTakesFirstReadyWorkerAndSessionFollows();
    void callsArrivingTogetherEachAnswered();
    void callsOfOneTurnReachEveryWorker();
    void sessionFaults_data();
    void sessionFaults();
    void queuedLoginsOldestFirstThenTimedOut();
    void queuedCallGoesBeforeQueuedSocket();
    void socketFramesReachWorkerInOrder();
    void failedHandshakeFreesTheConnection();
    void logsKeepClientDataOut();
    void gatewayEndAnswersWaitingCalls();
};

// The headers column is a flat list of names and values in turn, which acceptance() pairs up
// again.
void tst_MobileApiRequestHandler::acceptance_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("headers");
    QTest::addColumn<bool>("taken");

    // The tokens that count are not the first in their lists: "Upgrade" comes after "keep-alive"
    // and the web API's protocol after "chat". A handler comparing whole values would fail the row
    // that uses this.
    const QStringList upgrade{"Connection", "keep-alive, Upgrade", "Upgrade", "websocket", "Sec-WebSocket-Protocol",
                              "chat, api." + QuvProductDomain()};
    QTest::newRow("GET wsdl") << "GET" << "/api?wsdl" << QStringList() << true;
    QTest::newRow("get in lower case") << "get" << "/api/openapi.json" << QStringList() << true;
    QTest::newRow("GET other path") << "GET" << "/apps/index.html" << QStringList() << false;
    // A WebSocket is chosen by its subprotocol and not by its path: "/" is taken here, and the
    // next row, with the same path and another protocol, is left alone.
    QTest::newRow("GET upgrade outside /api") << "GET" << "/" << upgrade << true;
    QTest::newRow("GET upgrade of another protocol")
        << "GET" << "/" << QStringList{"Connection", "Upgrade", "Upgrade", "websocket", "Sec-WebSocket-Protocol", "mobile.x"} << false;
    QTest::newRow("SOAPAction") << "POST" << "/api" << QStringList{"SOAPAction", "x", "Content-Type", "text/xml"} << true;
    QTest::newRow("soap 1.2 content type") << "POST" << "/api" << QStringList{"Content-Type", "Application/SOAP+xml; charset=utf-8"} << true;
    QTest::newRow("json") << "POST" << "/api?method=Login" << QStringList{"Content-Type", "application/json"} << true;
    QTest::newRow("TEXT/PLAIN with charset") << "POST" << "/api" << QStringList{"Content-Type", "TEXT/PLAIN; charset=UTF-8"} << true;
    QTest::newRow("text/html without SOAPAction") << "POST" << "/api" << QStringList{"Content-Type", "text/html"} << false;
    QTest::newRow("no content type") << "POST" << "/api" << QStringList() << false;
    QTest::newRow("json outside /api") << "POST" << "/rpc" << QStringList{"Content-Type", "application/json"} << false;
    QTest::newRow("path compared with case") << "POST" << "/API" << QStringList{"Content-Type", "application/json"} << false;
}

void tst_MobileApiRequestHandler::acceptance()
{
    QFETCH(QString, method);
    QFETCH(QString, target);
    QFETCH(QStringList, headers);
    QFETCH(bool, taken);
    // This gateway neither listens nor runs a worker; the decision rests on the header and the
    // path alone.
    MobileProxyServer gateway(nullptr, 15);
    auto *api = gateway.handler(QStringLiteral("api"));
    QMap<QString, QString> values;
    for (int i = 0; i + 1 < headers.size(); i += 2)
        values.insert(headers.at(i), headers.at(i + 1));
    // The path is what stands before the first question mark, so "/api?wsdl" gives "/api".
    // MobileRequestPath gets the full target as well.
    const QString path = target.section(QLatin1Char('?'), 0, 0);
    QCOMPARE(api->canHandleRequest(request(method, target, values), MobileRequestPath(path, &gateway, target)), taken);
}

void tst_MobileApiRequestHandler::loginTakesFirstReadyWorkerAndSessionFollows()
{
    Api api;
    QVERIFY(api.port);
    QVERIFY(api.startWorkers(3));
    // The first ready worker is marked in use at once, so that the next "Login" cannot get it.
    MobileProxyProcess *first = api.gateway->findReadyProcess();
    QVERIFY(first);
    // "gone" names no connection this test has opened, so nobody reads an answer. What counts is
    // the worker's state as soon as handleRequest() returns, checked with no event loop run in
    // between.
    const QHttpRequestHeader login = request("POST", "/api?method=Login", {{"Content-Type", "application/json"}});
    api.handler->handleRequest(login, QByteArray(), QStringLiteral("gone"), MobileRequestPath("/api", api.gateway.get()));
    QVERIFY(!first->isReady());
    MobileProxyProcess *second = api.gateway->findReadyProcess();
    // With three workers started there must still be a free one, and it has to be another than the
    // first. The call over the network below is then expected to land on it.
    QVERIFY(second && second != first);

    Call c;
    QVERIFY(c.send(api.port, "/api?method=Login", "Content-Type: application/json\r\n", R"({"username": "u"})"));
    QVERIFY(c.answered());
    QCOMPARE(c.status(), 200);
    QCOMPARE(c.json().value("method").toString(), QStringLiteral("Login"));
    // The fake worker puts its own process id into its answer, which shows which worker served a
    // call.
    QCOMPARE(c.json().value("pid").toLongLong(), second->pid());
    QCOMPARE(c.header("Access-Control-Allow-Origin"), QStringLiteral("*"));
    const QString session = c.json().value("sessionId").toString();
    QVERIFY(!session.isEmpty());
    // Polled, since the client can have its answer before the gateway finds the worker by the new
    // session id.
    QTRY_VERIFY(api.gateway->findProcessBySessionId(session) == second);

    // Later calls, JSON and SOAP, reach the worker of their session.
    Call j;
    // The body is empty, so the session can only come from the query of the target.
    QVERIFY(j.send(api.port, "/api?method=GetDocuments&sessionId=" + session.toLatin1(), "Content-Type: text/plain\r\n"));
    QVERIFY(j.answered());
    QCOMPARE(j.json().value("pid").toLongLong(), second->pid());
    QCOMPARE(j.json().value("sessionId").toString(), session);
    Call s;
    QVERIFY(s.send(api.port, "/api", "Content-Type: text/xml\r\nSOAPAction: \"" + Ns.toLatin1() + "/Logout\"\r\n",
                   soapLogout(session.toLatin1())));
    QVERIFY(s.answered());
    // The fake answers the SOAP call in JSON too, hence json() here. The session was in the SOAP
    // header this time, as the target has no query.
    QCOMPARE(s.json().value("pid").toLongLong(), second->pid());
    QCOMPARE(api.handler->pendingRequestCount(), 0);
}

// Calls that reach a worker object together cross its channel in one write: none is left behind
// in it, also when a large one (past the room a batch gathers) comes in between.
void tst_MobileApiRequestHandler::callsArrivingTogetherEachAnswered()
{
    Api api;
    QVERIFY(api.port);
    QVERIFY(api.startWorkers(1));
    Call login;
    QVERIFY(login.send(api.port, "/api?method=Login", "Content-Type: application/json\r\n", "{}"));
    QVERIFY(login.answered());
    const QString session = login.json().value("sessionId").toString();
    QVERIFY(!session.isEmpty());
    const qint64 pid = login.json().value("pid").toLongLong();

    const int count = 40;
    // Each call lives on until its answer is read, and the pointers keep its address fixed while
    // the vector grows.
    std::vector<std::unique_ptr<Call>> calls;
    for (int i = 0; i < count; ++i) {
        calls.emplace_back(new Call);
        // Of the calls 0 to 39, number 20 carries 204800 bytes and the others two, so small calls
        // stand both before and behind the large one.
        const QByteArray body = i == count / 2 ? QByteArray(200 * 1024, 'b') : QByteArray("{}");
        QVERIFY(calls.back()->send(api.port, "/api?method=GetDocuments&sessionId=" + session.toLatin1(),
                                   "Content-Type: application/json\r\n", body));
    }
    // No answer is read before all 40 calls are sent. Each has its own connection, so waiting in
    // the order of sending asks nothing about the order of the answers; the index in the message
    // tells which call was left behind.
    for (int i = 0; i < count; ++i) {
        QVERIFY2(calls.at(i)->answered(), qPrintable(QString::number(i)));
        QCOMPARE(calls.at(i)->status(), 200);
        QCOMPARE(calls.at(i)->json().value("pid").toLongLong(), pid);
        QCOMPARE(calls.at(i)->json().value("sessionId").toString(), session);
    }
}

// Calls routed while a turn holds the wake-ups reach no worker before the turn ends (a nested
// hold ending changes nothing), and then every worker of the turn gets its calls.
void tst_MobileApiRequestHandler::callsOfOneTurnReachEveryWorker()
{
    Api api;
    QVERIFY(api.port);
    QVERIFY(api.startWorkers(2));
    QStringList sessions;
    QList<MobileProxyProcess *> workers;
    for (int i = 0; i < 2; ++i) {
        // The connection ends with each pass of the loop, but the session stays with its worker.
        // The second "Login" therefore gets the other worker, which is checked after the loop.
        Call login;
        QVERIFY(login.send(api.port, "/api?method=Login", "Content-Type: application/json\r\n", "{}"));
        QVERIFY(login.answered());
        sessions << login.json().value("sessionId").toString();
        QVERIFY(!sessions.last().isEmpty());
        QTRY_VERIFY(api.gateway->findProcessBySessionId(sessions.last()));
        workers << api.gateway->findProcessBySessionId(sessions.last());
    }
    QVERIFY(workers.at(0) != workers.at(1));
    // The logins may already have been counted, so later checks compare against these values and
    // not against zero.
    const int before[] = {workers.at(0)->count(), workers.at(1)->count()};

    const int perWorker = 3;
    {
        // The hold lasts as long as this object. The inner block ends the nested one first, and
        // the counts are checked while this one is still alive.
        const MobileProxyProcess::WakeUpHold turn;
        {
            const MobileProxyProcess::WakeUpHold nested;
            // Six calls alternate between the sessions: 0, 2 and 4 go to the first worker, 1, 3
            // and 5 to the second. Both thus have calls waiting when the turn ends, and waking
            // only the last one used would leave three behind.
            for (int i = 0; i < 2 * perWorker; ++i) {
                const QHttpRequestHeader call = request("POST", "/api?method=GetDocuments&sessionId=" + sessions.at(i % 2),
                                                        {{"Content-Type", "application/json"}});
                api.handler->handleRequest(call, QByteArray("{}"), QStringLiteral("gone"),
                                           MobileRequestPath("/api", api.gateway.get()));
            }
        }
        // Only the event a turn posts at its end lets a worker's thread take the calls.
        QCoreApplication::processEvents();
        // The events have just been processed, so a wake-up posted too early, by a call or by the
        // end of the nested hold, would have had its chance to show in these counts.
        QCOMPARE(workers.at(0)->count(), before[0]);
        QCOMPARE(workers.at(1)->count(), before[1]);
    }
    // Polled because the calls are taken in another thread. Each count has to reach exactly three
    // more than before.
    QTRY_COMPARE(workers.at(0)->count(), before[0] + perWorker);
    QTRY_COMPARE(workers.at(1)->count(), before[1] + perWorker);
}

// A call that names no session where the handler looks for one gets the "empty" fault; one whose
// id is unknown, malformed or too long gets the "not valid" fault.
void tst_MobileApiRequestHandler::sessionFaults_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("fault");

    const QByteArray json = "Content-Type: application/json\r\n";
    const QByteArray soap = "Content-Type: text/xml\r\nSOAPAction: " + Ns.toLatin1() + "/Logout\r\n";
    QTest::newRow("json without session") << QByteArray("/api?method=Logout") << json << QByteArray() << EmptySession;
    // For JSON only the query counts: the id in the body is ignored and the session is taken as
    // empty.
    QTest::newRow("json with a body session only")
        << QByteArray("/api?method=Logout") << json << QByteArray(R"({"sessionId": "S1x1"})") << EmptySession;
    QTest::newRow("soap without header") << QByteArray("/api") << soap << soapLogout(QByteArray()) << EmptySession;
    // The content type alone makes this a SOAP call, so "Login" in the query and in the body is
    // not seen. Without a readable envelope it is a call with no session.
    QTest::newRow("soap with a JSON body") << QByteArray("/api?method=Login") << QByteArray("Content-Type: application/soap+xml\r\n")
                                          << QByteArray(R"({"method": "Login"})") << EmptySession;
    QTest::newRow("unknown session") << QByteArray("/api?method=Logout&sessionId=S0x0") << json << QByteArray() << InvalidSession;
    QTest::newRow("soap unknown session") << QByteArray("/api") << soap << soapLogout("S0x0") << InvalidSession;
    QTest::newRow("session with a space") << QByteArray("/api?method=Logout&sessionId=a%20b") << json << QByteArray() << InvalidSession;
    QTest::newRow("session with markup") << QByteArray("/api?method=Logout&sessionId=%3Cx%3E") << json << QByteArray() << InvalidSession;
    // The escape %0A becomes a line feed once decoded, just as %20 and %3C above become a space
    // and an angle bracket. The check has to work on the decoded id.
    QTest::newRow("session with a line feed") << QByteArray("/api?method=Logout&sessionId=x%0Ay") << json << QByteArray() << InvalidSession;
    QTest::newRow("overlong session") << "/api?method=Logout&sessionId=" + QByteArray(200, 'a') << json << QByteArray() << InvalidSession;
}

void tst_MobileApiRequestHandler::sessionFaults()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, body);
    QFETCH(QString, fault);
    Api api;
    QVERIFY(api.port);
    Call c;
    QVERIFY(c.send(api.port, target, headers, body));
    QVERIFY(c.answered());
    // A session fault goes out with status 200 and a SOAP body, for JSON calls as well. Only the
    // lack of a worker gives a 503, as the queue tests show.
    QCOMPARE(c.status(), 200);
    QCOMPARE(c.header("Content-Type"), QStringLiteral("text/xml; charset=utf-8"));
    QCOMPARE(c.header("Access-Control-Allow-Origin"), QStringLiteral("*"));
    QCOMPARE(c.faultString(), fault);
    QVERIFY(c.client.bodies.value(0).contains("SOAP-ENV:Client"));
    // No worker was started for the faulty call: the handler turned it away by itself.
    QCOMPARE(api.gateway->processCount(), 0);
}

void tst_MobileApiRequestHandler::queuedLoginsOldestFirstThenTimedOut()
{
    Api api;
    QVERIFY(api.port);
    // The 1500 ms have to cover the start of the worker and its answer to the older call, and stay
    // well below the 10 seconds the newer call is waited for.
    api.holdOneWorker(1500);
    Call older;
    Call newer;
    QVERIFY(older.send(api.port, "/api?method=Login", "Content-Type: application/json\r\n"));
    // Waiting for the first call to be queued before sending the second fixes their order; on two
    // connections it would otherwise be open which arrives first.
    QTRY_COMPARE(api.handler->pendingRequestCount(), 1);
    // The pool was asked for a worker for the waiting call.
    QCOMPARE(api.gateway->processCount(), 1);
    QVERIFY(newer.send(api.port, "/api?method=Login", "Content-Type: application/json\r\n"));
    QTRY_COMPARE(api.handler->pendingRequestCount(), 2);
    QVERIFY(api.releaseWorkers());
    QVERIFY(older.answered());
    QCOMPARE(older.status(), 200);
    QCOMPARE(older.json().value("pid").toLongLong(), api.pids().value(0));
    // The one worker now holds a session; the newer call is turned away when its time is up.
    QVERIFY(newer.answered(10000));
    // The newer call was not dropped when the worker went to the older one: it stayed queued until
    // its own time ran out and then got a proper answer.
    QCOMPARE(newer.status(), 503);
    QCOMPARE(newer.faultString(), QStringLiteral("No worker available"));
    QCOMPARE(newer.header("Access-Control-Allow-Origin"), QStringLiteral("*"));
    QCOMPARE(api.handler->pendingRequestCount(), 0);
}

void tst_MobileApiRequestHandler::queuedCallGoesBeforeQueuedSocket()
{
    Api api;
    QVERIFY(api.port);
    api.holdOneWorker(1500);
    ApiSocket socket;
    socket.open(api.port);
    QTRY_COMPARE(socket.ws.state(), QAbstractSocket::ConnectedState);
    // The "Login" frame puts the socket into the queue; being connected is not enough. It waits
    // before the HTTP call is even sent, so age alone would give it the worker.
    socket.ws.sendTextMessage(ApiSocket::call("Login"));
    QTRY_COMPARE(api.handler->pendingSocketCount(), 1);
    Call c;
    QVERIFY(c.send(api.port, "/api?method=Login", "Content-Type: application/json\r\n"));
    QTRY_COMPARE(api.handler->pendingRequestCount(), 1);
    QVERIFY(api.releaseWorkers());
    QVERIFY(c.answered());
    QCOMPARE(c.status(), 200);
    // The socket is still queued and has received nothing, so the only worker went to the call
    // although that came later.
    QCOMPARE(api.handler->pendingSocketCount(), 1);
    QVERIFY(socket.frames.isEmpty());
    // Its time up, the waiting socket is closed with a reason the browser can show.
    QTRY_COMPARE_WITH_TIMEOUT(socket.ws.state(), QAbstractSocket::UnconnectedState, 10000);
    QCOMPARE(socket.ws.closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
    QCOMPARE(socket.ws.closeReason(), QStringLiteral("No worker available"));
    QCOMPARE(api.handler->pendingSocketCount(), 0);
}

void tst_MobileApiRequestHandler::socketFramesReachWorkerInOrder()
{
    Api api;
    QVERIFY(api.port);
    api.holdWorkers();
    api.gateway->setAdditionalPoolSize(1);
    ApiSocket socket;
    socket.open(api.port);
    QTRY_COMPARE(socket.ws.state(), QAbstractSocket::ConnectedState);
    // Neither this text nor the "Logout" after it may reach a worker: what a socket sends before
    // its "Login" is dropped, and the expected frames begin with the login.
    socket.ws.sendTextMessage(QStringLiteral("not a call"));
    socket.ws.sendTextMessage(ApiSocket::call("Logout"));
    const QString login = ApiSocket::call("Login", "S-api");
    socket.ws.sendTextMessage(login);
    socket.ws.sendTextMessage(QStringLiteral("one"));
    socket.ws.sendTextMessage(QStringLiteral("two"));
    // The queue counts sockets and not frames: three frames are kept for this one while it waits.
    QTRY_COMPARE(api.handler->pendingSocketCount(), 1);
    QVERIFY(api.releaseWorkers());
    // The worker's two greetings, then every frame from the login on, as sent.
    QTRY_COMPARE_WITH_TIMEOUT(socket.frames.size(), 5, 10000);
    // Two greetings and three echoed frames make the five awaited above. The echoes are compared
    // as bytes, so a login rewritten on its way would fail as well as a changed order.
    QCOMPARE(QJsonDocument::fromJson(socket.frames.at(0)).object().value("Action").toString(), QStringLiteral("SocketHost"));
    QCOMPARE(socket.frames.mid(2), (QList<QByteArray>{login.toUtf8(), "one", "two"}));
    QCOMPARE(api.handler->pendingSocketCount(), 0);
}

void tst_MobileApiRequestHandler::failedHandshakeFreesTheConnection()
{
    Api api;
    QVERIFY(api.port);
    RawClient client;
    QVERIFY(client.connectTo(api.port));
    // No key and no version: the upgrade cannot be answered.
    client.send("GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Protocol: api."
                + QuvProductDomain().toLatin1() + "\r\n\r\n");
    // The gateway has to end the connection itself; a socket left open after the failed upgrade
    // would make this wait fail.
    QVERIFY(client.waitClosed());
    QVERIFY(!client.raw.startsWith("HTTP/1.1 101"));
}

void tst_MobileApiRequestHandler::logsKeepClientDataOut()
{
    // Made before the gateway and destroyed after it, so the capture covers everything the gateway
    // logs in its lifetime.
    QuvTest::LogCapture logs;
    Api api;
    QVERIFY(api.port);
    QVERIFY(api.startWorkers(1));
    Call login;
    QVERIFY(login.send(api.port, "/api?method=Login", "Content-Type: application/json\r\n",
                       R"({"username": "USER-SECRET-1", "password": "PASSWORD-SECRET-2"})"));
    QVERIFY(login.answered());
    const QByteArray session = login.json().value("sessionId").toString().toLatin1();
    QVERIFY(!session.isEmpty());
    Call next;
    QVERIFY(next.send(api.port, "/api?method=Logout&sessionId=" + session, "Content-Type: application/json\r\n",
                      R"({"note": "BODY-SECRET-3"})"));
    QVERIFY(next.answered());
    Call injected;
    // Both values hold a line feed once decoded. Written to the log as received, they would begin
    // lines that look like entries of their own.
    QVERIFY(injected.send(api.port, "/api?method=Log%0AFORGED-LINE&sessionId=x%0AFORGED-SESSION", "Content-Type: application/json\r\n"));
    QVERIFY(injected.answered());
    ApiSocket socket;
    socket.open(api.port);
    QTRY_COMPARE(socket.ws.state(), QAbstractSocket::ConnectedState);
    // In a raw string the \n stays two characters, a JSON escape that turns into a line feed only
    // when the message is parsed.
    socket.ws.sendTextMessage(QStringLiteral(R"({"service": "api\nFORGED-SERVICE", "method": "Login\nFORGED-METHOD"})"));
    // This message gets no frame in return, so its log line is the sign that it was handled. The
    // log is read only after that.
    QTRY_VERIFY(logs.contains(QStringLiteral("MobileApiWebSocket::incomingMessage: (no method name) (no method name)")));
    const QString text = logs.all();
    // Shows that calls are logged at all; without it, an empty log would pass the checks for
    // absent text below. The session id counts among the secrets there, since it gives access to a
    // worker.
    QVERIFY(text.contains(QLatin1String("MobileApiRequestHandler::handleRequest: method=Login")));
    for (const QByteArray &secret : {QByteArray("USER-SECRET-1"), QByteArray("PASSWORD-SECRET-2"), QByteArray("BODY-SECRET-3"), session})
        QVERIFY2(!text.contains(QString::fromLatin1(secret)), secret.constData());
    // A method or session that is no name never starts a line of its own.
    QVERIFY(text.contains(QLatin1String("method=(no method name), sessionId=(malformed)")));
    QVERIFY(!text.contains(QLatin1String("\nFORGED")));
    QVERIFY(!text.contains(QLatin1String("FORGED-SERVICE")) && !text.contains(QLatin1String("FORGED-METHOD")));
}

void tst_MobileApiRequestHandler::gatewayEndAnswersWaitingCalls()
{
    Api api;
    QVERIFY(api.port);
    // The workers are never released here, so the call and the socket are both sure to be waiting
    // when the gateway goes.
    api.holdWorkers();
    api.gateway->setAdditionalPoolSize(1);
    Call c;
    QVERIFY(c.send(api.port, "/api?method=Login", "Content-Type: application/json\r\n"));
    QTRY_COMPARE(api.handler->pendingRequestCount(), 1);
    ApiSocket socket;
    socket.open(api.port);
    QTRY_COMPARE(socket.ws.state(), QAbstractSocket::ConnectedState);
    socket.ws.sendTextMessage(ApiSocket::call("Login"));
    QTRY_COMPARE(api.handler->pendingSocketCount(), 1);
    // From here api.handler points to nothing usable, so the checks that follow look only at what
    // the two clients received.
    api.gateway.reset();
    QVERIFY(c.answered());
    // Same status and text as when the queue time runs out, so a client need not tell the two
    // cases apart.
    QCOMPARE(c.status(), 503);
    QCOMPARE(c.faultString(), QStringLiteral("No worker available"));
    QTRY_COMPARE_WITH_TIMEOUT(socket.ws.state(), QAbstractSocket::UnconnectedState, 10000);
    QCOMPARE(socket.ws.closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
}

// Runs the slots in order of declaration under a QCoreApplication, so no display is needed. The
// .moc include is needed because the class with Q_OBJECT stands in this .cpp file.
QTEST_GUILESS_MAIN(tst_MobileApiRequestHandler)
#include "tst_mobileapirequesthandler.moc"
