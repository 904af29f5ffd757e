/*
 * Drives the proxy socket end to end: a hand-made WebSocket client talks to a proxy fixture, which
 * relays to PostgreSQL or to a plain TCP server inside the test. A session starts with the HTTP
 * upgrade, whose answer carries a challenge; the client then sends a JSON set-up message with a
 * digest over password and challenge, and after a positive reply binary frames carry database
 * traffic. The digest can therefore be computed only after open(). The tests read the outcome from
 * the client's messages and from the fixture's record of closes, deletions and errors. Both ends
 * share the test's event loop, so waiting has to keep that loop running.
 */
#include "../http/rawclient.h"
#include "sqlproxyfixture.h"
#include "httpserver.h"
#include "logcapture.h"
#include "productdomain.h"
#include "quvsqlproxysessioninterface.h"
#include "quvsqlproxysettings.h"
#include "quvsqlproxysocket.h"
#include "quvsymetriccrypt.h"
#include "sqlproxywebsocket.h"
#include "testsupport.h"
#include "threadpool.h"
#include "websocketframe.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QTcpServer>
#include <QtEndian>
#include <QtTest>

namespace {

// A raw WebSocket client: our frame encoder with a mask, our reader for the answers, so that
// the handshake's answer headers (the challenge) can be read.
struct Client
{
    // Returns true only for a 101 answer. The challenge is stored before the status is checked,
    // and digest() needs it, so open() has to come before any set-up message.
    bool open(quint16 port)
    {
        if (!raw.connectTo(port))
            return false;
        const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        raw.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Protocol: sqlproxy." + QuvProductDomain().toLatin1() + "\r\n"
                 "QUVZARNSqlProxy: " + QUVSymetricCrypt::encrypt((now + "3.1").toUtf8()).toHex() + "\r\n\r\n");
        if (!QTest::qWaitFor([this] { return raw.pump().contains("\r\n\r\n"); }, 5000))
            return false;
        // The four added bytes are the blank line that ends the headers. Frames may already follow
        // it in the same buffer, so consumed is set to this point and pump() picks them up from
        // there.
        const int end = raw.raw.indexOf("\r\n\r\n") + 4;
        const QHttpResponseHeader answer(QString::fromLatin1(raw.raw.left(end)));
        challenge = answer.value(QStringLiteral("QUVZARNSqlProxy-Challenge"));
        consumed = end;
        return answer.statusCode() == 101;
    }
    void send(const QByteArray &payload)
    {
        // WebSocket requires frames from a client to be masked. A fixed mask is enough here and
        // keeps the bytes on the wire reproducible.
        raw.send(WebSocketFrameReader::encode(WebSocketFrameReader::OpBinary, payload, true, QByteArray("\x01\x02\x03\x04", 4)));
    }
    void sendJson(const QVariantMap &map) { send(QJsonDocument::fromVariant(map).toJson(QJsonDocument::Compact)); }
    // Hashes the password directly followed by the challenge: "guess" and a challenge "abc" give
    // the SHA-256 of "guessabc" as 64 lower-case hex digits. An empty password leaves the hash of
    // the challenge alone, which one refusal case sends.
    QString digest(const QString &password) const
    {
        return QString::fromLatin1(QCryptographicHash::hash((password + challenge).toUtf8(), QCryptographicHash::Sha256).toHex());
    }
    void pump()
    {
        raw.pump();
        // raw.raw keeps everything received since the connect, so only the part past consumed is
        // new. Feeding bytes twice would break the framing.
        const QByteArray fresh = raw.raw.mid(consumed);
        consumed = raw.raw.size();
        reader.feed(fresh.constData(), fresh.size());
        // One read can complete several frames or none, hence the loop. Every frame other than a
        // close, whatever its opcode, lands in messages.
        while (reader.hasItem()) {
            const WebSocketFrameReader::Item item = reader.takeItem();
            if (item.opcode == WebSocketFrameReader::OpClose)
                closedByServer = true;
            else
                messages.append(item.payload);
        }
    }
    // Gives the oldest queued message, or an empty array after the timeout. An empty message looks
    // the same as a timeout.
    QByteArray next(int msecs = 10000)
    {
        if (!QTest::qWaitFor([this] { pump(); return !messages.isEmpty(); }, msecs))
            return QByteArray();
        return messages.takeFirst();
    }
    // A timeout or an answer that is not a JSON object gives an empty map, whose "status" reads as
    // false.
    QVariantMap nextJson() { return QJsonDocument::fromJson(next()).toVariant().toMap(); }
    // Accepts either a close frame or the end of the TCP connection. It pumps while waiting, so
    // messages that arrive before the close are queued and can be checked afterwards. A false
    // result means the server kept the connection open for the whole time.
    bool waitServerClose(int msecs = 10000)
    {
        return QTest::qWaitFor([this] { pump(); return closedByServer || raw.socket->state() == QAbstractSocket::UnconnectedState; }, msecs);
    }
    RawClient raw;
    WebSocketFrameReader reader{false};
    QString challenge;
    // Index into raw.raw up to which bytes have been used, counted from the start of the HTTP
    // answer.
    int consumed = 0;
    QList<QByteArray> messages;
    bool closedByServer = false;
};

