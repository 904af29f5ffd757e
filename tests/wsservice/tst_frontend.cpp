/*
 * Checks which HTTP requests the front end answers itself and which it hands to a back end, mostly
 * over real loopback connections. FrontEnd holds a server, its translations folder and the process
 * ids seen so far. A test calls listen() before request(), and startPool() in between when a back
 * end has to answer. An X-Backend-Pid header in the answer shows that a back end produced it. The
 * tests for routing, replaced plugin content and script strings call the classes directly and open
 * no socket.
 */
#include "fakeworkers.h"
#include "freeports.h"
#include "quvzlib.h"
#include "rawclient.h"
#include "wsproxyserver.h"
#include "wsresourcerequesthandler.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A front end on loopback with fake back ends, as the service builds it.
struct FrontEnd
{
    // Only configures the server; listening and starting processes are separate steps, so tests of
    // built-in pages can do without back ends. The backendArguments go to the fake program.
    explicit FrontEnd(const QStringList &backendArguments = {}, int poolSize = 1)
    {
        server.setProgram(fakeProgram(QStringLiteral("fakehttpbackend")), backendArguments, QStringLiteral("-messagesocket"));
        server.setInitialPoolSize(poolSize);
        server.setTranslationsDir(translations.path());
        // Every start adds an entry and none is removed, so the size counts all starts, restarts
        // included.
        QObject::connect(&server, &ProxyServerBase::processStarted,
                         [this](quint64, const QString &, qint64 pid) { started.append(pid); });
    }
    // Tries candidate ports until the server can listen on one; port stays 0 when that fails.
    bool listen()
    {
        port = QuvTest::listenOnFreePort([this](int candidate) { return server.startListen(candidate, QHostAddress::LocalHost, false); });
        return port != 0;
    }
    // The count is the number of starts since construction, and should not exceed the poolSize
    // given to the constructor. True means the processes were started, not that they are ready for
    // requests.
    bool startPool(int count = 1)
    {
        server.fillInitialProcessPool();
        // qWaitFor keeps the event loop running, which the server in this same thread needs to
        // report its processes.
        return QTest::qWaitFor([&] { return started.size() >= count; }, 20000);
    }
    // One request on a connection of its own; false when no answer came.
    bool request(const QByteArray &raw, QHttpResponseHeader *header, QByteArray *body = nullptr)
    {
        RawClient client;
        // On failure header and body keep what an earlier request left in them, so callers must
        // check the result first.
        if (!client.connectTo(port))
            return false;
        client.send(raw);
        if (!client.waitResponses(1, 15000))
            return false;
        *header = client.headers.first();
        if (body)
            *body = client.bodies.first();
        return true;
    }
    // Each header line in extra must end with its own \r\n, because the blank line that closes the
    // header follows directly. get("/doc") gives "GET /doc HTTP/1.1", the Host line and the blank
    // line.
    static QByteArray get(const QByteArray &path, const QByteArray &extra = QByteArray(), const QByteArray &method = "GET")
    {
        return method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
    }

    // Declared before server, so the folder exists when the server is told about it and is removed
    // after the server is gone.
    QTemporaryDir translations;
    WSProxyServer server;
    QList<qint64> started;
    quint16 port = 0;
};

} // namespace

class tst_FrontEnd : public QObject
{
    Q_OBJECT
private slots:
    void routing_data();
    void routing();
    void documentationPage();
    void methodsOtherThanGetGoToBackEnds_data();
    void methodsOtherThanGetGoToBackEnds();
    void announcedPathsGoToBackEnds_data();
    void announcedPathsGoToBackEnds();
    void pathsOfEndedBackEndsAreDropped();
    void validationAndDeflate();
    void replacedPluginContentGetsANewTag();
    void missingAndEscapingPathsGetNotFound_data();
    void missingAndEscapingPathsGetNotFound();
    void translations();
    void scriptStringCannotEscape_data();
    void scriptStringCannotEscape();
};

