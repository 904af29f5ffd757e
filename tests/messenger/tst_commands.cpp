// The messenger commands over HTTP on the real program, with raw clients as listeners: live
// pushes, direct mail, notification hand-overs, broadcasts and timetable changes.
#include "channelclient.h"
#include "cpluginresult.h"
#include "dbfixture.h"
#include "message.h"
#include "messengerprogram.h"
#include "messengeruserinfolist.h"

#include <QtTest>

using namespace QuvTest;

namespace {

// Builds a command from a parameter map. Without `returnKeys` the command asks for no extra
// values, which the tests use to show that "sent" appears only on request.
CPluginCommand makeCommand(const QString &name, const QVariantMap &parameters, const QStringList &returnKeys = {})
{
    CPluginCommand command;
    command.setCommand(name);
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        command.addParameter(it.key(), it.value());
    command.setReturnKeys(returnKeys);
    return command;
}

// Makes a receiver entry whose own id differs from its user id: "../mail" gives the id "r_mail",
// while the user id keeps its dots and slash for the path checks.
MessengerUserInfo receiver(const QString &userId, int emailSend, const QString &email)
{
    MessengerUserInfo u;
    u.setId(QStringLiteral("r_") + QString(userId).remove(QLatin1Char('/')).remove(QLatin1Char('.')));
    u.setUserId(userId);
    u.setEmailSend(emailSend);
    u.setEmail(email);
    return u;
}

// The list keeps the order in which the service reported the receivers. A result without
// "statuses" gives an empty list, so a comparison of the contents fails instead of the cast.
MessengerUserInfoList statusesOf(const CPluginResult &result)
{
    return qvariant_cast<MessengerUserInfoList>(result.value(QStringLiteral("statuses")));
}

} // namespace

// Each test runs against a program of its own. Commands go out through ask(), one connection each,
// while listeners keep their RawClient for the whole test and read the pushes from it.
class tst_Commands : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase_data() { QuvTest::addEngineRows(); }
    void init();
    void cleanup();
    void sendMessage();
    void sendMail();
    void notificationHandOver();
    void notificationNotStored();
    void liveMessages_data();
    void liveMessages();
    void refreshSchedule_data();
    void refreshSchedule();
    void runTask();
    void actionMessage();
    void actionMessageNoMail();
    void actionMessageNotStored();
    void actionMessages();

private:
    // Sends one command on a connection of its own; the reply's result.
    CPluginResult ask(const CPluginCommand &command, Response *response = nullptr)
    {
        // The service closes the connection after a reply to these commands, so each call makes a
        // new client, which ends with the call.
        RawClient client;
        // Without a connection the result is empty and `response` stays as the caller passed it.
        if (!client.connectTo(m_port))
            return CPluginResult();
        client.send(post(command.serialize()));
        const Response r = client.read();
        if (response)
            *response = r;
        return CPluginResult(r.body);
    }
    // A client registered as the listener of every user named.
    void listen(RawClient &client, const QStringList &users)
    {
        // A failed check leaves only this helper and not the calling test, which then goes on to
        // its own checks. The caller owns `client` and must keep it alive as long as the users
        // should count as listening.
        QVERIFY(client.connectTo(m_port));
        for (const QString &user : users) {
            client.send(listenerRequest(user));
            // Each reply is taken off the connection here, so the first read() after listen() gets
            // a push and not an answer to a registration.
            QVERIFY(client.read().complete);
        }
    }
    QString messages(const QString &relative) const { return f.dir() + QStringLiteral("/messages/") + relative; }

    ServiceFixture f;
    QScopedPointer<QuvTest::DbFixture> m_db;
    QScopedPointer<MessengerProgram> m_program;
    int m_port = 0;
};

// Prepares the database before the settings that carry its URL, and both before the program that
// reads them. A skip reason ends the test here, before a program is started.
void tst_Commands::init()
{
    QString error;
    if (!f.init(&error))
        QFAIL(qPrintable(error));
    QFETCH_GLOBAL(QString, engine);
    m_db.reset(new QuvTest::DbFixture(engine));
    if (!m_db->skipReason().isEmpty())
        QSKIP(qPrintable(m_db->skipReason()));
    QVERIFY2(m_db->isReady(), qPrintable(m_db->error()));
    f.writeServiceSettings(ServiceFixture::commonSettings(m_db->url()));
    // With the level at Debug, the check in sendMessage() that the mail's text stays out of the
    // log covers the debug lines too.
    ServiceFixture::writeSpecialSettings("logLevel = Debug\nmessagingFolder = " + QFile::encodeName(f.dir()) + "/messages\n");
    m_program.reset(new MessengerProgram(f));
    QVERIFY(m_program->start());
    m_port = m_program->port();
    QVERIFY(m_port > 0);
}

