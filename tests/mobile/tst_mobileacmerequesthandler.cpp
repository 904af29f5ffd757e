// The ACME challenge handler on a listening gateway: which requests it takes, the token files it
// serves and the paths it refuses, and that it serves nothing while switched off.
#include "../http/rawclient.h"
#include "freeports.h"
#include "mobileacmerequesthandler.h"
#include "mobileproxyserver.h"
#include "quvzlib.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The status stays 0, which no HTTP answer carries, when the connection fails or no response
// arrives.
struct Answer
{
    int status = 0;
    QHttpResponseHeader header;
    QByteArray body;
};

// A gateway without workers listening on a loopback port, the challenge directory holding one
// token and the handler switched on for plain connections, as a renewal under way has it.
struct Gateway
{
    // The files are in place before the handler is switched on and the server listens. If no port
    // can be had, port stays 0 and every request returns an empty Answer.
    Gateway()
        : server(nullptr, 15)
    {
        server.setInitialPoolSize(0);
        QDir(dir.path()).mkpath(QStringLiteral(".well-known/acme-challenge"));
        // The content is 19 bytes long: 8 for the token, 1 for the dot and 10 for the rest.
        // servesToken() expects that number as Content-Length.
        write(QStringLiteral(".well-known/acme-challenge/tok-EN_1"), "tok-EN_1.thumbprint");
        // Beside the tokens, where the renewal keeps its key files.
        write(QStringLiteral("outside.txt"), "not a token");
        // This is the directory above .well-known, not the one with the tokens, so outside.txt
        // lies within it and yet must not be served.
        server.setChallengeDirectory(dir.path());
        // The first argument false stands for plain connections, as in enabled(false) further
        // down.
        server.enableHandler(false, QStringLiteral("acme"));
        // Another process may take a port between the search and the listening, so up to five are
        // tried. The search starts at a random number from 30000 to 49999, which keeps test
        // programs running side by side apart.
        for (int attempt = 0; attempt < 5 && !port; ++attempt) {
            const int p = QuvTest::freePortRun(30000 + QRandomGenerator::global()->bounded(20000), 1, 30000, 60000);
            if (p && server.startListen(p, QHostAddress::LocalHost, false))
                port = quint16(p);
        }
    }
    void write(const QString &name, const QByteArray &bytes)
    {
        QFile file(dir.filePath(name));
        // A failed QVERIFY leaves only this helper, but still marks the test as failed. The file
        // is closed, and so flushed, on return, before a request can read it.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    }
    // The target goes out exactly as given, so dots, escapes and backslashes reach the server
    // unchanged. Text in extra must be whole header lines, each with its line end.
    Answer request(const QByteArray &method, const QByteArray &target, const QByteArray &extra = QByteArray())
    {
        RawClient client;
        Answer a;
        if (!client.connectTo(port))
            return a;
        client.send(method + " " + target + " HTTP/1.1\r\nHost: acme.test\r\n" + extra + "Content-Length: 0\r\n\r\n");
        if (!client.waitResponses(1))
            return a;
        a.header = client.headers.at(0);
        a.status = a.header.statusCode();
        a.body = client.bodies.at(0);
        return a;
    }

    // Declared before the server and therefore destroyed after it: the directory exists for as
    // long as the server may read from it.
    QTemporaryDir dir;
    MobileProxyServer server;
    quint16 port = 0;
};

} // namespace

// Each test builds its own server, so files, switches and the root path changed in one do not
// carry over to another.
class tst_MobileAcmeRequestHandler : public QObject
{
    Q_OBJECT
private slots:
    void servesToken()
    {
        Gateway g;
        QVERIFY(g.port);
        // The cast gives null both when no handler has this name and when it is of another class.
        auto *acme = qobject_cast<MobileAcmeRequestHandler *>(g.server.handler(QStringLiteral("acme")));
        QVERIFY(acme);
        QCOMPARE(acme->challengeDirectory(), g.dir.path());
        const Answer a = g.request("GET", "/.well-known/acme-challenge/tok-EN_1");
        QCOMPARE(a.status, 200);
        QCOMPARE(a.body, QByteArray("tok-EN_1.thumbprint"));
        QCOMPARE(a.header.value(QStringLiteral("Server")), QStringLiteral("MobileService"));
        QCOMPARE(a.header.value(QStringLiteral("Content-Length")), QStringLiteral("19"));
        QCOMPARE(a.header.value(QStringLiteral("Content-Type")), QStringLiteral("application/octet-stream"));
        // The request named no accepted encoding, so the body must come uncompressed.
        QVERIFY(a.header.value(QStringLiteral("Content-Encoding")).isEmpty());
        // The HTTP server refuses a method in lower case before any handler sees it; the
        // handler itself takes it.
        QVERIFY(acme->canHandleRequest(QHttpRequestHeader(QStringLiteral("get"), QStringLiteral("/.well-known/acme-challenge/x")),
                                       MobileRequestPath()));
        // Written while the server is already running: tokens are looked up on request, not when
        // the handler is switched on. Only the start of the type is compared, since a charset may
        // follow.
        g.write(QStringLiteral(".well-known/acme-challenge/t.txt"), "text token");
        QVERIFY(g.request("GET", "/.well-known/acme-challenge/t.txt").header.value(QStringLiteral("Content-Type"))
                    .startsWith(QLatin1String("text/plain")));
    }

