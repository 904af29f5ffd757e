// Pipelined requests on one connection to an HTTP protocol of the exchange service, run as
// scripts/run.sh runs it, with two real automation workers serving a plug-in of ours whose
// answer to /late comes a second late: the request after it goes to the other worker, which
// answers at once. Every answer must still be the one of its own request. Bodies pipelined
// beyond the service's budget of held bodies leave its memory bounded, and a body trickled in
// is cut at the request time its settings give.
#include "rawclient.h"
#include "freeports.h"
#include "runscript.h"

#include <QtTest>

#include <memory>
#include <vector>

namespace {

constexpr int RequestTimeout = 2000; // the run's "httpRequestTimeout"
constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 HeldBodiesBudget = 256 * MiB; // the servers' default

// Sends count POSTs of bodySize bytes each on one connection as fast as the server takes
// them, making each body on the way so that the client holds little of it, and reads the answers.
class BodyPipeliner
{
public:
    BodyPipeliner(int count, qint64 bodySize)
        : m_count(count)
        , m_bodySize(bodySize)
        , m_slice(int(MiB), 'p')
    {
        QObject::connect(client.socket, &QTcpSocket::bytesWritten, client.socket, [this] { fill(); });
        QObject::connect(client.socket, &QTcpSocket::readyRead, client.socket, [this] { client.pump(); });
    }
    bool start(quint16 port)
    {
        if (!client.connectTo(port))
            return false;
        fill();
        return true;
    }
    bool done() const
    {
        return client.headers.size() >= m_count || client.socket->state() == QAbstractSocket::UnconnectedState;
    }
    RawClient client;

private:
    void fill()
    {
        while (client.socket->state() == QAbstractSocket::ConnectedState && client.socket->bytesToWrite() < 4 * MiB
               && m_sent < m_count) {
            if (m_offset == 0)
                client.socket->write("POST /late HTTP/1.1\r\nHost: h\r\nContent-Length: " + QByteArray::number(m_bodySize)
                                     + "\r\n\r\n");
            const qint64 part = qMin<qint64>(m_slice.size(), m_bodySize - m_offset);
            client.socket->write(m_slice.constData(), part);
            m_offset += part;
            if (m_offset == m_bodySize) {
                m_offset = 0;
                ++m_sent;
            }
        }
    }
    const int m_count;
    const qint64 m_bodySize;
    const QByteArray m_slice;
    int m_sent = 0;
    qint64 m_offset = 0;
};

// The most the process has held in memory since it began, in bytes.
qint64 peakResidentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

// The processes the program started, from any of its threads.
QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> children;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks + QLatin1Char('/') + task + QStringLiteral("/children"));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &child : file.readAll().simplified().split(' '))
            if (!child.isEmpty())
                children << child.toLongLong();
    }
    return children;
}

} // namespace

class tst_Pipelining : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void answersKeepTheirRequests_data();
    void answersKeepTheirRequests();
    void heldBodiesStayInBudget();
    void trickledBodyIsCut();

private:
    bool storePlugin(const QString &databaseUrl, QString *error);
    std::unique_ptr<QuvTest::RunScript> m_run;
    quint16 m_port = 0;
};

// The plug-in goes into the run's database as run.sh stores its demonstration project, from a
// folder of the test's own.
bool tst_Pipelining::storePlugin(const QString &databaseUrl, QString *error)
{
    QProcess store;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUV_DATABASE_URL"), databaseUrl);
    store.setProcessEnvironment(env);
    store.setProcessChannelMode(QProcess::MergedChannels);
    store.start(qEnvironmentVariable("QUV_TEST_BINARY_DIR") + QStringLiteral("/bin/quvexchangedemo"),
                {QStringLiteral("-"), qEnvironmentVariable("QUV_TEST_SOURCE_DIR") + QStringLiteral("/tests/exchange/lateplugin")});
    const bool stored = store.waitForFinished(60000) && store.exitStatus() == QProcess::NormalExit && store.exitCode() == 0;
    if (!stored)
        *error = QString::fromUtf8(store.readAll());
    return stored;
}

