// Requests under /cgi-bin through the gateway over real HTTP: each runs the fake worker once
// in its CGI mode, which answers as its query item "fake" says.
#include "../http/rawclient.h"
#include "freeports.h"
#include "mobileproxyserver.h"
#include "mobilerpcprocess.h"
#include "mobilerpcrequesthandler.h"
#include "testsupport.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

// Sends raw HTTP requests to a gateway on a free local port and checks what the worker program was
// given and what the client gets back. The fixture sets up the server and its RPC handler;
// listen() has to succeed before request(), and the limits on the handler are set between the two.
// With fake=echo the answer is a JSON picture of the program's arguments, environment and input,
// which the tests parse. Run objects are children of the handler, so counting them tells how many
// runs are alive. Splitting program output into header and body is tested without a gateway.
struct CgiGateway
{
    // The program path is a parameter so that failedRunsAreAnswered can name a file that does not
    // exist.
    explicit CgiGateway(const QString &program = QuvTest::binaryDir() + QStringLiteral("/tests/support/fakes/bin/quvmobile"))
        : server(nullptr, MobileProxyServer::FunctionPortal)
    {
        server.setProgram(program, {QStringLiteral("-fakearg")}, QStringLiteral("-messagesocket"));
        server.setInitialPoolSize(0);
        // Of the three "$" words two are placeholders and $OTHER is not; the next two pairs each
        // lack one half. requestReachesTheProgram checks what becomes of them on the command line.
        server.addGeneratedArgument(QStringLiteral("-log"), QStringLiteral("/tmp/cgi_$TIMESTAMP_$THIS_$OTHER.log"));
        server.addGeneratedArgument(QString(), QStringLiteral("nameless"));
        server.addGeneratedArgument(QStringLiteral("-empty"), QString());
        // C1 is the one connection id this gateway knows, so a request naming C2 is answered with
        // 400.
        server.setConnectionIds({QStringLiteral("C1")});
        // The cast gives null if the handler is of another class, which requestReachesTheProgram
        // checks before anything else uses the pointer.
        handler = qobject_cast<MobileRpcRequestHandler *>(server.handler(QStringLiteral("rpc")));
    }
    bool listen()
    {
        // The lambda is tried with candidate ports until the server can listen on one; port 0
        // stands for failure.
        port = QuvTest::listenOnFreePort([this](int candidate) { return server.startListen(candidate, QHostAddress::LocalHost, false); });
        return port != 0;
    }
    // One request on a connection of its own; status 0 when no answer came in time.
    int request(const QByteArray &raw, QHttpResponseHeader *header = nullptr, QByteArray *body = nullptr)
    {
        // The client is local, so its connection ends with this call. A test that has to keep a
        // run waiting needs a RawClient of its own.
        RawClient client;
        if (!client.connectTo(port))
            return 0;
        client.send(raw);
        if (!client.waitResponses(1, 15000))
            return 0;
        // The out parameters are written only once an answer is there; with status 0 the caller's
        // variables keep their old content.
        if (header)
            *header = client.headers.first();
        if (body)
            *body = client.bodies.first();
        return client.headers.first().statusCode();
    }
    MobileProxyServer server;
    MobileRpcRequestHandler *handler = nullptr;
    quint16 port = 0;
};

// The last "\r\n" is the blank line that ends the header, so extra must be made of whole lines,
// each with its own "\r\n", as in "ConnectionId: C2\r\n". Without it the blank line would be
// missing and the gateway would go on waiting for header lines.
QByteArray get(const QByteArray &target, const QByteArray &extra = QByteArray())
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

} // namespace

class tst_MobileCgi : public QObject
{
    Q_OBJECT
private slots:
    void requestReachesTheProgram();
    void remoteAddressIsTheClient_data();
    void remoteAddressIsTheClient();
    void controlCharactersLeaveTheEnvironment();
    void answerIsTakenAsWritten();
    void emptyBodyEndsTheInput();
    void failedRunsAreAnswered_data();
    void failedRunsAreAnswered();
    void chattyStandardErrorDoesNotBlock();
    void runsAreBoundedAndEndWithTheirClient();
    void splitAnswer_data();
    void splitAnswer();
};

