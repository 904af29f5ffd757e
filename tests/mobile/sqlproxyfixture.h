#ifndef SQLPROXYFIXTURE_H
#define SQLPROXYFIXTURE_H

#include "httpproxyserver.h"
#include "httpserver.h"
#include "httpserverthread.h"
#include "quvsqlproxysessioninterface.h"
#include "quvsqlproxysettings.h"
#include "quvsqlproxysocket.h"
#include "sqlproxyclient.h"
#include "sqlproxywebsocket.h"
#include "testsupport.h"
#include "threadpool.h"

#include <QTest>
#include <QTime>
#include <QUrl>

#include <atomic>

namespace {

const QString Password = QStringLiteral("proxy-pw-7Q");

class Sessions : public QUVSqlProxySessionInterface
{
public:
    bool checkForSession(const QString &, const QString &sessionId) override { return sessionId == QLatin1String("good"); }
};

// The gateway side of the SQL proxy tests: upgrades become SQL proxy WebSockets that live, with
// their proxied connection, on a pool thread. With tlsPem (certificate and key) the listener is
// TLS.
struct Proxy
{
    explicit Proxy(QUVSqlProxyConnection entry, bool withSessions = false, int idleSeconds = 0, QTime resetAll = QTime(),
                   const QByteArray &tlsPem = QByteArray())
        : pool(2)
    {
        QObject::connect(&http, &HttpServer::newRequest, &http,
                         [=](const QHttpRequestHeader &header, const QByteArray &, const QString &id) {
                             QTcpSocket *tcp = http.takeSocket(id);
                             auto *ws = new SqlProxyWebSocket;
                             tcp->setParent(ws);
                             ws->setSocket(tcp);
                             const QString socketId = QStringLiteral("sock-%1").arg(++count);
                             // Moved before the handshake, and not from inside the socket's own
                             // read notification, which would leave its read notifier off.
                             QMetaObject::invokeMethod(&http, [=] {
                                 pool.add(ws);
                                 pool.post(ws, [=] {
                                     if (!ws->handshake(header)) {
                                         ws->deleteLater();
                                         return;
                                     }
                                     auto *settings = new QUVSqlProxySettings;
                                     settings->addConnection(QStringLiteral("__MAIN__"), entry);
                                     settings->setResetConnectionIdleTime(idleSeconds);
                                     settings->setResetAllConnectionsTime(resetAll);
                                     settings->setLogTraffic(logTraffic);
                                     auto *socket = new QUVSqlProxySocket(ws, settings);
                                     socket->setId(socketId);
                                     if (withSessions)
                                         socket->setSessionHandler(&sessions);
                                     QObject::connect(socket, &QUVSqlProxySocket::error, &http,
                                                      [this](const QString &, const QString &reason) { errors.append(reason); });
                                     QObject::connect(socket, &QUVSqlProxySocket::closed, &http, [this](const QString &) { ++closed; });
                                     QObject::connect(socket, &QObject::destroyed, &http, [this] { ++deleted; });
                                 });
                             }, Qt::QueuedConnection);
                         });
        if (!tlsPem.isEmpty())
            HttpProxyServer::installIdentity(&http, tlsPem, QString(), QByteArray());
        http.listen(QHostAddress::LocalHost, 0);
        port = http.serverPort(QHostAddress::LocalHost);
    }
    HttpServer http;
    ThreadPool pool;
    Sessions sessions;
    // Read as each WebSocket comes; with the traffic log off, a passed open hands the relay
    // to the relay pump.
    bool logTraffic = true;
    quint16 port = 0;
    int count = 0;
    QStringList errors;
    int closed = 0;
    int deleted = 0;
};

QUVSqlProxyConnection databaseEntry(const QString &password = Password)
{
    const QUrl pg(QuvTest::pgUrl());
    QUVSqlProxyConnection entry;
    entry.setHost(pg.host().isEmpty() ? QStringLiteral("127.0.0.1") : pg.host());
    entry.setPort(pg.port(5432));
    entry.setDbName(QStringLiteral("postgres"));
    entry.setDbType(QStringLiteral("postgresql"));
    entry.setProxyPassword(password);
    return entry;
}

// Asks the SQL proxy client for a channel on a thread of its own, since the client blocks its
// caller while the proxy runs on this thread's loop, which keeps running meanwhile. The call
// goes over, and its results come back, in orders ThreadSanitizer sees: the thread's hand-over
// and an atomic flag. False with error empty when no answer came in time.
inline bool connectThroughProxy(const QUrl &url, QUrl *proxied, QString *error, QObject **channel, int msecs = 20000)
{
    bool ok = false;
    std::atomic_bool done{false};
    HttpServerThread caller(QStringLiteral("proxy-caller"), nullptr);
    caller.post([&] {
        ok = SqlProxyClient::instance()->newConnection(QStringLiteral("main"), url, *proxied, *error, *channel);
        done.store(true, std::memory_order_release);
    });
    return QTest::qWaitFor([&] { return done.load(std::memory_order_acquire); }, msecs) && ok;
}

} // namespace

#endif
