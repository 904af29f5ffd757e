/*
 * Drives the mobile gateway over real loopback connections, with small handlers in this process
 * and a fake program in place of the real worker. A typical test builds a Gateway, registers a
 * handler at a place in the routing order, opens a listener with listen() and compares the raw
 * answers a RawClient reads. Gateway and client share the test's thread, so a test has to keep the
 * event loop turning while it waits. The handlers note what they were asked in plain fields that
 * the test reads afterwards; only PathHandler, which may run on a connection thread, needs an
 * atomic one. Other tests call the gateway directly to check path resolution, certificates,
 * handler switches and the worker pool.
 */
#include "../http/rawclient.h"
#include "freeports.h"
#include "logcapture.h"
#include "mobileproxyhttpserver.h"
#include "mobileproxyserver.h"
#include "mobilerequesthandler.h"
#include "proxyserverevent.h"
#include "proxyserverprocess.h"
#include "testpki.h"
#include "testsupport.h"

#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <thread>

namespace {

// Takes (or only sees) the workers that become ready.
class ReadyTaker : public MobileRequestHandler
{
public:
    ReadyTaker(MobileProxyServer *server, bool take)
        : MobileRequestHandler(server, server), m_take(take)
    {
    }
    bool canHandleRequest(const QHttpRequestHeader &, const MobileRequestPath &) override { return false; }
    void handleRequest(const QHttpRequestHeader &, const QByteArray &, const QString &, MobileRequestPath) override {}
    // The pid is noted before the verdict, so a handler that declines still leaves proof that it
    // was offered the worker. The return value says whether the worker is taken, which ends the
    // round of offers.
    bool useReadyProcess(ProxyServerProcess *process) override
    {
        offered.append(process->pid());
        return m_take;
    }
    QList<qint64> offered;

private:
    bool m_take;
};

// Claims every path but "/nothing" and answers with what it was given.
class TestHandler : public MobileRequestHandler
{
public:
    // With answer set to false the request stays open after handleRequest() returns, and the test
    // can inspect its socket or answer it by other means.
    explicit TestHandler(MobileProxyServer *server, bool answer = true)
        : MobileRequestHandler(server, server), m_answer(answer)
    {
        // This is the name that enableHandler() and disableHandler() match, so the switch tests
        // can address this handler alone.
        m_name = QStringLiteral("test");
    }
    bool canHandleRequest(const QHttpRequestHeader &, const MobileRequestPath &path) override
    {
        // Counted before the verdict, so a test can tell a handler that was asked and declined
        // from one that was skipped.
        ++asked;
        return path.effectivePath() != QLatin1String("/nothing");
    }
    void handleRequest(const QHttpRequestHeader &, const QByteArray &, const QString &socketId, MobileRequestPath path) override
    {
        // Stored even when no answer follows: holdRequest() waits for this id, and the tests use
        // it to look up the peer or to answer later.
        lastSocketId = socketId;
        if (!m_answer)
            return;
        // The body shows what the router passed on: "/a%20b?x=1" arrives as "/a b|1", and a target
        // without x ends in the bare bar, as in "/index.html|". The reason phrase is left empty,
        // which routesOverHttp() checks on the client's side.
        emit sendResponse(QHttpResponseHeader(200, QString(), 1, 1),
                          (path.effectivePath() + QLatin1Char('|') + path.query().queryItemValue(QStringLiteral("x"))).toUtf8(),
                          socketId);
    }
    int asked = 0;
    QString lastSocketId;

private:
    bool m_answer;
};

// Claims one path and answers it at once with its path, noting the thread it ran on.
class PathHandler : public MobileRequestHandler
{
public:
    PathHandler(MobileProxyServer *server, const QString &path, bool onConnectionThread)
        : MobileRequestHandler(server, server), m_path(path), m_onConnectionThread(onConnectionThread)
    {
    }
    // Tells the gateway whether this handler may run away from the gateway's thread. It is a
    // permission and no promise: with one thread, or behind an answer still owed, a request for it
    // can still be routed on the gateway's thread.
    bool answersOnConnectionThread() const override { return m_onConnectionThread; }
    bool canHandleRequest(const QHttpRequestHeader &, const MobileRequestPath &path) override
    {
        return path.effectivePath() == m_path;
    }
    void handleRequest(const QHttpRequestHeader &, const QByteArray &, const QString &socketId, MobileRequestPath) override
    {
        // Stored before the answer is sent, so the value is in place by the time a client has read
        // the body. A later request overwrites it, so it names the thread of the last call only.
        ranOn.store(QThread::currentThread());
        emit sendResponse(QHttpResponseHeader(200, QString(), 1, 1), m_path.toUtf8(), socketId);
    }
    // Written on whichever thread serves the request and read on the test's thread, hence atomic.
    // Null means the handler has not run.
    std::atomic<QThread *> ranOn{nullptr};

private:
    QString m_path;
    bool m_onConnectionThread;
};

// Claims one path and answers it a moment later, as a call that waits for a worker does.
class LateHandler : public MobileRequestHandler
{
public:
    LateHandler(MobileProxyServer *server, const QString &path)
        : MobileRequestHandler(server, server), m_path(path)
    {
    }
    bool canHandleRequest(const QHttpRequestHeader &, const MobileRequestPath &path) override
    {
        return path.effectivePath() == m_path;
    }
    void handleRequest(const QHttpRequestHeader &, const QByteArray &, const QString &socketId, MobileRequestPath) override
    {
        // The delay lets a following request on the same connection be ready to answer first.
        // Passing this as context runs the lambda on the handler's thread and drops it if the
        // handler is destroyed; socketId is captured by value because the reference parameter does
        // not outlive the call.
        QTimer::singleShot(50, this, [this, socketId] {
            emit sendResponse(QHttpResponseHeader(200, QString(), 1, 1), m_path.toUtf8(), socketId);
        });
    }

private:
    QString m_path;
};

// Sends a request the handler keeps unanswered; true once the handler holds its socket id.
bool holdRequest(RawClient &client, quint16 port, const QByteArray &path, const TestHandler *handler)
{
    // The handler must be fresh: an id left by an earlier request would end the wait below at
    // once. The client belongs to the caller, so the connection stays open after this returns.
    if (!client.connectTo(port))
        return false;
    client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // qWaitFor() keeps processing events, which the gateway needs on this same thread to accept
    // the connection and route the request.
    return QTest::qWaitFor([handler] { return !handler->lastSocketId.isEmpty(); }, 5000);
}

// Opens the gateway on a free loopback port and returns that port, or 0 when no attempt succeeds.
// Callers check for 0 before they connect.
quint16 listen(MobileProxyServer &gateway, bool tls = false)
{
    // A port found free can be taken by another process before it is bound, so a failed start is
    // retried from a new random place.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The search starts between 30000 and 49999 and stays within 30000 to 60000; a random
        // start makes it unlikely that test programs running side by side pick the same port.
        const int port = QuvTest::freePortRun(30000 + QRandomGenerator::global()->bounded(20000), 1, 30000, 60000);
        if (port && gateway.startListen(port, QHostAddress::LocalHost, tls))
            return quint16(port);
    }
    return 0;
}