void tst_MobileCgi::requestReachesTheProgram()
{
    CgiGateway g;
    QVERIFY(g.handler);
    QVERIFY(g.listen());
    QHttpResponseHeader header;
    QByteArray body;
    const int status = g.request("POST /cgi-bin/C1/run?fake=echo&x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnectionId: C1\r\n"
                                 "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello",
                                 &header, &body);
    QCOMPARE(status, 200);
    const QVariantMap seen = QJsonDocument::fromJson(body).toVariant().toMap();
    const QStringList args = seen.value(QStringLiteral("arguments")).toStringList();
    // The sixth argument holds a time and an address that differ in each run, so it is left out
    // here and matched by a pattern below.
    QCOMPARE(args.mid(0, 5), (QStringList{QStringLiteral("-fakearg"), QStringLiteral("-rpccall"), QStringLiteral("-connection"),
                                          QStringLiteral("C1"), QStringLiteral("-log")}));
    // Five fixed arguments and the log path make six; a nameless or empty generated argument that
    // slipped through would raise the count.
    QCOMPARE(args.size(), 6);
    // Both placeholders filled, other "$" words kept; nameless and empty generated arguments left out.
    const QRegularExpression log(QStringLiteral("^/tmp/cgi_\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}-\\d{3}_%1_\\$OTHER\\.log$")
                                     .arg(quintptr(g.handler)));
    QVERIFY2(log.match(args.at(5)).hasMatch(), qPrintable(args.at(5)));
    const QVariantMap env = seen.value(QStringLiteral("environment")).toMap();
    QCOMPARE(env.value(QStringLiteral("REQUEST_METHOD")).toString(), QStringLiteral("POST"));
    QCOMPARE(env.value(QStringLiteral("CONTENT_LENGTH")).toString(), QStringLiteral("5"));
    QCOMPARE(env.value(QStringLiteral("QUERY_STRING")).toString(), QStringLiteral("fake=echo&x=1"));
    QCOMPARE(env.value(QStringLiteral("CONTENT_TYPE")).toString(), QStringLiteral("text/plain"));
    QCOMPARE(env.value(QStringLiteral("REMOTE_ADDR")).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(env.value(QStringLiteral("CONNECTION_ID")).toString(), QStringLiteral("C1"));
    QCOMPARE(seen.value(QStringLiteral("input")).toString(), QStringLiteral("hello"));
    // The run's process object goes once it has answered.
    QTRY_VERIFY_WITH_TIMEOUT(g.handler->findChildren<MobileRpcProcess *>().isEmpty(), 5000);
}

void tst_MobileCgi::remoteAddressIsTheClient_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<QByteArray>("forwardedFor");
    QTest::addColumn<QString>("remote");
    QTest::newRow("direct") << false << QByteArray() << QStringLiteral("127.0.0.1");
    QTest::newRow("trusted proxy") << true << QByteArray("198.51.100.7") << QStringLiteral("198.51.100.7");
    // Earlier entries are only what the client claimed.
    QTest::newRow("trusted proxy, last entry") << true << QByteArray("203.0.113.9, 198.51.100.7") << QStringLiteral("198.51.100.7");
    // The header is ignored here, since a peer that is not trusted could write any address into
    // it; the socket's own address stands.
    QTest::newRow("untrusted peer") << false << QByteArray("198.51.100.7") << QStringLiteral("127.0.0.1");
}

void tst_MobileCgi::remoteAddressIsTheClient()
{
    QFETCH(bool, trusted);
    QFETCH(QByteArray, forwardedFor);
    QFETCH(QString, remote);
    CgiGateway g;
    // The test client itself connects from the local host, so trusting that address turns it into
    // the proxy.
    if (trusted)
        g.server.setTrustedProxies({QHostAddress(QHostAddress::LocalHost)});
    QVERIFY(g.listen());
    QByteArray body;
    // Without a forwarded address the header line is left out altogether, rather than sent with an
    // empty value.
    const QByteArray extra = forwardedFor.isEmpty() ? QByteArray() : "X-Forwarded-For: " + forwardedFor + "\r\n";
    QCOMPARE(g.request(get("/cgi-bin/C1/run?fake=echo", "ConnectionId: C1\r\n" + extra), nullptr, &body), 200);
    const QVariantMap env = QJsonDocument::fromJson(body).toVariant().toMap().value(QStringLiteral("environment")).toMap();
    QCOMPARE(env.value(QStringLiteral("REMOTE_ADDR")).toString(), remote);
}

