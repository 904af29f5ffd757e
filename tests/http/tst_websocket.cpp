/*
 * Tests the server side of WebSocket over loopback connections, with QWebSocket, hand-built frames
 * and a Python script as peers. A test builds an EchoServer, whose newRequest handler takes the
 * TCP socket from the HTTP server, wraps it in an EchoSocket and runs the handshake; messages then
 * come back as echoes. EchoServer also keeps the sockets, error codes and disconnect count that
 * the tests compare. Server and test share one thread, so the tests must wait with QTRY macros or
 * qWaitFor, which run the event loop; a blocking wait would stall the server.
 */
#include "httpserver.h"
#include "rawclient.h"
#include "testpki.h"
#include "testsupport.h"
#include "websocket.h"

#include <QProcess>
#include <QWebSocket>
#include <QtTest>

namespace {

// Echoes every message and answers the subprotocols of the tests.
class EchoSocket : public WebSocket
{
public:
    using WebSocket::WebSocket;
    // Returning false refuses the upgrade with the status set here. A request that names neither
    // protocol is accepted without a Sec-WebSocket-Protocol field in the answer, as a server may
    // name just a protocol the client offered.
    bool handshakeSubprotocol(const HttpHeader &request, QHttpResponseHeader &answer, int &status) override
    {
        if (request.hasValue(QStringLiteral("Sec-WebSocket-Protocol"), QStringLiteral("refuse.test"))) {
            status = 403;
            return false;
        }
        if (request.hasValue(QStringLiteral("Sec-WebSocket-Protocol"), QStringLiteral("echo.test"))) {
            answer.setValue(QStringLiteral("Sec-WebSocket-Protocol"), QStringLiteral("echo.test"));
            answer.setValue(QStringLiteral("X-Extra"), QStringLiteral("yes"));
        }
        return true;
    }
    void incomingMessage(const QByteArray &data, bool binary) override
    {
        // Counted before the echo goes out, so a test that has received the echo can compare the
        // count without waiting.
        ++messages;
        WebSocket::incomingMessage(data, binary);
        sendMessage(data, binary);
    }
    int messages = 0;
};

// An HTTP server whose upgrades become echo sockets.
struct EchoServer
{
    // A maxMessage of 0 keeps the default limit of WebSocket. With tls the server makes its own
    // CA, and a client has to trust the ca member to connect.
    explicit EchoServer(bool tls = false, qint64 maxMessage = 0)
    {
        if (tls) {
            ca = TestPki::makeCa("Test Root");
            // The certificate is issued for "localhost", so TLS clients must connect by that name
            // and not by 127.0.0.1.
            const TestPki::Identity leaf = TestPki::issue(ca, "localhost", 2);
            http.setServerCertificate(QSslCertificate(leaf.certPem, QSsl::Pem));
            http.setServerPrivateKey(QSslKey(leaf.keyPem, QSsl::Rsa, QSsl::Pem));
        }
        // The order matters: limit and signal connections are in place before handshake(), so that
        // frames which came along with the request already meet the limit and their errors are
        // recorded.
        QObject::connect(&http, &HttpServer::newRequest, &http,
                         [this, maxMessage](const QHttpRequestHeader &header, const QByteArray &, const QString &id) {
                             QTcpSocket *tcp = http.takeSocket(id);
                             auto *ws = new EchoSocket(WebSocket::ModeServer);
                             // Makes the EchoSocket the owner, so that deleting it takes the TCP
                             // connection along.
                             tcp->setParent(ws);
                             if (maxMessage)
                                 ws->setMaxMessageSize(maxMessage);
                             ws->setSocket(tcp);
                             QObject::connect(ws, &WebSocket::socketError, ws, [this](int code, const QString &) {
                                 errors.append(code);
                             });
                             QObject::connect(ws, &WebSocket::disconnected, ws, [this] { ++disconnects; });
                             // Listed before the handshake answers, because tests use
                             // sockets.first() as soon as their client reports the connection.
                             sockets.append(ws);
                             ws->handshake(header);
                         });
        // Port 0 lets the system choose a free port, which can be asked for once listen() has
        // succeeded.
        const bool ok = http.listen(QHostAddress::LocalHost, 0, tls ? HttpServer::ModeTls : HttpServer::ModePlain);
        Q_ASSERT(ok);
        port = http.serverPort(QHostAddress::LocalHost);
    }
    // Runs while the members still exist, so a disconnected signal during deletion still finds its
    // counter. The QPointer of a socket that is already gone is null, and deleting null does
    // nothing.
    ~EchoServer() { qDeleteAll(sockets); }

