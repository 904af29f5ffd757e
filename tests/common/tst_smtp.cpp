/*
 * Drives the Smtp client against a local test server and checks what arrives, which errors and
 * signals come out, how long calls take and what the traffic log holds. SHARED_SMTP_SERVER gives a
 * test the server for its mode, with an empty mail folder, or ends the test early. The test then
 * sets up a client with configure, sends the message from mail and compares the server's JSON
 * records with it. Two tests about waiting use SilentServer instead. The default timeout is shared
 * by the clients and outlives a test, so init and cleanup reset it.
 */
#include "smtp.h"
#include "smtptestserver.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <map>
#include <memory>

using QuvTest::SmtpTestServer;

namespace {

// The server gets these values through serverOptions and the client through configure, so the two
// sides agree unless a test changes one of them.
const QString kUser = QStringLiteral("mailer");
// One letter is outside ASCII, so a login works only if both sides encode the password the same
// way.
const QString kPassword = QStringLiteral("S3cret-pässword");
const QString kToken = QStringLiteral("tok-4f1d9c2b7a");
const QString kRefresh = QStringLiteral("ref-9a8b7c6d5e");

SmtpTestServer::Options serverOptions(const QString &mode)
{
    SmtpTestServer::Options o;
    o.mode = mode;
    o.user = kUser;
    o.password = kPassword;
    o.token = kToken;
    o.refreshToken = kRefresh;
    o.tokenEndpoint = true;
    o.requireAuth = true;
    return o;
}

// SSL and the port are left to the caller, which sets them afterwards where a test needs them. The
// access token is set whatever the method is; a later setAuthenticationOptions puts other options
// in its place.
void configure(Smtp &smtp, const SmtpTestServer &server, const QString &auth, const QString &password = kPassword)
{
    smtp.setMailServer(server.address());
    smtp.setCaCertificates(server.caFile());
    smtp.setUserName(kUser);
    smtp.setPassword(password);
    smtp.setAuthentication(auth);
    smtp.setAuthenticationOptions({ { QStringLiteral("access_token"), kToken } });
}

// The id comes back in the signals, so queued tests pass one to tell their messages apart;
// blocking tests can leave it empty.
Message mail(const QString &id = QString())
{
    Message m;
    m.setId(id);
    m.setFrom(MailAddress(QStringLiteral("Dienst Überwachung"), QStringLiteral("service@example.org")));
    m.setTo(QStringLiteral("Ana Novak <ana@example.org>, bob@example.org"), true);
    m.setCc(QStringLiteral("\"Carr, Cid\" <cid@example.org>"));
    m.setBcc(QStringLiteral("hidden@example.org"));
    // The emoji is two UTF-16 units in the QString and four bytes in UTF-8, so splitting the
    // subject inside it would spoil the text that arrives.
    m.setSubject(QStringLiteral("Zadeva: čćžšđ – a rather long subject line that needs more than one encoded word 🚀"));
    m.setBody(QStringLiteral("<p><b>Hallo</b> Welt</p>\n<hr/>\n"));
    return m;
}

// A value that is no array gives an empty list and an entry that is no string an empty string, so
// an unexpected record ends in a failed comparison.
QStringList toStrings(const QJsonValue &v)
{
    QStringList out;
    for (const QJsonValue &e : v.toArray())
        out << e.toString();
    return out;
}

// A listener that completes TCP connections (the kernel does, without accept) and never says a
// word: the server that must not freeze a sending service.
struct SilentServer
{
    QTcpServer server;
    // With no port given, the system picks a free one, which address() reads afterwards.
    // pauseAccepting keeps Qt from taking connections off the queue, so there is no server-side
    // socket that could answer.
    SilentServer() { server.listen(QHostAddress::LocalHost); server.pauseAccepting(); }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(server.serverPort()); }
};

// One server per mode for the whole run (starting one costs more than the tests on it); each
// test starts with an empty mail folder.
SmtpTestServer &sharedServer(const QString &mode)
{
    // Being static, the map keeps the servers from one test to the next. The references handed out
    // point to the servers, not into the map, so adding another mode leaves them valid.
    static std::map<QString, std::unique_ptr<SmtpTestServer>> servers;
    std::unique_ptr<SmtpTestServer> &slot = servers[mode];
    // A server that did not start or is no longer ready is replaced by a new one, so one failure
    // does not spoil the later tests of that mode. A reference to the old server is invalid from
    // then on.
    if (!slot || !slot->isReady())
        slot.reset(new SmtpTestServer(serverOptions(mode)));
    // Tests count the messages they find, so mail left by an earlier test or row would make them
    // fail.
    slot->clearMessages();
    return *slot;
}

} // namespace