// An entry for a database of the test's own (a plain TCP server).
QUVSqlProxyConnection entryFor(const QTcpServer &database)
{
    // Only host and port are replaced. The password stays that of databaseEntry(), so a digest
    // made from Password still fits.
    QUVSqlProxyConnection entry = databaseEntry();
    entry.setHost(QStringLiteral("127.0.0.1"));
    entry.setPort(database.serverPort());
    return entry;
}

// Opens the relay to the test's database; its end of the connection, or null.
QTcpSocket *openRelay(Client &client, quint16 proxyPort, QTcpServer &database)
{
    if (!client.open(proxyPort))
        return nullptr;
    client.sendJson({{"connection", "__MAIN__"}, {"database", "postgres"}, {"proxypassword", client.digest(Password)}});
    if (!client.nextJson().value("status").toBool())
        return nullptr;
    if (!QTest::qWaitFor([&] { return database.hasPendingConnections(); }, 10000))
        return nullptr;
    // The socket is a child of the server object, so it must not be used once database is
    // destroyed, and the caller does not delete it.
    return database.nextPendingConnection();
}

// Builds a PostgreSQL start-up message, which has no type byte. The length counts itself: 4 bytes
// of version and 28 of parameters make a body of 32, so the field holds 36.
QByteArray startupMessage()
{
    QByteArray body;
    char v[4];
    qToBigEndian<quint32>(196608, v); // protocol 3.0
    body.append(v, 4);
    // The explicit size is needed because the text contains zero bytes. It includes the extra zero
    // that ends the parameter list.
    body.append("user\0quv\0database\0postgres\0\0", 28);
    char len[4];
    qToBigEndian<quint32>(quint32(body.size() + 4), len);
    return QByteArray(len, 4) + body;
}

} // namespace

class tst_QUVSqlProxySocket : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The delay is static and so holds for every test here. It has to stay well below the 1000
        // ms that laterOpenCancelsTheArmedClose() waits.
        QUVSqlProxySocket::setCloseDelay(300);
        // A skip in initTestCase() skips the whole class, including the tests that bring their own
        // TCP server. When PostgreSQL is required, the tests run and fail instead.
        if (QuvTest::pgUrl().isEmpty() && !QuvTest::pgRequired())
            QSKIP("no PostgreSQL (QUV_TEST_PG_URL) for the relay cases");
    }
    void relayToTheDatabase_data();
    void relayToTheDatabase();
    void refusals_data();
    void refusals();
    void logonUserRemote();
    void addressRequests();
    void laterOpenCancelsTheArmedClose();
    void unreachableDatabase();
    void noTryAfterARefusal_data();
    void noTryAfterARefusal();
    void databaseClosesFirst();
    void idleReset();
    void dailyResetAtTheCurrentTime();
    void trafficLogHidesSecrets_data();
    void trafficLogHidesSecrets();
    void instanceHost();
};