void tst_Commands::cleanup()
{
    // The program goes first, as it works on the database and the folder that the next two lines
    // take away.
    m_program.reset();
    m_db.reset();
    f.cleanup();
}

// A listening receiver gets the command pushed, and the message goes to the processor as well;
// "sent" is there only when asked for.
void tst_Commands::sendMessage()
{
    RawClient receiver;
    listen(receiver, {QStringLiteral("r1")});
    Message message(QStringLiteral("a@example.org"), QStringLiteral("b@example.org"), QStringLiteral("s"),
                    QStringLiteral("private words"), {}, QStringLiteral("acct"));
    // The command has no "receiverUserId" of its own; the user to push to is named inside the
    // serialized message.
    message.setReceiverUserId(QStringLiteral("r1"));
    const CPluginCommand command = makeCommand(QStringLiteral("sendMessage"), {{QStringLiteral("mailMessage"), message.toByteArray()}},
                                               {QStringLiteral("sent")});
    const CPluginResult result = ask(command);
    QCOMPARE(result.value(QStringLiteral("sent")).toBool(), true);
    const Response push = receiver.read();
    QVERIFY(push.complete);
    QCOMPARE(CPluginCommand(push.body).command(), QStringLiteral("sendMessage"));
    // The push does not replace the mail: the log shows that the same message was also handed to
    // the processor, with its address.
    QVERIFY(m_program->log().contains("MessagingProcessor::sendMessage: qsTo=b@example.org"));
    QVERIFY(!ask(makeCommand(QStringLiteral("sendMessage"), {{QStringLiteral("mailMessage"), message.toByteArray()}}))
                 .hasValue(QStringLiteral("sent")));
    // Looks at the log after both sends, with and without the return key: the address may be
    // logged, the text of the message may not.
    QVERIFY(!m_program->log().contains("private words"));
}

// "receiverEmail" wins over "mailMessage" and adds nothing; "mailMessage" alone is answered with
// the true outcome (no account here: not sent) and the bytes as received.
void tst_Commands::sendMail()
{
    // The message names the account "no-account", which the settings do not define, so sending has
    // to fail in a known way without a mail server.
    Message message(QStringLiteral("a@example.org"), QStringLiteral("b@example.org"), QStringLiteral("s"),
                    QStringLiteral("b"), {}, QStringLiteral("no-account"));
    const QByteArray bytes = message.toByteArray();
    // Both parameters are given. The missing "ok" and "mailMessage" in the result show that the
    // branch for "receiverEmail" was taken.
    CPluginResult result = ask(makeCommand(QStringLiteral("sendMail"), {{QStringLiteral("receiverEmail"), QStringLiteral("x@example.org")},
                                                                         {QStringLiteral("mailMessage"), bytes}}));
    QVERIFY(!result.hasValue(QStringLiteral("ok")));
    QVERIFY(!result.hasValue(QStringLiteral("mailMessage")));
    QVERIFY(m_program->log().contains("names no messaging account"));
    result = ask(makeCommand(QStringLiteral("sendMail"), {{QStringLiteral("mailMessage"), bytes}}));
    QCOMPARE(result.value(QStringLiteral("ok")).toBool(), false);
    // The bytes are compared with what was sent, so a message that was parsed and written anew
    // with any difference would fail here.
    QCOMPARE(result.value(QStringLiteral("mailMessage")).toByteArray(), bytes);
}