// A macro because QSKIP and QVERIFY2 return from the function they stand in; inside a helper they
// would end the helper and the test would go on. The skip reason is asked first, so a server that
// cannot run here gives a skip and not a failure. It expands to several statements, the last
// without its semicolon, so use it as a statement of its own.
#define SHARED_SMTP_SERVER(var, mode)                                                                 \
    SmtpTestServer &var = sharedServer(mode);                                                        \
    if (!var.skipReason().isEmpty())                                                                  \
        QSKIP(qPrintable(var.skipReason()));                                                          \
    QVERIFY2(var.isReady(), qPrintable(var.error()))

// Qt Test runs init before and cleanup after each test, and for tests with rows around each row.
class tst_Smtp : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void deliversWithCredentialsAndFrom_data();
    void deliversWithCredentialsAndFrom();
    void attachmentsArriveIntact();
    void queuedSendsGoOutInOrder();
    void refusedSendReportsError_data();
    void refusedSendReportsError();
    void silentServerEndsWithinTimeout_data();
    void silentServerEndsWithinTimeout();
    void destroyingBusyClientReturnsPromptly();
    void testConnection_data();
    void testConnection();
    void expiredTokenIsRefreshedAndAnnounced();
    void trafficLogHoldsNoSecrets_data();
    void trafficLogHoldsNoSecrets();
};

void tst_Smtp::init()
{
    // The value is static in Smtp. At one minute it is far above the limits the tests check, so a
    // test that runs into it by mistake is noticed.
    Smtp::setDefaultTimeout(60000);
}

void tst_Smtp::cleanup()
{
    // Runs after a failed test too, so the 400 ms that silentServerEndsWithinTimeout sets cannot
    // reach the next one.
    Smtp::setDefaultTimeout(60000);
}

void tst_Smtp::deliversWithCredentialsAndFrom_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("auth");
    QTest::addColumn<bool>("useSsl");

    QTest::newRow("plain, AUTH PLAIN") << "plain" << "plain" << false;
    QTest::newRow("STARTTLS, AUTH LOGIN") << "starttls" << "login" << true;
    // The empty method leaves the choice to the client, and the login must still succeed.
    QTest::newRow("STARTTLS, client's choice") << "starttls" << "" << true;
    // The two smtps rows differ in useSsl, off here and on in the next, and both have to deliver.
    QTest::newRow("TLS, AUTH CRAM-MD5") << "smtps" << "crammd5" << false;
    QTest::newRow("TLS, XOAUTH2") << "smtps" << "xoauth2" << true;
}

void tst_Smtp::deliversWithCredentialsAndFrom()
{
    QFETCH(QString, mode);
    QFETCH(QString, auth);
    QFETCH(bool, useSsl);
    SHARED_SMTP_SERVER(server, mode);

    Smtp smtp;
    // No port is set in this test, so what server.address() gives must be enough to reach the
    // server.
    configure(smtp, server, auth);
    smtp.setUseSSL(useSsl);
    QString error;
    QVERIFY2(smtp.sendBlocking(mail(), 10000, &error), qPrintable(error));
    QCOMPARE(smtp.lastError(), int(Smtp::NoError));

    const QList<QJsonObject> got = server.messages();
    // Ends the test when nothing arrived, before first() is called on an empty list.
    QCOMPARE(got.size(), 1);
    const QJsonObject m = got.first();
    const QJsonObject msg = m.value("message").toObject();
    const QJsonObject headers = msg.value("headers").toObject();
    QCOMPARE(m.value("login").toString(), kUser);
    QCOMPARE(m.value("mailFrom").toString(), QStringLiteral("service@example.org"));
    // The envelope names the receivers from To, Cc and Bcc, in that order. This is the one place
    // where the hidden receiver may appear; the checks below look for it in the headers and in the
    // raw text.
    QCOMPARE(toStrings(m.value("rcptTos")),
             QStringList({ "ana@example.org", "bob@example.org", "cid@example.org", "hidden@example.org" }));
    QCOMPARE(headers.value("from").toString(), QStringLiteral("Dienst Überwachung <service@example.org>"));
    QCOMPARE(headers.value("to").toString(), QStringLiteral("Ana Novak <ana@example.org>, bob@example.org"));
    QCOMPARE(headers.value("cc").toString(), QStringLiteral("\"Carr, Cid\" <cid@example.org>"));
    QVERIFY(!headers.contains("bcc"));
    QVERIFY(!m.value("raw").toString().contains("hidden@example.org"));
    QCOMPARE(headers.value("subject").toString(), mail().subject());
    QCOMPARE(msg.value("contentType").toString(), QStringLiteral("text/html"));
    // The body was set with bare LF line ends, and each must arrive as CRLF, the line end that
    // mail requires.
    QCOMPARE(msg.value("parts").toArray().first().toObject().value("text").toString(),
             QStringLiteral("<p><b>Hallo</b> Welt</p>\r\n<hr/>\r\n"));
}

