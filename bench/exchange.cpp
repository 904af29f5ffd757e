// The exchange service's proxies for bench/exchange.sh, configured as the service configures
// them (pool channel protocol 0, workers in their exchange-server mode), with the fake worker:
//   bench_exchange http PORT WORKERS   the HTTP proxy with that many workers; "ready" once all
//                                      have reported ready
//   bench_exchange raw PORT            the raw proxy with one echoing worker
//   bench_exchange echo PORT           a plain echo server (the upstream of nginx's stream proxy)
//   bench_exchange connect PORT SECONDS THREADS
//                                      the load: each thread opens a connection, sends 32 bytes,
//                                      reads them back and closes, again and again; prints the
//                                      connections per second
#include "httpproxyserver.h"
#include "logging.h"
#include "proxyserverprocess.h"
#include "socketproxyserver.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

int pool(ProxyServerBase *server, const QStringList &arguments, int workers)
{
    server->setProgram(QStringLiteral(BENCH_WORKER), arguments, QStringLiteral("-exchangeserver"));
    server->setInitialPoolSize(workers);
    server->setAdditionalPoolSize(1);
    server->addGeneratedArgument(QStringLiteral("-log"), QStringLiteral("/dev/null"));
    // Ready once every worker has said so; polled, the pool has no signal for it.
    auto *poll = new QTimer(server);
    QObject::connect(poll, &QTimer::timeout, server, [server, workers, poll] {
        int ready = 0;
        server->forEachProcess([&ready](ProxyServerProcess *p) {
            ready += p->isReady();
            return true;
        });
        if (ready >= workers) {
            std::printf("ready\n");
            std::fflush(stdout);
            poll->stop();
        }
    });
    poll->start(20);
    server->fillInitialProcessPool();
    return QCoreApplication::exec();
}

// One connection after the other on this thread; counts the ones whose echo came back whole.
void connectLoop(quint16 port, std::chrono::steady_clock::time_point until, std::atomic<long> *done,
                 std::atomic<long> *failed)
{
    char message[32];
    for (size_t i = 0; i < sizeof message; ++i)
        message[i] = char('a' + i % 26);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (std::chrono::steady_clock::now() < until) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A reset at close leaves no TIME_WAIT behind, so ports do not run out in a long run.
        const linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0
            && ::write(fd, message, sizeof message) == ssize_t(sizeof message);
        size_t got = 0;
        char buffer[64];
        while (ok && got < sizeof message) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                ok = false;
            else
                got += size_t(n);
        }
        ::close(fd);
        (ok ? done : failed)->fetch_add(1);
    }
}

int connectLoad(quint16 port, int seconds, int threads)
{
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i)
        running.emplace_back(connectLoop, port, until, &done, &failed);
    for (std::thread &t : running)
        t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.0f %ld\n", double(done.load()) / elapsed, failed.load());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const QByteArray mode = argc > 2 ? QByteArray(argv[1]) : QByteArray();
    const quint16 port = argc > 2 ? quint16(QByteArray(argv[2]).toUInt()) : 0;
    if (mode == "connect" && argc > 4)
        return connectLoad(port, QByteArray(argv[3]).toInt(), QByteArray(argv[4]).toInt());
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    // The service as run with "logLevel = Warning".
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    setLogLevel(4);
    if (mode == "http") {
        HttpProxyServer server;
        if (!server.startListen(port, QHostAddress::LocalHost, false)) {
            std::fprintf(stderr, "bench_exchange: cannot listen on %u\n", port);
            return 1;
        }
        return pool(&server,
                    {QStringLiteral("-exchangeprotocol"), QStringLiteral("bench"), QStringLiteral("-exchangetransfertype"),
                     QStringLiteral("http")},
                    argc > 3 ? QByteArray(argv[3]).toInt() : 4);
    }
    if (mode == "raw") {
        SocketProxyServer server;
        server.setPort(port, QHostAddress::LocalHost);
        if (!server.startListen()) {
            std::fprintf(stderr, "bench_exchange: cannot listen on %u\n", port);
            return 1;
        }
        return pool(&server, {QStringLiteral("-exchangeprotocol"), QStringLiteral("bench")}, 1);
    }
    if (mode == "echo") {
        QTcpServer server;
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->write(socket->readAll()); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        if (!server.listen(QHostAddress::LocalHost, port))
            return 1;
        return app.exec();
    }
    std::fprintf(stderr, "usage: bench_exchange http PORT [WORKERS] | raw PORT | echo PORT | connect PORT SECONDS THREADS\n");
    return 2;
}