QString fakeMobile()
{
    // The fake worker is taken from the build directory, so it has to be built before the tests
    // that start workers can pass.
    return QuvTest::binaryDir() + QStringLiteral("/tests/support/fakes/bin/quvmobile");
}

// A gateway whose pool starts no workers unless a test asks for them.
struct Gateway
{
    // functions is a set of bits. The tests here rely on two of them: 8 brings the rpc handler and
    // 2 the web API, so 7 lacks the first and 13 the second.
    explicit Gateway(int functions = 15)
        : server(nullptr, functions)
    {
        server.setProgram(fakeMobile(), {}, QStringLiteral("-messagesocket"));
        // Has to be set before the first startListen(), because that call fills the pool up to
        // this size.
        server.setInitialPoolSize(0);
    }
    MobileProxyServer server;
};

struct Answer
{
    // Stays 0 when the connection or the answer fails, so a comparison with an expected status
    // fails too instead of passing on an empty answer.
    int status = 0;
    QHttpResponseHeader header;
    QByteArray body;
};

// Opens a new connection for each call and reads a single answer, so nothing from one request can
// affect the next. Failure shows only as status 0.
Answer get(quint16 port, const QByteArray &target)
{
    RawClient client;
    Answer a;
    if (!client.connectTo(port))
        return a;
    client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (!client.waitResponses(1))
        return a;
    a.header = client.headers.at(0);
    a.status = a.header.statusCode();
    a.body = client.bodies.at(0);
    return a;
}

