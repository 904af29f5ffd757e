#include "mobileproxyserver.h"
#include "mobileresourcerequesthandler.h"
#include "mobileservice.h"
#include "quvzlib.h"

#include <QtTest>

namespace {

struct Answer {
    int status = 0;
    QHttpResponseHeader header;
    QByteArray body;
};

// The handler under test on a gateway without service, with both ways an answer leaves.
struct Fixture {
    explicit Fixture(int functions = 15)
        : server(nullptr, functions)
        , handler(new MobileResourceRequestHandler(&server, &server))
        , own(handler, &MobileRequestHandler::sendResponse)
        , page(&server, &MobileProxyServer::sendResponse)
    {
    }

    Answer get(const QString &target, const QList<QPair<QString, QString>> &headers = {})
    {
        QHttpRequestHeader header(QStringLiteral("GET"), target);
        for (const auto &h : headers)
            header.setValue(h.first, h.second);
        const QString decoded = QUrl::fromPercentEncoding(target.left(target.indexOf(QLatin1Char('?'))).toLatin1());
        own.clear();
        page.clear();
        handler->handleRequest(header, QByteArray(), QStringLiteral("socket"),
                               MobileRequestPath(decoded, &server, target));
        const QList<QVariant> sent = !own.isEmpty() ? own.takeFirst() : page.takeFirst();
        Answer a;
        a.header = sent.at(0).value<QHttpResponseHeader>();
        a.status = a.header.statusCode();
        a.body = sent.at(1).toByteArray();
        return a;
    }

    MobileProxyServer server;
    MobileResourceRequestHandler *handler;
    QSignalSpy own;
    QSignalSpy page;
};

} // namespace

