// Upgrades through the gateway's router over real connections: browser sessions handed to the
// fake worker, waiting, refused when the pool is full or the system discards them; the SQL-proxy
// branch with its per-session limits; and what an upgrade request says about its session.
#include "../http/rawclient.h"
#include "bsonwrapper.h"
#include "freeports.h"
#include "logcapture.h"
#include "mobileproxyserver.h"
#include "mobilewebsocket.h"
#include "mobilewebsocketrequesthandler.h"
#include "productdomain.h"
#include "proxyserverevent.h"
#include "proxyserverprocess.h"
#include "quvsqlproxysettings.h"
#include "quvsymetriccrypt.h"
#include "sqlproxychannel.h"
#include "testsupport.h"
#include "websocketframe.h"

#include <QJsonDocument>
#include <QCryptographicHash>
#include <QJsonObject>
#include <QTcpSocket>
#include <QWebSocket>
#include <QtTest>

namespace {

// A whole gateway on the test's own thread, listening on a free port. Because it shares the
// thread, a test must wait with the event loop running; a blocking wait would stop the gateway as
// well.
struct Gateway
{
    // The argument is a set of bits, one for each function of the gateway; 15 sets the lowest
    // four. A test switches a function off by clearing its bit.
    explicit Gateway(int functions = 15)
        : server(nullptr, functions)
    {
        server.setProgram(QuvTest::binaryDir() + QStringLiteral("/tests/support/fakes/bin/quvmobile"), {},
                          QStringLiteral("-messagesocket"));
        // No worker is started ahead of a test. Those that need one set a size of their own first
        // and then fill the pool or let an arriving socket start it.
        server.setInitialPoolSize(0);
        server.setWorkerShutdownIntervals(60000, 1000);
        handler = qobject_cast<MobileWebSocketRequestHandler *>(server.handler(QStringLiteral("websocket")));
        // Listening comes last, when program and pool size are set, so no connection meets a
        // gateway that is half set up. The port stays 0 when none could be opened.
        port = QuvTest::listenOnFreePort([this](int candidate) { return server.startListen(candidate, QHostAddress::LocalHost, false); });
    }
    int readyWorkers()
    {
        int ready = 0;
        // Returning true keeps the walk over the processes going. The ready flag is added as 0 or
        // 1.
        server.forEachProcess([&ready](ProxyServerProcess *p) {
            ready += p->isReady();
            return true;
        });
        return ready;
    }
    MobileProxyServer server;
    // Borrowed from the server, which hands out its own handler; it must not be used after the
    // server is gone.
    MobileWebSocketRequestHandler *handler = nullptr;
    quint16 port = 0;
};

// A browser session as the gateway sees it. It collects what arrives in the order of arrival, and
// the wait functions give false when their time is up, so they belong inside a QVERIFY. The signal
// handlers hold this object's address, so it has to stay where it was created.
struct Browser
{
    // The query is appended right behind the slash and brings its own question mark. The signals
    // are connected before the socket is opened, so the first frame cannot be missed. The
    // subprotocol is what leads the upgrade to the branch for browser sessions.
    explicit Browser(quint16 port, const QString &query = QString())
    {
        QObject::connect(&ws, &QWebSocket::textMessageReceived, [this](const QString &m) { frames.append({m.toUtf8(), false}); });
        QObject::connect(&ws, &QWebSocket::binaryMessageReceived, [this](const QByteArray &m) { frames.append({m, true}); });
        QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/%2").arg(port).arg(query)));
        request.setRawHeader("Sec-WebSocket-Protocol", MobileWebSocket::mobileProtocol().toLatin1());
        ws.open(request);
    }
    bool waitOpen() { return QTest::qWaitFor([this] { return ws.state() == QAbstractSocket::ConnectedState; }, 10000); }
    // Satisfied by n frames or more; what came before the call counts too.
    bool waitFrames(int n) { return QTest::qWaitFor([this, n] { return frames.size() >= n; }, 15000); }
    bool waitClosed() { return QTest::qWaitFor([this] { return ws.state() == QAbstractSocket::UnconnectedState; }, 10000); }
    // The worker's greeting names the socket it got ("SocketHost").
    bool greeted() const
    {
        for (const auto &frame : frames) {
            // Binary frames are skipped, since the gateway's own events come that way. Text that
            // is no JSON gives an empty object and simply does not match.
            if (!frame.second && QJsonDocument::fromJson(frame.first).object().value(QStringLiteral("Action")).toString() == QLatin1String("SocketHost"))
                return true;
        }
        return false;
    }
    // Unpacks a binary frame, whose content sits in a map under "value". The index must exist, so
    // call waitFrames first.
    QVariantMap event(int i) const { return BSonWrapper::parse(frames.at(i).first).toMap().value(QStringLiteral("value")).toMap(); }
    QWebSocket ws;
    // The payload of each frame with true for a binary one and false for text.
    QList<QPair<QByteArray, bool>> frames;
};

// Builds the raw bytes of an upgrade with a well-formed version and key. Each line in extra must
// end in CRLF; the CRLF added last is the blank line that closes the head, also when extra is
// empty.
QByteArray upgrade(const QByteArray &target, const QByteArray &extra)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + extra + "\r\n";
}