// Without timetable the command goes to the inbox and its run; after a valid timetable it is
// stored in the queue.
void tst_Commands::notificationHandOver()
{
    // The "uid" becomes the file name: n1 is filed as "inbox/n1.xml" and moves to "inbox/backup"
    // once it is handled. The wait below takes either place, as the run may be quicker than the
    // test.
    CPluginResult result = ask(makeCommand(QStringLiteral("sendNotificationMessages"), {{QStringLiteral("uid"), QStringLiteral("n1")}}));
    QCOMPARE(result.value(QStringLiteral("email_status")).toString(), QStringLiteral("sending"));
    QCOMPARE(result.value(QStringLiteral("uid")).toString(), QStringLiteral("n1"));
    // The inbox run files the command as soon as it has composed it.
    QVERIFY(ServiceFixture::waitFor([this] { return QFileInfo::exists(messages(QStringLiteral("inbox/n1.xml")))
                                                    || QFileInfo::exists(messages(QStringLiteral("inbox/backup/n1.xml"))); }));
    // The program makes one inbox run at its start, so the run for this command is the second.
    QVERIFY(ServiceFixture::waitFor([this] { return m_program->log().count("sendInboxMessages(): begin") >= 2; }));

    // A valid timetable turns queue mode on from here. The fields start with the seconds, so this
    // one means 08:00:00 every day.
    QVERIFY(ask(makeCommand(QStringLiteral("refreshSchedule"), {{QStringLiteral("schedule"), QStringLiteral("0 0 8 * * *")}}))
                .error().isEmpty());
    result = ask(makeCommand(QStringLiteral("sendNotificationMessages"), {{QStringLiteral("uid"), QStringLiteral("n2")}}));
    // In queue mode the file is there as soon as the answer is, so the check for it needs no wait.
    QCOMPARE(result.value(QStringLiteral("email_status")).toString(), QStringLiteral("stored"));
    QVERIFY(QFileInfo::exists(messages(QStringLiteral("queue/n2.xml"))));
}

// A hand-over whose file was not written is answered as failed, with the reason, and starts
// no inbox run.
void tst_Commands::notificationNotStored()
{
    // The run made at the start must be in the log first, or it could be mistaken for a run
    // started by the refused command.
    QVERIFY(ServiceFixture::waitFor([this] { return m_program->log().count("sendInboxMessages(): begin") == 1; }));
    const CPluginResult result = ask(makeCommand(QStringLiteral("sendNotificationMessages"), {{QStringLiteral("uid"), QStringLiteral("../escape")}}));
    QCOMPARE(result.value(QStringLiteral("email_status")).toString(), QStringLiteral("error"));
    QCOMPARE(result.error(), QStringLiteral("refused file id"));
    QCOMPARE(result.value(QStringLiteral("uid")).toString(), QStringLiteral("../escape"));
    // A later command's run shows that none ran in between.
    ask(makeCommand(QStringLiteral("sendNotificationMessages"), {{QStringLiteral("uid"), QStringLiteral("n3")}}));
    // One run at the start and one for n3 make 2; a run for the refused command would make it 3.
    // The short wait after this gives such an extra run time to show.
    QVERIFY(ServiceFixture::waitFor([this] { return m_program->log().count("sendInboxMessages(): begin") == 2; }));
    QTest::qWait(100);
    QCOMPARE(m_program->log().count("sendInboxMessages(): begin"), 2);
    QVERIFY(!QFileInfo::exists(f.dir() + QStringLiteral("/escape.xml")));
}

void tst_Commands::liveMessages_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("receiver");
    QTest::addColumn<bool>("withListener");
    // Counts what one client receives while it is registered for both u1 and u2. Pushes go to each
    // registered user, not to each connection, so a broadcast arrives there twice.
    QTest::addColumn<int>("pushes");
    QTest::addColumn<bool>("sent");
    QTest::newRow("script broadcast") << "sendScriptMessage" << "[BROADCAST]" << true << 2 << true;
    // The keyword is compared with its case, so "[broadcast]" is taken as the id of a user who
    // does not listen.
    QTest::newRow("script keyword in other case") << "sendScriptMessage" << "[broadcast]" << true << 0 << false;
    QTest::newRow("script to one user") << "sendScriptMessage" << "u2" << true << 1 << true;
    // An empty receiver means different things to the two commands: the script message goes to
    // nobody, while the system message in the next row goes to everybody.
    QTest::newRow("script without receiver") << "sendScriptMessage" << "" << true << 0 << false;
    QTest::newRow("system broadcast") << "sendSystemMessage" << "" << true << 2 << true;
    QTest::newRow("system broadcast, nobody listens") << "sendSystemMessage" << "" << false << 0 << false;
    QTest::newRow("system to a user not listening") << "sendSystemMessage" << "u9" << true << 0 << false;
}