// The bodies of the answers to requests sent at once on one connection, in the order they came.
QByteArrayList answersTo(MobileProxyServer &gateway, const QByteArray &requests, int count)
{
    // The listener is opened here, so thread count, request order and handlers have to be set up
    // on the gateway before this function is called.
    const quint16 port = listen(gateway);
    RawClient client;
    // A marker is returned in place of a failure, so the caller's one comparison of lists also
    // reports a connection that never came about.
    if (!port || !client.connectTo(port))
        return {"no connection"};
    // All requests go out in one write, so the server can already hold the next one while the one
    // before it is still unanswered.
    client.send(requests);
    // On a timeout the answers that did arrive are kept and the marker is added at the end, which
    // shows in the failed comparison how far the exchange got.
    if (!client.waitResponses(count))
        return client.bodies << "no more answers";
    return client.bodies;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot that has a partner ending in _data once for
// every row of it. Each test builds its own gateways, so pool, listeners and handler switches do
// not carry over. Environment variables are shared by the whole process, so the tests that set
// them clear them again.
class tst_MobileProxyServer : public QObject
{
    Q_OBJECT
private slots:
    void routesOverHttp_data();
    void routesOverHttp();
    void switchedOffHandlerIsNeverAsked();
    void handlerSwitches();
    void handlerTable_data();
    void handlerTable();
    void apiWithoutWebApi();
    void secretsInTheTargetAreMasked();
    void resolvePath_data();
    void resolvePath();
    void peerFilter_data();
    void peerFilter();
    void listenErrors();
    void plainThenTlsFillThePoolOnce();
    void overlappingStartListen();
    void serverCertificate();
    void newIdentityOnRunningListener();
    void responseEvent();
    void poolScansFromOtherThreads();
    void readyWorkerOfferedInRoutingOrder();
    void stopCodeStopsTheGateway();
    void handlersAnswerOnConnectionThreads_data();
    void handlersAnswerOnConnectionThreads();
    void lateAnswerKeepsItsRequest_data();
    void lateAnswerKeepsItsRequest();
};

void tst_MobileProxyServer::routesOverHttp_data()
{
    QTest::addColumn<QString>("rootPath");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("under the root") << "/mobile" << QByteArray("/mobile/index.html") << 200 << QByteArray("/index.html|");
    // The root is cut off as plain text, not as a whole path segment: "/mobilex/a" without
    // "/mobile" leaves "x/a", which gets its leading slash back.
    QTest::newRow("root as a character prefix") << "/mobile" << QByteArray("/mobilex/a") << 200 << QByteArray("/x/a|");
    QTest::newRow("outside the root") << "/mobile" << QByteArray("/other") << 404 << QByteArray();
    QTest::newRow("decoded, query apart") << "" << QByteArray("/a%20b?x=1") << 200 << QByteArray("/a b|1");
    // One form of the path: no authority, and the empty segment folded like "." segments.
    QTest::newRow("two slashes are no authority") << "" << QByteArray("//main/x") << 200 << QByteArray("/main/x|");
    QTest::newRow("dot segments folded") << "" << QByteArray("/./main//./x") << 200 << QByteArray("/main/x|");
    // The target lies below the root and would fold to "/mobile/x", yet a ".." segment is answered
    // with 404 before a handler sees it.
    QTest::newRow("dot dot refused") << "/mobile" << QByteArray("/mobile/main/../x") << 404 << QByteArray();
    // The path is valid here but no handler wants it, which gives 403, as opposed to the 404 for a
    // path the router rejects.
    QTest::newRow("nobody claims") << "" << QByteArray("/nothing") << 403 << QByteArray();
}

void tst_MobileProxyServer::routesOverHttp()
{
    QFETCH(QString, rootPath);
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    Gateway g;
    g.server.setRootPath(rootPath);
    // The resource handler takes every GET; without it the router's own answers show.
    g.server.disableHandler(QStringLiteral("resource"));
    // Place 0 puts the handler ahead of the built-in ones, so none of them can claim a request
    // before it.
    g.server.registerRequestHandler(new TestHandler(&g.server), 0);
    const quint16 port = listen(g.server);
    QVERIFY(port);
    const Answer a = get(port, target);
    QCOMPARE(a.status, status);
    QCOMPARE(a.header.reasonPhrase(), QString());
    if (status == 404) {
        QCOMPARE(a.header.value(QStringLiteral("Connection")), QStringLiteral("close"));
        QCOMPARE(a.header.value(QStringLiteral("Server")), QStringLiteral("MobileService"));
        // The 404 page links to the start page below the configured root. Every 404 row therefore
        // uses "/mobile" as its root; another root would change this link.
        QVERIFY(a.body.contains("href=\"/mobile/index.html\""));
        // ROOT_LINK is the placeholder in the page's text, and it must not reach the client
        // unreplaced.
        QVERIFY(!a.body.contains("ROOT_LINK"));
    } else if (status == 403) {
        QCOMPARE(a.header.value(QStringLiteral("Server")), QStringLiteral("MobileService"));
        QCOMPARE(a.header.value(QStringLiteral("Access-Control-Allow-Origin")), QStringLiteral("*"));
        // Unlike the 404 page, a refusal has no body and does not announce that the connection
        // will close.
        QVERIFY(!a.header.hasKey(QStringLiteral("Connection")));
        QVERIFY(a.body.isEmpty());
    } else {
        QCOMPARE(a.body, body);
    }
}

void tst_MobileProxyServer::switchedOffHandlerIsNeverAsked()
{
    Gateway g;
    auto *test = new TestHandler(&g.server);
    g.server.registerRequestHandler(test, 0);
    g.server.disableHandler(QStringLiteral("resource"));
    const quint16 port = listen(g.server);
    QVERIFY(port);
    // A handler has two switches, chosen by the first argument. The one for false governs the
    // plain request sent below, and it takes effect while the listener is already open.
    g.server.disableHandler(false, QStringLiteral("test"));
    QCOMPARE(get(port, "/x").status, 403);
    // The status alone would not prove this, since a handler that was asked and declined would
    // also end in 403.
    QCOMPARE(test->asked, 0);
    g.server.enableHandler(false, QStringLiteral("test"));
    QCOMPARE(get(port, "/x").status, 200);
    QCOMPARE(test->asked, 1);
}

void tst_MobileProxyServer::handlerSwitches()
{
    Gateway g;
    MobileProxyServer &s = g.server;
    // Writes two digits for each handler in routing order, enabled(false) and then enabled(true).
    // "01" means that only the second switch is on.
    auto flags = [&s] {
        QString out;
        for (MobileRequestHandler *h : s.handlers())
            out += QString::number(int(h->enabled(false))) + QString::number(int(h->enabled(true))) + QLatin1Char(' ');
        return out.trimmed();
    };
    // Every handler on but the challenge handler, which waits for a renewal to switch it on.
    QCOMPARE(flags(), QStringLiteral("11 11 11 11 11 11 11 00 11"));
    // Only the first digit changes, so "11" becomes "01", and the handler that was off altogether
    // stays at "00".
    s.disableAllHandlers(false);
    QCOMPARE(flags(), QStringLiteral("01 01 01 01 01 01 01 00 01"));
    // Switches on one digit of one handler: acme, eighth in the order, goes from "00" to "10".
    s.enableHandler(false, QStringLiteral("acme"));
    QCOMPARE(flags(), QStringLiteral("01 01 01 01 01 01 01 10 01"));
    s.disableAllHandlers(true);
    // Switching on all handlers includes acme, whose second digit was never on before. With the
    // first digit set above it now reads "11", while the others return to "01".
    s.enableAllHandlers(true);
    QCOMPARE(flags(), QStringLiteral("01 01 01 01 01 01 01 11 01"));
    s.disableHandler(QStringLiteral("acme"));
    QCOMPARE(flags(), QStringLiteral("01 01 01 01 01 01 01 00 01"));
    // A name that matches no handler is ignored. The call without a flag that follows sets both
    // digits of every handler.
    s.disableHandler(QStringLiteral("no such handler"));
    s.enableAllHandlers();
    QCOMPARE(flags(), QStringLiteral("11 11 11 11 11 11 11 11 11"));
    s.disableAllHandlers();
    QCOMPARE(flags(), QStringLiteral("00 00 00 00 00 00 00 00 00"));
    s.enableHandler(QStringLiteral("resource"));
    QCOMPARE(flags(), QStringLiteral("00 00 00 00 00 00 00 00 11"));
}

void tst_MobileProxyServer::handlerTable_data()
{
    QTest::addColumn<int>("functions");
    QTest::addColumn<QString>("names");
    // The names stand in routing order, the order in which handlers are asked. The first match
    // wins, so a change of order here is a change in behaviour.
    QTest::newRow("all functions") << 15 << "2FA api webdav options rpc worker websocket acme resource";
    QTest::newRow("without the portal") << 7 << "2FA api webdav options worker websocket acme resource";
}

void tst_MobileProxyServer::handlerTable()
{
    QFETCH(int, functions);
    QFETCH(QString, names);
    Gateway g(functions);
    QStringList got;
    for (MobileRequestHandler *h : g.server.handlers()) {
        got << h->name();
        QCOMPARE(h->parent(), &g.server);
        // None of the built-in handlers takes a worker by this route, and they have to decline
        // without looking at the pointer, which is null here.
        QVERIFY(!h->useReadyProcess(nullptr));
    }
    QCOMPARE(got.join(QLatin1Char(' ')), names);
    // 15 & 8 is 8, so the handler exists; 7 & 8 is 0, so the lookup has to return null.
    QCOMPARE(g.server.handler(QStringLiteral("rpc")) != nullptr, bool(functions & 8));
    QCOMPARE(g.server.handler(QStringLiteral("acme"))->name(), QStringLiteral("acme"));
    // Names are compared with regard to case, and an unknown one gives null, so callers have to
    // check the result.
    QCOMPARE(g.server.handler(QStringLiteral("ACME")), nullptr);
}

void tst_MobileProxyServer::apiWithoutWebApi()
{
    // 15 & ~2 is 13: every function but the web API.
    Gateway off(15 & ~2);
    Gateway on(15);
    const quint16 offPort = listen(off.server);
    const quint16 onPort = listen(on.server);
    QVERIFY(offPort && onPort);
    const Answer a = get(offPort, "/api/v1/x");
    QCOMPARE(a.status, 404);
    QCOMPARE(a.header.value(QStringLiteral("Connection")), QStringLiteral("close"));
    // With the web API on, a GET below "/api" that is neither document nor upgrade is no page either.
    QCOMPARE(get(onPort, "/api/v1/x").status, 404);
    // The resource handler is still on here and claims the GET, so a missing page gives 404 and
    // not the 403 of an unclaimed path.
    QCOMPARE(get(offPort, "/other").status, 404);
}

void tst_MobileProxyServer::secretsInTheTargetAreMasked()
{
    // Created before the gateway, so it also catches what the gateway logs while it is being
    // built.
    QuvTest::LogCapture log;
    Gateway g;
    g.server.registerRequestHandler(new TestHandler(&g.server), 0);
    const quint16 port = listen(g.server);
    QCOMPARE(get(port, "/x?session_id=0123456789abcdef&token=tok9876543&x=1").status, 200);
    // Shows that the request was logged at all; without this line the two checks below would also
    // pass on an empty log.
    QVERIFY(log.contains(QStringLiteral("MobileProxyServer::newRequest: path=")));
    QVERIFY(!log.contains(QStringLiteral("0123456789abcdef")));
    QVERIFY(!log.contains(QStringLiteral("tok9876543")));
}

void tst_MobileProxyServer::resolvePath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected"); // "ROOT" stands for the disk root
    // The version is cut out of the name, so "quvmobile2.0.js" becomes "quvmobile.js". No such
    // file lies below the disk root, so the path falls back to the compiled-in resources, which Qt
    // marks with a leading colon.
    QTest::newRow("versioned, compiled in") << "/app/quvmobile2.0.js" << ":/app/quvmobile.js";
    QTest::newRow("versioned components") << "/WebComponents2.0.js" << ":/WebComponents.js";
    QTest::newRow("file on disk") << "/index.html" << "ROOT/index.html";
    QTest::newRow("folder on disk") << "/sub" << "ROOT/sub";
    // The version is removed before the disk is searched: only "ruletrace.js" exists there.
    QTest::newRow("versioned on disk") << "/sub/ruletrace2.0.js" << "ROOT/sub/ruletrace.js";
    QTest::newRow("missing file") << "/none.html" << ":/none.html";
    // The file does exist beside the root, so the fallback comes from the check that the target
    // lies inside the root and not from a missing file.
    QTest::newRow("dot-dot out of the root") << "/../outside/secret.txt" << ":/../outside/secret.txt";
    // The target is checked in its folded form, but the path is handed back as it was written,
    // with the ".." still in it.
    QTest::newRow("dot-dot that stays inside") << "/sub/../index.html" << "ROOT/sub/../index.html";
    // Here the path has no ".." and looks as if it were inside. Only following the link shows that
    // its target lies outside the root.
    QTest::newRow("link pointing out") << "/out/secret.txt" << ":/out/secret.txt";
    // A link is fine as long as its target stays inside, and the result names the link, not the
    // folder behind it.
    QTest::newRow("link to a folder inside") << "/in/ruletrace.js" << "ROOT/in/ruletrace.js";
}