const QString ProxyPassword = QStringLiteral("router-pw-5");

// An SQL-proxy client written out by hand: the upgrade with its proof, then one set-up message;
// the proxy's reply to it, or an empty map when none came. It waits with the event loop running,
// since the gateway lives on this thread.
QVariantMap sqlProxySetup(QTcpSocket &socket, quint16 port, const QString &password, const QString &sessionId)
{
    auto waitForBytes = [&socket](int msecs) { return QTest::qWaitFor([&socket] { return socket.bytesAvailable() > 0; }, msecs); };
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!QTest::qWaitFor([&socket] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000))
        return {};
    // The proof is the current UTC time followed by "2.0", enciphered and sent as hex in a header
    // of its own. It is made anew for every connection.
    const QString proof = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) + QStringLiteral("2.0");
    socket.write(upgrade("/", "Sec-WebSocket-Protocol: sqlproxy." + QuvProductDomain().toLatin1() + "\r\nQUVZARNSqlProxy: "
                                  + QUVSymetricCrypt::encrypt(proof.toUtf8()).toHex() + "\r\n"));
    QByteArray head;
    // The head is read byte by byte so that reading stops exactly at the blank line. Frame bytes
    // that arrived together with it stay in the socket for the frame reader further down.
    while (!head.contains("\r\n\r\n")) {
        if (!socket.bytesAvailable() && !waitForBytes(10000))
            return {};
        head += socket.read(1);
    }
    const QHttpResponseHeader answer(QString::fromLatin1(head));
    // A refused upgrade is reported as its status under "upgrade", so a caller can tell it from an
    // empty map, which means that no answer came in time.
    if (answer.statusCode() != 101)
        return {{QStringLiteral("upgrade"), answer.statusCode()}};
    const QString challenge = answer.value(QStringLiteral("QUVZARNSqlProxy-Challenge"));
    // The password itself is not sent, only the hex SHA-256 of the password followed by the
    // challenge from the upgrade answer. The same password therefore gives a different value for
    // each challenge.
    QVariantMap setup{{QStringLiteral("connection"), QStringLiteral("__MAIN__")},
                      {QStringLiteral("database"), QStringLiteral("postgres")},
                      {QStringLiteral("type"), QStringLiteral("postgresql")},
                      {QStringLiteral("proxypassword"),
                       QString::fromLatin1(QCryptographicHash::hash((password + challenge).toUtf8(), QCryptographicHash::Sha256).toHex())}};
    // The key is left out altogether when there is no session, which is how the test below plays
    // an older client.
    if (!sessionId.isEmpty())
        setup.insert(QStringLiteral("sessionId"), sessionId);
    socket.write(SqlProxyChannel::clientFrame(QJsonDocument::fromVariant(setup).toJson(QJsonDocument::Compact)));
    WebSocketFrameReader reader(false, 1 << 20);
    // A frame can arrive in pieces. The reader keeps what it was fed, so the loop goes on until
    // one whole message is there or the bytes turn out not to be a valid frame, which gives an
    // empty map.
    while (!reader.hasItem() && !reader.hasError()) {
        if (!socket.bytesAvailable() && !waitForBytes(15000))
            return {};
        const QByteArray bytes = socket.readAll();
        reader.feed(bytes.constData(), bytes.size());
    }
    return reader.hasItem() ? QJsonDocument::fromJson(reader.takeItem().payload).toVariant().toMap() : QVariantMap();
}

} // namespace

