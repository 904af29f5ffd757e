// The sides of bench/wsrelay.sh:
//   bench_wsrelay gateway PORT WORKERS   the gateway with WORKERS mobile workers of this program
//                                        (mode worker); a browser socket on path "/KEY" goes to
//                                        a ready worker the first time KEY is seen, later ones
//                                        are bound to KEY and reach the same worker
//   bench_wsrelay worker ...             a mobile worker that sends every "Data" straight back
//                                        to its socket, as the test's fake does, and greets a
//                                        new socket with a text frame on "SocketHost"
//   bench_wsrelay client PORT SECONDS SESSIONS KEYS SIZE GREETED
//                                        SESSIONS browsers, each sending its next binary message
//                                        of SIZE bytes when the echo of the last came back; the
//                                        first KEYS (one per key) are opened and, with GREETED 1,
//                                        greeted by their worker before the others open. Prints
//                                        "round-trips-per-second p99-ms"
//   bench_wsrelay staller PORT KEY       one browser on KEY that sends 64 KiB messages to be
//                                        echoed and never reads
//   bench_wsrelay upgrades PORT COUNT KEYS
//                                        COUNT browsers opened at once on a warm pool (one per
//                                        key first); prints the milliseconds until the last one
//                                        was greeted ("SocketHost" relayed by its worker)
#include "httpproxyclient.h"
#include "httpserver.h"
#include "mobileproxyserver.h"
#include "mobilewebsocket.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QSet>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

int runGateway(quint16 port, int workers)
{
    MobileProxyServer gateway(nullptr, MobileProxyServer::FunctionWebApp);
    gateway.setProgram(QCoreApplication::applicationFilePath(), {QStringLiteral("worker")}, QStringLiteral("-messagesocket"));
    gateway.setInitialPoolSize(workers);
    gateway.setMaxPoolSize(workers * 2);
    // The pool stays warm between the rounds: a worker whose browsers all left stays.
    gateway.setWorkerShutdownIntervals(3600 * 1000, 5000);
    gateway.fillInitialProcessPool();
    HttpServer http;
    QSet<QString> keys;
    // Queued, as the gateway's own requests are: a socket is moved to its worker's thread only
    // after its read notification has returned.
    QObject::connect(&http, &HttpServer::newRequest, &http,
                     [&](const QHttpRequestHeader &header, const QByteArray &, const QString &id) {
                         QTcpSocket *tcp = http.takeSocket(id);
                         auto *ws = new MobileWebSocket;
                         tcp->setParent(ws);
                         ws->setSocket(tcp);
                         if (!ws->handshake(header)) {
                             ws->deleteLater();
                             return;
                         }
                         ForwardData data;
                         data.qsKey = header.path().mid(1);
                         data.bFixed = keys.contains(data.qsKey);
                         if (gateway.forwardSocket(ws, data))
                             keys.insert(data.qsKey);
                         else if (!data.bFixed)
                             ws->closeAndDelete(WebSocketFrameReader::CloseGoingAway);
                     },
                     Qt::QueuedConnection);
    if (!http.listen(QHostAddress::LocalHost, port))
        return 1;
    return QCoreApplication::exec();
}

int runWorker(const QStringList &args)
{
    HttpProxyClient client;
    if (!client.connectToProxy(HttpProxyClient::channelAddress(args, QStringLiteral("-messagesocket")), 10000))
        return 2;
    QObject::connect(&client, &HttpProxyClient::disconnected, [] { QCoreApplication::exit(0); });
    QObject::connect(&client, &HttpProxyClient::messageReceived, [&](const QVariantMap &header, const QByteArray &payload) {
        const QString action = header.value(QStringLiteral("Action")).toString();
        if (action == QLatin1String("Data"))
            client.sendMessage({{QStringLiteral("Action"), QStringLiteral("Data")},
                                {QStringLiteral("SocketId"), header.value(QStringLiteral("SocketId"))},
                                {QStringLiteral("Binary"), header.value(QStringLiteral("Binary"))}},
                               payload);
        else if (action == QLatin1String("SocketHost"))
            // The greeting: the browser learns that its worker has it.
            client.sendMessage({{QStringLiteral("Action"), QStringLiteral("Data")},
                                {QStringLiteral("SocketId"), header.value(QStringLiteral("SocketId"))},
                                {QStringLiteral("Binary"), false}},
                               "SocketHost");
        else if (action == QLatin1String("Quit"))
            QCoreApplication::exit(0);
    });
    client.sendMessage({{QStringLiteral("Action"), QStringLiteral("StateChange")}, {QStringLiteral("State"), QStringLiteral("Ready")}});
    return QCoreApplication::exec();
}

struct Browser
{
    QWebSocket ws;
    bool greeted = false;
    QElapsedTimer sent;
};