void tst_MobileProxyServer::resolvePath()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/root");
    QVERIFY(QDir().mkpath(root + QStringLiteral("/sub")));
    QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/outside")));
    for (const QString &f : {root + QStringLiteral("/index.html"), root + QStringLiteral("/sub/ruletrace.js"),
                             dir.path() + QStringLiteral("/outside/secret.txt")}) {
        // Opening for writing creates the file. Its existence is what path resolution looks for,
        // so it can stay empty.
        QFile file(f);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QVERIFY(QFile::link(dir.path() + QStringLiteral("/outside"), root + QStringLiteral("/out")));
    QVERIFY(QFile::link(root + QStringLiteral("/sub"), root + QStringLiteral("/in")));
    // The semicolons at both ends produce empty entries in the list of roots, which must be passed
    // over and not be taken as a folder.
    qputenv("QUV_MOBILE_DISK_ROOT_PATH", (QStringLiteral(";") + root + QStringLiteral(";")).toLatin1());
    qputenv("QUV_MOBILE_DISK_ROOT_PATH_IP_FILTER", "*");
    Gateway g;
    // The gateway has read both variables while it was built, so they can go at once and cannot
    // leak into the gateways of later tests.
    qunsetenv("QUV_MOBILE_DISK_ROOT_PATH");
    qunsetenv("QUV_MOBILE_DISK_ROOT_PATH_IP_FILTER");
    MobileRequestPath p(path, &g.server);
    // No connection has this id, so no peer address can be found; the filter "*" lets the disk
    // root apply all the same.
    g.server.resolvePath(p, QStringLiteral("no socket"), QHttpRequestHeader());
    QCOMPARE(p.effectivePath(), QString(expected).replace(QStringLiteral("ROOT"), root));
}