    HttpServer http;
    TestPki::Identity ca;
    quint16 port = 0;
    QList<QPointer<EchoSocket>> sockets;
    QList<int> errors;
    int disconnects = 0;
};

// The extra text must consist of whole header lines with their own CRLF, since the CRLF appended
// after it ends the head. The key is fixed, which makes the accept value in the answer a constant
// the tests can compare.
QByteArray upgradeRequest(const QByteArray &extra = QByteArray())
{
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        + extra + "\r\n";
}

// A fixed mask keeps the frames the same in each run: the payload "x" (0x78) goes out as 0x78 ^
// 0x11 = 0x69.
const QByteArray Mask("\x11\x22\x33\x44", 4);

// Builds a frame as a client must send it. With fin false the message stays open for a
// continuation frame.
QByteArray masked(WebSocketFrameReader::Opcode op, const QByteArray &payload, bool fin = true)
{
    return WebSocketFrameReader::encode(op, payload, fin, Mask);
}

// The frames a raw client received after the 101 answer.
QList<WebSocketFrameReader::Item> serverFrames(const QByteArray &raw)
{
    const int at = raw.indexOf("\r\n\r\n");
    // A new reader parses from the first frame on each call, so polling with a growing buffer
    // gives the whole list again, not just the new frames. Frames from a server carry no mask.
    WebSocketFrameReader reader(false);
    const QByteArray frames = raw.mid(at + 4);
    reader.feed(frames.constData(), frames.size());
    QList<WebSocketFrameReader::Item> items;
    while (reader.hasItem())
        items.append(reader.takeItem());
    return items;
}

} // namespace

// Qt Test feeds the rows of a slot ending in _data to the slot of the same name. The tests build
// their own EchoServer, so counters and errors start empty for each row.
class tst_WebSocket : public QObject
{
    Q_OBJECT
private slots:
    void qtClientMessages_data();
    void qtClientMessages();
    void subprotocolAndRefusal();
    void pingPongAndClose();
    void framesWithTheUpgradeAreKept();
    void faultyFramesClose_data();
    void faultyFramesClose();
    void oversizedMessageRefusedFromItsLength();
    void pythonClientCases();
    void peerThatStopsReadingIsNoLongerRead();
};

// The sizes select the three length encodings of a frame header: up to 125 bytes the length fits
// in 7 bits, up to 65535 it takes 16 more bits, beyond that 64.
void tst_WebSocket::qtClientMessages_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("binary");
    QTest::addColumn<int>("size");
    for (bool tls : {false, true}) {
        const char *kind = tls ? "tls" : "plain";
        QTest::addRow("%s text 7-bit length", kind) << tls << false << 20;
        QTest::addRow("%s binary 16-bit length", kind) << tls << true << 300;
        QTest::addRow("%s text 64-bit length", kind) << tls << false << 70000;
        // Over our fragment size and the client's: fragmented both ways.
        QTest::addRow("%s binary fragmented", kind) << tls << true << 3 * 1024 * 1024 + 17;
    }
}

