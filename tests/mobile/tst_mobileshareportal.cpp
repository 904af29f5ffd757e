// The share portal over JSON-RPC on loopback: share-password login with its throttle and
// session cookie, the receiver's share list, and the remote-signing rendezvous through parked
// calls. The share rows are written by another component; the tests write them as it does.
#include "clientbasetables.h"
#include "databasedriver.h"
#include "databasefield.h"
#include "logcapture.h"
#include "mobileserviceprobe.h"
#include "rpcgateway.h"
#include "rpcresponse.h"
#include "testpki.h"

#include <QCryptographicHash>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// The document id is part of the hashed text, so one password gives a different stored value for
// each document. For D1 the text is "doc-D1|a@x|one", and toHex() returns its SHA-1 digest as 40
// lower-case hexadecimal digits. The case matters, because the login test expects an upper-case
// copy to be refused.
QString storedForm(const QString &docid, const QString &email, const QString &password)
{
    return QString::fromLatin1(
        QCryptographicHash::hash((docid + QLatin1Char('|') + email + QLatin1Char('|') + password).toLatin1(), QCryptographicHash::Sha1).toHex());
}

// These columns have to cover what Portal::init inserts. Its insert names ten of the eleven and
// leaves date_download null, as for a share that was not downloaded yet.
DatabaseTable shareTable()
{
    DatabaseTable table(QStringLiteral("quv_document_share"));
    table.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 64, true));
    table.addDatabaseField(DatabaseField(QStringLiteral("docid"), QVariant::String, 64));
    table.addDatabaseField(DatabaseField(QStringLiteral("receiver_email"), QVariant::String, 255));
    table.addDatabaseField(DatabaseField(QStringLiteral("password"), QVariant::String, 64));
    table.addDatabaseField(DatabaseField(QStringLiteral("date_expires"), QVariant::DateTime));
    table.addDatabaseField(DatabaseField(QStringLiteral("share_type"), QVariant::Int));
    table.addDatabaseField(DatabaseField(QStringLiteral("description"), QVariant::String, 255));
    table.addDatabaseField(DatabaseField(QStringLiteral("date_shared"), QVariant::DateTime));
    table.addDatabaseField(DatabaseField(QStringLiteral("date_download"), QVariant::DateTime));
    table.addDatabaseField(DatabaseField(QStringLiteral("signature_status"), QVariant::Int));
    table.addDatabaseField(DatabaseField(QStringLiteral("user_id"), QVariant::String, 64));
    return table;
}

// One share in readable form. Portal::init turns it into a row: it derives the docid from the id,
// hashes the password and makes a date out of the day offset.
struct Share
{
    // Becomes the row id, and with the prefix "doc-" the docid: D1 is stored with docid doc-D1.
    // The expected lists in the tests name this short id.
    const char *id;
    const char *email;
    const char *password;
    // Decides together with the expiry whether a share opens. The tests expect type 1 to open even
    // when its date has passed (D1), type 2 only up to its expiry day (D2, D3), and type 3 to be
    // refused (D4).
    int type;
    // Days relative to the day of the run, so the rows do not age: 0 expires today, -1 expired
    // yesterday.
    int expiresInDays;
    const char *description;
    // Refers to a user_id in quv_users_ex, from which the list takes the sharer's name: u2 on D2
    // is reported as Bob.
    const char *userId;
};

// a@x holds two open shares with different passwords, an expired one and a type 3 one.
const Share Shares[] = {
    {"D1", "a@x", "one", 1, -30, "Annual Report 2026", "u1"},
    {"D2", "a@x", "two", 2, 0, "report on annual budget", "u2"},
    {"D3", "a@x", "three", 2, -1, "Annual summary report", "u1"},
    {"D4", "a@x", "four", 3, 10, "Annual Report draft", "u2"},
    {"D5", "b@x", "five", 1, 0, "Annual Report 2026", "u1"},
    {"D6", "c@x", "six", 1, 0, "upper-case stored form", "u1"},
};

// A complete portal for one test: the service, the HTTP server it is registered on, and a database
// connection for the test's own statements. Members are destroyed in reverse order, so the gateway
// goes before the probe whose portal it serves.
struct Portal
{
    MobileServiceProbe probe;
    RpcGateway gateway;
    // The test's own way into the database, apart from the service's globalDatabase(). It writes
    // the rows and, in lostConnectionIsReopened, ends the service's session from outside.
    QSqlDatabase check;

