// Desktop connectors through the gateway's router: framing, pairing with the worker of the
// same user and client, the password exchange, and what each side hears when the other goes.
#include "../http/rawclient.h"
#include "bsonwrapper.h"
#include "freeports.h"
#include "logcapture.h"
#include "mobileconnectorrequesthandler.h"
#include "mobileconnectorwebsocket.h"
#include "mobileproxyprocess.h"
#include "mobileproxyserver.h"
#include "proxyserverevent.h"
#include "quvsqlproxysettings.h"
#include "quvsymetriccrypt.h"
#include "testsupport.h"

#include <QDataStream>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>
#include <QtTest>

namespace {

// Plays the desktop side of the connector protocol against a real gateway and a fake worker
// process. Gateway starts the server and, on request, a worker whose login is posted to it as an
// event; Connector opens a WebSocket and collects the frames it can read, which the tests then
// wait for and decode. Pairing is tried with either side arriving first. Frame parsing and the age
// check of password requests are also tested directly, without a server. The password here is what
// a paired connector must get back.
const QString ProxyPassword = QStringLiteral("connector-pw-3");

// A listening server with the connector handler at hand. It starts without workers, so each test
// decides when a login happens and for whom.
struct Gateway
{
    Gateway()
        : server(nullptr, 15)
    {
        server.setProgram(QuvTest::binaryDir() + QStringLiteral("/tests/support/fakes/bin/quvmobile"), {},
                          QStringLiteral("-messagesocket"));
        // With no worker started ahead, the process count grows when loggedInWorker() raises this
        // size.
        server.setInitialPoolSize(0);
        server.setWorkerShutdownIntervals(60000, 1000);
        handler = qobject_cast<MobileConnectorRequestHandler *>(server.handler(QStringLiteral("worker")));
        // The server asks for its settings by signal and the slot fills them in place through the
        // pointer. The lambda captures nothing, so it does not depend on the life of this struct.
        QObject::connect(&server, &MobileProxyServer::fillFirewallSettings, [](QUVSqlProxySettings *settings) {
            QUVSqlProxyConnection entry;
            entry.setProxyPassword(ProxyPassword);
            settings->addConnection(QStringLiteral("__MAIN__"), entry);
        });
        port = QuvTest::listenOnFreePort([this](int candidate) { return server.startListen(candidate, QHostAddress::LocalHost, false); });
    }
    // Starts a worker and makes it report a login of user and client.
    MobileProxyProcess *loggedInWorker(const QString &user, const QString &client, const QString &session)
    {
        // The pool is raised by one above what is there now: with one worker running, before is 1,
        // the new size 2, and filling the pool starts the second.
        const int before = server.processes().size();
        server.setInitialPoolSize(before + 1);
        server.fillInitialProcessPool();
        MobileProxyProcess *worker = nullptr;
        const bool started = QTest::qWaitFor([&] {
            // The new worker is taken to be the last in the list, and it must be ready before a
            // message can be posted to it. An entry can have become null, hence the check before
            // it is used.
            const auto all = server.processes();
            if (all.size() <= before || !all.last() || !all.last()->isReady())
                return false;
            worker = qobject_cast<MobileProxyProcess *>(all.last().data());
            return true;
        }, 15000);
        if (!started || !worker)
            return nullptr;
        // UserId with ClientKey, or SessionId alone, is what a connector is matched by; the
        // remaining values are fillers.
        const QVariantMap reply{{"Action", "SessionId"}, {"SessionId", session}, {"UserId", user}, {"UserName", "Ann"},
                                {"ClientKey", client}, {"CompanyName", "C"}, {"SocketId", "x"}};
        // The message is posted as if the worker program had sent it. The event is made with new
        // because the event queue takes ownership and deletes it.
        QCoreApplication::postEvent(worker, new ProxyServerEvent(ProxyServerEvent::Message, QVariantMap{
                                                {"header", QVariantMap{{"Action", "Say"}, {"Reply", reply}}}}));
        // Waiting for the registration means that, on return, the handler knows this worker and a
        // connector can be paired with it.
        return QTest::qWaitFor([&] { return handler->registeredProcesses().contains(worker->id()); }, 10000) ? worker : nullptr;
    }
    MobileProxyServer server;
    MobileConnectorRequestHandler *handler = nullptr;
    quint16 port = 0;
};

// One desktop connector. The slot holds a pointer to this object, so it has to stay where it was
// made.
struct Connector
{
    Connector(quint16 port, const QString &query)
    {
        // Connected before the socket is opened, so that no early frame is missed. A message that
        // does not parse is left out of frames, and waitFrames() therefore counts readable ones.
        QObject::connect(&ws, &QWebSocket::binaryMessageReceived, [this](const QByteArray &m) {
            MobileConnectorWebSocket::Frame frame;
            QString problem;
            if (MobileConnectorWebSocket::readFrame(m, &frame, &problem))
                frames.append(frame);
        });
        QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/?%2").arg(port).arg(query)));
        // Besides the path, the router goes by the subprotocol offered in this header.
        request.setRawHeader("Sec-WebSocket-Protocol", MobileWebSocket::connectorProtocol().toLatin1());
        ws.open(request);
    }
    bool waitOpen() { return QTest::qWaitFor([this] { return ws.state() == QAbstractSocket::ConnectedState; }, 10000); }
    // Counts frames since the connection was made, not since the call: after one frame has come,
    // waitFrames(1) returns at once.
    bool waitFrames(int n) { return QTest::qWaitFor([this, n] { return frames.size() >= n; }, 15000); }
    // The index must be below frames.size(), so wait for the frame first.
    QVariantMap bson(int i) const { return BSonWrapper::parse(frames.at(i).payload).toMap(); }
    // Gives an empty string where the payload has no such entry, which lets a test run it over
    // frames of every kind.
    QString status(int i) const { return bson(i).value("value").toMap().value("status").toString(); }
    void send(const QString &action, const QByteArray &payload, const QString &requestId = QString())
    {
        // The order differs from this method's own: frame() takes the request id before the
        // payload.
        ws.sendBinaryMessage(MobileConnectorWebSocket::frame(action, requestId, payload));
    }
    // Wraps the request in three layers: JSON with time and command, encrypted, then in Base64.
    // The time is given by the caller so that a test can make a request that is too old.
    void askPassword(const QDateTime &time, const QString &command, const QString &requestId)
    {
        const QByteArray request = QJsonDocument(QJsonObject{{"ts", time.toString(Qt::ISODate)}, {"c", command}}).toJson();
        send(QStringLiteral("Password"), QUVSymetricCrypt::encrypt(request).toBase64(), requestId);
    }
    QWebSocket ws;
    QList<MobileConnectorWebSocket::Frame> frames;
};

} // namespace