// Live only: pushed to listeners or to nobody, never stored.
void tst_Commands::liveMessages()
{
    QFETCH(QString, command);
    QFETCH(QString, receiver);
    QFETCH(bool, withListener);
    QFETCH(int, pushes);
    QFETCH(bool, sent);
    RawClient client;
    // Without a listener the client never connects, so the reads below are left out for that row
    // and only "sent" is checked.
    if (withListener)
        listen(client, {QStringLiteral("u1"), QStringLiteral("u2")});
    const CPluginResult result = ask(makeCommand(command, {{QStringLiteral("receiverUserId"), receiver}}, {QStringLiteral("sent")}));
    QCOMPARE(result.value(QStringLiteral("sent")).toBool(), sent);
    if (withListener) {
        for (int i = 0; i < pushes; ++i)
            QCOMPARE(CPluginCommand(client.read().body).command(), command);
        // After the expected pushes, nothing more may come: a broadcast sent twice would pass the
        // loop and fail here.
        QVERIFY(!client.read(200).complete);
    }
    QVERIFY(!QFileInfo::exists(messages(QStringLiteral("outbox/u9"))));
}

void tst_Commands::refreshSchedule_data()
{
    QTest::addColumn<QString>("schedule");
    QTest::addColumn<bool>("taken");
    QTest::newRow("six fields") << "0 30 7 * * *" << true;
    // The same time as in the row above but without the seconds field, so the usual five-field
    // form is refused.
    QTest::newRow("five fields") << "30 7 * * *" << false;
    // Six fields again, but with two blanks between the second and the third: the fields have to
    // be separated by exactly one.
    QTest::newRow("double blank") << "0 30  7 * * *" << false;
    QTest::newRow("empty") << "" << false;
    // This text has six valid fields but asks for 30 February, a day that never comes, so no next
    // run can be found.
    QTest::newRow("no next time") << "0 0 0 30 2 *" << false;
    // The number of fields is right here, so the refusal has to come from reading them.
    QTest::newRow("does not parse") << "a b c d e f" << false;
}

// Queue mode comes on only for a timetable the cron parser takes; a refused text says why.
void tst_Commands::refreshSchedule()
{
    QFETCH(QString, schedule);
    QFETCH(bool, taken);
    const CPluginResult result = ask(makeCommand(QStringLiteral("refreshSchedule"), {{QStringLiteral("schedule"), schedule}}));
    QCOMPARE(result.value(QStringLiteral("command")).toString(), QStringLiteral("refreshSchedule"));
    // An error is expected exactly when the timetable is refused: every refused row must give a
    // reason and the accepted row none.
    QCOMPARE(result.error().isEmpty(), taken);
    // Queue mode is not visible in the first reply, so a hand-over is used to find out: "stored"
    // means that it is on, "sending" that the command went to the inbox.
    const CPluginResult handOver = ask(makeCommand(QStringLiteral("sendNotificationMessages"), {{QStringLiteral("uid"), QStringLiteral("q1")}}));
    QCOMPARE(handOver.value(QStringLiteral("email_status")).toString(), taken ? QStringLiteral("stored") : QStringLiteral("sending"));
}

