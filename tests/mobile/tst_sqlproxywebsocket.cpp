/*
 * Tests the upgrade handshake of SqlProxyWebSocket and its reverse mode, where a client makes the
 * server listen on a port and exchanges the bytes of that port's connections in frames.
 * ProxyServer turns HTTP upgrades into such sockets, RawClient reads handshake answers as they are
 * sent, and Client packs and unpacks frames. Both ends share the test's event loop, so waits for
 * an answer must let it run. Port range, socket limit and search start are static settings common
 * to the sockets of the process, and tests change them.
 */
#include "../http/rawclient.h"
#include "freeports.h"
#include "httpserver.h"
#include "productdomain.h"
#include "quvsymetriccrypt.h"
#include "sqlproxywebsocket.h"

#include <QDateTime>
#include <QTcpServer>
#include <QWebSocket>
#include <QtEndian>
#include <QtTest>

namespace {

// Encrypts with whatever key is in force at the time of the call, so a proof made before a change
// of key file differs from one made after it.
QByteArray proof(const QString &text)
{
    return QUVSymetricCrypt::encrypt(text.toUtf8()).toHex();
}

QString protocol()
{
    return QStringLiteral("sqlproxy.") + QuvProductDomain();
}

// Upgrades become SQL proxy WebSockets; their ordinary messages are kept.
struct ProxyServer
{
    ProxyServer()
    {
        QObject::connect(&http, &HttpServer::newRequest, &http,
                         [this](const QHttpRequestHeader &header, const QByteArray &, const QString &id) {
                             // From here the connection no longer belongs to the HTTP server; as a
                             // child of the WebSocket it is deleted along with it.
                             QTcpSocket *tcp = http.takeSocket(id);
                             auto *ws = new SqlProxyWebSocket;
                             tcp->setParent(ws);
                             ws->setSocket(tcp);
                             QObject::connect(ws, &WebSocket::newMessage, ws,
                                              [this](const QByteArray &m, bool) { ordinary.append(m); });
                             // Kept before the handshake is answered, so that a test can also look
                             // at a socket whose upgrade was refused.
                             sockets.append(ws);
                             // Comes last: the socket has to be set for the answer to go out, and
                             // the message handler connected before a message can arrive.
                             ws->handshake(header);
                         });
        // Port 0 lets the system pick a free one, which is why the real number is read back
        // afterwards.
        http.listen(QHostAddress::LocalHost, 0);
        port = http.serverPort(QHostAddress::LocalHost);
    }
    // Runs before the members are destroyed, so http and ordinary still exist while the sockets
    // go. A socket deleted earlier has left a null QPointer, whose deletion does nothing.
    ~ProxyServer() { qDeleteAll(sockets); }
    HttpServer http;
    quint16 port = 0;
    QList<QPointer<SqlProxyWebSocket>> sockets;
    QList<QByteArray> ordinary;
};

// One reverse frame without its prefix. As the tests use them, a client sends "s" to bind a given
// port, "g" to search for one, "f" with data for a socket, "q" to close a socket and "d" to stop
// forwarding. The server answers "s" with the bound port or "e" with port 0, and itself sends "f"
// and "q" for outside connections.
struct Frame
{
    char command = 0;
    quint16 port = 0;
    quint16 socketId = 0;
    QByteArray data;
};

// A QWebSocket client that speaks reverse frames.
struct Client
{
    // With reverse false the feature header is left out, and the server then treats this client's
    // frames as ordinary messages.
    explicit Client(quint16 port, bool reverse = true)
    {
        QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port)));
        request.setRawHeader("Sec-WebSocket-Protocol", protocol().toLatin1());
        // The proof is a UTC time with milliseconds, 24 characters long, directly followed by a
        // version text.
        request.setRawHeader("QUVZARNSqlProxy", proof(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) + "2.0"));
        if (reverse)
            request.setRawHeader("QUVZARNSqlProxyFeatures", "reverse");
        QObject::connect(&ws, &QWebSocket::binaryMessageReceived, [this](const QByteArray &m) {
            const QByteArray prefix = SqlProxyWebSocket::reversePrefix();
            // Other messages are dropped, so an empty frames list says only that no reverse frame
            // came.
            if (!m.startsWith(prefix))
                return;
            const auto *p = reinterpret_cast<const uchar *>(m.constData()) + prefix.size();
            // After the prefix come five header bytes: the command at 0, the port at 1 and 2, the
            // socket id at 3 and 4, both big-endian. The data starts at 5.
            frames.append({char(p[0]), qFromBigEndian<quint16>(p + 1), qFromBigEndian<quint16>(p + 3), m.mid(prefix.size() + 5)});
        });
        ws.open(request);
    }
    bool waitOpen() { return QTest::qWaitFor([this] { return ws.state() == QAbstractSocket::ConnectedState; }, 10000); }
    // For example send('g', 0, 7) puts the prefix, the letter g and the bytes 00 00 00 07 on the
    // wire. The length 4 is passed explicitly because these bytes may be zero.
    void send(char command, quint16 port = 0, quint16 socketId = 0, const QByteArray &data = QByteArray())
    {
        char numbers[4];
        qToBigEndian<quint16>(port, numbers);
        qToBigEndian<quint16>(socketId, numbers + 2);
        ws.sendBinaryMessage(SqlProxyWebSocket::reversePrefix() + command + QByteArray(numbers, 4) + data);
    }
    // The next frame with that command.
    Frame next(char command)
    {
        // Takes the oldest frame with the command out of the list and leaves the others for later
        // calls, so answers can be fetched in another order than they came. After ten seconds
        // without one the result is a Frame whose fields are all zero or empty.
        Frame f;
        const bool found = QTest::qWaitFor([&] {
            for (int i = 0; i < frames.size(); ++i) {
                if (frames.at(i).command == command) {
                    f = frames.takeAt(i);
                    return true;
                }
            }
            return false;
        }, 10000);
        return found ? f : Frame();
    }
    QWebSocket ws;
    QList<Frame> frames;
};

} // namespace