void tst_Smtp::attachmentsArriveIntact()
{
    SHARED_SMTP_SERVER(server, "plain");
    Smtp smtp;
    configure(smtp, server, "plain");

    Message m = mail();
    m.setBody(QStringLiteral("Service: quvmessenger\nMessage: started\n"));
    QByteArray binary;
    // 7 and 256 have no common factor, so 256 steps in a row give each byte value once: 0, 7, 14
    // and so on, with i = 37 giving 259, which is 3. The 3000 bytes thus hold zero bytes, CR, LF
    // and dots at many positions.
    for (int i = 0; i < 3000; ++i)
        binary += char(i * 7);
    m.addAttachment(QStringLiteral("Bericht für März.pdf"), binary, QStringLiteral("application/pdf"));
    // The type carries a line break and a header. It must arrive as the neutral
    // application/octet-stream, with the text after the break nowhere in the raw mail.
    m.addAttachment(QStringLiteral("notes.txt"), "line one\nline two\n", QStringLiteral("text/plain\r\nX-Evil: 1"));
    // 70 letters of two UTF-8 bytes each take 420 characters once percent-encoded, too long for
    // one header line of usual length.
    const QString longName = QString(70, QChar(0x010D)) + QStringLiteral(" – Übersicht der Dokumente des Quartals.txt");
    m.addAttachment(longName, "z", QStringLiteral("text/plain"));
    QString error;
    QVERIFY2(smtp.sendBlocking(m, 10000, &error), qPrintable(error));

    QCOMPARE(server.messages().size(), 1);
    const QJsonObject msg = server.messages().first().value("message").toObject();
    QCOMPARE(msg.value("contentType").toString(), QStringLiteral("multipart/mixed"));
    // The body has no markup, so it goes out as text/plain, unlike the HTML body in
    // deliversWithCredentialsAndFrom.
    QCOMPARE(msg.value("parts").toArray().first().toObject().value("contentType").toString(), QStringLiteral("text/plain"));
    QCOMPARE(msg.value("parts").toArray().first().toObject().value("text").toString(),
             QStringLiteral("Service: quvmessenger\r\nMessage: started\r\n"));
    const QJsonArray att = msg.value("attachments").toArray();
    QCOMPARE(att.size(), 3);
    QCOMPARE(att.at(0).toObject().value("name").toString(), QStringLiteral("Bericht für März.pdf"));
    QCOMPARE(att.at(0).toObject().value("contentType").toString(), QStringLiteral("application/pdf"));
    QCOMPARE(QByteArray::fromBase64(att.at(0).toObject().value("data").toString().toLatin1()), binary);
    // A content type with a line break in it never becomes a header of its own.
    QCOMPARE(att.at(1).toObject().value("contentType").toString(), QStringLiteral("application/octet-stream"));
    QVERIFY(!server.messages().first().value("raw").toString().contains("X-Evil"));
    // A long name travels in numbered sections and is put together again by the reader.
    QCOMPARE(att.at(2).toObject().value("name").toString(), longName);
}

