#include "httpclient.h"
#include "httpserver.h"
#include "httpserverthread.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTcpServer>
#include <QThread>
#include <QtTest>

namespace {

// An HTTP server on its own thread, since the client under test blocks the test's thread.
// "/echo" returns the body, "/close" answers and closes, "/silent" is never answered; every
// answer names the connection it came on. Made and deleted there through the thread's own
// hand-over, whose order ThreadSanitizer sees.
class ServerThread
{
public:
    ServerThread()
    {
        thread.run([this] {
            server = new HttpServer(thread.context());
            server->listen(QHostAddress::LocalHost, 0);
            port = server->serverPort(QHostAddress::LocalHost);
            QObject::connect(server, &HttpServer::newRequest, server,
                             [this](const QHttpRequestHeader &header, const QByteArray &body, const QString &id) {
                                 if (header.path() == "/silent")
                                     return;
                                 QHttpResponseHeader response(200, "OK");
                                 response.setValue("Socket", id);
                                 if (header.path() == "/close")
                                     response.setValue("Connection", "close");
                                 server->sendResponse(response, header.path() == "/echo" ? body : header.path().toLatin1(), id);
                             });
        });
    }

    // Deletes the server (a child of the thread's context) on its thread, then ends it.
    HttpServerThread thread{QStringLiteral("test-server"), nullptr};
    HttpServer *server = nullptr;
    quint16 port = 0;
};

} // namespace

class tst_HttpClient : public QObject
{
    Q_OBJECT
private slots:
    void requestReadsAnswer();
    void keptConnectionIsUsedAgain();
    void timeOutsHoldAgainstSilentPeers();
    void localSocket();
};

void tst_HttpClient::requestReadsAnswer()
{
    ServerThread server;
    HttpClient client("127.0.0.1", server.port);
    client.setUseNativeApi(false);
    QHttpRequestHeader post("POST", "/echo");
    post.setValue("Action", "Entries");
    QVERIFY(client.request(post, QByteArray("rows")));
    QCOMPARE(client.lastResponse().statusCode(), 200);
    QCOMPARE(client.readAll(), QByteArray("rows"));

    // Body from a device, answer into a device.
    QBuffer in;
    in.setData("from device");
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    QVERIFY(client.request(post, &in, &out));
    QCOMPARE(out.data(), QByteArray("from device"));

    client.setHost(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server.port)));
    QVERIFY(client.request(QHttpRequestHeader("GET", "/path")));
    QCOMPARE(client.readAll(), QByteArray("/path"));
}

void tst_HttpClient::keptConnectionIsUsedAgain()
{
    ServerThread server;
    HttpClient client("127.0.0.1", server.port);
    QVERIFY(client.request(QHttpRequestHeader("GET", "/a")));
    const QString first = client.lastResponse().value("Socket");
    QVERIFY(client.request(QHttpRequestHeader("GET", "/b")));
    QCOMPARE(client.lastResponse().value("Socket"), first);
    // The peer closes after this answer: the next request goes on a fresh connection.
    QVERIFY(client.request(QHttpRequestHeader("GET", "/close")));
    QVERIFY(client.request(QHttpRequestHeader("GET", "/c")));
    QVERIFY(client.lastResponse().value("Socket") != first);
    QCOMPARE(client.readAll(), QByteArray("/c"));
}

void tst_HttpClient::timeOutsHoldAgainstSilentPeers()
{
    // The kernel completes the connection, but nothing is ever read or answered.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    HttpClient client("127.0.0.1", silent.serverPort());
    client.setReadTimeout(200);
    client.setWriteTimeout(200);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!client.request(QHttpRequestHeader("POST", "/"), QByteArray("x")));
    QVERIFY(clock.elapsed() < 2000);
    QVERIFY(!client.errorString().isEmpty());

    // A body the peer never takes cannot block longer than the write limit. Filling the
    // loopback buffers with 64 MiB takes a while on a loaded debug build, so the bound only
    // tells a finished call from a hanging one.
    clock.restart();
    QVERIFY(!client.request(QHttpRequestHeader("POST", "/"), QByteArray(64 * 1024 * 1024, 'z')));
    QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));

    // A server that reads the request and never answers it.
    ServerThread server;
    HttpClient waiting("127.0.0.1", server.port);
    waiting.setReadTimeout(200);
    clock.restart();
    QVERIFY(!waiting.request(QHttpRequestHeader("GET", "/silent")));
    QVERIFY(clock.elapsed() >= 150);
    QVERIFY(clock.elapsed() < 2000);
}

void tst_HttpClient::localSocket()
{
    // The parent of a worker listens on a local socket and answers every request.
    const QString name = QStringLiteral("quv-httpclient-%1").arg(QCoreApplication::applicationPid());
    HttpServerThread thread(QStringLiteral("test-local"), nullptr);
    QByteArray received;
    thread.run([&] {
        auto *local = new QLocalServer(thread.context());
        QLocalServer::removeServer(name);
        local->listen(name);
        QObject::connect(local, &QLocalServer::newConnection, local, [local, &received] {
            QLocalSocket *s = local->nextPendingConnection();
            QObject::connect(s, &QLocalSocket::readyRead, s, [&, s] {
                received += s->readAll();
                if (received.endsWith("hello"))
                    s->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            });
        });
    });

    HttpClient client;
    client.setUseNativeApi(false);
    client.setHost(name, HttpClient::ConnectionLocal, 0);
    client.setReadTimeout(1000);
    client.setWriteTimeout(1000);
    QHttpRequestHeader message("POST", "/");
    message.setValue("WorkerRequestType", "message");
    QVERIFY2(client.request(message, QByteArray("hello")), qPrintable(client.errorString()));
    QCOMPARE(client.lastResponse().statusCode(), 200);
    QCOMPARE(client.readAll(), QByteArray("ok"));
    QVERIFY(received.startsWith("POST / HTTP/1.1\r\n"));
    QVERIFY(received.contains("WorkerRequestType: message\r\n"));
    QVERIFY(received.contains("Content-Length: 5\r\n"));
}

QTEST_MAIN(tst_HttpClient)
#include "tst_httpclient.moc"