// A tab is allowed inside a header value, but it has no place in what the program logs or prints.
void tst_MobileCgi::controlCharactersLeaveTheEnvironment()
{
    CgiGateway g;
    QVERIFY(g.listen());
    QByteArray body;
    // The tab stands in the middle of the value, where trimming the ends would not reach it. The
    // query carries a line feed in encoded form, which is plain text as far as the environment is
    // concerned.
    QCOMPARE(g.request("POST /cgi-bin/C1/run?fake=echo&x=a%0Ab HTTP/1.1\r\nHost: 127.0.0.1\r\nConnectionId: C1\r\n"
                       "Content-Type: text/\tplain\r\nContent-Length: 0\r\n\r\n",
                       nullptr, &body),
             200);
    const QVariantMap env = QJsonDocument::fromJson(body).toVariant().toMap().value(QStringLiteral("environment")).toMap();
    // The tab is taken out and nothing put in its place: "text/", tab, "plain" becomes
    // "text/plain".
    QCOMPARE(env.value(QStringLiteral("CONTENT_TYPE")).toString(), QStringLiteral("text/plain"));
    // Left encoded, as the program decodes it itself.
    QCOMPARE(env.value(QStringLiteral("QUERY_STRING")).toString(), QStringLiteral("fake=echo&x=a%0Ab"));
}

void tst_MobileCgi::answerIsTakenAsWritten()
{
    CgiGateway g;
    QVERIFY(g.listen());
    QHttpResponseHeader header;
    QByteArray body;
    // Status 201 comes from the program's own status line, so a gateway that put 200 on each
    // finished run would fail here.
    QCOMPARE(g.request(get("/cgi-bin/x?fake=five"), &header, &body), 201);
    QCOMPARE(header.value(QStringLiteral("X-One")), QStringLiteral("1"));
    QCOMPARE(header.value(QStringLiteral("X-Two")), QStringLiteral("2"));
    // The body itself ends in the blank-line sequence. A split at the last one instead of the
    // first would leave the body empty and push "a" into the header.
    QCOMPARE(body, QByteArray("a\r\n\r\n"));
}

// The program reads its input to the end: without the closed input it would wait for ever.
void tst_MobileCgi::emptyBodyEndsTheInput()
{
    CgiGateway g;
    QVERIFY(g.listen());
    // The limit of 10 s lies below the 15 s that request() waits, so a program stuck on its input
    // shows up as an error status and not as a missing answer.
    g.handler->setCgiTimeLimit(10000);
    QByteArray body;
    QCOMPARE(g.request(get("/cgi-bin/x?fake=echo"), nullptr, &body), 200);
    QCOMPARE(QJsonDocument::fromJson(body).toVariant().toMap().value(QStringLiteral("input")).toString(), QString());
}

void tst_MobileCgi::failedRunsAreAnswered_data()
{
    QTest::addColumn<QByteArray>("request");
    // With missingProgram set, the gateway is given a path at which nothing can be started.
    QTest::addColumn<bool>("missingProgram");
    QTest::addColumn<int>("status");
    // 502 stands for a program that gave no usable answer, 504 for one that took too long, and 400
    // for a request refused because of what it asks.
    QTest::newRow("crash") << get("/cgi-bin/x?fake=crash") << false << 502;
    QTest::newRow("no end of header") << get("/cgi-bin/x?fake=noheader") << false << 502;
    QTest::newRow("no status line") << get("/cgi-bin/x?fake=badheader") << false << 502;
    QTest::newRow("past the time limit") << get("/cgi-bin/x?fake=sleep") << false << 504;
    QTest::newRow("program missing") << get("/cgi-bin/x?fake=echo") << true << 502;
    // A connection id that is named has to be known. Leaving the header out is allowed, as the
    // other rows and emptyBodyEndsTheInput do.
    QTest::newRow("unknown connection") << get("/cgi-bin/x?fake=echo", "ConnectionId: C2\r\n") << false << 400;
}

void tst_MobileCgi::failedRunsAreAnswered()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, missingProgram);
    QFETCH(int, status);
    CgiGateway g(missingProgram ? QStringLiteral("/nonexistent/quvmobile") : QuvTest::binaryDir() + QStringLiteral("/tests/support/fakes/bin/quvmobile"));
    QVERIFY(g.listen());
    // Short only where the limit is what is tried: on a loaded machine a start of the program
    // alone can take longer, and the other rows would end as past the limit.
    g.handler->setCgiTimeLimit(status == 504 ? 500 : 30000);
    QHttpResponseHeader header;
    QCOMPARE(g.request(request, &header), status);
    QCOMPARE(header.value(QStringLiteral("Server")), QStringLiteral("MobileService"));
    // The run object must go after a failure as well, also where the program could not be started;
    // one left behind would still be counted as a child of the handler.
    QTRY_VERIFY_WITH_TIMEOUT(g.handler->findChildren<MobileRpcProcess *>().isEmpty(), 5000);
}