void tst_QUVSqlProxySocket::relayToTheDatabase_data()
{
    QTest::addColumn<bool>("logTraffic");
    QTest::newRow("relay pump") << false;
    QTest::newRow("sockets, traffic logged") << true;
}

void tst_QUVSqlProxySocket::relayToTheDatabase()
{
    QFETCH(bool, logTraffic);
    Proxy proxy(databaseEntry());
    proxy.logTraffic = logTraffic;
    const auto entries = [](const char *dir) {
        return QDir(QString::fromLatin1(dir)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
    };
    // Sockets only: the event loops of threads the test's own machinery starts under load keep
    // eventfds of their own, which come and go with no relay's doing.
    const auto sockets = [] {
        int count = 0;
        // The links in /proc/self/fd point to names like "socket:[123]" that are no real paths.
        // QDir lists such dangling links only with the System filter.
        for (const QFileInfo &fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
            if (fd.symLinkTarget().contains(QLatin1String("socket:")))
                ++count;
        }
        return count;
    };
    // The pump's threads by their name: Qt's own idle pool threads come and go meanwhile.
    const auto relayThreads = [] {
        int count = 0;
        for (const QFileInfo &task : QDir(QStringLiteral("/proc/self/task")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(task.filePath() + QStringLiteral("/comm"));
            // The kernel ends the name in comm with a newline, so it is trimmed before the
            // comparison.
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "relay pump")
                ++count;
        }
        return count;
    };
    // The baselines are taken with the proxy already listening but before the client connects. The
    // listening socket is therefore included, and both ends of the client's connection are not.
    const int descriptors = sockets();
    const int threads = entries("/proc/self/task");
    const int relays = relayThreads();
    Client client;
    QVERIFY(client.open(proxy.port));
    client.sendJson({{"connection", "__MAIN__"}, {"database", "postgres"}, {"proxypassword", client.digest(Password)}});
    const QVariantMap reply = client.nextJson();
    QCOMPARE(reply.value("status").toBool(), true);
    const QVariantMap connection = reply.value("connection").toMap();
    // The relay reply must not reveal where the database is: port 0 and an empty host. Fields that
    // are absent would read the same.
    QCOMPARE(connection.value("port").toInt(), 0);
    QCOMPARE(connection.value("host").toString(), QString());
    QCOMPARE(connection.value("database").toString(), QStringLiteral("postgres"));
    // The server's answer to a real start-up message comes back: an authentication request.
    client.send(startupMessage());
    const QByteArray answer = client.next();
    QVERIFY2(answer.startsWith('R'), answer.toHex().constData());
    // Unlogged plain TCP is relayed by a pump of its own; logged traffic stays on the sockets.
    QTRY_COMPARE_WITH_TIMEOUT(relayThreads(), relays + (logTraffic ? 0 : 1), 5000);
    // The client leaves first: both sides end, closed once, the object goes a second later.
    client.raw.socket->abort();
    QTRY_COMPARE_WITH_TIMEOUT(proxy.closed, 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(proxy.deleted, 1, 5000);
    // Checked again after the deletion, since a second close reported in the meantime would have
    // raised the count to 2.
    QCOMPARE(proxy.closed, 1);
    QVERIFY(proxy.errors.isEmpty());
    // Neither the relay's thread nor a socket of either connection outlives it.
    QTRY_COMPARE_WITH_TIMEOUT(relayThreads(), relays, 5000);
    // Only an upper bound, because pool threads counted at the start may have ended by now.
    QTRY_VERIFY_WITH_TIMEOUT(entries("/proc/self/task") <= threads, 5000);
    client.raw.socket->close();
    QTRY_COMPARE_WITH_TIMEOUT(sockets(), descriptors, 5000);
}

// Each reason is expected twice: as it stands in the proxy's error list, and after "FATAL: " in
// the reply to the client.
void tst_QUVSqlProxySocket::refusals_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    // Three rows share this text, so a client cannot tell a wrong digest from an entry that has no
    // password.
    const QString auth = QStringLiteral("Firewall authentication failed. Peer address=\"127.0.0.1\", connection=\"__MAIN__\", database=\"postgres\".");
    QTest::newRow("wrong digest") << "wrong" << auth;
    QTest::newRow("upper-case digest") << "upper" << auth;
    QTest::newRow("unknown entry") << "unknown" << "No firewall entry for connection \"other\".";
    // Without a stored password the digest of the bare challenge would match by calculation. It
    // must still be refused, or anyone could open such an entry.
    QTest::newRow("entry without password, digest of the challenge") << "nopassword" << auth;
    QTest::newRow("no session id") << "nosession" << "Protocol version too old.";
    QTest::newRow("session refused") << "badsession" << "Firewall maximum connections exceeded.";
    // The reason is empty but still reported: the reply's error is just "FATAL: " and the error
    // list holds one empty string.
    QTest::newRow("not JSON") << "notjson" << "";
    QTest::newRow("set-up too large") << "large" << "Set-up message too large.";
}

void tst_QUVSqlProxySocket::refusals()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    // Session checking is switched on for these two rows only. The other rows send no session id
    // either and would otherwise be refused for that.
    const bool sessions = kind == QLatin1String("nosession") || kind == QLatin1String("badsession");
    Proxy proxy(databaseEntry(kind == QLatin1String("nopassword") ? QString() : Password), sessions);
    Client client;
    QVERIFY(client.open(proxy.port));
    QVariantMap setup{{"connection", kind == QLatin1String("unknown") ? "other" : "__MAIN__"}, {"database", "postgres"},
                      {"proxypassword", client.digest(Password)}};
    if (kind == QLatin1String("wrong"))
        setup["proxypassword"] = client.digest(QStringLiteral("guess"));
    if (kind == QLatin1String("upper"))
        setup["proxypassword"] = client.digest(Password).toUpper();
    if (kind == QLatin1String("nopassword"))
        setup["proxypassword"] = client.digest(QString());
    if (kind == QLatin1String("badsession"))
        setup["sessionId"] = "bad";
    if (kind == QLatin1String("notjson"))
        client.send("this is no JSON");
    else if (kind == QLatin1String("large"))
        client.send(QByteArray(QUVSqlProxySocket::MaxSetupMessage + 1, ' '));
    else
        client.sendJson(setup);
    const QVariantMap reply = client.nextJson();
    QCOMPARE(reply.value("status").toBool(), false);
    QCOMPARE(reply.value("error").toString(), QStringLiteral("FATAL: ") + reason);
    QTRY_COMPARE(proxy.errors, QStringList{reason});
    QVERIFY(client.waitServerClose());
}