void tst_MobileProxyServer::peerFilter_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<QString>("forwardedFor");
    QTest::addColumn<bool>("fromDisk");
    QTest::newRow("another network") << "192.168.1.*" << false << QString() << false;
    // The filter is a list divided by semicolons, and one matching pattern is enough.
    QTest::newRow("loopback pattern") << "192.168.1.*;127.0.0.*" << false << QString() << true;
    QTest::newRow("whole address only") << "127.0.0" << false << QString() << false;
    // An empty filter admits nobody, so a disk root without a filter stays unused.
    QTest::newRow("no filter: roots off") << "" << false << QString() << false;
    // Behind a trusted proxy the filter sees the client the proxy names, not the proxy.
    QTest::newRow("forwarded client outside") << "127.0.0.*" << true << "192.0.2.5" << false;
    QTest::newRow("forwarded client inside") << "192.0.2.*" << true << "192.0.2.5" << true;
    QTest::newRow("header from an untrusted peer") << "192.0.2.*" << false << "192.0.2.5" << false;
}

void tst_MobileProxyServer::peerFilter()
{
    QFETCH(QString, filter);
    QFETCH(bool, trusted);
    QFETCH(QString, forwardedFor);
    QFETCH(bool, fromDisk);
    QTemporaryDir dir;
    QFile index(dir.path() + QStringLiteral("/index.html"));
    QVERIFY(index.open(QIODevice::WriteOnly));
    qputenv("QUV_MOBILE_DISK_ROOT_PATH", dir.path().toLatin1());
    qputenv("QUV_MOBILE_DISK_ROOT_PATH_IP_FILTER", filter.toLatin1());
    Gateway g;
    qunsetenv("QUV_MOBILE_DISK_ROOT_PATH");
    qunsetenv("QUV_MOBILE_DISK_ROOT_PATH_IP_FILTER");
    // The request is kept unanswered so that its connection, and with it the socket id, is still
    // known when the path is resolved below.
    auto *test = new TestHandler(&g.server, false);
    g.server.registerRequestHandler(test, 0);
    const quint16 port = listen(g.server);
    RawClient client;
    QVERIFY(holdRequest(client, port, "/index.html", test));
    QCOMPARE(g.server.httpServer()->peerAddress(test->lastSocketId), QStringLiteral("127.0.0.1"));
    if (trusted)
        g.server.setTrustedProxies({QHostAddress(QHostAddress::LocalHost)});
    // The header is built by hand and passed straight to resolvePath(); from the real connection
    // only the socket id and its peer address are used.
    QHttpRequestHeader header(QStringLiteral("GET"), QStringLiteral("/index.html"));
    if (!forwardedFor.isEmpty())
        header.setValue(QStringLiteral("X-Forwarded-For"), forwardedFor);
    MobileRequestPath p(QStringLiteral("/index.html"), &g.server);
    g.server.resolvePath(p, test->lastSocketId, header);
    QCOMPARE(p.effectivePath(), fromDisk ? dir.path() + QStringLiteral("/index.html") : QStringLiteral(":/index.html"));
}

void tst_MobileProxyServer::listenErrors()
{
    Gateway g;
    QString error;
    QVERIFY(!g.server.startListen(0, QHostAddress::LocalHost, false, &error));
    QCOMPARE(error, QStringLiteral("Port is not defined!"));
    error.clear();
    // A null address gives the same message as a missing port, although the port given here is
    // valid.
    QVERIFY(!g.server.startListen(8080, QHostAddress(), false, &error));
    QCOMPARE(error, QStringLiteral("Port is not defined!"));
    QVERIFY(!g.server.stopListen(0, QHostAddress::LocalHost, &error));

    // Stays alive until the test ends, which keeps the port taken for the failing start below.
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    error.clear();
    QVERIFY(!g.server.startListen(holder.serverPort(), QHostAddress::LocalHost, false, &error));
    QVERIFY2(error.startsWith(QStringLiteral("Failed to bind to port %1! ").arg(holder.serverPort())), qPrintable(error));
    // The system's own reason has to follow the fixed text, so the message must be longer than the
    // prefix alone.
    QVERIFY(error.size() > QStringLiteral("Failed to bind to port %1! ").arg(holder.serverPort()).size());
    QCOMPARE(g.server.processCount(), 0);
    // Queued, not waited for: true even where nothing listens.
    QVERIFY(g.server.stopListen(holder.serverPort(), QHostAddress::LocalHost));
}

void tst_MobileProxyServer::plainThenTlsFillThePoolOnce()
{
    const TestPki::Identity ca = TestPki::makeCa("Test Root");
    const TestPki::Identity leaf = TestPki::issue(ca, "localhost", 2);
    Gateway g;
    g.server.setInitialPoolSize(1);
    // The certificate goes in before the listener that needs it; the plain listener opened first
    // does without one.
    QVERIFY(g.server.setServerCertificate(leaf.pem(), QString(), QByteArray()));
    QuvTest::LogCapture log;
    const quint16 plain = listen(g.server, false);
    QVERIFY(plain);
    QCOMPARE(log.all().count(QStringLiteral("MobileProxyServer::startListen: fillInitialProcessPool")), 1);
    QCOMPARE(g.server.processCount(), 1);
    const quint16 tls = listen(g.server, true);
    QVERIFY(tls);
    // The second start does call for a fill again, but the fill only tops the pool up to its set
    // size. With size 1 and one worker present, nothing is added.
    QCOMPARE(log.all().count(QStringLiteral("MobileProxyServer::startListen: fillInitialProcessPool")), 2);
    QCOMPARE(g.server.processCount(), 1);

    QVERIFY(g.server.stopListen(plain, QHostAddress::LocalHost));
    // Stopping is queued, so the port has to be polled. serverPort() gives 0 once no listener of
    // that mode is left on the address, while the TLS one stays open.
    QTRY_COMPARE(g.server.httpServer()->serverPort(QHostAddress::LocalHost, HttpServer::ModePlain), quint16(0));
    QCOMPARE(g.server.httpServer()->serverPort(QHostAddress::LocalHost, HttpServer::ModeTls), tls);
}