// The connection id is the first segment of the routed path, but only when a slash follows it:
// "/abc/def" gives "abc", while "/doc" alone gives none.
void tst_FrontEnd::routing_data()
{
    QTest::addColumn<QString>("requestPath");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("connectionId");
    QTest::newRow("cgi-bin cut off") << "/cgi-bin/abc/def" << "/abc/def" << "abc";
    QTest::newRow("one segment, no id") << "/doc" << "/doc" << "";
    // A missing leading slash is added and %20 decoded to a blank.
    QTest::newRow("no leading slash, encoded blank") << "x%20y" << "/x y" << "";
    QTest::newRow("query drops out") << "/doc/index.html?a=1" << "/doc/index.html" << "doc";
}

void tst_FrontEnd::routing()
{
    QFETCH(QString, requestPath);
    QFETCH(QString, path);
    QFETCH(QString, connectionId);
    // Routing needs neither a listening server nor a back end.
    WSProxyServer server;
    QString routed, id, baseUrl;
    server.routePath(requestPath, &routed, &id, &baseUrl);
    QCOMPARE(routed, path);
    QCOMPARE(id, connectionId);
    // None of the rows yields a base URL.
    QCOMPARE(baseUrl, QString());
}

// No pool is started, so both answers come from the front end itself.
void tst_FrontEnd::documentationPage()
{
    FrontEnd front;
    QVERIFY(front.listen());
    QHttpResponseHeader header;
    QByteArray body;
    // The redirect to the path with a slash makes relative links in the page resolve below /doc/.
    QVERIFY(front.request(FrontEnd::get("/doc"), &header));
    QCOMPARE(header.statusCode(), 301);
    QCOMPARE(header.value(QStringLiteral("Location")), QStringLiteral("/doc/"));

    QVERIFY(front.request(FrontEnd::get("/doc/"), &header, &body));
    QCOMPARE(header.statusCode(), 200);
    QVERIFY(header.value(QStringLiteral("Content-Type")).startsWith(QLatin1String("text/html")));
    // The id is the first path segment, "doc". The page's script placeholder must have been
    // replaced on the way, which the next check covers.
    QVERIFY2(body.contains("g_connectionId=\"doc\";"), body.constData());
    QVERIFY(!body.contains("//CUSTOM_SCRIPT"));
    // The page is built per request: never validated, never tagged.
    QVERIFY(!header.hasKey(QStringLiteral("ETag")));
}

// The fake back end answers with method, path and body, separated by blanks. The expected text
// therefore shows what reached it: /cgi-bin is still there and %20 is not decoded, unlike in the
// routed path.
void tst_FrontEnd::methodsOtherThanGetGoToBackEnds_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("POST keeps the path as sent")
        << QByteArray("POST /cgi-bin/abc/x%20y HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi")
        << QByteArray("POST /cgi-bin/abc/x%20y hi");
    // The empty body leaves the blank after the path at the end of the answer.
    QTest::newRow("POST of a built-in page") << QByteArray("POST /doc/ HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n")
                                             << QByteArray("POST /doc/ ");
    // The empty answer marks this row for the test, which then takes its separate branch.
    QTest::newRow("HEAD") << FrontEnd::get("/doc/", QByteArray(), "HEAD") << QByteArray();
}

void tst_FrontEnd::methodsOtherThanGetGoToBackEnds()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, answer);
    FrontEnd front;
    QVERIFY(front.listen());
    QVERIFY(front.startPool());
    if (answer.isEmpty()) {
        // An answer to HEAD has no body to parse; its header shows who answered.
        RawClient client;
        QVERIFY(client.connectTo(front.port));
        client.send(raw);
        // The blank line that ends the header is all there is to wait for.
        QVERIFY(QTest::qWaitFor([&] { return client.pump().contains("\r\n\r\n"); }, 15000));
        QVERIFY2(client.raw.startsWith("HTTP/1.1 200") && client.raw.contains("X-Backend-Pid"), client.raw.constData());
        return;
    }
    QHttpResponseHeader header;
    QByteArray body;
    QVERIFY(front.request(raw, &header, &body));
    QCOMPARE(header.statusCode(), 200);
    QVERIFY(header.hasKey(QStringLiteral("X-Backend-Pid")));
    QCOMPARE(body, answer);
}

