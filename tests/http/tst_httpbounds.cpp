// What one client can hold of a server: the time of its header, body and TLS handshake, the
// bodies it pipelines, the bytes it sends beyond the bounds. Each row checks the client's own
// outcome, that another client is served meanwhile, and that the bodies the server holds stay
// within its budget and are all given back.
#include "httpserver.h"
#include "rawclient.h"
#include "testpki.h"

#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

constexpr int RequestTimeout = 300;
constexpr int MinBodyRate = 200;
constexpr qint64 MaxBody = 4000;
constexpr qint64 MaxHeldBodies = 10000;

// A server with a plain and a TLS listener whose handler answers "/fast" at once and holds
// every other request until told.
struct BoundedServer
{
    BoundedServer()
        : ca(authority())
        , leaf(identity())
    {
        HttpLimits limits;
        limits.maxBody = MaxBody;
        limits.maxHeldBodies = MaxHeldBodies;
        limits.maxHeaderBlock = 2048;
        server.setLimits(limits);
        server.setRequestTimeout(RequestTimeout);
        server.setMinBodyRate(MinBodyRate);
        // Far beyond what a row waits: a connection ended in a row was ended by its deadline.
        server.setIdleTimeout(20000);
        server.setServerCertificate(QSslCertificate(leaf.certPem, QSsl::Pem));
        server.setServerPrivateKey(QSslKey(leaf.keyPem, QSsl::Rsa, QSsl::Pem));
        server.setPeerVerifyMode(QSslSocket::VerifyNone);
        QObject::connect(&server, &HttpServer::newRequest, &server,
                         [this](const QHttpRequestHeader &header, const QByteArray &body, const QString &id) {
                             if (header.path() == QLatin1String("/fast"))
                                 answer(id, body);
                             else
                                 held.append(id);
                         });
        ok = server.listen(QHostAddress::LocalHost, 0, HttpServer::ModePlain)
            && server.listen(QHostAddress::LocalHost, 0, HttpServer::ModeTls);
    }
    // Made once: a key pair takes its time.
    static const TestPki::Identity &authority()
    {
        static const TestPki::Identity ca = TestPki::makeCa("Test Root");
        return ca;
    }
    static const TestPki::Identity &identity()
    {
        static const TestPki::Identity leaf = TestPki::issue(authority(), "localhost", 2);
        return leaf;
    }
    quint16 port(HttpServer::Mode mode) const { return server.serverPort(QHostAddress::LocalHost, mode); }
    void answer(const QString &id, const QByteArray &body)
    {
        server.sendResponse(QHttpResponseHeader(200, QStringLiteral("OK")), QByteArray::number(body.size()), id);
    }
    void answerHeld()
    {
        for (const QString &id : std::exchange(held, {}))
            answer(id, QByteArray());
    }
    // Another client gets its answer while the row's client is at work.
    bool servesOthers()
    {
        RawClient other;
        if (!other.connectTo(port(HttpServer::ModePlain)))
            return false;
        other.send("GET /fast HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return other.waitResponses(1) && other.headers.at(0).statusCode() == 200;
    }

    TestPki::Identity ca;
    TestPki::Identity leaf;
    HttpServer server;
    QStringList held;
    bool ok = false;
};

// The first bytes of a ClientHello of TLS 1.2 with one suite, enough to keep a server waiting
// for the rest.
QByteArray halfHello()
{
    return QByteArray::fromHex("160301002f0100002b0303") + QByteArray(16, 'r');
}

// A whole ClientHello offering only the version given (0x0301 TLS 1.0, 0x0302 TLS 1.1) and no
// extension, so no later version either.
QByteArray helloOfVersion(quint8 minor)
{
    QByteArray hello = QByteArray::fromHex("160301002f0100002b03");
    hello.append(char(minor));
    hello.append(QByteArray(32, 'r'));
    hello.append(QByteArray::fromHex("000004002f0035" "0100"));
    return hello;
}

} // namespace

class tst_HttpBounds : public QObject
{
    Q_OBJECT
private slots:
    void oneClientHoldsLittle_data();
    void oneClientHoldsLittle();
    void refusedHandshakeSendsAlert_data();
    void refusedHandshakeSendsAlert();
    void oldestTlsVersion_data();
    void oldestTlsVersion();
    void peerOfTlsConnectionsAskedWhileTheyEnd();
};