// "RunTask" runs the queued-message run also without queue mode, within the request, and with
// queued work finishes it before it answers.
void tst_Commands::runTask()
{
    const int before = m_program->log().count("sendQueuedMessages(): begin");
    Response response;
    const CPluginResult result = ask(makeCommand(QStringLiteral("RunTask"), {}), &response);
    QCOMPARE(result.value(QStringLiteral("command")).toString(), QStringLiteral("RunTask"));
    QCOMPARE(response.headers.value("connection"), QByteArray("close"));
    // No wait is needed before counting, because the run takes place within the request and has
    // begun before the answer is sent.
    QCOMPARE(m_program->log().count("sendQueuedMessages(): begin"), before + 1);

    // With work queued: when the answer comes, the command is filed and its digest composed.
    QVERIFY(ask(makeCommand(QStringLiteral("refreshSchedule"), {{QStringLiteral("schedule"), QStringLiteral("0 0 0 1 1 *")}}))
                .error()
                .isEmpty());
    MessengerUserInfoList receivers;
    // This user is not listening and wants mail in just that case, so the queued command has
    // exactly one mail to compose.
    receivers << receiver("uq", MessengerUserInfo::OnNotLoggedInSendEmail, "uq@x.example");
    const CPluginResult queued = ask(makeCommand(QStringLiteral("sendActionMessage"),
                                                 {{"receivers", QVariant::fromValue(receivers)}, {"uid", "q7"},
                                                  {"emailSubject", "Queued"}}));
    QCOMPARE(queued.value(QStringLiteral("email_status")).toString(), QStringLiteral("stored"));
    QVERIFY(QFileInfo::exists(messages(QStringLiteral("queue/q7.xml"))));
    // A composed mail may already have been moved when the test looks, so all four folders are
    // counted together and only the sum is compared.
    const auto mailCount = [this] {
        int n = 0;
        for (const QString &folder : {QStringLiteral("mail"), QStringLiteral("mail/temp"), QStringLiteral("mail/error"),
                                      QStringLiteral("mail/backup")})
            n += QDir(messages(folder)).entryList({QStringLiteral("*.xml")}, QDir::Files).size();
        return n;
    };
    // Counted just before the run, so that the difference of one belongs to the digest for "uq".
    const int mailsBefore = mailCount();
    ask(makeCommand(QStringLiteral("RunTask"), {}));
    // The file is gone from the queue and present in "backup" right after the reply. The checks do
    // not wait, which is what shows that the work was finished before the answer.
    QVERIFY(!QFileInfo::exists(messages(QStringLiteral("queue/q7.xml"))));
    QVERIFY(QFileInfo::exists(messages(QStringLiteral("queue/backup/q7.xml"))));
    QCOMPARE(mailCount(), mailsBefore + 1);
}

// Per receiver: pushed when listening, else stored in its outbox and pushed at its next
// registration; mailed by its preference; statuses in processing order.
void tst_Commands::actionMessage()
{
    RawClient listener;
    listen(listener, {QStringLiteral("ul"), QStringLiteral("ua")});
    MessengerUserInfoList receivers;
    // One receiver for each path: listening without mail, no user id, listening with mail, absent
    // with mail, absent without an address, and an id that would leave the outbox.
    receivers << receiver("ul", MessengerUserInfo::DontSendEmail, "ul@x.example")
              << receiver("", MessengerUserInfo::AlwaysSendEmail, "nobody@x.example")
              << receiver("ua", MessengerUserInfo::AlwaysSendEmail, "ua@x.example")
              << receiver("uo", MessengerUserInfo::OnNotLoggedInSendEmail, "uo@x.example")
              << receiver("ue", MessengerUserInfo::AlwaysSendEmail, "")
              << receiver("../mail", MessengerUserInfo::OnNotLoggedInSendEmail, "evil@x.example");
    const CPluginResult result = ask(makeCommand(QStringLiteral("sendActionMessage"),
                                                 {{"receivers", QVariant::fromValue(receivers)}, {"uid", "a1"},
                                                  {"emailSubject", "S"}, {"action", "approved"}}));
    QCOMPARE(result.value(QStringLiteral("email_status")).toString(), QStringLiteral("sending"));
    QCOMPARE(result.value(QStringLiteral("uid")).toString(), QStringLiteral("a1"));
    const MessengerUserInfoList statuses = statusesOf(result);
    // Each entry reads user, notification status, mail status. The receiver without a user id has
    // none, which leaves five for six receivers.
    QStringList seen;
    for (const MessengerUserInfo &s : statuses)
        seen << QStringLiteral("%1:%2:%3").arg(s.userId()).arg(s.notificationStatus()).arg(s.mailStatus());
    // Here ul and ua listen and were pushed to (1), uo and ue have an item in their outbox (2),
    // and "../mail" got neither (0). For mail, ua and uo are being sent (5), ue has no address
    // (6), and ul and "../mail" get none (3).
    QCOMPARE(seen, (QStringList{"ul:1:3", "ua:1:5", "uo:2:5", "ue:2:6", "../mail:0:3"}));
    QVERIFY(m_program->log().contains("MessengerService::sendActionMessage(): email address for user is empty ue"));

    // The client listens for both users and gets one command for each, in the order of the
    // receivers. The pushed command names its own receiver and drops the list, so nobody sees who
    // else was notified.
    for (const QString &user : {QStringLiteral("ul"), QStringLiteral("ua")}) {
        const CPluginCommand push(listener.read().body);
        QCOMPARE(push.command(), QStringLiteral("sendActionMessage"));
        QCOMPARE(push.parameter(QStringLiteral("receiverUserId")).toString(), user);
        QVERIFY(!push.parameter(QStringLiteral("receivers")).isValid());
        QCOMPARE(push.parameter(QStringLiteral("action")).toString(), QStringLiteral("approved"));
    }
    // The item is filed under the absent user with "cmd_" and the command's uid as its name.
    QVERIFY(QFileInfo::exists(messages(QStringLiteral("outbox/uo/cmd_a1.xml"))));
    // The user id "../mail" joined to the outbox path would give exactly this file.
    QVERIFY(!QFileInfo::exists(messages(QStringLiteral("mail/cmd_a1.xml"))));
    // The inbox run mails ua and uo only.
    QVERIFY(ServiceFixture::waitFor([this] { return QFileInfo::exists(messages(QStringLiteral("inbox/backup/a1.xml"))); }));
    // The stored command is read back to see whom the run was to mail. Its list is shorter than
    // the one sent: ul wants no mail, ue has no address and "../mail" was refused.
    const CPluginCommand stored(ShellFixture::readFile(messages(QStringLiteral("inbox/backup/a1.xml"))));
    QStringList mailed;
    for (const MessengerUserInfo &u : qvariant_cast<MessengerUserInfoList>(stored.parameter(QStringLiteral("receivers"))))
        mailed << u.userId();
    QCOMPARE(mailed, (QStringList{"ua", "uo"}));

    // The registration of uo starts the run over its outbox, and the stored command arrives as the
    // first push after the reply.
    RawClient late;
    listen(late, {QStringLiteral("uo")});
    const CPluginCommand pushed(late.read().body);
    QCOMPARE(pushed.command(), QStringLiteral("sendActionMessage"));
    QCOMPARE(pushed.parameter(QStringLiteral("receiverUserId")).toString(), QStringLiteral("uo"));
}

