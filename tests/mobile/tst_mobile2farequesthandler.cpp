// The two-factor enrolment over loopback: the page behind a link, its expiry, the QR code an
// authenticator reads and the confirmation by a code that oathtool computes. The rows and links
// are written as the component that issues links writes them: hexadecimal ciphertexts of
// "|"-separated text under the installation's key.
#include "../http/rawclient.h"
#include "clientbasetables.h"
#include "freeports.h"
#include "json.h"
#include "logcapture.h"
#include "mobile2farequesthandler.h"
#include "mobileproxyserver.h"
#include "mobileserviceprobe.h"
#include "quvsymetriccrypt.h"
#include "quvzlib.h"
#include "testpki.h"

#include <QImage>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

namespace {

// Base32 text of 32 characters, which is 20 bytes. The same text goes into the stored row, to
// oathtool and into the expected otpauth URI.
const QString Secret = QStringLiteral("JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI");
const QString Expire = QStringLiteral("/twofa/getTwoFAExpire");
const QString QrCodeCall = QStringLiteral("/twofa/getTwoFAQrCode");
const QString Confirm = QStringLiteral("/twofa/checkTwoFaConfirmation");
// The gateway's clock in the tests; the stored expiry lies a day ahead of it.
const QDateTime Now(QDate(2026, 6, 1), QTime(10, 0, 0), Qt::UTC);

QString hexOf(const QByteArray &ciphered)
{
    return QString::fromLatin1(ciphered.toHex());
}

QString link(const QString &userId)
{
    // The random number makes two links for one user differ, which the tests need when they issue
    // a second link for the same enrolment.
    return hexOf(QUVSymetricCrypt::encrypt((userId + QStringLiteral("|issued|") + QString::number(QRandomGenerator::global()->generate())).toUtf8()));
}

// What oathtool makes of the secret at a moment.
QString oathtool(const QString &secret, const QDateTime &at)
{
    QProcess tool;
    // SHA-256 has to be named because oathtool defaults to SHA-1; its defaults of 6 digits and 30
    // seconds already match the URI checked in qrCode(). The moment is passed in UTC, so the
    // machine's time zone does not shift the code.
    tool.start(QStringLiteral("oathtool"), {QStringLiteral("--totp=sha256"), QStringLiteral("--base32"),
                                            QStringLiteral("--now=") + at.toUTC().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) + QStringLiteral(" UTC"),
                                            secret});
    // An empty string stands for a tool that is absent, hangs or fails; confirmation() checks the
    // length so that this shows up as its own message.
    if (!tool.waitForFinished(10000) || tool.exitCode() != 0)
        return QString();
    return QString::fromLatin1(tool.readAllStandardOutput()).trimmed();
}

QString otherCode(const QString &code)
{
    // Gives a well-formed code that is sure to differ: "000041" becomes "000042", and "999999"
    // wraps to 0 and is padded to "000000".
    return QString::number((code.toInt() + 1) % 1000000).rightJustified(6, QLatin1Char('0'));
}

// One response as the tests compare it. Status 0 means that no connection was made or no response
// came in time.
struct Answer
{
    int status = 0;
    QHttpResponseHeader header;
    QByteArray body;
};

// A gateway whose handlers are built by the gateway itself, listening on a loopback port.
struct Gateway
{
    // With a service, the server is created as belonging to it and must not be deleted here;
    // without one, this object is the only owner. Tests of the page alone pass null and so need no
    // database.
    explicit Gateway(MobileService *service)
        : server(new MobileProxyServer(service, 15))
        , owned(!service)
    {
        server->setInitialPoolSize(0);
        handler = qobject_cast<Mobile2FARequestHandler *>(server->handler(QStringLiteral("2FA")));
        // The handler asks for the time through this lambda on each use, so a test moves the clock
        // by assigning to now. The lambda holds the address of this object.
        handler->setClock([this] { return now; });
        // Port 0 means that no port could be opened; callers check it before they send.
        port = QuvTest::listenOnFreePort([this](int candidate) { return server->startListen(candidate, QHostAddress::LocalHost, false); });
    }
    ~Gateway()
    {
        // Deleting a server that belongs to a service would destroy it a second time when the
        // service goes.
        if (owned)
            delete server;
    }
    // A copy would delete the same server again, and the clock would still read the first object's
    // time.
    Gateway(const Gateway &) = delete;
    Gateway &operator=(const Gateway &) = delete;

