/*
 * Runs an HTTP proxy in the test process with fake back-end programs behind it and sends it
 * requests over loopback connections. A Pool holds the server and records the pids of the back
 * ends that start and finish; a Client sends one request and keeps its answer. The usual course is
 * to listen, fill the pool, wait until the pid list shows the back ends, and then compare what the
 * fake echoes: method, path and body. Signals and answers arrive through the test's event loop, so
 * a test has to wait with calls that run that loop, such as wait(), flood() or the QTRY macros.
 */
#include "fakeworkers.h"
#include "floodclient.h"
#include "httpproxyserver.h"
#include "proxyserverprocess.h"
#include "httpserver.h"
#include "httpsocket.h"
#include "../http/rawclient.h"
#include "freeports.h"
#include "testpki.h"

#include <QRandomGenerator>

#include <QtTest>

namespace {

struct Answer
{
    // 0 means no answer yet; Client::wait() watches this field alone.
    int status = 0;
    QHttpResponseHeader header;
    QByteArray body;
};

// One request on its own connection, answered on the test's event loop.
class Client
{
public:
    bool send(quint16 port, const QString &path, const QByteArray &body = QByteArray())
    {
        // Connected before the request goes out, so the answer cannot come before there is a
        // handler for it.
        QObject::connect(&socket, &HttpSocket::newResponse, [this](const QHttpResponseHeader &h, const QByteArray &b) {
            answer.status = h.statusCode();
            answer.header = h;
            answer.body = b;
        });
        if (!socket.connectToHostAndWait(QStringLiteral("127.0.0.1"), port, 5000))
            return false;
        // An empty body makes the request a GET, any other a POST. The fake puts a space between
        // path and body, so "/first" without a body is answered with "GET /first ", trailing space
        // included.
        return socket.sendRequest(QHttpRequestHeader(body.isEmpty() ? QStringLiteral("GET") : QStringLiteral("POST"), path), body);
    }
    bool wait(int msecs = 10000)
    {
        // qWaitFor runs the event loop between its checks, which lets the handler set in send()
        // store the status. False means that msecs passed without an answer.
        return QTest::qWaitFor([this] { return answer.status != 0; }, msecs);
    }
    HttpSocket socket;
    Answer answer;
};

struct Pool
{
    explicit Pool(const QStringList &arguments = {})
    {
        server.setProgram(fakeProgram(QStringLiteral("fakehttpbackend")), arguments, QStringLiteral("-messagesocket"));
        // One back end is the default here; a test that wants none or two sets the size again
        // before the pool starts any.
        server.setInitialPoolSize(1);
        // Both lists are histories: a pid stays in started after its process has ended. They grow
        // when the server's signals arrive, so tests poll their sizes instead of reading them
        // right after a fill.
        QObject::connect(&server, &ProxyServerBase::processStarted,
                         [this](quint64, const QString &, qint64 pid) { started.append(pid); });
        QObject::connect(&server, &ProxyServerBase::processFinished, [this](quint64, qint64 pid) { finished.append(pid); });
    }
    quint16 listen(bool tls = false)
    {
        // Another run may take the port between the search and the bind: search again then.
        for (int attempt = 0; attempt < 5; ++attempt) {
            // The search begins at 30000 plus a random 0 to 19999, which makes it unlikely that
            // two runs at the same time want the same port.
            const int port = QuvTest::freePortRun(30000 + QRandomGenerator::global()->bounded(20000), 1, 30000, 60000);
            QString error;
            // A search that found nothing gives 0, skips the bind and uses up one of the five
            // attempts, as a failed bind does.
            if (port && server.startListen(port, QHostAddress::LocalHost, tls, &error))
                return quint16(port);
        }
        return 0;
    }
    HttpProxyServer server;
    QList<qint64> started;
    QList<qint64> finished;
};

} // namespace

class tst_HttpProxyServer : public QObject
{
    Q_OBJECT
private slots:
    void forwardsAndAnswers();
    void answersOutOfOrderReachTheirConnections();
    void waitsForAReadyBackEnd();
    void laggingClientHoldsOnlyItself();
    void stopExistingProcessesReplacesBackEnds();
    void stopClosesListenersAndPool();
    void tlsListener();
    void requestOfAGoneConnectionIsNotForwarded();
};

void tst_HttpProxyServer::forwardsAndAnswers()
{
    Pool pool;
    const quint16 port = pool.listen();
    // Starting is asynchronous: the call returns, and the back end counts once its pid has been
    // recorded.
    pool.server.fillInitialProcessPool();
    QTRY_COMPARE_WITH_TIMEOUT(pool.started.size(), 1, 20000);
    Client client;
    QVERIFY(client.send(port, QStringLiteral("/svc/x?y=1"), "payload"));
    QVERIFY(client.wait());
    QCOMPARE(client.answer.status, 200);
    QCOMPARE(client.answer.body, QByteArray("POST /svc/x?y=1 payload"));
    // The fake names its own pid in this header, which ties the answer to the process that the
    // pool started.
    QCOMPARE(client.answer.header.value(QStringLiteral("X-Backend-Pid")).toLongLong(), pool.started.first());
}