// A pipe holds a limited amount. If nobody read standard error, a program writing more than that
// would stall in its write, and the run would end at the time limit instead of with 200.
void tst_MobileCgi::chattyStandardErrorDoesNotBlock()
{
    CgiGateway g;
    QVERIFY(g.listen());
    g.handler->setCgiTimeLimit(10000);
    QCOMPARE(g.request(get("/cgi-bin/x?fake=stderr")), 200);
}

void tst_MobileCgi::runsAreBoundedAndEndWithTheirClient()
{
    CgiGateway g;
    QVERIFY(g.listen());
    g.handler->setMaxCgiRuns(2);
    // Counts the run objects that exist at the moment of the call, so it can be polled while runs
    // come and go.
    auto runs = [&g] { return g.handler->findChildren<MobileRpcProcess *>().size(); };
    // Both clients live to the end of the test, because each open connection keeps its sleeping
    // run alive; request() would wait for the answer and then close.
    RawClient first;
    RawClient second;
    for (RawClient *client : {&first, &second}) {
        QVERIFY(client->connectTo(g.port));
        client->send(get("/cgi-bin/x?fake=sleep"));
    }
    // Both places have to be taken before the third request goes out, or that one could get a
    // place and be answered with 200.
    QTRY_COMPARE_WITH_TIMEOUT(runs(), 2, 10000);
    QHttpResponseHeader header;
    QCOMPARE(g.request(get("/cgi-bin/x?fake=echo"), &header), 503);
    QCOMPARE(header.value(QStringLiteral("Server")), QStringLiteral("MobileService"));
    // The refused request neither added a run nor pushed out one of the two that were there.
    QCOMPARE(runs(), 2);

    // A client that leaves takes its run with it, and its place is free again.
    first.socket->abort();
    QTRY_COMPARE_WITH_TIMEOUT(runs(), 1, 10000);
    QCOMPARE(g.request(get("/cgi-bin/x?fake=echo")), 200);
    // The echo run may still be winding up at this point, so the count is polled down to 0 and not
    // compared at once.
    second.socket->abort();
    QTRY_COMPARE_WITH_TIMEOUT(runs(), 0, 10000);
}

void tst_MobileCgi::splitAnswer_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("header and body") << QByteArray("HTTP/1.1 200 OK\r\nA: 1\r\n\r\nxy") << true << 200 << QByteArray("xy");
    // Eight bytes of line ends follow the status line: the first four end the header, the other
    // four are the body.
    QTest::newRow("separator in the body") << QByteArray("HTTP/1.1 404 Not Found\r\n\r\n\r\n\r\n") << true << 404 << QByteArray("\r\n\r\n");
    // The length is given because the literal holds a NUL, at which the constructor would
    // otherwise stop. 15 bytes of status line, 2 of line end, "A: 1", the NUL, "B: 2", 4 bytes of
    // separator and "z" make 31. What stands between the NUL and the separator is dropped, and the
    // body still starts after the separator.
    QTest::newRow("NUL ends the header") << QByteArray("HTTP/1.1 200 OK\r\nA: 1\0B: 2\r\n\r\nz", 31) << true << 200 << QByteArray("z");
    // Empty output has no header to split off, so the last two columns of this row are not looked
    // at.
    QTest::newRow("nothing") << QByteArray() << false << 0 << QByteArray();
}

void tst_MobileCgi::splitAnswer()
{
    QFETCH(QByteArray, output);
    QFETCH(bool, valid);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QHttpResponseHeader header;
    QByteArray rest;
    QCOMPARE(MobileRpcProcess::splitAnswer(output, &header, &rest), valid);
    // After a refusal nothing is expected of header and rest.
    if (!valid)
        return;
    QCOMPARE(header.statusCode(), status);
    QCOMPARE(rest, body);
    // Matters for the row with the NUL, whose "B" line must not turn up as a header; the other
    // rows have no such line.
    QVERIFY(!header.hasKey(QStringLiteral("B")));
}

QTEST_MAIN(tst_MobileCgi)
#include "tst_mobilecgi.moc"