class tst_MobileConnector : public QObject
{
    Q_OBJECT
private slots:
    void framesRoundTrip();
    void brokenFramesAreDropped_data();
    void brokenFramesAreDropped();
    void passwordRequestTimes_data();
    void passwordRequestTimes();
    void upgradeWithoutIdentityIsRefused();
    void pairedWithItsUsersWorker();
    void pairsOnlyOnMatchingUserAndClient_data();
    void pairsOnlyOnMatchingUserAndClient();
    void passwordOnlyWhenPaired();
    void workerEndAndNextWorker();
};

void tst_MobileConnector::framesRoundTrip()
{
    // The payload starts with a NUL and holds a line end, so it would be damaged by code that
    // treats it as text. Its length is given because the literal would otherwise end at the NUL.
    const QByteArray bytes = MobileConnectorWebSocket::frame(QStringLiteral("Data"), QStringLiteral("r1"), QByteArray("\0x\r\n", 4));
    MobileConnectorWebSocket::Frame frame;
    QString problem;
    QVERIFY(MobileConnectorWebSocket::readFrame(bytes, &frame, &problem));
    QCOMPARE(frame.action, QStringLiteral("Data"));
    QCOMPARE(frame.requestId, QStringLiteral("r1"));
    QCOMPARE(frame.payload, QByteArray("\0x\r\n", 4));
    // The layout peers read: stream version, format version 1, the header map, the payload.
    QDataStream in(bytes);
    // The widths matter, as the stream reads as many bytes as the type has: four for the first
    // number, two for the second.
    qint32 version;
    qint16 format;
    in >> version >> format;
    QCOMPARE(version, qint32(QDataStream().version()));
    QCOMPARE(format, qint16(1));
}