// The first tests call static functions or a handler without a connection, the middle ones send
// real upgrades through a Gateway, and the last two count sessions directly on a handler. Every
// test builds what it needs itself, so their order does not matter.
class tst_MobileWebSocketRequestHandler : public QObject
{
    Q_OBJECT
private slots:
    void takesUpgradesOnly_data();
    void takesUpgradesOnly();
    void readUpgrade_data();
    void readUpgrade();
    void clientAddress_data();
    void clientAddress();
    void proxySocketIdsDiffer();
    void browserReachesAWorker();
    void socketWaitsForTheNextReadyWorker();
    void fixedKeyWithoutWorkerIsRefused();
    void fullPoolRefusesWithAnEvent();
    void discardTellsEveryWaitingBrowser();
    void waitingBrowserThatLeavesGivesUpItsPlace();
    void sqlProxySwitchedOff();
    void refusedHandshakesAreAnswered_data();
    void refusedHandshakesAreAnswered();
    void sqlProxyThroughTheRouter();
    void sessionLimits();
    void limitsOffCountNothing();
};

// Method and upgrade value match in any case, as "get" and "WebSocket" show, and Connection is
// read as a list in which Upgrade is one entry among others. A POST is turned down even when both
// headers fit.
void tst_MobileWebSocketRequestHandler::takesUpgradesOnly_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("connection");
    QTest::addColumn<QByteArray>("upgradeValue");
    QTest::addColumn<bool>("taken");
    QTest::newRow("GET") << QByteArray("GET") << QByteArray("keep-alive, Upgrade") << QByteArray("websocket") << true;
    QTest::newRow("get") << QByteArray("get") << QByteArray("Upgrade") << QByteArray("WebSocket") << true;
    QTest::newRow("POST") << QByteArray("POST") << QByteArray("Upgrade") << QByteArray("websocket") << false;
    QTest::newRow("no Upgrade in Connection") << QByteArray("GET") << QByteArray("keep-alive") << QByteArray("websocket") << false;
    QTest::newRow("Upgrade to something else") << QByteArray("GET") << QByteArray("Upgrade") << QByteArray("h2c") << false;
}

void tst_MobileWebSocketRequestHandler::takesUpgradesOnly()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, connection);
    QFETCH(QByteArray, upgradeValue);
    QFETCH(bool, taken);
    MobileProxyServer server(nullptr, 15);
    MobileWebSocketRequestHandler handler(&server, &server);
    const QHttpRequestHeader header(QString::fromLatin1(method + " / HTTP/1.1\r\nHost: h\r\nConnection: " + connection
                                                        + "\r\nUpgrade: " + upgradeValue + "\r\n\r\n"));
    QCOMPARE(handler.canHandleRequest(header, MobileRequestPath(QStringLiteral("/"), &server)), taken);
}

