// The web API's sides for bench/webapi.sh:
//   bench_webapi gateway PORT        the gateway with its web API handler, its workers this very
//                                    program in worker mode; one worker waits ready
//   bench_webapi reference PORT      a plain HttpServer answering every request with the bytes a
//                                    worker answers a call with (same header lines)
//   bench_webapi session PORT        a "Login" through the gateway; prints the session id
//   bench_webapi burst COUNT READY   an own gateway with READY ready workers, then COUNT "Login"
//                                    calls at once from a client thread: time to the last answer,
//                                    the pool size reached
//   bench_webapi -messagesocket ...  the worker: "Login" opens a session, every call is answered
//                                    with a fixed JSON body
// The worker and the reference print, after each stretch of calls (none for half a second), the
// CPU time per call so far of each side's threads: "cpu per call ..." lines in their output.
#include "httpproxyclient.h"
#include "httpserver.h"
#include "mobileproxyserver.h"
#include "proxyserverprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSet>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

const QByteArray CallAnswer = R"({"result":"ok","documents":[1,2,3]})";

// CPU time (user and system) of one process's threads, in clock ticks, by group: the main
// thread, the pool's threads ("proxyserver-N"), the rest.
struct ThreadClocks
{
    qint64 main = 0;
    qint64 pool = 0;
    qint64 other = 0;
    qint64 total() const { return main + pool + other; }
};

ThreadClocks threadClocks(qint64 pid)
{
    ThreadClocks clocks;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks + QLatin1Char('/') + tid + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const int open = line.indexOf('(');
        const int close = line.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QByteArray name = line.mid(open + 1, close - open - 1);
        // After the name: state is the first field, utime the twelfth, stime the thirteenth.
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        const qint64 ticks = fields.value(11).toLongLong() + fields.value(12).toLongLong();
        if (tid.toLongLong() == pid)
            clocks.main += ticks;
        else if (name.startsWith("proxyserver-"))
            clocks.pool += ticks;
        else
            clocks.other += ticks;
    }
    return clocks;
}

// Counts the calls one side serves and the CPU its processes spend on them, over the stretches
// in which calls come: each begins with its first call and ends once none came for half a
// second, so the time between the benchmark's rounds (other sides loaded) is not counted.
class CallClock : public QObject
{
public:
    CallClock(const char *side, qint64 ownPid, qint64 gatewayPid)
        : m_side(side), m_own(ownPid), m_gateway(gatewayPid)
    {
        m_idle.setInterval(500);
        connect(&m_idle, &QTimer::timeout, this, [this] { check(); });
        m_idle.start();
    }
    void count()
    {
        if (!m_open) {
            m_open = true;
            m_ownAt = threadClocks(m_own);
            if (m_gateway)
                m_gatewayAt = threadClocks(m_gateway);
        }
        ++m_calls;
    }

private:
    void check()
    {
        if (!m_open || m_calls != m_seen) {
            m_seen = m_calls;
            return;
        }
        m_open = false;
        const ThreadClocks own = threadClocks(m_own);
        m_ownSpent += own.total() - m_ownAt.total();
        if (m_gateway) {
            const ThreadClocks gateway = threadClocks(m_gateway);
            m_gatewaySpent.main += gateway.main - m_gatewayAt.main;
            m_gatewaySpent.pool += gateway.pool - m_gatewayAt.pool;
            m_gatewaySpent.other += gateway.other - m_gatewayAt.other;
        }
        // The few calls outside the timed rounds (a session's "Login", a burst's) say nothing.
        if (m_calls >= 1000)
            print();
    }
    void print() const
    {
        const double usPerTick = 1e6 / double(sysconf(_SC_CLK_TCK));
        const auto perCall = [&](qint64 ticks) { return double(ticks) * usPerTick / double(qMax<qint64>(1, m_calls)); };
        if (m_gateway) {
            std::printf("cpu per call (%s, %lld calls): gateway main thread %.1f us, gateway pool threads %.1f us, "
                        "gateway other threads %.1f us, worker %.1f us, all %.1f us\n",
                        m_side, static_cast<long long>(m_calls), perCall(m_gatewaySpent.main), perCall(m_gatewaySpent.pool),
                        perCall(m_gatewaySpent.other), perCall(m_ownSpent), perCall(m_gatewaySpent.total() + m_ownSpent));
        } else {
            std::printf("cpu per call (%s, %lld calls): all threads %.1f us\n", m_side, static_cast<long long>(m_calls),
                        perCall(m_ownSpent));
        }
        std::fflush(stdout);
    }

