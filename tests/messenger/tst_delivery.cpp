// Mail delivery on the real program: mail files go out through the built-in e-mail plug-in to a
// real SMTP server, or through a stored script plug-in that refuses, fails or stays silent; the
// requesting user's listener gets the delivery status.
#include "channelclient.h"
#include "cnotificationlist.h"
#include "cpluginresult.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "dbfixture.h"
#include "emailmessagingplugin.h"
#include "message.h"
#include "messengerprogram.h"
#include "messengeruserinfolist.h"
#include "notificationshard.h"
#include "shardfixture.h"
#include "quvservices.h"
#include "quvsymetriccrypt.h"
#include "scriptmanagerfixture.h"
#include "smtp.h"
#include "smtptestserver.h"
#include "variant.h"

#include <QJsonArray>
#include <QtTest>

using namespace QuvTest;

namespace {

// Serves three ends at once: the server's expected password, the encrypted entry of the good
// account, and a text that must never turn up in the program's log. It has to stay distinctive
// enough that a hit in the log can only be a leak.
const QString kPassword = QStringLiteral("Smtp-Pa55-71c2");
// Goes into the test mails, the warning and the action message, and is then searched for in the
// program's log. The log checks mean something only while the tests really send this text.
const QString kBody = QStringLiteral("Body line for the receiver 4a9e");

// A stored messaging plug-in whose answer the receiver address chooses.
const QByteArray SmsProject = "function createInstance() {\n"
                              "  var p = new MessagingPlugin();\n"
                              "  p.setInfo({name: 'sms', caption: 'SMS'});\n"
                              "  p.sendMessage = function(id, m) {\n"
                              "    if (m.to == 'refuse') return false;\n"
                              "    if (m.to == 'fail') p.setError(id, 'gateway down');\n"
                              "    else if (m.to != 'silent') p.setSent(id);\n"
                              "    return true; };\n"
                              "  return p;\n"
                              "}\n";

} // namespace

// Every test runs against its own service folder, database and program process. init() prepares
// folder, database and settings but does not start the program, so that a test can choose what
// exists before start() and what arrives afterwards: throughStoredPlugin has its script and mails
// in place first, while throughSmtp adds its accounts to a running program.
class tst_Delivery : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Global rows: the whole set of tests is repeated for each engine row, and init() fetches the
    // engine's name from there.
    void initTestCase_data() { QuvTest::addEngineRows(); }
    void init();
    void cleanup();
    void throughSmtp();
    void throughStoredPlugin();
    void notificationsThroughSmtp();
    void actionMessageThroughSmtp();