void tst_MobileWebSocketRequestHandler::readUpgrade_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("cookie");
    QTest::addColumn<QString>("sessionId");
    QTest::addColumn<QString>("pin");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("fixed");
    QTest::addColumn<QString>("locale");
    // A signature token is JSON in Base64, with the pin under p and the session under s. The '_'
    // stands in for '=', which parts names from values in a query.
    const QByteArray token = QByteArray(R"({"p":"PIN9","s":"S-tok"})").toBase64().replace('=', '_');
    const QByteArray tokenWithoutSession = QByteArray(R"({"p":"PIN9"})").toBase64().replace('=', '_');
    QTest::newRow("query") << QByteArray("/?sessionId=S1&key=K1&fixed=true&signaturePin=P1") << QByteArray()
                           << "S1" << "P1" << "K1" << true << "";
    // Only the exact word "true" makes the key fixed; the key itself is read all the same.
    QTest::newRow("TRUE is not fixed") << QByteArray("/?key=K1&fixed=TRUE") << QByteArray() << "" << "" << "K1" << false << "";
    // Once the query names a session, the cookies are not consulted, so their locale is not taken
    // either.
    QTest::newRow("query session wins, no locale then") << QByteArray("/?sessionId=S1") << QByteArray("session_id=C1; locale=de")
                                                        << "S1" << "" << "" << false << "";
    QTest::newRow("cookies, a later one wins") << QByteArray("/") << QByteArray("session_id=C1; locale=de; session_id=C2")
                                               << "C2" << "" << "" << false << "de";
    // The length is given explicitly because the constructor would otherwise end the array at the
    // NUL, and there would be nothing behind it for the row to test.
    QTest::newRow("NUL cuts the cookie line") << QByteArray("/") << QByteArray("locale=sl; session_id=C1\0; session_id=C9", 38)
                                              << "C1" << "" << "" << false << "sl";
    // The token outranks the query for both values: P1 becomes PIN9 and S1 becomes S-tok.
    QTest::newRow("token replaces pin and session") << QByteArray("/?sessionId=S1&signaturePin=P1&signatureToken=" + token)
                                                    << QByteArray() << "S-tok" << "PIN9" << "" << false << "";
    // A token that names no session does not fall back to S1 from the query; the session ends up
    // empty.
    QTest::newRow("token without session empties it") << QByteArray("/?sessionId=S1&signatureToken=" + tokenWithoutSession)
                                                      << QByteArray() << "" << "PIN9" << "" << false << "";
}

void tst_MobileWebSocketRequestHandler::readUpgrade()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, cookie);
    QHttpRequestHeader header(QStringLiteral("GET"), QString::fromLatin1(target), 1, 1);
    // A row without a cookie leaves the header out instead of setting an empty one. The size is
    // passed along so that a NUL in the value survives the conversion.
    if (!cookie.isEmpty())
        header.setValue(QStringLiteral("Cookie"), QString::fromLatin1(cookie.constData(), cookie.size()));
    const MobileWebSocketRequestHandler::Upgrade u = MobileWebSocketRequestHandler::readUpgrade(header);
    QTEST(u.sessionId, "sessionId");
    QTEST(u.signaturePin, "pin");
    QTEST(u.key, "key");
    QTEST(u.fixed, "fixed");
    QTEST(u.locale, "locale");
}

// The forwarded address is used only when the peer is on the list of trusted proxies. Of several
// hops the last one counts, since that is the one the trusted proxy appended itself; whatever
// stands before it is just what the sender claimed. An entry that is no address falls back to the
// peer.
void tst_MobileWebSocketRequestHandler::clientAddress_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QByteArray>("forwarded");
    QTest::addColumn<QString>("client");
    QTest::newRow("no header") << "10.0.0.1" << QByteArray() << "10.0.0.1";
    QTest::newRow("from a trusted proxy") << "10.0.0.9" << QByteArray("192.0.2.7") << "192.0.2.7";
    QTest::newRow("from anyone else") << "10.0.0.1" << QByteArray("192.0.2.7") << "10.0.0.1";
    QTest::newRow("several hops: the one our proxy added") << "10.0.0.9" << QByteArray("192.0.2.7, 10.0.0.3") << "10.0.0.3";
    QTest::newRow("unreadable") << "10.0.0.9" << QByteArray("somewhere") << "10.0.0.9";
}

void tst_MobileWebSocketRequestHandler::clientAddress()
{
    QFETCH(QString, peer);
    QFETCH(QByteArray, forwarded);
    QFETCH(QString, client);
    QHttpRequestHeader header(QStringLiteral("GET"), QStringLiteral("/"), 1, 1);
    if (!forwarded.isEmpty())
        header.setValue(QStringLiteral("X-Forwarded-For"), QString::fromLatin1(forwarded));
    // Without the header the value is an empty string, which must leave the peer's address
    // standing. Comparing addresses instead of text keeps the spelling out of it.
    QCOMPARE(MobileProxyServer::clientAddress(QHostAddress(peer), header.value(QStringLiteral("X-Forwarded-For")),
                                              {QHostAddress(QStringLiteral("10.0.0.9"))}),
             QHostAddress(client));
}