    static QByteArray request(const QString &method, const QString &target, const QByteArray &body, const QByteArray &extra)
    {
        // The extra text must consist of whole header lines, each with its CRLF, because
        // Content-Length follows directly after it.
        return method.toLatin1() + ' ' + target.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra
            + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
    Answer send(RawClient &client, const QByteArray &bytes)
    {
        // The client collects all responses of its connection, so the number received so far is
        // the index of the next one. That lets one connection carry several requests in turn.
        const int before = client.headers.size();
        client.send(bytes);
        Answer a;
        if (!client.waitResponses(before + 1, 10000))
            return a;
        a.header = client.headers.at(before);
        a.status = a.header.statusCode();
        a.body = client.bodies.at(before);
        return a;
    }
    Answer http(const QString &method, const QString &target, const QByteArray &body = QByteArray(),
                const QByteArray &extra = QByteArray())
    {
        // Each request made this way has a connection of its own, so nothing carries over between
        // calls except what the gateway itself keeps.
        RawClient client;
        if (!client.connectTo(port))
            return Answer();
        return send(client, request(method, target, body, extra));
    }
    Answer call(const QString &path, const QVariantMap &fields)
    {
        return http(QStringLiteral("POST"), path, JSon::writeToByteArray(fields), "Content-Type: application/json\r\n");
    }
    Answer call(const QString &path, const QString &token, const QString &code = QString())
    {
        QVariantMap fields{{QStringLiteral("TwoFAId"), token}};
        // A null code leaves the field out of the JSON, while an empty but non-null one is sent as
        // an empty string.
        if (!code.isNull())
            fields.insert(QStringLiteral("code"), code);
        return call(path, fields);
    }

    // A service owns its gateway.
    MobileProxyServer *server;
    bool owned;
    Mobile2FARequestHandler *handler = nullptr;
    quint16 port = 0;
    // The time the handler sees; it stands still until a test changes it.
    QDateTime now = Now;
};

// The installation's key in a file of its own, as an install makes it.
struct InstalledKey
{
    // Creates the key file and makes it the current one for the whole process. The result is only
    // stored in ok, since a constructor cannot fail a test; Enrolment::init() checks it.
    InstalledKey()
    {
        path = dir.filePath(QStringLiteral("quvcrypt.key"));
        ok = QUVSymetricCrypt::installKeyFile(path);
        QUVSymetricCrypt::setKeyFile(path);
    }
    // The key path is process-wide state, so it is reset before the temporary folder that holds
    // the file is removed.
    ~InstalledKey() { QUVSymetricCrypt::setKeyFile(QString()); }
    QTemporaryDir dir;
    QString path;
    bool ok = false;
};

// The setting for one database test: key, service, second database handle and gateway. init() has
// to succeed before any other member is used, and the helpers below work on the table
// quv_users_ex.
struct Enrolment
{
    // Declared first, so the key exists before the service is configured and outlasts both service
    // and gateway, as members are destroyed in reverse order.
    InstalledKey key;
    MobileServiceProbe probe;
    QSqlDatabase check;
    std::unique_ptr<Gateway> gateway;

    bool init(QuvTest::DbFixture &db, QString *error)
    {
        // The probe opens its database connection in configure(), so everything below that uses
        // globalDatabase() depends on this step.
        if (!key.ok || !probe.configure(db)) {
            *error = QStringLiteral("service or key not set up");
            return false;
        }
        // The probe creates only its two service tables; the user table comes from the client
        // catalogue and has to be added before any row is inserted.
        if (!probe.databaseDriver()->updateTable(probe.globalDatabase(), clientBaseTables().value(QStringLiteral("quv_users_ex")), false)) {
            *error = probe.databaseDriver()->lastError().text();
            return false;
        }
        // The tests write and read rows through this handle, not through the service's own
        // connection. userData() can therefore close the latter on purpose.
        check = db.checkConnection();
        // The gateway is the service's child, ended with it.
        gateway.reset(new Gateway(&probe));
        if (!gateway->port) {
            *error = QStringLiteral("gateway does not listen");
            return false;
        }
        return true;
    }
    // A user with an enrolment issued: the stored secret names secretOwner.
    bool addUser(const QString &userId, const QString &userName, const QString &secretOwner = QString(),
                 const QString &secret = Secret, const QDateTime &expires = Now.addDays(1))
    {
        // The user id and the name are stored in plain text, the secret as hexadecimal ciphertext,
        // and the confirmed flag starts at 0.
        QSqlQuery insert(check);
        insert.prepare(QStringLiteral("insert into quv_users_ex (user_id, user_name, twofa_secret, twofa_expires, twofa_confirmed) "
                                      "values (?, ?, ?, ?, 0)"));
        insert.addBindValue(userId);
        insert.addBindValue(userName);
        // The plain text is "owner|secret". With the defaults u1 gets "u1|" and Secret; with
        // secretOwner "u1" the row of u2 names u1; with a null secret the text is the bare owner,
        // without a separator.
        insert.addBindValue(hexOf(QUVSymetricCrypt::encrypt(
            ((secretOwner.isNull() ? userId : secretOwner) + (secret.isNull() ? QString() : QLatin1Char('|') + secret)).toUtf8())));
        // The column holds local time, so the UTC moment is converted here and the tests convert
        // back when they compare.
        insert.addBindValue(expires.toLocalTime());
        if (!insert.exec())
            qWarning() << insert.lastError().text();
        // A failed insert reports -1 rows, so the same comparison covers errors too.
        return insert.numRowsAffected() == 1;
    }
    bool exec(const QString &sql, const QVariantList &values = QVariantList())
    {
        QSqlQuery query(check);
        query.prepare(sql);
        // Values fill the question marks by position, so their order must follow the statement.
        for (const QVariant &v : values)
            query.addBindValue(v);
        if (!query.exec())
            qWarning() << query.lastError().text();
        // True means that the statement ran, not that it changed a row: a delete that matches
        // nothing also counts as success.
        return query.isActive();
    }
    // confirmed flag and expiry of the user's row.
    QPair<int, QDateTime> row(const QString &userId)
    {
        QSqlQuery query(check);
        query.prepare(QStringLiteral("select twofa_confirmed, twofa_expires from quv_users_ex where user_id = ?"));
        query.addBindValue(userId);
        // -1 tells a missing row from an unconfirmed one, which gives 0.
        if (!query.exec() || !query.next())
            return {-1, QDateTime()};
        QDateTime expires = query.value(1).toDateTime();
        // A driver may return the time as text. "2026-06-01 10:00:07.000" becomes
        // "2026-06-01T10:00:07.000" for the ISO parser, which reads a time without a zone as local
        // time, just as addUser() stored it.
        if (query.value(1).type() == QVariant::String)
            expires = QDateTime::fromString(query.value(1).toString().replace(QLatin1Char(' '), QLatin1Char('T')), Qt::ISODateWithMs);
        return {query.value(0).toInt(), expires};
    }
};

// A macro and not a function, because QVERIFY2 leaves only the function it stands in: here a
// failed setup ends the test itself. It declares db and the enrolment in the test's scope, while
// the inner braces keep enrolError out of it.
#define QUV_ENROLMENT(name)                                                  \
    QUV_TEST_DATABASE(db);                                                   \
    Enrolment name;                                                          \
    {                                                                        \
        QString enrolError;                                                  \
        QVERIFY2(name.init(db, &enrolError), qPrintable(enrolError));        \
    }

// Crosses the engines with the cases, so 8 cases give 16 rows with names such as "sqlite: odd
// length". The test tells them apart by the kind column.
void addEngineCaseRows(const QStringList &cases)
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("kind");
    for (const char *engine : {"sqlite", "postgresql"}) {
        for (const QString &c : cases)
            QTest::newRow(qPrintable(QLatin1String(engine) + QStringLiteral(": ") + c)) << QString::fromLatin1(engine) << c;
    }
}