void tst_WebSocket::qtClientMessages()
{
    QFETCH(bool, tls);
    QFETCH(bool, binary);
    QFETCH(int, size);
    EchoServer server(tls);
    QWebSocket client;
    // The largest row has 3145745 bytes, which is 6 * 524288 + 17, so the client sends it as seven
    // frames.
    client.setOutgoingFrameSize(512 * 1024);
    if (tls) {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        // Replaces the system's list of authorities: the client accepts the server through the
        // test CA alone.
        config.setCaCertificates({QSslCertificate(server.ca.certPem, QSsl::Pem)});
        client.setSslConfiguration(config);
    }
    QList<QByteArray> received;
    // Both signals fill the same list as bytes, so an echo that came back with the wrong type
    // would show up for text with a different signal but the same content; the comparison below is
    // about content.
    connect(&client, &QWebSocket::textMessageReceived, [&](const QString &t) { received.append(t.toUtf8()); });
    connect(&client, &QWebSocket::binaryMessageReceived, [&](const QByteArray &b) { received.append(b); });
    QNetworkRequest request(QUrl(QStringLiteral("%1://localhost:%2/ws").arg(tls ? "wss" : "ws").arg(server.port)));
    client.open(request);
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::ConnectedState, 10000);
    QCOMPARE(server.sockets.first()->state(), int(WebSocket::StateOpen));

    QByteArray data(size, Qt::Uninitialized);
    // Binary data wraps around modulo 256 (i = 37 gives 259, stored as 3), so from 256 bytes on
    // all byte values occur, zero included. Text repeats the alphabet.
    for (int i = 0; i < size; ++i)
        data[i] = binary ? char(i * 7) : char('a' + i % 26);
    // Two bytes replace two, so the length stays as the row says, while the 20-byte text now has
    // 19 characters. A length counted in characters would show.
    if (!binary)
        data.replace(0, 2, "\xc3\xa9"); // one character of two bytes
    // The second message shows that nothing of the first is left behind in the reassembly.
    for (int i = 0; i < 2; ++i) {
        if (binary)
            client.sendBinaryMessage(data);
        else
            client.sendTextMessage(QString::fromUtf8(data));
    }
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, 20000);
    QCOMPARE(received.at(0), data);
    QCOMPARE(received.at(1), data);
    // Fragments are joined before they are delivered: the row sent in seven frames also counts as
    // one message per send.
    QCOMPARE(server.sockets.first()->messages, 2);
    QVERIFY(server.sockets.first()->gotMessage());
}

void tst_WebSocket::subprotocolAndRefusal()
{
    EchoServer server;
    QWebSocket client;
    QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.port)));
    // Two names in one value: the handshake has to succeed although the server does not know the
    // first.
    request.setRawHeader("Sec-WebSocket-Protocol", "other, echo.test");
    client.open(request);
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::ConnectedState, 10000);

    // The refusal reaches the wire with the subclass's status.
    RawClient raw;
    QVERIFY(raw.connectTo(server.port));
    raw.send(upgradeRequest("Sec-WebSocket-Protocol: refuse.test\r\n"));
    QVERIFY(raw.waitResponses(1));
    QCOMPARE(raw.headers.at(0).statusCode(), 403);
    QVERIFY(raw.waitClosed());

    RawClient extra;
    QVERIFY(extra.connectTo(server.port));
    extra.send(upgradeRequest("Sec-WebSocket-Protocol: echo.test\r\n"));
    // After a 101 the connection stays open, so the test waits for the end of the head instead of
    // a close.
    QVERIFY(QTest::qWaitFor([&] { return extra.pump().contains("\r\n\r\n"); }, 5000));
    QVERIFY(extra.raw.startsWith("HTTP/1.1 101"));
    // This value follows from the key in upgradeRequest(); changing the key there means changing
    // it here.
    QVERIFY(extra.raw.contains("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
    // Shows that a field set in handshakeSubprotocol() reaches the wire.
    QVERIFY(extra.raw.contains("X-Extra: yes\r\n"));

    RawClient badVersion;
    QVERIFY(badVersion.connectTo(server.port));
    QByteArray v8 = upgradeRequest();
    v8.replace("Version: 13", "Version: 8");
    badVersion.send(v8);
    QVERIFY(badVersion.waitResponses(1));
    // 426 is HTTP's "Upgrade Required", the answer to a protocol version the server does not
    // speak.
    QCOMPARE(badVersion.headers.at(0).statusCode(), 426);
}

void tst_WebSocket::pingPongAndClose()
{
    EchoServer server;
    QWebSocket client;
    client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.port)));
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::ConnectedState, 10000);
    QByteArray clientPong;
    connect(&client, &QWebSocket::pong, [&](quint64, const QByteArray &p) { clientPong = p; });
    client.ping("from client");
    QTRY_COMPARE(clientPong, QByteArray("from client"));
    QByteArray serverPong;
    connect(server.sockets.first(), &WebSocket::pong, [&](const QByteArray &p) { serverPong = p; });
    // The other direction: QWebSocket answers pings by itself, and the payload must come back
    // unchanged.
    QVERIFY(server.sockets.first()->ping("from server"));
    QTRY_COMPARE(serverPong, QByteArray("from server"));

    // Our close: the client sees the code, and both ends report the end.
    server.sockets.first()->sendTextMessage(QStringLiteral("last"));
    QVERIFY(server.sockets.first()->waitForBytesWritten(5000));
    // Codes from 4000 to 4999 are free for applications. QWebSocket's enum has no name for 4000,
    // hence the cast to int below.
    server.sockets.first()->close(4000, QStringLiteral("done"));
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 10000);
    QCOMPARE(int(client.closeCode()), 4000);
    QCOMPARE(client.closeReason(), QStringLiteral("done"));
    // The two ends notice the end independently, so the server's count may follow the client's
    // state a little later.
    QTRY_COMPARE(server.disconnects, 1);

    // The client's close is answered with its code.
    QWebSocket second;
    second.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.port)));
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QAbstractSocket::ConnectedState, 10000);
    second.close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("leaving"));
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QAbstractSocket::UnconnectedState, 10000);
    QCOMPARE(second.closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
    QTRY_COMPARE(server.disconnects, 2);
    // An orderly close, whichever side begins it, must not be reported as a socketError.
    QVERIFY(server.errors.isEmpty());
}