void tst_MobileWebSocketRequestHandler::proxySocketIdsDiffer()
{
    const QDateTime now = QDateTime::currentDateTime();
    // Both ids use the same time and the same number and differ only in the last argument, as for
    // two sockets accepted in the same instant. If they came out equal, closing one connection
    // could free the place of the other.
    const QString a = MobileWebSocketRequestHandler::proxySocketId(now, 42, 0x1000);
    QCOMPARE(a.size(), 40);
    QVERIFY(a != MobileWebSocketRequestHandler::proxySocketId(now, 42, 0x1008));
}

void tst_MobileWebSocketRequestHandler::browserReachesAWorker()
{
    Gateway g;
    QVERIFY(g.port);
    // The size must be set before the pool is filled, because the gateway was built with a size of
    // 0.
    g.server.setInitialPoolSize(1);
    g.server.fillInitialProcessPool();
    QVERIFY(QTest::qWaitFor([&] { return g.readyWorkers() == 1; }, 15000));
    // The capture starts before the browser connects, so it covers the whole way from the upgrade
    // to the worker. The session id opens a user's session and must not show up in the log.
    QuvTest::LogCapture log;
    Browser b(g.port, QStringLiteral("?sessionId=secret-session-77"));
    QVERIFY(b.waitOpen());
    // An open socket shows only that the gateway accepted the upgrade. The greeting comes from the
    // worker and proves that the socket was handed over.
    QVERIFY(QTest::qWaitFor([&] { return b.greeted(); }, 15000));
    QVERIFY(!log.all().contains(QStringLiteral("secret-session-77")));
}

void tst_MobileWebSocketRequestHandler::socketWaitsForTheNextReadyWorker()
{
    Gateway g;
    // The pool is not filled here, so it is the arrival of the browser that gets the first worker
    // started. The maximum of 16 leaves room to grow; a full pool would refuse the socket instead
    // of letting it wait.
    g.server.setInitialPoolSize(1);
    g.server.setAdditionalPoolSize(1);
    g.server.setMaxPoolSize(16);
    // No worker yet: the socket waits, the pool starts workers, and the first ready one takes it.
    Browser b(g.port);
    QVERIFY(b.waitOpen());
    QVERIFY(QTest::qWaitFor([&] { return b.greeted(); }, 15000));
    // A socket that has been handed over must leave the waiting list, or the next ready worker
    // would be used up for it.
    QCOMPARE(g.handler->pendingCount(), 0);
}

void tst_MobileWebSocketRequestHandler::fixedKeyWithoutWorkerIsRefused()
{
    Gateway g;
    RawClient client;
    QVERIFY(client.connectTo(g.port));
    // A fixed key asks for the one worker with that key, so waiting for any other would be
    // pointless and the request is refused at once. The raw client is used because the refusal is
    // a plain HTTP answer whose status and headers are checked.
    client.send(upgrade("/?key=nobody&fixed=true", "Sec-WebSocket-Protocol: " + MobileWebSocket::mobileProtocol().toLatin1() + "\r\n"));
    QVERIFY(client.waitResponses(1, 10000));
    QCOMPARE(client.headers.first().statusCode(), 403);
    QCOMPARE(client.headers.first().value(QStringLiteral("Server")), QStringLiteral("MobileService"));
}

void tst_MobileWebSocketRequestHandler::fullPoolRefusesWithAnEvent()
{
    Gateway g;
    g.server.setInitialPoolSize(1);
    g.server.setMaxPoolSize(1);
    g.server.fillInitialProcessPool();
    QVERIFY(QTest::qWaitFor([&] { return g.readyWorkers() == 1; }, 15000));
    Browser first(g.port);
    // The first browser must have its worker before the second one connects; otherwise both could
    // compete for it and either might be refused.
    QVERIFY(QTest::qWaitFor([&] { return first.greeted(); }, 15000));
    // The only worker is taken; the pool may not grow.
    Browser second(g.port);
    // This refusal comes after the upgrade: the socket opens, gets one event and is then closed,
    // so the page has a reason it can show. The frame must be binary, because event reads it as
    // BSON.
    QVERIFY(second.waitFrames(1));
    QVERIFY(second.frames.first().second);
    QCOMPARE(second.event(0).value(QStringLiteral("event")).toString(), QStringLiteral("loginError"));
    QCOMPARE(second.event(0).value(QStringLiteral("message")).toString(),
             QStringLiteral("MAXIMUM_SESSIONS_REACHED_PLEASE_TRY_AGAIN_LATER_OR_CONTACT_YOUR_SYSTEM_ADMINISTRATOR"));
    QVERIFY(second.waitClosed());
    QCOMPARE(g.handler->pendingCount(), 0);
}

