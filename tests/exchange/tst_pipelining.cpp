// Pipelined requests on one connection to an HTTP protocol of the exchange service, run as
// scripts/run.sh runs it, with two real automation workers serving a plug-in of ours whose
// answer to /late comes a second late: the request after it goes to the other worker, which
// answers at once. Every answer must still be the one of its own request.
#include "rawclient.h"
#include "freeports.h"
#include "runscript.h"

#include <QtTest>

#include <memory>

class tst_Pipelining : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void answersKeepTheirRequests_data();
    void answersKeepTheirRequests();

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
                   + QByteArray::number(m_port) + "\n");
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

QTEST_GUILESS_MAIN(tst_Pipelining)
#include "tst_pipelining.moc"
