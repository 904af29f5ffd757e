// The gateway's pool with the real automation program as its worker, started as the web-services
// service starts it (its settings file, "-scriptsoapskipssl", the pool's channel after
// "-servescriptspawner", logged in at its start); the gateway's own service starts a worker
// program of another name. Every other gateway test has the fake worker on the far end of the
// channel: here a web API call crosses both real ends, a worker that dies holding a call has that
// call answered, and the pool's next worker serves the next call.
#include "../http/rawclient.h"
#include "automationfixture.h"
#include "freeports.h"
#include "mobileproxyserver.h"
#include "proxyserverprocess.h"
#include "testsupport.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

#include <sys/types.h>
#include <unistd.h>

namespace {

// What the worker's script server answers for a path that no script service owns.
const QByteArray UnknownPathBody = "Not found";

// A web API "Login": the one call that goes to whichever worker is ready, with no session.
QByteArray loginCall(quint16 port, const QByteArray &body)
{
    return "POST /api?method=Login HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The gateway, its pool of one real worker, and the worker's database and settings.
struct RealWorkerGateway
{
    RealWorkerGateway(const QString &program, const QString &folder, QuvTest::DbFixture &database)
        : folder(folder)
    {
        // What a login reads, as the layer defines it, and the settings file as an install writes it.
        ready = AutomationTest::createLoginTables(database.checkConnection(), database.engine())
            && AutomationTest::writeFile(ini(), AutomationTest::settingsText(database.url(), "logLevel = Debug\n"));
        gateway.setProgram(program, {QStringLiteral("-ini"), ini(), QStringLiteral("-scriptsoapskipssl")},
                           QStringLiteral("-servescriptspawner"));
        gateway.addGeneratedArgument(QStringLiteral("-log"), folder + QStringLiteral("/worker_$TIMESTAMP.log"));
        gateway.setInitialPoolSize(1);
        gateway.setAdditionalPoolSize(1);
        port = QuvTest::listenOnFreePort([this](int p) { return gateway.startListen(p, QHostAddress::LocalHost, false); });
        ready = ready && port;
    }
    QString ini() const { return folder + QStringLiteral("/quvautomation.ini"); }

    // Starts the pool: the pid of its ready worker, 0 when none became ready in time.
    qint64 startPool()
    {
        gateway.fillInitialProcessPool();
        return waitForReadyWorker();
    }
    // A "Login" on a connection of its own.
    bool sendLogin(RawClient *client, const QByteArray &body)
    {
        if (!client->connectTo(port))
            return false;
        client->send(loginCall(port, body));
        return true;
    }
    // The pid of a ready worker other than `other`; 0 when none became ready in time.
    qint64 waitForReadyWorker(qint64 other = 0)
    {
        qint64 found = 0;
        const bool seen = QTest::qWaitFor([&] {
            gateway.forEachProcess([&](ProxyServerProcess *p) {
                if (p->isReady() && p->pid() != other)
                    found = p->pid();
                return !found;
            });
            return found != 0;
        }, 30000);
        return seen ? found : 0;
    }
    // True once the pool has written a request to the worker of `pid`.
    bool waitForHanded(qint64 pid)
    {
        return QTest::qWaitFor([&] {
            bool handed = false;
            gateway.forEachProcess([&](ProxyServerProcess *p) {
                handed = p->pid() == pid && p->proxyState() == ProxyServerProcess::StateHanded;
                return !handed;
            });
            return handed;
        }, 10000);
    }
    // The end of the workers' logs, for the message of a failure.
    QByteArray logTail() const
    {
        QByteArray all;
        for (const QString &name : QDir(folder).entryList({QStringLiteral("worker_*.log")}, QDir::Files, QDir::Name)) {
            QFile file(folder + QLatin1Char('/') + name);
            if (file.open(QIODevice::ReadOnly))
                all += file.readAll();
        }
        return all.right(3000);
    }

    QString folder;
    MobileProxyServer gateway{nullptr, 15};
    quint16 port = 0;
    bool ready = false;
};

} // namespace

class tst_MobileRealWorker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void callCrossesRealWorker_data();
    void callCrossesRealWorker();
    void workerEndHoldingCall_data();
    void workerEndHoldingCall();

private:
    // The program folder, as an installation has it: the real program under the name the
    // services start it by (a link would not do: the program's folder is resolved through it).
    std::unique_ptr<QTemporaryDir> m_programs;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_program;
    QByteArray m_systemTemp;
};

void tst_MobileRealWorker::initTestCase()
{
    // The worker inherits this environment: no login or diagnostics of the machine's own.
    qunsetenv("QUV_LOGIN");
    qunsetenv("QUV_DIAGNOSTICS_PARAMETERS");
    m_systemTemp = QFile::encodeName(QDir::tempPath());
    m_programs.reset(new QTemporaryDir(QStringLiteral(QUV_MOBILE_TEST_DIR "/programs-XXXXXX")));
    QVERIFY(m_programs->isValid());
    m_program = m_programs->filePath(QStringLiteral("quvautomation4"));
    const QString real = QStringLiteral(QUV_AUTOMATION_PROGRAM);
    QVERIFY2(::link(QFile::encodeName(real).constData(), QFile::encodeName(m_program).constData()) == 0
                 || QFile::copy(real, m_program),
             QUV_AUTOMATION_PROGRAM);
}

