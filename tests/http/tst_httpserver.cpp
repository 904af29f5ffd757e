/*
 * Drives an HttpServer over real loopback connections and checks what its handlers receive and
 * which bytes leave on the wire. In the usual case a Served brings up the server, a Recorder and a
 * RawClient; the test sends raw request text, waits until the recorder holds the request, answers
 * it by connection id and reads what the client got. Except in the test about threads, handlers
 * run on the test's own thread, so they get on only while a wait spins the event loop. Limits,
 * modes and timeouts are set before the server listens, so that they hold from the first
 * connection.
 */
#include "httpserver.h"
#include "rawclient.h"
#include "testpki.h"

#include <QTcpServer>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <QtTest>

using HeaderLines = QList<QPair<QString, QString>>;

namespace {

// One request as the handler got it, copied because the signal's references need not outlive the
// call. The id names the connection, not the request: pipelined requests carry the same one.
struct Received
{
    QHttpRequestHeader header;
    QByteArray body;
    QString id;
};

// Records every request; answers each with its own path when told to.
class Recorder : public QObject
{
public:
    // Both connections have the recorder as their context, so they run on its thread and end with
    // it. A request is stored before it is answered, so a test that sees an answer also finds its
    // request in the list. The handler reads the member and not the constructor's argument, which
    // lets a test switch answering off half-way, as connectionModes does.
    Recorder(HttpServer *server, bool answer)
        : server(server)
        , answer(answer)
    {
        connect(server, &HttpServer::newRequest, this,
                [this, server](const QHttpRequestHeader &header, const QByteArray &body, const QString &id) {
                    requests.append({header, body, id});
                    if (this->answer) {
                        QHttpResponseHeader response(200, "OK");
                        server->sendResponse(response, header.path().toLatin1(), id);
                    }
                });
        connect(server, &HttpServer::disconnected, this, [this](const QString &id) { gone.append(id); });
    }
    // Spins the event loop for up to five seconds until at least this many requests are there.
    // More may have come, so a test that needs an exact number compares the size itself.
    bool waitRequests(int count) { return QTest::qWaitFor([&] { return requests.size() >= count; }, 5000); }

    HttpServer *server;
    bool answer;
    QList<Received> requests;
    // Ids of ended connections in the order reported. Tests compare the whole list, so an end
    // reported twice would fail them as well.
    QStringList gone;
};

// A server on the test's loop with a recorder and one client connected to it.
struct Served
{
    // Runs the configuring function before listening, so the first connection already falls under
    // its settings. QVERIFY returns from the function it stands in and would not stop the test
    // from here; the outcome is kept in ok instead, which a test has to check first. The client is
    // not connected when listening failed.
    explicit Served(bool answer, const std::function<void(HttpServer &)> &configure = {})
        : recorder(&server, answer)
    {
        if (configure)
            configure(server);
        ok = server.listen(QHostAddress::LocalHost, 0) && client.connectTo(port());
    }
    quint16 port() const { return server.serverPort(QHostAddress::LocalHost); }

    // The order of these members matters: the recorder is built with the server's address, and
    // destruction runs backwards, so the client and the recorder are gone before the server is.
    HttpServer server;
    Recorder recorder;
    RawClient client;
    bool ok = false;
};

} // namespace

// QtTest runs the private slots in the order they are declared, and calls a slot ending in _data
// first to fill the table for the slot of the same stem. Each test, and each row of a table, makes
// its own server on a port the system picks, so nothing carries over from one to the next.
class tst_HttpServer : public QObject
{
    Q_OBJECT
private slots:
    void getIsAnsweredBySendResponse();
    void keepAliveAndPipelinedInOrder();
    void readingPausesWhileAnswersAreOwed();
    void peerThatTakesNoAnswersIsHeldBack_data();
    void peerThatTakesNoAnswersIsHeldBack();
    void peerGoneWhileAnswersWait();
    void plainAndTlsOnOneServer();
    void busyPortFailsWithText();
    void connectionModes_data();
    void connectionModes();
    void takeSocketHandsOverLiveConnection();
    void refusedRequests_data();
    void refusedRequests();
    void heldBodiesAreBounded();
    void chunkedBodyIsDecoded();
    void idleAndSlowConnectionsTimeOut();
    void headAnswerHasNoBody();
    void answerFraming_data();
    void answerFraming();
    void repeatedAnswerFraming_data();
    void repeatedAnswerFraming();
    void headsSplitAcrossReads_data();
    void headsSplitAcrossReads();
    void closeAllEndsEverything();
    void requestThreads_data();
    void requestThreads();
};

// Follows one request from its arrival to the end of its connection, and checks the calls that
// take a connection id while the id is known, when it never existed and after the peer has left.
void tst_HttpServer::getIsAnsweredBySendResponse()
{
    Served s(false);
    QVERIFY(s.ok);
    HttpServer &server = s.server;
    Recorder &recorder = s.recorder;
    RawClient &client = s.client;
    QVERIFY(server.isListening(QHostAddress::LocalHost));
    QVERIFY(!server.isListening(QHostAddress::Any));
    // The name is sent in lower case and looked up below as "Command", so the lookup has to ignore
    // case. The query stays part of the path.
    client.send("GET /status?x=1 HTTP/1.1\r\nHost: here\r\ncommand: ReloadSettings\r\n\r\n");
    QVERIFY(recorder.waitRequests(1));
    const Received r = recorder.requests.at(0);
    QCOMPARE(r.header.method(), QString("GET"));
    QCOMPARE(r.header.path(), QString("/status?x=1"));
    QCOMPARE(r.header.value("Command"), QString("ReloadSettings"));
    QVERIFY(server.haveSocket(r.id));
    QCOMPARE(server.peerAddress(r.id), QString("127.0.0.1"));
    QVERIFY(!server.isSslConnection(r.id));

    // With an empty reason the status line still keeps the blank after the code, as the raw
    // comparison below shows. The length is not set here: the server adds it, 12 for "nothing
    // here".
    QHttpResponseHeader response(404, QString(), 1, 1);
    response.setValue("Server", "test");
    QVERIFY(server.sendResponse(response, "nothing here", r.id));
    QVERIFY(server.flushSocket(r.id));
    QVERIFY(client.waitResponses(1));
    QCOMPARE(client.headers.at(0).statusCode(), 404);
    QCOMPARE(client.headers.at(0).value("content-length"), QString("12"));
    QCOMPARE(client.bodies.at(0), QByteArray("nothing here"));
    QVERIFY(client.raw.startsWith("HTTP/1.1 404 \r\nServer: test\r\n"));
    QVERIFY(!server.sendResponse(response, "x", "no-such-id"));

    // The server learns of the closing only through its event loop, hence the wait; by the time
    // the end is reported the id must be forgotten too.
    client.socket->disconnectFromHost();
    QTRY_COMPARE(recorder.gone, QStringList{r.id});
    QVERIFY(!server.haveSocket(r.id));
}

