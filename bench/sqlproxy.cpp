// The sides of bench/sqlproxy.sh:
//   bench_sqlproxy gateway PORT PGHOST PGPORT    the gateway's SQL proxy: entry "__MAIN__" to
//                                                the cluster, "__DEAD__" to an address that
//                                                never answers (proxy password "benchpw")
//   bench_sqlproxy forwarder PORT PROXYPORT      listens on loopback; every connection gets its
//                                                own proxied channel through SqlProxyClient's
//                                                WebSocket transport, which takes it over
//   bench_sqlproxy storm PROXYPORT COUNT         COUNT set-ups to "__DEAD__" at once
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
#include <cstdio>
#include <thread>
#include <vector>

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
    std::fprintf(stderr, "usage: bench_sqlproxy gateway PORT PGHOST PGPORT | forwarder PORT PROXYPORT | storm PROXYPORT COUNT\n");
    return 2;
}