void tst_MobileConnector::brokenFramesAreDropped_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // A payload of known size lets the rows below find its place by counting back from the end.
    const QByteArray good = MobileConnectorWebSocket::frame(QStringLiteral("Data"), QString(), QByteArray(100, 'x'));
    QByteArray version2 = good;
    // The stream writes the high byte first. Bytes 0 to 3 are the stream version and bytes 4 and 5
    // the format version, so byte 5 is its low byte and 1 becomes 2.
    version2[5] = 2;
    QByteArray longPayload = good;
    // The payload's length field claims more bytes than follow.
    const int lengthAt = good.size() - 100 - 4;
    // A byte array is written as a four-byte length and then its bytes, so the length stands 104
    // bytes before the end. 100 is 00 00 00 64 in hex; with 10 in front it reads 268435556. The
    // reader must refuse that and not wait for or allocate so much.
    longPayload[lengthAt] = '\x10';
    QTest::newRow("format version 2") << version2;
    // Six bytes of version numbers and the first 14 of the header map remain.
    QTest::newRow("cut in the header") << good.left(20);
    QTest::newRow("cut in the payload") << good.left(good.size() - 1);
    QTest::newRow("length past the end") << longPayload;
    // The first four bytes give a stream version of 0x7f000000, the next two a correct format
    // version of 1, so it is the stream version that has to be refused.
    QTest::newRow("unknown stream version") << QByteArray("\x7f\0\0\0\0\x01", 6);
    QTest::newRow("empty") << QByteArray();
}

void tst_MobileConnector::brokenFramesAreDropped()
{
    QFETCH(QByteArray, bytes);
    MobileConnectorWebSocket::Frame frame;
    QString problem;
    QVERIFY(!MobileConnectorWebSocket::readFrame(bytes, &frame, &problem));
    // A refusal has to come with a reason, for an empty message as well.
    QVERIFY(!problem.isEmpty());
}

void tst_MobileConnector::passwordRequestTimes_data()
{
    // Age is in seconds, and a negative one lies in the future, as from a desktop whose clock runs
    // ahead.
    QTest::addColumn<int>("age");
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("2 s old") << 2 << "proxy_password" << true;
    QTest::newRow("4 s old") << 4 << "proxy_password" << false;
    QTest::newRow("10 s ahead") << -10 << "proxy_password" << true;
    // The test passes 300 as the allowed skew: 10 s ahead is within it, 400 s is not.
    QTest::newRow("400 s ahead, past the skew") << -400 << "proxy_password" << false;
    QTest::newRow("another command") << 0 << "other" << false;
}

void tst_MobileConnector::passwordRequestTimes()
{
    QFETCH(int, age);
    QFETCH(QString, command);
    QFETCH(bool, accepted);
    const QDateTime now = QDateTime::currentDateTime();
    // The ISO format drops the milliseconds, so a request 2 s old reads as up to 3 s old. The rows
    // with 2 and 4 leave room for that.
    const QVariantMap request{{"ts", now.addSecs(-age).toString(Qt::ISODate)}, {"c", command}};
    QCOMPARE(MobileConnectorWebSocket::verifyMessage(request, QStringLiteral("proxy_password"), now, 300), accepted);
    // A request without a time is refused whatever the row says, or leaving it out would get round
    // the age check.
    QVERIFY(!MobileConnectorWebSocket::verifyMessage({{"c", "proxy_password"}}, QStringLiteral("proxy_password"), now, 300));
}

void tst_MobileConnector::upgradeWithoutIdentityIsRefused()
{
    Gateway g;
    RawClient client;
    QVERIFY(client.connectTo(g.port));
    // The subprotocol is the right one and the query names neither user, client nor session, so
    // the missing identity is what is refused. The raw client is used because the test needs the
    // status and header of the refusal.
    client.send("GET /?other=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: " + MobileWebSocket::connectorProtocol().toLatin1() + "\r\n\r\n");
    QVERIFY(client.waitResponses(1, 10000));
    QCOMPARE(client.headers.first().statusCode(), 403);
    QCOMPARE(client.headers.first().value(QStringLiteral("Connection")), QStringLiteral("close"));
}