class tst_SqlProxyWebSocket : public QObject
{
    Q_OBJECT
private slots:
    // Called before each test function and each data row, so limits, range and search start
    // changed by one do not reach the next.
    void init()
    {
        SqlProxyWebSocket::setReverseModeAllowed(true);
        SqlProxyWebSocket::setReversePortRange(16383, 65534);
        SqlProxyWebSocket::setMaxReverseSockets(256);
        SqlProxyWebSocket::setLastReversePort(SqlProxyWebSocket::FirstSearchPort);
    }
    void handshake_data();
    void handshake();
    void keyFileProofOnly();
    void reverseRelay();
    void portCommands();
    void failedSearchResetsTheStart_data();
    void failedSearchResetsTheStart();
    void boundedReverseSockets();
    void notReverseFramesGoToTheOrdinaryDelivery();
};

void tst_SqlProxyWebSocket::handshake_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<bool>("allowReverse");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("reverseEchoed");
    const QByteArray sub = "Sec-WebSocket-Protocol: " + protocol().toLatin1() + "\r\n";
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    QTest::newRow("time and version") << sub + "QUVZARNSqlProxy: " + proof(now + "2.0") + "\r\n" << true << 101 << false;
    QTest::newRow("reverse echoed") << sub + "QUVZARNSqlProxy: " + proof(now + "2.0") + "\r\nQUVZARNSqlProxyFeatures: reverse\r\n"
                                    << true << 101 << true;
    // Asking for a feature that is switched off is no ground for refusal: the upgrade succeeds and
    // just lacks the echo.
    QTest::newRow("reverse not allowed") << sub + "QUVZARNSqlProxy: " + proof(now + "2.0") + "\r\nQUVZARNSqlProxyFeatures: reverse\r\n"
                                         << false << 101 << false;
    // The age of the time does not matter here, and a single character after its 24 is enough for
    // the version.
    QTest::newRow("far in the past") << sub + "QUVZARNSqlProxy: " + proof("1971-01-01T00:00:00.000Z1") + "\r\n" << true << 101 << false;
    // A valid time with nothing behind it is refused: the version part may not be empty.
    QTest::newRow("exactly 24 characters") << sub + "QUVZARNSqlProxy: " + proof(now) + "\r\n" << true << 403 << false;
    // The first 24 characters are "not a date at all, sorry" and more follows, so the length is
    // sufficient and the refusal comes from the date.
    QTest::newRow("no date first") << sub + "QUVZARNSqlProxy: " + proof("not a date at all, sorry 2.0") + "\r\n" << true << 403 << false;
    QTest::newRow("not hex") << sub + "QUVZARNSqlProxy: zz-not-hex\r\n" << true << 403 << false;
    // Valid hex, but of the plain text instead of its encrypted form, so it gets past the hex
    // decoding only.
    QTest::newRow("does not decipher") << sub + "QUVZARNSqlProxy: " + QByteArray(now.toUtf8() + "2.0").toHex() + "\r\n" << true << 403 << false;
    QTest::newRow("no proof") << sub << true << 403 << false;
    QTest::newRow("no subprotocol") << "QUVZARNSqlProxy: " + proof(now + "2.0") + "\r\n" << true << 403 << false;
}

