// The raw-connection pool on real loopback sockets with the fake exchange workers, which echo
// what reaches them over the pool's channel.
#include "fakeworkers.h"
#include "floodclient.h"
#include "freeports.h"
#include "proxyserverprocess.h"
#include "socketproxyserver.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <QtTest>

#include <csignal>

#include <sys/socket.h>

namespace {

struct Pool
{
    Pool()
    {
        qputenv("QUV_FAKE_CHILD_DIR", QFile::encodeName(told.path()));
        server.setProgram(fakeProgram(QStringLiteral("fakeexchangeworker")),
                          {QStringLiteral("-exchangeprotocol"), QStringLiteral("raw")}, QStringLiteral("-exchangeserver"));
        server.setInitialPoolSize(1);
        server.setAdditionalPoolSize(1);
    }
    quint16 listen()
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const int port = QuvTest::freePortRun(30000 + QRandomGenerator::global()->bounded(20000), 1, 30000, 60000);
            server.setPort(port, QHostAddress::LocalHost);
            if (port && server.startListen())
                return quint16(port);
        }
        return 0;
    }
    // Listens and fills the pool; the port once the first worker is ready, 0 when none is in 10 s.
    quint16 listenWithReadyWorker()
    {
        const quint16 port = listen();
        server.fillInitialProcessPool();
        const bool ready = QTest::qWaitFor([this] {
            return !server.processes().isEmpty() && server.processes().first()->isReady();
        }, 10000);
        return ready ? port : 0;
    }
    void tell(const QString &name, const QByteArray &value)
    {
        QFile file(told.path() + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(value) == value.size());
    }
    QList<QStringList> starts() const
    {
        QList<QStringList> result;
        QFile file(told.path() + QStringLiteral("/quvautomation4-argv"));
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : file.readAll().split('\n'))
                if (!line.isEmpty())
                    result.append(QJsonDocument::fromJson(line).toVariant().toStringList());
        }
        return result;
    }
    QTemporaryDir told;
    SocketProxyServer server;
};

struct Client
{
    bool open(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(5000);
    }
    // Sends the bytes and waits until as many came back.
    QByteArray echo(const QByteArray &bytes)
    {
        received.clear();
        socket.write(bytes);
        const bool whole = QTest::qWaitFor([&] {
            received += socket.readAll();
            return received.size() >= bytes.size();
        }, 10000);
        Q_UNUSED(whole); // the caller compares what came
        return received;
    }
    QTcpSocket socket;
    QByteArray received;
};

} // namespace

class tst_SocketProxyServer : public QObject
{
    Q_OBJECT
private slots:
    void relaysToTheLeastBusyWorker();
    void clientThatNeverReadsHoldsLittle();
    void laggingClientHoldsOnlyItself();
    void halfClosedClientGetsTheAnswer();
    void waitingConnectionGetsAnAdditionalWorker();
    void listenErrors();
    void endedWorkerTakesOnlyItsConnections();
    void stopClosesEverythingWithoutStopped();
    void stopCodeGivesUpOnce();
};