enum ClientKind { SlowHeader, TrickledBody, SilentHandshake, HalfHello, PipelinedBodies, TooLargeBody, TooLargeHeader };
Q_DECLARE_METATYPE(ClientKind)

void tst_HttpBounds::oneClientHoldsLittle_data()
{
    QTest::addColumn<ClientKind>("kind");
    // The status the client is answered with before the server ends its connection; 0 for an
    // end without an answer.
    QTest::addColumn<int>("status");
    QTest::newRow("header sent slowly") << SlowHeader << 408;
    QTest::newRow("body trickled within its pauses") << TrickledBody << 408;
    QTest::newRow("TLS connection that says nothing") << SilentHandshake << 0;
    QTest::newRow("half a TLS hello") << HalfHello << 0;
    QTest::newRow("pipelined bodies beyond the budget") << PipelinedBodies << 503;
    QTest::newRow("body beyond its bound") << TooLargeBody << 413;
    QTest::newRow("header beyond its bound") << TooLargeHeader << 431;
}

void tst_HttpBounds::oneClientHoldsLittle()
{
    QFETCH(ClientKind, kind);
    QFETCH(int, status);
    BoundedServer s;
    QVERIFY(s.ok);
    const bool tls = kind == SilentHandshake || kind == HalfHello;
    RawClient client;
    QVERIFY(client.connectTo(s.port(tls ? HttpServer::ModeTls : HttpServer::ModePlain)));
    QTimer trickle;
    qint64 mostHeld = 0;
    const QByteArray post = "POST /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ";
    switch (kind) {
    case SlowHeader:
        client.send("GET /fast HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        break;
    case TrickledBody:
        // A byte well within every pause the server allows, far below its rate.
        client.send(post + "1000\r\n\r\n");
        connect(&trickle, &QTimer::timeout, &trickle, [&client] { client.send("x"); });
        trickle.start(RequestTimeout / 8);
        break;
    case SilentHandshake:
        break;
    case HalfHello:
        client.send(halfHello());
        break;
    case PipelinedBodies: {
        // Three fit the budget; the fourth, announced whole, cannot while they are unanswered.
        QByteArray requests;
        for (int i = 0; i < 4; ++i)
            requests += post + "3000\r\n\r\n" + QByteArray(3000, 'b');
        client.send(requests);
        QVERIFY(QTest::qWaitFor([&] {
            mostHeld = qMax(mostHeld, s.server.heldBodyBytes());
            return s.held.size() >= 3;
        }));
        break;
    }
    case TooLargeBody:
        client.send(post + QByteArray::number(MaxBody + 1) + "\r\n\r\n");
        break;
    case TooLargeHeader:
        client.send("GET /fast HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + QByteArray(3000, 'h') + "\r\n\r\n");
        break;
    }
    QVERIFY(s.servesOthers());
    if (kind == PipelinedBodies) {
        // Bodies handed on and not answered are held all the same.
        QCOMPARE(s.server.heldBodyBytes(), qint64(9000));
        s.answerHeld();
    }
    QVERIFY(QTest::qWaitFor([&] {
        mostHeld = qMax(mostHeld, s.server.heldBodyBytes());
        client.pump();
        return client.socket->state() == QAbstractSocket::UnconnectedState;
    }, 5000));
    trickle.stop();
    QVERIFY(mostHeld <= MaxHeldBodies);
    if (status == 0) {
        QCOMPARE(client.raw, QByteArray());
    } else {
        QVERIFY2(!client.headers.isEmpty(), client.raw.constData());
        QCOMPARE(client.headers.last().statusCode(), status);
        QCOMPARE(client.headers.size(), kind == PipelinedBodies ? 4 : 1);
    }
    QTRY_COMPARE(s.server.heldBodyBytes(), qint64(0));
    QVERIFY(s.servesOthers());
}

void tst_HttpBounds::refusedHandshakeSendsAlert_data()
{
    QTest::addColumn<QByteArray>("hello");
    QTest::newRow("TLS 1.0 only") << helloOfVersion(1);
    QTest::newRow("TLS 1.1 only") << helloOfVersion(2);
    // A hello whose length says one byte and whose body is none of a hello's fields.
    QTest::newRow("malformed hello") << QByteArray::fromHex("160301000501000001ff");
}

// The peer learns why it was refused: an alert record (fatal) comes before the close.
void tst_HttpBounds::refusedHandshakeSendsAlert()
{
    QFETCH(QByteArray, hello);
    BoundedServer s;
    QVERIFY(s.ok);
    RawClient client;
    QVERIFY(client.connectTo(s.port(HttpServer::ModeTls)));
    client.send(hello);
    QVERIFY(client.waitClosed());
    const QByteArray &raw = client.raw;
    QVERIFY2(raw.size() >= 7, raw.toHex().constData());
    QCOMPARE(quint8(raw.at(0)), quint8(0x15)); // alert record
    QCOMPARE(quint8(raw.at(5)), quint8(2));    // fatal
}

void tst_HttpBounds::oldestTlsVersion_data()
{
    QTest::addColumn<int>("floor");  // QSsl::SslProtocol; -1 for the server's default
    QTest::addColumn<int>("client"); // the one version the client speaks
    QTest::addColumn<bool>("accepted");
    QTest::newRow("default takes 1.2") << -1 << int(QSsl::TlsV1_2) << true;
    QTest::newRow("default takes 1.3") << -1 << int(QSsl::TlsV1_3) << true;
    QTest::newRow("floor 1.3 refuses 1.2") << int(QSsl::TlsV1_3OrLater) << int(QSsl::TlsV1_2) << false;
}

void tst_HttpBounds::oldestTlsVersion()
{
    QFETCH(int, floor);
    QFETCH(int, client);
    QFETCH(bool, accepted);
    BoundedServer s;
    if (floor >= 0)
        s.server.setMinimumTlsVersion(QSsl::SslProtocol(floor));
    QVERIFY(s.ok);
    auto *ssl = new QSslSocket;
    RawClient tls(ssl);
    QSslConfiguration config = ssl->sslConfiguration();
    config.setProtocol(QSsl::SslProtocol(client));
    config.setCaCertificates({QSslCertificate(s.ca.certPem, QSsl::Pem)});
    ssl->setSslConfiguration(config);
    ssl->connectToHostEncrypted(QStringLiteral("localhost"), s.port(HttpServer::ModeTls));
    QVERIFY(QTest::qWaitFor([ssl] { return ssl->isEncrypted() || ssl->state() == QAbstractSocket::UnconnectedState; }, 5000));
    QCOMPARE(ssl->isEncrypted(), accepted);
    if (!accepted)
        return;
    tls.send("GET /fast HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(tls.waitResponses(1));
    QCOMPARE(tls.headers.at(0).statusCode(), 200);
}

// Another thread asks about TLS connections while their own threads end them: what it is told
// was taken when each was opened, so it reads nothing that those threads change or free.
void tst_HttpBounds::peerOfTlsConnectionsAskedWhileTheyEnd()
{
    BoundedServer s;
    s.server.setThreadCount(4);
    QVERIFY(s.ok);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 12; ++i) {
        clients.emplace_back(new RawClient(new QSslSocket));
        QVERIFY(clients.back()->connectTls(s.port(HttpServer::ModeTls), {QSslCertificate(s.ca.certPem, QSsl::Pem)}));
        clients.back()->send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    QTRY_COMPARE(s.held.size(), 12);
    const QStringList ids = s.held;
    for (const QString &id : ids) {
        QVERIFY(s.server.isSslConnection(id));
        QCOMPARE(s.server.peerAddress(id), QStringLiteral("127.0.0.1"));
    }
    for (auto &client : clients)
        client->socket->abort();
    QStringList wrong;
    QVERIFY(QTest::qWaitFor([&] {
        for (const QString &id : ids) {
            const QString peer = s.server.peerAddress(id);
            if (!peer.isEmpty() && peer != QLatin1String("127.0.0.1"))
                wrong << peer;
        }
        return s.server.socketIds().isEmpty();
    }, 5000));
    QCOMPARE(wrong, QStringList());
    for (const QString &id : ids) {
        QVERIFY(!s.server.isSslConnection(id));
        QCOMPARE(s.server.peerAddress(id), QString());
    }
}

QTEST_MAIN(tst_HttpBounds)
#include "tst_httpbounds.moc"