// Has an independent program read the picture, so the test does not depend on the code that drew
// it. Returns an empty string and fills error when nothing could be read.
QString decodeQr(const QByteArray &png, QString *error)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("qr.png"));
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(png) != png.size()) {
        *error = QStringLiteral("cannot write the picture");
        return QString();
    }
    // Closing flushes the buffered bytes; without it zbarimg could open a file that is still
    // incomplete.
    out.close();
    QProcess zbar;
    // The raw option prints the content alone, without the symbol type in front, so the output can
    // be compared with the URI directly.
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), QStringLiteral("--raw"), file});
    // zbarimg also ends with a non-zero code when it finds no symbol in the picture.
    if (!zbar.waitForFinished(20000) || zbar.exitCode() != 0) {
        *error = QStringLiteral("zbarimg (zbar-tools) read nothing: ") + QString::fromLocal8Bit(zbar.readAllStandardError());
        return QString();
    }
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

} // namespace

// Covers the handler from outside over HTTP, apart from claims() and userData(), which call it
// directly. Tests of the page and its files use a Gateway without a service; those that need
// stored users start with QUV_ENROLMENT and run once per engine or per engine and case.
class tst_Mobile2FARequestHandler : public QObject
{
    Q_OBJECT
private slots:
    // Registration lets the response header type travel as an argument of queued signals.
    void initTestCase() { qRegisterMetaType<QHttpResponseHeader>(); }

    void claims_data();
    void claims();
    void page_data();
    void page();
    void pageFilesFromResources_data();
    void pageFilesFromResources();
    void pageDeflated();
    void cookieSecureOnTls();
    void linkTokenNotLogged();
    void expiry_data();
    void expiry();
    void qrCode_data() { QuvTest::addEngineRows(); }
    void qrCode();
    void confirmation_data() { QuvTest::addEngineRows(); }
    void confirmation();
    void refused_data();
    void refused();
    void wrongCodesAreLimited_data() { QuvTest::addEngineRows(); }
    void wrongCodesAreLimited();
    void codeOncePerPeriod_data() { QuvTest::addEngineRows(); }
    void codeOncePerPeriod();
    void installationKeyRequired_data() { QuvTest::addEngineRows(); }
    void installationKeyRequired();
    void userData_data() { QuvTest::addEngineRows(); }
    void userData();
    void pageInBrowser_data();
    void pageInBrowser();
};

void tst_Mobile2FARequestHandler::claims_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("claimed");
    QTest::newRow("bare") << "/twofa" << true;
    QTest::newRow("slash") << "/twofa/" << true;
    QTest::newRow("link") << "/twofa/ABC" << true;
    QTest::newRow("call") << "/twofa/getTwoFAQrCode" << true;
    // The path is matched by its beginning and not by whole segments, so a longer word is claimed
    // as well.
    QTest::newRow("longer word") << "/twofactor" << true;
    // The page's own script and style sheet are left to another handler although they lie under
    // the same prefix; pageFilesFromResources() fetches them.
    QTest::newRow("script") << "/twofa/twofa.js" << false;
    QTest::newRow("style sheet") << "/twofa/twofa.css" << false;
    // The comparison is case-sensitive, so this spelling does not reach the enrolment.
    QTest::newRow("other case") << "/TwoFA/ABC" << false;
    QTest::newRow("index") << "/index.html" << false;
}

void tst_Mobile2FARequestHandler::claims()
{
    QFETCH(QString, path);
    QFETCH(bool, claimed);
    MobileProxyServer server(nullptr, 15);
    MobileRequestHandler *handler = server.handler(QStringLiteral("2FA"));
    QVERIFY(handler);
    // The position is pinned as well as the presence: this handler has to stay at the head of the
    // server's list.
    QCOMPARE(server.handlers().first(), handler);
    QCOMPARE(handler->canHandleRequest(QHttpRequestHeader(QStringLiteral("GET"), path), MobileRequestPath(path, &server, path)), claimed);
}

void tst_Mobile2FARequestHandler::page_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("cookie");
    QTest::newRow("link") << "GET" << "/twofa/ABC" << QByteArray() << "TwoFAId=ABC";
    QTest::newRow("bare") << "GET" << "/twofa" << QByteArray() << "TwoFAId=";
    // A semicolon ends a cookie's value, so a token copied as it stands would add a Domain
    // attribute. The expected cookie has an empty value instead.
    QTest::newRow("attributes smuggled in") << "GET" << "/twofa/AB;Domain=evil" << QByteArray() << "TwoFAId=";
    // Decoded, this reads "AB; Path=/", so the check has to hold for the decoded text too.
    QTest::newRow("encoded separator") << "GET" << "/twofa/AB%3B%20Path=/" << QByteArray() << "TwoFAId=";
    // A call without a usable token is answered with the page and status 200, not with the 499
    // that a refused token gets.
    QTest::newRow("call without token") << "POST" << "/twofa/getTwoFAExpire" << QByteArray("{\"code\": \"1\"}") << "TwoFAId=";
    QTest::newRow("call, body no object") << "POST" << "/twofa/checkTwoFaConfirmation" << QByteArray("[1, 2]") << "TwoFAId=";
    // The query keeps this from counting as a call, so the token in the body is ignored and the
    // cookie stays empty.
    QTest::newRow("call with query") << "POST" << "/twofa/getTwoFAExpire?x=1" << QByteArray("{\"TwoFAId\": \"00\"}") << "TwoFAId=";
}