void tst_SocketProxyServer::relaysToTheLeastBusyWorker()
{
    Pool pool;
    pool.server.setInitialPoolSize(2);
    const quint16 port = pool.listen();
    QVERIFY(port);
    pool.server.fillInitialProcessPool();
    QTRY_VERIFY_WITH_TIMEOUT(pool.starts().size() == 2 && pool.server.startingProcessCount() == 0, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(pool.server.processes().size() == 2 && pool.server.processes().first()->isReady()
                                 && pool.server.processes().last()->isReady(), 10000);

    Client a, b;
    QVERIFY(a.open(port));
    QVERIFY(b.open(port));
    // Bytes of every value, and more than one read's worth.
    QByteArray big(300 * 1024, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i * 7);
    QCOMPARE(a.echo("hello\r\n\0x"), QByteArray("hello\r\n\0x"));
    QCOMPARE(b.echo(big), big);
    QCOMPARE(pool.server.connectionCount(), 2);
    // No further worker was started for them: the two ready ones took one each.
    QCOMPARE(pool.starts().size(), 2);

    a.socket.disconnectFromHost();
    QTRY_COMPARE(pool.server.connectionCount(), 1);
    QCOMPARE(b.echo("still here"), QByteArray("still here"));
}

// A client that sends fast and never reads what the worker echoes: the pool stops reading it
// instead of keeping what it cannot deliver, in both directions, and once the client reads it
// gets every byte it sent.
void tst_SocketProxyServer::clientThatNeverReadsHoldsLittle()
{
    Pool pool;
    const quint16 port = pool.listenWithReadyWorker();
    QVERIFY(port);
    Client client;
    // What the test's own side reads stays small too: the kernel holds the rest.
    client.socket.setReadBufferSize(64 * 1024);
    QVERIFY(client.open(port));
    const qint64 total = 32 * 1024 * 1024;
    const QByteArray chunk(1024 * 1024, 'x');
    qint64 written = 0;
    qint64 mostHeld = 0;
    int stalls = 0;
    while (written < total && stalls < 3) {
        mostHeld = qMax(mostHeld, pool.server.bytesHeld());
        if (client.socket.bytesToWrite() < 2 * chunk.size()) {
            client.socket.write(chunk);
            written += chunk.size();
            continue;
        }
        stalls = client.socket.waitForBytesWritten(300) ? 0 : stalls + 1;
        QCoreApplication::processEvents();
    }
    mostHeld = qMax(mostHeld, pool.server.bytesHeld());
    QVERIFY2(written < total, "a client that reads nothing cannot send without end");
    QVERIFY2(mostHeld < 8 * SocketProxyServer::HighWater, QByteArray::number(mostHeld).constData());

    const bool echoed = QTest::qWaitFor([&] {
        client.received += client.socket.readAll();
        return client.received.size() >= written;
    }, 60000);
    QVERIFY2(echoed, qPrintable(QStringLiteral("%1 of %2 bytes came back").arg(client.received.size()).arg(written)));
    QCOMPARE(client.received, QByteArray(int(written), 'x'));
}

// A client that never reads what comes back holds back only its own connection: the worker
// that serves it answers another client meanwhile, and the connection is closed once it has
// taken nothing for the idle time.
void tst_SocketProxyServer::laggingClientHoldsOnlyItself()
{
    Pool pool;
    pool.server.setIdleTimeout(1500);
    const quint16 port = pool.listenWithReadyWorker();
    QVERIFY(port);
    FloodClient lagging;
    QVERIFY(lagging.connectTo(port));
    QVERIFY2(lagging.flood(QByteArray(64 * 1024, 'l'), 64 * 1024 * 1024, 500) < 64 * 1024 * 1024,
             "the pool took everything the lagging client sent");
    QVERIFY2(lagging.settle(200, 10000), "the pool holds what the lagging client does not take");
    QVERIFY(!lagging.hungUp());

    Client other;
    QVERIFY(other.open(port));
    QCOMPARE(other.echo("hello\n"), QByteArray("hello\n"));
    // Answered while the lagging one is still held, on the one worker.
    QVERIFY(!lagging.hungUp());
    QCOMPARE(pool.server.connectionCount(), 2);
    QCOMPARE(pool.server.processCount(), 1);

    QTRY_VERIFY_WITH_TIMEOUT(lagging.hungUp(), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(pool.server.connectionCount(), 1, 5000);
    QCOMPARE(other.echo("again"), QByteArray("again"));
}

// A client that sends, shuts its sending side and then reads (as nc -q does): the relay stays
// for the worker's answer and ends once the worker has been quiet for the linger.
void tst_SocketProxyServer::halfClosedClientGetsTheAnswer()
{
    Pool pool;
    pool.server.setHalfCloseLinger(300);
    const quint16 port = pool.listenWithReadyWorker();
    QVERIFY(port);
    Client client;
    QVERIFY(client.open(port));
    const QByteArray request(200 * 1024, 'q');
    client.socket.write(request);
    QVERIFY(client.socket.waitForBytesWritten(5000));
    while (client.socket.bytesToWrite() > 0)
        QVERIFY(client.socket.waitForBytesWritten(5000));
    QCOMPARE(::shutdown(int(client.socket.socketDescriptor()), SHUT_WR), 0);
    QTRY_COMPARE_WITH_TIMEOUT((client.received += client.socket.readAll()).size(), request.size(), 10000);
    QCOMPARE(client.received, request);
    QTRY_COMPARE_WITH_TIMEOUT(pool.server.connectionCount(), 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::UnconnectedState, 10000);
}

void tst_SocketProxyServer::waitingConnectionGetsAnAdditionalWorker()
{
    Pool pool;
    pool.server.setAdditionalPoolArguments({QStringLiteral("-quitidletime"), QStringLiteral("60000")});
    const quint16 port = pool.listen();
    QVERIFY(port);
    pool.server.setInitialPoolSize(2);
    // No worker yet: the connection waits, with its bytes, for a worker it brings about.
    Client client;
    QVERIFY(client.open(port));
    client.socket.write("early");
    QTRY_COMPARE_WITH_TIMEOUT(client.received += client.socket.readAll(), QByteArray("early"), 10000);
    QCOMPARE(pool.starts().size(), 1);
    pool.server.fillInitialProcessPool();
    QTRY_COMPARE_WITH_TIMEOUT(pool.starts().size(), 2, 10000);
    const QList<QStringList> starts = pool.starts();
    QVERIFY2(starts.at(0).join(' ').contains("-quitidletime 60000"), qPrintable(starts.at(0).join(' ')));
    QVERIFY2(!starts.at(1).contains(QStringLiteral("-quitidletime")), qPrintable(starts.at(1).join(' ')));
    // The extra arguments come after the program's own.
    QCOMPARE(starts.at(0).mid(0, 2), (QStringList{QStringLiteral("-exchangeprotocol"), QStringLiteral("raw")}));
}

void tst_SocketProxyServer::listenErrors()
{
    Pool pool;
    QString error;
    pool.server.setPort(0);
    QVERIFY(!pool.server.startListen(&error));
    QCOMPARE(error, QStringLiteral("Port is not defined!"));

    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::Any));
    pool.server.setPort(taken.serverPort());
    error.clear();
    QVERIFY(!pool.server.startListen(&error));
    QVERIFY2(!error.isEmpty(), "a taken port names its reason");
    QVERIFY(!pool.server.isListening());
}