void tst_MobileProxyServer::overlappingStartListen()
{
    Gateway g;
    // Asks for a run of two ports, because the second listener uses first + 1.
    const int first = QuvTest::freePortRun(31000 + QRandomGenerator::global()->bounded(20000), 2, 30000, 60000);
    QVERIFY(first);
    // The second start begins inside the first one's wait, as the nested loop lets it.
    bool second = false;
    bool secondDone = false;
    // Queued, so it does not run here but as soon as the start below turns the event loop while it
    // waits.
    QMetaObject::invokeMethod(&g.server, [&] {
        second = g.server.startListen(first + 1, QHostAddress::LocalHost, false);
        secondDone = true;
    }, Qt::QueuedConnection);
    QElapsedTimer clock;
    clock.start();
    const bool firstResult = g.server.startListen(first, QHostAddress::LocalHost, false);
    QVERIFY(firstResult);
    // No events are processed between the return of the first start and this line, so the second
    // one must have run to its end inside the first.
    QVERIFY(secondDone);
    QVERIFY(second);
    // The two waits must not hold each other up until a timeout ends them.
    QVERIFY(clock.elapsed() < 10000);
    QCOMPARE(get(quint16(first), "/nothing").status, 404);
    QCOMPARE(get(quint16(first + 1), "/nothing").status, 404);
}