void tst_SqlProxyWebSocket::handshake()
{
    QFETCH(QByteArray, headers);
    QFETCH(bool, allowReverse);
    QFETCH(int, status);
    QFETCH(bool, reverseEchoed);
    SqlProxyWebSocket::setReverseModeAllowed(allowReverse);
    ProxyServer server;
    RawClient raw;
    QVERIFY(raw.connectTo(server.port));
    raw.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
             + headers + "\r\n");
    QVERIFY(QTest::qWaitFor([&] { return raw.pump().contains("\r\n\r\n"); }, 5000));
    // The 4 keeps the blank line that ends the header block; anything after it is cut off.
    const QHttpResponseHeader answer(QString::fromLatin1(raw.raw.left(raw.raw.indexOf("\r\n\r\n") + 4)));
    QCOMPARE(answer.statusCode(), status);
    const SqlProxyWebSocket *ws = server.sockets.first();
    if (status == 101) {
        QCOMPARE(answer.value(QStringLiteral("Sec-WebSocket-Protocol")), protocol());
        QCOMPARE(answer.value(QStringLiteral("QUVZARNSqlProxy-Challenge")), ws->passwordChallenge());
        // A fresh challenge is 40 lower-case hex digits, the length of 20 bytes; a refused upgrade
        // must not have one at all.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{40}$")).match(ws->passwordChallenge()).hasMatch());
    } else {
        QVERIFY(ws->passwordChallenge().isEmpty());
    }
    QCOMPARE(answer.hasKey(QStringLiteral("QUVZARNSqlProxyFeatures")), reverseEchoed);
    QCOMPARE(ws->reverseEnabled(), reverseEchoed);
}

// The same text is encrypted once without a key file and once with an installed one. With the file
// in force only the second proof may open a connection.
void tst_SqlProxyWebSocket::keyFileProofOnly()
{
    QTemporaryDir dir;
    const QString keyFile = dir.filePath(QStringLiteral("quvcrypt.key"));
    // Names a file that does not exist in the new directory, so the first proof is made without a
    // key file.
    QUVSymetricCrypt::setKeyFile(dir.filePath(QStringLiteral("none")));
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    const QByteArray builtIn = proof(now + "2.0");
    QVERIFY(QUVSymetricCrypt::installKeyFile(keyFile));
    QUVSymetricCrypt::setKeyFile(keyFile);
    const QByteArray installed = proof(now + "2.0");
    for (const auto &row : {qMakePair(builtIn, 403), qMakePair(installed, 101)}) {
        ProxyServer server;
        RawClient raw;
        QVERIFY(raw.connectTo(server.port));
        raw.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: "
                 + protocol().toLatin1() + "\r\nQUVZARNSqlProxy: " + row.first + "\r\n\r\n");
        QVERIFY(QTest::qWaitFor([&] { return raw.pump().contains("\r\n\r\n"); }, 5000));
        QCOMPARE(QHttpResponseHeader(QString::fromLatin1(raw.raw.left(raw.raw.indexOf("\r\n\r\n") + 4))).statusCode(), row.second);
    }
    // The setting is process-wide and the directory disappears with this test, so the path must
    // not stay set for the tests that follow.
    QUVSymetricCrypt::setKeyFile(QString());
}

