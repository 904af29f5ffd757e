// The gateway's sides for bench/gateway.sh:
//   bench_gateway http PORT      the gateway with a handler claiming "/hello" (the answer of
//                                bench_httpserver, byte for byte); other paths get its 403
//   bench_gateway wsours PORT    a WebSocket echo on our WebSocket behind HttpServer
//   bench_gateway wsqt PORT      the same echo on QWebSocketServer
//   bench_gateway sessions N     memory of the resource stores: N sessions register a project
//                                (a script all share and one of their own), a plug-in and a
//                                process file, then end; resident size before, with all of
//                                them registered, and after they ended
//   bench_gateway wsclient PORT SECONDS SOCKETS SIZE
//                                QWebSocket clients, each sending its next binary message when
//                                the echo of the last came back; prints messages per second
#include "benchanswer.h"
#include "httpserver.h"
#include "mobileproxyserver.h"
#include "mobilerequesthandler.h"
#include "mobileresourcerequesthandler.h"
#include "procstatus.h"
#include "websocket.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdio>
#include <malloc.h>

namespace {

class HelloHandler : public MobileRequestHandler
{
public:
    explicit HelloHandler(MobileProxyServer *server)
        : MobileRequestHandler(server, server)
        , m_body("hello world\n")
        , m_answer(benchAnswer(QStringLiteral("quvhs"), m_body.size()))
    {
        m_name = QStringLiteral("hello");
    }
    // Its claim and answer read only what it was made with (each thread keeps its own copy of
    // the answer whose date it refreshes), so the gateway routes to it where the connection is.
    bool answersOnConnectionThread() const override { return true; }
    bool canHandleRequest(const QHttpRequestHeader &, const MobileRequestPath &path) override
    {
        return path.effectivePath() == QLatin1String("/hello");
    }
    void handleRequest(const QHttpRequestHeader &, const QByteArray &, const QString &socketId, MobileRequestPath) override
    {
        static thread_local QHttpResponseHeader answer = m_answer;
        refreshDate(&answer);
        emit sendResponse(answer, m_body, socketId);
    }

private:
    QByteArray m_body;
    QHttpResponseHeader m_answer;
};

class EchoSocket : public WebSocket
{
public:
    using WebSocket::WebSocket;
    void incomingMessage(const QByteArray &data, bool binary) override { sendMessage(data, binary); }
};

int runGateway(quint16 port)
{
    MobileProxyServer gateway(nullptr, 15);
    gateway.setInitialPoolSize(0);
    gateway.registerRequestHandler(new HelloHandler(&gateway), 0);
    if (!gateway.startListen(port, QHostAddress::LocalHost, false)) {
        std::fprintf(stderr, "bench_gateway: cannot listen on %u\n", port);
        return 1;
    }
    return QCoreApplication::exec();
}

int runSessions(int count)
{
    MobileProxyServer gateway(nullptr, 15);
    auto *resources = qobject_cast<MobileResourceRequestHandler *>(gateway.handler(QStringLiteral("resource")));
    if (!resources)
        return 1;
    const QByteArray shared(20 * 1024, 's');
    const qint64 before = procStatusKiB("VmRSS");
    for (int i = 0; i < count; ++i) {
        const QString session = QStringLiteral("session-%1").arg(i);
        const QByteArray own = QByteArray::number(i).repeated(2048 / 8);
        resources->setScriptProjectResources(session, {{QStringLiteral("project"),
            QVariantMap{{QStringLiteral("/app.js"), shared}, {QStringLiteral("/own.js"), own}}}});
        resources->setPluginResources(session, {{QStringLiteral("plugin"), QVariantMap{{QStringLiteral("/p.css"), own.left(1024)}}}});
        resources->registerPocessResources(session, {{QStringLiteral("/report.pdf"), own + own}});
    }
    const qint64 registered = procStatusKiB("VmRSS");
    const int stored = resources->storedContents();
    for (int i = 0; i < count; ++i)
        resources->releaseSession(QStringLiteral("session-%1").arg(i));
    const qint64 ended = procStatusKiB("VmRSS");
    malloc_trim(0);
    const qint64 trimmed = procStatusKiB("VmRSS");
    std::printf("%d sessions: resident %lld KiB before, %lld KiB registered (%d contents stored), %lld KiB after they ended"
                " (%lld KiB once the allocator returned free pages), %d contents left\n",
                count, before, registered, stored, ended, trimmed, resources->storedContents());
    return resources->storedContents() == 0 ? 0 : 1;
}

int runOurEcho(quint16 port)
{
    HttpServer http;
    QObject::connect(&http, &HttpServer::newRequest, &http,
                     [&http](const QHttpRequestHeader &header, const QByteArray &, const QString &id) {
                         QTcpSocket *tcp = http.takeSocket(id);
                         auto *ws = new EchoSocket;
                         tcp->setParent(ws);
                         ws->setSocket(tcp);
                         QObject::connect(ws, &WebSocket::disconnected, ws, &QObject::deleteLater);
                         ws->handshake(header);
                     });
    if (!http.listen(QHostAddress::LocalHost, port))
        return 1;
    return QCoreApplication::exec();
}

int runQtEcho(quint16 port)
{
    QWebSocketServer server(QStringLiteral("bench"), QWebSocketServer::NonSecureMode);
    QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&server] {
        while (QWebSocket *ws = server.nextPendingConnection()) {
            QObject::connect(ws, &QWebSocket::binaryMessageReceived, ws, [ws](const QByteArray &m) { ws->sendBinaryMessage(m); });
            QObject::connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
        }
    });
    if (!server.listen(QHostAddress::LocalHost, port))
        return 1;
    return QCoreApplication::exec();
}