    // Builds the portal in a fixed order: configure the service, create the tables, fill them,
    // register the portal, listen. It has to return true before call or login is used, because
    // they connect to gateway.port.
    bool init(QuvTest::DbFixture &db, QString *error)
    {
        if (!probe.configure(db)) {
            *error = QStringLiteral("service not configured");
            return false;
        }
        // The share table comes from the definition above, while quv_users_ex comes from the
        // client's own table definitions, so the user rows are written against the real columns.
        for (const DatabaseTable &table : {shareTable(), clientBaseTables().value(QStringLiteral("quv_users_ex"))}) {
            if (!probe.databaseDriver()->updateTable(probe.globalDatabase(), table, false)) {
                *error = probe.databaseDriver()->lastError().text();
                return false;
            }
        }
        check = db.checkConnection();
        for (const Share &share : Shares) {
            QSqlQuery insert(check);
            insert.prepare(QStringLiteral("insert into quv_document_share (id, docid, receiver_email, password, date_expires, share_type, "
                                          "description, date_shared, signature_status, user_id) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
            const QString id = QLatin1String(share.id);
            // Only the hash reaches the database; the readable password stays in Shares for the
            // tests to log in with.
            QString stored = storedForm(QStringLiteral("doc-") + id, QLatin1String(share.email), QLatin1String(share.password));
            // The same digest in other letters. It shows that the stored form is compared exactly:
            // the password "six" is right, yet the login test expects a refusal.
            if (id == QLatin1String("D6"))
                stored = stored.toUpper();
            // The placeholders are positional, so these ten values must stay in the order of the
            // column list above. Expiry is set to noon, yet D2, which expires today, must open at
            // whatever hour the test runs; the day has to decide, not the time.
            for (const QVariant &value : QVariantList{id, QStringLiteral("doc-") + id, QLatin1String(share.email), stored,
                                                      QDateTime(QDate::currentDate().addDays(share.expiresInDays), QTime(12, 0)),
                                                      share.type, QLatin1String(share.description),
                                                      QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5)), 0, QLatin1String(share.userId)})
                insert.addBindValue(value);
            if (!insert.exec()) {
                *error = insert.lastError().text();
                return false;
            }
        }
        // Alice is there twice on purpose: a plain join over user_id would return D1 two times,
        // and the list sizes and orders checked in the tests would no longer match.
        const QPair<const char *, const char *> users[] = {{"u1", "Alice"}, {"u1", "Alice"}, {"u2", "Bob"}};
        for (const auto &user : users) {
            // Two certificates of one user are two rows.
            QSqlQuery insert(check);
            insert.prepare(QStringLiteral("insert into quv_users_ex (user_id, user_name) values (?, ?)"));
            insert.addBindValue(QLatin1String(user.first));
            insert.addBindValue(QLatin1String(user.second));
            if (!insert.exec()) {
                *error = insert.lastError().text();
                return false;
            }
        }
        probe.registerSharePortal(&gateway.server);
        return gateway.listen();
    }

    // One call on a connection of its own; the answer's map, empty when none came.
    QVariantMap call(const QString &method, const QVariantList &params, const QString &cookie = QString(),
                     QHttpResponseHeader *header = nullptr)
    {
        // The connection ends with this function, so two calls have nothing in common but the
        // cookie the caller passes on. A call that stays parked needs a RawClient that the test
        // itself keeps.
        RawClient client;
        if (!client.connectTo(gateway.port))
            return QVariantMap();
        // Without a cookie no Cookie line is sent at all, which is how the tests make a request
        // without a session. Extra header text has to end in CRLF, as it goes into the request
        // head.
        client.send(RpcGateway::post(RpcGateway::call(QStringLiteral("shareportal"), method, params),
                                     cookie.isEmpty() ? QByteArray() : "Cookie: " + cookie.toLatin1() + "\r\n"));
        if (!client.waitResponses(1, 10000))
            return QVariantMap();
        // Written only after a response has arrived; on a failed connection or a timeout the
        // caller's header stays as it was.
        if (header)
            *header = client.headers.first();
        return JSon::read(client.bodies.first()).toMap();
    }
    // A remote signing started on the client's connection; true once its call is parked.
    bool startRemoteSign(RawClient &client, const QString &session, const QString &pin)
    {
        // The client belongs to the caller and has to outlive the signing: when it is destroyed
        // its connection closes, and the parked call goes with it.
        if (!client.connectTo(gateway.port))
            return false;
        client.send(RpcGateway::post(RpcGateway::call(QStringLiteral("shareportal"), QStringLiteral("startRemoteSign"),
                                                      QVariantList{pin, QVariantMap()}),
                                     "Cookie: " + session.toLatin1() + "\r\n"));
        // Sending does not mean the server has read the request. Without this wait a
        // verifyRemoteSign on another connection could overtake it and find no such PIN.
        return QTest::qWaitFor([&] { return gateway.handler->isPending(pin); }, 5000);
    }
    // The session cookie of a successful login ("name=value"), empty when it failed; through
    // a proxy that names its client in forwardedFor.
    QString login(const QString &email, const QString &password, const QByteArray &forwardedFor = QByteArray())
    {
        QHttpResponseHeader header;
        QVariantMap answer;
        // A direct login can use call(). The forwarded one builds its request here, because call()
        // has no parameter for a header other than the cookie.
        if (forwardedFor.isEmpty()) {
            answer = call(QStringLiteral("login"), {QString(), email, password}, QString(), &header);
        } else {
            RawClient client;
            if (!client.connectTo(gateway.port))
                return QString();
            client.send(RpcGateway::post(RpcGateway::call(QStringLiteral("shareportal"), QStringLiteral("login"),
                                                          QVariantList{QString(), email, password}),
                                         "X-Forwarded-For: " + forwardedFor + "\r\n"));
            if (!client.waitResponses(1, 10000))
                return QString();
            header = client.headers.first();
            answer = JSon::read(client.bodies.first()).toMap();
        }
        // A refused login and a missing answer both end here with an empty string, since a missing
        // result converts to false.
        if (!answer.value(QStringLiteral("result")).toBool())
            return QString();
        // Keeps the part before the first semicolon, which is what a browser sends back:
        // "name=value; HttpOnly; SameSite=Strict" becomes "name=value".
        return header.value(QStringLiteral("Set-Cookie")).section(QLatin1Char(';'), 0, 0);
    }
};