void tst_MobileWebSocketRequestHandler::discardTellsEveryWaitingBrowser()
{
    Gateway g;
    // Workers that never report ready: browsers wait.
    g.server.setProgram(g.server.program(), {QStringLiteral("-fakenoready")}, QStringLiteral("-messagesocket"));
    g.server.setInitialPoolSize(1);
    // With room for eight workers the pool is not full, so the browsers are kept waiting and not
    // refused as in the test above.
    g.server.setMaxPoolSize(8);
    Browser a(g.port), b(g.port);
    QVERIFY(a.waitOpen() && b.waitOpen());
    // The browser can see its socket open before the gateway has put it on the waiting list.
    // Discarding any earlier could miss one of the two.
    QVERIFY(QTest::qWaitFor([&] { return g.handler->pendingCount() == 2; }, 10000));
    g.handler->discardPendingConnections();
    for (Browser *browser : {&a, &b}) {
        QVERIFY(browser->waitFrames(1));
        // The text differs from the one for a full pool, so a user can tell the limit on sessions
        // from a system at its capacity.
        QCOMPARE(browser->event(0).value(QStringLiteral("message")).toString(),
                 QStringLiteral("MAXIMUM_SYSTEM_CAPACITY_REACHED_PLEASE_TRY_AGAIN_LATER_OR_CONTACT_YOUR_SYSTEM_ADMINISTRATOR"));
        QVERIFY(browser->waitClosed());
    }
    QCOMPARE(g.handler->pendingCount(), 0);
}

void tst_MobileWebSocketRequestHandler::waitingBrowserThatLeavesGivesUpItsPlace()
{
    Gateway g;
    g.server.setProgram(g.server.program(), {QStringLiteral("-fakenoready")}, QStringLiteral("-messagesocket"));
    g.server.setInitialPoolSize(1);
    g.server.setMaxPoolSize(8);
    {
        Browser gone(g.port);
        QVERIFY(gone.waitOpen());
        QVERIFY(QTest::qWaitFor([&] { return g.handler->pendingCount() == 1; }, 10000));
        // abort drops the connection without the closing handshake, like a browser that vanishes,
        // so the gateway has only the lost connection to go by.
        gone.ws.abort();
    }
    // If the entry stayed, the next ready worker would go to a socket nobody reads.
    QVERIFY(QTest::qWaitFor([&] { return g.handler->pendingCount() == 0; }, 10000));
}

void tst_MobileWebSocketRequestHandler::sqlProxySwitchedOff()
{
    // Clears the one bit for the SQL proxy and leaves the other functions as they are.
    Gateway g(15 & ~MobileProxyServer::FunctionEdgeApps);
    RawClient client;
    QVERIFY(client.connectTo(g.port));
    client.send(upgrade("/", "Sec-WebSocket-Protocol: sqlproxy." + QuvProductDomain().toLatin1() + "\r\n"));
    QVERIFY(client.waitResponses(1, 10000));
    QCOMPARE(client.headers.first().statusCode(), 403);
    QCOMPARE(client.headers.first().value(QStringLiteral("Server")), QStringLiteral("MobileService"));
}