void tst_HttpProxyServer::answersOutOfOrderReachTheirConnections()
{
    // The back end keeps two requests and answers the second first.
    Pool pool({QStringLiteral("-hold"), QStringLiteral("2")});
    const quint16 port = pool.listen();
    pool.server.fillInitialProcessPool();
    QTRY_COMPARE_WITH_TIMEOUT(pool.started.size(), 1, 20000);
    Client first, second;
    // Both requests go out before either wait. The back end answers nothing until it holds two, so
    // waiting for the first answer at this point would time out.
    QVERIFY(first.send(port, QStringLiteral("/first")));
    QVERIFY(second.send(port, QStringLiteral("/second")));
    QVERIFY(first.wait());
    QVERIFY(second.wait());
    // A proxy that matched answers to connections by order of arrival would give "/second" to the
    // first client.
    QCOMPARE(first.answer.body, QByteArray("GET /first "));
    QCOMPARE(second.answer.body, QByteArray("GET /second "));
}

void tst_HttpProxyServer::waitsForAReadyBackEnd()
{
    // The request comes before any back end runs: it waits, and the pool starts one.
    Pool pool;
    // With an initial size of 0 and no fill call, the waiting request is what makes the pool start
    // a back end.
    pool.server.setInitialPoolSize(0);
    pool.server.setAdditionalPoolSize(1);
    const quint16 port = pool.listen();
    Client client;
    QVERIFY(client.send(port, QStringLiteral("/early")));
    QVERIFY(client.wait(20000));
    QCOMPARE(client.answer.body, QByteArray("GET /early "));
    QCOMPARE(pool.started.size(), 1);
}

// A client that pipelines and never reads its answers holds back only its own connection:
// the one back end answers another client meanwhile, and the connection is closed once it has
// taken nothing for the idle time.
void tst_HttpProxyServer::laggingClientHoldsOnlyItself()
{
    Pool pool;
    // The quiet spells waited for below, 500 ms in flood() and 200 ms in settle(), stay under this
    // time together, so that the connection is still open when the other client is served.
    pool.server.setIdleTimeout(1500);
    const quint16 port = pool.listen();
    pool.server.fillInitialProcessPool();
    QTRY_COMPARE_WITH_TIMEOUT(pool.started.size(), 1, 20000);
    // The fake echoes the body, so an answer is at least 65536 bytes, as much as the receive
    // buffer that FloodClient asks for. Unread answers therefore back up quickly.
    const QByteArray body(64 * 1024, 'b');
    const QByteArray request = "POST /lag HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body;
    FloodClient lagging;
    QVERIFY(lagging.connectTo(port));
    // 2000 requests are more than 131 MB (2000 * 65536 = 131072000 bytes of bodies). Sending less
    // means that the server stopped reading for 500 ms.
    QVERIFY2(lagging.flood(request, 2000 * request.size(), 500) < 2000 * request.size(),
             "the server took everything the lagging client sent");
    QVERIFY2(lagging.settle(200, 20000), "the server holds what the lagging client does not take");
    QVERIFY(!lagging.hungUp());

    Client other;
    QVERIFY(other.send(port, QStringLiteral("/other")));
    QVERIFY(other.wait(10000));
    QCOMPARE(other.answer.status, 200);
    QCOMPARE(other.answer.body, QByteArray("GET /other "));
    // Answered while the lagging one is still held, by the one back end.
    QVERIFY(!lagging.hungUp());
    QCOMPARE(pool.started.size(), 1);

    QTRY_VERIFY_WITH_TIMEOUT(lagging.hungUp(), 15000);
    // A new client after the close shows that the back end still serves, whatever was left over
    // from the dropped connection.
    Client again;
    QVERIFY(again.send(port, QStringLiteral("/again")));
    QVERIFY(again.wait(10000));
    QCOMPARE(again.answer.body, QByteArray("GET /again "));
}

