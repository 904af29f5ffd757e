// A client that never reads, on both proxies of the exchange service as scripts/run.sh runs
// its demonstration: one real automation worker per protocol serving the demonstration
// plug-in. While the lagging client is held, another client is answered by the same worker,
// and the lagging connection is ended once it has taken nothing for the idle time, also when
// all that waits for it sits in the service's kernel.
#include "floodclient.h"
#include "freeports.h"
#include "rawclient.h"
#include "runscript.h"

#include <QtTest>

#include <memory>

namespace {

// What the worker of each protocol writes once it has joined its pool and serves.
const QByteArray WorkerReady = "POST / HTTP/1.1\r\nCompanyId:";

} // namespace

class tst_LaggingClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void holdsOnlyItself_data();
    void holdsOnlyItself();
    void endsWhenTheKernelHoldsAll_data();
    void endsWhenTheKernelHoldsAll();

private:
    std::unique_ptr<QuvTest::RunScript> m_run;
    quint16 m_httpPort = 0;
    quint16 m_rawPort = 0;
};

void tst_LaggingClient::initTestCase()
{
    m_run.reset(new QuvTest::RunScript(QStringLiteral("exchange")));
    m_run->setEnvironment(QStringLiteral("QUV_RUN_DATABASE_URL"),
                          QStringLiteral("sqlite://") + m_run->runDir() + QStringLiteral("/data/service.db"));
    m_httpPort = quint16(QuvTest::freePort());
    m_rawPort = quint16(QuvTest::freePort());
    while (m_rawPort == m_httpPort)
        m_rawPort = quint16(QuvTest::freePort());
    QVERIFY(m_httpPort && m_rawPort);
    m_run->setEnvironment(QStringLiteral("QUV_EXCHANGE_HTTP_PORT"), QString::number(m_httpPort));
    m_run->setEnvironment(QStringLiteral("QUV_EXCHANGE_RAW_PORT"), QString::number(m_rawPort));
    // One worker per protocol, as installed. A lagging client's idle time runs from when its
    // window is full, soon after its flood begins, so it must cover the flood, the settling and
    // the other client's answer on a loaded machine (up to 8 s with the suite running at once).
    QFile settings(m_run->runDir() + QStringLiteral("/settings/quvexchangeservice.ini"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write("clientIdleTimeout = 20\n");
    settings.close();
    QString error;
    QVERIFY2(m_run->start(&error), qPrintable(error));
    const auto ready = [this] { return m_run->output().count(WorkerReady) >= 2; };
    QVERIFY2(m_run->waitUntil(ready, 120000, &error), qPrintable(error));
}

void tst_LaggingClient::cleanupTestCase()
{
    m_run.reset();
}

void tst_LaggingClient::holdsOnlyItself_data()
{
    QTest::addColumn<bool>("http");
    QTest::addColumn<QByteArray>("unit");
    QTest::addColumn<qint64>("total");
    // Answers of about 7 KB each, pipelined.
    const QByteArray get = "GET /" + QByteArray(7000, 'x') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    QTest::newRow("http") << true << get << qint64(3000) * get.size();
    // 30-byte lines, every one acknowledged; more than the kernels of both sides hold.
    const QByteArray line = QByteArray(29, 'l') + '\n';
    QTest::newRow("raw") << false << line << qint64(64 * 1024 * 1024 / line.size()) * line.size();
}

void tst_LaggingClient::holdsOnlyItself()
{
    QFETCH(bool, http);
    QFETCH(QByteArray, unit);
    QFETCH(qint64, total);
    const quint16 port = http ? m_httpPort : m_rawPort;
    FloodClient lagging;
    QVERIFY(lagging.connectTo(port));
    // The service stops taking the bytes of a client that takes none of its own.
    QVERIFY2(lagging.flood(unit, total, 1000) < total, "the service took everything the lagging client sent");
    QVERIFY2(lagging.settle(500, 60000), "the service holds what the lagging client does not take");
    QVERIFY(!lagging.hungUp());

    if (http) {
        RawClient other;
        QVERIFY(other.connectTo(port));
        other.send("GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QVERIFY2(other.waitResponses(1, 20000), other.raw.constData());
        QCOMPARE(other.headers.first().statusCode(), 200);
        QVERIFY2(other.bodies.first().contains("GET /other received 0 characters on demohttp"), other.bodies.first().constData());
    } else {
        QTcpSocket other;
        other.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(other.waitForConnected(5000));
        other.write("hello\n");
        QByteArray received;
        QVERIFY2(QTest::qWaitFor([&] { received += other.readAll(); return received.contains('\n'); }, 20000),
                 received.constData());
        QCOMPARE(received, QByteArray("ACK hello\n"));
    }
    // Answered while the lagging client is still held, by the protocol's one worker.
    QVERIFY(!lagging.hungUp());
    QCOMPARE(m_run->output().count(WorkerReady), 2);

    QTRY_VERIFY_WITH_TIMEOUT(lagging.hungUp(), 60000);
}

void tst_LaggingClient::endsWhenTheKernelHoldsAll_data()
{
    QTest::addColumn<bool>("http");
    QTest::addColumn<QByteArray>("unit");
    QTest::addColumn<int>("count");
    // More answers than this client's window holds, and fewer than the service's kernel takes
    // at once: the service itself keeps none of them.
    const QByteArray get = "GET /" + QByteArray(7000, 'x') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    QTest::newRow("http") << true << get << 30;
    QTest::newRow("raw") << false << QByteArray(QByteArray(29, 'l') + '\n') << 16 * 1024;
}

void tst_LaggingClient::endsWhenTheKernelHoldsAll()
{
    QFETCH(bool, http);
    QFETCH(QByteArray, unit);
    QFETCH(int, count);
    FloodClient lagging;
    QVERIFY(lagging.connectTo(http ? m_httpPort : m_rawPort));
    const qint64 total = qint64(count) * unit.size();
    QCOMPARE(lagging.flood(unit, total, 5000), total);
    QVERIFY2(lagging.settle(500, 60000), "no answer came back");
    QVERIFY(!lagging.hungUp());
    QTRY_VERIFY_WITH_TIMEOUT(lagging.hungUp(), 60000);
}

QTEST_GUILESS_MAIN(tst_LaggingClient)
#include "tst_laggingclient.moc"