// Each handler is reached through the prefix of its subprotocol and gets two faulty handshakes: an
// old version must give 426 and a bad key 400. The SQL-proxy rows carry no proof either, yet
// expect 426 and 400, so the form of the handshake is judged before the proof; only a well-formed
// upgrade gets as far as the 403. That makes nine rows.
void tst_MobileWebSocketRequestHandler::refusedHandshakesAreAnswered_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("protocol");
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<int>("status");
    const QByteArray domain = QuvProductDomain().toLatin1();
    const QList<QPair<QByteArray, QByteArray>> handlers{{"mobile.", "/"}, {"connector.", "/?userId=u1"}, {"api.", "/api"},
                                                       {"sqlproxy.", "/"}};
    for (const auto &handler : handlers) {
        QTest::newRow(handler.first + " old version") << handler.second << handler.first + domain << QByteArray("8") << 426;
        QTest::newRow(handler.first + " bad key") << handler.second << handler.first + domain << QByteArray("13") << 400;
    }
    // The SQL proxy's own refusal: an upgrade without its proof.
    QTest::newRow("sqlproxy without proof") << QByteArray("/") << "sqlproxy." + domain << QByteArray("13") << 403;
}

// The refusal's status line reaches the client before the connection closes, on every handler.
void tst_MobileWebSocketRequestHandler::refusedHandshakesAreAnswered()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, protocol);
    QFETCH(QByteArray, version);
    QFETCH(int, status);
    Gateway g;
    RawClient client;
    QVERIFY(client.connectTo(g.port));
    // The expected status selects the key. A WebSocket key is 16 bytes in Base64, 24 characters;
    // the one for the 400 rows has only 8 characters and cannot hold that many.
    const QByteArray key = status == 400 ? "c2hvcnQ=" : "dGhlIHNhbXBsZSBub25jZQ==";
    // Written out here, because the helper above always sends the current version and a valid key.
    client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                "Sec-WebSocket-Version: " + version + "\r\nSec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Protocol: "
                + protocol + "\r\n\r\n");
    // Waiting for the close and not just for an answer shows that the status line was delivered
    // before the connection went down, and that exactly one answer came.
    QVERIFY(client.waitClosed(10000));
    QCOMPARE(client.headers.size(), 1);
    QCOMPARE(client.headers.first().statusCode(), status);
}

// The router's SQL-proxy branch: the firewall settings come from the service through the
// gateway's signal, the connection is counted against its user session.
void tst_MobileWebSocketRequestHandler::sqlProxyThroughTheRouter()
{
    Gateway g;
    // The gateway passes a pointer to its settings and reads them once the signal has returned, so
    // the slot has to fill them in directly and must not put the work off.
    QObject::connect(&g.server, &MobileProxyServer::fillFirewallSettings, [](QUVSqlProxySettings *settings) {
        const QUrl pg(QuvTest::pgUrl());
        QUVSqlProxyConnection entry;
        // Without a test database the URL is empty, and the entry falls back to the local host and
        // port 5432. It is then still complete, so the refusals can be tested without PostgreSQL.
        entry.setHost(pg.host().isEmpty() ? QStringLiteral("127.0.0.1") : pg.host());
        entry.setPort(pg.port(5432));
        entry.setDbName(QStringLiteral("postgres"));
        entry.setDbType(QStringLiteral("postgresql"));
        entry.setProxyPassword(ProxyPassword);
        settings->addConnection(QStringLiteral("__MAIN__"), entry);
        // Both limits are one, the smallest that still lets a connection through, so a single open
        // connection is enough to reach them.
        settings->setMaxProxySessions(1);
        settings->setMaxConnectionsPerProxySession(1);
    });
    // All four live until the end of the function, which keeps the third connection open and
    // counted while the fourth is tried. Declared after the gateway, they are closed before it
    // goes.
    QTcpSocket first, second, third, fourth;
    QVariantMap reply = sqlProxySetup(first, g.port, QStringLiteral("wrong"), QStringLiteral("S1"));
    QVERIFY2(reply.value(QStringLiteral("error")).toString().contains(QLatin1String("Firewall authentication failed")),
             qPrintable(QJsonDocument::fromVariant(reply).toJson()));
    // The password is right this time; only the session is missing, which the proxy takes as the
    // sign of an outdated client.
    reply = sqlProxySetup(second, g.port, ProxyPassword, QString());
    QCOMPARE(reply.value(QStringLiteral("error")).toString(), QStringLiteral("FATAL: Protocol version too old."));
    // The first session is counted while its connection lives (whether its database opened or
    // not); a second session is over the limit of one.
    reply = sqlProxySetup(third, g.port, ProxyPassword, QStringLiteral("S1"));
    // Only with a real PostgreSQL can the set-up succeed. The count checked next holds either way.
    if (!QuvTest::pgUrl().isEmpty())
        QCOMPARE(reply.value(QStringLiteral("status")).toBool(), true);
    QCOMPARE(g.handler->countedSessions(), 1);
    reply = sqlProxySetup(fourth, g.port, ProxyPassword, QStringLiteral("S2"));
    QCOMPARE(reply.value(QStringLiteral("error")).toString(), QStringLiteral("FATAL: Firewall maximum connections exceeded."));
    // Once it closes, the session's place is free again.
    third.abort();
    // The gateway learns of the close through the event loop, so the count falls some time after
    // the abort.
    QTRY_COMPARE_WITH_TIMEOUT(g.handler->countedSessions(), 0, 20000);
}