void tst_Commands::actionMessageNoMail()
{
    RawClient listener;
    listen(listener, {QStringLiteral("u1"), QStringLiteral("u2")});
    MessengerUserInfoList receivers;
    // Both want mail only when they are not logged in, and both are listening, so after the pushes
    // nobody is left to mail.
    receivers << receiver("u1", MessengerUserInfo::OnNotLoggedInSendEmail, "u1@x.example")
              << receiver("u2", MessengerUserInfo::OnNotLoggedInSendEmail, "u2@x.example");
    const CPluginResult result = ask(makeCommand(QStringLiteral("sendActionMessage"),
                                                 {{"receivers", QVariant::fromValue(receivers)}, {"uid", "a2"}}));
    QCOMPARE(result.value(QStringLiteral("email_status")).toString(), QStringLiteral("no_mail"));
    QCOMPARE(statusesOf(result).size(), 2);
    // With nobody to mail the command is not filed at all. The backup folder is checked too, as a
    // quick inbox run could already have moved the file there.
    QVERIFY(!QFileInfo::exists(messages(QStringLiteral("inbox/a2.xml"))));
    QVERIFY(!QFileInfo::exists(messages(QStringLiteral("inbox/backup/a2.xml"))));
    QVERIFY(!QFileInfo::exists(messages(QStringLiteral("queue/a2.xml"))));
}

// Neither the outbox item nor the command could be written: neither is reported as stored,
// and no inbox run starts for it.
void tst_Commands::actionMessageNotStored()
{
    // Waits for the run made at the start, so that the count of 1 at the end can only be that one.
    QVERIFY(ServiceFixture::waitFor([this] { return m_program->log().count("sendInboxMessages(): begin") == 1; }));
    MessengerUserInfoList receivers;
    receivers << receiver("uo", MessengerUserInfo::OnNotLoggedInSendEmail, "uo@x.example");
    // The uid is part of both file names, so one bad value makes the outbox item and the stored
    // command fail together.
    const CPluginResult result = ask(makeCommand(QStringLiteral("sendActionMessage"),
                                                 {{"receivers", QVariant::fromValue(receivers)}, {"uid", "../escape"}}));
    QCOMPARE(result.value(QStringLiteral("email_status")).toString(), QStringLiteral("error"));
    QCOMPARE(result.error(), QStringLiteral("refused file id"));
    // The user is absent and the item was not written, so the status is 0 and not the 2 that a
    // stored item gets.
    QCOMPARE(statusesOf(result).value(0).notificationStatus(), 0);
    // A wrongly started run would be logged a little later than the answer, so the count is taken
    // after a short pause.
    QTest::qWait(100);
    QCOMPARE(m_program->log().count("sendInboxMessages(): begin"), 1);
}