// A macro and not a function, because QVERIFY2 returns from the function it stands in: a failed
// setup has to leave the test itself. The inner braces keep portalError out of the test's scope,
// while the portal and db stay visible until the test ends.
#define QUV_PORTAL(name)                                           \
    QUV_TEST_DATABASE(db);                                         \
    Portal name;                                                   \
    {                                                              \
        QString portalError;                                       \
        QVERIFY2(name.init(db, &portalError), qPrintable(portalError)); \
    }

// Gives 0 when the answer holds no error, since a missing key passes through as an empty map and
// then as 0.
int errorCode(const QVariantMap &answer)
{
    return answer.value(QStringLiteral("error")).toMap().value(QStringLiteral("code")).toInt();
}

// Keeps the order of the answer, so one comparison checks both which shares were found and how
// they were sorted. An error answer has no result list and gives an empty list.
QStringList docids(const QVariantMap &answer)
{
    QStringList ids;
    for (const QVariant &share : answer.value(QStringLiteral("result")).toList())
        ids << share.toMap().value(QStringLiteral("id")).toString();
    return ids;
}

} // namespace

// QtTest runs a slot once per row of the _data slot with the same name. Every test sets up its own
// Portal, so sessions, parked calls and counted login failures do not pass from one test or row to
// the next.
class tst_MobileSharePortal : public QObject
{
    Q_OBJECT
private slots:
    void login_data() { QuvTest::addEngineRows(); }
    void login();
    void sessionCookie_data() { QuvTest::addEngineRows(); }
    void sessionCookie();
    void sessionCookieSecureOnTls_data() { QuvTest::addEngineRows(); }
    void sessionCookieSecureOnTls();
    void failedLoginsAreLimited_data() { QuvTest::addEngineRows(); }
    void failedLoginsAreLimited();
    void forwardedClientsAreLockedApart_data();
    void forwardedClientsAreLockedApart();
    // PostgreSQL only, because the test asks for its backend's process id and terminates that
    // backend with PostgreSQL's own functions.
    void lostConnectionIsReopened_data() { QuvTest::addEngineColumn(); QuvTest::addEngineRow(QStringLiteral("postgresql")); }
    void lostConnectionIsReopened();
    void sharesList_data() { QuvTest::addEngineRows(); }
    void sharesList();
    void remoteSigning_data() { QuvTest::addEngineRows(); }
    void remoteSigning();
    void secondRemoteSignAnswersTheFirst_data() { QuvTest::addEngineRows(); }
    void secondRemoteSignAnswersTheFirst();
    void remoteSignPinExpires_data() { QuvTest::addEngineRows(); }
    void remoteSignPinExpires();
    void remoteSignImageWithoutWaitingClient_data() { QuvTest::addEngineRows(); }
    void remoteSignImageWithoutWaitingClient();
    void unknownMethod_data() { QuvTest::addEngineColumn(); QuvTest::addEngineRow(QStringLiteral("sqlite")); }
    void unknownMethod();
};