void tst_Smtp::queuedSendsGoOutInOrder()
{
    SHARED_SMTP_SERVER(server, "starttls");
    Smtp smtp;
    configure(smtp, server, "plain");
    smtp.setUseSSL(true);
    smtp.setPort(server.port());
    // The spies have to exist before the first send, or they would miss signals that send emits at
    // once.
    QSignalSpy sent(&smtp, &Smtp::sent);
    QSignalSpy status(&smtp, &Smtp::status);
    QSignalSpy errors(&smtp, &Smtp::error);

    const QStringList ids { "m1", "m2", "m3" };
    for (const QString &id : ids) {
        Message m = mail(id);
        // The server's record is searched by header, so the id also goes into the subject to show
        // which message arrived when.
        m.setSubject(id);
        smtp.send(m);
    }
    // send only puts the message in the queue. The event loop has not run since, so the three are
    // still waiting.
    QCOMPARE(smtp.pendingCount(), 3);
    // The macro runs the event loop while it waits, and the queue needs that to move on.
    QTRY_COMPARE_WITH_TIMEOUT(sent.size(), 3, 20000);
    QCOMPARE(errors.size(), 0);
    QCOMPARE(smtp.pendingCount(), 0);
    QStringList sentIds;
    for (const QList<QVariant> &args : sent)
        sentIds << args.at(0).toString();
    QCOMPARE(sentIds, ids);
    QStringList delivered;
    for (const QJsonObject &m : server.messages())
        delivered << m.value("message").toObject().value("headers").toObject().value("subject").toString();
    QCOMPARE(delivered, ids);
    // Every message went through queued, connecting, sending and sent, in that order.
    for (const QString &id : ids) {
        // The signals of the three messages may mix, as all are queued before the first connects.
        // Picking them by id, the second argument, gives the course of one message.
        QList<int> seen;
        for (const QList<QVariant> &args : status) {
            if (args.at(1).toString() == id)
                seen << args.at(0).toInt();
        }
        QCOMPARE(seen, QList<int>({ Smtp::StatusQueued, Smtp::StatusConnecting, Smtp::StatusSending, Smtp::StatusMessageSent }));
    }
}

void tst_Smtp::refusedSendReportsError_data()
{
    QTest::addColumn<QString>("auth");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("blocking");
    QTest::addColumn<int>("error");

    QTest::newRow("wrong password, blocking") << "plain" << "wrong" << kToken << "ana@example.org" << true << int(Smtp::AuthenticationFailed);
    QTest::newRow("wrong password, queued") << "login" << "wrong" << kToken << "ana@example.org" << false << int(Smtp::AuthenticationFailed);
    QTest::newRow("wrong CRAM-MD5 password") << "crammd5" << "wrong" << kToken << "ana@example.org" << true << int(Smtp::AuthenticationFailed);
    // The options hold just the access token, with no refresh token and no URL to ask, so the
    // refusal is final.
    QTest::newRow("stale token, no way to refresh") << "xoauth2" << kPassword << "stale" << "ana@example.org" << true << int(Smtp::AuthenticationFailed);
    QTest::newRow("unknown method") << "ntlm2" << kPassword << kToken << "ana@example.org" << true << int(Smtp::ConfigurationError);
    // The text after the break would be a command of its own. The message is refused as invalid,
    // in the blocking form here and in the queued form below.
    QTest::newRow("command in the address, blocking") << "plain" << kPassword << kToken << "a@b.org>\r\nRCPT TO:<x@y.org" << true << int(Smtp::InvalidMessage);
    QTest::newRow("command in the address, queued") << "plain" << kPassword << kToken << "a@b.org\r\nDATA" << false << int(Smtp::InvalidMessage);
}