void tst_Pipelining::initTestCase()
{
    m_run.reset(new QuvTest::RunScript(QStringLiteral("exchange")));
    const QString databaseUrl = QStringLiteral("sqlite://") + m_run->runDir() + QStringLiteral("/data/service.db");
    m_run->setEnvironment(QStringLiteral("QUV_RUN_DATABASE_URL"), databaseUrl);
    QString error;
    QVERIFY2(storePlugin(databaseUrl, &error), qPrintable(error));
    m_port = quint16(QuvTest::freePort());
    QVERIFY(m_port);
    // Two workers from the start, so that a request that comes while one is busy goes to the other.
    QFile settings(m_run->runDir() + QStringLiteral("/settings/quvexchangeservice.ini"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write("logLevel = Debug\ninitialPoolSize = 2\nprotocolsCount = 1\nprotocolsName0 = latehttp\n"
                   "protocolsPluginName0 = demoexchange\nprotocolsTransferType0 = http\nprotocolsPort0 = "
                   + QByteArray::number(m_port) + "\nhttpRequestTimeout = " + QByteArray::number(RequestTimeout) + "\n");
    settings.close();
    QVERIFY2(m_run->start(&error), qPrintable(error));
    // A worker that has joined its pool and is ready says so with its header on standard output.
    const auto ready = [this] { return m_run->output().count("POST / HTTP/1.1\r\nCompanyId:") >= 2; };
    QVERIFY2(m_run->waitUntil(ready, 120000, &error), qPrintable(error));
}

void tst_Pipelining::cleanupTestCase()
{
    m_run.reset();
}

void tst_Pipelining::answersKeepTheirRequests_data()
{
    QTest::addColumn<QByteArray>("requests");
    QTest::addColumn<QByteArrayList>("answers");
    const QByteArray late = "GET /late HTTP/1.1\r\nHost: h\r\n\r\n";
    const QByteArray fast = "GET /fast HTTP/1.1\r\nHost: h\r\n\r\n";
    const QByteArray fail = "GET /fail HTTP/1.1\r\nHost: h\r\n\r\n";
    // Refused by the server as soon as its header is read.
    const QByteArray tooLarge = "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n";
    QTest::newRow("the other worker's answer") << QByteArray(late + fast) << QByteArrayList{"200 GET /late", "200 GET /fast"};
    QTest::newRow("the other worker's failure") << QByteArray(late + fail) << QByteArrayList{"200 GET /late", "500 "};
    QTest::newRow("late between two") << QByteArray(fast + late + fast)
                                      << QByteArrayList{"200 GET /fast", "200 GET /late", "200 GET /fast"};
    QTest::newRow("a refusal behind them") << QByteArray(late + fast + tooLarge)
                                           << QByteArrayList{"200 GET /late", "200 GET /fast", "413 "};
}

void tst_Pipelining::answersKeepTheirRequests()
{
    QFETCH(QByteArray, requests);
    QFETCH(QByteArrayList, answers);
    const auto describe = [](const QHttpResponseHeader &header, const QByteArray &body) {
        return QByteArray::number(header.statusCode()) + ' ' + body;
    };
    const QByteArrayList got = RawClient::pipelined(m_port, requests, answers.size(), 30000, describe);
    QCOMPARE(got, answers);
}

// Two connections each pipeline 16 bodies of 60 MiB to the path whose answers take a second,
// far beyond what the service may hold: every body it holds, read, waiting for a worker or with
// a worker, counts until its answer is written, so the service answers 503 past its budget, and
// its memory grows by a small multiple of the budget (the copies on the way to a worker) instead
// of by all that was sent.
void tst_Pipelining::heldBodiesStayInBudget()
{
    const qint64 pid = m_run->processId();
    const qint64 before = peakResidentBytes(pid);
    QVERIFY(before > 0);
    std::vector<std::unique_ptr<BodyPipeliner>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.emplace_back(new BodyPipeliner(16, 60 * MiB));
        QVERIFY(clients.back()->start(m_port));
    }
    QVERIFY(QTest::qWaitFor([&] { return clients.at(0)->done() && clients.at(1)->done(); }, 240000));
    int answered = 0;
    for (const auto &c : clients) {
        for (const QHttpResponseHeader &header : qAsConst(c->client.headers)) {
            QVERIFY2(header.statusCode() == 200 || header.statusCode() == 503, qPrintable(header.toString()));
            answered += header.statusCode() == 200;
        }
    }
    const qint64 after = peakResidentBytes(pid);
    qint64 workerPeak = 0;
    for (const qint64 worker : childrenOf(pid))
        workerPeak = qMax(workerPeak, peakResidentBytes(worker));
    qInfo("held bodies: %d answered 200; the service's peak grew from %lld MiB to %lld MiB, the workers' peak is %lld MiB",
          answered, before / MiB, after / MiB, workerPeak / MiB);
    QVERIFY2(after - before < 3 * HeldBodiesBudget, qPrintable(QString::number((after - before) / MiB)));
    const auto describe = [](const QHttpResponseHeader &header, const QByteArray &body) {
        return QByteArray::number(header.statusCode()) + ' ' + body;
    };
    QCOMPARE(RawClient::pipelined(m_port, "GET /fast HTTP/1.1\r\nHost: h\r\n\r\n", 1, 30000, describe),
             QByteArrayList{"200 GET /fast"});
}

// A body that comes a byte at a time, each well within the pause the service allows, is cut
// like a slow header once it falls behind the minimum rate.
void tst_Pipelining::trickledBodyIsCut()
{
    RawClient client;
    QVERIFY(client.connectTo(m_port));
    client.send("POST /fast HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n");
    QTimer trickle;
    connect(&trickle, &QTimer::timeout, &trickle, [&client] { client.send("x"); });
    trickle.start(RequestTimeout / 10);
    QVERIFY(client.waitClosed(8 * RequestTimeout));
    trickle.stop();
    QCOMPARE(client.headers.size(), 1);
    QCOMPARE(client.headers.at(0).statusCode(), 408);
}

QTEST_GUILESS_MAIN(tst_Pipelining)
#include "tst_pipelining.moc"