void tst_MobileConnector::pairedWithItsUsersWorker()
{
    Gateway g;
    QuvTest::LogCapture log;
    // The log capture is already running here, so it sees the query of the upgrade as well as the
    // login that follows.
    Connector c(g.port, QStringLiteral("userId=u1&clientKey=client-key-0815-secret"));
    QVERIFY(c.waitOpen());
    QVERIFY(g.loggedInWorker(QStringLiteral("u1"), QStringLiteral("client-key-0815-secret"), QStringLiteral("session-4711-secret")));
    QVERIFY(c.waitFrames(1));
    // Checked after the first frame, when both the upgrade and the pairing have been handled and
    // had their chance to be logged.
    QVERIFY(!log.contains(QStringLiteral("client-key-0815-secret")));
    QVERIFY(!log.contains(QStringLiteral("session-4711-secret")));
    QCOMPARE(c.frames.at(0).action, QStringLiteral("Data"));
    QCOMPARE(c.bson(0).value("t").toString(), QStringLiteral("rs"));
    QCOMPARE(c.status(0), QStringLiteral("LoggedIn"));
    // The worker's greeting (text frames) arrives as binary "Data" frames of their UTF-8 bytes.
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(c.frames.cbegin(), c.frames.cend(), [](const MobileConnectorWebSocket::Frame &f) {
                                 return QJsonDocument::fromJson(f.payload).object().value("Action").toString() == QLatin1String("SocketHost");
                             }), 10000);
    // A binary "Data" frame reaches the worker, which sends it back.
    const int before = c.frames.size();
    c.send(QStringLiteral("Data"), QByteArray("ping-42"));
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(c.frames.cbegin() + before, c.frames.cend(),
                                         [](const MobileConnectorWebSocket::Frame &f) { return f.payload.contains("ping-42"); }),
                             10000);
    // A frame of another format version is dropped and the connection stays.
    QByteArray version2 = MobileConnectorWebSocket::frame(QStringLiteral("Data"), QString(), "x");
    version2[5] = 2;
    // The connection must survive this frame: the password exchange that follows runs over the
    // same socket.
    c.ws.sendBinaryMessage(version2);
    c.askPassword(QDateTime::currentDateTime().addSecs(-2), QStringLiteral("proxy_password"), QStringLiteral("req-7"));
    QTRY_VERIFY_WITH_TIMEOUT(c.frames.last().action == QLatin1String("Password"), 10000);
    QCOMPARE(c.frames.last().requestId, QStringLiteral("req-7"));
    // Undoes the layers in reverse: Base64, decryption, JSON.
    const QVariantMap answer = QJsonDocument::fromJson(QUVSymetricCrypt::decrypt(QByteArray::fromBase64(c.frames.last().payload)))
                                   .object().toVariantMap();
    QVERIFY(answer.value("ts").toDateTime().isValid());
    QUVSqlProxyConnection stored;
    // The password inside the answer is encrypted once more on its own. A fresh connection object
    // takes it in that form and gives back the plain text.
    stored.setProxyPasswordEncrypted(QByteArray::fromBase64(answer.value("p").toByteArray()));
    QCOMPARE(stored.proxyPassword(), ProxyPassword);
    // Too old: the empty answer with the request's id.
    c.askPassword(QDateTime::currentDateTime().addSecs(-4), QStringLiteral("proxy_password"), QStringLiteral("req-8"));
    // Waits for the id and not for the action, because the answer to req-7 was a "Password" frame
    // too.
    QTRY_COMPARE_WITH_TIMEOUT(c.frames.last().requestId, QStringLiteral("req-8"), 10000);
    QVERIFY(c.frames.last().payload.isEmpty());
    QCOMPARE(c.ws.state(), QAbstractSocket::ConnectedState);
}