// The page answers without touching a database: the gateway here has no service at all.
void tst_Mobile2FARequestHandler::page()
{
    QFETCH(QString, method);
    QFETCH(QString, target);
    QFETCH(QByteArray, body);
    QFETCH(QString, cookie);
    Gateway gateway(nullptr);
    QVERIFY(gateway.port);
    const Answer a = gateway.http(method, target, body);
    QCOMPARE(a.status, 200);
    QStringList names;
    // Lower case makes the comparison independent of how the header names are spelled.
    for (const auto &value : a.header.values())
        names << value.first.toLower();
    names.removeAll(QStringLiteral("date"));
    names.removeAll(QStringLiteral("connection"));
    // Both the set and the order are fixed, so an additional header fails the test. Date and
    // Connection were taken out above and may be present or not.
    QCOMPARE(names, (QStringList{"server", "set-cookie", "content-location", "content-length", "content-type", "cache-control"}));
    QCOMPARE(a.header.value(QStringLiteral("Set-Cookie")), cookie + QStringLiteral("; HttpOnly; SameSite=Strict"));
    QCOMPARE(a.header.value(QStringLiteral("Content-Location")), QStringLiteral("/twofa/index.html"));
    QVERIFY(a.header.value(QStringLiteral("Content-Type")).startsWith(QLatin1String("text/html")));
    QCOMPARE(a.header.value(QStringLiteral("Cache-Control")),
             QStringLiteral("no-store, no-cache, max-age=0, must-revalidate, proxy-revalidate"));
    QVERIFY(a.body.contains("<title>Quv DMS TwoFA</title>"));
    QVERIFY(a.body.contains("twofa.js?v=2.0"));
    // The placeholder must have been replaced by the version, which the script address checked
    // above shows as 2.0.
    QVERIFY(!a.body.contains("[QUVCLIENT_VERSION_STRING]"));
}

void tst_Mobile2FARequestHandler::pageFilesFromResources_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("script") << "/twofa/twofa.js" << "javascript" << QByteArray("Wrong code!");
    QTest::newRow("script, versioned") << "/twofa/twofa.js?v=2.0" << "javascript" << QByteArray("LINK IS NOT VALID!");
    QTest::newRow("style sheet") << "/twofa/twofa.css" << "text/css" << QByteArray(".twofa");
}

// The script and the style sheet are plain files of the resource handler: tags, caching.
void tst_Mobile2FARequestHandler::pageFilesFromResources()
{
    QFETCH(QString, target);
    QFETCH(QString, type);
    QFETCH(QByteArray, text);
    Gateway gateway(nullptr);
    const Answer a = gateway.http(QStringLiteral("GET"), target);
    QCOMPARE(a.status, 200);
    QVERIFY2(a.header.value(QStringLiteral("Content-Type")).contains(type), qPrintable(a.header.value(QStringLiteral("Content-Type"))));
    QVERIFY(a.header.hasKey(QStringLiteral("ETag")));
    // Only the page hands out the token cookie; its files must not set or clear it.
    QVERIFY(!a.header.hasKey(QStringLiteral("Set-Cookie")));
    QVERIFY(a.body.contains(text));
}

void tst_Mobile2FARequestHandler::pageDeflated()
{
    Gateway gateway(nullptr);
    const Answer plain = gateway.http(QStringLiteral("GET"), QStringLiteral("/twofa/ABC"));
    const Answer packed = gateway.http(QStringLiteral("GET"), QStringLiteral("/twofa/ABC"), QByteArray(), "Accept-Encoding: gzip, deflate\r\n");
    QCOMPARE(packed.status, 200);
    QCOMPARE(packed.header.value(QStringLiteral("Content-Encoding")), QStringLiteral("deflate"));
    // The length has to count the packed bytes; with the unpacked size a client would wait for
    // bytes that never come.
    QCOMPARE(packed.header.value(QStringLiteral("Content-Length")).toInt(), packed.body.size());
    // Unpacking must give exactly the page sent without compression. Of the two encodings offered,
    // the gateway picks deflate.
    QCOMPARE(QUVZlib::inflate(packed.body), plain.body);
    QVERIFY(!plain.header.hasKey(QStringLiteral("Content-Encoding")));
}

// Secure only on the TLS connection: a browser drops a Secure cookie that came over plain HTTP.
void tst_Mobile2FARequestHandler::cookieSecureOnTls()
{
    Gateway gateway(nullptr);
    const TestPki::Identity ca = TestPki::makeCa("Test Root");
    const TestPki::Identity leaf = TestPki::issue(ca, "localhost", 2);
    // The certificate is installed before the TLS port opens. The same server then listens on two
    // ports, one plain and one with TLS, which shows that the cookie follows the connection and
    // not the server.
    QVERIFY(gateway.server->setServerCertificate(leaf.pem(), QString(), QByteArray()));
    const quint16 tlsPort = QuvTest::listenOnFreePort(
        [&](int candidate) { return gateway.server->startListen(candidate, QHostAddress::LocalHost, true); });
    QVERIFY(tlsPort);
    RawClient tls(new QSslSocket);
    // The client trusts only the test's own root, which issued the leaf certificate for localhost.
    QVERIFY(tls.connectTls(tlsPort, {QSslCertificate(ca.certPem, QSsl::Pem)}));
    const Answer secure = gateway.send(tls, Gateway::request(QStringLiteral("GET"), QStringLiteral("/twofa/ABC"), QByteArray(), QByteArray()));
    QCOMPARE(secure.header.value(QStringLiteral("Set-Cookie")), QStringLiteral("TwoFAId=ABC; HttpOnly; SameSite=Strict; Secure"));
    const Answer plain = gateway.http(QStringLiteral("GET"), QStringLiteral("/twofa/ABC"));
    QCOMPARE(plain.header.value(QStringLiteral("Set-Cookie")), QStringLiteral("TwoFAId=ABC; HttpOnly; SameSite=Strict"));
}