void tst_Smtp::refusedSendReportsError()
{
    QFETCH(QString, auth);
    QFETCH(QString, password);
    QFETCH(QString, token);
    QFETCH(QString, to);
    QFETCH(bool, blocking);
    QFETCH(int, error);
    SHARED_SMTP_SERVER(server, "plain");

    Smtp smtp;
    configure(smtp, server, auth, password);
    // Replaces the options set by configure, so the row's token is the one in use.
    smtp.setAuthenticationOptions({ { QStringLiteral("access_token"), token } });
    Message m = mail("id-1");
    m.setTo(to, QString());
    // Reported texts may add detail after the general error text, so the checks only compare how
    // they begin.
    const QString expected = Smtp::errorString(error);
    if (blocking) {
        QString text;
        QVERIFY(!smtp.sendBlocking(m, 10000, &text));
        QVERIFY2(text.startsWith(expected), qPrintable(text));
    } else {
        QSignalSpy errors(&smtp, &Smtp::error);
        QSignalSpy failed(&smtp, &Smtp::failed);
        QSignalSpy sent(&smtp, &Smtp::sent);
        smtp.send(m);
        // Waits for error alone, so failed must have been emitted by the time this wait ends. Both
        // carry the message id or its text as the second argument: error the id, failed the text.
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 15000);
        QCOMPARE(errors.first().at(1).toString(), QStringLiteral("id-1"));
        QCOMPARE(failed.size(), 1);
        QVERIFY2(failed.first().at(1).toString().startsWith(expected), qPrintable(failed.first().at(1).toString()));
        QCOMPARE(sent.size(), 0);
    }
    QCOMPARE(smtp.lastError(), error);
    QCOMPARE(smtp.errorString(), expected);
    // A refused message must leave no mail behind, not even for the receivers in Cc and Bcc, whose
    // addresses are good.
    QVERIFY(server.messages().isEmpty());
}

void tst_Smtp::silentServerEndsWithinTimeout_data()
{
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("defaultTimeout");
    QTest::addColumn<QString>("call");

    // The default is a minute here, so ending in time shows that the call's own 400 ms were used.
    // In the other rows it is the reverse: the call gives 0 and the default is 400.
    QTest::newRow("blocking, own timeout") << 400 << 60000 << "blocking";
    QTest::newRow("blocking, 0 takes the default bound") << 0 << 400 << "blocking";
    QTest::newRow("queued, 0 takes the default bound") << 0 << 400 << "queued";
    QTest::newRow("connection test, 0 takes the default bound") << 0 << 400 << "test";
}

void tst_Smtp::silentServerEndsWithinTimeout()
{
    QFETCH(int, timeout);
    QFETCH(int, defaultTimeout);
    QFETCH(QString, call);
    SilentServer silent;
    // Set before the client is made, so it holds whether the client reads the default at the start
    // or with each call.
    Smtp::setDefaultTimeout(defaultTimeout);
    Smtp smtp;
    smtp.setMailServer(silent.address());
    smtp.setUserName(kUser);
    smtp.setPassword(kPassword);

    QElapsedTimer timer;
    timer.start();
    if (call == QLatin1String("blocking")) {
        QString text;
        QVERIFY(!smtp.sendBlocking(mail(), timeout, &text));
        QVERIFY2(text.startsWith(Smtp::errorString(Smtp::TimeoutError)), qPrintable(text));
    } else if (call == QLatin1String("test")) {
        QVERIFY(!smtp.testConnection(timeout));
    } else {
        QSignalSpy errors(&smtp, &Smtp::error);
        smtp.send(mail("late"));
        // The wait of 5000 is longer than the 3000 allowed below, so a call that is a little late
        // is reported with the time it took.
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 5000);
    }
    const qint64 took = timer.elapsed();
    QCOMPARE(smtp.lastError(), int(Smtp::TimeoutError));
    // The lower bound shows that the client really waited and did not fail at once; it is 50 ms
    // under the timeout to allow for coarse timers. The upper bound leaves room for a slow
    // machine.
    QVERIFY2(took >= 350 && took < 3000, qPrintable(QString::number(took)));
}

void tst_Smtp::destroyingBusyClientReturnsPromptly()
{
    SilentServer silent;
    QElapsedTimer timer;
    {
        Smtp smtp;
        smtp.setMailServer(silent.address());
        smtp.send(mail("a"));
        smtp.send(mail("b"));
        // Gives the event loop time to start on the first message, so the client is destroyed with
        // one message under way and one still queued.
        QTest::qWait(100);
        // Last statement in the block, so the time taken is that of the destructor alone. Waiting
        // for the timeout would take the full minute set in init.
        timer.start();
    }
    QVERIFY2(timer.elapsed() < 2500, qPrintable(QString::number(timer.elapsed())));
}