// One user in two messages: one index entry with both, listed twice in "statuses"; the
// per-receiver command carries the outer sender.
void tst_Commands::actionMessages()
{
    // Queue mode is turned on first, so the command stays in "queue", where its file can be read
    // back below without racing an inbox run.
    QVERIFY(ask(makeCommand(QStringLiteral("refreshSchedule"), {{QStringLiteral("schedule"), QStringLiteral("0 0 8 * * *")}}))
                .error().isEmpty());
    RawClient listener;
    listen(listener, {QStringLiteral("u")});
    MessengerUserInfoList first;
    first << receiver("u", MessengerUserInfo::AlwaysSendEmail, "u@x.example");
    MessengerUserInfoList second;
    second << receiver("v", MessengerUserInfo::DontSendEmail, "v@x.example")
           << receiver("u", MessengerUserInfo::AlwaysSendEmail, "u@x.example");
    // Two messages with their own receivers and subjects, and only the first has an "action". The
    // sender is given once, outside the list, for both.
    const QVariantList list{QVariantMap{{"receivers", QVariant::fromValue(first)}, {"emailSubject", "S0"}, {"action", "a0"}},
                            QVariantMap{{"receivers", QVariant::fromValue(second)}, {"emailSubject", "S1"}}};
    const CPluginResult result = ask(makeCommand(QStringLiteral("sendActionMessages"),
                                                 {{"messages", list}, {"uid", "m1"}, {"senderUserId", "boss"},
                                                  {"senderEmail", "boss@x.example"}}));
    QCOMPARE(result.value(QStringLiteral("email_status")).toString(), QStringLiteral("stored"));
    QStringList seen;
    for (const MessengerUserInfo &s : statusesOf(result))
        seen << QStringLiteral("%1:%2:%3").arg(s.userId()).arg(s.notificationStatus()).arg(s.mailStatus());
    // Message 0 gives u (pushed, mail queued); message 1 gives v (outbox, no mail) and u again.
    // The list follows the messages and is not merged by user. The mail status is 4 here, where
    // actionMessage() without a timetable gets 5.
    QCOMPARE(seen, (QStringList{"u:1:4", "v:2:3", "u:1:4"}));
    const CPluginCommand queued(ShellFixture::readFile(messages(QStringLiteral("queue/m1.xml"))));
    // The stored command holds an index in place of the receiver lists: u points to the messages 0
    // and 1. There is no entry for v, who wants no mail.
    QCOMPARE(queued.parameter(QStringLiteral("receivers")).toMap(),
             (QVariantMap{{"u", QVariantMap{{"0", 0}, {"1", 1}}}}));

    // Two pushes are due for u; this is the one for message 0, as its action "a0" shows below.
    const CPluginCommand push(listener.read().body);
    QCOMPARE(push.command(), QStringLiteral("sendActionMessage"));
    // The command document keeps its parameters in key order.
    QCOMPARE(push.parameters(), (QStringList{"action", "docData", "emailMessage", "emailSubject", "receiverUserId",
                                             "senderEmail", "senderUserId"}));
    // The address comes from the outer command, as the message itself names no sender.
    QCOMPARE(push.parameter(QStringLiteral("senderEmail")).toString(), QStringLiteral("boss@x.example"));
    QCOMPARE(push.parameter(QStringLiteral("action")).toString(), QStringLiteral("a0"));
    // Not listening and not wanting mail does not lose the notification: v still gets an outbox
    // folder.
    QVERIFY(QFileInfo::exists(messages(QStringLiteral("outbox/v"))));
}

// Starts the tests with a QCoreApplication, which has the event loop the sockets need and no need
// for a display.
QTEST_GUILESS_MAIN(tst_Commands)
#include "tst_commands.moc"
