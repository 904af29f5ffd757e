// The sides of bench/sqlproxy.sh:
//   bench_sqlproxy gateway PORT PGHOST PGPORT    the gateway's SQL proxy: entry "__MAIN__" to
//                                                the cluster, "__DEAD__" to an address that
//                                                never answers (proxy password "benchpw")
//   bench_sqlproxy forwarder PORT PROXYPORT      listens on loopback; every connection gets its
//                                                own proxied channel through SqlProxyClient's
//                                                WebSocket transport, which takes it over
//   bench_sqlproxy storm PROXYPORT COUNT         COUNT set-ups to "__DEAD__" at once
//   bench_sqlproxy relay PORT TARGETPORT         the least a relay process can do: bytes copied
//                                                as they come between each accepted connection
//                                                and one to TARGETPORT, a blocking thread per
//                                                direction (the floor of a relay on this machine)
#include "databaseconnectionparams.h"
#include "httpserver.h"
#include "quvsqlproxysettings.h"
#include "quvsqlproxysocket.h"
#include "sqlproxychannel.h"
#include "sqlproxyclient.h"
#include "sqlproxywebsocket.h"
#include "threadpool.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <atomic>
#include <memory>
#include <cstdio>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString Password = QStringLiteral("benchpw");

QUVSqlProxyConnection entry(const QString &host, int port)
{
    QUVSqlProxyConnection e;
    e.setHost(host);
    e.setPort(port);
    e.setDbName(QStringLiteral("postgres"));
    e.setDbType(QStringLiteral("postgresql"));
    e.setProxyPassword(Password);
    return e;
}

int runGateway(quint16 port, const QString &pgHost, int pgPort)
{
    HttpServer http;
    // As the gateway's WebSocket request handler keeps them: five threads for the relays.
    ThreadPool pool(5);
    QObject::connect(&http, &HttpServer::newRequest, &http,
                     [&](const QHttpRequestHeader &header, const QByteArray &, const QString &id) {
                         QTcpSocket *tcp = http.takeSocket(id);
                         auto *ws = new SqlProxyWebSocket;
                         tcp->setParent(ws);
                         ws->setSocket(tcp);
                         // Moved before the handshake, so that the client's next bytes arrive
                         // where the socket lives, and only once the socket's own read
                         // notification has returned: moved from inside it, the socket's read
                         // notifier is re-armed from the wrong thread and stays off.
                         QMetaObject::invokeMethod(&http, [=, &pool] {
                             pool.add(ws);
                             QMetaObject::invokeMethod(ws, [=] {
                                 if (!ws->handshake(header)) {
                                     ws->deleteLater();
                                     return;
                                 }
                                 auto *settings = new QUVSqlProxySettings;
                                 settings->addConnection(QStringLiteral("__MAIN__"), entry(pgHost, pgPort));
                                 settings->addConnection(QStringLiteral("__DEAD__"), entry(QStringLiteral("10.255.255.1"), 5432));
                                 new QUVSqlProxySocket(ws, settings);
                             });
                         }, Qt::QueuedConnection);
                     });
    if (!http.listen(QHostAddress::LocalHost, port))
        return 1;
    return QCoreApplication::exec();
}

QUrl proxiedUrl(quint16 proxyPort, const QString &connection)
{
    DatabaseConnectionParams p;
    p.setDatabaseType(QStringLiteral("postgresql"));
    p.setHost(QStringLiteral("127.0.0.1"));
    p.setPort(5432);
    p.setDatabaseName(QStringLiteral("postgres"));
    p.setUseProxy(true);
    p.setProxyHost(QStringLiteral("127.0.0.1"));
    p.setProxyPort(proxyPort);
    p.setProxyProtocol(QStringLiteral("ws"));
    p.setProxyConnection(connection);
    p.setProxyPassword(Password);
    return p.url();
}

// Hands each accepted connection to its own channel as it stands, so that the bytes take the
// path of a Qt connection to the channel's loopback port, with no relay of the bench between.
class Forwarder : public QTcpServer
{
public:
    explicit Forwarder(const QUrl &url)
        : m_url(url)
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        QUrl local;
        QString error;
        QObject *object = nullptr;
        if (!SqlProxyClient::instance()->newConnection(QStringLiteral("bench"), m_url, local, error, object)) {
            std::fprintf(stderr, "bench_sqlproxy forwarder: %s\n", qPrintable(error));
            ::close(int(descriptor));
            return;
        }
        auto *channel = static_cast<SqlProxyChannel *>(object);
        QObject::connect(channel, &SqlProxyChannel::disconnected, channel, [channel] { channel->release(); },
                         Qt::DirectConnection);
        channel->adoptLocal(descriptor);
    }

private:
    QUrl m_url;
};

int runForwarder(quint16 port, quint16 proxyPort)
{
    Forwarder server(proxiedUrl(proxyPort, QStringLiteral("__MAIN__")));
    if (!server.listen(QHostAddress::LocalHost, port))
        return 1;
    return QCoreApplication::exec();
}

int runStorm(quint16 proxyPort, int count)
{
    const QUrl url = proxiedUrl(proxyPort, QStringLiteral("__DEAD__"));
    SqlProxyClient::instance()->setTimeout(3000);
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&] {
            QUrl local;
            QString error;
            QObject *channel = nullptr;
            if (!SqlProxyClient::instance()->newConnection(QStringLiteral("storm"), url, local, error, channel))
                ++refused;
        });
    }
    for (std::thread &t : threads)
        t.join();
    std::printf("%d of %d set-ups to the unreachable host got no channel\n", int(refused), count);
    return 0;
}

// Copies from one socket into the other until either end closes; then the write side of the
// other ends, so that each direction closes on its own.
void copyBytes(int from, int to)
{
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer.data() + done, size_t(n - done));
            if (w <= 0) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            done += w;
        }
    }
    ::shutdown(to, SHUT_WR);
}

int runRelay(quint16 port, quint16 target)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0)
        return 1;
    for (;;) {
        const int accepted = ::accept(listener, nullptr, nullptr);
        if (accepted < 0)
            continue;
        const int outgoing = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = address;
        to.sin_port = htons(target);
        if (::connect(outgoing, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            ::close(accepted);
            ::close(outgoing);
            continue;
        }
        ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(outgoing, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto ends = std::make_shared<std::atomic<int>>(2);
        auto pump = [=](int from, int into) {
            copyBytes(from, into);
            if (--*ends == 0) {
                ::close(accepted);
                ::close(outgoing);
            }
        };
        std::thread(pump, accepted, outgoing).detach();
        std::thread(pump, outgoing, accepted).detach();
    }
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg && type != QtWarningMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    const QByteArray mode = argc > 1 ? argv[1] : "";
    if (mode == "gateway" && argc > 4)
        return runGateway(quint16(atoi(argv[2])), QString::fromLatin1(argv[3]), atoi(argv[4]));
    if (mode == "forwarder" && argc > 3)
        return runForwarder(quint16(atoi(argv[2])), quint16(atoi(argv[3])));
    if (mode == "storm" && argc > 3)
        return runStorm(quint16(atoi(argv[2])), atoi(argv[3]));
    if (mode == "relay" && argc > 3)
        return runRelay(quint16(atoi(argv[2])), quint16(atoi(argv[3])));
    std::fprintf(stderr, "usage: bench_sqlproxy gateway PORT PGHOST PGPORT | forwarder PORT PROXYPORT | storm PROXYPORT COUNT"
                         " | relay PORT TARGETPORT\n");
    return 2;
}
