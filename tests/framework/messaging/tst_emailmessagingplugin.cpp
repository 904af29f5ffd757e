/*
 * Drives the email messaging plug-in against local SMTP test servers and checks what the server
 * received, what the caller was told and what reached the log. A test takes a server built from
 * serverOptions(), an account() map pointing at it and a mail(), sends blocking or queued, and
 * compares the server's record. The trust bundle is state shared by the whole process:
 * initTestCase() lays it over the system's file once, and a test with such a server calls trust()
 * before its client connects, or skips. The last test adds a database, to follow renewed OAuth
 * tokens into the stored account and out again. Other tests need no SMTP server: they look at the
 * settings form, the field mapping, status handling and time limits.
 */
#include "emailmessagingplugin.h"

#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "dbfixture.h"
#include "logcapture.h"
#include "messagingsender.h"
#include "quvservices.h"
#include "scriptmessagingpluginlist.h"
#include "variant.h"
#include "quvsymetriccrypt.h"
#include "smtp.h"
#include "smtptestserver.h"
#include "systemfolders.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

using QuvTest::LogCapture;
using QuvTest::SmtpTestServer;

namespace {

// These values are distinctive so that finding one in the log can only mean a leak. The password
// has a non-ASCII letter, so a wrong text encoding on the way to the server would make the login
// fail.
const QString kUser = QStringLiteral("notifier");
const QString kPassword = QStringLiteral("Pa55-wörd-7c1e");
const QString kRefresh = QStringLiteral("refresh-5d2e8a71");
const QString kBody = QStringLiteral("Confidential body line 6f3b");

// User and password are what the server accepts. What the client offers is set apart from this in
// account(), so a test gets a refused login by giving the two different passwords.
SmtpTestServer::Options serverOptions(const QString &mode, const QString &user = kUser, const QString &password = kPassword)
{
    SmtpTestServer::Options o;
    o.mode = mode;
    o.user = user;
    o.password = password;
    o.refreshToken = kRefresh;
    o.tokenEndpoint = true;
    o.requireAuth = true;
    return o;
}

// Puts a password into the form that account settings hold: UTF-8, encrypted, then Base64. Base64
// is plain ASCII, so fromLatin1() loses nothing. The clear lambda in renewedTokensStored() undoes
// the same steps in reverse order, so the two must change together.
QString enciphered(const QString &password)
{
    return QString::fromLatin1(QUVSymetricCrypt::encrypt(password.toUtf8()).toBase64());
}

// Builds the settings map as an account would hold it, with the password enciphered. The password
// and user given here are what the client offers, not what the server accepts.
QVariantMap account(const SmtpTestServer &server, const QString &auth, const QString &password = kPassword,
                    const QString &user = kUser)
{
    // The ssl flag is true for an smtps address and also for any server that has a CA file, so an
    // encrypted server is covered whatever its address looks like. The timeout of 10000 ms stays
    // below the 15000 ms the signal spies wait, so a stuck send can report its own error first.
    return {{QStringLiteral("__plugin_name__"), EmailMessagingPlugin::pluginName()},
            {QStringLiteral("from"), QStringLiteral("Service Monitor <monitor@example.org>")},
            {QStringLiteral("host"), server.address()},
            {QStringLiteral("auth"), auth},
            {QStringLiteral("ssl"), server.address().startsWith(QLatin1String("smtps")) || !server.caFile().isEmpty()},
            {QStringLiteral("username"), user},
            {QStringLiteral("password"), enciphered(password)},
            {QStringLiteral("token_url"), server.tokenUrl()},
            {QStringLiteral("authorization_url"), QStringLiteral("https://auth.example.org/authorize")},
            {QStringLiteral("timeout"), 10000}};
}

QVariantMap mail(const QString &to = QStringLiteral("ana@example.org"))
{
    return {{QStringLiteral("to"), to},
            {QStringLiteral("subject"), QStringLiteral("quvtest [ERROR]")},
            {QStringLiteral("priority"), 2},
            {QStringLiteral("body"), kBody}};
}

// What the server made of a received mail.
QString header(const QJsonObject &received, const char *name)
{
    // Absent keys turn into empty objects and at last an empty string, so a missing header fails
    // the comparison instead of crashing. Lookup is case-sensitive; the tests ask for lower-case
    // names.
    return received.value(QStringLiteral("message")).toObject().value(QStringLiteral("headers")).toObject()
        .value(QLatin1String(name)).toString();
}

QString firstPart(const QJsonObject &received)
{
    // The check for an empty array must come first, as first() may not be called on one. A mail
    // without parts yields an empty text, which then fails the caller's contains().
    const QJsonArray parts = received.value(QStringLiteral("message")).toObject().value(QStringLiteral("parts")).toArray();
    return parts.isEmpty() ? QString() : parts.first().toObject().value(QStringLiteral("text")).toString();
}

// Nothing secret and no message content in the log.
void verifyLogClean(const LogCapture &log, const QStringList &secrets)
{
    // An empty secret would be found in any log, since contains() is true for an empty string.
    // Callers that pass tokens therefore verify their prefixes first.
    const QString all = log.all();
    // QVERIFY2 returns from this helper only: the failure is recorded, but the calling test runs
    // on.
    for (const QString &secret : secrets)
        QVERIFY2(!all.contains(secret), qPrintable(QStringLiteral("log holds ") + secret));
}

// What a service holds for its notices: the built-in plug-in in a list and a sender over it.
struct ServiceMessaging
{
    // Hands out pointers to its own members, so the sender works on exactly this plug-in and list
    // for as long as the struct lives.
    explicit ServiceMessaging(QSqlDatabase db)
    {
        plugins.append(&plugin);
        sender.setDatabase(db);
        sender.setMessagingPlugins(&plugins);
    }
    // The order of the members matters: they are destroyed in reverse, so the sender goes first,
    // then the list, and the plug-in they point to goes last.
    EmailMessagingPlugin plugin;
    ScriptMessagingPluginList plugins;
    MessagingSender sender;
};

// The settings editor of the account form: it takes the values the plug-in hands back.
class Editor : public QObject
{
    Q_OBJECT
public:
    // Q_INVOKABLE enters the method in the meta-object, so it can be called by name through a
    // plain QObject pointer. A key set twice keeps the later value.
    Q_INVOKABLE void setValue(const QString &key, const QVariant &value) { values.insert(key, value); }
    QVariantMap values;
};

} // namespace