void tst_QUVSqlProxySocket::logonUserRemote()
{
    Proxy proxy(databaseEntry());
    Client client;
    QVERIFY(client.open(proxy.port));
    client.sendJson({{"connection", "LogonUserRemote"}});
    const QVariantMap reply = client.nextJson();
    // The whole map is compared, so the reply may carry no error text or other field beside the
    // status.
    QCOMPARE(reply, (QVariantMap{{"status", false}}));
    QVERIFY(client.waitServerClose());
    QVERIFY(proxy.errors.isEmpty());
}

void tst_QUVSqlProxySocket::addressRequests()
{
    Proxy proxy(databaseEntry());
    Client right;
    QVERIFY(right.open(proxy.port));
    // An address request is proved by the keyword, not by a digest, and its reply names the real
    // host and port, which a relay reply keeps back.
    right.sendJson({{"request", "connectionData"}, {"connection", "__MAIN__"}, {"keyword", QUVSqlProxySocket::DefaultAddressKeyword}});
    const QVariantMap reply = right.nextJson();
    QCOMPARE(reply.value("status").toBool(), true);
    QCOMPARE(reply.value("connection").toString(), QStringLiteral("__MAIN__"));
    QCOMPARE(reply.value("port").toInt(), databaseEntry().port());
    QCOMPARE(reply.value("host").toString(), databaseEntry().host());
    Client wrong;
    QVERIFY(wrong.open(proxy.port));
    wrong.sendJson({{"request", "connectionData"}, {"connection", "__MAIN__"}, {"keyword", 1}});
    // Compared as raw bytes because nextJson() would turn a timeout into the same empty map.
    QCOMPARE(wrong.next(), QByteArray("{}"));
    QVERIFY(wrong.waitServerClose());
}