    void deflate()
    {
        Gateway g;
        const Answer a = g.request("GET", "/.well-known/acme-challenge/tok-EN_1", "Accept-Encoding: gzip, deflate\r\n");
        QCOMPARE(a.status, 200);
        // The client lists gzip first, but deflate is the encoding the answer must use.
        QCOMPARE(a.header.value(QStringLiteral("Content-Encoding")), QStringLiteral("deflate"));
        QCOMPARE(QUVZlib::inflate(a.body), QByteArray("tok-EN_1.thumbprint"));
        // The length has to be that of the compressed body as sent, not the 19 bytes of the token.
        QCOMPARE(a.header.value(QStringLiteral("Content-Length")).toInt(), a.body.size());
    }

    // Whatever the token names, only a file directly inside the challenge tokens is served.
    void refusedTokens_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("missing") << QByteArray("/.well-known/acme-challenge/nosuch");
        QTest::newRow("empty") << QByteArray("/.well-known/acme-challenge/");
        QTest::newRow("dot") << QByteArray("/.well-known/acme-challenge/.");
        QTest::newRow("dot dot") << QByteArray("/.well-known/acme-challenge/..");
        // Two steps up from .well-known/acme-challenge lead to the challenge directory, where
        // outside.txt really exists; a plain join of the paths would find it.
        QTest::newRow("parent file") << QByteArray("/.well-known/acme-challenge/../../outside.txt");
        QTest::newRow("encoded dots") << QByteArray("/.well-known/acme-challenge/%2e%2e");
        // %2F is a slash, so after decoding this is ../../outside.txt again. A check made only
        // before decoding would see a single name without a slash.
        QTest::newRow("encoded slash") << QByteArray("/.well-known/acme-challenge/..%2F..%2Foutside.txt");
        QTest::newRow("encoded upper") << QByteArray("/.well-known/acme-challenge/%2E%2E%2F%2E%2E%2Foutside.txt");
        // The doubled backslashes are C++ escapes; the request carries single ones.
        QTest::newRow("backslash") << QByteArray("/.well-known/acme-challenge/..\\..\\outside.txt");
        QTest::newRow("encoded backslash") << QByteArray("/.well-known/acme-challenge/..%5C..%5Coutside.txt");
        QTest::newRow("link to a file beside the tokens") << QByteArray("/.well-known/acme-challenge/link");
    }
    void refusedTokens()
    {
        QFETCH(QByteArray, target);
        Gateway g;
        // The link has a harmless name and lies directly among the tokens, so looking at the name
        // is not enough: its target outside has to be noticed. It is made for every row, though
        // only the last one asks for it.
        QVERIFY(QFile::link(g.dir.filePath(QStringLiteral("outside.txt")),
                            g.dir.filePath(QStringLiteral(".well-known/acme-challenge/link"))));
        const Answer a = g.request("GET", target);
        QCOMPARE(a.status, 404);
        QVERIFY(!a.body.contains("not a token"));
    }

    // Requests it does not take go on to the handlers after it (the resource handler: 404 for
    // what it does not have, 403 when nothing takes a request).
    void passesOn_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        // This token exists, so only the method can be the reason for the refusal.
        QTest::newRow("post") << QByteArray("POST") << QByteArray("/.well-known/acme-challenge/tok-EN_1");
        // The path is compared with regard to case.
        QTest::newRow("other case") << QByteArray("GET") << QByteArray("/.Well-Known/ACME-challenge/tok-EN_1");
        QTest::newRow("no prefix") << QByteArray("GET") << QByteArray("/tok-EN_1");
    }
    void passesOn()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        Gateway g;
        const Answer a = g.request(method, target);
        QVERIFY(a.status == 403 || a.status == 404);
        QVERIFY(!a.body.contains("thumbprint"));
        // The handler itself does not claim it.
        MobileAcmeRequestHandler own(&g.server, &g.server);
        // Over the network a 404 could also have come from the ACME handler itself, so a separate
        // instance is asked directly whether it would take the request.
        QVERIFY(!own.canHandleRequest(QHttpRequestHeader(QString::fromLatin1(method), QString::fromLatin1(target)),
                                      MobileRequestPath()));
    }

    void offUntilARenewal()
    {
        // A bare server instead of a Gateway, whose constructor would already have switched the
        // handler on.
        MobileProxyServer fresh(nullptr, 15);
        auto *acme = fresh.handler(QStringLiteral("acme"));
        QVERIFY(acme);
        QVERIFY(!acme->enabled(false));
        QVERIFY(!acme->enabled(true));
        // The resource handler shows the contrast: it is on from the beginning, so being off is
        // particular to the ACME handler.
        QVERIFY(fresh.handler(QStringLiteral("resource"))->enabled(false));
    }

    void nothingWhileOffOrBehindRootPath()
    {
        Gateway g;
        g.server.disableHandler(QStringLiteral("acme"));
        QVERIFY(!g.request("GET", "/.well-known/acme-challenge/tok-EN_1").body.contains("thumbprint"));
        g.server.enableHandler(false, QStringLiteral("acme"));
        // Getting the token again after switching on proves that the switch, and not a missing
        // file, kept it back before.
        QCOMPARE(g.request("GET", "/.well-known/acme-challenge/tok-EN_1").status, 200);
        // Set while the server is listening, and it must count for the very next request. The
        // handler is still on and the file still there, so only the root path can hold the token
        // back.
        g.server.setRootPath(QStringLiteral("/.well-known"));
        QVERIFY(!g.request("GET", "/.well-known/acme-challenge/tok-EN_1").body.contains("thumbprint"));
    }
};

QTEST_GUILESS_MAIN(tst_MobileAcmeRequestHandler)
#include "tst_mobileacmerequesthandler.moc"