void tst_HttpProxyServer::stopExistingProcessesReplacesBackEnds()
{
    Pool pool;
    pool.server.setInitialPoolSize(2);
    const quint16 port = pool.listen();
    pool.server.fillInitialProcessPool();
    QTRY_COMPARE_WITH_TIMEOUT(pool.started.size(), 2, 20000);
    // A copy, because started goes on growing: these two pids and two replacements make the 4
    // awaited below.
    const QList<qint64> old = pool.started;
    pool.server.stopExistingProcesses();
    QTRY_COMPARE_WITH_TIMEOUT(pool.started.size(), 4, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(pool.finished.size(), 2, 20000);
    // Compared as sets, since the two may end in either order.
    QCOMPARE(QSet<qint64>(pool.finished.begin(), pool.finished.end()), QSet<qint64>(old.begin(), old.end()));
    QCOMPARE(pool.server.processCount(), 2);
    Client client;
    QVERIFY(client.send(port, QStringLiteral("/after")));
    QVERIFY(client.wait());
    QVERIFY(!old.contains(client.answer.header.value(QStringLiteral("X-Backend-Pid")).toLongLong()));
}

void tst_HttpProxyServer::stopClosesListenersAndPool()
{
    Pool pool;
    const quint16 port = pool.listen();
    pool.server.fillInitialProcessPool();
    QTRY_COMPARE_WITH_TIMEOUT(pool.started.size(), 1, 20000);
    pool.server.stop();
    // Checked without running the event loop: the listener is closed when stop() returns, while
    // the back ends end later.
    QVERIFY(!pool.server.httpServer()->isListening());
    QTRY_COMPARE_WITH_TIMEOUT(pool.finished.size(), 1, 20000);
    QCOMPARE(pool.server.processCount(), 0);
    // A fill after stop() starts nothing, so the count stays at 0.
    pool.server.fillInitialProcessPool();
    QCOMPARE(pool.server.processCount(), 0);
    HttpSocket socket;
    QVERIFY(!socket.connectToHostAndWait(QStringLiteral("127.0.0.1"), port, 2000));
}

void tst_HttpProxyServer::tlsListener()
{
    const TestPki::Identity ca = TestPki::makeCa("Test Root");
    const TestPki::Identity leaf = TestPki::issue(ca, "localhost", 2);
    Pool pool;
    // The certificate alone is refused when the key argument is empty; leaf.pem() is taken with
    // the same empty argument.
    QVERIFY(!pool.server.setServerCertificate(leaf.certPem, QString(), QByteArray()));
    QVERIFY(pool.server.setServerCertificate(leaf.pem(), QString(), ca.certPem));
    QString error;
    // Port 0 is refused with an error text, not bound to a port of the system's choice.
    QVERIFY(!pool.server.startListen(0, QHostAddress::LocalHost, true, &error));
    QCOMPARE(error, QStringLiteral("Port is not defined!"));
    QCOMPARE(pool.server.httpServer()->mode(), HttpServer::ModeTls);
    const quint16 port = pool.listen(true);
    QVERIFY(port);
    pool.server.fillInitialProcessPool();
    RawClient tls(new QSslSocket);
    QVERIFY(tls.connectTls(port, {QSslCertificate(ca.certPem, QSsl::Pem)}));
    // Nobody waited for the back end, so this request may come in before it is ready; the long
    // timeout covers its start.
    tls.send("GET /secure HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(tls.waitResponses(1, 20000));
    QCOMPARE(tls.bodies.at(0), QByteArray("GET /secure "));
}

// A request whose connection ends while it waits for a back end is not kept for one: the back
// end serves only the requests that are still waited for.
void tst_HttpProxyServer::requestOfAGoneConnectionIsNotForwarded()
{
    Pool pool;
    pool.server.setInitialPoolSize(0);
    pool.server.setAdditionalPoolSize(1);
    const quint16 port = pool.listen();
    {
        Client gone;
        QVERIFY(gone.send(port, QStringLiteral("/gone"), QByteArray(1000, 'g')));
        // Sent whole, then ended long before a back end can have started.
        QVERIFY(gone.socket.waitForBytesWritten(5000));
    }
    // The server has to notice the close first; otherwise the next requests could arrive while
    // "/gone" still counts as wanted.
    QTRY_COMPARE(pool.server.httpServer()->socketIds().size(), 0);
    Client first, second;
    QVERIFY(first.send(port, QStringLiteral("/first")));
    QVERIFY(second.send(port, QStringLiteral("/second")));
    QVERIFY(first.wait(20000));
    QVERIFY(second.wait(20000));
    QCOMPARE(first.answer.body, QByteArray("GET /first "));
    QCOMPARE(second.answer.body, QByteArray("GET /second "));
    QCOMPARE(pool.started.size(), 1);
    ProxyServerProcess *backEnd = pool.server.findProcess(pool.started.first());
    QVERIFY(backEnd);
    // "/first" and "/second" make 2; a forwarded "/gone" would make it 3.
    QCOMPARE(backEnd->count(), 2);
}

QTEST_MAIN(tst_HttpProxyServer)
#include "tst_httpproxyserver.moc"