void tst_SqlProxyWebSocket::reverseRelay()
{
    ProxyServer server;
    Client client(server.port);
    QVERIFY(client.waitOpen());
    // The 7 is a number chosen by the client and comes back in the answer, which lets it match
    // answers to requests.
    client.send('g', 0, 7);
    const Frame bound = client.next('s');
    QCOMPARE(bound.socketId, quint16(7));
    QVERIFY(bound.port > SqlProxyWebSocket::FirstSearchPort);
    // The search should give 51001 if it can. The check is left out only when the search gave
    // another port and 51001 is not free, that is, when something else holds it.
    if (QuvTest::isPortFree(51001) || bound.port == 51001)
        QCOMPARE(bound.port, quint16(51001));
    SqlProxyWebSocket *ws = server.sockets.first();

    // An outside connection's bytes come as "f", its end as "q".
    QTcpSocket outside;
    outside.connectToHost(QHostAddress::LocalHost, bound.port);
    QVERIFY(outside.waitForConnected(5000));
    outside.write("hello");
    const Frame in = client.next('f');
    QCOMPARE(in.data, QByteArray("hello"));
    QCOMPARE(in.port, bound.port);
    // Ids count up from 1 within the WebSocket and are not reused here: the later connections get
    // 2 and 3 although the first has gone.
    QCOMPARE(in.socketId, quint16(1));
    // The port is 0 here: the socket id alone selects the outside connection.
    client.send('f', 0, in.socketId, "back");
    QByteArray back;
    // The macro evaluates its condition repeatedly, so the bytes are collected in back; a plain
    // readAll() would lose those read by an earlier try.
    QTRY_VERIFY((back += outside.readAll()) == "back");
    outside.disconnectFromHost();
    QCOMPARE(client.next('q').socketId, quint16(1));
    QCOMPARE(ws->reverseSocketCount(), 0);

    // "q" from the client closes that socket.
    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, bound.port);
    QVERIFY(second.waitForConnected(5000));
    second.write("x");
    const Frame secondIn = client.next('f');
    QCOMPARE(secondIn.socketId, quint16(2));
    client.send('q', 0, secondIn.socketId);
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QAbstractSocket::UnconnectedState, 5000);
    // Its own disconnection tells the client, as for any other end.
    QCOMPARE(client.next('q').socketId, quint16(2));

    // "d" stops forwarding; disconnections still tell the client.
    QTcpSocket third;
    third.connectToHost(QHostAddress::LocalHost, bound.port);
    QVERIFY(third.waitForConnected(5000));
    // Waits until the server has taken the connection in, as no data has been sent that would show
    // it, and "d" is to meet an open socket.
    QTRY_COMPARE(ws->reverseSocketCount(), 1);
    client.send('d', 0, 3);
    QCOMPARE(client.next('d').port, quint16(0));
    third.write("dropped");
    third.flush();
    third.disconnectFromHost();
    const Frame gone = client.next('q');
    QCOMPARE(gone.socketId, quint16(3));
    // Messages of one WebSocket keep their order, so a forwarded "dropped" would have arrived
    // before the "q" just taken.
    QVERIFY(client.frames.isEmpty());
}

void tst_SqlProxyWebSocket::portCommands()
{
    ProxyServer server;
    Client client(server.port);
    QVERIFY(client.waitOpen());
    // Three neighbouring ports, since the search further down has to land on base + 2: with base
    // 40000, "s" binds 40000 and "g" then gives 40002. Zero means that no such run was found.
    const int base = QuvTest::freePortRun(40000, 3, 20000, 60000);
    QVERIFY(base);
    client.send('s', quint16(base), 1);
    QCOMPARE(client.next('s').port, quint16(base));
    QTcpSocket kept;
    kept.connectToHost(QHostAddress::LocalHost, quint16(base));
    QVERIFY(kept.waitForConnected(5000));
    QTRY_COMPARE(server.sockets.first()->reverseSocketCount(), 1);
    // The current port again: no rebinding, the open reverse socket stays.
    client.send('s', quint16(base), 2);
    QCOMPARE(client.next('s').port, quint16(base));
    // Rebinding would have dropped the outside connection; the unchanged count shows that it was
    // kept.
    QCOMPARE(server.sockets.first()->reverseSocketCount(), 1);
    // A search from a set port starts two above it.
    client.send('g', 0, 3);
    QCOMPARE(client.next('s').port, quint16(base + 2));
    QCOMPARE(SqlProxyWebSocket::lastReversePort(), quint16(base + 2));
    // A busy port.
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::AnyIPv4, 0));
    client.send('s', holder.serverPort(), 4);
    const Frame refused = client.next('e');
    QCOMPARE(refused.port, quint16(0));
    // The failed request also gives up the port held before, base + 2, instead of falling back to
    // it.
    QCOMPARE(server.sockets.first()->reversePort(), quint16(0));
    // Answered even though no port is bound at this point.
    client.send('m', 0, 5);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(QString::fromLatin1(client.next('m').data)).hasMatch());
}

void tst_SqlProxyWebSocket::failedSearchResetsTheStart_data()
{
    QTest::addColumn<bool>("fromTheTop");
    // The search from a set port starts one above it: past the range, so it fails at once.
    QTest::newRow("s 65534, then g") << true;
    QTest::newRow("nothing free in the range") << false;
}