// The fake back end announces the JSON in paths; stored is the number of entries the front end
// should keep from it, and toBackEnd tells who must answer a GET of request.
void tst_FrontEnd::announcedPathsGoToBackEnds_data()
{
    QTest::addColumn<QByteArray>("paths");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("toBackEnd");
    QTest::addColumn<int>("stored");
    // The announced path has to contain the requested one, not the other way round:
    // "/doc/index.html/x" contains "/doc/index.html", so the back end gets it although the front
    // end has a page there.
    QTest::newRow("plain path containing the request")
        << QByteArray(R"([{"operation":"get","path":"/doc/index.html/x","rx":false}])") << QByteArray("/doc/index.html") << true << 1;
    // The raw string keeps both back slashes and JSON turns them into one, so the expression is
    // ^/doc/.*\.css$ with a literal dot.
    QTest::newRow("regular expression")
        << QByteArray(R"([{"operation":"get","path":"^/doc/.*\\.css$","rx":true}])") << QByteArray("/doc/wshelpviewer.css") << true << 1;
    // The entry is stored, but "GET" does not match the lower-case operation, so the front end
    // serves its own file.
    QTest::newRow("operation in capitals protects nothing")
        << QByteArray(R"([{"operation":"GET","path":"/doc/wshelpviewer.css","rx":false}])") << QByteArray("/doc/wshelpviewer.css") << false << 1;
    // An object in place of the array stores nothing.
    QTest::newRow("payload that is no array") << QByteArray(R"({"operation":"get","path":"/doc/wshelpviewer.css"})")
                                              << QByteArray("/doc/wshelpviewer.css") << false << 0;
}

void tst_FrontEnd::announcedPathsGoToBackEnds()
{
    QFETCH(QByteArray, paths);
    QFETCH(QByteArray, request);
    QFETCH(bool, toBackEnd);
    QFETCH(int, stored);
    FrontEnd front({QStringLiteral("-paths"), QString::fromUtf8(paths)});
    QVERIFY(front.listen());
    QVERIFY(front.startPool());
    // The announcement comes before "Ready"; a request the back end answers shows it was read.
    QHttpResponseHeader header;
    QVERIFY(front.request("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", &header));
    // In the row that stores nothing the size is right from the start, so there only the answered
    // POST above proves that the announcement was read.
    QTRY_COMPARE_WITH_TIMEOUT(front.server.wsPaths().size(), stored, 10000);
    QByteArray body;
    QVERIFY(front.request(FrontEnd::get(request), &header, &body));
    // Both sides answer 200, which is why the next line looks at the header.
    QCOMPARE(header.statusCode(), 200);
    QCOMPARE(header.hasKey(QStringLiteral("X-Backend-Pid")), toBackEnd);
}

void tst_FrontEnd::pathsOfEndedBackEndsAreDropped()
{
    // The entry is doubled on purpose: with two back ends it is announced four times and must be
    // stored once.
    const QByteArray paths = R"([{"operation":"get","path":"/svc/a","rx":false},{"operation":"get","path":"/svc/a","rx":false}])";
    FrontEnd front({QStringLiteral("-paths"), QString::fromUtf8(paths)}, 2);
    QVERIFY(front.listen());
    QVERIFY(front.startPool(2));
    // Two back ends announcing the same entry twice leave it once.
    QTRY_COMPARE_WITH_TIMEOUT(front.server.wsPaths().size(), 1, 10000);
    // Restarted back ends announce again: the list does not grow.
    front.server.stopExistingProcesses();
    // Two starts from the first pool and two replacements make four.
    QVERIFY(QTest::qWaitFor([&] { return front.started.size() >= 4; }, 20000));
    // Lets events that are already queued be handled before the size is read; it could still be 1
    // from the processes before.
    QTest::qWait(0);
    QTRY_COMPARE_WITH_TIMEOUT(front.server.wsPaths().size(), 1, 10000);
    // With no back end left, no announced path may stay behind.
    front.server.stop();
    QTRY_COMPARE_WITH_TIMEOUT(front.server.wsPaths().size(), 0, 10000);
}