// Qt Test runs the private slots as tests, with initTestCase() before the others and a slot ending
// in _data supplying the rows for the test of the same name. The tests make their own plug-ins and
// servers; the members below, which serve the trust bundle, are what they share.
class tst_EmailMessagingPlugin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void description();
    void blockingDelivers_data();
    void blockingDelivers();
    void blockingWrongPassword();
    void asyncOutcome();
    void asyncOneClientPerAccount();
    void initSmtpTakesAccountFields();
    void otherStatusesSendNothing();
    void blockingAlwaysEnds_data();
    void blockingAlwaysEnds();
    void connectionTest();
    void connectionTestHandsTokensBack();
    void renewedTokensStored_data();
    void renewedTokensStored();

private:
    // Stays false until the bundle lies over the system's file. While it is false trust() refuses,
    // and the tests that need it skip.
    bool m_trustTestCa = false;
    QString m_trustError;
    // Holds trusted.pem, the source of the mount. As a member it keeps the folder until the last
    // test is done; QTemporaryDir deletes it on destruction.
    QTemporaryDir m_trustDir;
    // Makes the system's trust store hold only the authorities of `caFiles`, in this process's
    // own mount namespace, as the plug-in's mail clients trust what the system trusts.
    bool trust(const QStringList &caFiles);
    bool trust(const QString &caFile) { return trust(QStringList{caFile}); }
};