int runClient(quint16 port, int seconds, int sockets, int size)
{
    const QByteArray message(size, 'm');
    QList<QWebSocket *> clients;
    qint64 echoes = 0;
    bool timing = false;
    int open = 0;
    QElapsedTimer clock;
    for (int i = 0; i < sockets; ++i) {
        auto *ws = new QWebSocket;
        clients.append(ws);
        QObject::connect(ws, &QWebSocket::connected, [&, ws] {
            if (++open == sockets) {
                clock.start();
                timing = true;
                for (QWebSocket *c : qAsConst(clients))
                    c->sendBinaryMessage(message);
            }
            Q_UNUSED(ws);
        });
        QObject::connect(ws, &QWebSocket::binaryMessageReceived, [&, ws](const QByteArray &) {
            if (!timing)
                return;
            ++echoes;
            ws->sendBinaryMessage(message);
        });
        ws->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port)));
    }
    QTimer::singleShot(10000 + seconds * 1000, [] { QCoreApplication::exit(1); });
    QTimer stop;
    QObject::connect(&stop, &QTimer::timeout, [&] {
        if (timing && clock.elapsed() >= seconds * 1000) {
            timing = false;
            std::printf("%.0f\n", double(echoes) * 1000.0 / double(clock.elapsed()));
            QCoreApplication::exit(0);
        }
    });
    stop.start(10);
    const int rc = QCoreApplication::exec();
    qDeleteAll(clients);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    // Per-request debug lines are the gateway's, but a benchmark measures the routing alone.
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    // As the service sets it when its settings name no count: a thread per core it may use.
    HttpServer::setDefaultThreadCount(0);
    const QByteArray mode = argc > 1 ? argv[1] : "";
    const quint16 port = argc > 2 ? quint16(QByteArray(argv[2]).toUInt()) : 8080;
    if (mode == "http")
        return runGateway(port);
    if (mode == "sessions")
        return runSessions(argc > 2 ? QByteArray(argv[2]).toInt() : 10000);
    if (mode == "wsours")
        return runOurEcho(port);
    if (mode == "wsqt")
        return runQtEcho(port);
    if (mode == "wsclient" && argc > 5)
        return runClient(port, QByteArray(argv[3]).toInt(), QByteArray(argv[4]).toInt(), QByteArray(argv[5]).toInt());
    std::fprintf(stderr, "usage: bench_gateway http|wsours|wsqt PORT, sessions N, or wsclient PORT SECONDS SOCKETS SIZE\n");
    return 2;
}