// The plain and the deflated body of one resource carry different tags. The steps build on each
// other: the tag taken from the deflated answer is later sent with and without Accept-Encoding.
void tst_FrontEnd::validationAndDeflate()
{
    FrontEnd front;
    QVERIFY(front.listen());
    const QByteArray path = "/doc/wshelpviewer.js";
    // Read straight from the compiled-in resources, so the expected body and tag do not depend on
    // the server's answer.
    QFile file(QStringLiteral(":/doc/wshelpviewer.js"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray plain = file.readAll();
    // The plain tag is the SHA-1 of the content as 40 hex digits, without quotes.
    const QString plainTag = QString::fromLatin1(QCryptographicHash::hash(plain, QCryptographicHash::Sha1).toHex());

    // A tag that matches answers 304 also on the first request since the start.
    QHttpResponseHeader header;
    QByteArray body;
    QVERIFY(front.request(FrontEnd::get(path, "If-None-Match: " + plainTag.toLatin1() + "\r\n"), &header, &body));
    QCOMPARE(header.statusCode(), 304);
    QVERIFY(body.isEmpty());

    // With gzip offered first, deflate is still the encoding used.
    QVERIFY(front.request(FrontEnd::get(path, "Accept-Encoding: gzip, deflate\r\n"), &header, &body));
    QCOMPARE(header.statusCode(), 200);
    QCOMPARE(header.value(QStringLiteral("Content-Encoding")), QStringLiteral("deflate"));
    QCOMPARE(QUVZlib::inflatePar(body, false), plain);
    // Tells caches that the body under this path depends on the request's Accept-Encoding.
    QCOMPARE(header.value(QStringLiteral("Vary")), QStringLiteral("Accept-Encoding"));
    const QString deflatedTag = header.value(QStringLiteral("ETag"));
    QVERIFY(!deflatedTag.isEmpty());
    QVERIFY(deflatedTag != plainTag);
    // Two-digit day, English names, GMT.
    const QString modified = header.value(QStringLiteral("Last-Modified"));
    QVERIFY2(QRegularExpression(QStringLiteral("^[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT$"))
                 .match(modified).hasMatch(), qPrintable(modified));

    // "Deflate" with a capital is not taken as deflate, so this answer is the plain body with the
    // plain tag.
    QVERIFY(front.request(FrontEnd::get(path, "Accept-Encoding: Deflate\r\n"), &header, &body));
    QCOMPARE(header.statusCode(), 200);
    QVERIFY(!header.hasKey(QStringLiteral("Content-Encoding")));
    QCOMPARE(body, plain);
    QCOMPARE(header.value(QStringLiteral("ETag")), plainTag);

    // The deflated tag does not validate the plain body, nor the reverse.
    QVERIFY(front.request(FrontEnd::get(path, "If-None-Match: " + deflatedTag.toLatin1() + "\r\n"), &header, &body));
    QCOMPARE(header.statusCode(), 200);
    QCOMPARE(body, plain);
    // The same tag with the matching encoding does validate.
    QVERIFY(front.request(FrontEnd::get(path, "Accept-Encoding: deflate\r\nIf-None-Match: " + deflatedTag.toLatin1() + "\r\n"),
                          &header, &body));
    QCOMPARE(header.statusCode(), 304);
}

// A back end may replace its resources under the same path; an old tag must then no longer
// validate, or browsers keep the old script for good.
void tst_FrontEnd::replacedPluginContentGetsANewTag()
{
    // The handler needs a server to be constructed with; it does not have to listen.
    WSProxyServer server;
    WSResourceRequestHandler handler(&server);
    QHttpResponseHeader answer;
    QByteArray answerBody;
    // A connection to a lambda without a context object is called directly, so answer and
    // answerBody are filled as soon as the response is sent.
    QObject::connect(&handler, &WSRequestHandler::sendResponse,
                     [&](const QHttpResponseHeader &header, const QByteArray &body, const QString &) {
                         answer = header;
                         answerBody = body;
                     });
    // The session_id and mimetype in the query are the "s" and "m" the resources are registered
    // under below.
    auto get = [&](const QByteArray &extra) {
        const QHttpRequestHeader request(QString::fromLatin1(FrontEnd::get("/p/app.js?mimetype=m&session_id=s", extra)));
        handler.handleRequest(request, QByteArray(), QStringLiteral("1"), QStringLiteral("/p/app.js"), QString(), QString());
    };
    // Both encodings are tried because plain and deflated bodies have separate tags. The second
    // round starts by putting "one();" back.
    for (const QByteArray &encoding : {QByteArray(), QByteArray("Accept-Encoding: deflate\r\n")}) {
        handler.setPluginResources(QStringLiteral("s"), QStringLiteral("m"), {{QStringLiteral("/p/app.js"), QByteArray("one();")}});
        get(encoding);
        QCOMPARE(answer.statusCode(), 200);
        // Copied now, since the next request overwrites answer.
        const QByteArray firstTag = answer.value(QStringLiteral("ETag")).toLatin1();
        get(encoding + "If-None-Match: " + firstTag + "\r\n");
        QCOMPARE(answer.statusCode(), 304);

        // The new content has the same six bytes of length as the old, so a tag made from path and
        // size alone would not change and the test would fail.
        handler.setPluginResources(QStringLiteral("s"), QStringLiteral("m"), {{QStringLiteral("/p/app.js"), QByteArray("two();")}});
        get(encoding + "If-None-Match: " + firstTag + "\r\n");
        // The old tag was sent along, so 200 with the new body shows that it no longer validates.
        QCOMPARE(answer.statusCode(), 200);
        QCOMPARE(encoding.isEmpty() ? answerBody : QUVZlib::inflatePar(answerBody, false), QByteArray("two();"));
        QVERIFY(answer.value(QStringLiteral("ETag")).toLatin1() != firstTag);
    }
}

void tst_FrontEnd::missingAndEscapingPathsGetNotFound_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("missing") << QByteArray("/doc/nothing.js");
    QTest::newRow("dot dot") << QByteArray("/doc/../index.html");
    // %2e is a dot: decoded, the path is /doc/../../etc/passwd.
    QTest::newRow("encoded dot dot") << QByteArray("/doc/%2e%2e/%2e%2e/etc/passwd");
    // %2e%2e%2f decodes to "../", which appears only after decoding; a check on the raw path would
    // see a single file name.
    QTest::newRow("translation out of its folder") << QByteArray("/translations/%2e%2e%2fsecret.po");
}

void tst_FrontEnd::missingAndEscapingPathsGetNotFound()
{
    QFETCH(QByteArray, path);
    FrontEnd front;
    QVERIFY(front.listen());
    QHttpResponseHeader header;
    QByteArray body;
    QVERIFY(front.request(FrontEnd::get(path), &header, &body));
    QCOMPARE(header.statusCode(), 404);
    // The connection is closed after the 404, and the body points to /index.html.
    QCOMPARE(header.value(QStringLiteral("Connection")), QStringLiteral("close"));
    QVERIFY(body.contains("/index.html"));
}

void tst_FrontEnd::translations()
{
    FrontEnd front;
    QVERIFY(front.listen());
    const QString dir = front.translations.path();
    // True only when the whole text was written; an empty text counts as written too, since 0
    // equals 0.
    auto write = [&](const QString &name, const QByteArray &text) {
        QFile file(dir + QLatin1Char('/') + name);
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    };
    QVERIFY(write(QStringLiteral("WebComponents_de.po"), "web-de\n"));
    QVERIFY(write(QStringLiteral("quvmobile_de.po"), "mobile-de\n"));
    // The content of these files does not matter, only their names: "sl" is a language and must
    // show up in the list of locales, "12" is not, and secret.po does not have the expected form
    // of name.
    QVERIFY(write(QStringLiteral("quvmobile_sl.po"), ""));
    QVERIFY(write(QStringLiteral("quvmobile_12.po"), ""));
    QVERIFY(write(QStringLiteral("secret.po"), "secret\n"));

    QHttpResponseHeader header;
    QByteArray body;
    QVERIFY(front.request(FrontEnd::get("/translations/de.po"), &header, &body));
    QCOMPARE(header.statusCode(), 200);
    // Both files of the language are joined, WebComponents before quvmobile.
    QCOMPARE(body, QByteArray("web-de\nmobile-de\n"));
    QVERIFY(front.request(FrontEnd::get("/translations/fr.po"), &header, &body));
    // A language without files gives an empty 200, not the 404 of other missing paths.
    QCOMPARE(header.statusCode(), 200);
    QVERIFY(body.isEmpty());

    // A cookie that tries to end the string and the script stays one string.
    const QByteArray cookie = "Cookie: locale=de\";alert(1);//</script>; other=1\r\n";
    QVERIFY(front.request(FrontEnd::get("/translations.js", cookie), &header, &body));
    QCOMPARE(header.statusCode(), 200);
    const QList<QByteArray> lines = body.split('\n');
    QVERIFY2(lines.size() >= 3, body.constData());
    // The script's lines have a fixed order: the declaration, the locale from the cookie, then the
    // list of locales.
    QCOMPARE(lines.at(0), QByteArray("var g_locale = null;"));
    // The check ends right after the escaped quote, so it holds whether or not the cookie value is
    // cut at its first semicolon.
    QVERIFY2(lines.at(1).startsWith("g_locale = \"de\\\""), lines.at(1).constData());
    QVERIFY(!body.contains("</script>"));
    QVERIFY(lines.at(2).startsWith("var g_locales = "));
    // "var g_locales = " is 16 characters long; with these and the last character removed, what
    // remains is JSON.
    QByteArray list = lines.at(2).mid(16);
    list.chop(1);
    const QVariantList locales = QJsonDocument::fromJson(list).toVariant().toList();
    // Two remain of the files written above: de, which has two files but is listed once, and sl.
    QCOMPARE(locales.size(), 2);
    // Languages are listed by their own names, not by English ones.
    QCOMPARE(locales.at(0).toMap().value(QStringLiteral("name")).toString(), QStringLiteral("Deutsch"));
    QCOMPARE(locales.at(1).toMap().value(QStringLiteral("name")).toString(), QString::fromUtf8("Slovenščina"));
}

void tst_FrontEnd::scriptStringCannotEscape_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("quote") << "a\";alert(1);//";
    // HTML ends a script element at </script> even inside a JavaScript string, so quoting alone is
    // not enough.
    QTest::newRow("end of script") << "</script><script>alert(1)</script>";
    // The bytes e2 80 a8 are U+2028, which older JavaScript engines take as a line end inside a
    // string. The literal is split because "b" would otherwise be read as a further hex digit.
    QTest::newRow("line separator") << QString::fromUtf8("a\xe2\x80\xa8" "b");
    // A back slash directly before a line feed: each needs its own escape, or the text would not
    // survive the way back.
    QTest::newRow("back slash and line feed") << "a\\\nb";
}

void tst_FrontEnd::scriptStringCannotEscape()
{
    QFETCH(QString, text);
    const QByteArray literal = WSResourceRequestHandler::scriptString(text);
    QVERIFY(literal.startsWith('"') && literal.endsWith('"'));
    // Breaking up every "</" keeps any closing tag out of the literal.
    QVERIFY(!literal.contains("</"));
    QVERIFY(!literal.contains('\n'));
    QVERIFY(!literal.contains("\xe2\x80\xa8"));
    // Read back as JSON it is the text again.
    const QVariantList back = QJsonDocument::fromJson("[" + literal + "]").toVariant().toList();
    // value(0) gives an invalid QVariant when the literal did not parse, so the comparison fails
    // instead of running past the end of the list.
    QCOMPARE(back.value(0).toString(), text);
}

QTEST_MAIN(tst_FrontEnd)
#include "tst_frontend.moc"