// Whoever reads the gateway's trace must not be able to open someone's enrolment with it.
void tst_Mobile2FARequestHandler::linkTokenNotLogged()
{
    // Debug output is switched on because the request trace is what could carry the token; with
    // the category silent the check below would prove nothing.
    QLoggingCategory::setFilterRules(QStringLiteral("quv.mobile.debug=true"));
    const QString token = QStringLiteral("0123456789abcdef0123456789abcdef");
    QuvTest::LogCapture log;
    {
        // The inner block ends the gateway before the log is examined, so output from its shutdown
        // is captured too.
        Gateway gateway(nullptr);
        for (const QString &target : {QStringLiteral("/twofa/") + token, QStringLiteral("/twofa/") + token + QStringLiteral("?x=1")})
            QCOMPARE(gateway.http(QStringLiteral("GET"), target).status, 200);
    }
    // Filter rules are global to the process and would otherwise stay on for the tests that
    // follow.
    QLoggingCategory::setFilterRules(QString());
    // Shows that the trace line was really written, which gives the next check its meaning.
    QVERIFY(log.contains(QStringLiteral("MobileProxyServer::newRequest: path=/twofa/")));
    // Looks for the token from its third character on, so a log that keeps just the first two
    // characters as a hint passes, while one with the remaining 30 fails.
    QVERIFY(!log.contains(token.mid(2)));
}

void tst_Mobile2FARequestHandler::expiry_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("secondsLeft");
    QTest::addColumn<int>("status");
    for (const char *engine : {"sqlite", "postgresql"}) {
        QTest::newRow(qPrintable(QString::fromLatin1(engine) + QStringLiteral(": 61 s left"))) << QString::fromLatin1(engine) << 61 << 200;
        // The limit lies a minute before the stored expiry: with 61 seconds left the link still
        // works, with 60 it is refused.
        QTest::newRow(qPrintable(QString::fromLatin1(engine) + QStringLiteral(": 60 s left"))) << QString::fromLatin1(engine) << 60 << 499;
        QTest::newRow(qPrintable(QString::fromLatin1(engine) + QStringLiteral(": expired"))) << QString::fromLatin1(engine) << -5 << 499;
    }
}

void tst_Mobile2FARequestHandler::expiry()
{
    QFETCH(int, secondsLeft);
    QFETCH(int, status);
    QUV_ENROLMENT(e);
    QVERIFY(e.addUser(QStringLiteral("u1"), QStringLiteral("Anna")));
    const QDateTime expires = Now.addDays(1);
    // The row stays the same and the clock moves instead. The expiry is 2 June 10:00:00 UTC, so 60
    // seconds left means 09:59:00, and -5 means 10:00:05, already past it.
    e.gateway->now = expires.addSecs(-secondsLeft);
    const Answer a = e.gateway->call(Expire, link(QStringLiteral("u1")));
    QCOMPARE(a.status, status);
    QVERIFY(!a.header.hasKey(QStringLiteral("Content-Type")));
    if (status == 200) {
        // The body carries the expiry as Qt's text date in local time. That format has whole
        // seconds only, which is enough because the stored moment has no fraction.
        QCOMPARE(QDateTime::fromString(QString::fromUtf8(a.body), Qt::TextDate), expires.toLocalTime());
    } else {
        QCOMPARE(a.body, QByteArray("Link is not valid!"));
        // The other calls follow the same rule.
        QCOMPARE(e.gateway->call(QrCodeCall, link(QStringLiteral("u1"))).status, 499);
    }
}

void tst_Mobile2FARequestHandler::qrCode()
{
    QUV_ENROLMENT(e);
    // Blanks and an ampersand in the name test the escaping of the URI's label.
    QVERIFY(e.addUser(QStringLiteral("u1"), QStringLiteral("Anna Maria & Co")));
    const Answer a = e.gateway->call(QrCodeCall, link(QStringLiteral("u1")));
    QCOMPARE(a.status, 200);
    QVERIFY(!a.header.hasKey(QStringLiteral("Content-Type")));
    const QImage image = QImage::fromData(a.body, "PNG");
    QCOMPARE(image.size(), QSize(100, 100));
    QString error;
    const QString uri = decodeQr(a.body, &error);
    QVERIFY2(!uri.isEmpty(), qPrintable(error));
    // Blanks must appear as %20 and the ampersand as %26. A plus sign for a blank would be shown
    // literally by readers that decode only percent escapes.
    QCOMPARE(uri, QStringLiteral("otpauth://totp/Anna%20Maria%20%26%20Co?secret=") + Secret
                 + QStringLiteral("&issuer=Quv%20DMS%20Zarn&algorithm=SHA256&digits=6&period=30"));
    // Read as an app reads it: the name whole, no parameter added by it.
    const QUrl url(uri);
    QCOMPARE(url.path(QUrl::FullyDecoded), QStringLiteral("/Anna Maria & Co"));
    const QUrlQuery query(url);
    // The five are secret, issuer, algorithm, digits and period; an unescaped character from the
    // name or issuer could add or split one.
    QCOMPARE(query.queryItems().size(), 5);
    QCOMPARE(query.queryItemValue(QStringLiteral("issuer"), QUrl::FullyDecoded), QStringLiteral("Quv DMS Zarn"));
    QCOMPARE(query.queryItemValue(QStringLiteral("secret")), Secret);
}