void tst_Smtp::testConnection_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("auth");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("trustServer");
    QTest::addColumn<bool>("portOpen");
    QTest::addColumn<int>("error");

    QTest::newRow("good credentials") << "starttls" << "plain" << kPassword << true << true << int(Smtp::NoError);
    QTest::newRow("good credentials, TLS") << "smtps" << "login" << kPassword << true << true << int(Smtp::NoError);
    QTest::newRow("wrong password") << "starttls" << "login" << "nope" << true << true << int(Smtp::AuthenticationFailed);
    QTest::newRow("untrusted certificate") << "smtps" << "plain" << kPassword << false << true << int(Smtp::TlsError);
    QTest::newRow("nobody listening") << "plain" << "plain" << kPassword << true << false << int(Smtp::ConnectionFailed);
}

void tst_Smtp::testConnection()
{
    QFETCH(QString, mode);
    QFETCH(QString, auth);
    QFETCH(QString, password);
    QFETCH(bool, trustServer);
    QFETCH(bool, portOpen);
    QFETCH(int, error);
    SHARED_SMTP_SERVER(server, mode);

    Smtp smtp;
    configure(smtp, server, auth, password);
    smtp.setUseSSL(mode != QLatin1String("plain"));
    smtp.setPort(server.port());
    // Takes away the certificate file that configure set, so the client has nothing that vouches
    // for the test server's certificate.
    if (!trustServer)
        smtp.setCaCertificates(QString());
    // Listening for a moment finds a free port, and probe closes it again at the end of this
    // block. The client then meets a port that refuses the connection at once, and not one that
    // stays silent.
    if (!portOpen) {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        smtp.setPort(probe.serverPort());
    }
    // The result and lastError have to agree: true exactly when the expected error is NoError.
    QCOMPARE(smtp.testConnection(10000), error == Smtp::NoError);
    QCOMPARE(smtp.lastError(), error);
    // A connection test may log in but must not send a mail.
    QVERIFY(server.messages().isEmpty());
}

void tst_Smtp::expiredTokenIsRefreshedAndAnnounced()
{
    SHARED_SMTP_SERVER(server, "starttls");
    Smtp smtp;
    configure(smtp, server, "xoauth2");
    smtp.setUseSSL(true);
    smtp.setPort(server.port());
    // The token differs from the one the server knows, but now a refresh token and a URL are there
    // to get a new one. Compare the stale token row in refusedSendReportsError_data, which has
    // neither.
    smtp.setAuthenticationOptions({ { "access_token", "expired" },
                                    { "refresh_token", kRefresh },
                                    { "token_url", server.tokenUrl() },
                                    { "client_id", "quv" },
                                    { "scope", "mail" } });
    QSignalSpy access(&smtp, &Smtp::accessTokenChanged);
    QSignalSpy refresh(&smtp, &Smtp::refreshTokenChanged);

    QString error;
    QVERIFY2(smtp.sendBlocking(mail(), 10000, &error), qPrintable(error));
    // One send gives each signal once. The refresh token changes as well, so an owner that stores
    // only the access token would be left with an old one.
    QCOMPARE(access.size(), 1);
    QCOMPARE(refresh.size(), 1);
    const QString fresh = access.first().at(0).toString();
    QVERIFY(fresh.startsWith("fresh-"));
    QCOMPARE(smtp.accessToken(), fresh);
    QCOMPARE(smtp.refreshToken(), refresh.first().at(0).toString());

    // The new token serves the next mail as it is: no second refresh.
    QVERIFY2(smtp.sendBlocking(mail(), 10000, &error), qPrintable(error));
    // The spies go on counting over both sends, so a total still at 1 means that the second send
    // asked for no token.
    QCOMPARE(access.size(), 1);
    QCOMPARE(server.messages().size(), 2);

    // A connection test without any access token fetches one with the code grant.
    Smtp editor;
    configure(editor, server, "xoauth2");
    editor.setUseSSL(true);
    editor.setPort(server.port());
    // Replaces the options that configure set, so no access token is left and the code is all
    // there is to get one with.
    editor.setAuthenticationOptions({ { "code", "good-code" }, { "token_url", server.tokenUrl() } });
    QSignalSpy editorAccess(&editor, &Smtp::accessTokenChanged);
    QVERIFY(editor.testConnection(10000));
    QCOMPARE(editorAccess.size(), 1);
}

void tst_Smtp::trafficLogHoldsNoSecrets_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("auth");

    QTest::newRow("PLAIN") << "plain" << "plain";
    QTest::newRow("LOGIN over STARTTLS") << "starttls" << "login";
    QTest::newRow("CRAM-MD5 over TLS") << "smtps" << "crammd5";
    QTest::newRow("XOAUTH2 with refresh") << "starttls" << "xoauth2";
}