void tst_WebSocket::framesWithTheUpgradeAreKept()
{
    EchoServer server;
    RawClient raw;
    QVERIFY(raw.connectTo(server.port));
    // Request and first frames in one write: they reach the HTTP server together.
    raw.send(upgradeRequest() + masked(WebSocketFrameReader::OpText, "early") + masked(WebSocketFrameReader::OpBinary, "two"));
    // The echoes must come back in the order sent and, as checked below, with their own opcodes.
    QVERIFY(QTest::qWaitFor([&] { return serverFrames(raw.pump()).size() == 2; }, 5000));
    const auto frames = serverFrames(raw.raw);
    QCOMPARE(frames.at(0).payload, QByteArray("early"));
    QCOMPARE(frames.at(0).opcode, WebSocketFrameReader::OpText);
    QCOMPARE(frames.at(1).payload, QByteArray("two"));
    QCOMPARE(frames.at(1).opcode, WebSocketFrameReader::OpBinary);
}

// The expected codes are those of the WebSocket protocol: 1002 for a protocol error, 1007 for text
// that is not valid UTF-8.
void tst_WebSocket::faultyFramesClose_data()
{
    QTest::addColumn<QByteArray>("frames");
    QTest::addColumn<int>("code");
    using R = WebSocketFrameReader;
    QTest::newRow("unmasked") << R::encode(R::OpText, "x") << 1002;
    QByteArray rsv = masked(R::OpText, "x");
    // Sets the first reserved bit, turning the first byte from 0x81 into 0xc1. It is allowed only
    // when an extension that uses it was negotiated.
    rsv[0] = char(rsv[0] | 0x40);
    QTest::newRow("reserved bit") << rsv << 1002;
    QByteArray unknown = masked(R::OpText, "x");
    // 0x83 is the final bit plus opcode 3, which the protocol leaves reserved.
    unknown[0] = char(0x83);
    QTest::newRow("unknown opcode") << unknown << 1002;
    // Control frames may carry at most 125 bytes and may not be fragmented; this row and the next
    // break one rule each.
    QTest::newRow("ping over 125 bytes") << masked(R::OpPing, QByteArray(126, 'p')) << 1002;
    QTest::newRow("fragmented ping") << masked(R::OpPing, "p", false) << 1002;
    QTest::newRow("continuation first") << masked(R::OpContinuation, "x") << 1002;
    QTest::newRow("text inside fragments") << masked(R::OpText, "a", false) + masked(R::OpText, "b") << 1002;
    QTest::newRow("invalid UTF-8") << masked(R::OpText, "ok\xff") << 1007;
    // 0xc0 0xaf spells "/" (0x2f) in two bytes where one is enough, which UTF-8 forbids.
    QTest::newRow("overlong UTF-8") << masked(R::OpText, "\xc0\xaf") << 1007;
    // These bytes would decode to U+D800, half of a surrogate pair.
    QTest::newRow("surrogate in UTF-8") << masked(R::OpText, "\xed\xa0\x80") << 1007;
    // The text ends after two bytes of a three-byte character. The fault is certain only with the
    // final frame, as a continuation could have brought the third byte.
    QTest::newRow("UTF-8 cut at the end") << masked(R::OpText, "a\xe2\x82", false) + masked(R::OpContinuation, "") << 1007;
    // 1005 stands for "no code received" and must not appear in a frame.
    QTest::newRow("close code 1005") << masked(R::OpClose, R::closePayload(1005)) << 1002;
    // A close payload is either empty or begins with a two-byte code.
    QTest::newRow("close of one byte") << masked(R::OpClose, "\x03") << 1002;
}