// Opens browsers [from, to) and runs the loop until each is open (and greeted, when asked).
bool openBrowsers(std::vector<Browser *> &all, int from, int to, quint16 port, int keys, bool greeted, int timeout)
{
    for (int i = from; i < to; ++i) {
        Browser *b = all[size_t(i)];
        QObject::connect(&b->ws, &QWebSocket::textMessageReceived, [b](const QString &) { b->greeted = true; });
        QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/k%2").arg(port).arg(i % keys)));
        request.setRawHeader("Sec-WebSocket-Protocol", MobileWebSocket::mobileProtocol().toLatin1());
        b->ws.open(request);
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeout) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        bool done = true;
        for (int i = from; i < to && done; ++i)
            done = all[size_t(i)]->ws.state() == QAbstractSocket::ConnectedState && (!greeted || all[size_t(i)]->greeted);
        if (done)
            return true;
    }
    return false;
}

int runClient(quint16 port, int seconds, int sessions, int keys, int size, bool greeted)
{
    std::vector<Browser *> all;
    for (int i = 0; i < sessions; ++i)
        all.push_back(new Browser);
    keys = qBound(1, keys, sessions);
    if (!openBrowsers(all, 0, keys, port, keys, greeted, 30000) || !openBrowsers(all, keys, sessions, port, keys, greeted, 30000)) {
        std::fprintf(stderr, "bench_wsrelay client: not every browser was opened and greeted\n");
        return 1;
    }
    const QByteArray message(size, 'm');
    std::vector<qint64> latencies;
    latencies.reserve(1 << 20);
    bool timing = true;
    for (Browser *b : all) {
        QObject::connect(&b->ws, &QWebSocket::binaryMessageReceived, [&, b](const QByteArray &) {
            if (!timing)
                return;
            latencies.push_back(b->sent.nsecsElapsed());
            b->sent.start();
            b->ws.sendBinaryMessage(message);
        });
    }
    QElapsedTimer clock;
    clock.start();
    for (Browser *b : all) {
        b->sent.start();
        b->ws.sendBinaryMessage(message);
    }
    while (clock.elapsed() < seconds * 1000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    timing = false;
    const double elapsed = double(clock.elapsed());
    std::sort(latencies.begin(), latencies.end());
    const double p99 = latencies.empty() ? 0 : double(latencies[size_t(double(latencies.size() - 1) * 0.99)]) / 1e6;
    std::printf("%.0f %.3f\n", double(latencies.size()) * 1000.0 / elapsed, p99);
    for (Browser *b : all)
        b->ws.abort();
    qDeleteAll(all);
    return 0;
}

// A browser that stops reading: its echoes back up in the gateway and its worker while it
// keeps sending, as a stuck tab would.
int runStaller(quint16 port, const QByteArray &key)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return 1;
    socket.setReadBufferSize(1);
    socket.write("GET /" + key + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Protocol: " + MobileWebSocket::mobileProtocol().toLatin1() + "\r\n\r\n");
    // A masked binary frame of 64 KiB (mask 0: the payload stands as it is).
    QByteArray frame("\x82\xff", 2);
    frame += QByteArray::fromHex("0000000000010000") + QByteArray(4, '\0') + QByteArray(65536, 's');
    QTimer feed;
    QObject::connect(&feed, &QTimer::timeout, [&] {
        if (socket.bytesToWrite() < 4 * frame.size())
            socket.write(frame);
    });
    feed.start(1);
    return QCoreApplication::exec();
}

int runUpgrades(quint16 port, int count, int keys)
{
    std::vector<Browser *> all;
    for (int i = 0; i < count; ++i)
        all.push_back(new Browser);
    keys = qBound(1, keys, count);
    // The first browser of each key binds it to a worker; the pool stays warm for the rest.
    if (!openBrowsers(all, 0, keys, port, keys, true, 30000)) {
        std::fprintf(stderr, "bench_wsrelay upgrades: the first browsers were not greeted\n");
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    if (!openBrowsers(all, keys, count, port, keys, true, 60000)) {
        std::fprintf(stderr, "bench_wsrelay upgrades: not every browser was greeted\n");
        return 1;
    }
    std::printf("%lld\n", clock.elapsed());
    for (Browser *b : all)
        b->ws.abort();
    qDeleteAll(all);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    const QByteArray mode = argc > 1 ? argv[1] : "";
    auto arg = [&](int i) { return i < argc ? QByteArray(argv[i]).toInt() : 0; };
    if (mode == "gateway" && argc > 3)
        return runGateway(quint16(arg(2)), arg(3));
    if (mode == "worker")
        return runWorker(app.arguments().mid(2));
    if (mode == "client" && argc > 7)
        return runClient(quint16(arg(2)), arg(3), arg(4), arg(5), arg(6), arg(7) != 0);
    if (mode == "staller" && argc > 3)
        return runStaller(quint16(arg(2)), QByteArray(argv[3]));
    if (mode == "upgrades" && argc > 4)
        return runUpgrades(quint16(arg(2)), arg(3), arg(4));
    std::fprintf(stderr, "usage: bench_wsrelay gateway PORT WORKERS | client PORT SECONDS SESSIONS KEYS SIZE GREETED"
                         " | staller PORT KEY | upgrades PORT COUNT KEYS\n");
    return 2;
}