// maxProxySessions 2, maxConnectionsPerProxySession 3.
void tst_MobileWebSocketRequestHandler::sessionLimits()
{
    MobileProxyServer server(nullptr, 15);
    MobileWebSocketRequestHandler h(&server, &server);
    h.setMaxProxySessions(2);
    h.setMaxConnectionsPerProxySession(3);
    // The first argument is the connection, the second its session. A and B take both session
    // places, so C is turned away as the third.
    QVERIFY(h.checkForSession(QStringLiteral("a1"), QStringLiteral("A")));
    QVERIFY(h.checkForSession(QStringLiteral("b1"), QStringLiteral("B")));
    QuvTest::LogCapture log;
    QVERIFY(!h.checkForSession(QStringLiteral("c1"), QStringLiteral("C")));
    QVERIFY(log.all().contains(QStringLiteral("max session count reached")));
    // A known session may add connections although the session limit is reached. A holds a1, a2
    // and a3 then, and a4 would be the fourth where three are allowed.
    QVERIFY(h.checkForSession(QStringLiteral("a2"), QStringLiteral("A")));
    QVERIFY(h.checkForSession(QStringLiteral("a3"), QStringLiteral("A")));
    QVERIFY(!h.checkForSession(QStringLiteral("a4"), QStringLiteral("A")));
    QVERIFY(log.all().contains(QStringLiteral("max connections per session reached")));
    // An empty session is refused while the limits are on, as there is nothing to count its
    // connections under.
    QVERIFY(!h.checkForSession(QStringLiteral("e1"), QString()));
    // Closing takes only the connection's id; the handler finds the session by itself. With a2
    // gone, A is down to two and a4 fits in.
    h.sqlSocketClosed(QStringLiteral("a2"));
    QVERIFY(h.checkForSession(QStringLiteral("a4"), QStringLiteral("A")));
    // A session whose last connection closed frees its place.
    h.sqlSocketClosed(QStringLiteral("b1"));
    QVERIFY(h.checkForSession(QStringLiteral("c1"), QStringLiteral("C")));
    // An id that was never counted must change nothing, since a refused connection is closed as
    // well.
    h.sqlSocketClosed(QStringLiteral("never-counted"));
    QCOMPARE(h.countedSessions(), 2);
    // A has a1, a3 and a4, and C has c1, which makes four connections in two sessions.
    QCOMPARE(h.countedConnections(), 4);
}

void tst_MobileWebSocketRequestHandler::limitsOffCountNothing()
{
    MobileProxyServer server(nullptr, 15);
    MobileWebSocketRequestHandler h(&server, &server);
    // A session maximum of 0 switches the counting off altogether, also for the limit per session
    // that is still set to 3. Five different sessions get in, and none is recorded.
    h.setMaxProxySessions(0);
    h.setMaxConnectionsPerProxySession(3);
    for (int i = 0; i < 5; ++i)
        QVERIFY(h.checkForSession(QStringLiteral("s%1").arg(i), QStringLiteral("S%1").arg(i)));
    QCOMPARE(h.countedConnections(), 0);
    // This connection was let in but not counted, so its close must leave the count at 0 and not
    // push it below.
    h.sqlSocketClosed(QStringLiteral("s1"));
    QCOMPARE(h.countedSessions(), 0);
}

QTEST_MAIN(tst_MobileWebSocketRequestHandler)
#include "tst_mobilewebsocketrequesthandler.moc"