void tst_SqlProxyWebSocket::failedSearchResetsTheStart()
{
    QFETCH(bool, fromTheTop);
    QTcpServer holder;
    ProxyServer server;
    Client client(server.port);
    QVERIFY(client.waitOpen());
    if (fromTheTop) {
        QVERIFY2(QuvTest::isPortFree(65534), "port 65534 is held by another program");
        client.send('s', 65534, 1);
        QCOMPARE(client.next('s').port, quint16(65534));
        // As an earlier search of another connection may have left it.
        SqlProxyWebSocket::setLastReversePort(60000);
    } else {
        QVERIFY(holder.listen(QHostAddress::AnyIPv4, 0));
        const quint16 busy = holder.serverPort();
        // Narrows the range to the one port held above, so the search has nothing left to try.
        SqlProxyWebSocket::setReversePortRange(busy, busy);
        SqlProxyWebSocket::setLastReversePort(busy);
    }
    client.send('g', 0, 2);
    QCOMPARE(client.next('e').port, quint16(0));
    QCOMPARE(server.sockets.first()->reversePort(), quint16(0));
    // Later searches start from the first search port again, not from a value where every
    // search fails at once.
    QCOMPARE(SqlProxyWebSocket::lastReversePort(), SqlProxyWebSocket::FirstSearchPort);
    if (!fromTheTop) {
        // Ports outside the range are never bound, whatever the client asks.
        const quint16 busy = holder.serverPort();
        // A neighbour just outside the one-port range: 40000 would give 40001, while 65534 gives
        // 65533 so as not to go past the usual upper end.
        client.send('s', quint16(busy == 65534 ? busy - 1 : busy + 1), 3);
        QCOMPARE(client.next('e').port, quint16(0));
        // Widened again for the second connection below, which would otherwise find only the busy
        // port.
        SqlProxyWebSocket::setReversePortRange(16383, 65534);
    }
    // Another connection of the same process finds a port.
    Client other(server.port);
    QVERIFY(other.waitOpen());
    other.send('g', 0, 4);
    const quint16 found = other.next('s').port;
    QVERIFY(found != 0);
    QCOMPARE(server.sockets.last()->reversePort(), found);
    // The search start is shared, so it now stands at the port found for this connection.
    QCOMPARE(SqlProxyWebSocket::lastReversePort(), found);
}

void tst_SqlProxyWebSocket::boundedReverseSockets()
{
    SqlProxyWebSocket::setMaxReverseSockets(2);
    ProxyServer server;
    Client client(server.port);
    QVERIFY(client.waitOpen());
    client.send('g', 0, 1);
    const quint16 port = client.next('s').port;
    QVERIFY(port);
    QList<QTcpSocket *> outside;
    for (int i = 0; i < 3; ++i) {
        // The parent frees the sockets if a failed check leaves the function before qDeleteAll().
        outside.append(new QTcpSocket(this));
        outside.last()->connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(outside.last()->waitForConnected(5000));
    }
    // The system completes the third connection before the server can judge it, so connecting
    // succeeds and the limit shows only as a disconnection afterwards.
    QTRY_COMPARE_WITH_TIMEOUT(outside.at(2)->state(), QAbstractSocket::UnconnectedState, 5000);
    QCOMPARE(server.sockets.first()->reverseSocketCount(), 2);
    // The limit turns the newcomer away and does not displace a connection that is already open.
    QCOMPARE(outside.at(0)->state(), QAbstractSocket::ConnectedState);
    qDeleteAll(outside);
}

void tst_SqlProxyWebSocket::notReverseFramesGoToTheOrdinaryDelivery()
{
    ProxyServer server;
    Client plain(server.port, false);
    Client reverse(server.port, true);
    QVERIFY(plain.waitOpen());
    QVERIFY(reverse.waitOpen());
    // Without the feature a reverse frame is an ordinary message.
    plain.send('m');
    // One byte short of a whole frame header.
    reverse.ws.sendBinaryMessage(SqlProxyWebSocket::reversePrefix() + "f\x00\x00\x00");
    reverse.ws.sendBinaryMessage(QByteArray("{\"request\":\"connectionData\"}"));
    // Only the number is compared: the messages come over two connections, whose order relative to
    // each other is not fixed.
    QTRY_COMPARE(server.ordinary.size(), 3);
    QVERIFY(plain.frames.isEmpty());
    QVERIFY(reverse.frames.isEmpty());
}

QTEST_MAIN(tst_SqlProxyWebSocket)
#include "tst_sqlproxywebsocket.moc"