void tst_MobileSharePortal::login()
{
    QUV_PORTAL(portal);
    // The two accepted logins stand first for a reason. The cases share one portal and one peer,
    // and failedLoginsAreLimited shows that five failures lock a peer, so an accepted case added
    // at the end could be refused by the throttle instead of being judged by its share.
    const struct
    {
        const char *email;
        const char *password;
        bool ok;
    } cases[] = {
        {"a@x", "one", true},     // type 1
        {"a@x", "two", true},     // type 2 expiring today; the receiver's other password
        {"a@x", "three", false},  // expired yesterday
        {"a@x", "four", false},   // type 3
        {"c@x", "six", false},    // stored in upper-case hexadecimal
        {"a@x", "five", false},   // another receiver's password
        {"", "", false},
    };
    for (const auto &c : cases) {
        const QVariantMap answer = portal.call(QStringLiteral("login"), {QString(), QLatin1String(c.email), QLatin1String(c.password)});
        QVERIFY2(answer.value(QStringLiteral("result")).toBool() == c.ok, c.password);
        // A refusal is a normal answer with a false result, not a JSON-RPC error, whatever the
        // cause.
        QVERIFY(!answer.contains(QStringLiteral("error")));
    }
}

void tst_MobileSharePortal::sessionCookie()
{
    QUV_PORTAL(portal);
    QHttpResponseHeader header;
    QVERIFY(portal.call(QStringLiteral("login"), {QString(), QStringLiteral("a@x"), QStringLiteral("one")}, QString(), &header)
                .value(QStringLiteral("result")).toBool());
    const QString cookie = header.value(QStringLiteral("Set-Cookie"));
    QVERIFY2(cookie.contains(QLatin1String("; HttpOnly")) && cookie.contains(QLatin1String("; SameSite=Strict")), qPrintable(cookie));
    // This connection is plain HTTP; the TLS counterpart is checked in sessionCookieSecureOnTls.
    QVERIFY(!cookie.contains(QLatin1String("Secure")));
    const QString session = cookie.section(QLatin1Char(';'), 0, 0);

    // The parameters of sharesList: the receiver's address, the search text and the list of sort
    // keys. Empty search and order ask for everything the receiver may see.
    const QVariantList params{QStringLiteral("a@x"), QString(), QVariantList()};
    // D1 and D2. The login used only the password of D1, but the session covers the receiver's
    // other open share too; the expired D3 and the type 3 D4 stay out.
    QCOMPARE(portal.call(QStringLiteral("sharesList"), params, session).value(QStringLiteral("result")).toList().size(), 2);
    QCOMPARE(errorCode(portal.call(QStringLiteral("sharesList"), params)), int(RpcResponse::PermissionDenied));
    // One character added to a real session value must be enough to lose the session.
    QCOMPARE(errorCode(portal.call(QStringLiteral("sharesList"), params, session + QStringLiteral("0"))), int(RpcResponse::PermissionDenied));
    // The cookie is valid but was issued to a@x, so naming another receiver in the parameters must
    // not open that receiver's list.
    QCOMPARE(errorCode(portal.call(QStringLiteral("sharesList"), {QStringLiteral("b@x"), QString(), QVariantList()}, session)),
             int(RpcResponse::PermissionDenied));
    // Without a session the answer is a denial and not status false, so the caller learns nothing
    // about the PIN.
    QCOMPARE(errorCode(portal.call(QStringLiteral("verifyRemoteSign"), {QStringLiteral("1")})), int(RpcResponse::PermissionDenied));
}

// Secure only where the connection is TLS, judged per request: a plain login after a TLS one
// must not carry it, or the browser would drop the cookie on that plain connection.
void tst_MobileSharePortal::sessionCookieSecureOnTls()
{
    QUV_PORTAL(portal);
    const TestPki::Identity ca = TestPki::makeCa("Test Root");
    const TestPki::Identity leaf = TestPki::issue(ca, "localhost", 2);
    // The certificate has to be in place before the TLS listener starts below.
    QVERIFY(portal.gateway.server.setServerCertificate(leaf.pem(), QString(), QByteArray()));
    // Adds a TLS port to the server that already listens without TLS. One server then handles both
    // kinds of connection, so a setting for the whole server could not pass both halves of this
    // test. A port of 0 means none was found.
    const quint16 tlsPort = QuvTest::listenOnFreePort(
        [&](int candidate) { return portal.gateway.server.startListen(candidate, QHostAddress::LocalHost, true); });
    QVERIFY(tlsPort);

    // Returns the complete Set-Cookie text, since the attributes are what is checked here. It
    // waits for one response and reads the first, so it fits only the first request on a client.
    auto loginOver = [&](RawClient &client) {
        client.send(RpcGateway::post(RpcGateway::call(QStringLiteral("shareportal"), QStringLiteral("login"),
                                                      QVariantList{QString(), QStringLiteral("a@x"), QStringLiteral("one")})));
        if (!client.waitResponses(1, 10000) || !JSon::read(client.bodies.first()).toMap().value(QStringLiteral("result")).toBool())
            return QString();
        return client.headers.first().value(QStringLiteral("Set-Cookie"));
    };
    RawClient tls(new QSslSocket);
    QVERIFY(tls.connectTls(tlsPort, {QSslCertificate(ca.certPem, QSsl::Pem)}));
    const QString secure = loginOver(tls);
    QVERIFY2(secure.endsWith(QLatin1String("; Secure")), qPrintable(secure));
    QVERIFY2(secure.contains(QLatin1String("; HttpOnly")) && secure.contains(QLatin1String("; SameSite=Strict")), qPrintable(secure));

    RawClient plain;
    QVERIFY(plain.connectTo(portal.gateway.port));
    const QString unsecured = loginOver(plain);
    QVERIFY2(!unsecured.isEmpty() && !unsecured.contains(QLatin1String("Secure")), qPrintable(unsecured));

    // The TLS session is a session like any other.
    tls.send(RpcGateway::post(RpcGateway::call(QStringLiteral("shareportal"), QStringLiteral("sharesList"),
                                               QVariantList{QStringLiteral("a@x"), QString(), QVariantList()}),
                              "Cookie: " + secure.section(QLatin1Char(';'), 0, 0).toLatin1() + "\r\n"));
    // Responses are counted over the life of the connection: the login was the first, so the list
    // is the second and its body is at index 1.
    QVERIFY(tls.waitResponses(2, 10000));
    QCOMPARE(JSon::read(tls.bodies.at(1)).toMap().value(QStringLiteral("result")).toList().size(), 2);
}