    const char *m_side;
    qint64 m_own;
    qint64 m_gateway;
    QTimer m_idle;
    bool m_open = false;
    qint64 m_calls = 0;
    qint64 m_seen = 0;
    ThreadClocks m_ownAt;
    ThreadClocks m_gatewayAt;
    qint64 m_ownSpent = 0;
    ThreadClocks m_gatewaySpent;
};

// Answers as the reference does: a header made once, the body as it is; only "Login" differs,
// and it is told by the bytes of the target, without parsing it.
int runWorker(const QStringList &args)
{
    HttpProxyClient client;
    if (!client.connectToProxy(HttpProxyClient::channelAddress(args, QStringLiteral("-messagesocket")), 10000))
        return 2;
    QObject::connect(&client, &HttpProxyClient::disconnected, qApp, [] { QCoreApplication::exit(0); });
    QObject::connect(&client, &HttpProxyClient::messageReceived, qApp, [](const QVariantMap &header, const QByteArray &) {
        if (header.value(QStringLiteral("Action")).toString() == QLatin1String("Quit"))
            QCoreApplication::exit(0);
    });
    CallClock clock("gateway", QCoreApplication::applicationPid(), getppid());
    ProxyHttpMessage answer;
    answer.status = 200;
    answer.reason = "OK";
    answer.fields = {{"Content-Type", "application/json"}};
    answer.body = CallAnswer;
    int sessions = 0;
    QObject::connect(&client, &HttpProxyClient::httpCall, qApp, [&](const ProxyHttpMessage &call) {
        clock.count();
        answer.requestId = call.requestId;
        if (!call.target.contains("method=Login")) {
            client.sendAnswer(answer);
            return;
        }
        const QString session = QStringLiteral("B%1x%2").arg(QCoreApplication::applicationPid()).arg(++sessions);
        client.sendMessage({{QStringLiteral("Action"), QStringLiteral("SessionId")}, {QStringLiteral("SessionId"), session}});
        ProxyHttpMessage login = answer;
        login.body = QJsonDocument::fromVariant(QVariantMap{{QStringLiteral("sessionId"), session}}).toJson(QJsonDocument::Compact);
        client.sendAnswer(login);
    });
    client.sendMessage({{QStringLiteral("Action"), QStringLiteral("StateChange")}, {QStringLiteral("State"), QStringLiteral("Ready")}});
    return QCoreApplication::exec();
}

std::unique_ptr<MobileProxyServer> makeGateway(int ready)
{
    std::unique_ptr<MobileProxyServer> gateway(new MobileProxyServer(nullptr, 15));
    gateway->setProgram(QCoreApplication::applicationFilePath(), {}, QStringLiteral("-messagesocket"));
    gateway->setInitialPoolSize(ready);
    gateway->setAdditionalPoolSize(3);
    gateway->setMaxPoolSize(1000);
    return gateway;
}

int readyCount(const MobileProxyServer &gateway)
{
    int n = 0;
    gateway.forEachProcess([&n](ProxyServerProcess *p) {
        n += p->isReady();
        return true;
    });
    return n;
}

