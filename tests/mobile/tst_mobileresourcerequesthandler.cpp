/*
 * Sends GET requests to the resource handler and reads the answers from the signals that carry
 * them. A request goes either straight to a handler, which shows that handler's own decisions, or
 * through the gateway's router, which shows what a client would get. On these two ways the tests
 * check the function switches, path spellings, caching and validation, deflated bodies, files from
 * a disk root, content registered for sessions, and generated pages. Where a disk root is wanted,
 * its environment variables must be set before the fixture is built.
 */
#include "mobileproxyserver.h"
#include "mobileresourcerequesthandler.h"
#include "mobileservice.h"
#include "quvzlib.h"

#include <QtTest>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// The defaults stand for a request that got no answer: route() then returns status 0, which
// matches no expected status.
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

    // Goes past the router, so the handler gets the path decoded but otherwise as the client wrote
    // it, and has to deal with doubled slashes or dots itself.
    Answer get(const QString &target, const QList<QPair<QString, QString>> &headers = {})
    {
        QHttpRequestHeader header(QStringLiteral("GET"), target);
        for (const auto &h : headers)
            header.setValue(h.first, h.second);
        // Without a "?" indexOf() gives -1, and left(-1) returns the whole string. Decoding
        // happens once: "/%252e" becomes "/%2e", not "/.".
        const QString decoded = QUrl::fromPercentEncoding(target.left(target.indexOf(QLatin1Char('?'))).toLatin1());
        // Both spies live as long as the fixture, so an answer left from an earlier call would be
        // read as the answer to this one.
        own.clear();
        page.clear();
        handler->handleRequest(header, QByteArray(), QStringLiteral("socket"),
                               MobileRequestPath(decoded, &server, target));
        // The answer is expected before handleRequest() returns, from the handler's signal or else
        // from the gateway's. takeFirst() needs an entry, so a target that gets no answer must go
        // through route() instead.
        const QList<QVariant> sent = !own.isEmpty() ? own.takeFirst() : page.takeFirst();
        Answer a;
        a.header = sent.at(0).value<QHttpResponseHeader>();
        a.status = a.header.statusCode();
        a.body = sent.at(1).toByteArray();
        return a;
    }

    // Through the gateway's router, as a client's request goes, to the gateway's own handlers.
    Answer route(const QString &target)
    {
        // This is the handler the gateway registered for itself, a different object from the
        // fixture's `handler`. The `own` spy does not see its answers, hence the local one.
        auto *routed = qobject_cast<MobileResourceRequestHandler *>(server.handler(QStringLiteral("resource")));
        QSignalSpy answered(routed, &MobileRequestHandler::sendResponse);
        page.clear();
        server.newRequest(QHttpRequestHeader(QStringLiteral("GET"), target), QByteArray(), QStringLiteral("socket"));
        // value(0) gives an empty list when the gateway sent nothing either, which is then
        // reported as status 0 instead of running into a missing entry.
        const QList<QVariant> sent = !answered.isEmpty() ? answered.takeFirst() : page.value(0);
        Answer a;
        if (sent.isEmpty())
            return a;
        a.header = sent.at(0).value<QHttpResponseHeader>();
        a.status = a.header.statusCode();
        a.body = sent.at(1).toByteArray();
        return a;
    }
    int routedCacheEntries()
    {
        // Asks the handler that route() uses. Files fetched with get() go through the other
        // handler and do not show here.
        return qobject_cast<MobileResourceRequestHandler *>(server.handler(QStringLiteral("resource")))->cachedFileCount();
    }

    // The order of these members matters: the handler needs the server, and the spies need both,
    // so the server is built first and the spies are destroyed before it.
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
        // The spies store signal arguments as QVariant, which needs the header type to be known to
        // the meta-type system. Without it the headers could not be read back from them.
        qRegisterMetaType<QHttpResponseHeader>();
    }

    void claimsEveryGet()
    {
        Fixture f;
        // The method is matched without regard to case. The path passed is a default one, so the
        // claim rests on the method alone.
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
        // The functions are bits of a number. 7 is 15 without the 8, and the portal's pages are
        // refused; 11 is 15 without the 4, and the web app's index and scripts are refused.
        QTest::newRow("portal off") << 7 << "/shareportal/index.html" << 404;
        QTest::newRow("portal on") << 15 << "/shareportal/index.html" << 200;
        QTest::newRow("web app off: script") << 11 << "/quvmobile.js" << 404;
        QTest::newRow("web app off: versioned") << 11 << "/quvmobile2.0.js" << 404;
        // The portal's own script depends on the web app too: with 11 the portal's bit is still
        // set, yet the script is refused.
        QTest::newRow("web app off: portal script") << 11 << "/shareportal/quvshareportal.js" << 404;
        QTest::newRow("portal script") << 15 << "/shareportal/quvshareportal.js" << 200;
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
            // A folder named without its slash is redirected to the name with it, "/doc" to
            // "/doc/". Browsers resolve relative links against the last slash, so the page's links
            // would otherwise miss the folder.
            QCOMPARE(a.header.value(QStringLiteral("Location")), target + QLatin1Char('/'));
            QVERIFY(a.body.isEmpty());
        }
    }

    // However a client spells a path, the switches see the path it names.
    void spellingsMeetTheSwitches_data()
    {
        QTest::addColumn<int>("functions");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("status");
        // 3 has neither the 4 nor the 8, so both the web app and the portal are off. A spelling
        // that slipped past the comparison with the plain name would show as 200 here.
        for (const char *index : {"/index.html", "//index.html", "/./index.html", "/%69ndex.html", "/index.html/.", "///"})
            QTest::newRow(index) << 3 << index << 404;
        for (const char *portal : {"/shareportal/index.html", "//shareportal/index.html", "/./shareportal//index.html",
                                   "/%73hareportal/index.html", "/shareportal/./"})
            QTest::newRow(portal) << 3 << portal << 404;
        // With the functions on, doubled slashes are served, which shows that the 404 answers
        // above come from the switches and not from the spelling.
        QTest::newRow("web app on") << 15 << "//index.html" << 200;
        QTest::newRow("portal on") << 15 << "//shareportal//index.html" << 200;
        // A ".." is refused as such, even where it would lead to a file that is served: this one
        // would resolve to "/index.html".
        QTest::newRow("dot dot") << 15 << "/doc/../index.html" << 404;
        QTest::newRow("encoded dot dot") << 15 << "/%2e%2e/index.html" << 404;
    }

    void spellingsMeetTheSwitches()
    {
        QFETCH(int, functions);
        QFETCH(QString, target);
        QFETCH(int, status);
        Fixture f(functions);
        // The router is part of what is tested, so get() would not do: it hands over a path of its
        // own making.
        QCOMPARE(f.route(target).status, status);
    }

    void oneCacheEntryPerFile()
    {
        Fixture f;
        // Eight spellings of one file, with "%72" for "r" and a query among them, must end in one
        // cache entry. Were the cache keyed by the text of the request, a client could fill it
        // with copies of the same file.
        for (const char *target : {"/resource/logo.svg", "//resource/logo.svg", "/./resource/logo.svg", "/resource//logo.svg",
                                   "/resource/./logo.svg", "/%72esource/logo.svg", "///resource/././/logo.svg",
                                   "/resource/logo.svg?x=1"}) {
            QCOMPARE(f.route(QString::fromLatin1(target)).status, 200);
        }
        // A slash or "/." at the end asks for a folder, and the logo is a file. These refusals
        // must leave no cache entry either, as the count below is still 1.
        for (const char *target : {"/resource/logo.svg/", "/resource/logo.svg/."})
            QCOMPARE(f.route(QString::fromLatin1(target)).status, 404);
        QCOMPARE(f.routedCacheEntries(), 1);

        // Beyond its bound in bytes the cache keeps nothing more, and every file is still served.
        auto *routed = qobject_cast<MobileResourceRequestHandler *>(f.server.handler(QStringLiteral("resource")));
        routed->setFileCacheLimit(1);
        for (const char *target : {"/shareportal/quvshareportal.js", "/quvmobile.js", "/images/logo_QUV_ZARN.svg"}) {
            const Answer a = f.route(QString::fromLatin1(target));
            QCOMPARE(a.status, 200);
            QVERIFY(!a.body.isEmpty());
        }
        QCOMPARE(f.routedCacheEntries(), 1);
    }

    void indexPage()
    {
        Fixture f;
        const Answer a = f.get(QStringLiteral("/"));
        QCOMPARE(a.status, 200);
        QCOMPARE(a.header.value(QStringLiteral("Cache-Control")),
                 QStringLiteral("no-store, no-cache, max-age=0, must-revalidate, proxy-revalidate"));
        // With no tag or date a client has nothing to make a conditional request with, which fits
        // the "no-store" above: the page is fetched anew at each visit.
        QVERIFY(!a.header.hasKey(QStringLiteral("ETag")));
        QVERIFY(!a.header.hasKey(QStringLiteral("Last-Modified")));
        QVERIFY(a.body.contains("quvmobile2.0.js"));
        // The marker for a custom script stays in the page when none is set, while the version
        // placeholder must be gone.
        QVERIFY(a.body.contains("//CUSTOM_SCRIPT"));
        QVERIFY(!a.body.contains("[QUVCLIENT_VERSION_STRING]"));
        // Names the file that was served, also when the request was for the folder.
        QCOMPARE(a.header.value(QStringLiteral("Content-Location")), QStringLiteral("/index.html"));
        // Never answered 304, whatever the client claims to hold.
        QCOMPARE(f.get(QStringLiteral("/index.html"), {{"If-None-Match", "x"}}).status, 200);
    }

    void connectionIdIsAScriptLiteral()
    {
        // The result carries its own quotes. The quote and the backslash are escaped, and "</"
        // becomes "<\/", which means the same in a script string but does not end the script
        // element for an HTML parser.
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
        // A compiled-in file is dated with the program's start time, so its date changes with each
        // start while the content may not.
        QCOMPARE(lastModified, MobileResourceRequestHandler::httpDate(m_qdtStartTime));
        QVERIFY(lastModified.endsWith(QLatin1String(" GMT")));
        QCOMPARE(first.header.value(QStringLiteral("Cache-control")), QStringLiteral("must-revalidate"));
        QCOMPARE(first.header.value(QStringLiteral("Max-Age")), QStringLiteral("0"));
        QCOMPARE(first.header.value(QStringLiteral("Content-Length")).toInt(), first.body.size());

        const Answer same = f.get(QStringLiteral("/quvmobile.js"), {{"If-None-Match", tag}});
        QCOMPARE(same.status, 304);
        QVERIFY(same.body.isEmpty());
        // The full list of fields: a 304 carries no length, tag or date, so adding a field to it
        // fails here.
        QCOMPARE(same.header.keys(), (QStringList{QStringLiteral("Server"), QStringLiteral("Content-Location")}));
        // The deflated answer names the same content, so it validates alike.
        QCOMPARE(f.get(QStringLiteral("/quvmobile.js"), {{"If-None-Match", tag}, {"Accept-Encoding", "deflate"}}).status, 304);
        // The tag is compared as exact text and is sent without quotes, so the same tag in quotes
        // does not match and gets the full file.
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
        // The coding is looked up in lower case only. A client asking in capitals or for gzip
        // alone gets the plain bytes, which are correct for it, just larger.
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
        // The second round asks again once the first has been answered, so a body kept from the
        // first must come out the same, with the same header fields.
        for (int round = 0; round < 2; ++round) {
            const Answer a = f.get(QStringLiteral("/quvmobile.js"), {{"Accept-Encoding", accept}});
            QCOMPARE(a.header.value(QStringLiteral("Content-Encoding")), deflated ? QStringLiteral("deflate") : QString());
            QCOMPARE(deflated ? QUVZlib::inflate(a.body) : a.body, plain);
            // The length is that of the bytes sent, so for a deflated answer it is the deflated
            // size.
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
        // Decoded once, this is "/doc/../secret.txt". The dots must be looked for after decoding,
        // as the raw target has no "/../" in it.
        QTest::newRow("encoded slash") << "/doc%2f..%2fsecret.txt";
        QTest::newRow("backslash") << "/..\\secret.txt";
        QTest::newRow("encoded backslash") << "/..%5csecret.txt";
        QTest::newRow("nul") << "/secret.txt%00.js";
        // One decoding leaves "/%2e%2e/secret.txt", which has no dot segment. It would lead out of
        // the root only if some later step decoded it again.
        QTest::newRow("double encoded") << "/%252e%252e/secret.txt";
    }

    void refusedPaths()
    {
        QFETCH(QString, target);
        QTemporaryDir dir;
        const QString root = dir.path() + QStringLiteral("/root");
        // The file lies one level above the root, and the "doc" folder exists, so
        // "/doc/../../secret.txt" does lead to it on the disk. A 404 then means a refusal and not
        // a missing file.
        QVERIFY(QDir().mkpath(root + QStringLiteral("/doc")));
        QFile secret(dir.path() + QStringLiteral("/secret.txt"));
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write("secret");
        secret.close();
        qputenv("QUV_MOBILE_DISK_ROOT_PATH", root.toLatin1());
        qputenv("QUV_MOBILE_DISK_ROOT_PATH_IP_FILTER", "*");
        Fixture f;
        // The variables are needed only while the fixture is built. They are removed before the
        // first check on an answer, because a failed check leaves the function at once and the
        // next tests would inherit them.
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
        // The length changes here, from 5 bytes to 14. Both the tag and the deflated copy belong
        // to the old content, so this request asks for both at once.
        const Answer changed = f.get(QStringLiteral("/quvmobile.js"), {{"If-None-Match", tag}, {"Accept-Encoding", "deflate"}});
        QCOMPARE(changed.status, 200);
        QCOMPARE(QUVZlib::inflate(changed.body), QByteArray("second, longer"));
        QVERIFY(changed.header.value(QStringLiteral("ETag")) != tag);

        // Same size, other time: the bytes are read again.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // 14 bytes again, as with the text before, so the size cannot give the change away.
        file.write("third!, longer");
        file.close();
        // Opened again only to set the time. The text was written out by the close before, since a
        // later write would set the time back to now. The explicit 60 seconds are needed because
        // two quick writes may get the same time from the file system.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
        file.close();
        QCOMPARE(f.get(QStringLiteral("/quvmobile.js")).body, QByteArray("third!, longer"));
        // Gone from the disk: the compiled-in file again.
        QVERIFY(file.remove());
        QFile compiled(QStringLiteral(":/quvmobile.js"));
        QVERIFY(compiled.open(QIODevice::ReadOnly));
        QCOMPARE(f.get(QStringLiteral("/quvmobile.js")).body, compiled.readAll());
    }
    void registeredResources()
    {
        Fixture f;
        // The content is kept by session, then project, then path. Lookups join the first two, as
        // in "A|P" below.
        f.handler->setScriptProjectResources(QStringLiteral("A"),
            {{QStringLiteral("P"), QVariantMap{{QStringLiteral("/app.js"), QByteArray("project")},
                                               {QStringLiteral("/quvmobile.js"), QByteArray()},
                                               {QStringLiteral("/old.js"), QByteArray("old")}}}});
        f.handler->registerPocessResources(QStringLiteral("A"), {{QStringLiteral("/file.txt"), QByteArray("file")}});
        Answer a = f.get(QStringLiteral("/app.js?session_id=A&scriptproject=P"));
        QCOMPARE(a.status, 200);
        QCOMPARE(a.body, QByteArray("project"));
        // The session given in the query is handed back as a cookie, so later requests from the
        // page find it without the query item.
        QCOMPARE(a.header.value(QStringLiteral("Set-Cookie")), QStringLiteral("session_id=A"));
        QVERIFY(a.header.hasKey(QStringLiteral("ETag")));
        // Without the query item the last session cookie names the session.
        a = f.get(QStringLiteral("/app.js?scriptproject=P"), {{"Cookie", "session_id=B; session_id=A"}});
        QCOMPARE(a.body, QByteArray("project"));
        // Content of a process belongs to the session alone and needs no project in the request.
        QCOMPARE(f.get(QStringLiteral("/file.txt"), {{"Cookie", "session_id=A"}}).body, QByteArray("file"));
        // Session B registered nothing, and the request must not fall back to the content of
        // another session.
        QCOMPARE(f.get(QStringLiteral("/app.js?session_id=B&scriptproject=P")).status, 404);
        // Empty registered content is no file, even where a compiled-in one exists.
        QCOMPARE(f.get(QStringLiteral("/quvmobile.js?session_id=A&scriptproject=P")).status, 404);

        // A project registered again with fewer paths loses the others.
        f.handler->setScriptProjectResources(QStringLiteral("A"),
            {{QStringLiteral("P"), QVariantMap{{QStringLiteral("/app.js"), QByteArray("project")}}}});
        QByteArray content;
        QVERIFY(!f.handler->scriptProjectResource(QStringLiteral("A|P"), QStringLiteral("/old.js"), &content));
        // "project" is what is left: "old" went with its path. The bytes of "/file.txt" are still
        // registered but are not part of this count.
        QCOMPARE(f.handler->storedContents(), 1);
    }

    void endedSessionsLeaveNothing()
    {
        Fixture f;
        const QVariantMap same{{QStringLiteral("P"), QVariantMap{{QStringLiteral("/app.js"), QByteArray("shared")}}}};
        f.handler->setScriptProjectResources(QStringLiteral("A"), same);
        f.handler->setScriptProjectResources(QStringLiteral("B"), same);
        f.handler->setPluginResources(QStringLiteral("A"), {{QStringLiteral("m"), QVariantMap{{QStringLiteral("/p"), QByteArray("plugin")}}}});
        f.handler->registerPocessResources(QStringLiteral("A"), {{QStringLiteral("/f"), QByteArray("f")}});
        // Equal content is stored once for both sessions.
        QCOMPARE(f.handler->storedContents(), 2);
        f.handler->releaseSession(QStringLiteral("A"));
        QByteArray content;
        QVERIFY(!f.handler->pluginResource(QStringLiteral("A|m"), QStringLiteral("/p"), &content));
        QVERIFY(!f.handler->processResource(QStringLiteral("A"), QStringLiteral("/f"), &content));
        QVERIFY(f.handler->scriptProjectResource(QStringLiteral("B|P"), QStringLiteral("/app.js"), &content));
        QCOMPARE(content, QByteArray("shared"));
        // "plugin" went with session A, but "shared" must stay as long as B refers to it.
        // Releasing B then brings the count to 0.
        QCOMPARE(f.handler->storedContents(), 1);
        f.handler->releaseSession(QStringLiteral("B"));
        QCOMPARE(f.handler->storedContents(), 0);
    }
    void translationScript()
    {
        // The folder is fixed: an empty file system over /usr/local in a private mount
        // namespace holds the test's files and leaves the machine's alone.
        if (::geteuid() != 0)
            QSKIP("needs root for a private mount namespace");
        QVERIFY(::unshare(CLONE_NEWNS) == 0);
        // A new namespace starts with copies of the mounts, and shared ones pass changes on to
        // where they came from. Without this step the mount below could appear on the machine
        // itself.
        QVERIFY(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
        QVERIFY(::mount("tmpfs", "/usr/local", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0);
        const QString dir = QStringLiteral("/usr/local/lib64/quv/translations");
        QVERIFY(QDir().mkpath(dir));
        // Only "de" and "fr" may appear in the list of languages: "x1" is no language, and
        // "notes.txt" is no translation. An empty file is enough to list a language, as "fr"
        // shows.
        const QList<QPair<QString, QByteArray>> files{{"quvmobile_de.po", "mobile-de\n"}, {"WebComponents_de.po", "framework-de\n"},
                                                      {"quvmobile_fr.po", ""}, {"quvmobile_x1.po", ""}, {"notes.txt", ""}};
        for (const auto &file : files) {
            QFile f(dir + QLatin1Char('/') + file.first);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(file.second);
        }
        Fixture f;
        f.handler->setDefaultLanguage(QStringLiteral("hr"));
        // The cookie names the locale twice, and the first one counts, unlike the session cookie,
        // where the last does. Its value holds a quote and a closing tag to show that it is
        // escaped.
        const Answer a = f.get(QStringLiteral("/translations.js"), {{"Cookie", "locale=sl\"</script>; locale=de"}});
        QCOMPARE(a.status, 200);
        QCOMPARE(a.header.keys(), (QStringList{"Server", "Content-Length", "Content-Type"}));
        const QList<QByteArray> lines = a.body.split('\n');
        // The script assigns the locale up to three times, and the last assignment holds when it
        // runs: "en" as a base, then the default language, then the cookie's.
        QCOMPARE(lines.value(0), QByteArray("var g_locale = \"en\";"));
        QCOMPARE(lines.value(1), QByteArray("g_locale = \"hr\";"));
        QCOMPARE(lines.value(2), QByteArray("g_locale = \"sl\\\"<\\/script>\";"));
        QCOMPARE(lines.value(3), QString::fromUtf8("var g_locales = [{\"locale\":\"de\",\"name\":\"Deutsch\"},"
                                                   "{\"locale\":\"fr\",\"name\":\"Français\"}];").toUtf8());

        // The ending is optional, and the two files of a language are joined with the framework's
        // text first.
        for (const QString &target : {QStringLiteral("/translations/de.po"), QStringLiteral("/translations/de")})
            QCOMPARE(f.get(target).body, QByteArray("framework-de\nmobile-de\n"));
        QCOMPARE(f.get(QStringLiteral("/translations/xx.po")).body, QByteArray());
        // A failed check above skips this line, but the mount exists only in this process's
        // namespace and goes away with it.
        QVERIFY(::umount2("/usr/local", MNT_DETACH) == 0);
    }
    void customisationDefaults_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("login logo") << "/images/login_screen_logo.svg" << "image/svg+xml" << QByteArray();
        QTest::newRow("header logo") << "/images/header_logo.svg" << "image/svg+xml" << QByteArray();
        QTest::newRow("caption") << "/login_caption" << "text/plain" << QByteArray();
        // Splitting "a||b" at the bars gives "a", an empty name and "b". Names without a value are
        // answered as null, and the keys come out sorted, so the empty one is first.
        QTest::newRow("values") << "/shportal_var/a||b" << "application/json" << QByteArray("{\"\":null,\"a\":null,\"b\":null}");
        QTest::newRow("stylesheet") << "/shareportal/quvshareportalcustom.css" << "text/css"
                                    << QByteArray(":root {    --shareportal-color: #2b579a; } ");
        // The same answers under the share portal's paths.
        QTest::newRow("portal translations") << "/shareportal/translations.js" << "" << QByteArray("var g_locale = \"en\";\n");
        QTest::newRow("portal login logo") << "/shareportal/images/login_screen_logo.svg" << "image/svg+xml" << QByteArray();
        QTest::newRow("portal header logo") << "/shareportal/images/header_logo.svg" << "image/svg+xml" << QByteArray();
        QTest::newRow("portal caption") << "/shareportal/login_caption" << "text/plain" << QByteArray();
        QTest::newRow("portal values") << "/shareportal/shportal_var/a||b" << "application/json"
                                       << QByteArray("{\"\":null,\"a\":null,\"b\":null}");
    }

    void customisationDefaults()
    {
        QFETCH(QString, target);
        QFETCH(QString, type);
        QFETCH(QByteArray, body);
        Fixture f;
        const Answer a = f.get(target);
        QCOMPARE(a.status, 200);
        // Only the start is compared, which leaves room for a character set after the type.
        QVERIFY(a.header.value(QStringLiteral("Content-Type")).startsWith(type));
        // The logos have no expected body in the rows and are known by their opening tag. The
        // script is compared by its first line, as its list of languages depends on the
        // translations installed on the machine.
        if (target.endsWith(QLatin1String(".svg")))
            QVERIFY(a.body.startsWith("<svg"));
        else if (target.endsWith(QLatin1String(".js")))
            QVERIFY2(a.body.startsWith(body), a.body.constData());
        else
            QCOMPARE(a.body, body);
    }
};

QTEST_MAIN(tst_MobileResourceRequestHandler)
#include "tst_mobileresourcerequesthandler.moc"
