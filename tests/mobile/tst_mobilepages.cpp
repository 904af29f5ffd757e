// The gateway's pages as browsers get them from the running mobile service program, with curl
// and Python's http.client as clients: redirects, entity tags and 304, deflate, refused paths,
// development disk roots, translations, CORS pre-flights, endpoint registration, and the
// share-portal customisation of each company from the database (both engines).
#include "mobileprogram.h"

#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databaseentry.h"
#include "quvservices.h"
#include "quvsymetriccrypt.h"
#include "variant.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QSqlQuery>

#include <QtTest>

namespace {

// Closes the per-service settings of both tests. The program refuses to start when proxyPassword
// is empty, so a configuration without this line would fail before it could serve a page.
const QByteArray ProxyPassword = "proxyPassword = cHJveHk=\n";

// Expected bodies are read from the resource folder that the build names, not copied into the
// test, so a changed page needs no change here. The path must begin with a slash, as it is
// appended directly to the folder.
QByteArray resource(const QString &path)
{
    return ShellFixture::readFile(QStringLiteral(QUV_MOBILE_RESOURCES_DIR) + path);
}

// A non-loopback address of this machine; null when there is none.
QHostAddress outsideAddress()
{
    // The first IPv4 address outside loopback is enough, since its one use is to make the program
    // see a peer that is not loopback. Callers have to test the result with isNull() before they
    // use it.
    for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback())
            return a;
    }
    return QHostAddress();
}

} // namespace

class tst_MobilePages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls init before and cleanup after each data row, so the two engines of
    // customisation do not share a fixture run. QFAIL returns from init, which keeps the test from
    // running on a half-made fixture.
    void init()
    {
        QString error;
        if (!f.init(&error))
            QFAIL(qPrintable(error));
    }
    void cleanup() { f.cleanup(); }

    void pages();
    void customisation_data() { QuvTest::addEngineRows(); }
    void customisation();

private:
    MobileFixture f;
};