void tst_Mobile2FARequestHandler::confirmation()
{
    QUV_ENROLMENT(e);
    QVERIFY(e.addUser(QStringLiteral("u1"), QStringLiteral("Anna")));
    QVERIFY(e.addUser(QStringLiteral("u2"), QStringLiteral("Ben")));
    const QString token = link(QStringLiteral("u1"));
    const QString code = oathtool(Secret, Now);
    QVERIFY2(code.size() == 6, "oathtool gave no code");
    // Taken before the first attempt, so the comparison after the wrong code covers the flag and
    // the expiry together.
    const auto before = e.row(QStringLiteral("u1"));

    const Answer wrong = e.gateway->call(Confirm, token, otherCode(code));
    // A wrong code is not an error status: the answer is 200 with an empty body, and only the text
    // of the success message tells the two apart. 499 is kept for links that are not valid.
    QCOMPARE(wrong.status, 200);
    QVERIFY(wrong.body.isEmpty());
    QCOMPARE(e.row(QStringLiteral("u1")), before);

    // 10:00:07 lies in the same 30-second period as 10:00:00, so the code stays right while the
    // stored moment can be told from the start time.
    e.gateway->now = Now.addSecs(7);
    const Answer right = e.gateway->call(Confirm, token, code);
    QCOMPARE(right.status, 200);
    QCOMPARE(right.body, QByteArray("twoFA code is valid!"));
    const auto after = e.row(QStringLiteral("u1"));
    QCOMPARE(after.first, 1);
    // Confirming overwrites the expiry with the moment of confirmation, here 10:00:07 instead of
    // the next day.
    QCOMPARE(after.second.toUTC(), Now.addSecs(7));
    // The other user's enrolment is untouched.
    QCOMPARE(e.row(QStringLiteral("u2")).first, 0);

    // A confirmed enrolment cannot be replayed, by any call.
    for (const QString &path : {Expire, QrCodeCall, Confirm}) {
        // The code goes along with all three calls, so the refusal comes from the confirmed row
        // and not from a missing field.
        const Answer again = e.gateway->call(path, token, code);
        QCOMPARE(again.status, 499);
        QCOMPARE(again.body, QByteArray("Link is not valid!"));
    }
}

void tst_Mobile2FARequestHandler::refused_data()
{
    // Every case must end in the same status and text, so an answer does not reveal which part was
    // wrong.
    addEngineCaseRows({"empty token", "not hexadecimal", "odd length", "other key", "another user's secret", "vanished row",
                       "secret without code secret", "no such user"});
}

void tst_Mobile2FARequestHandler::refused()
{
    QFETCH(QString, kind);
    QUV_ENROLMENT(e);
    QVERIFY(e.addUser(QStringLiteral("u1"), QStringLiteral("Anna")));
    // The row of u2 holds a secret that names u1, as if it had been copied from that user's row.
    QVERIFY(e.addUser(QStringLiteral("u2"), QStringLiteral("Ben"), QStringLiteral("u1")));
    // The null secret leaves the stored text as "u3" alone, with no code secret to check against.
    QVERIFY(e.addUser(QStringLiteral("u3"), QStringLiteral("Cleo"), QString(), QString()));
    // Starts from a valid link; each branch then spoils one thing, either the token or the row
    // behind it. Removing one character from the hexadecimal text leaves an odd length, which
    // cannot be whole bytes.
    QString token = link(QStringLiteral("u1"));
    if (kind == QLatin1String("empty token"))
        token.clear();
    else if (kind == QLatin1String("not hexadecimal"))
        token = QStringLiteral("zz") + token;
    else if (kind == QLatin1String("odd length"))
        token.chop(1);
    else if (kind == QLatin1String("other key"))
        token = hexOf(QUVSymetricCrypt::encrypt("u1|issued", "some other key"));
    else if (kind == QLatin1String("another user's secret"))
        token = link(QStringLiteral("u2"));
    else if (kind == QLatin1String("vanished row"))
        QVERIFY(e.exec(QStringLiteral("delete from quv_users_ex where user_id = ?"), {QStringLiteral("u1")}));
    else if (kind == QLatin1String("secret without code secret"))
        token = link(QStringLiteral("u3"));
    else if (kind == QLatin1String("no such user"))
        token = link(QStringLiteral("nobody"));
    // The code is the right one for the stored secret, so a refusal must come from the token or
    // the row.
    const QString code = oathtool(Secret, Now);
    for (const QString &path : {Expire, QrCodeCall, Confirm}) {
        const Answer a = e.gateway->call(path, token, code);
        QCOMPARE(a.status, 499);
        QCOMPARE(a.body, QByteArray("Link is not valid!"));
    }
    QVERIFY(e.row(QStringLiteral("u2")).first == 0 && e.row(QStringLiteral("u3")).first == 0);
    // In that case the row is gone and row() would give -1, so the flag is checked only for the
    // other kinds.
    if (kind != QLatin1String("vanished row"))
        QCOMPARE(e.row(QStringLiteral("u1")).first, 0);
}