class tst_MobileResourceRequestHandler : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        qRegisterMetaType<QHttpResponseHeader>();
    }

    void claimsEveryGet()
    {
        Fixture f;
        for (const char *method : {"GET", "get", "Get"})
            QVERIFY(f.handler->canHandleRequest(QHttpRequestHeader(QString::fromLatin1(method), QStringLiteral("/x")),
                                                MobileRequestPath()));
        QVERIFY(!f.handler->canHandleRequest(QHttpRequestHeader(QStringLiteral("POST"), QStringLiteral("/")),
                                             MobileRequestPath()));
    }

    void decisions_data()
    {
        QTest::addColumn<int>("functions");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("status");
        QTest::newRow("share portal redirect") << 15 << "/shareportal" << 301;
        QTest::newRow("help redirect") << 15 << "/doc" << 301;
        QTest::newRow("help index") << 15 << "/doc/" << 200;
        QTest::newRow("portal off") << 7 << "/shareportal/index.html" << 404;
        QTest::newRow("portal on") << 15 << "/shareportal/index.html" << 200;
        QTest::newRow("web app off: script") << 11 << "/quvmobile.js" << 404;
        QTest::newRow("web app off: versioned") << 11 << "/quvmobile2.0.js" << 404;
        QTest::newRow("web app off: portal script") << 11 << "/shareportal/quvshareportal.js" << 404;
        QTest::newRow("web app off: index") << 11 << "/" << 404;
        QTest::newRow("versioned alias") << 15 << "/quvmobile2.0.js" << 200;
        QTest::newRow("zero bytes") << 15 << "/quvzarn.php" << 404;
        QTest::newRow("missing") << 15 << "/nothing.js" << 404;
        QTest::newRow("folder") << 15 << "/shareportal/" << 200;
    }

    void decisions()
    {
        QFETCH(int, functions);
        QFETCH(QString, target);
        QFETCH(int, status);
        Fixture f(functions);
        const Answer a = f.get(target);
        QCOMPARE(a.status, status);
        if (status == 301) {
            QCOMPARE(a.header.value(QStringLiteral("Location")), target + QLatin1Char('/'));
            QVERIFY(a.body.isEmpty());
        }
    }

    void indexPage()
    {
        Fixture f;
        const Answer a = f.get(QStringLiteral("/"));
        QCOMPARE(a.status, 200);
        QCOMPARE(a.header.value(QStringLiteral("Cache-Control")),
                 QStringLiteral("no-store, no-cache, max-age=0, must-revalidate, proxy-revalidate"));
        QVERIFY(!a.header.hasKey(QStringLiteral("ETag")));
        QVERIFY(!a.header.hasKey(QStringLiteral("Last-Modified")));
        QVERIFY(a.body.contains("quvmobile2.0.js"));
        QVERIFY(a.body.contains("//CUSTOM_SCRIPT"));
        QVERIFY(!a.body.contains("[QUVCLIENT_VERSION_STRING]"));
        QCOMPARE(a.header.value(QStringLiteral("Content-Location")), QStringLiteral("/index.html"));
        // Never answered 304, whatever the client claims to hold.
        QCOMPARE(f.get(QStringLiteral("/index.html"), {{"If-None-Match", "x"}}).status, 200);
    }

    void connectionIdIsAScriptLiteral()
    {
        const QByteArray literal = MobileResourceRequestHandler::scriptString(QStringLiteral("a\"b</script>\\"));
        QCOMPARE(literal, QByteArray("\"a\\\"b<\\/script>\\\\\""));
    }

    void sharePortalTitleDefault()
    {
        Fixture f;
        const Answer a = f.get(QStringLiteral("/shareportal/"));
        QVERIFY(a.body.contains("<title>Quv Zarn Share Portal</title>"));
    }

    void validation()
    {
        Fixture f;
        const Answer first = f.get(QStringLiteral("/quvmobile.js"));
        QCOMPARE(first.status, 200);
        const QString tag = first.header.value(QStringLiteral("ETag"));
        QCOMPARE(tag.size(), 40);
        const QString lastModified = first.header.value(QStringLiteral("Last-Modified"));
        QCOMPARE(lastModified, MobileResourceRequestHandler::httpDate(m_qdtStartTime));
        QVERIFY(lastModified.endsWith(QLatin1String(" GMT")));
        QCOMPARE(first.header.value(QStringLiteral("Cache-control")), QStringLiteral("must-revalidate"));
        QCOMPARE(first.header.value(QStringLiteral("Max-Age")), QStringLiteral("0"));
        QCOMPARE(first.header.value(QStringLiteral("Content-Length")).toInt(), first.body.size());

        const Answer same = f.get(QStringLiteral("/quvmobile.js"), {{"If-None-Match", tag}});
        QCOMPARE(same.status, 304);
        QVERIFY(same.body.isEmpty());
        QCOMPARE(same.header.keys(), (QStringList{QStringLiteral("Server"), QStringLiteral("Content-Location")}));
        // The deflated answer names the same content, so it validates alike.
        QCOMPARE(f.get(QStringLiteral("/quvmobile.js"), {{"If-None-Match", tag}, {"Accept-Encoding", "deflate"}}).status, 304);
        QCOMPARE(f.get(QStringLiteral("/quvmobile.js"), {{"If-None-Match", '"' + tag + '"'}}).status, 200);
        QCOMPARE(f.get(QStringLiteral("/quvmobile2.0.js")).header.value(QStringLiteral("Last-Modified")), lastModified);

        // A first request that is already conditional learns the tag from the file itself.
        Fixture fresh;
        QCOMPARE(fresh.get(QStringLiteral("/quvmobile.js"), {{"If-None-Match", tag}}).status, 304);
    }

    void deflate_data()
    {
        QTest::addColumn<QString>("accept");
        QTest::addColumn<bool>("deflated");
        QTest::newRow("gzip and deflate") << "gzip, deflate" << true;
        QTest::newRow("capitals") << "DEFLATE" << false;
        QTest::newRow("gzip only") << "gzip" << false;
    }

    void deflate()
    {
        QFETCH(QString, accept);
        QFETCH(bool, deflated);
        Fixture f;
        QFile file(QStringLiteral(":/quvmobile.js"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray plain = file.readAll();
        for (int round = 0; round < 2; ++round) {
            const Answer a = f.get(QStringLiteral("/quvmobile.js"), {{"Accept-Encoding", accept}});
            QCOMPARE(a.header.value(QStringLiteral("Content-Encoding")), deflated ? QStringLiteral("deflate") : QString());
            QCOMPARE(deflated ? QUVZlib::inflate(a.body) : a.body, plain);
            QCOMPARE(a.header.value(QStringLiteral("Content-Length")).toInt(), a.body.size());
        }
    }

    void refusedPaths_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("dot dot") << "/../etc/passwd";
        QTest::newRow("inner dot dot") << "/doc/../../secret.txt";
        QTest::newRow("encoded dots") << "/%2e%2e/secret.txt";
        QTest::newRow("encoded capitals") << "/%2E%2E/secret.txt";
        QTest::newRow("encoded slash") << "/doc%2f..%2fsecret.txt";
        QTest::newRow("backslash") << "/..\\secret.txt";
        QTest::newRow("encoded backslash") << "/..%5csecret.txt";
        QTest::newRow("nul") << "/secret.txt%00.js";
        QTest::newRow("double encoded") << "/%252e%252e/secret.txt";
    }

    void refusedPaths()
    {
        QFETCH(QString, target);
        QTemporaryDir dir;
        const QString root = dir.path() + QStringLiteral("/root");
        QVERIFY(QDir().mkpath(root + QStringLiteral("/doc")));
        QFile secret(dir.path() + QStringLiteral("/secret.txt"));
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write("secret");
        secret.close();
        qputenv("QUV_MOBILE_DISK_ROOT_PATH", root.toLatin1());
        qputenv("QUV_MOBILE_DISK_ROOT_PATH_IP_FILTER", "*");
        Fixture f;
        qunsetenv("QUV_MOBILE_DISK_ROOT_PATH");
        qunsetenv("QUV_MOBILE_DISK_ROOT_PATH_IP_FILTER");
        const Answer a = f.get(target);
        QCOMPARE(a.status, 404);
        QVERIFY(!a.body.contains("secret"));
    }

    void diskRootWinsAndChanges()
    {
        QTemporaryDir dir;
        QFile file(dir.path() + QStringLiteral("/quvmobile.js"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("first");
        file.close();
        qputenv("QUV_MOBILE_DISK_ROOT_PATH", dir.path().toLatin1());
        qputenv("QUV_MOBILE_DISK_ROOT_PATH_IP_FILTER", "*");
        Fixture f;
        qunsetenv("QUV_MOBILE_DISK_ROOT_PATH");
        qunsetenv("QUV_MOBILE_DISK_ROOT_PATH_IP_FILTER");
        const Answer first = f.get(QStringLiteral("/quvmobile.js"), {{"Accept-Encoding", "deflate"}});
        QCOMPARE(QUVZlib::inflate(first.body), QByteArray("first"));
        const QString tag = first.header.value(QStringLiteral("ETag"));
        QCOMPARE(f.get(QStringLiteral("/quvmobile.js"), {{"If-None-Match", tag}}).status, 304);

        // The changed file must not be validated by the old tag nor served from the old bytes.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("second, longer");
        file.close();
        const Answer changed = f.get(QStringLiteral("/quvmobile.js"), {{"If-None-Match", tag}, {"Accept-Encoding", "deflate"}});
        QCOMPARE(changed.status, 200);
        QCOMPARE(QUVZlib::inflate(changed.body), QByteArray("second, longer"));
        QVERIFY(changed.header.value(QStringLiteral("ETag")) != tag);
    }
};

QTEST_MAIN(tst_MobileResourceRequestHandler)
#include "tst_mobileresourcerequesthandler.moc"