void tst_MobileConnector::pairsOnlyOnMatchingUserAndClient_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("paired");
    QTest::newRow("same user and client") << "userId=u1&clientKey=ck1" << true;
    QTest::newRow("other client key") << "userId=u1&clientKey=nope" << false;
    // A user may have several clients, so the user id without the client key does not pair.
    QTest::newRow("user id alone") << "userId=u1" << false;
    QTest::newRow("the worker's session") << "sessionId=S-1" << true;
    QTest::newRow("another session") << "sessionId=S-2" << false;
}

void tst_MobileConnector::pairsOnlyOnMatchingUserAndClient()
{
    QFETCH(QString, query);
    QFETCH(bool, paired);
    Gateway g;
    QVERIFY(g.loggedInWorker(QStringLiteral("u1"), QStringLiteral("ck1"), QStringLiteral("S-1")));
    // A connector that asks for nobody's worker: the one with empty values must never match it.
    Connector empty(g.port, QStringLiteral("userId=&clientKey=&sessionId=x"));
    Connector c(g.port, query);
    // Both upgrades succeed whatever the row says: a connector without a worker is kept, not
    // refused.
    QVERIFY(c.waitOpen() && empty.waitOpen());
    // An unpaired connector gets no frame that could be waited for, so the count of 2 is the sign
    // that the handler has taken in both.
    QTRY_COMPARE_WITH_TIMEOUT(g.handler->connectionCount(), 2, 10000);
    if (paired) {
        QVERIFY(c.waitFrames(1));
        QCOMPARE(c.status(0), QStringLiteral("LoggedIn"));
    }
    // The expected 1 also shows that the connector with the empty values was not paired beside c.
    QCOMPARE(g.handler->pairedCount(), paired ? 1 : 0);
}

void tst_MobileConnector::passwordOnlyWhenPaired()
{
    Gateway g;
    Connector c(g.port, QStringLiteral("userId=u1&clientKey=ck1"));
    QVERIFY(c.waitOpen());
    // Fresh and with the right command, so the missing worker is the one reason for the empty
    // answer.
    c.askPassword(QDateTime::currentDateTime(), QStringLiteral("proxy_password"), QStringLiteral("r"));
    QVERIFY(c.waitFrames(1));
    QCOMPARE(c.frames.first().action, QStringLiteral("Password"));
    QVERIFY(c.frames.first().payload.isEmpty());
}

void tst_MobileConnector::workerEndAndNextWorker()
{
    Gateway g;
    Connector c(g.port, QStringLiteral("userId=u1&clientKey=ck1"));
    QVERIFY(c.waitOpen());
    MobileProxyProcess *first = g.loggedInWorker(QStringLiteral("u1"), QStringLiteral("ck1"), QStringLiteral("S-1"));
    QVERIFY(first);
    QVERIFY(c.waitFrames(1));
    QCOMPARE(c.status(0), QStringLiteral("LoggedIn"));
    // The worker's end is reported as an exit message with code 0, posted in the same way as the
    // login.
    QCoreApplication::postEvent(first, new ProxyServerEvent(ProxyServerEvent::Message, QVariantMap{
                                           {"header", QVariantMap{{"Action", "Exit"}, {"Code", 0}}}}));
    // One entry per frame, empty where there is no status, so an index in this list is also an
    // index into frames.
    auto statuses = [&c] {
        QStringList result;
        for (int i = 0; i < c.frames.size(); ++i)
            result << c.status(i);
        return result;
    };
    QTRY_VERIFY_WITH_TIMEOUT(statuses().contains(QStringLiteral("Connected")), 15000);
    // Unlike the login message, whose "t" is "rs", the one telling that the worker has gone has no
    // "t".
    QVERIFY(!c.bson(statuses().indexOf(QStringLiteral("Connected"))).contains("t"));
    QCOMPARE(c.ws.state(), QAbstractSocket::ConnectedState);
    // The session differs from the first worker's, so the waiting connector is found again by user
    // and client.
    QVERIFY(g.loggedInWorker(QStringLiteral("u1"), QStringLiteral("ck1"), QStringLiteral("S-9")));
    // One "LoggedIn" is left from the first worker, so the second worker's makes two.
    QTRY_COMPARE_WITH_TIMEOUT(statuses().count(QStringLiteral("LoggedIn")), 2, 15000);
}

QTEST_MAIN(tst_MobileConnector)
#include "tst_mobileconnector.moc"