void tst_MobileSharePortal::failedLoginsAreLimited()
{
    QUV_PORTAL(portal);
    // Has to exist before the first attempt, or the checks at the end would miss what those
    // attempts logged.
    QuvTest::LogCapture log;
    // Five failures, wrong-0 to wrong-4, use up what is allowed; the sixth login below is refused
    // although its password is right.
    for (int i = 0; i < 5; ++i)
        QVERIFY(portal.login(QStringLiteral("a@x"), QStringLiteral("wrong-%1").arg(i)).isEmpty());
    // The right password no longer helps, for that address or from that peer.
    QVERIFY(portal.login(QStringLiteral("a@x"), QStringLiteral("one")).isEmpty());
    // No login for b@x has failed so far, so this refusal can only come from the failures counted
    // for the peer.
    QVERIFY(portal.login(QStringLiteral("b@x"), QStringLiteral("five")).isEmpty());
    // Neither a mistyped password nor the stored form of a real one may end up in the log.
    QVERIFY(!log.contains(QStringLiteral("wrong-")));
    QVERIFY(!log.contains(storedForm(QStringLiteral("doc-D1"), QStringLiteral("a@x"), QStringLiteral("one"))));
}

void tst_MobileSharePortal::forwardedClientsAreLockedApart_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<bool>("trusted");
    // Whether a second forwarded address can still log in after the first has used up its
    // attempts.
    QTest::addColumn<bool>("otherClientLogsIn");
    QTest::newRow("behind a trusted proxy") << QStringLiteral("sqlite") << true << true;
    // Anyone can write the header: from a peer that is no trusted proxy it names nobody.
    QTest::newRow("header from an untrusted peer") << QStringLiteral("sqlite") << false << false;
}

// Behind a reverse proxy every client comes from its address: five wrong logins of one client
// lock that client, not everyone behind the proxy.
void tst_MobileSharePortal::forwardedClientsAreLockedApart()
{
    QFETCH(bool, trusted);
    QFETCH(bool, otherClientLogsIn);
    QUV_PORTAL(portal);
    // The test connects over loopback, so loopback is the peer that has to be trusted as the
    // proxy. This must happen before the first login, because it decides whom the failures are
    // counted for.
    if (trusted)
        portal.gateway.server.setTrustedProxies({QHostAddress(QHostAddress::LocalHost)});
    for (int i = 0; i < 5; ++i)
        QVERIFY(portal.login(QStringLiteral("a@x"), QStringLiteral("wrong-%1").arg(i), "198.51.100.1").isEmpty());
    QCOMPARE(!portal.login(QStringLiteral("b@x"), QStringLiteral("five"), "198.51.100.2").isEmpty(), otherClientLogsIn);
    // The guessing client stays locked whoever it claims to be next.
    QVERIFY(portal.login(QStringLiteral("b@x"), QStringLiteral("five"), "198.51.100.1").isEmpty());
}