void tst_WebSocket::faultyFramesClose()
{
    QFETCH(QByteArray, frames);
    QFETCH(int, code);
    EchoServer server;
    RawClient raw;
    QVERIFY(raw.connectTo(server.port));
    raw.send(upgradeRequest());
    // Waits for the 101 first, so the faulty frames meet a socket that is already open.
    QVERIFY(QTest::qWaitFor([&] { return raw.pump().contains("\r\n\r\n"); }, 5000));
    raw.send(frames);
    QVERIFY(raw.waitClosed());
    const auto items = serverFrames(raw.raw);
    // The close frame must be all the server sends: no echo before it and no second close after
    // it.
    QCOMPARE(items.size(), 1);
    QCOMPARE(items.at(0).opcode, WebSocketFrameReader::OpClose);
    QCOMPARE(int(items.at(0).closeCode), code);
    QCOMPARE(server.errors, QList<int>{code});
    QCOMPARE(server.sockets.first()->messages, 0);
}

void tst_WebSocket::oversizedMessageRefusedFromItsLength()
{
    // Each fragment below has 1000 bytes and passes the limit of 1024 alone; together they make
    // 2000. Code 1009 means the message is too big.
    EchoServer server(false, 1024);
    RawClient raw;
    QVERIFY(raw.connectTo(server.port));
    raw.send(upgradeRequest());
    QVERIFY(QTest::qWaitFor([&] { return raw.pump().contains("\r\n\r\n"); }, 5000));
    // Fragments that pass the limit together, then a frame announcing 1 TiB that never comes.
    raw.send(masked(WebSocketFrameReader::OpBinary, QByteArray(1000, 'a'), false)
             + masked(WebSocketFrameReader::OpContinuation, QByteArray(1000, 'b')));
    QVERIFY(raw.waitClosed());
    QCOMPARE(serverFrames(raw.raw).at(0).closeCode, quint16(1009));

    RawClient huge;
    QVERIFY(huge.connectTo(server.port));
    huge.send(upgradeRequest());
    QVERIFY(QTest::qWaitFor([&] { return huge.pump().contains("\r\n\r\n"); }, 5000));
    // 0x82 is a final binary frame, 0xff the mask bit with length 127, which announces a 64-bit
    // length: 0x10000000000, or 2^40 bytes. With the mask the header is complete, so the server
    // can decide without a byte of payload.
    huge.send(QByteArray::fromHex("82ff0000010000000000") + Mask);
    QVERIFY(huge.waitClosed());
    QCOMPARE(serverFrames(huge.raw).at(0).closeCode, quint16(1009));
}

