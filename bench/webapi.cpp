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
#include "httpproxyclient.h"
#include "httpserver.h"
#include "mobileproxyserver.h"
#include "proxyserverprocess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSet>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

const QByteArray WorkerHeader = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
const QByteArray CallAnswer = R"({"result":"ok","documents":[1,2,3]})";

int runWorker(const QStringList &args)
{
    HttpProxyClient client;
    if (!client.connectToProxy(HttpProxyClient::channelAddress(args, QStringLiteral("-messagesocket")), 10000))
        return 2;
    QObject::connect(&client, &HttpProxyClient::disconnected, qApp, [] { QCoreApplication::exit(0); });
    int sessions = 0;
    QObject::connect(&client, &HttpProxyClient::messageReceived, qApp, [&](const QVariantMap &header, const QByteArray &) {
        const QString action = header.value(QStringLiteral("Action")).toString();
        if (action == QLatin1String("Quit")) {
            QCoreApplication::exit(0);
            return;
        }
        if (action != QLatin1String("HttpRequest"))
            return;
        const QByteArray request = header.value(QStringLiteral("RequestHeader")).toByteArray();
        const QByteArray target = request.left(request.indexOf('\r')).split(' ').value(1);
        QByteArray body = CallAnswer;
        if (QUrlQuery(QUrl(QString::fromLatin1(target)).query()).queryItemValue(QStringLiteral("method")) == QLatin1String("Login")) {
            const QString session = QStringLiteral("B%1x%2").arg(QCoreApplication::applicationPid()).arg(++sessions);
            client.sendMessage({{QStringLiteral("Action"), QStringLiteral("SessionId")}, {QStringLiteral("SessionId"), session}});
            body = QJsonDocument::fromVariant(QVariantMap{{QStringLiteral("sessionId"), session}}).toJson(QJsonDocument::Compact);
        }
        client.sendMessage({{QStringLiteral("Action"), QStringLiteral("HttpResponse")},
                            {QStringLiteral("RequestId"), header.value(QStringLiteral("RequestId"))},
                            {QStringLiteral("ResponseHeader"), WorkerHeader}},
                           body);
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
    QHttpResponseHeader answer(QString::fromLatin1(WorkerHeader));
    answer.setValue(QStringLiteral("Access-Control-Allow-Origin"), QStringLiteral("*"));
    answer.setContentLength(CallAnswer.size());
    QObject::connect(&server, &HttpServer::newRequest, &server,
                     [&](const QHttpRequestHeader &, const QByteArray &, const QString &id) { server.sendResponse(answer, CallAnswer, id); });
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