// A six-digit code falls to guessing unless the guesses are few: five per link, and the link is
// dead for the rest of its time. Nothing of the guesses, the secret or the link reaches the log.
void tst_Mobile2FARequestHandler::wrongCodesAreLimited()
{
    QUV_ENROLMENT(e);
    QVERIFY(e.addUser(QStringLiteral("u1"), QStringLiteral("Anna")));
    const QString token = link(QStringLiteral("u1"));
    const QString code = oathtool(Secret, Now);
    // Capturing starts before the first guess, so the checks at the end cover every request of
    // this test.
    QuvTest::LogCapture log;
    QStringList guesses;
    for (int i = 0; i < Mobile2FARequestHandler::MaxWrongCodes; ++i) {
        guesses << QString::number(424240 + i);
        // If a guess happens to be the right code it would confirm the enrolment, so its neighbour
        // is sent instead.
        if (guesses.last() == code)
            guesses.last() = otherCode(code);
        // Every second guess spells the link in upper case. Hexadecimal digits decode alike in
        // both cases, so the guesses have to count against one link; counting by spelling would
        // allow twice as many.
        const Answer a = e.gateway->call(Confirm, i % 2 ? token.toUpper() : token, guesses.last());
        QCOMPARE(a.status, 200);
        QVERIFY(a.body.isEmpty());
    }
    // Even the right code is refused now, and so is the expiry call below, because the limit ends
    // the link as a whole. The row itself stays unconfirmed.
    QCOMPARE(e.gateway->call(Confirm, token, code).status, 499);
    QCOMPARE(e.gateway->call(Expire, token).status, 499);
    QCOMPARE(e.row(QStringLiteral("u1")).first, 0);
    // A new link for the user starts afresh.
    const Answer fresh = e.gateway->call(Confirm, link(QStringLiteral("u1")), code);
    // The limit belongs to the link and not to the user, so wrong guesses on one link do not lock
    // the user out of a new one.
    QCOMPARE(fresh.body, QByteArray("twoFA code is valid!"));

    const QString all = log.all();
    // Shows that wrong codes are logged at all; without it the checks for absent text could pass
    // on an empty log.
    QVERIFY(all.contains(QLatin1String("wrong code")));
    for (const QString &guess : guesses)
        QVERIFY2(!all.contains(guess), qPrintable(guess));
    QVERIFY(!all.contains(code));
    QVERIFY(!all.contains(Secret));
    // Half of a link's first 32 digits is already too much, in either case, since both spellings
    // were sent.
    QVERIFY(!all.contains(token.left(16), Qt::CaseInsensitive));
}

// A code someone watched being typed is of no use to them afterwards, even where a new link
// was issued for the same secret within the same period.
void tst_Mobile2FARequestHandler::codeOncePerPeriod()
{
    QUV_ENROLMENT(e);
    QVERIFY(e.addUser(QStringLiteral("u1"), QStringLiteral("Anna")));
    const QString code = oathtool(Secret, Now);
    QCOMPARE(e.gateway->call(Confirm, link(QStringLiteral("u1")), code).body, QByteArray("twoFA code is valid!"));
    // Puts the row back to unconfirmed with a day to run, as a newly issued enrolment with the
    // same secret would have it.
    QVERIFY(e.exec(QStringLiteral("update quv_users_ex set twofa_confirmed = 0, twofa_expires = ? where user_id = ?"),
                   {Now.addDays(1).toLocalTime(), QStringLiteral("u1")}));
    const QString second = link(QStringLiteral("u1"));
    // 10:00:20 is still in the period that began at 10:00:00, so the old code is right by its
    // arithmetic and only its earlier use can rule it out.
    e.gateway->now = Now.addSecs(20);
    const Answer replay = e.gateway->call(Confirm, second, code);
    QCOMPARE(replay.status, 200);
    // The replay looks like any wrong code: status 200 and no text.
    QVERIFY(replay.body.isEmpty());
    QCOMPARE(e.row(QStringLiteral("u1")).first, 0);
    // The code of the next period is a new code.
    const QString next = oathtool(Secret, Now.addSecs(30));
    // Two neighbouring periods could by chance share a code; the check makes sure that the last
    // step really tests a different one.
    QVERIFY(next != code);
    // The clock still stands at 10:00:20 while this code belongs to the period from 10:00:30, so
    // the handler accepts a code from the following period.
    QCOMPARE(e.gateway->call(Confirm, second, next).body, QByteArray("twoFA code is valid!"));
}

// Links and secrets made under the key every copy of the program carries open nothing, nor
// does anything while the installation has no key file.
void tst_Mobile2FARequestHandler::installationKeyRequired()
{
    QUV_ENROLMENT(e);
    QTemporaryDir none;
    QUVSymetricCrypt::setKeyFile(none.filePath(QStringLiteral("absent.key")));
    QVERIFY(e.addUser(QStringLiteral("u1"), QStringLiteral("Anna")));
    // With the key path leading to no file, both this link and the row of u1 are encrypted under
    // the built-in key.
    const QString builtIn = link(QStringLiteral("u1"));
    QCOMPARE(e.gateway->call(Expire, builtIn).status, 499);

    QUVSymetricCrypt::setKeyFile(e.key.path);
    // The installation's key is back in place, but the link made without it stays invalid.
    QCOMPARE(e.gateway->call(Expire, builtIn).status, 499);
    // A link under the installation's key, but the stored secret under the built-in one.
    QCOMPARE(e.gateway->call(Expire, link(QStringLiteral("u1"))).status, 499);
    // The counterpart: row and link both made under the installation's key are accepted, so the
    // refusals above come from the key and not from the setup.
    QVERIFY(e.addUser(QStringLiteral("u2"), QStringLiteral("Ben")));
    QCOMPARE(e.gateway->call(Expire, link(QStringLiteral("u2"))).status, 200);
}