private:
    // Stores the account as the program expects to find it: the key is "messaging|" plus the id,
    // the value a serialized variant map. "acct" becomes "messaging|acct", and the empty id used
    // by actionMessageThroughSmtp becomes just "messaging|". The entry __plugin_name__ decides
    // which plug-in carries the account's mail.
    bool account(const QString &id, const QVariantMap &settings)
    {
        QSqlQuery q(m_db->checkConnection());
        q.prepare(QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values (?, ?)"));
        q.addBindValue(QStringLiteral("messaging|") + id);
        q.addBindValue(Variant::variantToByteArrayStream(settings));
        return q.exec();
    }
    // Queues a mail the way another program would, by writing mail/<id>.xml into the messaging
    // folder; nothing is sent until the program takes the file up. A failed check in here leaves
    // only this helper, so the calling test goes on to its own checks.
    void mail(const QString &id, const QString &to, const QString &account, const QString &user)
    {
        // The sender given here is a decoy: throughSmtp checks that the delivered From comes from
        // the account instead.
        Message m(QStringLiteral("ignored@example.org"), to, QStringLiteral("Subject ") + id, kBody, {}, account);
        m.setId(id);
        // This data travels with the mail and comes back in its status: senderUserId picks the
        // listener or the outbox folder that gets the status, and msgid tells that user which mail
        // is meant.
        m.setUserData(QVariantMap{{QStringLiteral("msgid"), id}, {QStringLiteral("senderUserId"), user}});
        QString error;
        // Needed because mails may be written before the program has ever run in this folder, as
        // in throughStoredPlugin.
        QDir().mkpath(messages(QStringLiteral("mail")));
        QVERIFY2(m.serializeToFile(messages(QStringLiteral("mail/") + id + QStringLiteral(".xml")), error), qPrintable(error));
    }
    // Asks the running program for a processing run over a connection of its own, so the answer
    // cannot mix with what a listener reads. The complete answer does not prove delivery; callers
    // still wait for the pushed status or for the filed mail.
    void runTask()
    {
        RawClient client;
        QVERIFY(client.connectTo(m_program->port()));
        client.send(post(commandDocument(QStringLiteral("RunTask"))));
        QVERIFY(client.read().complete);
    }
    // The settings file has to be written before the program is built and started, since the
    // messaging folder is passed only through it. Lines in special are appended as they are and
    // need their own line end, as in "mailAnswerTimeout = 1\n".
    bool start(const QByteArray &special = QByteArray())
    {
        ServiceFixture::writeSpecialSettings("messagingFolder = " + QFile::encodeName(messages(QString())) + '\n' + special);
        m_program.reset(new MessengerProgram(f));
        return m_program->start();
    }
    // Must name the same folder that start() writes as messagingFolder; with an empty argument it
    // gives that folder itself, with a slash at the end.
    QString messages(const QString &relative) const { return f.dir() + QStringLiteral("/messages/") + relative; }
    // Reads a status that was stored because nobody listened. The outcome of the read is not
    // passed on, so a missing file shows up only when the caller compares the values.
    CPluginResult status(const QString &path)
    {
        CPluginResult r;
        r.readFromFile(path);
        return r;
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // program goes before the database and the folder it works on. cleanup() follows the same
    // order.
    ServiceFixture f;
    QScopedPointer<QuvTest::DbFixture> m_db;
    QScopedPointer<MessengerProgram> m_program;
};

// Runs before each test function and leaves everything ready except the program. A failure or skip
// in here keeps the test function from running.
void tst_Delivery::init()
{
    QString error;
    if (!f.init(&error))
        QFAIL(qPrintable(error));
    QFETCH_GLOBAL(QString, engine);
    m_db.reset(new QuvTest::DbFixture(engine));
    // A reason to skip is asked for before isReady(), so that an engine which cannot be tested
    // here is skipped, while a database that should work but does not is a failure.
    if (!m_db->skipReason().isEmpty())
        QSKIP(qPrintable(m_db->skipReason()));
    QVERIFY2(m_db->isReady(), qPrintable(m_db->error()));
    // Gives the program the URL of the test's own database, so rows written through m_db are the
    // ones it reads, and its mail monitor rows can be checked from here.
    f.writeServiceSettings(ServiceFixture::commonSettings(m_db->url()));
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(engine);
    // The settings table is created here rather than by the program, because account() may insert
    // into it before the program has started.
    QVERIFY(driver && driver->updateTable(m_db->checkConnection(), QUVServices::table(QStringLiteral("quv_global_settings")), false));
}

// Also runs after a failed test function, so the program is stopped in that case too. It goes
// first because it still uses the database and the folder that are removed next.
void tst_Delivery::cleanup()
{
    m_program.reset();
    m_db.reset();
    f.cleanup();
}

// The account's server, login and From carry the mail; the listening requester gets "sent";
// a wrong password gives "error" with the client's reason and the file in mail/error.
void tst_Delivery::throughSmtp()
{
    // With a required login, a delivered mail proves that the account's user name and decrypted
    // password were used; a server open to everyone would accept the mail either way.
    SmtpTestServer::Options options;
    options.user = QStringLiteral("notifier");
    options.password = kPassword;
    options.requireAuth = true;
    QUV_SMTP_SERVER(server, options);
    QVERIFY(start());
    // The password is the only argument, so the accounts "acct" and "bad" differ in nothing else
    // and the second mail can fail only because of its login.
    const auto settings = [&server](const QString &password) {
        return QVariantMap{{QStringLiteral("__plugin_name__"), EmailMessagingPlugin::pluginName()},
                           {QStringLiteral("from"), QStringLiteral("Messenger <messenger@example.org>")},
                           {QStringLiteral("host"), server.address()},
                           {QStringLiteral("auth"), QStringLiteral("plain")},
                           {QStringLiteral("ssl"), false},
                           {QStringLiteral("username"), QStringLiteral("notifier")},
                           {QStringLiteral("password"), QString::fromLatin1(QUVSymetricCrypt::encrypt(password.toUtf8()).toBase64())},
                           {QStringLiteral("timeout"), 10000}};
    };
    QVERIFY(account(QStringLiteral("acct"), settings(kPassword)));
    QVERIFY(account(QStringLiteral("bad"), settings(QStringLiteral("wrong-0b3d"))));

    // The listener has to be registered before the mail is queued; without one the status would be
    // stored in outbox/u instead of being pushed. The first read consumes the answer to the
    // listener request, so the next read gets the status.
    RawClient listener;
    QVERIFY(listener.connectTo(m_program->port()));
    listener.send(listenerRequest(QStringLiteral("u")));
    QVERIFY(listener.read().complete);

    mail(QStringLiteral("m1"), QStringLiteral("ana@example.org"), QStringLiteral("acct"), QStringLiteral("u"));
    runTask();
    // Longer than the account's time-out of 10000 ms, so even a server that stops answering would
    // yield an error status before this read gives up.
    Response push = listener.read(15000);
    QVERIFY2(push.complete, m_program->log().right(3000).constData());
    CPluginResult result(push.body);
    QCOMPARE(result.value(QStringLiteral("command")).toString(), QStringLiteral("emailStatus"));
    QCOMPARE(result.value(QStringLiteral("status")).toString(), QStringLiteral("sent"));
    QCOMPARE(result.value(QStringLiteral("msgid")).toString(), QStringLiteral("m1"));
    QVERIFY(server.waitForMessages(1));
    const QJsonObject received = server.messages().first();
    QCOMPARE(received.value(QStringLiteral("login")).toString(), QStringLiteral("notifier"));
    QCOMPARE(received.value(QStringLiteral("rcptTos")).toArray().first().toString(), QStringLiteral("ana@example.org"));
    QVERIFY(received.value(QStringLiteral("message")).toObject().value(QStringLiteral("headers")).toObject()
                .value(QStringLiteral("from")).toString().contains(QLatin1String("messenger@example.org")));
    // Polled, because the pushed status may arrive before the mail file has reached its final
    // folder.
    QVERIFY(ServiceFixture::waitFor([this] { return QFileInfo::exists(messages(QStringLiteral("mail/backup/m1.xml"))); }));

    // Same server, receiver and listener as before; only the account with the wrong password is
    // new.
    mail(QStringLiteral("m2"), QStringLiteral("ana@example.org"), QStringLiteral("bad"), QStringLiteral("u"));
    runTask();
    push = listener.read(15000);
    QVERIFY(push.complete);
    result = CPluginResult(push.body);
    QCOMPARE(result.value(QStringLiteral("status")).toString(), QStringLiteral("error"));
    // The requester sees the SMTP client's own text for a failed login, not a general failure
    // message.
    QCOMPARE(result.error(), Smtp::errorString(Smtp::AuthenticationFailed));
    QVERIFY(ServiceFixture::waitFor([this] { return QFileInfo::exists(messages(QStringLiteral("mail/error/m2.xml"))); }));
    // Still only m1: the failed login put no second mail on the server.
    QCOMPARE(server.messages().size(), 1);

    // The row is written after the file is filed away: wait for both answers in the rows.
    QSqlDatabase check = m_db->checkConnection();
    // Rows whose error is still null are not counted, so the wait ends only when both mails have
    // their outcome: 0 for the sent m1 and 1 for the failed m2.
    QVERIFY(ServiceFixture::waitFor([&check] {
        return ServiceFixture::rows(check, QStringLiteral("select id from quv_messenger_mail_monitor where error is not null")).size() == 2;
    }));
    const QList<QVariantMap> rows = ServiceFixture::rows(check, QStringLiteral("select id, error from quv_messenger_mail_monitor order by id"));
    QCOMPARE(rows.size(), 2);
    // The monitor's id is the mail's id followed by a dot and a further part, hence the comparison
    // by prefix. Sorting by id puts m1 before m2, which the fixed row positions rely on.
    QVERIFY(rows.at(0).value(QStringLiteral("id")).toString().startsWith(QLatin1String("m1.")));
    QCOMPARE(rows.at(0).value(QStringLiteral("error")).toInt(), 0);
    QCOMPARE(rows.at(1).value(QStringLiteral("error")).toInt(), 1);
    // The send line names id, address and account; no body or password reaches a log.
    const QByteArray log = m_program->log();
    // The id is logged in the same extended form as in the monitor, so the text checked here stops
    // at the dot.
    QVERIFY(log.contains("sendQueuedMail(): send m1."));
    QVERIFY(log.contains(" to ana@example.org, account=acct"));
    // Covers the failed attempt as well: the wrong password must stay out of the log just like the
    // right one.
    for (const QString &secret : {kBody, kPassword, QStringLiteral("wrong-0b3d")})
        QVERIFY2(!log.contains(secret.toUtf8()), qPrintable(secret));
}

// A plug-in that declines, fails or never answers holds the chain for no mail longer than the
// answer time-out: each ends in mail/error with its reason in the requester's status.
void tst_Delivery::throughStoredPlugin()
{
    // The script row is stored before start(), so the plug-in is already there when the program
    // first looks for mail.
    QString error;
    QVERIFY2(ScriptManagerFixture::createProjectsTable(m_db->checkConnection(), m_db->engine(), &error), qPrintable(error));
    ScriptManagerFixture::Project project;
    project.name = QStringLiteral("sms");
    project.extraCode = SmsProject;
    QVERIFY2(ScriptManagerFixture::insertRow(m_db->checkConnection(), 1, project.row(1 | 1024, -1), &error), qPrintable(error));
    // The name must equal the one the script sets with setInfo(); it is how the account finds its
    // plug-in.
    QVERIFY(account(QStringLiteral("smsacct"), {{QStringLiteral("__plugin_name__"), QStringLiteral("sms")}}));
    // One word serves as both id and receiver address. The script branches on the address, and the
    // status lands in outbox/u/<id>.xml, so each file name tells which case it belongs to. Nobody
    // listens as "u", which is why the statuses stay in the outbox to be read.
    for (const char *to : {"refuse", "fail", "silent", "ok"})
        mail(QLatin1String(to), QLatin1String(to), QStringLiteral("smsacct"), QStringLiteral("u"));
    // At start the chain takes them up: the first runs of the processor end with it.
    QVERIFY(start("mailAnswerTimeout = 1\n"));
    // Three of the four mails fail: refuse, fail and silent. With an answer time-out of 1,
    // reaching three within 10 seconds shows that the silent plug-in call does not block the
    // others.
    QVERIFY2(ServiceFixture::waitFor([this] { return QDir(messages(QStringLiteral("mail/error"))).entryList(QDir::Files).size() == 3; }, 10000),
             m_program->log().right(3000).constData());
    QVERIFY(ServiceFixture::waitFor([this] { return QFileInfo::exists(messages(QStringLiteral("mail/backup/ok.xml"))); }));
    // The reasons have three sources: the program's own text when sendMessage returns false, the
    // script's text from setError(), and the program's text when the script returns true but never
    // reports an outcome.
    QCOMPARE(status(messages(QStringLiteral("outbox/u/refuse.xml"))).error(), QStringLiteral("the messaging plug-in sms declined the mail"));
    QCOMPARE(status(messages(QStringLiteral("outbox/u/fail.xml"))).error(), QStringLiteral("gateway down"));
    QCOMPARE(status(messages(QStringLiteral("outbox/u/silent.xml"))).error(), QStringLiteral("no answer from the messaging plug-in"));
    QCOMPARE(status(messages(QStringLiteral("outbox/u/ok.xml"))).value(QStringLiteral("status")).toString(), QStringLiteral("sent"));
    // No mail is left half processed: each has moved on from temp to backup or error.
    QVERIFY(QDir(messages(QStringLiteral("mail/temp"))).entryList(QDir::Files).isEmpty());
}

// A notification command posted on the channel ends as mail at the SMTP server, and its block's
// action is stored with its details on the document's shard. A display name with a line break
// from the command adds no header and no receiver.
void tst_Delivery::notificationsThroughSmtp()
{
    // Default options, matched by an account without user name or password; the login is the
    // subject of throughSmtp.
    const SmtpTestServer::Options plain;
    QUV_SMTP_SERVER(server, plain);
    // A separate database stands for the shard. It is prepared for the document doc-1 and listed
    // in the main database, which is how the program gets from the document to the place where the
    // action is stored.
    QuvTest::ShardFixture shards(m_db->engine(), 1);
    QVERIFY2(shards.isReady(), qPrintable(shards.error()));
    QSqlDatabase shard = shards.at(0).checkConnection();
    // The document id must be the one given to setDocId() below, or the action would have no
    // document to belong to.
    QVERIFY(QuvTest::prepareNotificationShard(shard, QStringLiteral("doc-1")));
    // Done before start(), so the program finds the shard listed from the beginning.
    QVERIFY(QuvTest::listNotificationShard(m_db->checkConnection(), QStringLiteral("msgshard"), shards.at(0).url()));
    QVERIFY(account(QStringLiteral("acct"), {{QStringLiteral("__plugin_name__"), EmailMessagingPlugin::pluginName()},
                                             {QStringLiteral("from"), QStringLiteral("Messenger <messenger@example.org>")},
                                             {QStringLiteral("host"), server.address()},
                                             {QStringLiteral("ssl"), false},
                                             {QStringLiteral("timeout"), 10000}}));
    QVERIFY(start());

    MessengerUserInfo receiver;
    receiver.setId(QStringLiteral("r1"));
    receiver.setUserId(QStringLiteral("u1"));
    // The line break tries to smuggle in a header of its own; the checks on bcc and on the raw
    // mail below show that it fails.
    receiver.setUserName(QStringLiteral("Ana\r\nBcc: evil@example.org"));
    receiver.setEmail(QStringLiteral("ana@corp.example"));
    receiver.setMessaginAddress({{EmailMessagingPlugin::pluginName(), QStringLiteral("ana@mail.example")}});
    CNotification warning;
    warning.setDocId(QStringLiteral("doc-1"));
    warning.setMessageAccounts({QStringLiteral("acct")});
    // Refers to the receiver's user id "u1", not to its id "r1"; the latter becomes the name of
    // the mail file.
    warning.setReceivers({QStringLiteral("u1")});
    warning.setMessageSubject(QStringLiteral("Rok poteka"));
    warning.setMessageBody(kBody);
    // The source name set here is expected again in the sourcename column of the stored action.
    warning.setDocData({{QStringLiteral("_SOURCE_NAME"), QStringLiteral("Invoices")}, {QStringLiteral("_SOURCE_ID"), QStringLiteral("17")}});
    RawClient client;
    QVERIFY(client.connectTo(m_program->port()));
    client.send(post(commandDocument(QStringLiteral("sendNotificationMessages"),
                                     {{QStringLiteral("uid"), QStringLiteral("nt1")},
                                      {QStringLiteral("receivers"), QVariant::fromValue(MessengerUserInfoList({receiver}))},
                                      {QStringLiteral("warnings"), QVariant::fromValue(CNotificationList({warning}))}})));
    // Completes the exchange for the command only; the mail itself goes out afterwards and is
    // waited for separately.
    QVERIFY(client.read().complete);

    QVERIFY2(server.waitForMessages(1, 15000), m_program->log().right(3000).constData());
    const QJsonObject received = server.messages().first();
    QCOMPARE(received.value(QStringLiteral("rcptTos")).toArray(), QJsonArray({QStringLiteral("ana@mail.example")}));
    const QJsonObject headers = received.value(QStringLiteral("message")).toObject().value(QStringLiteral("headers")).toObject();
    // Checked twice: in the parsed headers, and below in the raw text, where a line starting with
    // Bcc: would show even if the parser had dropped it.
    QVERIFY(!headers.contains(QStringLiteral("bcc")));
    QVERIFY(headers.value(QStringLiteral("to")).toString().contains(QLatin1String("ana@mail.example")));
    // The mail has a fixed subject of its own; the warning's "Rok poteka" is not used as the
    // subject header.
    QCOMPARE(headers.value(QStringLiteral("subject")).toString(), QStringLiteral("Opozorila - Quv Zarn"));
    QVERIFY(!received.value(QStringLiteral("raw")).toString().contains(QLatin1String("\r\nBcc:")));
    // The mail is filed under the receiver's id r1, the command under its uid nt1. Only the mail
    // is waited for: the command comes before the mails made from it, so its file is expected to
    // be in place by then.
    QVERIFY(ServiceFixture::waitFor([this] { return QFileInfo::exists(messages(QStringLiteral("mail/backup/r1.xml"))); }));
    QVERIFY(QFileInfo::exists(messages(QStringLiteral("inbox/backup/nt1.xml"))));

    const QList<QVariantMap> stored = QuvTest::storedNotificationActions(shard);
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.first().value(QStringLiteral("type")).toInt(), 66);
    QCOMPARE(stored.first().value(QStringLiteral("docid")).toString(), QStringLiteral("doc-1"));
    QCOMPARE(stored.first().value(QStringLiteral("sourcename")).toString(), QStringLiteral("Invoices"));
    const QVariantMap details = stored.first().value(QStringLiteral("details")).toMap();
    // keys() of a variant map is sorted, so the expected names are in alphabetical order. The
    // comparison is exact, and a further detail in the stored action would fail it.
    QCOMPARE(details.keys(), QStringList({QStringLiteral("ACCOUNT"), QStringLiteral("BODY"), QStringLiteral("FROM"),
                                          QStringLiteral("SUBJECT"), QStringLiteral("TO")}));
    // The body belongs in the stored action, but not in the log, as the next check makes sure.
    QVERIFY(details.value(QStringLiteral("BODY")).toByteArray().contains(kBody.toUtf8()));
    QVERIFY(!m_program->log().contains(kBody.toUtf8()));
}

