// The port self-test against real loopback HTTP servers on the test's event loop, and the two
// service slots that end the program with 1066.
#include "exchangeservice.h"
#include "exchangetester.h"
#include "httpserver.h"
#include "logcapture.h"
#include "multisocketproxyserver.h"

#include <QRegularExpression>
#include <QTcpServer>

#include <QtTest>

#include <future>

namespace {

// An HTTP server that answers every request with one status and notes the order of requests.
struct Answering
{
    // Several servers can share one order list, which shows the sequence across all of them. The
    // list must outlive the servers, so the tests declare it first. The handler captures this, so
    // an instance must stay where it was built.
    Answering(int status, QList<int> *order)
    {
        server.listen(QHostAddress::LocalHost, 0);
        port = server.serverPort(QHostAddress::LocalHost);
        QObject::connect(&server, &HttpServer::newRequest, &server,
                         [this, status, order](const QHttpRequestHeader &header, const QByteArray &, const QString &socketId) {
                             // Noted before the answer goes out, so a probe that has its answer is
                             // already in the list.
                             order->append(port);
                             requestIds << header.value(QStringLiteral("RequestId"));
                             hosts << header.value(QStringLiteral("Host"));
                             QHttpResponseHeader answer(status, QString(), 1, 1);
                             // With a length of 0 the client knows the answer is complete without
                             // waiting for the connection to close.
                             answer.setContentLength(0);
                             server.sendResponse(answer, QByteArray(), socketId);
                         });
    }
    HttpServer server;
    int port = 0;
    QStringList requestIds;
    QStringList hosts;
};

// The service with what nothing in the program sets, set by the test.
class ProbeService : public ExchangeService
{
public:
    using ExchangeService::ExchangeService;
    void setServeCount(int count) { m_iServeMultiplexerCount = count; }
    void setMultiProxy(MultiSocketProxyServer *proxy) { m_multiSocketProxyServer = proxy; }
};

} // namespace

class tst_ExchangeTester : public QObject
{
    Q_OBJECT
private slots:
    void checkPort_data();
    void checkPort();
    void cycleChecksInOrderAndWaitsAgain();
    void failureEndsTheCycles();
    void serveMultiplexerStoppedEndsAtZero();
    void exitWithError();
};

void tst_ExchangeTester::checkPort_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("ok");
    QTest::newRow("200") << 200 << true;
    QTest::newRow("404") << 404 << false;
    QTest::newRow("500") << 500 << false;
    // Status 0 is no HTTP status; it tells checkPort to start no server.
    QTest::newRow("nobody listens") << 0 << false;
}

void tst_ExchangeTester::checkPort()
{
    QFETCH(int, status);
    QFETCH(bool, ok);
    QList<int> order;
    QScopedPointer<Answering> server;
    int port = 0;
    if (status) {
        server.reset(new Answering(status, &order));
        port = server->port;
    } else {
        // Listening briefly yields a port number that was free; the socket closes at the end of
        // this block, so the probe finds no listener there.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        port = closed.serverPort();
    }
    // The probe blocks; the servers answer on this thread's loop meanwhile. A standard future,
    // whose hand-over of the result ThreadSanitizer sees (QFuture's waits are Qt's own).
    std::future<bool> probe = std::async(std::launch::async, ::checkPort, port);
    // Polling with a zero wait keeps the event loop turning. Calling get() at once would block
    // this thread, and the server could never answer.
    QTRY_VERIFY_WITH_TIMEOUT(probe.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 30000);
    QCOMPARE(probe.get(), ok);
    if (server) {
        QCOMPARE(server->hosts, QStringList{QStringLiteral("127.0.0.1")});
        QVERIFY2(QRegularExpression(QStringLiteral("^Test_\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$"))
                     .match(server->requestIds.value(0)).hasMatch(),
                 qPrintable(server->requestIds.value(0)));
    }
}