void tst_EmailMessagingPlugin::initTestCase()
{
    // The namespace is entered before any thread starts, so the mail clients' threads share it.
    // One file of ours lies over the system's bundle; each test writes its authorities into it.
    m_trustTestCa = QuvTest::resetPrivateSystemFolders(&m_trustError);
    const QString bundle = m_trustDir.filePath(QStringLiteral("trusted.pem"));
    if (m_trustTestCa) {
        // A bind mount needs an existing source file, so an empty one is created and closed first.
        QFile file(bundle);
        m_trustTestCa = file.open(QIODevice::WriteOnly);
        file.close();
    }
    // The bind mount makes both paths show the same file, so what trust() later writes to
    // trusted.pem is read at the system's path. This holds only while the file is rewritten in
    // place; replacing it by a new file of the same name would leave the mount on the old one.
    if (m_trustTestCa
        && ::mount(QFile::encodeName(bundle).constData(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr) != 0) {
        m_trustTestCa = false;
        // errno has to be read before any other call can overwrite it.
        m_trustError = QString::fromLocal8Bit(strerror(errno));
    }
    // On a developer's machine a failed setup just makes the tests concerned skip. In CI it fails
    // here, which stops the whole run, so lost coverage can't pass unnoticed.
    if (!m_trustTestCa && qEnvironmentVariableIsSet("CI"))
        QFAIL(qPrintable(QStringLiteral("cannot trust the test authorities: ") + m_trustError));
}

// Replaces the whole set of trusted authorities and returns false if the setup failed or a file
// can't be opened. A test with two servers must name both CA files in one call, as a second call
// would drop the first.
bool tst_EmailMessagingPlugin::trust(const QStringList &caFiles)
{
    if (!m_trustTestCa)
        return false;
    QFile bundle(m_trustDir.filePath(QStringLiteral("trusted.pem")));
    if (!bundle.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // PEM certificates may simply be written one after another to form a bundle.
    for (const QString &ca : caFiles) {
        QFile f(ca);
        if (!f.open(QIODevice::ReadOnly))
            return false;
        bundle.write(f.readAll());
    }
    // Leaving the function destroys the QFile, which flushes and closes it, so the bundle is
    // complete on disk before the caller starts a client.
    return true;
}

void tst_EmailMessagingPlugin::description()
{
    EmailMessagingPlugin plugin;
    QCOMPARE(plugin.name(), QStringLiteral("emailmessagingplugin"));
    QCOMPARE(plugin.caption(), QStringLiteral("Email Messaging"));
    QVERIFY(plugin.canTestConnection());
    QCOMPARE(int(plugin.messageParts()), 9);
    QCOMPARE(int(plugin.extendedMessageParts()), 31);
    QCOMPARE(plugin.extendedMessagePartsList(), (QStringList{"Subject", "Cc", "Bcc", "RichTextBody", "Attachments"}));

    // The definition is a list of groups. The single group maps "fields" to a list, and a field is
    // itself a list: its key comes first, and an optional map of further options stands at index
    // 3.
    const QVariantList groups = plugin.accountSettingsDefinition();
    QCOMPARE(groups.size(), 1);
    QCOMPARE(groups.first().toMap().keys(), QStringList{"fields"});
    const QVariantList fields = groups.first().toMap().value(QStringLiteral("fields")).toList();
    QStringList keys;
    for (const QVariant &f : fields)
        keys << f.toList().value(0).toString();
    // Comparing the order matters as well as the names, because the checks below pick fields by
    // position: 2 is auth, 5 is password, 14 is timeout. A mismatch returns here, so at(14) is not
    // reached with a shorter list.
    QCOMPARE(keys, (QStringList{"from", "host", "auth", "ssl", "username", "password", "token_url", "authorization_url",
                                "client_id", "scope", "code", "access_token", "refresh_token", "token_type", "timeout"}));
    const QVariantList auth = fields.at(2).toList();
    QCOMPARE(auth.value(2).toInt(), 6);
    const QVariantList items = auth.value(3).toMap().value(QStringLiteral("items")).toList();
    QCOMPARE(items.size(), 5);
    // The first choice carries an invalid variant, so picking it stores no method name.
    QVERIFY(!items.first().toList().value(1).isValid());
    QCOMPARE(items.at(4).toList(), (QVariantList{QStringLiteral("XOAuth2"), QStringLiteral("xoauth2")}));
    const QVariantMap password = fields.at(5).toList().value(3).toMap();
    QCOMPARE(password.value(QStringLiteral("echoMode")).toString(), QStringLiteral("password"));
    QCOMPARE(password.value(QStringLiteral("encrypted")).toBool(), true);
    const QVariantList timeout = fields.at(14).toList();
    QCOMPARE(timeout.value(1).toString(), QStringLiteral("SMTP_TIMEOUT"));
    QCOMPARE(timeout.value(2).toInt(), 3);
    QCOMPARE(timeout.value(3).toMap().value(QStringLiteral("min")).toInt(), 0);
    // The from field ends after three entries, so it has no options map at index 3.
    QCOMPARE(fields.at(0).toList().size(), 3);
}

void tst_EmailMessagingPlugin::blockingDelivers_data()
{
    // The mode configures the server and auth the client, so a row pairs a way of encrypting with
    // a way of logging in.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("auth");
    QTest::newRow("STARTTLS, PLAIN") << "starttls" << "plain";
    QTest::newRow("STARTTLS, CRAM-MD5") << "starttls" << "crammd5";
    QTest::newRow("TLS, LOGIN") << "smtps" << "login";
    QTest::newRow("TLS, server's choice") << "smtps" << "";
}

void tst_EmailMessagingPlugin::blockingDelivers()
{
    QFETCH(QString, mode);
    QFETCH(QString, auth);
    QUV_SMTP_SERVER(server, serverOptions(mode));
    // This has to stand between starting the server, which provides the CA file, and the send,
    // whose client checks the server's certificate against the system's bundle.
    if (!trust(server.caFile()))
        QSKIP(qPrintable(QStringLiteral("cannot trust the test authority: ") + m_trustError));

    EmailMessagingPlugin plugin;
    plugin.setCurrentSettings(account(server, auth));
    // The capture starts before the send, so that whatever the send logs is covered by the check
    // at the end.
    LogCapture log;
    QCOMPARE(plugin.sendMessageBlocking(mail()), QVariant(true));
    QVERIFY(server.waitForMessages(1));
    const QJsonObject received = server.messages().first();
    QCOMPARE(received.value(QStringLiteral("mailFrom")).toString(), QStringLiteral("monitor@example.org"));
    QCOMPARE(received.value(QStringLiteral("login")).toString(), kUser);
    QCOMPARE(header(received, "to"), QStringLiteral("ana@example.org"));
    QCOMPARE(header(received, "subject"), QStringLiteral("quvtest [ERROR]"));
    QVERIFY(header(received, "from").contains(QLatin1String("monitor@example.org")));
    QVERIFY(firstPart(received).contains(kBody));
    verifyLogClean(log, {kPassword, kBody, enciphered(kPassword)});
}

void tst_EmailMessagingPlugin::blockingWrongPassword()
{
    QUV_SMTP_SERVER(server, serverOptions(QStringLiteral("starttls")));
    if (!trust(server.caFile()))
        QSKIP(qPrintable(QStringLiteral("cannot trust the test authority: ") + m_trustError));
    EmailMessagingPlugin plugin;
    plugin.setCurrentSettings(account(server, QStringLiteral("login"), QStringLiteral("wrong-9f8e")));
    LogCapture log;
    const QVariant result = plugin.sendMessageBlocking(mail());
    // The outcome is a variant: true on success, the error text on failure. Checking the type
    // first tells the two apart before the text is compared.
    QCOMPARE(result.type(), QVariant::String);
    QCOMPARE(result.toString(), Smtp::errorString(Smtp::AuthenticationFailed));
    QVERIFY(server.messages().isEmpty());
    verifyLogClean(log, {QStringLiteral("wrong-9f8e"), kBody});
}

void tst_EmailMessagingPlugin::asyncOutcome()
{
    QUV_SMTP_SERVER(server, serverOptions(QStringLiteral("starttls")));
    if (!trust(server.caFile()))
        QSKIP(qPrintable(QStringLiteral("cannot trust the test authority: ") + m_trustError));

    EmailMessagingPlugin good;
    good.setCurrentSettings(account(server, QStringLiteral("plain")));
    QSignalSpy sent(&good, &ScriptMessagingPlugin::sent);
    QSignalSpy failed(&good, &ScriptMessagingPlugin::error);
    // A true result only means the mail was taken on. The outcome arrives later as sent or error,
    // carrying the id given here, so the spies must be connected beforehand.
    QVERIFY(good.sendMessage(QStringLiteral("id-1"), mail()));
    QVERIFY(sent.wait(15000));
    QCOMPARE(sent.first().first().toString(), QStringLiteral("id-1"));
    QVERIFY(server.waitForMessages(1));

    EmailMessagingPlugin bad;
    bad.setCurrentSettings(account(server, QStringLiteral("plain"), QStringLiteral("wrong-9f8e")));
    QSignalSpy badSent(&bad, &ScriptMessagingPlugin::sent);
    QSignalSpy badFailed(&bad, &ScriptMessagingPlugin::error);
    QVERIFY(bad.sendMessage(QStringLiteral("id-2"), mail()));
    QVERIFY(badFailed.wait(15000));
    QCOMPARE(badFailed.first().value(0).toString(), QStringLiteral("id-2"));
    QCOMPARE(badFailed.first().value(1).toString(), Smtp::errorString(Smtp::AuthenticationFailed));
    // Runs the event loop a little longer, so that a stray sent signal for the failed mail would
    // still arrive before the counts are compared.
    QTest::qWait(50);
    QCOMPARE(badSent.count(), 0);
    // The first plug-in's spies are still connected: its counts must not move when another
    // instance fails.
    QCOMPARE(sent.count(), 1);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(server.messages().count(), 1);
}

// Each account's mail leaves through its own server with its own credentials, and its own
// sender address; mail of an account reuses that account's client.
void tst_EmailMessagingPlugin::asyncOneClientPerAccount()
{
    QUV_SMTP_SERVER(first, serverOptions(QStringLiteral("starttls")));
    // The second server accepts different credentials, so mail sent with the wrong account's login
    // would be refused.
    QUV_SMTP_SERVER(second, serverOptions(QStringLiteral("starttls"), QStringLiteral("other-user"), QStringLiteral("other-pw-41")));
    if (!trust(QStringList{first.caFile(), second.caFile()}))
        QSKIP(qPrintable(QStringLiteral("cannot trust the test authorities: ") + m_trustError));

    LogCapture log;
    EmailMessagingPlugin plugin;
    QSignalSpy sent(&plugin, &ScriptMessagingPlugin::sent);
    QSignalSpy failed(&plugin, &ScriptMessagingPlugin::error);
    QVariantMap secondAccount = account(second, QStringLiteral("plain"), QStringLiteral("other-pw-41"), QStringLiteral("other-user"));
    secondAccount.insert(QStringLiteral("from"), QStringLiteral("second@example.org"));

    // The account is switched twice without waiting for an outcome, so each mail must keep the
    // settings that were current when it was handed over, even while earlier ones are still under
    // way.
    plugin.setCurrentSettings(account(first, QStringLiteral("plain")));
    QVERIFY(plugin.sendMessage(QStringLiteral("a1"), mail()));
    plugin.setCurrentSettings(secondAccount);
    QVERIFY(plugin.sendMessage(QStringLiteral("b1"), mail()));
    plugin.setCurrentSettings(account(first, QStringLiteral("plain")));
    QVERIFY(plugin.sendMessage(QStringLiteral("a2"), mail()));
    // Counting failures too ends the wait as soon as all three outcomes are in; the next line then
    // reports a failure at once instead of after 20 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(sent.count() + failed.count(), 3, 20000);
    QCOMPARE(failed.count(), 0);
    // Three mails over two accounts make two clients. The map for a2 is built anew by account(),
    // so reuse can't hang on it being the same map object.
    QCOMPARE(plugin.mailClientCount(), 2);

    QVERIFY(first.waitForMessages(2));
    QVERIFY(second.waitForMessages(1));
    QCOMPARE(second.messages().first().value(QStringLiteral("login")).toString(), QStringLiteral("other-user"));
    QCOMPARE(second.messages().first().value(QStringLiteral("mailFrom")).toString(), QStringLiteral("second@example.org"));
    for (const QJsonObject &m : first.messages()) {
        QCOMPARE(m.value(QStringLiteral("login")).toString(), kUser);
        QCOMPARE(m.value(QStringLiteral("mailFrom")).toString(), QStringLiteral("monitor@example.org"));
    }
    verifyLogClean(log, {kPassword, QStringLiteral("other-pw-41"), kBody});
}

void tst_EmailMessagingPlugin::initSmtpTakesAccountFields()
{
    Smtp smtp;
    QVariantMap settings{{QStringLiteral("host"), QStringLiteral("smtps://mail.example.org")},
                         {QStringLiteral("password"), enciphered(kPassword)},
                         {QStringLiteral("access_token"), QStringLiteral("t1")},
                         {QStringLiteral("authorization_url"), QStringLiteral("https://auth.example.org/authorize")}};
    EmailMessagingPlugin::initSmtp(&smtp, settings);
    QCOMPARE(smtp.mailServer(), QStringLiteral("smtps://mail.example.org"));
    QCOMPARE(smtp.accessToken(), QStringLiteral("t1"));
    const QVariantMap options = smtp.authenticationOptions();
    QVERIFY(!options.contains(QStringLiteral("authorization_url")));
    // QMap returns its keys sorted, hence the alphabetical list. It names all seven options
    // although the settings hold just access_token, so unset ones are present too, while
    // authorization_url is left out even though it was given.
    QCOMPARE(options.keys(), (QStringList{"access_token", "client_id", "code", "refresh_token", "scope", "token_type", "token_url"}));
}

void tst_EmailMessagingPlugin::otherStatusesSendNothing()
{
    EmailMessagingPlugin plugin;
    QSignalSpy sent(&plugin, &ScriptMessagingPlugin::sent);
    // Calling by name also proves that the slot exists with these argument types, since
    // invokeMethod() returns false otherwise. Even the failed status must not lead to a sent
    // signal.
    for (int status : {Smtp::StatusQueued, Smtp::StatusConnecting, Smtp::StatusSending, Smtp::StatusFailed})
        QVERIFY(QMetaObject::invokeMethod(&plugin, "smtpStatus", Q_ARG(int, status), Q_ARG(QString, QStringLiteral("x"))));
    QCOMPARE(sent.count(), 0);
    QVERIFY(QMetaObject::invokeMethod(&plugin, "smtpStatus", Q_ARG(int, Smtp::StatusMessageSent), Q_ARG(QString, QStringLiteral("x"))));
    QCOMPARE(sent.count(), 1);
}

void tst_EmailMessagingPlugin::blockingAlwaysEnds_data()
{
    // The column is a QVariant so that an invalid value can stand for a key missing from the
    // settings, as opposed to a timeout of 0.
    QTest::addColumn<QVariant>("timeout");
    QTest::addColumn<int>("clientLimit");
    QTest::newRow("0: the client's limit") << QVariant(0) << 400;
    QTest::newRow("absent: the client's limit") << QVariant() << 400;
    // The client's own limit is far off here: only the account's limit ends the send in time.
    QTest::newRow("own limit") << QVariant(300) << 60000;
}

// A server that takes the connection and never answers must not hold the service.
void tst_EmailMessagingPlugin::blockingAlwaysEnds()
{
    QFETCH(QVariant, timeout);
    QFETCH(int, clientLimit);
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    QList<QTcpSocket *> kept;
    // Accepted sockets are kept and never written to, so the client waits for a greeting that does
    // not come.
    connect(&silent, &QTcpServer::newConnection, this, [&] { kept << silent.nextPendingConnection(); });

    // The default is shared by the whole process. It is put back right after the send and before
    // the first comparison, because a failing QCOMPARE returns and would leave later tests with
    // the short limit.
    const int previous = Smtp::defaultTimeout();
    Smtp::setDefaultTimeout(clientLimit);
    EmailMessagingPlugin plugin;
    QVariantMap settings{{QStringLiteral("host"), QStringLiteral("127.0.0.1:%1").arg(silent.serverPort())},
                         {QStringLiteral("from"), QStringLiteral("a@example.org")}};
    if (timeout.isValid())
        settings.insert(QStringLiteral("timeout"), timeout);
    plugin.setCurrentSettings(settings);
    QElapsedTimer clock;
    clock.start();
    const QVariant result = plugin.sendMessageBlocking(mail());
    Smtp::setDefaultTimeout(previous);
    QCOMPARE(result.toString(), Smtp::errorString(Smtp::TimeoutError));
    // The 5 seconds tell the limits apart: with an account limit of 300 ms and a client limit of
    // 60000 ms, the test passes only if the account's one ended the send. With 0 or no timeout,
    // the 400 ms of the client apply.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    qDeleteAll(kept);
}

void tst_EmailMessagingPlugin::connectionTest()
{
    QUV_SMTP_SERVER(server, serverOptions(QStringLiteral("starttls")));
    if (!trust(server.caFile()))
        QSKIP(qPrintable(QStringLiteral("cannot trust the test authority: ") + m_trustError));
    EmailMessagingPlugin plugin;
    Editor editor;
    LogCapture log;
    const QVariant ok = plugin.testConnection(account(server, QStringLiteral("login")), &editor);
    // The type is checked before the value, because an error text would convert to true as well.
    QCOMPARE(ok.type(), QVariant::Bool);
    QCOMPARE(ok.toBool(), true);

    const QVariant refused = plugin.testConnection(account(server, QStringLiteral("login"), QStringLiteral("wrong-9f8e")), &editor);
    QCOMPARE(refused.type(), QVariant::String);
    // Only the start is compared, so the connection test may add details after the standard error
    // text.
    QVERIFY2(refused.toString().startsWith(Smtp::errorString(Smtp::AuthenticationFailed)), qPrintable(refused.toString()));
    // A password login brings no tokens, so neither the accepted nor the refused attempt may write
    // to the form.
    QVERIFY(editor.values.isEmpty());
    // Clients made for a connection test must not join the ones kept per account for sending.
    QCOMPARE(plugin.mailClientCount(), 0);
    verifyLogClean(log, {kPassword, QStringLiteral("wrong-9f8e"), enciphered(kPassword)});
}

void tst_EmailMessagingPlugin::connectionTestHandsTokensBack()
{
    QUV_SMTP_SERVER(server, serverOptions(QStringLiteral("starttls")));
    if (!trust(server.caFile()))
        QSKIP(qPrintable(QStringLiteral("cannot trust the test authority: ") + m_trustError));
    EmailMessagingPlugin plugin;
    Editor editor;
    QVariantMap settings = account(server, QStringLiteral("xoauth2"));
    // The account has a refresh token but no access token, so the login can succeed only after a
    // new one is fetched from the server's token endpoint.
    settings.insert(QStringLiteral("refresh_token"), kRefresh);
    settings.insert(QStringLiteral("client_id"), QStringLiteral("quv-client"));
    LogCapture log;
    QCOMPARE(plugin.testConnection(settings, &editor), QVariant(true));
    const QString access = editor.values.value(QStringLiteral("access_token")).toString();
    const QString refresh = editor.values.value(QStringLiteral("refresh_token")).toString();
    QVERIFY(access.startsWith(QLatin1String("fresh-")));
    QVERIFY(refresh.startsWith(QLatin1String("refresh-")));
    // The log names just the size of the token: one of 20 characters is reported as size=20. That
    // is enough to trace a renewal without showing the token.
    QVERIFY(log.contains(QStringLiteral("EmailMessagingPlugin::testConnection: accessTokenChanged: size=")
                         + QString::number(access.size())));
    verifyLogClean(log, {access, refresh, kRefresh, kPassword});
}

void tst_EmailMessagingPlugin::renewedTokensStored_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("blocking");
    // Two engines with two ways of sending make four rows.
    for (const QString engine : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        QTest::newRow(qPrintable(engine + QStringLiteral(" queued send"))) << engine << false;
        QTest::newRow(qPrintable(engine + QStringLiteral(" blocking send"))) << engine << true;
    }
}

// Tokens renewed during a send land, enciphered, in the account's stored settings; a sender and
// plug-in made afresh (a restart) send with them although the token endpoint is gone.
void tst_EmailMessagingPlugin::renewedTokensStored()
{
    QFETCH(bool, blocking);
    QUV_TEST_DATABASE(fixture);
    QUV_SMTP_SERVER(server, serverOptions(QStringLiteral("starttls")));
    if (!trust(server.caFile()))
        QSKIP(qPrintable(QStringLiteral("cannot trust the test authority: ") + m_trustError));
    bool opened = false;
    QSqlDatabase db = Database::open(fixture.url(), &opened);
    QVERIFY2(opened, qPrintable(Database::lastError()));
    // Creates the settings table that the lambdas below and the sender work on.
    QVERIFY(DatabaseDriverFactory::driverByName(fixture.engine())
                ->updateTable(db, QUVServices::table(QStringLiteral("quv_global_settings")), false));
    QVariantMap settings = account(server, QStringLiteral("xoauth2"));
    settings.insert(QStringLiteral("refresh_token"), kRefresh);
    settings.insert(QStringLiteral("client_id"), QStringLiteral("quv-client"));
    // Deletes before inserting, so the account has a single row. The part of the key after the
    // bar, mail-1, is the account name later given to the sender, and the whole map is stored as
    // one serialised value.
    auto storeRow = [&db](const QVariantMap &map) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("delete from quv_global_settings where settings_key = 'messaging|mail-1'"));
        q.exec();
        q.prepare(QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values ('messaging|mail-1', ?)"));
        q.addBindValue(Variant::variantToByteArrayStream(QVariant(map)));
        return q.exec();
    };
    // Without a row this returns an empty map, so the token checks that follow fail instead of
    // reading a missing record.
    auto storedRow = [&db]() {
        QSqlQuery q(db);
        q.exec(QStringLiteral("select settings_value from quv_global_settings where settings_key = 'messaging|mail-1'"));
        return q.next() ? Variant::byteArrayToVariantStream(q.value(0).toByteArray()).toMap() : QVariantMap();
    };
    // Reverses enciphered(): Base64 is decoded first, then the bytes are decrypted and read as
    // UTF-8.
    auto clear = [](const QVariant &stored) {
        return QString::fromUtf8(QUVSymetricCrypt::decrypt(QByteArray::fromBase64(stored.toByteArray())));
    };
    QVERIFY(storeRow(settings));

    LogCapture log;
    {
        // The inner block destroys plug-in and sender before the row is read, so the tokens found
        // below must have come through the database.
        ServiceMessaging messaging(db);
        MessagingSender &sender = messaging.sender;
        if (blocking) {
            QCOMPARE(sender.sendMessageBlocking(QStringLiteral("mail-1"), mail()), QVariant(true));
        } else {
            QSignalSpy sent(&sender, &MessagingSender::sent);
            QVERIFY(sender.sendMessage(QStringLiteral("mail-1"), QStringLiteral("m1"), mail()));
            QVERIFY(sent.wait(15000));
        }
    }
    QVERIFY(server.waitForMessages(1));
    QVariantMap stored = storedRow();
    const QString access = clear(stored.value(QStringLiteral("access_token")));
    const QString refresh = clear(stored.value(QStringLiteral("refresh_token")));
    QVERIFY2(access.startsWith(QLatin1String("fresh-")), qPrintable(access));
    // The original refresh token has the same prefix, so the inequality is what shows that a new
    // one was stored.
    QVERIFY2(refresh.startsWith(QLatin1String("refresh-")) && refresh != kRefresh, qPrintable(refresh));
    // Storing the tokens must leave the rest of the account as it was; the host stands as the
    // sample.
    QCOMPARE(stored.value(QStringLiteral("host")), settings.value(QStringLiteral("host")));
    verifyLogClean(log, {access, refresh, kRefresh, kBody});

    // After the restart only the stored access token can open the server.
    stored.remove(QStringLiteral("token_url"));
    // With neither an endpoint nor a refresh token a renewal is impossible. The access token stays
    // in the map in its enciphered form, so the next send must also decipher it.
    stored.remove(QStringLiteral("refresh_token"));
    QVERIFY(storeRow(stored));
    {
        ServiceMessaging restarted(db);
        QCOMPARE(restarted.sender.sendMessageBlocking(QStringLiteral("mail-1"), mail()), QVariant(true));
    }
    // The server has been running since the first send, so the count covers both mails.
    QVERIFY(server.waitForMessages(2));
    Database::close(db);
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include below is
// required because classes with Q_OBJECT are declared in this source file.
QTEST_GUILESS_MAIN(tst_EmailMessagingPlugin)
#include "tst_emailmessagingplugin.moc"