void tst_HttpServer::keepAliveAndPipelinedInOrder()
{
    Served s(true);
    QVERIFY(s.ok);
    Recorder &recorder = s.recorder;
    RawClient &client = s.client;
    // Three requests in one write. The body "abc" runs straight into the next request line, so
    // taking one byte too many or too few would spoil the third request.
    client.send("GET /1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nPOST /2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabcGET /3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(client.waitResponses(3));
    QCOMPARE(client.bodies, QList<QByteArray>({"/1", "/2", "/3"}));
    QCOMPARE(recorder.requests.at(1).body, QByteArray("abc"));
    // One connection carried them all, and it is still open for more.
    QCOMPARE(recorder.requests.at(0).id, recorder.requests.at(2).id);
    client.send("GET /4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(client.waitResponses(4));
    QCOMPARE(client.bodies.last(), QByteArray("/4"));

    // Answers given later still leave in the order of the requests.
    Served later(false);
    QVERIFY(later.ok);
    Recorder &late = later.recorder;
    RawClient &second = later.client;
    second.send("GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(late.waitRequests(2));
    // Both requests came on one connection, so both calls pass the same id and nothing in them
    // says which request is meant: the first call answers the older request.
    for (const Received &r : qAsConst(late.requests))
        later.server.sendResponse(QHttpResponseHeader(200, "OK"), r.header.path().toLatin1(), r.id);
    QVERIFY(second.waitResponses(2));
    QCOMPARE(second.bodies, QList<QByteArray>({"/a", "/b"}));
}

void tst_HttpServer::readingPausesWhileAnswersAreOwed()
{
    Served s(false);
    QVERIFY(s.ok);
    // The 40 requests go out in one write, so any limit on how many are taken in is the server's
    // doing and not a matter of when they were sent.
    QByteArray burst;
    for (int i = 0; i < 40; ++i)
        burst += "GET /" + QByteArray::number(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    s.client.send(burst);
    // No more than 32 requests are taken in while none is answered.
    QVERIFY(s.recorder.waitRequests(32));
    // Gives a 33rd request time to show up before the exact count is compared; without the pause
    // the check could pass too early.
    QTest::qWait(50);
    QCOMPARE(s.recorder.requests.size(), 32);
    // Starts at an index so that a second round can skip the requests of the first. Answering
    // makes room, and the remaining eight requests are then handed on.
    auto answerAll = [&](int from) {
        for (int i = from; i < s.recorder.requests.size(); ++i) {
            const Received &r = s.recorder.requests.at(i);
            s.server.sendResponse(QHttpResponseHeader(200, "OK"), r.header.path().toLatin1(), r.id);
        }
    };
    answerAll(0);
    QVERIFY(s.recorder.waitRequests(40));
    answerAll(32);
    QVERIFY(s.client.waitResponses(40));
    for (int i = 0; i < 40; ++i)
        QCOMPARE(s.client.bodies.at(i), "/" + QByteArray::number(i));
}

// A peer that sends requests and takes none of their answers: above the bound of unsent bytes
// no further request is read nor handed on from those already read; once it reads again,
// every answer arrives whole and in order.
void tst_HttpServer::peerThatTakesNoAnswersIsHeldBack_data()
{
    QTest::addColumn<bool>("inTurn");
    QTest::newRow("answered as read") << false;
    // The proxies' way: the requests read ahead wait in the socket for the answer before them.
    QTest::newRow("requests in turn") << true;
}

// Works in three steps: let the client stop reading until the server stalls, check that the stall
// stopped the handing on of requests, then let the client read and check that nothing was lost.
// The server and its handler run on the test's loop, so the counters need no lock.
void tst_HttpServer::peerThatTakesNoAnswersIsHeldBack()
{
    QFETCH(bool, inTurn);
    HttpServer server;
    server.setRequestsInTurn(inTurn);
    // A hundred answers of 256 KiB make 25 MiB, meant to be far more than the sockets' buffers
    // take in, so the server must be left with unsent bytes.
    const int answerSize = 256 * 1024;
    int answered = 0;
    connect(&server, &HttpServer::newRequest, this,
            [&](const QHttpRequestHeader &header, const QByteArray &, const QString &id) {
                // The letter ties an answer to its request: number 27 gives 27 % 26 = 1 and so
                // 'b'. Neighbouring answers always differ, and a swapped or torn one shows in the
                // final comparison.
                const char mark = char('a' + header.path().mid(1).toInt() % 26);
                server.sendResponse(QHttpResponseHeader(200, "OK"), QByteArray(answerSize, mark), id);
                ++answered;
            });
    QList<bool> backlog;
    int answeredAtBacklog = -1;
    connect(&server, &HttpServer::backlogChanged, this, [&](const QString &, bool on) {
        backlog.append(on);
        // Only the first report counts. The counter goes up after sendResponse returns, so if the
        // report comes from within that call, the answer being sent is not counted yet. That is
        // the one answer the later check allows.
        if (on && answeredAtBacklog < 0)
            answeredAtBacklog = answered;
    });
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    RawClient client;
    QVERIFY(client.connectTo(server.serverPort(QHostAddress::LocalHost)));
    // With a bounded read buffer the client's socket stops taking bytes from the kernel once 16
    // KiB lie unread. The kernel's buffers then fill up, and the server can send no more.
    client.socket->setReadBufferSize(16 * 1024);
    const int count = 100;
    QByteArray burst;
    for (int i = 0; i < count; ++i)
        burst += "GET /" + QByteArray::number(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    client.send(burst);
    // Once the kernel's buffers are full as well, no further request is taken.
    QVERIFY(QTest::qWaitFor(
        [&] {
            // The backlog may come and go while the kernel's buffers still take bytes, so one
            // report is not enough. The stall counts as settled when the last report was "on" and
            // no answer was added during 200 ms.
            if (backlog.isEmpty() || !backlog.last())
                return false;
            const int before = answered;
            QTest::qWait(200);
            return answered == before && backlog.last();
        },
        15000));
    QVERIFY2(answered < count, QByteArray::number(answered).constData());
    // The requests read before the peer fell behind are not handed on while it stays behind.
    QVERIFY2(answered - answeredAtBacklog <= 1,
             QByteArray::number(answeredAtBacklog).append(" then ").append(QByteArray::number(answered)).constData());

    // Zero means no bound, so the client takes everything again. The count must then come to
    // exactly 100: no held request was lost and none was handed on twice.
    client.socket->setReadBufferSize(0);
    QVERIFY(client.waitResponses(count, 30000));
    QCOMPARE(answered, count);
    QCOMPARE(backlog.last(), false);
    for (int i = 0; i < count; ++i)
        QCOMPARE(client.bodies.at(i), QByteArray(answerSize, char('a' + i % 26)));
}

// A peer that goes while most of a large answer still waits to be sent: the connection is
// reported gone and nothing is written to it any more.
void tst_HttpServer::peerGoneWhileAnswersWait()
{
    Served s(false);
    QVERIFY(s.ok);
    // The small read buffer keeps the client from draining the 32 MiB answer, so the connection
    // still has bytes to send when the client aborts it.
    s.client.socket->setReadBufferSize(16 * 1024);
    s.client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(s.recorder.waitRequests(1));
    const QString id = s.recorder.requests.first().id;
    QVERIFY(s.server.sendResponse(QHttpResponseHeader(200, "OK"), QByteArray(32 * 1024 * 1024, 'x'), id));
    // Lets sending begin, so that the abort meets an answer that is under way and not one that has
    // yet to start.
    QTest::qWait(50);
    s.client.socket->abort();
    QTRY_COMPARE(s.recorder.gone, QStringList{id});
    QVERIFY(!s.server.haveSocket(id));
    QVERIFY(!s.server.sendResponse(QHttpResponseHeader(200, "OK"), id));
}

// One server listens twice on the same address, once plain and once with TLS, and one handler
// serves both. Port and closing are then checked separately for each mode.
void tst_HttpServer::plainAndTlsOnOneServer()
{
    const TestPki::Identity ca = TestPki::makeCa("Test Root");
    TestPki::Identity leaf = TestPki::issue(ca, "localhost", 2);
    HttpServer server;
    QString error;
    // No certificate or key is set at this point, so listening with TLS has to fail and say why.
    // The same call succeeds below once they are set.
    QVERIFY(!server.listen(QHostAddress::LocalHost, 0, HttpServer::ModeTls, &error));
    QVERIFY(!error.isEmpty());
    server.setServerCertificate(QSslCertificate(leaf.certPem, QSsl::Pem));
    server.setServerPrivateKey(QSslKey(leaf.keyPem, QSsl::Rsa, QSsl::Pem));
    server.setServerCertificateChain({QSslCertificate(ca.certPem, QSsl::Pem)});
    // With this mode the server's sockets ask the client for no certificate, so the client can
    // connect without having one.
    server.setPeerVerifyMode(QSslSocket::VerifyNone);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, HttpServer::ModePlain, &error));
    QVERIFY2(server.listen(QHostAddress::LocalHost, 0, HttpServer::ModeTls, &error), qPrintable(error));
    // Both ports were picked by the system and share the address, so only the mode tells them
    // apart.
    const quint16 plainPort = server.serverPort(QHostAddress::LocalHost, HttpServer::ModePlain);
    const quint16 tlsPort = server.serverPort(QHostAddress::LocalHost, HttpServer::ModeTls);
    QVERIFY(plainPort != tlsPort);
    Recorder recorder(&server, true);

    RawClient plain;
    QVERIFY(plain.connectTo(plainPort));
    plain.send("GET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    RawClient tls(new QSslSocket);
    QVERIFY(tls.connectTls(tlsPort, {QSslCertificate(ca.certPem, QSsl::Pem)}));
    // The chain was sent: the peer sees the leaf and its authority.
    QCOMPARE(qobject_cast<QSslSocket *>(tls.socket)->peerCertificateChain().size(), 2);
    tls.send("GET /tls HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(plain.waitResponses(1));
    QVERIFY(tls.waitResponses(1));
    QCOMPARE(plain.bodies.at(0), QByteArray("/plain"));
    QCOMPARE(tls.bodies.at(0), QByteArray("/tls"));
    QCOMPARE(recorder.requests.size(), 2);
    // The two requests may arrive in either order, so the path and not the position says which one
    // came over TLS.
    for (const Received &r : qAsConst(recorder.requests))
        QCOMPARE(server.isSslConnection(r.id), r.header.path() == "/tls");

    // Closing one port must leave the other alone: the TLS port now reads as 0, while the address
    // still counts as listened on through the plain port.
    server.close(tlsPort, QHostAddress::LocalHost);
    QCOMPARE(server.serverPort(QHostAddress::LocalHost, HttpServer::ModeTls), quint16(0));
    QVERIFY(server.isListening(QHostAddress::LocalHost));
}

void tst_HttpServer::busyPortFailsWithText()
{
    // Holds its port for the whole test, so the first attempt on that port must fail. The attempt
    // must also leave nothing half open behind it, which the check of isListening covers.
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::LocalHost, 0));
    HttpServer server;
    QString error;
    QVERIFY(!server.listen(QHostAddress::LocalHost, other.serverPort(), HttpServer::ModePlain, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!server.isListening(QHostAddress::LocalHost));
    // Listening again where the server listens already is no failure.
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    // Asks for the very port the server got, which would be busy for anyone else.
    const quint16 port = server.serverPort(QHostAddress::LocalHost);
    QVERIFY(server.listen(QHostAddress::LocalHost, port));
}

// Each row gives a mode, a request, whether the connection ends after the answer, and whether a
// response that no request waits for is accepted. In rows that close, the last column is not
// compared, because the test returns before it gets there.
void tst_HttpServer::connectionModes_data()
{
    QTest::addColumn<HttpServer::ConnectionMode>("mode");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("closedAfterAnswer");
    QTest::addColumn<bool>("pushWritten");

    const QByteArray plain = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    const QByteArray asksClose = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    // HTTP/1.0 without "Connection: keep-alive" means close after the answer, so this request
    // needs no line that asks for it.
    const QByteArray old = "GET / HTTP/1.0\r\n\r\n";
    QTest::newRow("default keeps and pushes") << HttpServer::ConnectionDefault << plain << false << true;
    QTest::newRow("default closes on request") << HttpServer::ConnectionDefault << asksClose << true << false;
    QTest::newRow("default closes for 1.0") << HttpServer::ConnectionDefault << old << true << false;
    QTest::newRow("close always closes") << HttpServer::ConnectionClose << plain << true << false;
    QTest::newRow("keep open despite close") << HttpServer::ConnectionKeepOpen << asksClose << false << true;
    QTest::newRow("keep open 1.0") << HttpServer::ConnectionKeepOpen << old << false << true;
    QTest::newRow("answers only") << HttpServer::ConnectionAnswersOnly << plain << false << false;
}

// The recorder answers the first request by itself; what happens to the connection afterwards
// depends on the mode. Rows that close end early, the others go on to unasked responses and to a
// last answer that closes.
void tst_HttpServer::connectionModes()
{
    QFETCH(HttpServer::ConnectionMode, mode);
    QFETCH(QByteArray, request);
    QFETCH(bool, closedAfterAnswer);
    QFETCH(bool, pushWritten);
    Served s(true, [mode](HttpServer &server) { server.setConnectionMode(mode); });
    QVERIFY(s.ok);
    HttpServer &server = s.server;
    Recorder &recorder = s.recorder;
    RawClient &client = s.client;
    client.send(request);
    QVERIFY(client.waitResponses(1));
    const QString id = recorder.requests.at(0).id;
    if (closedAfterAnswer) {
        // The closing has to be announced as well: the answer carries "Connection: close", and the
        // server drops the id.
        QVERIFY(client.waitClosed());
        QCOMPARE(client.headers.at(0).value("connection"), QString("close"));
        QTRY_VERIFY(!server.haveSocket(id));
        return;
    }
    // Further responses on the kept connection, with no request waiting for them.
    QHttpResponseHeader push(200, QString());
    // If the first response is refused the second is not tried, so false here means that nothing
    // was pushed.
    const bool written = server.sendResponse(push, "pushed 1", id) && server.sendResponse(push, "pushed 2", id);
    QCOMPARE(written, pushWritten);
    QVERIFY(server.flushSocket(id));
    if (pushWritten) {
        // Three in all: the recorder's answer and the two pushed ones. Leaving out the first body
        // leaves the pushed ones, in the order they were sent.
        QVERIFY(client.waitResponses(3));
        QCOMPARE(client.bodies.mid(1), QList<QByteArray>({"pushed 1", "pushed 2"}));
    }
    // Leaves time for an unwanted close to reach the client before its state is compared.
    QTest::qWait(50);
    QCOMPARE(client.socket->state(), QAbstractSocket::ConnectedState);
    // An answer that says so ends even a kept connection.
    QHttpResponseHeader last(200, QString());
    last.setValue("Connection", "close");
    // Keeps the recorder from answering the next request, so that the test's own answer with
    // "Connection: close" is the one that goes out.
    recorder.answer = false;
    client.send("GET /again HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(recorder.waitRequests(2));
    recorder.server->sendResponse(last, "bye", id);
    QVERIFY(client.waitClosed());
}

// The handler takes the socket away while its request is being delivered. From then on the server
// must not know the id, must not read from the socket, and must not report its end.
void tst_HttpServer::takeSocketHandsOverLiveConnection()
{
    HttpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket *taken = nullptr;
    QString takenId;
    connect(&server, &HttpServer::newRequest, this,
            [&](const QHttpRequestHeader &, const QByteArray &, const QString &id) {
                takenId = id;
                taken = server.takeSocket(id);
            });
    QStringList gone;
    connect(&server, &HttpServer::disconnected, this, [&](const QString &id) { gone.append(id); });
    RawClient client;
    QVERIFY(client.connectTo(server.serverPort(QHostAddress::LocalHost)));
    // Frame bytes that follow an upgrade are not HTTP: they stay unread for the new owner.
    client.send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n\x81\x02hi");
    QTRY_VERIFY(taken);
    // The socket belongs to the caller once taken. The scoped pointer deletes it on each way out,
    // including the early return of a failed check.
    QScopedPointer<QTcpSocket> owned(taken);
    QVERIFY(!server.haveSocket(takenId));
    QVERIFY(server.takeSocket(takenId) == nullptr);
    QVERIFY(!server.sendResponse(QHttpResponseHeader(200, "OK"), takenId));
    // Four bytes: the two bytes before "hi" and the two letters. They came in the same write as
    // the request, so a server that reads ahead must not have swallowed them.
    QTRY_COMPARE(taken->bytesAvailable(), qint64(4));
    QCOMPARE(taken->readAll(), QByteArray("\x81\x02hi"));
    taken->write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
    taken->flush();
    QTRY_VERIFY(client.pump().startsWith("HTTP/1.1 101"));
    client.send("more");
    QTRY_COMPARE(taken->bytesAvailable(), qint64(4));
    QCOMPARE(taken->readAll(), QByteArray("more"));
    client.socket->disconnectFromHost();
    QTRY_COMPARE(taken->state(), QAbstractSocket::UnconnectedState);
    // The client has left by now, yet no end was reported, because the connection was no longer
    // the server's when it closed.
    QVERIFY(gone.isEmpty());
}

// The rows are sized against the limits set in refusedRequests: 256 bytes for the request line,
// 512 for the header block and 1000 for a body. Changing one of those means checking the rows that
// go over it.
void tst_HttpServer::refusedRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");

    // The line comes to 314 bytes: 5 for "GET /", 300 letters and 9 for the version with its
    // blank.
    QTest::newRow("long request target") << "GET /" + QByteArray(300, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" << 414;
    QTest::newRow("long header block") << "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + QByteArray(600, 'b') + "\r\n\r\n" << 431;
    // Each line is only 6 bytes, but a hundred of them make 600, above the 512 allowed for the
    // block.
    QTest::newRow("many header lines")
        << "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + QByteArray("A: b\r\n").repeated(100) + "\r\n" << 431;
    // None of the body is sent, so the refusal has to come from the announced length alone.
    QTest::newRow("declared body too large") << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000\r\n\r\n") << 413;
    // Each chunk holds 256 bytes (hexadecimal 100). Three make 768 and still fit; the fourth
    // brings the body to 1024 and over the limit, although no single chunk is too large.
    QTest::newRow("chunked body too large")
        << "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray("100\r\n" + QByteArray(256, 'c') + "\r\n").repeated(5)
        << 413;
    QTest::newRow("length and chunked")
        << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n") << 400;
    QTest::newRow("two lengths") << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd") << 400;
    QTest::newRow("length not a number") << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3x\r\n\r\nabc") << 400;
    QTest::newRow("unknown transfer coding") << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\nabc") << 400;
    QTest::newRow("bad chunk size") << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n") << 400;
    QTest::newRow("not http") << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03") << 400;
    // With the blank before the colon, one reader may see the coding and another only the length,
    // and they would disagree on where the body ends.
    QTest::newRow("blank in header name")
        << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding : chunked\r\nContent-Length: 3\r\n\r\nabc") << 400;
    QTest::newRow("control byte in value") << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: a\x01b\r\n\r\n") << 400;
    QTest::newRow("1.1 without host") << QByteArray("GET / HTTP/1.1\r\nX: y\r\n\r\n") << 400;
    QTest::newRow("two hosts")
        << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: elsewhere.example\r\n\r\n") << 400;
    // A 1.0 request may come without a host, as the "default closes for 1.0" row shows, but two of
    // them are refused in this version too.
    QTest::newRow("two hosts in 1.0") << QByteArray("GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n") << 400;
    QTest::newRow("version 1.2") << QByteArray("GET / HTTP/1.2\r\nHost: 127.0.0.1\r\n\r\n") << 505;
    QTest::newRow("version 2.0") << QByteArray("GET / HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n") << 505;
    // This one has no host either, but the version is what decides the status: 505 and not 400.
    QTest::newRow("version 0.9") << QByteArray("GET / HTTP/0.9\r\n\r\n") << 505;
    // A reader that does not fold sees a length, or a length and a coding, where a folding
    // reader sees none or one: the two would frame the body differently.
    QTest::newRow("folded content length")
        << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: a\r\n Content-Length: 3\r\n\r\nabc") << 400;
    // The body is 5 bytes long and also a complete empty chunked body, so it fits both readings
    // and only the folded line itself can give the request away.
    QTest::newRow("folded transfer coding")
        << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nX: a\r\n\tTransfer-Encoding: chunked\r\n\r\n"
                      "0\r\n\r\n")
        << 400;
    QTest::newRow("folded with bare line ends") << QByteArray("GET / HTTP/1.1\nHost: 127.0.0.1\nX: a\n b\n\n") << 400;
}

// Sends a good request and the row's request in one write. The good one must be answered as usual;
// the other gets the row's status and ends the connection.
void tst_HttpServer::refusedRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    HttpLimits limits;
    limits.maxRequestLine = 256;
    limits.maxHeaderBlock = 512;
    limits.maxBody = 1000;
    Served s(true, [limits](HttpServer &server) { server.setLimits(limits); });
    QVERIFY(s.ok);
    Recorder &recorder = s.recorder;
    RawClient &client = s.client;
    // A good request first: it is answered before the refusal, which then ends the connection.
    client.send("GET /fine HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + request);
    QVERIFY(client.waitClosed());
    // Exactly two answers, so the rest of a refused request was not taken for yet another request
    // and answered again.
    QCOMPARE(client.headers.size(), 2);
    QCOMPARE(client.bodies.at(0), QByteArray("/fine"));
    QCOMPARE(client.headers.at(1).statusCode(), status);
    QCOMPARE(client.headers.at(1).value("connection"), QString("close"));
    // The recorder holds the good request only: a refused one never gets to the handler.
    QCOMPARE(recorder.requests.size(), 1);
}

// Follows the count of body bytes held over several connections, with 1000 allowed for one body
// and 2500 for all together. Each step rests on the bytes left by the steps before it, so their
// order cannot be changed.
void tst_HttpServer::heldBodiesAreBounded()
{
    HttpLimits limits;
    limits.maxBody = 1000;
    limits.maxHeldBodies = 2500;
    Served s(false, [limits](HttpServer &server) { server.setLimits(limits); });
    QVERIFY(s.ok);
    const QByteArray head = "POST /u HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The chunk size 3e8 is 1000 in hexadecimal. With 100 bytes still to come, the body is neither
    // complete nor over its own limit, and the 900 bytes stay held.
    const QByteArray part = "3e8\r\n" + QByteArray(900, 'x'); // 900 bytes of a chunk of 1000
    RawClient second;
    RawClient third;
    QVERIFY(second.connectTo(s.port()));
    QVERIFY(third.connectTo(s.port()));
    s.client.send(head + part);
    QTRY_COMPARE(s.server.heldBodyBytes(), qint64(900));
    second.send(head + part);
    QTRY_COMPARE(s.server.heldBodyBytes(), qint64(1800));

    // Beyond the bound across connections: refused, and what it had sent is given back.
    third.send(head + part);
    // Another 900 on top of 1800 would make 2700, over the 2500 for all. The count must fall back
    // to 1800, the bytes of the two connections that remain.
    QVERIFY(third.waitClosed());
    QCOMPARE(third.headers.size(), 1);
    QCOMPARE(third.headers.at(0).statusCode(), 503);
    QCOMPARE(s.server.heldBodyBytes(), qint64(1800));

    // A body announced whole that cannot fit now is refused before it is sent.
    RawClient announced;
    QVERIFY(announced.connectTo(s.port()));
    // 800 bytes are allowed for one body, but 1800 + 800 = 2600 is over the shared bound, so the
    // answer is 503 and not 413.
    announced.send("POST /u HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 800\r\n\r\n");
    QVERIFY(announced.waitClosed());
    QCOMPARE(announced.headers.value(0).statusCode(), 503);

    // Beyond the bound of one connection: 413, and its bytes are released as well.
    second.send(QByteArray(100, 'x') + "\r\n64\r\n" + QByteArray(100, 'x'));
    QVERIFY(second.waitClosed());
    // Reading with value(0) gives a default header when no answer came, so the comparison fails
    // cleanly where at(0) would stop the program.
    QCOMPARE(second.headers.value(0).statusCode(), 413);
    QTRY_COMPARE(s.server.heldBodyBytes(), qint64(900));

    // A body handed to the handler is held until its answer has been written.
    s.client.send(QByteArray(100, 'x') + "\r\n0\r\n\r\n");
    // The first body is now complete at 900 + 100 bytes. The count stays at 1000 although the
    // handler already has the request, and falls to 0 only after the answer.
    QVERIFY(s.recorder.waitRequests(1));
    QCOMPARE(s.recorder.requests.at(0).body.size(), 1000);
    QCOMPARE(s.server.heldBodyBytes(), qint64(1000));
    QVERIFY(s.server.sendResponse(QHttpResponseHeader(200, "OK"), QByteArray(), s.recorder.requests.at(0).id));
    QTRY_COMPARE(s.server.heldBodyBytes(), qint64(0));
}

void tst_HttpServer::chunkedBodyIsDecoded()
{
    Served s(true);
    QVERIFY(s.ok);
    Recorder &recorder = s.recorder;
    RawClient &client = s.client;
    // The write ends after one whole chunk, and the pause makes it likely that the server reads
    // this part by itself and must keep its place in the body.
    client.send("POST /c HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n");
    QTest::qWait(20);
    // The text after the semicolon is a chunk extension and must not count as size or data. The
    // trailer line after the last chunk is read past and does not turn up among the request's
    // headers.
    client.send("5;ext=1\r\npedia\r\n0\r\nTrailer: x\r\n\r\n");
    QVERIFY(recorder.waitRequests(1));
    QCOMPARE(recorder.requests.at(0).body, QByteArray("Wikipedia"));
    QVERIFY(!recorder.requests.at(0).header.hasKey("trailer"));
    QVERIFY(client.waitResponses(1));

    // A client that waits for leave to send its body gets it at once.
    client.send("POST /e HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    // The body is held back until the interim answer is seen, as such a client would do. A server
    // that waited for the body first would leave both sides waiting.
    QTRY_VERIFY(client.pump().contains("HTTP/1.1 100 Continue\r\n\r\n"));
    client.send("body");
    QVERIFY(recorder.waitRequests(2));
    QCOMPARE(recorder.requests.at(1).body, QByteArray("body"));
}

// Three cases: a connection idle after its answer is closed without a word, one that never
// finishes its request gets a 408, and one kept open for later responses outlives the idle time.
void tst_HttpServer::idleAndSlowConnectionsTimeOut()
{
    HttpServer server;
    server.setIdleTimeout(150);
    server.setRequestTimeout(150);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    Recorder recorder(&server, true);
    const quint16 port = server.serverPort(QHostAddress::LocalHost);

    RawClient idle;
    QVERIFY(idle.connectTo(port));
    // Timed from before the request: the idle time starts once the answer is out, and a loaded
    // machine may hand the answer to the client late, so a clock started on its arrival
    // could see the close come early.
    QElapsedTimer clock;
    clock.start();
    idle.send("GET /once HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(idle.waitResponses(1));
    QVERIFY(idle.waitClosed(3000));
    // The bound lies a little under the 150 ms set, which leaves room for the rounding of timers
    // and clock.
    QVERIFY2(clock.elapsed() >= 140, QByteArray::number(clock.elapsed()).constData());
    // Still one answer: an idle connection owes nothing, so it is closed without a 408.
    QCOMPARE(idle.headers.size(), 1);

    RawClient slow;
    QVERIFY(slow.connectTo(port));
    // The blank line that ends the head is missing, so the request never becomes complete and the
    // request timeout applies.
    slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n");
    QVERIFY(slow.waitClosed(3000));
    QCOMPARE(slow.headers.size(), 1);
    QCOMPARE(slow.headers.at(0).statusCode(), 408);

    // A connection the server keeps for later responses is not idle once it has been used.
    Served keeper(true, [](HttpServer &server) {
        server.setConnectionMode(HttpServer::ConnectionKeepOpen);
        server.setIdleTimeout(100);
    });
    QVERIFY(keeper.ok);
    RawClient &listener = keeper.client;
    listener.send("GET /listen HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(listener.waitResponses(1));
    // Four times the idle time of 100 ms, so a connection that was wrongly counted as idle would
    // be closed by now.
    QTest::qWait(400);
    QCOMPARE(listener.socket->state(), QAbstractSocket::ConnectedState);
    QVERIFY(keeper.server.sendResponse(QHttpResponseHeader(200, QString()), "late", keeper.recorder.requests.at(0).id));
    QVERIFY(listener.waitResponses(2));
}

void tst_HttpServer::headAnswerHasNoBody()
{
    Served s(true);
    QVERIFY(s.ok);
    RawClient &client = s.client;
    client.send("HEAD /abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Looks at the raw bytes, since the HEAD answer announces a length that no body follows. Once
    // "/next" has arrived, the answer before it has arrived as well.
    QTRY_VERIFY(client.pump().contains("/next"));
    // The HEAD answer names the 4 bytes that "/abc" would have had, and the GET answer the 5 of
    // "/next". The body "/abc" itself must not appear anywhere.
    QCOMPARE(client.raw.count("Content-Length: 4"), 1);
    QCOMPARE(client.raw.count("Content-Length: 5"), 1);
    QVERIFY(!client.raw.contains("/abc"));
}

// Each row gives a request, the lines and body the handler answers with, and the exact bytes
// expected. The whole answer is compared, so the order of lines, the case of names and each blank
// count.
void tst_HttpServer::answerFraming_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<HeaderLines>("lines");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("wire");
    using Lines = HeaderLines;
    const QByteArray get11 = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    QTest::newRow("length added last") << get11 << Lines{{"X-A", "1"}} << QByteArray("abc")
                                       << QByteArray("HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 3\r\n\r\nabc");
    // The wrong 99 becomes 4, the size of the body, but the line keeps its place and the handler's
    // spelling of the name. No second length is added.
    QTest::newRow("wrong length mended in its place")
        << get11 << Lines{{"content-LENGTH", "99"}, {"X-A", "1"}} << QByteArray("abcd")
        << QByteArray("HTTP/1.1 200 OK\r\ncontent-LENGTH: 4\r\nX-A: 1\r\n\r\nabcd");
    // The carriage return and the line feed each become a blank, hence two blanks and no line of
    // its own for "Set-Cookie". The accented letter fits into one Latin-1 byte, e9; the euro sign
    // has none and becomes "?".
    QTest::newRow("line breaks and wide characters in values")
        << get11 << Lines{{"X-A", "a\r\nSet-Cookie: b"}, {QString::fromUtf8("X-\xc3\xa9"), QString::fromUtf8("\xe2\x82\xac")}}
        << QByteArray()
        << QByteArray("HTTP/1.1 200 OK\r\nX-A: a  Set-Cookie: b\r\nX-\xe9: ?\r\nContent-Length: 0\r\n\r\n");
    // The handler's own value "x" is replaced where it stands, since a 1.0 client takes the
    // connection as closing unless it is told otherwise.
    QTest::newRow("1.0 kept open says so in its own line")
        << QByteArray("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n") << Lines{{"Connection", "x"}, {"Content-Length", "2"}}
        << QByteArray("ab") << QByteArray("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nab");
    QTest::newRow("closing request gets close appended")
        << QByteArray("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n") << Lines{{"Content-Length", "1"}}
        << QByteArray("a") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\na");
    // The handler passes a body that is already chunked, so it goes out as it is. A length added
    // to it would contradict the coding.
    QTest::newRow("chunked answer keeps its framing")
        << get11 << Lines{{"Transfer-Encoding", "chunked"}} << QByteArray("1\r\na\r\n0\r\n\r\n")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n");
}

// The bytes of an answer on the wire: the handler's lines in their order, the framing lines
// mended where they must be, and nothing from a value that could start a line of its own.
void tst_HttpServer::answerFraming()
{
    QFETCH(QByteArray, request);
    QFETCH(HeaderLines, lines);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, wire);
    Served s(false);
    QVERIFY(s.ok);
    s.client.send(request);
    QVERIFY(s.recorder.waitRequests(1));
    QHttpResponseHeader answer(200, QStringLiteral("OK"));
    answer.setValues(lines);
    QVERIFY(s.server.sendResponse(answer, body, s.recorder.requests.at(0).id));
    QTRY_COMPARE(s.client.pump(), wire);
}

// What the handler alters in its header object between the first answer and the second.
enum class AnswerChange { None, ValueInPlace, Status, Reason, Version };
// Lets the enum be a column of a QtTest table. The macro has to stand outside any function or
// class and before the first use of the type in one.
Q_DECLARE_METATYPE(AnswerChange)

void tst_HttpServer::repeatedAnswerFraming_data()
{
    // The first exchange is the same for all rows, so the columns describe only the second: its
    // request, the change made to the header, its body and the bytes expected for it.
    QTest::addColumn<QByteArray>("secondRequest");
    QTest::addColumn<AnswerChange>("change");
    QTest::addColumn<QByteArray>("secondBody");
    QTest::addColumn<QByteArray>("secondWire");
    const QByteArray get11 = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    QTest::newRow("the same header") << get11 << AnswerChange::None << QByteArray("b")
                                     << QByteArray("HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 1\r\n\r\nb");
    QTest::newRow("a value changed in place") << get11 << AnswerChange::ValueInPlace << QByteArray("b")
                                              << QByteArray("HTTP/1.1 200 OK\r\nX-A: 2\r\nContent-Length: 1\r\n\r\nb");
    QTest::newRow("the status changed") << get11 << AnswerChange::Status << QByteArray("b")
                                        << QByteArray("HTTP/1.1 404 Not Found\r\nX-A: 1\r\nContent-Length: 1\r\n\r\nb");
    QTest::newRow("the reason changed") << get11 << AnswerChange::Reason << QByteArray("b")
                                        << QByteArray("HTTP/1.1 200 Fine\r\nX-A: 1\r\nContent-Length: 1\r\n\r\nb");
    // The answer goes out with the version its header carries, even though the request was 1.1.
    QTest::newRow("the version changed") << get11 << AnswerChange::Version << QByteArray("b")
                                         << QByteArray("HTTP/1.0 200 OK\r\nX-A: 1\r\nContent-Length: 1\r\n\r\nb");
    QTest::newRow("a body of another length") << get11 << AnswerChange::None << QByteArray("bcd")
                                              << QByteArray("HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 3\r\n\r\nbcd");
    QTest::newRow("the request asks to close")
        << QByteArray("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n") << AnswerChange::None << QByteArray("b")
        << QByteArray("HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 1\r\nConnection: close\r\n\r\nb");
    // Here it is the other way round: the request is 1.0, the answer's own 1.1 stays in the status
    // line, and only the line that keeps the connection open is added.
    QTest::newRow("a 1.0 request kept open")
        << QByteArray("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n") << AnswerChange::None << QByteArray("b")
        << QByteArray("HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\nb");
}

// A handler that answers with one header object again and again, changing it or not in
// between: each answer on the wire is framed from the header and request it belongs to, never
// from the one written before it.
void tst_HttpServer::repeatedAnswerFraming()
{
    QFETCH(QByteArray, secondRequest);
    QFETCH(AnswerChange, change);
    QFETCH(QByteArray, secondBody);
    QFETCH(QByteArray, secondWire);
    Served s(false);
    QVERIFY(s.ok);
    // The same object serves for both answers and is changed in place, so anything remembered
    // about it from the first answer could wrongly show up in the second.
    QHttpResponseHeader answer(200, QStringLiteral("OK"));
    answer.setValue(QStringLiteral("X-A"), QStringLiteral("1"));
    s.client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    QVERIFY(s.recorder.waitRequests(1));
    QVERIFY(s.server.sendResponse(answer, "a", s.recorder.requests.at(0).id));
    const QByteArray firstWire = "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 1\r\n\r\na";
    QTRY_COMPARE(s.client.pump(), firstWire);

    switch (change) {
    case AnswerChange::None: break;
    case AnswerChange::ValueInPlace: answer.setValue(QStringLiteral("X-A"), QStringLiteral("2")); break;
    case AnswerChange::Status: answer.setStatusLine(404, QStringLiteral("Not Found")); break;
    case AnswerChange::Reason: answer.setStatusLine(200, QStringLiteral("Fine")); break;
    case AnswerChange::Version: answer.setStatusLine(200, QStringLiteral("OK"), 1, 0); break;
    }
    s.client.send(secondRequest);
    QVERIFY(s.recorder.waitRequests(2));
    QVERIFY(s.server.sendResponse(answer, secondBody, s.recorder.requests.at(1).id));
    // The client's bytes are gathered over the whole connection, so the first answer is still in
    // front. Comparing both together also shows any stray byte between them.
    QTRY_COMPARE(s.client.pump(), firstWire + secondWire);
}

// The positions are looked up in a copy of the request text that headsSplitAcrossReads sends. The
// two texts must stay the same, or the splits fall somewhere other than the row names say. "In a
// name", for example, cuts between "X-" and "Long".
void tst_HttpServer::headsSplitAcrossReads_data()
{
    QTest::addColumn<int>("splitAt");
    const QByteArray head = "GET /first/path HTTP/1.1\r\nHost: first.example\r\nX-Long: some value\r\n\r\n";
    QTest::newRow("in the target") << head.indexOf("path");
    QTest::newRow("in a name") << head.indexOf("Long");
    QTest::newRow("in a value") << head.indexOf("value");
    QTest::newRow("between lines") << head.indexOf("X-Long");
}

// A connection whose request head stops part-way through a line keeps that part while other
// connections' requests are read on the same thread, and its request comes whole.
void tst_HttpServer::headsSplitAcrossReads()
{
    QFETCH(int, splitAt);
    const QByteArray head = "GET /first/path HTTP/1.1\r\nHost: first.example\r\nX-Long: some value\r\n\r\n";
    Served s(false);
    QVERIFY(s.ok);
    RawClient other;
    QVERIFY(other.connectTo(s.port()));
    s.client.send(head.left(splitAt));
    // Lets the server read the first part by itself, before the other connection's request
    // arrives.
    QTest::qWait(50);
    other.send("GET /other HTTP/1.1\r\nHost: other.example\r\nX-Long: another\r\n\r\n");
    // Only the other connection can have a complete request here, which is why it is at position 0
    // below and the split one, though begun earlier, at position 1.
    QVERIFY(s.recorder.waitRequests(1));
    s.client.send(head.mid(splitAt));
    QVERIFY(s.recorder.waitRequests(2));
    const QHttpRequestHeader &second = s.recorder.requests.at(0).header;
    const QHttpRequestHeader &first = s.recorder.requests.at(1).header;
    QCOMPARE(second.path(), QStringLiteral("/other"));
    QCOMPARE(second.value(QStringLiteral("Host")), QStringLiteral("other.example"));
    // Both requests use the same header names with different values, so a part kept in the wrong
    // place would show as the other connection's value.
    QCOMPARE(second.value(QStringLiteral("X-Long")), QStringLiteral("another"));
    QCOMPARE(first.path(), QStringLiteral("/first/path"));
    QCOMPARE(first.value(QStringLiteral("Host")), QStringLiteral("first.example"));
    QCOMPARE(first.value(QStringLiteral("X-Long")), QStringLiteral("some value"));
}

void tst_HttpServer::closeAllEndsEverything()
{
    Served s(false);
    QVERIFY(s.ok);
    HttpServer &server = s.server;
    Recorder &recorder = s.recorder;
    RawClient &client = s.client;
    // Fetched while the server still listens, since a closed port can no longer be asked for.
    const quint16 port = s.port();
    client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(recorder.waitRequests(1));
    server.closeAll();
    // Compared without waiting: the end of each connection has to be reported before closeAll
    // returns. The request was still unanswered, which must not hold the closing up.
    QCOMPARE(recorder.gone, QStringList{recorder.requests.at(0).id});
    QVERIFY(!server.isListening());
    QVERIFY(client.waitClosed());
    RawClient refused;
    // A new connection must fail, which shows that the port itself was given up and not only the
    // connections on it.
    refused.socket->connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!refused.socket->waitForConnected(1000));
}

// The place where handlers run is passed as an int and cast back in the test. The last column is
// compared only when handlers run on the connections' threads; otherwise the test expects its own
// thread alone.
void tst_HttpServer::requestThreads_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("where");
    QTest::addColumn<int>("servingThreads");
    QTest::newRow("one thread") << 1 << int(HttpServer::RequestsOnServerThread) << 1;
    QTest::newRow("four, handlers on the server's") << 4 << int(HttpServer::RequestsOnServerThread) << 4;
    QTest::newRow("four, handlers on the connections'") << 4 << int(HttpServer::RequestsOnConnectionThread) << 4;
}

// Connections are handed round the threads; handlers run where the server says, and the
// answers and hand-overs reach each connection from wherever they are made.
void tst_HttpServer::requestThreads()
{
    QFETCH(int, threads);
    QFETCH(int, where);
    QFETCH(int, servingThreads);
    HttpServer server;
    server.setThreadCount(threads);
    server.setRequestThread(HttpServer::RequestThread(where));
    QSet<QThread *> handlerThreads;
    // Guards the set of threads and the list of ids, which handlers on several threads may fill at
    // the same time.
    std::mutex seen;
    QStringList ids;
    // Direct: the handler runs on the thread that delivers, which the test is about.
    connect(&server, &HttpServer::newRequest, &server,
            [&](const QHttpRequestHeader &header, const QByteArray &, const QString &id) {
                std::lock_guard<std::mutex> guard(seen);
                handlerThreads.insert(QThread::currentThread());
                ids.append(id);
                QHttpResponseHeader response(200, "OK");
                server.sendResponse(response, header.path().toLatin1(), id);
            },
            Qt::DirectConnection);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    const quint16 port = server.serverPort(QHostAddress::LocalHost);
    std::vector<std::unique_ptr<RawClient>> clients;
    // Eight connections handed round four threads make two for each, enough for every thread to
    // run a handler and be counted below.
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back(new RawClient);
        QVERIFY(clients.back()->connectTo(port));
        clients.back()->send("GET /c" + QByteArray::number(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    // Waiting here also turns the event loop of the test's thread, where handlers run in the rows
    // that keep them on the server's thread.
    for (int i = 0; i < 8; ++i) {
        QVERIFY(clients.at(i)->waitResponses(1));
        QCOMPARE(clients.at(i)->bodies.at(0), "/c" + QByteArray::number(i));
    }
    QString first;
    {
        std::lock_guard<std::mutex> guard(seen);
        first = ids.at(0);
        if (where == HttpServer::RequestsOnServerThread) {
            QCOMPARE(handlerThreads, QSet<QThread *>{QThread::currentThread()});
        } else {
            QCOMPARE(handlerThreads.size(), servingThreads);
            QVERIFY(!handlerThreads.contains(QThread::currentThread()));
        }
    }
    // Taken from the thread that serves it, the socket arrives on the caller's and still talks.
    QTcpSocket *taken = server.takeSocket(first);
    QVERIFY(taken);
    QCOMPARE(taken->thread(), QThread::currentThread());
    QVERIFY(!server.haveSocket(first));
    // Written past the server, straight into the socket, to show that it works on this thread
    // after being moved from the one that served it.
    taken->write("bye");
    QVERIFY(taken->flush());
    // The test owns the taken socket, and closeAll no longer reaches it. Deleting it closes that
    // connection, so the last loop can expect all eight clients to see an end.
    delete taken;
    server.closeAll();
    QCOMPARE(server.socketIds(), QStringList());
    for (int i = 0; i < 8; ++i)
        QVERIFY(clients.at(i)->waitClosed());
}

QTEST_MAIN(tst_HttpServer)
#include "tst_httpserver.moc"