void tst_ExchangeTester::cycleChecksInOrderAndWaitsAgain()
{
    QList<int> order;
    Answering a(200, &order), b(200, &order), c(200, &order);
    ExchangeTester tester;
    QCOMPARE(tester.interval(), ExchangeTester::DefaultInterval);
    QVERIFY(!tester.isWaiting());
    QSignalSpy failed(&tester, &ExchangeTester::failed);
    // Set before the first port is added, because adding one starts the wait.
    tester.setInterval(50);
    // Added as c, a, b, so a tester that went by order of creation would be noticed.
    tester.addPort(c.port);
    tester.addPort(a.port);
    tester.addPort(b.port);
    QVERIFY(tester.isWaiting());
    // Two cycles, each in the order added.
    QTRY_VERIFY_WITH_TIMEOUT(order.size() >= 6, 20000);
    QCOMPARE(order.mid(0, 6), (QList<int>{c.port, a.port, b.port, c.port, a.port, b.port}));
    QCOMPARE(failed.size(), 0);
    QTRY_VERIFY(tester.isWaiting());
}

void tst_ExchangeTester::failureEndsTheCycles()
{
    QList<int> order;
    Answering good(200, &order), missing(404, &order), after(200, &order);
    ExchangeTester tester;
    QSignalSpy failed(&tester, &ExchangeTester::failed);
    tester.setInterval(50);
    tester.addPort(good.port);
    tester.addPort(missing.port);
    tester.addPort(after.port);
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 20000);
    // The server behind the failing port still notes its request, but the port after it is never
    // asked.
    QCOMPARE(order, (QList<int>{good.port, missing.port}));
    // Nothing more: no timer, no probe.
    QVERIFY(!tester.isWaiting());
    // 300 ms is six intervals of 50 ms, time enough for a further cycle to show itself.
    QTest::qWait(300);
    QCOMPARE(order.size(), 2);
    QCOMPARE(failed.size(), 1);
}

void tst_ExchangeTester::serveMultiplexerStoppedEndsAtZero()
{
    char name[] = "quvexchangeservice";
    char *argv[] = {name, nullptr};
    ProbeService service(1, argv, QStringLiteral("quvexchangeservice"));
    service.setServeCount(2);
    // No event loop runs yet, and QCoreApplication::exit has no effect without one. The end with
    // 1066 must therefore be left pending for the next exec(), which is where it is looked for.
    service.serveMultiplexerStopped();
    QCOMPARE(service.serveMultiplexerCount(), 1);
    // The first stop of two ends nothing: the loop still runs when its own end comes.
    QTimer::singleShot(100, [] { QCoreApplication::exit(7); });
    QCOMPARE(QCoreApplication::exec(), 7);
    service.serveMultiplexerStopped();
    QCOMPARE(service.serveMultiplexerCount(), 0);
    QCOMPARE(QCoreApplication::exec(), 1066);
}

void tst_ExchangeTester::exitWithError()
{
    char name[] = "quvexchangeservice";
    char *argv[] = {name, nullptr};
    ProbeService service(1, argv, QStringLiteral("quvexchangeservice"));
    MultiSocketProxyServer proxy;
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    // Read before close(), after which the port would be reported as 0.
    const quint16 port = probe.serverPort();
    probe.close();
    proxy.setPort(port, QHostAddress::LocalHost);
    QVERIFY(proxy.startListen());
    service.setMultiProxy(&proxy);
    // Installed just before the call, so the setup above adds nothing to it.
    QuvTest::LogCapture log;
    service.exitWithError();
    QVERIFY(!proxy.isListening());
    // The log gives the length of the details, not their text: 67 characters here, so "size=67 "
    // is looked for. The space after it keeps a longer number such as 670 from matching.
    QVERIFY2(log.contains(QStringLiteral("QUVServiceBase::serviceMessage: type=12 name=ExchangePersistentServerDown details size=%1 ")
                              .arg(QStringLiteral("Port check failed! Stop service. System should restart the service.").size())),
             qPrintable(log.all()));
    QCOMPARE(QCoreApplication::exec(), 1066);
}

QTEST_GUILESS_MAIN(tst_ExchangeTester)
#include "tst_exchangetester.moc"