// One program run serves all the checks. The order matters for the registration at the end: the
// common settings must be read without an endpoint before the one accepted POST writes it.
void tst_MobilePages::pages()
{
    const QString root = f.dir() + QStringLiteral("/pages");
    QVERIFY(QDir().mkpath(root));
    ShellFixture::writeFile(root + QStringLiteral("/quvmobile.css"), "disk stylesheet");
    ShellFixture::writeFile(f.dir() + QStringLiteral("/secret.txt"), "secret");
    // The link lies inside the disk root but its target does not. Its name holds no dots or
    // escapes, so a check of the request path alone would let it through; the file has to be
    // resolved before it is judged.
    QVERIFY(QFile::link(f.dir() + QStringLiteral("/secret.txt"), root + QStringLiteral("/link.txt")));
    const QString translations = QStringLiteral("/usr/local/lib64/quv/translations");
    // The two catalogues hold different text, so the body of /translations/de.po shows both that
    // they are joined and that the framework's part comes first.
    ShellFixture::writeFile(translations + QStringLiteral("/quvmobile_de.po"), "mobile-de\n");
    ShellFixture::writeFile(translations + QStringLiteral("/WebComponents_de.po"), "framework-de\n");

    const int port = MobileFixture::freePort();
    f.configure("companiesCount = 1\nconnectionName = Services\nconnectionId = Services\ndbType = sqlite\ndbName = "
                    + QFile::encodeName(f.dir()) + "/service.db\n",
                "mobileHttpPort = " + QByteArray::number(port) + "\ninitialPoolSize = 0\ndefaultLanguage = hr\n" + ProxyPassword);
    QProcessEnvironment env = f.environment();
    env.insert(QStringLiteral("QUV_MOBILE_DISK_ROOT_PATH"), root);
    env.insert(QStringLiteral("QUV_MOBILE_DISK_ROOT_PATH_IP_FILTER"), QStringLiteral("127.0.0.1"));
    MobileProgram program(f);
    // On a failed start the last 3000 bytes of the program's log become the failure message.
    QVERIFY2(program.start(env), program.log().right(3000).constData());

    // Redirects keep the company part of the path.
    Fetched a = curl(port, "/shareportal");
    QCOMPARE(a.status, 301);
    QCOMPARE(a.headers.value("location"), QByteArray("/shareportal/"));
    QCOMPARE(curl(port, "/doc").headers.value("location"), QByteArray("/doc/"));

    // The index page: filled in, never cached.
    a = curl(port, "/");
    QCOMPARE(a.status, 200);
    QCOMPARE(a.headers.value("cache-control"), QByteArray("no-store, no-cache, max-age=0, must-revalidate, proxy-revalidate"));
    // Without an entity tag or a modification date a browser has nothing to revalidate with, so it
    // must fetch the filled-in page anew.
    QVERIFY(!a.headers.contains("etag") && !a.headers.contains("last-modified"));
    // A placeholder left in the body would mean that the page went out as stored, without its
    // values.
    QVERIFY(a.body.contains("quvmobile2.0.js") && !a.body.contains("[QUVCLIENT_VERSION_STRING]"));
    QCOMPARE(curl(port, "/quvzarn.php").status, 404);

    // Entity tags, 304 and deflate as Python's client sees them on one kept-alive connection.
    const QByteArray script = resource(QStringLiteral("/quvmobile.js"));
    // An empty reading would otherwise show up much later, as a digest that does not match, and
    // point at the server.
    QVERIFY(!script.isEmpty());
    QProcess python;
    // The script first asks for the same file with three Accept-Encoding values, then sends the
    // received tag back, once as it came and once inside a further pair of quotes. Each body is
    // read to its end, which http.client needs before the connection can carry the next request.
    // zlib.decompress expects the zlib header and checksum, so bare deflate data would raise an
    // exception. The answers come back as one JSON object, keyed by the accept value or by "same"
    // and "quoted".
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QStringLiteral(R"PY(
import hashlib, http.client, json, sys, zlib
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=20)
out = {}
for accept in ["gzip, deflate", "DEFLATE", "gzip"]:
    c.request("GET", "/quvmobile.js", headers={"Accept-Encoding": accept})
    r = c.getresponse()
    body = r.read()
    encoding = r.getheader("Content-Encoding") or ""
    plain = zlib.decompress(body) if encoding == "deflate" else body
    out[accept] = {"status": r.status, "encoding": encoding, "sha1": hashlib.sha1(plain).hexdigest(),
                   "etag": r.getheader("ETag"), "modified": r.getheader("Last-Modified")}
tag = out["gzip"]["etag"]
for name, value in [("same", tag), ("quoted", '"' + tag + '"')]:
    c.request("GET", "/quvmobile.js", headers={"If-None-Match": value})
    r = c.getresponse()
    body = r.read()
    out[name] = {"status": r.status, "headers": sorted(k for k, v in r.getheaders()), "length": len(body)}
print(json.dumps(out))
)PY"), QString::number(port)});
    QVERIFY(python.waitForFinished(60000));
    const QVariantMap seen = QJsonDocument::fromJson(python.readAllStandardOutput()).object().toVariantMap();
    // An exception in the script leaves standard output empty, so the map is empty too, and the
    // traceback from standard error becomes the message.
    QVERIFY2(!seen.isEmpty(), python.readAllStandardError().constData());
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(script, QCryptographicHash::Sha1).toHex());
    for (const QString &accept : {QStringLiteral("gzip, deflate"), QStringLiteral("DEFLATE"), QStringLiteral("gzip")}) {
        const QVariantMap answer = seen.value(accept).toMap();
        QCOMPARE(answer.value("status").toInt(), 200);
        // The coding's name is matched in lower case: "gzip, deflate" is answered deflated, while
        // "DEFLATE" and "gzip" get the plain bytes. The digest is taken after unpacking and so is
        // the same for all three.
        QCOMPARE(answer.value("encoding").toString(), accept == QLatin1String("gzip, deflate") ? QStringLiteral("deflate") : QString());
        QCOMPARE(answer.value("sha1").toString(), digest);
        QCOMPARE(answer.value("modified"), seen.value("gzip").toMap().value("modified"));
    }
    QCOMPARE(seen.value("same").toMap().value("status").toInt(), 304);
    // The list is compared in full, so a header added to the 304 answer fails here. The script
    // sorts the names, hence the alphabetical order.
    QCOMPARE(seen.value("same").toMap().value("headers").toStringList(), (QStringList{"Content-Location", "Server"}));
    QCOMPARE(seen.value("same").toMap().value("length").toInt(), 0);
    // The tag is compared as it was sent. With one more pair of quotes around it it no longer
    // matches, and the answer is the whole file again.
    QCOMPARE(seen.value("quoted").toMap().value("status").toInt(), 200);

    // No path leaves its root, on the disk root as well.
    for (const QByteArray &target : {QByteArray("/../secret.txt"), QByteArray("/%2e%2e/secret.txt"), QByteArray("/doc/..%2f..%2fsecret.txt"),
                                     QByteArray("/..%5csecret.txt"), QByteArray("/quvmobile.css%00.js"), QByteArray("/link.txt")}) {
        // The file secret.txt lies one folder above the disk root. The targets try to reach it
        // with plain dots, with escaped dots, slashes and a backslash, and through the link; one
        // more has a zero byte inside a valid name.
        a = curl(port, target);
        QVERIFY2(a.status == 404, target.constData());
        // The status alone would not show a refusal page that still carried the file's text. A
        // page that repeated the requested name would fail here as well.
        QVERIFY(!a.body.contains("secret"));
    }
    // The disk root wins for a listed peer; any other gets the compiled-in file.
    QCOMPARE(curl(port, "/quvmobile.css").body, QByteArray("disk stylesheet"));
    const QHostAddress outside = outsideAddress();
    // On a machine with loopback alone the checks from another peer are left out and the rest
    // still run.
    if (!outside.isNull())
        QCOMPARE(curl(outside.toString(), port, "/quvmobile.css").body, resource(QStringLiteral("/quvmobile.css")));

    // Translations: the default language, then the cookie's, then what the folder offers.
    a = curl(port, "/translations.js", {QStringLiteral("-H"), QStringLiteral("Cookie: locale=de")});
    QCOMPARE(a.status, 200);
    // A browser runs the assignments in order, so the last one wins: "en" is replaced by the
    // configured "hr", and that by "de" from the cookie. The list of locales offers the language
    // of the catalogues written above.
    QCOMPARE(a.body, QByteArray("var g_locale = \"en\";\ng_locale = \"hr\";\ng_locale = \"de\";\n"
                                "var g_locales = [{\"locale\":\"de\",\"name\":\"Deutsch\"}];\n"));
    QCOMPARE(curl(port, "/translations/de.po").body, QByteArray("framework-de\nmobile-de\n"));

    // A pre-flight (the server's parser takes methods in capitals only; the handler's own
    // letter-case rule is shown where the handler is asked directly).
    a = curl(port, "/anything", {QStringLiteral("-X"), QStringLiteral("OPTIONS")});
    QCOMPARE(a.status, 200);
    QCOMPARE(a.headers.value("server"), QByteArray("MobileService"));
    QCOMPARE(a.headers.value("access-control-allow-origin"), QByteArray("*"));

    // The endpoint lands in the common settings; from loopback only.
    const QString common = f.home() + QStringLiteral("/quvservices.ini");
    // The --data-binary option stands last because each call appends the word to post as its
    // argument. With it curl sends the word unaltered.
    const QStringList post{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary")};
    QCOMPARE(curl(port, "/registerEndpoint", post + QStringList{QStringLiteral("staging")}).status, 404);
    QVERIFY(!ShellFixture::readFile(common).contains("endpoint"));
    if (!outside.isNull())
        QCOMPARE(curl(outside.toString(), port, "/registerEndpoint", post + QStringList{QStringLiteral("PRODUCTION")}).status, 403);
    // This has to be checked before the accepted POST, since afterwards the key is in the file and
    // a trace of the refused ones could not be told apart.
    QVERIFY(!ShellFixture::readFile(common).contains("endpoint"));
    QCOMPARE(curl(port, "/registerEndpoint", post + QStringList{QStringLiteral("PRODUCTION")}).status, 200);
    // The word is posted in capitals and stored in lower case. The pattern ties the key to the
    // start of a line and the word to its end, so a longer key that merely ends in "endpoint" does
    // not match.
    QRegularExpression stored(QStringLiteral("(^|\\n)endpoint\\s*=\\s*production\\s*(\\n|$)"));
    QVERIFY2(stored.match(QString::fromUtf8(ShellFixture::readFile(common))).hasMatch(), ShellFixture::readFile(common).constData());
    // Writing the endpoint must keep the rest of the file, here the connection that configure put
    // there.
    QVERIFY(ShellFixture::readFile(common).contains("connectionName = Services"));
    QCOMPARE(program.terminate(), 0);
}