namespace {
// Global because a Qt message handler is a plain function and cannot carry an object along.
QStringList g_logged;
// Collects the texts instead of printing them, so nothing reaches the console while it is
// installed.
void capture(QtMsgType, const QMessageLogContext &, const QString &text)
{
    g_logged << text;
}
} // namespace

void tst_Smtp::trafficLogHoldsNoSecrets()
{
    QFETCH(QString, mode);
    QFETCH(QString, auth);
    SHARED_SMTP_SERVER(server, mode);

    Smtp smtp;
    configure(smtp, server, auth);
    smtp.setUseSSL(mode == QLatin1String("starttls"));
    // The old token counts as a secret too: it is sent once before the client refreshes it, and
    // the list below holds it.
    smtp.setAuthenticationOptions({ { "access_token", "expired-token-1234" },
                                    { "refresh_token", kRefresh },
                                    { "token_url", server.tokenUrl() } });
    smtp.setLogTraffic(true);
    smtp.setDebug(true);
    QStringList newTokens;
    // Tokens made during the run are not known beforehand, so they are collected here and join the
    // list of secrets later.
    connect(&smtp, &Smtp::accessTokenChanged, this, [&newTokens](const QString &t) { newTokens << t; });
    connect(&smtp, &Smtp::refreshTokenChanged, this, [&newTokens](const QString &t) { newTokens << t; });

    Message m = mail();
    m.setBody(QStringLiteral("Body text that stays out of every log"));
    // The list keeps its content between rows, and texts from an earlier row would distort the
    // checks.
    g_logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(capture);
    QString error;
    const bool ok = smtp.sendBlocking(m, 10000, &error);
    const bool tested = smtp.testConnection(10000);
    // Put back before the first check: a failing QVERIFY2 returns from the test, and the handler
    // would otherwise stay and swallow later output.
    qInstallMessageHandler(previous);
    QVERIFY2(ok, qPrintable(error));
    QVERIFY(tested);

    const QString log = smtp.trafficLog().join('\n');
    // Both places count, the client's own record and what went through Qt's message output.
    const QString all = log + '\n' + g_logged.join('\n');
    // The server knows the method as CRAM-MD5, so "crammd5" becomes "CRAMMD5" and then gets its
    // hyphen; the other names only change to capitals.
    QVERIFY2(log.contains("C: AUTH " + auth.toUpper().replace("CRAMMD5", "CRAM-MD5")), qPrintable(log));
    // 235 is the reply to a successful login. Finding it and the lines below proves that the log
    // was filled, as an empty log would pass the search for secrets.
    QVERIFY(log.contains("S: 235"));
    QVERIFY(log.contains("MAIL FROM:<service@example.org>"));
    QVERIFY(g_logged.join('\n').contains("Smtp::traffic: S: 250"));
    QStringList secrets { kPassword, "expired-token-1234", kRefresh, "Body text" };
    secrets += newTokens;
    // The PLAIN login sends a zero byte, the user, a zero byte and the password as one base64
    // text. Base64 works in groups of three bytes, so the password encoded alone need not appear
    // in it; the whole text is searched for as well.
    QByteArray plain = QByteArray(1, '\0') + kUser.toUtf8() + '\0' + kPassword.toUtf8();
    // The loop runs over a copy because its body appends to secrets, which would invalidate
    // iterators into the list itself.
    for (const QString &s : QStringList(secrets)) {
        secrets << QString::fromLatin1(s.toUtf8().toBase64());
    }
    // "Subject:" and the encoded body stand for message content. The XOAUTH2 text is cut to 12
    // base64 characters, which cover 9 bytes, "user=mail": whole groups, so they stay the same
    // whatever token follows.
    secrets << QString::fromLatin1(m.body().toUtf8().toBase64()) << QStringLiteral("Subject:")
            << QString::fromLatin1(plain.toBase64())
            << QString::fromLatin1(("user=" + kUser + "\1auth=Bearer ").toUtf8().toBase64().left(12));
    for (const QString &s : secrets)
        QVERIFY2(!all.contains(s), qPrintable("found in the log: " + s));
}

QTEST_MAIN(tst_Smtp)
#include "tst_smtp.moc"