bool waitReady(const MobileProxyServer &gateway, int count)
{
    QElapsedTimer clock;
    clock.start();
    while (readyCount(gateway) < count && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return readyCount(gateway) >= count;
}

int runGateway(quint16 port)
{
    std::unique_ptr<MobileProxyServer> gateway = makeGateway(1);
    if (!gateway->startListen(port, QHostAddress::LocalHost, false)) {
        std::fprintf(stderr, "bench_webapi: cannot listen on %u\n", port);
        return 1;
    }
    if (!waitReady(*gateway, 1))
        return 1;
    return QCoreApplication::exec();
}

int runReference(quint16 port)
{
    HttpServer server;
    QHttpResponseHeader answer(200, QStringLiteral("OK"), 1, 1);
    answer.setValue(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    answer.setValue(QStringLiteral("Access-Control-Allow-Origin"), QStringLiteral("*"));
    answer.setContentLength(CallAnswer.size());
    CallClock clock("reference", QCoreApplication::applicationPid(), 0);
    QObject::connect(&server, &HttpServer::newRequest, &server,
                     [&](const QHttpRequestHeader &, const QByteArray &, const QString &id) {
                         clock.count();
                         server.sendResponse(answer, CallAnswer, id);
                     });
    if (!server.listen(QHostAddress::LocalHost, port))
        return 1;
    return QCoreApplication::exec();
}

QByteArray loginRequest(quint16 port)
{
    return "POST /api?method=Login HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
}

int runSession(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return 1;
    socket.write(loginRequest(port));
    QByteArray answer;
    while (!answer.contains("}") && socket.waitForReadyRead(10000))
        answer += socket.readAll();
    const QByteArray body = answer.mid(answer.indexOf("\r\n\r\n") + 4);
    std::printf("%s\n", QJsonDocument::fromJson(body).toVariant().toMap().value(QStringLiteral("sessionId")).toString().toLatin1().constData());
    return 0;
}

// COUNT connections, all "Login" calls sent at once; the time until every one has its answer.
class Burst : public QObject
{
public:
    Burst(quint16 port, int count) : m_port(port), m_count(count) {}
    void start()
    {
        m_clock.start();
        for (int i = 0; i < m_count; ++i) {
            auto *socket = new QTcpSocket(this);
            connect(socket, &QTcpSocket::connected, socket, [this, socket] { socket->write(loginRequest(m_port)); });
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                m_buffers[socket] += socket->readAll();
                if (m_buffers[socket].endsWith("}") && !m_done.contains(socket)) {
                    m_done.insert(socket);
                    if (m_buffers[socket].startsWith("HTTP/1.1 200"))
                        ++m_ok;
                    if (m_done.size() == m_count) {
                        elapsed = m_clock.elapsed();
                        QThread::currentThread()->quit();
                    }
                }
            });
            socket->connectToHost(QHostAddress::LocalHost, m_port);
        }
    }
    qint64 elapsed = -1;
    int ok() const { return m_ok; }

private:
    quint16 m_port;
    int m_count;
    int m_ok = 0;
    QElapsedTimer m_clock;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QSet<QTcpSocket *> m_done;
};

int runBurst(int count, int ready)
{
    std::unique_ptr<MobileProxyServer> gateway = makeGateway(ready);
    quint16 port = 0;
    for (quint16 candidate = 41000; candidate < 42000 && !port; ++candidate) {
        if (gateway->startListen(candidate, QHostAddress::LocalHost, false))
            port = candidate;
    }
    if (!port || !waitReady(*gateway, ready))
        return 1;
    QThread clients;
    Burst burst(port, count);
    burst.moveToThread(&clients);
    int largest = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] { largest = qMax(largest, gateway->processCount()); });
    watch.start(5);
    QObject::connect(&clients, &QThread::started, &burst, [&burst] { burst.start(); });
    QObject::connect(&clients, &QThread::finished, qApp, &QCoreApplication::quit);
    clients.start();
    QTimer::singleShot(120000, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    largest = qMax(largest, gateway->processCount());
    clients.quit();
    clients.wait();
    std::printf("burst %d Login with %d ready workers: last answer after %lld ms, %d answered 200, pool size reached %d\n",
                count, ready, static_cast<long long>(burst.elapsed), burst.ok(), largest);
    return burst.elapsed >= 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    // As the service sets it when its settings name no count: a thread per core it may use.
    HttpServer::setDefaultThreadCount(0);
    const QStringList args = app.arguments().mid(1);
    if (args.contains(QStringLiteral("-messagesocket")))
        return runWorker(args);
    const QString mode = args.value(0);
    if (mode == QLatin1String("gateway"))
        return runGateway(quint16(args.value(1).toUInt()));
    if (mode == QLatin1String("reference"))
        return runReference(quint16(args.value(1).toUInt()));
    if (mode == QLatin1String("session"))
        return runSession(quint16(args.value(1).toUInt()));
    if (mode == QLatin1String("burst"))
        return runBurst(args.value(1).toInt(), args.value(2).toInt());
    std::fprintf(stderr, "usage: bench_webapi gateway|reference|session PORT | burst COUNT READY\n");
    return 2;
}