void tst_MobileRealWorker::init()
{
    m_dir.reset(new QTemporaryDir(QFile::decodeName(m_systemTemp) + QStringLiteral("/realworker-XXXXXX")));
    QVERIFY(m_dir->isValid());
    // The workers' files of their own (the first log, before "-log" is read) go into the test's
    // folder, and with them the pool's channel folder.
    qputenv("TMPDIR", QFile::encodeName(m_dir->path()));
}

void tst_MobileRealWorker::cleanup()
{
    qputenv("TMPDIR", m_systemTemp);
    m_dir.reset();
}

void tst_MobileRealWorker::callCrossesRealWorker_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("bodySize");
    for (const char *engine : {"sqlite", "postgresql"}) {
        QTest::newRow(qPrintable(QString(engine) + " small call")) << QString(engine) << 20;
        // More than the channel takes in one wake-up: the worker reads the call in several.
        QTest::newRow(qPrintable(QString(engine) + " call of 3 MiB")) << QString(engine) << 3 * 1024 * 1024;
    }
}

// The worker's answer comes back as it wrote it (status, its own header fields, the body), with
// the gateway's cross-origin field added.
void tst_MobileRealWorker::callCrossesRealWorker()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(int, bodySize);
    RealWorkerGateway g(m_program, m_dir->path(), fixture);
    QVERIFY(g.ready);
    QVERIFY2(g.startPool(), g.logTail().constData());

    RawClient client;
    QVERIFY(g.sendLogin(&client, "{\"a\": \"" + QByteArray(bodySize - 9, 'x') + "\"}"));
    QVERIFY2(client.waitResponses(1, 30000), g.logTail().constData());
    const QHttpResponseHeader &answer = client.headers.at(0);
    QCOMPARE(answer.statusCode(), 404);
    QCOMPARE(answer.value(QStringLiteral("Content-Type")), QStringLiteral("text/plain"));
    QCOMPARE(answer.value(QStringLiteral("Content-Length")), QString::number(UnknownPathBody.size()));
    QCOMPARE(answer.value(QStringLiteral("Access-Control-Allow-Origin")), QStringLiteral("*"));
    QCOMPARE(client.bodies.at(0), UnknownPathBody);
}

void tst_MobileRealWorker::workerEndHoldingCall_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("endSignal");
    for (const char *engine : {"sqlite", "postgresql"}) {
        QTest::newRow(qPrintable(QString(engine) + " killed")) << QString(engine) << int(SIGKILL);
        QTest::newRow(qPrintable(QString(engine) + " crashed")) << QString(engine) << int(SIGSEGV);
    }
}

// The worker is stopped before the call reaches it, so that it surely dies holding the call,
// unanswered: the caller is told at once instead of waiting out its connection, and the worker
// the pool starts in its place serves the next call.
void tst_MobileRealWorker::workerEndHoldingCall()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(int, endSignal);
#if defined(__SANITIZE_THREAD__)
    // The sanitizer holds a signal sent from outside until the program's next call into the
    // system, so a worker let go on may answer the call before the signal ends it.
    if (endSignal != SIGKILL)
        QSKIP("a sent signal waits for the worker's next system call under the thread sanitizer");
#endif
    RealWorkerGateway g(m_program, m_dir->path(), fixture);
    QVERIFY(g.ready);
    const qint64 first = g.startPool();
    QVERIFY2(first, g.logTail().constData());

    QCOMPARE(::kill(pid_t(first), SIGSTOP), 0);
    RawClient held;
    QVERIFY(g.sendLogin(&held, "{}"));
    QVERIFY(g.waitForHanded(first));
    QCOMPARE(::kill(pid_t(first), endSignal), 0);
    // A stopped worker takes any other signal only once it runs again.
    if (endSignal != SIGKILL)
        QCOMPARE(::kill(pid_t(first), SIGCONT), 0);
    QVERIFY2(held.waitResponses(1, 10000), held.raw.constData());
    QCOMPARE(held.headers.at(0).statusCode(), 502);
    QCOMPARE(held.headers.at(0).value(QStringLiteral("Access-Control-Allow-Origin")), QStringLiteral("*"));
    QVERIFY(held.bodies.at(0).isEmpty());

    const qint64 next = g.waitForReadyWorker(first);
    QVERIFY2(next, g.logTail().constData());
    RawClient client;
    QVERIFY(g.sendLogin(&client, "{}"));
    QVERIFY2(client.waitResponses(1, 30000), g.logTail().constData());
    QCOMPARE(client.headers.at(0).statusCode(), 404);
    QCOMPARE(client.bodies.at(0), UnknownPathBody);
    QVERIFY(g.waitForHanded(next));
}

QTEST_MAIN(tst_MobileRealWorker)
#include "tst_mobilerealworker.moc"
