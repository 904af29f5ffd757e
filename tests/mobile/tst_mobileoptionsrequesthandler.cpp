/*
 * Checks which requests the options handler claims and how it answers them, by two routes. Some
 * tests call the handler directly on a MobileProxyServer that does not listen, and answerOf reads
 * the header back from the sendResponse signal. The loopback tests open a real listener on a free
 * port and post raw HTTP, because there the peer's address decides between 403 and a look at the
 * posted word. The header type has to be registered in initTestCase before a signal spy can record
 * it.
 */
#include "../http/rawclient.h"
#include "freeports.h"
#include "mobileoptionsrequesthandler.h"
#include "mobileproxyserver.h"

#include <QtTest>

namespace {

QHttpResponseHeader answerOf(MobileOptionsRequestHandler &handler, const QString &method, const QString &target,
                             const QByteArray &body = QByteArray())
{
    // The spy must exist before handleRequest runs, because the answer arrives as a signal during
    // the call. A missing or doubled answer comes back as a default-constructed header.
    QSignalSpy sent(&handler, &MobileRequestHandler::sendResponse);
    handler.handleRequest(QHttpRequestHeader(method, target), body, QStringLiteral("no socket"), MobileRequestPath());
    return sent.size() == 1 ? sent.first().at(0).value<QHttpResponseHeader>() : QHttpResponseHeader();
}

// Returns the status of the first answer, or 0 when no connection or no answer came, so a
// transport failure cannot pass for an HTTP status. Lines in extra need their own CRLF, because
// the blank line that ends the header follows them directly.
int post(quint16 port, const QByteArray &target, const QByteArray &body, const QByteArray &extra = QByteArray())
{
    RawClient client;
    if (!client.connectTo(port))
        return 0;
    client.send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(body.size())
                + "\r\n" + extra + "\r\n" + body);
    return client.waitResponses(1) ? client.headers.at(0).statusCode() : 0;
}

} // namespace

class tst_MobileOptionsRequestHandler : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { qRegisterMetaType<QHttpResponseHeader>(); }

    void claims_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("claimed");
        QTest::newRow("options") << "OPTIONS" << "/x" << true;
        QTest::newRow("lower case") << "options" << "/x" << true;
        QTest::newRow("mixed case") << "Options" << "/x" << true;
        QTest::newRow("register") << "POST" << "/registerEndpoint" << true;
        QTest::newRow("register without slash") << "post" << "registerEndpoint" << true;
        QTest::newRow("register by GET") << "GET" << "/registerEndpoint" << false;
        // The path has to match from its start: with an empty MobileRequestPath nothing strips the
        // leading part.
        QTest::newRow("behind a root path") << "POST" << "/mobile/registerEndpoint" << false;
        QTest::newRow("other post") << "POST" << "/x" << false;
    }

    void claims()
    {
        QFETCH(QString, method);
        QFETCH(QString, target);
        QFETCH(bool, claimed);
        MobileProxyServer server(nullptr, 15);
        MobileOptionsRequestHandler handler(&server, &server);
        QCOMPARE(handler.name(), QStringLiteral("options"));
        QCOMPARE(handler.canHandleRequest(QHttpRequestHeader(method, target), MobileRequestPath()), claimed);
    }

    void preflight()
    {
        MobileProxyServer server(nullptr, 15);
        MobileOptionsRequestHandler handler(&server, &server);
        const QHttpResponseHeader a = answerOf(handler, QStringLiteral("options"), QStringLiteral("/anything"));
        QCOMPARE(a.statusCode(), 200);
        QCOMPARE(a.keys(), (QStringList{QStringLiteral("Server"), QStringLiteral("Access-Control-Allow-Origin")}));
        QCOMPARE(a.value(QStringLiteral("Server")), QStringLiteral("MobileService"));
        QCOMPARE(a.value(QStringLiteral("Access-Control-Allow-Origin")), QStringLiteral("*"));
    }

    void registrationOnlyFromAllowedPeers()
    {
        MobileProxyServer server(nullptr, 15);
        MobileOptionsRequestHandler handler(&server, &server);
        // No connection, so no loopback peer: the word is never looked at.
        QCOMPARE(answerOf(handler, QStringLiteral("POST"), QStringLiteral("/registerEndpoint"), "production").statusCode(), 403);
    }

    void registrationOverLoopback_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::newRow("another word") << QByteArray("staging") << 404;
        QTest::newRow("empty") << QByteArray() << 404;
        // The gateway runs without a service here, so the word cannot be stored.
        QTest::newRow("capitals, no store") << QByteArray("PRODUCTION") << 300;
        // The explicit length 9 keeps the zero byte and the four letters behind it (4 + 1 + 4).
        // The row expects the same 300 as for a known word, so the word ends at the zero.
        QTest::newRow("test, no store") << QByteArray("test\0junk", 9) << 300;
    }

    void registrationOverLoopback()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        MobileProxyServer server(nullptr, 15);
        server.setInitialPoolSize(0);
        // The lambda tries one candidate port at a time; a result of 0 means that no listener
        // could be opened.
        const quint16 port = QuvTest::listenOnFreePort([&](int p) { return server.startListen(p, QHostAddress::LocalHost, false); });
        QVERIFY(port);
        QCOMPARE(post(port, "/registerEndpoint", body), status);
    }

    // Behind a reverse proxy on this host, loopback is the proxy, not the client.
    void registrationBehindATrustedProxy()
    {
        MobileProxyServer server(nullptr, 15);
        server.setInitialPoolSize(0);
        server.setTrustedProxies({QHostAddress(QStringLiteral("127.0.0.1"))});
        const quint16 port = QuvTest::listenOnFreePort([&](int p) { return server.startListen(p, QHostAddress::LocalHost, false); });
        QVERIFY(port);
        QCOMPARE(post(port, "/registerEndpoint", "staging", "X-Forwarded-For: 192.0.2.7\r\n"), 403);
        QCOMPARE(post(port, "/registerEndpoint", "staging", "X-Forwarded-For: 192.0.2.7, 127.0.0.1\r\n"), 404);
        QCOMPARE(post(port, "/registerEndpoint", "staging"), 404);
    }
};

QTEST_MAIN(tst_MobileOptionsRequestHandler)
#include "tst_mobileoptionsrequesthandler.moc"