void tst_Mobile2FARequestHandler::userData()
{
    QUV_ENROLMENT(e);
    // Only id and name are given, so the enrolment columns keep whatever the table sets by
    // default.
    QVERIFY(e.exec(QStringLiteral("insert into quv_users_ex (user_id, user_name) values ('u9', 'Nine')")));
    const QVariantMap bare = e.gateway->handler->getUserTwoFAData(QStringLiteral("u9"));
    // A QMap returns its keys sorted, so the list is compared in alphabetical order. All four keys
    // must be present even for a user without an enrolment.
    QCOMPARE(bare.keys(), (QStringList{"twoFAConfirmed", "twoFAExpires", "twoFASecret", "username"}));
    QCOMPARE(bare.value(QStringLiteral("username")).toString(), QStringLiteral("Nine"));
    QCOMPARE(bare.value(QStringLiteral("twoFAConfirmed")).toBool(), false);
    QVERIFY(!bare.value(QStringLiteral("twoFAExpires")).toDateTime().isValid());
    QVERIFY(e.gateway->handler->getUserTwoFAData(QStringLiteral("nobody")).isEmpty());
    // Bound, not pasted in.
    QVERIFY(e.gateway->handler->getUserTwoFAData(QStringLiteral("x' or '1'='1")).isEmpty());
    // A query that cannot run: the service's connection is gone.
    QSqlDatabase service = e.probe.globalDatabase();
    // QSqlDatabase objects are handles to a shared connection, so closing this copy closes the one
    // the handler uses.
    service.close();
    // Has to be registered before the call that logs the warning. QtTest also fails the test when
    // the expected message never comes, so this checks the warning as well.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Mobile2FARequestHandler::handleRequest: checkTwoFaConfirmation\\(\\): UserId not valid!")));
    QVERIFY(e.gateway->handler->getUserTwoFAData(QStringLiteral("u9")).isEmpty());
}

void tst_Mobile2FARequestHandler::pageInBrowser_data()
{
    addEngineCaseRows({"valid link", "invalid link"});
}

// Headless Chromium opens the link and runs the page's script against the gateway; the page as
// it stands afterwards shows the countdown and the picture, or only the error state.
void tst_Mobile2FARequestHandler::pageInBrowser()
{
    QFETCH(QString, kind);
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    QVERIFY2(!chromium.isEmpty(), "chromium is not installed (scripts/install-deps.sh installs it)");
    QUV_ENROLMENT(e);
    // The page counts down by the browser's clock.
    e.gateway->handler->setClock(nullptr);
    // Real time is used here, so the expiry is set from the current time and not from Now. Two
    // days and three hours leave a fixed day and hour part to compare.
    QVERIFY(e.addUser(QStringLiteral("u1"), QStringLiteral("Anna"), QString(), Secret,
                      QDateTime::currentDateTimeUtc().addDays(2).addSecs(3 * 3600)));
    const QString token = kind == QLatin1String("valid link") ? link(QStringLiteral("u1")) : link(QStringLiteral("nobody"));
    QTemporaryDir profile;
    // Automatic removal is off because browser processes may still be writing to the folder when
    // the main one ends; it is removed with retries further down.
    profile.setAutoRemove(false);
    QProcess browser;
    browser.setStandardErrorFile(QProcess::nullDevice());
    // The virtual time budget lets the page's timers run through five seconds before the document
    // is printed, so the requests and the first countdown step can appear in it. Standard output
    // then holds the final document.
    browser.start(chromium, {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                             QStringLiteral("--no-first-run"), QStringLiteral("--disable-background-networking"),
                             QStringLiteral("--user-data-dir=") + profile.path(), QStringLiteral("--virtual-time-budget=5000"),
                             QStringLiteral("--dump-dom"), QStringLiteral("http://127.0.0.1:%1/twofa/%2").arg(e.gateway->port).arg(token)});
    QVERIFY(browser.waitForStarted(10000));
    // The gateway serves the page from this thread, so the event loop has to keep running while
    // the browser loads it.
    const bool finished = QTest::qWaitFor([&] { return browser.state() == QProcess::NotRunning; }, 60000);
    if (!finished) {
        // A browser that hangs is ended here, but the verdict waits until the profile has been
        // dealt with, so a failing run tidies up too.
        browser.kill();
        browser.waitForFinished(10000);
    }
    // Tries again for up to ten seconds; a folder that cannot be removed gives a warning and does
    // not fail the test.
    if (!QTest::qWaitFor([&] { return QDir(profile.path()).removeRecursively(); }, 10000))
        qWarning("the browser profile %s was left behind", qPrintable(profile.path()));
    QVERIFY2(finished, "chromium did not finish");
    const QString dom = QString::fromUtf8(browser.readAllStandardOutput());
    // The pattern cannot run past the closing bracket of the tag, so it finds the hidden attribute
    // of this element and not one further on.
    const QRegularExpression errorHidden(QStringLiteral("id=\"twofa-error\"[^>]*hidden"));
    if (kind == QLatin1String("valid link")) {
        // Shortly after the start the remaining time reads 2d 2h and fifty-odd minutes; accepting
        // any minute from 50 to 59 leaves room for a slow browser.
        QVERIFY2(QRegularExpression(QStringLiteral("id=\"twofa-countdown\">2d 2h 5\\dm \\d+s </span>")).match(dom).hasMatch(),
                 qPrintable(dom));
        QVERIFY2(dom.contains(QLatin1String("Link valid for:")), qPrintable(dom));
        // A blob address can only come from the script, so it shows that the picture was fetched
        // by a call and put into the page.
        QVERIFY2(QRegularExpression(QStringLiteral("id=\"twofa-qrcode\"[^>]*src=\"blob:")).match(dom).hasMatch(), qPrintable(dom));
        QVERIFY(errorHidden.match(dom).hasMatch());
    } else {
        // The negative case reads the same attributes the other way round: the error is visible
        // and the enrolment part is hidden.
        QVERIFY2(!errorHidden.match(dom).hasMatch(), qPrintable(dom));
        QVERIFY(dom.contains(QLatin1String("LINK IS NOT VALID!")));
        QVERIFY(QRegularExpression(QStringLiteral("id=\"twofa-enrol\"[^>]*hidden")).match(dom).hasMatch());
    }
}

QTEST_MAIN(tst_Mobile2FARequestHandler)
#include "tst_mobile2farequesthandler.moc"