void tst_MobileProxyServer::serverCertificate()
{
    const TestPki::Identity ca = TestPki::makeCa("Test Root");
    const TestPki::Identity leaf = TestPki::issue(ca, "localhost", 2);
    {
        Gateway certOnly;
        // A certificate without its key is refused, but the mode changes to TLS even so. The
        // server does not fall back to plain connections after a failed setup.
        QVERIFY(!certOnly.server.setServerCertificate(leaf.certPem, QString(), QByteArray()));
        QCOMPARE(certOnly.server.httpServer()->mode(), HttpServer::ModeTls);
        Gateway nothing;
        QVERIFY(!nothing.server.setServerCertificate("no certificate", QString(), QByteArray()));
        QCOMPARE(nothing.server.httpServer()->mode(), HttpServer::ModeTls);
    }
    Gateway g;
    QVERIFY(g.server.setServerCertificate(leaf.pem(), QString(), ca.certPem));
    const quint16 port = listen(g.server, true);
    QVERIFY(port);
    RawClient tls(new QSslSocket);
    QVERIFY(tls.connectTls(port, {QSslCertificate(ca.certPem, QSsl::Pem)}));
    // The leaf and its issuer: the issuer is sent along because it was given as the third argument
    // of setServerCertificate().
    QCOMPARE(qobject_cast<QSslSocket *>(tls.socket)->peerCertificateChain().size(), 2);
    tls.send("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(tls.waitResponses(1));
    QCOMPARE(tls.headers.at(0).statusCode(), 404);
}

// A renewed certificate goes onto the open TLS listener: the next handshake shows it, a
// connection made before goes on, and an identity without its key changes nothing.
void tst_MobileProxyServer::newIdentityOnRunningListener()
{
    const TestPki::Identity ca = TestPki::makeCa("Test Root");
    const TestPki::Identity before = TestPki::issue(ca, "localhost", 2);
    const TestPki::Identity after = TestPki::issue(ca, "localhost", 3);
    Gateway g;
    QVERIFY(g.server.setServerCertificate(before.pem(), QString(), ca.certPem));
    const quint16 port = listen(g.server, true);
    QVERIFY(port);
    QVERIFY(g.server.isListening(port, QHostAddress::LocalHost, true));
    QVERIFY(!g.server.isListening(port, QHostAddress::LocalHost, false));
    // The address has to match the one used to start the listener; a listener on loopback does not
    // count as one on any address.
    QVERIFY(!g.server.isListening(port, QHostAddress::Any, true));
    const QList<QSslCertificate> trusted{QSslCertificate(ca.certPem, QSsl::Pem)};
    // Returns the certificate the server presents, in binary form, or an empty array when the
    // handshake fails, which equals neither of the two certificates.
    auto shown = [&](RawClient &client) {
        return client.connectTls(port, trusted) ? qobject_cast<QSslSocket *>(client.socket)->peerCertificate().toDer()
                                                : QByteArray();
    };
    RawClient old(new QSslSocket);
    QCOMPARE(shown(old), before.certDer);

    QVERIFY(g.server.setServerCertificate(after.pem(), QString(), ca.certPem));
    RawClient renewed(new QSslSocket);
    QCOMPARE(shown(renewed), after.certDer);
    // This connection was opened under the earlier certificate, and replacing the certificate must
    // not cut it off.
    old.send("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(old.waitResponses(1));
    QCOMPARE(old.headers.at(0).statusCode(), 404);

    // The certificate comes without its key here and is refused. The handshake that follows shows
    // that the pair set before is still in use.
    QVERIFY(!g.server.setServerCertificate(before.certPem, QString(), ca.certPem));
    RawClient unchanged(new QSslSocket);
    QCOMPARE(shown(unchanged), after.certDer);
}

void tst_MobileProxyServer::responseEvent()
{
    Gateway g;
    auto *test = new TestHandler(&g.server, false);
    g.server.registerRequestHandler(test, 0);
    const quint16 port = listen(g.server);
    RawClient client;
    QVERIFY(holdRequest(client, port, "/later", test));
    // The header travels in the event as text, so the status 201 and the extra field together show
    // that it is parsed again in full on the way out.
    QHttpResponseHeader answer(201, QString(), 1, 1);
    answer.setValue(QStringLiteral("X-From"), QStringLiteral("event"));
    // The event queue takes ownership of the event, which is why it is created with new and not
    // deleted here. The request is matched by the held socket id alone.
    QCoreApplication::postEvent(g.server.httpServer(),
                                new ProxyServerEvent(ProxyServerEvent::HttpResponse,
                                                     ProxyServerEvent::Request(answer.toString(), "posted", test->lastSocketId)));
    QVERIFY(client.waitResponses(1));
    QCOMPARE(client.headers.at(0).statusCode(), 201);
    QCOMPARE(client.headers.at(0).value(QStringLiteral("X-From")), QStringLiteral("event"));
    QCOMPARE(client.bodies.at(0), QByteArray("posted"));
}

void tst_MobileProxyServer::poolScansFromOtherThreads()
{
    // A worker thread scans the pool (as the session lookups do) while the gateway's thread
    // adds and removes workers; the scans must never meet a deleted worker.
    Gateway g;
    g.server.setInitialPoolSize(4);
    g.server.fillInitialProcessPool();
    std::atomic<bool> done{false};
    std::atomic<int> scans{0};
    std::thread scanner([&] {
        while (!done) {
            g.server.forEachProcess([](ProxyServerProcess *p) {
                // volatile forces the read to happen although its value is not used, so each scan
                // really touches the worker.
                volatile int state = p->proxyState();
                (void)state;
                return true;
            });
            // No worker has this pid, so the search finds nothing and has to go over the whole
            // pool.
            g.server.findProcess(1);
            ++scans;
        }
    });
    for (int round = 0; round < 20; ++round) {
        // A copy, taken once a round, so the wait below stays with the same worker. QPointer turns
        // null if that worker is deleted meanwhile, hence the check before its pid is read.
        const QList<QPointer<ProxyServerProcess>> pool = g.server.processes();
        QTRY_VERIFY_WITH_TIMEOUT(!pool.isEmpty() && pool.first() && pool.first()->pid() > 0, 10000);
        // Takes one worker out and fills the pool up to 4 again, so that workers are removed and
        // added while the scanner is running.
        g.server.removeProcessFromPool(pool.first()->pid());
        g.server.fillInitialProcessPool();
        QCoreApplication::processEvents();
    }
    // Must come before join(), since the scanner loops until it sees this flag.
    done = true;
    scanner.join();
    // Guards against a run in which the scanner never got a turn, which would prove nothing.
    QVERIFY(scans > 0);
    QCOMPARE(g.server.processCount(), 4);
}

void tst_MobileProxyServer::readyWorkerOfferedInRoutingOrder()
{
    Gateway g;
    // Three handlers in a row: the first declines, the second takes, and the third would take as
    // well but must not be reached.
    auto *first = new ReadyTaker(&g.server, false);
    auto *taker = new ReadyTaker(&g.server, true);
    auto *after = new ReadyTaker(&g.server, true);
    g.server.registerRequestHandler(first, 0);
    g.server.registerRequestHandler(taker, 1);
    g.server.registerRequestHandler(after, 2);
    g.server.setInitialPoolSize(1);
    g.server.start();
    QTRY_COMPARE_WITH_TIMEOUT(taker->offered.size(), 1, 20000);
    // The same pid in both lists shows that one worker was passed along, and not a second one
    // started.
    QCOMPARE(first->offered, taker->offered);
    QVERIFY(after->offered.isEmpty());
    // A worker that a handler has taken still belongs to the pool and can be found by its pid.
    QVERIFY(g.server.findProcess(taker->offered.first()));
}

void tst_MobileProxyServer::stopCodeStopsTheGateway()
{
    Gateway g;
    // Replaces the program set by Gateway with the same fake, told to exit with code 101.
    g.server.setProgram(fakeMobile(), {QStringLiteral("-fakeexit"), QStringLiteral("101")}, QStringLiteral("-messagesocket"));
    g.server.setInitialPoolSize(2);
    // Both spies are attached before listen(), which starts the workers; a worker that exits
    // quickly would otherwise go unseen.
    QSignalSpy stopped(&g.server, &ProxyServerBase::stopped);
    QSignalSpy finished(&g.server, &ProxyServerBase::processFinished);
    const quint16 port = listen(g.server);
    QVERIFY(port);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 20000);
    // Both workers exit with the code, yet the stop is announced once.
    QCOMPARE(stopped.size(), 1);
    QCOMPARE(stopped.first().first().toInt(), 101);
    // Workers that end with this code are not replaced, so the pool stays empty.
    QCOMPARE(g.server.processCount(), 0);
    // The listeners close with the stop.
    QTRY_VERIFY(!g.server.httpServer()->isListening());
}

QTEST_MAIN(tst_MobileProxyServer)

void tst_MobileProxyServer::handlersAnswerOnConnectionThreads_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<bool>("fastFirst");
    QTest::addColumn<QByteArray>("requests");
    QTest::addColumn<QByteArrayList>("answers");
    QTest::addColumn<bool>("fastOnConnectionThread");
    const QByteArray fast = "GET /fast HTTP/1.1\r\nHost: h\r\n\r\n";
    const QByteArray slow = "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n";
    QTest::newRow("at the head of the routing order") << 2 << true << fast << QByteArrayList{"/fast"} << true;
    // The handler of the gateway's thread stands first in the order and has to be asked first, so
    // the request goes to that thread and is answered there.
    QTest::newRow("behind a handler of the gateway's thread") << 2 << false << fast << QByteArrayList{"/fast"} << false;
    // Handed on once the answer before it has gone, as the gateway takes its requests.
    QTest::newRow("behind a request on the gateway's thread")
        << 2 << true << QByteArray(slow + fast) << QByteArrayList{"/slow", "/fast"} << true;
    // On a server that hands requests on ahead of their answers: answered at once it would
    // overtake the answer owed to the request before it.
    QTest::newRow("behind a request on the gateway's thread, read ahead")
        << -2 << true << QByteArray(slow + fast) << QByteArrayList{"/slow", "/fast"} << false;
    // Connections served on the gateway's own thread: the answers keep the order of the
    // requests whichever way each was routed.
    QTest::newRow("one thread") << 1 << true << QByteArray(fast + fast) << QByteArrayList{"/fast", "/fast"} << false;
    // Alternating the two handlers checks the order over several changes and not only at the
    // first.
    QTest::newRow("one thread, behind a request routed later")
        << 1 << true << QByteArray(slow + fast + slow + fast) << QByteArrayList{"/slow", "/fast", "/slow", "/fast"} << false;
    // The router's own refusal (no body) and a handler's answer, both given on the gateway's
    // thread, leave in the order of their requests.
    const QByteArray refused = "POST /nothing HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n";
    // The empty string is the refusal's body. It has to hold its place between two answers from
    // handlers.
    QTest::newRow("one thread, a refusal behind a handler's answer")
        << 1 << true << QByteArray(fast + slow + refused + slow) << QByteArrayList{"/fast", "/slow", "", "/slow"} << false;
    // The first request has no answer owed before it, so it may be served on the connection's
    // thread; the three after it go through the gateway's thread.
    QTest::newRow("a refusal behind a handler's answer")
        << 2 << true << QByteArray(fast + slow + refused + slow) << QByteArrayList{"/fast", "/slow", "", "/slow"} << true;
}