// An action message for a receiver who does not listen ends at the server as a mail without
// account (the account of the empty id), and its status reaches the sending user.
void tst_Delivery::actionMessageThroughSmtp()
{
    const SmtpTestServer::Options plain;
    QUV_SMTP_SERVER(server, plain);
    QVERIFY(account(QString(), {{QStringLiteral("__plugin_name__"), EmailMessagingPlugin::pluginName()},
                                {QStringLiteral("from"), QStringLiteral("Messenger <messenger@example.org>")},
                                {QStringLiteral("host"), server.address()},
                                {QStringLiteral("ssl"), false},
                                {QStringLiteral("timeout"), 10000}}));
    QVERIFY(start());
    // The sender listens as "boss" to get the status pushed. Nobody connects as "uo", and that is
    // what makes the receiver's OnNotLoggedInSendEmail take effect.
    RawClient sender;
    QVERIFY(sender.connectTo(m_program->port()));
    sender.send(listenerRequest(QStringLiteral("boss")));
    QVERIFY(sender.read().complete);

    MessengerUserInfo receiver;
    receiver.setId(QStringLiteral("ra1"));
    receiver.setUserId(QStringLiteral("uo"));
    // No address by plug-in name is set here, so the mail falls back to this plain e-mail address;
    // compare the receiver in notificationsThroughSmtp.
    receiver.setEmail(QStringLiteral("uo@corp.example"));
    receiver.setEmailSend(MessengerUserInfo::OnNotLoggedInSendEmail);
    RawClient client;
    QVERIFY(client.connectTo(m_program->port()));
    // The command names no account, which leads to the one stored under the empty id. Its
    // senderUserId must equal the name the sender listens under, or the status would not reach
    // that connection.
    client.send(post(commandDocument(QStringLiteral("sendActionMessage"),
                                     {{QStringLiteral("uid"), QStringLiteral("act1")},
                                      {QStringLiteral("senderUserId"), QStringLiteral("boss")},
                                      {QStringLiteral("senderEmail"), QStringLiteral("boss@example.org")},
                                      {QStringLiteral("emailSubject"), QStringLiteral("Approved")},
                                      {QStringLiteral("emailMessage"), kBody},
                                      {QStringLiteral("receivers"), QVariant::fromValue(MessengerUserInfoList({receiver}))}})));
    QVERIFY(client.read().complete);

    QVERIFY2(server.waitForMessages(1, 15000), m_program->log().right(3000).constData());
    QCOMPARE(server.messages().first().value(QStringLiteral("rcptTos")).toArray(), QJsonArray({QStringLiteral("uo@corp.example")}));
    // The first thing pushed after the answer to the listener request is the status of the mail.
    const Response push = sender.read(15000);
    QVERIFY2(push.complete, m_program->log().right(3000).constData());
    const CPluginResult status(push.body);
    QCOMPARE(status.value(QStringLiteral("command")).toString(), QStringLiteral("emailStatus"));
    QCOMPARE(status.value(QStringLiteral("status")).toString(), QStringLiteral("sent"));
    // The status carries the receiver's id, not the command's uid act1, so a command with several
    // receivers can report on each of them.
    QCOMPARE(status.value(QStringLiteral("msgid")).toString(), QStringLiteral("ra1"));
    // The mail does not replace the message itself: it is also stored in the receiver's outbox,
    // named "cmd_" plus the command's uid.
    QVERIFY(QFileInfo::exists(messages(QStringLiteral("outbox/uo/cmd_act1.xml"))));
    QVERIFY(!m_program->log().contains(kBody.toUtf8()));
}

QTEST_GUILESS_MAIN(tst_Delivery)
#include "tst_delivery.moc"