void tst_QUVSqlProxySocket::laterOpenCancelsTheArmedClose()
{
    Proxy proxy(databaseEntry());
    Client client;
    QVERIFY(client.open(proxy.port));
    // Answering an address request arms a delayed close. The relay request sent next on the same
    // connection has to cancel it, or the relay would be cut off after 300.
    client.sendJson({{"request", "connectionData"}, {"connection", "__MAIN__"}, {"keyword", QUVSqlProxySocket::DefaultAddressKeyword}});
    QCOMPARE(client.nextJson().value("status").toBool(), true);
    client.sendJson({{"connection", "__MAIN__"}, {"database", "postgres"}, {"proxypassword", client.digest(Password)}});
    QCOMPARE(client.nextJson().value("status").toBool(), true);
    // Past the close delay the relay still works.
    QVERIFY(!client.waitServerClose(1000));
    client.send(startupMessage());
    QVERIFY(client.next().startsWith('R'));
}

void tst_QUVSqlProxySocket::unreachableDatabase()
{
    // Listening on port 0 lets the system pick a free port. Closing the server again leaves a
    // known port where nobody answers, so the connect is refused.
    QTcpServer closedPort;
    QVERIFY(closedPort.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closedPort.serverPort();
    closedPort.close();
    QUVSqlProxyConnection entry = databaseEntry();
    entry.setHost(QStringLiteral("127.0.0.1"));
    entry.setPort(port);
    Proxy proxy(entry);
    Client client;
    QVERIFY(client.open(proxy.port));
    client.sendJson({{"connection", "__MAIN__"}, {"database", "postgres"}, {"proxypassword", client.digest(Password)}});
    const QVariantMap reply = client.nextJson();
    QCOMPARE(reply.value("status").toBool(), false);
    // The client learns only the entry's name. Host, port and cause go to the proxy's own error
    // list, checked below.
    QCOMPARE(reply.value("error").toString(), QStringLiteral("FATAL: failed to connect to connection \"__MAIN__\" on firewall server."));
    QTRY_COMPARE(proxy.errors.size(), 1);
    QVERIFY2(proxy.errors.first().startsWith(QStringLiteral("Connect to host 127.0.0.1:%1 failed: ").arg(port)),
             qPrintable(proxy.errors.first()));
    QVERIFY(client.waitServerClose());
}

void tst_QUVSqlProxySocket::noTryAfterARefusal_data()
{
    QTest::addColumn<bool>("reachable");
    QTest::newRow("wrong proof") << true;
    QTest::newRow("failed connect") << false;
}

void tst_QUVSqlProxySocket::noTryAfterARefusal()
{
    QFETCH(bool, reachable);
    QTcpServer database;
    QVERIFY(database.listen(QHostAddress::LocalHost, 0));
    // The entry must be built while the server listens, because serverPort() is 0 once it is
    // closed.
    QUVSqlProxyConnection entry = entryFor(database);
    if (!reachable)
        database.close();
    Proxy proxy(entry);
    Client client;
    QVERIFY(client.open(proxy.port));
    const QVariantMap wrong{{"connection", "__MAIN__"}, {"database", "postgres"}, {"proxypassword", client.digest("guess")}};
    const QVariantMap right{{"connection", "__MAIN__"}, {"database", "postgres"}, {"proxypassword", client.digest(Password)}};
    // The reachable row is refused for its digest. The other row sends the right digest and is
    // refused because the connect fails.
    client.sendJson(reachable ? wrong : right);
    QCOMPARE(client.nextJson().value("status").toBool(), false);
    // The right proof after the refusal: neither answered nor tried, and the close still comes.
    client.sendJson(right);
    QVERIFY(client.waitServerClose());
    QVERIFY(client.messages.isEmpty());
    QCOMPARE(proxy.errors.size(), 1);
    // In the reachable row this shows that the second, correct proof did not lead to a connection
    // to the database.
    QVERIFY(!database.hasPendingConnections());
}

void tst_QUVSqlProxySocket::databaseClosesFirst()
{
    QTcpServer database;
    QVERIFY(database.listen(QHostAddress::LocalHost, 0));
    const QUVSqlProxyConnection entry = entryFor(database);
    Proxy proxy(entry);
    Client client;
    QTcpSocket *backend = openRelay(client, proxy.port, database);
    QVERIFY(backend);
    // write() only queues the bytes. They leave while next() runs the event loop.
    backend->write("from the database");
    QCOMPARE(client.next(), QByteArray("from the database"));
    backend->disconnectFromHost();
    QVERIFY(client.waitServerClose());
    // Client notes a close frame but never answers it, so the test ends the TCP connection itself
    // before it expects the proxy to count the close.
    client.raw.socket->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(proxy.closed, 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(proxy.deleted, 1, 5000);
    QCOMPARE(proxy.closed, 1);
}

void tst_QUVSqlProxySocket::idleReset()
{
    QTcpServer database;
    QVERIFY(database.listen(QHostAddress::LocalHost, 0));
    const QUVSqlProxyConnection entry = entryFor(database);
    // The third argument sets the idle time to 1, so the connection should end about a second
    // after the last counted traffic.
    Proxy proxy(entry, false, 1);
    Client client;
    QTcpSocket *backend = openRelay(client, proxy.port, database);
    QVERIFY(backend);
    // Traffic from the database alone does not keep the connection.
    QTimer chatter;
    // A tick every 100 ms would keep the relay open past the 5000 ms limit if data from the
    // database counted as activity. With backend as the context object, the timer stops calling
    // once that socket is gone.
    QObject::connect(&chatter, &QTimer::timeout, backend, [backend] { backend->write("tick"); });
    chatter.start(100);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(client.waitServerClose(5000));
    // A loose lower bound that rules out an immediate close. The clock starts after the relay
    // opened, so part of the idle time may already have passed.
    QVERIFY(clock.elapsed() >= 500);
    QTRY_COMPARE_WITH_TIMEOUT(backend->state(), QAbstractSocket::UnconnectedState, 5000);
}

void tst_QUVSqlProxySocket::dailyResetAtTheCurrentTime()
{
    // Idle reset is off and the daily reset time is now. The client sends no set-up message, so
    // the reset alone has to end the connection.
    Proxy proxy(databaseEntry(), false, 0, QTime::currentTime());
    Client client;
    QVERIFY(client.open(proxy.port));
    QVERIFY(client.waitServerClose(5000));
}

void tst_QUVSqlProxySocket::trafficLogHidesSecrets_data()
{
    QTest::addColumn<bool>("detailed");
    QTest::newRow("traffic log") << false;
    QTest::newRow("detailed traces") << true;
}

void tst_QUVSqlProxySocket::trafficLogHidesSecrets()
{
    QFETCH(bool, detailed);
    QUVSqlProxySocket::setDetailedTrace(detailed);
    // The trace switch is static, and a failing QVERIFY returns from the function early. The guard
    // restores it on every way out, so later tests are not affected.
    auto reset = qScopeGuard([] { QUVSqlProxySocket::setDetailedTrace(false); });
    QTcpServer database;
    QVERIFY(database.listen(QHostAddress::LocalHost, 0));
    const QUVSqlProxyConnection entry = entryFor(database);
    // Capturing starts before the proxy exists, so lines written while the connection is being set
    // up are searched too.
    QuvTest::LogCapture log;
    Proxy proxy(entry);
    Client client;
    QTcpSocket *backend = openRelay(client, proxy.port, database);
    QVERIFY(backend);
    const QString digest = client.digest(Password);
    // Type byte, 4-byte length and 10 bytes of text with its zero make 15. The length 14 leaves
    // out the type byte. The literal is split because the d of "db-secret" would otherwise be read
    // as part of the hex escape.
    QByteArray password("p\0\0\0\x0e" "db-secret\0", 15);
    client.send(password);
    QByteArray got;
    // TCP may deliver the message in pieces, so each poll appends what has arrived. That is why
    // got is cleared before the next message.
    QTRY_VERIFY((got += backend->readAll()) == password);
    QVERIFY(log.contains(QStringLiteral("[p message of 15 bytes]")));
    // The relay's own lines name sizes and digests, never one of the password message.
    const QString passwordDigest =
        QString::fromLatin1(QCryptographicHash::hash(password, QCryptographicHash::Sha256).toHex().left(16));
    const QByteArray query("Q\0\0\0\x0dselect 1\0", 14);
    client.send(query);
    got.clear();
    QTRY_VERIFY((got += backend->readAll()) == query);
    backend->write("Z\0\0\0\x05I", 6);
    QVERIFY(client.next() == QByteArray("Z\0\0\0\x05I", 6));
    if (detailed) {
        QVERIFY(log.contains(QStringLiteral("size=15 sha256=(withheld)")));
        QVERIFY(log.contains(QStringLiteral("size=14 sha256=")
                             + QString::fromLatin1(QCryptographicHash::hash(query, QCryptographicHash::Sha256).toHex().left(16))));
        QVERIFY(log.contains(QStringLiteral("--> id=")));
        QVERIFY(log.contains(QStringLiteral("QUVSqlProxySocket::newServerSocketMessage: connecting id=")));
    } else {
        QVERIFY(!log.contains(QStringLiteral("sha256=")));
    }
    for (const QString &secret : {QStringLiteral("db-secret"), Password, digest, passwordDigest})
        QVERIFY2(!log.contains(secret), qPrintable(secret));
    // Bytes that cannot be printed become \xb7 one for one: the four length bytes and the final
    // zero are replaced, and the 14 bytes stay 14.
    QCOMPARE(QUVSqlProxySocket::printableTraffic(QByteArray("Q\0\0\0\x0dselect 1\0", 14), true),
             QByteArray("Q\xb7\xb7\xb7\xb7select 1\xb7"));
}

void tst_QUVSqlProxySocket::instanceHost()
{
    // A "server\\instance" host of a type that names no instance driver: the connection goes to
    // the server part, and the reply names the instance alone, without a port.
    QTcpServer database;
    QVERIFY(database.listen(QHostAddress::LocalHost, 0));
    QUVSqlProxyConnection entry = entryFor(database);
    entry.setHost(QStringLiteral("127.0.0.1\\inst1"));
    Proxy proxy(entry);
    Client client;
    QVERIFY(client.open(proxy.port));
    client.sendJson({{"connection", "__MAIN__"}, {"database", "postgres"}, {"proxypassword", client.digest(Password)}});
    const QVariantMap reply = client.nextJson();
    QCOMPARE(reply.value("status").toBool(), true);
    // For a host without an instance this field is empty, as relayToTheDatabase() checks. Here the
    // client gets the instance but still not the server's address.
    QCOMPARE(reply.value("connection").toMap().value("host").toString(), QStringLiteral("\\inst1"));
    QCOMPARE(reply.value("connection").toMap().value("port").toInt(), 0);
    QTRY_VERIFY(database.hasPendingConnections());
}

// The test class is declared in this source file, so the moc output has to be included here for
// its slots to be found and linked.
QTEST_MAIN(tst_QUVSqlProxySocket)
#include "tst_quvsqlproxysocket.moc"