// A handler whose claim and answer touch nothing that changes takes its requests on the thread
// of the connection, when no handler before it in routing order needs the gateway's thread
// and no earlier answer on that connection is owed; every other request is routed here.
void tst_MobileProxyServer::handlersAnswerOnConnectionThreads()
{
    QFETCH(int, threads);
    QFETCH(bool, fastFirst);
    QFETCH(QByteArray, requests);
    QFETCH(QByteArrayList, answers);
    QFETCH(bool, fastOnConnectionThread);
    Gateway g;
    // A negative count: that many threads, each connection handing requests on ahead.
    g.server.httpServer()->setThreadCount(qAbs(threads));
    if (threads < 0)
        g.server.httpServer()->setRequestsInTurn(false);
    auto *fast = new PathHandler(&g.server, QStringLiteral("/fast"), true);
    auto *slow = new PathHandler(&g.server, QStringLiteral("/slow"), false);
    // The place decides the routing order: with fastFirst the fast handler is asked before the
    // slow one, otherwise after it.
    g.server.registerRequestHandler(fastFirst ? fast : slow, 0);
    g.server.registerRequestHandler(fastFirst ? slow : fast, 1);
    QCOMPARE(answersTo(g.server, requests, answers.size()), answers);
    QThread *ran = fast->ranOn.load();
    // Without this check a handler that never ran would pass as one on another thread, since null
    // also differs from the server's thread.
    QVERIFY(ran);
    // The server lives on the test's thread, so any other thread found here is one of the
    // connection threads.
    QCOMPARE(ran != g.server.thread(), fastOnConnectionThread);
}

void tst_MobileProxyServer::lateAnswerKeepsItsRequest_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<QByteArray>("requests");
    QTest::addColumn<QByteArrayList>("answers");
    const QByteArray late = "GET /late HTTP/1.1\r\nHost: h\r\n\r\n";
    const QByteArray fast = "GET /fast HTTP/1.1\r\nHost: h\r\n\r\n";
    const QByteArray slow = "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n";
    // A POST, because the resource handler is on in this test and would claim a GET. This way the
    // router refuses the request itself, with an empty body.
    const QByteArray refused = "POST /nothing HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n";
    // The second answer can be ready at once on the connection's thread, about 50 ms ahead of the
    // first, and must still wait for it.
    QTest::newRow("a connection thread's answer") << 2 << QByteArray(late + fast) << QByteArrayList{"/late", "/fast"};
    QTest::newRow("the gateway thread's answer") << 2 << QByteArray(late + slow) << QByteArrayList{"/late", "/slow"};
    // The refusal comes from the router and not from a handler, so this row checks that such
    // answers wait their turn as well.
    QTest::newRow("a refusal") << 2 << QByteArray(late + refused + late) << QByteArrayList{"/late", "", "/late"};
    QTest::newRow("one thread") << 1 << QByteArray(late + slow + fast) << QByteArrayList{"/late", "/slow", "/fast"};
}

// Answers are paired with the requests of a connection in the order they are written: one
// given later than the next request's (a call waiting for its worker) must still be the first.
void tst_MobileProxyServer::lateAnswerKeepsItsRequest()
{
    QFETCH(int, threads);
    QFETCH(QByteArray, requests);
    QFETCH(QByteArrayList, answers);
    Gateway g;
    // Set before answersTo() opens the listener and the first connection arrives.
    g.server.httpServer()->setThreadCount(threads);
    g.server.registerRequestHandler(new PathHandler(&g.server, QStringLiteral("/fast"), true), 0);
    g.server.registerRequestHandler(new PathHandler(&g.server, QStringLiteral("/slow"), false), 1);
    // Last of the three in the order, but still ahead of the built-in handlers. The paths differ,
    // so the places among the three do not decide who answers, only on which thread.
    g.server.registerRequestHandler(new LateHandler(&g.server, QStringLiteral("/late")), 2);
    QCOMPARE(answersTo(g.server, requests, answers.size()), answers);
}

#include "tst_mobileproxyserver.moc"