void tst_MobilePages::customisation()
{
    // The macro brings db into scope, and with it engine, which picks the blob type of the
    // hand-made table below. All tables and rows are written before the program starts.
    QUV_TEST_DATABASE(db);
    QSqlDatabase check = db.checkConnection();
    QVERIFY(DatabaseDriverFactory::driverByName(check.driverName())
                ->updateTable(check, QUVServices::table(QStringLiteral("quv_global_settings")), false));
    QSqlQuery query(check);
    QVERIFY(query.exec(QStringLiteral("create table quv_organizationschema (id varchar(64) primary key, parentid varchar(64),"
                                      " unit_type integer, extra_data %1)").arg(QuvTest::blobType(engine))));
    // Each company is a row of unit_type 5 whose extra_data is a string map, streamed with
    // QDataStream and then compressed with qCompress. The aliasId in it ties the first part of a
    // path to the row: /acme/... belongs to c1.
    for (const auto &company : {qMakePair(QStringLiteral("c1"), QStringLiteral("acme")), qMakePair(QStringLiteral("c2"), QStringLiteral("beta")),
                                qMakePair(QStringLiteral("c3"), QStringLiteral("gamma"))}) {
        QByteArray extra;
        QDataStream out(&extra, QIODevice::WriteOnly);
        out << QMap<QString, QString>{{QStringLiteral("aliasId"), company.second}};
        query.prepare(QStringLiteral("insert into quv_organizationschema (id, unit_type, extra_data) values (?, 5, ?)"));
        query.addBindValue(company.first);
        query.addBindValue(qCompress(extra));
        QVERIFY(query.exec());
    }
    // The company c3 has no entry here, so paths under /gamma show the built-in values. One basic
    // colour is white and the other black, which covers both the light and the dark form of the
    // stylesheet.
    const QVariantMap companies{
        {QStringLiteral("c1"), QVariantMap{{QStringLiteral("login_screen_logo"), QByteArray("<svg id=\"c1-login\"/>")},
                                           {QStringLiteral("header_logo"), QByteArray("<svg id=\"c1-header\"/>")},
                                           {QStringLiteral("login_screen_caption"), QStringLiteral("Acme <files>")},
                                           {QStringLiteral("basic_color"), QStringLiteral("white")},
                                           {QStringLiteral("header_logo_alignment"), QStringLiteral("center")}}},
        {QStringLiteral("c2"), QVariantMap{{QStringLiteral("basic_color"), QStringLiteral("black")},
                                           {QStringLiteral("header_color"), QStringLiteral("#123456")}}}};
    // The values are stored in three forms: the nested company map as a Variant stream, the
    // project's name encrypted, and the logo and caption as raw bytes.
    const QList<QPair<QString, QByteArray>> settings{
        {QStringLiteral("SharePortalCustomization"), Variant::variantToByteArrayStream(companies)},
        {QStringLiteral("exclusive_project"), QUVSymetricCrypt::encrypt("Project")},
        {QStringLiteral("loginLogo"), "<svg id=\"exclusive\"/>"},
        {QStringLiteral("loginCaption"), "Exclusive"}};
    for (const auto &setting : settings)
        QVERIFY(DatabaseEntry::addEntry(check, QStringLiteral("quv_global_settings"),
                                        {{QStringLiteral("settings_key"), setting.first}, {QStringLiteral("settings_value"), setting.second}}));

    const int port = MobileFixture::freePort();
    f.configure(db, "mobileHttpPort = " + QByteArray::number(port) + "\ninitialPoolSize = 0\n" + ProxyPassword);
    MobileProgram program(f);
    QVERIFY2(program.start(f.environment()), program.log().right(3000).constData());
    // The listener's log line is awaited so that the first request does not come before the port
    // is open.
    QVERIFY(ServiceFixture::waitFor([&] { return program.log().contains("MobileService::start: listening on http port"); }));

    const auto fromPortal = [](const QByteArray &company) {
        return QStringList{QStringLiteral("-H"), QStringLiteral("Referer: http://h/") + QString::fromLatin1(company) + QStringLiteral("/shareportal/")};
    };
    struct Case {
        QByteArray target;
        QStringList extra;
        QByteArray type;
        QByteArray body;
    };
    // Names in a shportal_var path are separated by a bar, so the double bar holds an empty name,
    // which is answered with null. In the stylesheets the header takes the basic colour unless
    // header_color is set: acme gets #ffffff for both, beta gets #000000 and its own #123456.
    const QList<Case> cases{
        {"/acme/images/login_screen_logo.svg", fromPortal("acme"), "image/svg+xml", "<svg id=\"c1-login\"/>"},
        {"/acme/images/header_logo.svg", fromPortal("acme"), "image/svg+xml", "<svg id=\"c1-header\"/>"},
        // A company without values of its own, and the header logo outside the portal.
        {"/gamma/images/header_logo.svg", fromPortal("gamma"), "image/svg+xml", resource(QStringLiteral("/resource/logo.svg"))},
        {"/acme/images/header_logo.svg", {}, "image/svg+xml", resource(QStringLiteral("/resource/logo.svg"))},
        {"/gamma/images/login_screen_logo.svg", fromPortal("gamma"), "image/svg+xml",
         resource(QStringLiteral("/images/logo_QUV_ZARN.svg"))},
        // Outside the portal the exclusive project's values.
        {"/images/login_screen_logo.svg", {}, "image/svg+xml", "<svg id=\"exclusive\"/>"},
        {"/login_caption", {}, "text/plain", "Exclusive"},
        {"/acme/login_caption", fromPortal("acme"), "text/plain", "Acme <files>"},
        {"/acme/shportal_var/login_screen_caption||basic_color", {}, "application/json",
         "{\"\":null,\"basic_color\":\"white\",\"login_screen_caption\":\"Acme <files>\"}"},
        {"/acme/shareportal/quvshareportalcustom.css", {}, "text/css",
         ":root {    --shareportal-color: #ffffff;    --header-color: #ffffff;    --shareportal-is-light : 1;"
         "    --shareportal-is-dark  : 0;    --header-text-color : default; } "
         ".qz-header { justify-content : center; } .qz-header .header-icon { position : absolute; } "},
        {"/beta/shareportal/quvshareportalcustom.css", {}, "text/css",
         ":root {    --shareportal-color: #000000;    --header-color: #123456;    --shareportal-is-light : 0;"
         "    --shareportal-is-dark  : 1;    --header-text-color : white; } "},
        {"/gamma/shareportal/quvshareportalcustom.css", {}, "text/css", ":root {    --shareportal-color: #2b579a; } "},
    };
    for (const Case &c : cases) {
        const Fetched a = curl(port, c.target, c.extra);
        QVERIFY2(a.status == 200, c.target.constData());
        // Only the start is compared, because parameters such as a character set may follow the
        // type.
        QVERIFY2(a.headers.value("content-type").startsWith(c.type), c.target.constData());
        // Member order and escapes are the writer's choice; the members are what counts.
        const bool same = c.type == "application/json" ? QJsonDocument::fromJson(a.body) == QJsonDocument::fromJson(c.body)
                                                       : a.body == c.body;
        QVERIFY2(same, (c.target + ": " + a.body).constData());
    }
    // The portal's page carries the company's caption as HTML text.
    const Fetched page = curl(port, "/acme/shareportal/");
    QCOMPARE(page.status, 200);
    QVERIFY2(page.body.contains("<title>Acme &lt;files&gt;</title>"), page.body.constData());
    QCOMPARE(program.terminate(), 0);
}

QTEST_GUILESS_MAIN(tst_MobilePages)
#include "tst_mobilepages.moc"