void tst_MobileSharePortal::lostConnectionIsReopened()
{
    QUV_PORTAL(portal);
    // Asked on the service's own connection, because the process id of that very session is
    // needed.
    QSqlQuery pid(portal.probe.globalDatabase());
    QVERIFY(pid.exec(QStringLiteral("select pg_backend_pid()")) && pid.next());
    // Runs on the other connection: a session that terminates itself could not report success for
    // this query.
    QSqlQuery kill(portal.check);
    QVERIFY2(kill.exec(QStringLiteral("select pg_terminate_backend(%1)").arg(pid.value(0).toInt())), qPrintable(kill.lastError().text()));
    // The first request after the loss must already succeed; a service that reconnected only for
    // the following one would fail here.
    QVERIFY(!portal.login(QStringLiteral("a@x"), QStringLiteral("one")).isEmpty());
}

void tst_MobileSharePortal::sharesList()
{
    QUV_PORTAL(portal);
    const QString session = portal.login(QStringLiteral("a@x"), QStringLiteral("one"));
    QVERIFY(!session.isEmpty());
    // Returns the ids in answer order for one search and sort, always for a@x and with the same
    // session.
    auto list = [&](const QString &search, const QVariantList &order = QVariantList()) {
        return docids(portal.call(QStringLiteral("sharesList"), {QStringLiteral("a@x"), search, order}, session));
    };
    // Order 1 sorts descending and 0 ascending: by name, Bob's D2 comes before Alice's D1 here,
    // and the other way round in the next check.
    const QVariantMap byName{{QStringLiteral("key"), QStringLiteral("shared_by")}, {QStringLiteral("order"), 1}};
    QCOMPARE(list(QString(), {byName}), (QStringList{QStringLiteral("D2"), QStringLiteral("D1")}));
    QCOMPARE(list(QString(), {QVariantMap{{QStringLiteral("key"), QStringLiteral("shared_by")}, {QStringLiteral("order"), 0}}}),
             (QStringList{QStringLiteral("D1"), QStringLiteral("D2")}));
    // Both words, in any case and order; a phrase as written.
    QCOMPARE(list(QStringLiteral("ANNUAL report"), {byName}), (QStringList{QStringLiteral("D2"), QStringLiteral("D1")}));
    // A quoted phrase is matched with its case: D1 reads "Annual Report 2026", while D2 has both
    // words but not side by side. In lower case the phrase finds nothing.
    QCOMPARE(list(QStringLiteral("\"Annual Report\"")), QStringList{QStringLiteral("D1")});
    QCOMPARE(list(QStringLiteral("\"annual report\"")), QStringList());
    QCOMPARE(list(QStringLiteral("budget")), QStringList{QStringLiteral("D2")});
    // The percent sign is an ordinary character in the search. Passed into a LIKE pattern
    // unescaped, it would match both shares.
    QCOMPARE(list(QStringLiteral("%")), QStringList());
    // An unknown key is left out instead of emptying the list.
    QTest::ignoreMessage(QtWarningMsg, "MobileService::sharesList: unknown sort key nonsense");
    // The valid key after the unknown one must still take effect, so the expected order is the
    // descending one.
    QCOMPARE(list(QString(), {QVariantMap{{QStringLiteral("key"), QStringLiteral("nonsense")}}, byName}),
             (QStringList{QStringLiteral("D2"), QStringLiteral("D1")}));

    const QVariantMap share = portal.call(QStringLiteral("sharesList"), {QStringLiteral("a@x"), QStringLiteral("budget"), QVariantList()}, session)
                                  .value(QStringLiteral("result")).toList().value(0).toMap();
    QCOMPARE(share.value(QStringLiteral("docid")).toString(), QStringLiteral("doc-D2"));
    // The row holds a date with the time 12:00, but the answer carries only the day in ISO form.
    QCOMPARE(share.value(QStringLiteral("expires")).toString(), QDate::currentDate().toString(Qt::ISODate));
    QCOMPARE(share.value(QStringLiteral("share_type")).toInt(), 2);
    QCOMPARE(share.value(QStringLiteral("shared_by")).toString(), QStringLiteral("Bob"));
    QCOMPARE(share.value(QStringLiteral("description")).toString(), QStringLiteral("report on annual budget"));
    QVERIFY(share.contains(QStringLiteral("date")) && share.contains(QStringLiteral("signature_status")));
}