void tst_SocketProxyServer::endedWorkerTakesOnlyItsConnections()
{
    Pool pool;
    const quint16 port = pool.listen();
    QVERIFY(port);
    pool.server.fillInitialProcessPool();
    Client client;
    QVERIFY(client.open(port));
    QCOMPARE(client.echo("one"), QByteArray("one"));
    const qint64 first = pool.server.processes().first()->pid();
    ::kill(pid_t(first), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::UnconnectedState, 10000);
    // The pool refills, and a new connection reaches the new worker.
    Client next;
    QVERIFY(next.open(port));
    QCOMPARE(next.echo("two"), QByteArray("two"));
    QVERIFY(pool.server.processes().first()->pid() != first);
}

void tst_SocketProxyServer::stopClosesEverythingWithoutStopped()
{
    Pool pool;
    QSignalSpy stopped(&pool.server, &ProxyServerBase::stopped);
    const quint16 port = pool.listen();
    QVERIFY(port);
    pool.server.fillInitialProcessPool();
    Client client;
    QVERIFY(client.open(port));
    QCOMPARE(client.echo("x"), QByteArray("x"));
    pool.server.stop();
    QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::UnconnectedState, 10000);
    QVERIFY(!pool.server.isListening());
    QTRY_COMPARE_WITH_TIMEOUT(pool.server.processCount(), 0, 10000);
    QTest::qWait(200);
    QCOMPARE(stopped.size(), 0);
}

void tst_SocketProxyServer::stopCodeGivesUpOnce()
{
    Pool pool;
    pool.tell(QStringLiteral("exchangeexit"), "101");
    pool.server.setInitialPoolSize(2);
    QSignalSpy stopped(&pool.server, &ProxyServerBase::stopped);
    QVERIFY(pool.listen());
    pool.server.fillInitialProcessPool();
    QTRY_COMPARE_WITH_TIMEOUT(pool.server.processCount(), 0, 10000);
    QCOMPARE(stopped.size(), 1);
    QCOMPARE(stopped.first().first().toInt(), 101);
}

QTEST_GUILESS_MAIN(tst_SocketProxyServer)
#include "tst_socketproxyserver.moc"