void tst_WebSocket::pythonClientCases()
{
    QProcess probe;
    // Tries the import alone first, so a missing module is reported as such and not as a failed
    // case.
    probe.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import websockets")});
    QVERIFY2(probe.waitForFinished(10000) && probe.exitCode() == 0,
             "python3-websockets is missing (scripts/install-deps.sh installs it)");
    EchoServer server;
    QProcess client;
    // Passes the script's error output through to the test's own, where a Python traceback can be
    // read.
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(QStringLiteral("/usr/bin/python3"),
                 {QuvTest::sourceDir() + QStringLiteral("/tests/http/wsclient.py"), QString::number(server.port)});
    QVERIFY(client.waitForStarted());
    // waitForFinished() would block the event loop the echo server needs, and the script would
    // wait for echoes in vain.
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QProcess::NotRunning, 60000);
    const QString out = QString::fromUtf8(client.readAllStandardOutput());
    // Comparing the whole output also catches a case that is missing, repeated or out of order.
    QCOMPARE(out, QStringLiteral("ok fragmented_utf8\nok ping_between_fragments\nok close_with_code\nok large_binary\n"));
}

// A peer that sends but does not read must not make us queue its echoes without end: past
// the backlog its frames are left unread, and once it reads again everything arrives.
void tst_WebSocket::peerThatStopsReadingIsNoLongerRead()
{
    EchoServer server;
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.port);
    QVERIFY(client.waitForConnected(5000));
    client.write(upgradeRequest());
    QVERIFY(QTest::qWaitFor([&] { return !server.sockets.isEmpty() && server.sockets.first()->state() == WebSocket::StateOpen; }, 5000));
    const qint64 backlog = 256 * 1024;
    server.sockets.first()->setMaxWriteBacklog(backlog);
    auto *serverTcp = qobject_cast<QAbstractSocket *>(server.sockets.first()->socket());
    QVERIFY(serverTcp);
    // With room for one byte Qt stops taking data from the system, whose buffers then fill up
    // until the server's writes stall.
    client.setReadBufferSize(1);
    const QByteArray frame = masked(WebSocketFrameReader::OpBinary, QByteArray(64 * 1024, 'x'));
    // 400 frames of 64 KiB are 25 MiB, far above the backlog of 256 KiB. write() queues them in
    // the client's memory without blocking.
    const int count = 400;
    for (int i = 0; i < count; ++i)
        client.write(frame);
    // Until neither side moves any more.
    qint64 last = -1;
    int still = 0;
    QVERIFY(QTest::qWaitFor([&] {
        const qint64 now = client.bytesToWrite();
        // Five equal samples in a row count as standstill, and any movement starts the count
        // again. The initial -1 can never equal a real sample.
        still = now == last ? still + 1 : 0;
        last = now;
        return still >= 5;
    }, 30000));
    QVERIFY2(client.bytesToWrite() > 0, "the peer could send everything: nothing was held back");
    // One frame beyond the backlog is allowed, as an echo is queued whole: 262144 + 65550 bytes,
    // the latter being 65536 of payload and 14 of header.
    QVERIFY2(serverTcp->bytesToWrite() <= backlog + frame.size(), QByteArray::number(serverTcp->bytesToWrite()).constData());
    QVERIFY(server.sockets.first()->messages < count);

    // 0 lifts the limit, so the client reads again and the server can drain its queue.
    client.setReadBufferSize(0);
    qint64 echoed = 0;
    QByteArray received;
    WebSocketFrameReader reader(false);
    QVERIFY(QTest::qWaitFor([&] {
        const QByteArray bytes = client.readAll();
        received += bytes;
        return received.contains("\r\n\r\n");
    }, 10000));
    // What follows the head in the same read already belongs to the first frames and must reach
    // the reader, or it would lose its place in the stream.
    const QByteArray afterHead = received.mid(received.indexOf("\r\n\r\n") + 4);
    reader.feed(afterHead.constData(), afterHead.size());
    QVERIFY(QTest::qWaitFor([&] {
        const QByteArray bytes = client.readAll();
        // The same reader is kept across reads because a frame can be split between them. Payload
        // bytes are added up instead of frames, so the sum holds even if an echo is fragmented.
        reader.feed(bytes.constData(), bytes.size());
        while (reader.hasItem())
            echoed += reader.takeItem().payload.size();
        return echoed == qint64(count) * 64 * 1024;
    }, 30000));
    QCOMPARE(server.sockets.first()->messages, count);
}

// Supplies main(). The class is declared in a .cpp file, so its moc output has to be included
// after it.
QTEST_MAIN(tst_WebSocket)
#include "tst_websocket.moc"