void tst_MobileSharePortal::remoteSigning()
{
    QUV_PORTAL(portal);
    const QString session = portal.login(QStringLiteral("a@x"), QStringLiteral("one"));
    QVERIFY(!session.isEmpty());
    QuvTest::LogCapture log;

    // An empty PIN is answered at once, without result.
    const QVariantMap empty = portal.call(QStringLiteral("startRemoteSign"), {QString(), QVariantMap()}, session);
    // Neither result nor error is present. The keys can be compared as a list because a
    // QVariantMap keeps them sorted.
    QCOMPARE(empty.keys(), (QStringList{QStringLiteral("id"), QStringLiteral("t")}));

    // Needs a connection of its own that stays open: its request gets no answer until the image
    // arrives, while the calls below travel over other connections.
    RawClient waiting;
    QVERIFY(waiting.connectTo(portal.gateway.port));
    const QVariantMap signature{{QStringLiteral("doc"), QStringLiteral("D1")}};
    waiting.send(RpcGateway::post(RpcGateway::call(QStringLiteral("shareportal"), QStringLiteral("startRemoteSign"),
                                                   QVariantList{QStringLiteral("4711"), signature}),
                                  "Cookie: " + session.toLatin1() + "\r\n"));
    QVERIFY(QTest::qWaitFor([&] { return portal.gateway.handler->isPending(QStringLiteral("4711")); }, 5000));

    // Gives the signer the parameters the waiting client sent. Verifying does not use up the PIN,
    // as remoteSignImage still succeeds with it further down.
    const QVariantMap right = portal.call(QStringLiteral("verifyRemoteSign"), {QStringLiteral("4711"), QVariant()}, session);
    QCOMPARE(right.value(QStringLiteral("result")).toMap(),
             (QVariantMap{{QStringLiteral("status"), true}, {QStringLiteral("params"), signature}}));
    // A wrong PIN yields status false and no params key, so nothing of a pending signing is shown.
    QCOMPARE(portal.call(QStringLiteral("verifyRemoteSign"), {QStringLiteral("4712")}, session).value(QStringLiteral("result")).toMap(),
             (QVariantMap{{QStringLiteral("status"), false}}));
    // Only the pending PIN answers the waiting client.
    const QVariantMap image{{QStringLiteral("png"), QStringLiteral("aW1hZ2UtYnl0ZXM=")}};
    // Must stand before the call that logs the warning. QtTest also fails the test if the
    // announced message never comes, so this line checks the warning as well.
    QTest::ignoreMessage(QtWarningMsg, "MobileService::remoteSignImage: no pending signing for that PIN");
    QCOMPARE(portal.call(QStringLiteral("remoteSignImage"), {QStringLiteral("4712"), image}, session).value(QStringLiteral("result")).toBool(), false);
    // The image sent with the wrong PIN must not have reached the waiting client.
    QVERIFY(waiting.headers.isEmpty());
    QCOMPARE(portal.call(QStringLiteral("remoteSignImage"), {QStringLiteral("4711"), image}, session).value(QStringLiteral("result")).toBool(), true);
    QVERIFY(waiting.waitResponses(1));
    QCOMPARE(waiting.headers.first().statusCode(), 200);
    QCOMPARE(JSon::read(waiting.bodies.first()).toMap().value(QStringLiteral("result")).toMap(), image);
    QVERIFY(!log.contains(QStringLiteral("4711")));
    // The padding sign is left off the search text, so the image data is found in the log with or
    // without it.
    QVERIFY(!log.contains(QStringLiteral("aW1hZ2UtYnl0ZXM")));
}

void tst_MobileSharePortal::secondRemoteSignAnswersTheFirst()
{
    QUV_PORTAL(portal);
    const QString session = portal.login(QStringLiteral("a@x"), QStringLiteral("one"));
    QVERIFY(!session.isEmpty());
    RawClient first;
    RawClient second;
    QVERIFY(first.connectTo(portal.gateway.port));
    QVERIFY(second.connectTo(portal.gateway.port));
    auto start = [&](RawClient &client, const QString &pin) {
        client.send(RpcGateway::post(RpcGateway::call(QStringLiteral("shareportal"), QStringLiteral("startRemoteSign"),
                                                      QVariantList{pin, QVariantMap{{QStringLiteral("n"), pin}}}),
                                     "Cookie: " + session.toLatin1() + "\r\n"));
        return QTest::qWaitFor([&] { return portal.gateway.handler->isPending(pin); }, 5000);
    };
    // The order matters: the call with 1111 must be parked before 2222 is sent in the same
    // session, or there would be nothing to replace.
    QVERIFY(start(first, QStringLiteral("1111")));
    QVERIFY(start(second, QStringLiteral("2222")));
    QVERIFY(first.waitResponses(1));
    // The replaced client gets an error at once instead of waiting on, and its PIN stops
    // verifying.
    QCOMPARE(errorCode(JSon::read(first.bodies.first()).toMap()), int(RpcResponse::AnswerReplaced));
    QCOMPARE(portal.call(QStringLiteral("verifyRemoteSign"), {QStringLiteral("1111")}, session).value(QStringLiteral("result")).toMap()
                 .value(QStringLiteral("status")).toBool(), false);
    // The newer call is still parked and unanswered.
    QVERIFY(second.headers.isEmpty());
}

// Ten minutes on the portal's clock, and not a millisecond more.
void tst_MobileSharePortal::remoteSignPinExpires()
{
    QUV_PORTAL(portal);
    qint64 now = 1000;
    // The clock reads the local variable by reference, so adding to now moves the portal's time
    // without waiting. It is set before the signing starts, so that start and expiry are measured
    // on the same clock.
    portal.probe.setSharePortalClock([&now] { return now; });
    const QString session = portal.login(QStringLiteral("a@x"), QStringLiteral("one"));
    QVERIFY(!session.isEmpty());
    RawClient waiting;
    QVERIFY(portal.startRemoteSign(waiting, session, QStringLiteral("4711")));
    auto verified = [&] {
        return portal.call(QStringLiteral("verifyRemoteSign"), {QStringLiteral("4711")}, session).value(QStringLiteral("result")).toMap()
            .value(QStringLiteral("status")).toBool();
    };
    // The signing started at 1000, so this is 601000, exactly ten minutes later, and the PIN still
    // counts. One millisecond more, at 601001, it does not.
    now += 10 * 60 * 1000;
    QVERIFY(verified());
    now += 1;
    QVERIFY(!verified());
    QTest::ignoreMessage(QtWarningMsg, "MobileService::remoteSignImage: no pending signing for that PIN");
    QCOMPARE(portal.call(QStringLiteral("remoteSignImage"), {QStringLiteral("4711"), QVariantMap{{QStringLiteral("png"), QStringLiteral("x")}}},
                         session).value(QStringLiteral("result")).toBool(), false);
    // Offering an image for the expired PIN must not answer the parked call.
    QVERIFY(waiting.headers.isEmpty());
}

// The signer is told when the client that asked has gone, instead of being told it was delivered.
void tst_MobileSharePortal::remoteSignImageWithoutWaitingClient()
{
    QUV_PORTAL(portal);
    const QString session = portal.login(QStringLiteral("a@x"), QStringLiteral("one"));
    QVERIFY(!session.isEmpty());
    {
        // The inner scope is the point: leaving it destroys the client and closes its connection
        // while the call is parked.
        RawClient waiting;
        QVERIFY(portal.startRemoteSign(waiting, session, QStringLiteral("4711")));
    }
    // The server learns of the closed connection through the event loop. Without this wait the
    // image could still meet a parked call.
    QVERIFY(QTest::qWaitFor([&] { return !portal.gateway.handler->isPending(QStringLiteral("4711")); }, 5000));
    // A different warning from the one for an unknown PIN: the portal still knows this signing,
    // but its client is gone.
    QTest::ignoreMessage(QtWarningMsg, "MobileService::remoteSignImage: no client waits for that signing");
    QCOMPARE(portal.call(QStringLiteral("remoteSignImage"), {QStringLiteral("4711"), QVariantMap{{QStringLiteral("png"), QStringLiteral("x")}}},
                         session).value(QStringLiteral("result")).toBool(), false);
    // After the failed delivery the PIN must not verify any more.
    QCOMPARE(portal.call(QStringLiteral("verifyRemoteSign"), {QStringLiteral("4711")}, session).value(QStringLiteral("result")).toMap()
                 .value(QStringLiteral("status")).toBool(), false);
}

void tst_MobileSharePortal::unknownMethod()
{
    QUV_PORTAL(portal);
    // The last name is a slot that every QObject has. Qt's meta-object would find it, so a
    // dispatcher calling whatever slot matches would run it; it has to be answered like a method
    // that does not exist.
    for (const QString &method : {QStringLiteral("nothing"), QStringLiteral("getCertificateChain"), QStringLiteral("deleteLater")}) {
        const QVariantMap answer = portal.call(method, {});
        QCOMPARE(answer.value(QStringLiteral("error")).toMap(),
                 (QVariantMap{{QStringLiteral("origin"), 1}, {QStringLiteral("code"), 4}, {QStringLiteral("message"), QStringLiteral("Method Not Found")}}));
    }
    // The service's version is "1": asking for it passes, for another fails.
    QVariantMap versioned = RpcGateway::call(QStringLiteral("shareportal"), QStringLiteral("login"), QVariantList{QString(), QStringLiteral("a@x"), QStringLiteral("one")});
    // The address and password are right, so the version is the only reason this call can fail.
    versioned.insert(QStringLiteral("version"), QStringLiteral("2"));
    // Sent by hand, because Portal::call builds its own request and has no place for a version.
    RawClient client;
    QVERIFY(client.connectTo(portal.gateway.port));
    client.send(RpcGateway::post(versioned));
    QVERIFY(client.waitResponses(1));
    QCOMPARE(errorCode(JSon::read(client.bodies.first()).toMap()), int(RpcResponse::VersionMismatch));
}

QTEST_MAIN(tst_MobileSharePortal)
#include "tst_mobileshareportal.moc"
