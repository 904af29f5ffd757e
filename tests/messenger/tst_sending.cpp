// The sending chain and the outbox run of the processor, with a messaging sender whose script
// plug-in can be told to hold its answer, answer at once, refuse or fail, on both engines for
// the mail monitor rows.
#include "cplugincommand.h"
#include "cpluginresult.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "dbfixture.h"
#include "monitordatabase.h"
#include "logcapture.h"
#include "message.h"
#include "messagingprocessor.h"
#include "messagingsender.h"
#include "messengerservice.h"
#include "scriptedplugin.h"
#include "scriptmessagingpluginlist.h"
#include "variant.h"

#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// "mode": hold (answer later), now (sent within the hand-over), refuse (declines the send).
const char PluginCode[] = "var calls = []; var mode = 'hold';"
                          "plugin.sendMessage = function(id, m) {"
                          "  calls.push(id + '|' + m.to + '|' + m.subject);"
                          "  if (mode == 'refuse') return false;"
                          "  if (mode == 'now') plugin.setSent(id);"
                          "  return true; };";

// The whole sending chain in one object: processor, messaging sender and scripted plug-in on a
// database of the fixture, with mail and outbox folders in a temporary directory. The tests drive
// the processor or the plug-in and then look at the files, the monitor rows and the recorded
// pushes.
struct Rig
{
    // Each step that can fail returns false before the next one, so the chain is wired up only on
    // a database that has the monitor table, the settings table and the account. The RIG macro
    // turns false into a test failure.
    bool open(const QuvTest::DbFixture &fixture)
    {
        if (!QuvTest::openMonitorDatabase(fixture, &db, &driver))
            return false;
        QSqlQuery q(db);
        // The settings value holds a binary stream, for which the engines have different column
        // types, hence the type taken from the fixture.
        if (!q.exec(QStringLiteral("create table quv_global_settings (settings_key varchar(255) primary key,"
                                   " settings_value %1, owner varchar(255), is_gui_editable integer)")
                        .arg(QuvTest::blobType(fixture.engine()))))
            return false;
        q.prepare(QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values (?, ?)"));
        // The account "acct" is found under this key. Its value is a serialized map that names the
        // plug-in "sms", the same name the plug-in describes itself with below; the two must agree
        // or the mails of this account find no plug-in.
        q.addBindValue(QStringLiteral("messaging|acct"));
        q.addBindValue(Variant::variantToByteArrayStream(QVariantMap{{QStringLiteral("__plugin_name__"), QStringLiteral("sms")}}));
        if (!q.exec())
            return false;
        plugin.describe(QStringLiteral("{name: 'sms'}"));
        list.append(plugin.plugin);
        sender.setDatabase(db);
        sender.setMessagingPlugins(&list);
        processor.setMessagingFolder(dir.path());
        processor.setMessagingSender(&sender);
        processor.setDatabase(db, QPointer<DatabaseDriver>(driver.data()));
        // Takes the place of the service's push. The processor reads the status as soon as the
        // signal returns, which works because a connection to a plain lambda is direct. 0 means
        // delivered, 1 that the user is not listening and 2 that no user is named. The push is
        // recorded whatever the status, so refused attempts count in pushes too.
        QObject::connect(&processor, &MessagingProcessor::sendResponse,
                         [this](const QString &user, const QByteArray &bytes, int &status) {
                             pushes << user + QLatin1Char('|') + QString::fromUtf8(bytes);
                             status = listening.contains(user) ? 0 : (user.isEmpty() ? 2 : 1);
                         });
        return true;
    }
    // Changes the variable the script reads on each send, so the new mode holds from the next
    // hand-over on. The mode goes into the script in single quotes and must not contain one.
    void setMode(const char *mode) { plugin.engine.evaluate(QStringLiteral("mode = '%1'").arg(QLatin1String(mode))); }
    // The script's own record of the sends, one "id|to|subject" entry each. It is written before
    // the mode is looked at, so declined mails are in it as well.
    QStringList calls() { return plugin.engine.evaluate(QStringLiteral("calls")).toVariant().toStringList(); }
    // The ids handed to the plug-in, in order.
    QStringList handedIds()
    {
        // The id is the part before the first bar: "d1|c@d|QUV_NOTIFICATION" gives "d1".
        QStringList ids;
        for (const QString &call : calls())
            ids << call.section(QLatin1Char('|'), 0, 0);
        return ids;
    }
    QString path(const QString &relative) const { return dir.filePath(relative); }
    // A mail file whose modification time lies `age` seconds back.
    void mail(const QString &name, const QString &id, const QVariant &userData = QVariant(), int age = 0,
              const QString &account = QStringLiteral("acct"), const QString &subject = QString())
    {
        Message m(QStringLiteral("from@example.org"), QStringLiteral("to-") + name + QStringLiteral("@example.org"),
                  subject.isEmpty() ? QStringLiteral("subject ") + name : subject, QStringLiteral("secret body"), {}, account);
        m.setId(id);
        m.setUserData(userData);
        QDir().mkpath(path(QStringLiteral("mail")));
        QString error;
        // QVERIFY leaves just this helper when it fails. The calling test runs on, but is already
        // marked as failed.
        QVERIFY2(m.serializeToFile(path(QStringLiteral("mail/") + name), error), qPrintable(error));
        QFile file(path(QStringLiteral("mail/") + name));
        // Setting a file time needs an open file, and ReadWrite opens it without cutting off the
        // mail just written.
        QVERIFY(file.open(QIODevice::ReadWrite));
        // The modification time decides the sending order, newest first. Mails with ages of 300,
        // 10 and 100 seconds therefore leave in the order 10, 100, 300, whatever the order of
        // their creation.
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-age), QFileDevice::FileModificationTime));
    }
    // Reads over the rig's own connection, sorted by id so that the result does not hang on the
    // order of writing.
    QList<QVariantMap> rows()
    {
        QList<QVariantMap> result;
        QSqlQuery q(QStringLiteral("select id, error, error_string from quv_messenger_mail_monitor order by id"), db);
        while (q.next())
            result << QVariantMap{{QStringLiteral("id"), q.value(0)}, {QStringLiteral("error"), q.value(1)},
                                  {QStringLiteral("error_string"), q.value(2)}};
        return result;
    }
    // Lists plain files only, by name. Subfolders such as mail/temp or outbox/u are left out, and
    // a folder that does not exist gives an empty list, so an empty result does not prove that the
    // folder is there.
    QStringList files(const QString &folder) const
    {
        return QDir(path(folder)).entryList(QDir::Files, QDir::Name);
    }

    // The order of these members matters, as they are destroyed from the last to the first: the
    // processor goes before the sender, the plug-in list and the plug-in it works with, and the
    // directory is removed at the very end.
    QTemporaryDir dir;
    QSqlDatabase db;
    QScopedPointer<DatabaseDriver> driver;
    QuvTest::ScriptedPlugin plugin{QString::fromLatin1(PluginCode)};
    ScriptMessagingPluginList list;
    MessagingSender sender;
    MessagingProcessor processor;
    QStringList listening;
    QStringList pushes;
};

// The user data by which the processor knows whom to tell about a mail: the status goes to
// outbox/<senderUserId>/<msgid>.xml. The msgid may differ from the id of the mail itself.
QVariantMap request(const QString &msgid, const QString &user)
{
    return {{QStringLiteral("msgid"), msgid}, {QStringLiteral("senderUserId"), user}};
}

// Puts a document straight into a folder, as if it had been waiting there for `age` seconds, and
// creates the folder when needed.
void writeDocument(const QString &path, const QByteArray &bytes, int age)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    // The buffered bytes must be out before the time is set; a write at closing would set the
    // modification time back to now.
    QVERIFY(file.flush());
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-age), QFileDevice::FileModificationTime));
}

// An invalid user leaves senderUserId out altogether, which gives a status that names nobody.
QByteArray statusDocument(const QString &msgid, const QVariant &user)
{
    CPluginResult r;
    r.addResult(QStringLiteral("command"), QStringLiteral("emailStatus"));
    r.addResult(QStringLiteral("msgid"), msgid);
    if (user.isValid())
        r.addResult(QStringLiteral("senderUserId"), user);
    return r.serialize();
}

} // namespace

// Has to be expanded directly in a test function, once, because it declares the variable "fixture"
// and its checks return from the function around it. The fixture comes first, so it outlives the
// rig that is connected to it.
#define RIG(name)                                                                                   \
    QUV_TEST_DATABASE(fixture);                                                                    \
    Rig name;                                                                                      \
    QVERIFY(name.open(fixture))

// A test with a _data function runs once per row, each time with a new fixture and a new rig, so
// no mail, row or push carries over. The plug-in starts in "hold" mode; tests that do not change
// it give the answers themselves.
class tst_Sending : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void newestFirst_data() { QuvTest::addEngineRows(); }
    void newestFirst();
    void answers_data();
    void answers();
    void longTextsCut_data() { QuvTest::addEngineRows(); }
    void longTextsCut();
    void joinedMail_data() { QuvTest::addEngineRows(); }
    void joinedMail();
    void exactMatch_data() { QuvTest::addEngineRows(); }
    void exactMatch();
    void refusedAtOnce_data() { QuvTest::addEngineRows(); }
    void refusedAtOnce();
    void answerTimeout_data() { QuvTest::addEngineRows(); }
    void answerTimeout();
    void answerAfterLostConnection_data();
    void answerAfterLostConnection();
    void answersWithinHandOver_data() { QuvTest::addEngineRows(); }
    void answersWithinHandOver();
    void directMessage_data() { QuvTest::addEngineRows(); }
    void directMessage();
    void outboxListening_data() { QuvTest::addEngineRows(); }
    void outboxListening();
    void outboxNotListening_data() { QuvTest::addEngineRows(); }
    void outboxNotListening();
    void outboxRefusedIds_data() { QuvTest::addEngineRows(); }
    void outboxRefusedIds();
};

// One mail at a time, newest first; every answer hands over the newest of those left, and a
// call while a mail awaits its answer does nothing.
void tst_Sending::newestFirst()
{
    RIG(rig);
    rig.mail(QStringLiteral("old.xml"), QStringLiteral("old"), QVariant(), 300);
    rig.mail(QStringLiteral("new.xml"), QStringLiteral("new"), QVariant(), 10);
    rig.mail(QStringLiteral("mid.xml"), QStringLiteral("mid"), QVariant(), 100);
    rig.processor.sendQueuedMail();
    rig.processor.sendQueuedMail();
    QCOMPARE(rig.calls().size(), 1);
    // The id handed out is the mail's own id followed by a dot and a further part, so the tests
    // compare beginnings and take the full id from the processor or the plug-in when they answer.
    QVERIFY(rig.handedIds().at(0).startsWith(QLatin1String("new.")));
    // The mail waiting for its answer lies in mail/temp, out of reach of the next look into the
    // folder.
    QCOMPARE(rig.files(QStringLiteral("mail/temp")), QStringList{QStringLiteral("new.xml")});
    QCOMPARE(rig.rows().size(), 1);
    // The answer runs from the plug-in to the processor, which files the mail and hands over the
    // next one before setSent returns. That is why the second call can be checked at once, without
    // an event loop.
    rig.plugin.plugin->setSent(rig.handedIds().at(0));
    QCOMPARE(rig.calls().size(), 2);
    QVERIFY(rig.handedIds().at(1).startsWith(QLatin1String("mid.")));
    rig.plugin.plugin->setError(rig.handedIds().at(1), QStringLiteral("mailbox full"));
    QVERIFY(rig.handedIds().at(2).startsWith(QLatin1String("old.")));
    rig.plugin.plugin->setSent(rig.handedIds().at(2));
    QCOMPARE(rig.files(QStringLiteral("mail/backup")), (QStringList{QStringLiteral("new.xml"), QStringLiteral("old.xml")}));
    QCOMPARE(rig.files(QStringLiteral("mail/error")), QStringList{QStringLiteral("mid.xml")});
    QVERIFY(rig.files(QStringLiteral("mail/temp")).isEmpty());
    QVERIFY(rig.files(QStringLiteral("mail")).isEmpty());
    QVERIFY(rig.processor.mailInFlight().isEmpty());
}

void tst_Sending::answers_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("error");
    for (const QString engine : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        QTest::newRow(qPrintable(engine + QStringLiteral(" sent"))) << engine << QString();
        QTest::newRow(qPrintable(engine + QStringLiteral(" long error"))) << engine << QString(300, QLatin1Char('e'));
    }
}

// A requested mail's answer leaves a status in the requester's outbox, pushed before the answer
// is done; the row tells the outcome, with at most 255 characters of the error.
void tst_Sending::answers()
{
    QFETCH(QString, error);
    RIG(rig);
    rig.listening << QStringLiteral("u");
    rig.mail(QStringLiteral("m.xml"), QStringLiteral("m"), request(QStringLiteral("m"), QStringLiteral("u")));
    rig.processor.sendQueuedMail();
    // The answer has to carry this full id; the plain "m" would not be matched.
    const QString id = rig.processor.mailInFlight();
    QVERIFY(id.startsWith(QLatin1String("m.")));
    if (error.isEmpty())
        rig.processor.messageSent(id);
    else
        rig.processor.messageError(id, error);
    const bool failed = !error.isEmpty();
    QCOMPARE(rig.files(failed ? QStringLiteral("mail/error") : QStringLiteral("mail/backup")), QStringList{QStringLiteral("m.xml")});
    // Pushed within the answer: the status is already in the user's backup.
    QCOMPARE(rig.pushes.size(), 1);
    QCOMPARE(rig.files(QStringLiteral("outbox/u/backup")), QStringList{QStringLiteral("m.xml")});
    CPluginResult status;
    QVERIFY(status.readFromFile(rig.path(QStringLiteral("outbox/u/backup/m.xml"))));
    QCOMPARE(status.value(QStringLiteral("command")).toString(), QStringLiteral("emailStatus"));
    QCOMPARE(status.value(QStringLiteral("status")).toString(), failed ? QStringLiteral("error") : QStringLiteral("sent"));
    QCOMPARE(status.value(QStringLiteral("msgid")).toString(), QStringLiteral("m"));
    // The status document keeps all 300 characters of the long error, while the row below keeps
    // the first 255.
    QCOMPARE(status.error(), error);
    const QList<QVariantMap> rows = rig.rows();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value(QStringLiteral("id")).toString(), id);
    QCOMPARE(rows.first().value(QStringLiteral("error")).toInt(), failed ? 1 : 0);
    QCOMPARE(rows.first().value(QStringLiteral("error_string")).toString(), error.left(255));
}

// A subject past its column is cut in the monitor row: PostgreSQL would refuse the whole row,
// and the answer would find none to update.
void tst_Sending::longTextsCut()
{
    RIG(rig);
    rig.mail(QStringLiteral("m.xml"), QStringLiteral("m"), QVariant(), 0, QStringLiteral("acct"), QString(300, QLatin1Char('s')));
    rig.processor.sendQueuedMail();
    const QString id = rig.processor.mailInFlight();
    QVERIFY(!id.isEmpty());
    // The error is longer than its column too, so this covers the insert at the hand-over and the
    // update at the answer.
    rig.processor.messageError(id, QString(300, QLatin1Char('e')));
    QSqlQuery q(QStringLiteral("select subject, error_string from quv_messenger_mail_monitor"), rig.db);
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toString(), QString(255, QLatin1Char('s')));
    QCOMPARE(q.value(1).toString(), QString(255, QLatin1Char('e')));
    QVERIFY(!q.next());
}

// A joined mail answers three requests of two users: three statuses, then one outbox run per
// request in list order; a notification mail's status lies in the outbox itself.
void tst_Sending::joinedMail()
{
    RIG(rig);
    // Nobody is listening in this test, so the statuses stay in the outbox folders where they can
    // be counted. With an age of 10 against 20 the joined mail is sent first.
    rig.mail(QStringLiteral("j.xml"), QStringLiteral("j"),
             QVariantList{request(QStringLiteral("a1"), QStringLiteral("ua")), request(QStringLiteral("b1"), QStringLiteral("ub")),
                          request(QStringLiteral("a2"), QStringLiteral("ua"))}, 10);
    // User data without msgid and senderUserId: there is no user folder for its status to go to.
    rig.mail(QStringLiteral("n.xml"), QStringLiteral("n"), QVariantMap{{QStringLiteral("internalConnectionId"), QStringLiteral("c1")}}, 20);
    QSignalSpy changed(&rig.processor, &MessagingProcessor::outboxChanged);
    rig.processor.sendQueuedMail();
    rig.processor.messageSent(rig.processor.mailInFlight());
    QCOMPARE(rig.files(QStringLiteral("outbox/ua")), (QStringList{QStringLiteral("a1.xml"), QStringLiteral("a2.xml")}));
    QCOMPARE(rig.files(QStringLiteral("outbox/ub")), QStringList{QStringLiteral("b1.xml")});
    // The signal comes once per request and not once per user, so "ua" appears twice although one
    // run could cover both of its statuses.
    QCOMPARE(changed.size(), 3);
    QCOMPARE((QStringList{changed.at(0).at(0).toString(), changed.at(1).at(0).toString(), changed.at(2).at(0).toString()}),
             (QStringList{QStringLiteral("ua"), QStringLiteral("ub"), QStringLiteral("ua")}));

    // The first answer has already handed over n.xml, so mailInFlight() now names that one.
    rig.processor.messageSent(rig.processor.mailInFlight());
    // The user folders ua and ub also lie in here but are no files, so the one entry is the status
    // of the notification mail.
    const QStringList direct = rig.files(QStringLiteral("outbox"));
    QCOMPARE(direct.size(), 1);
    CPluginResult status;
    QVERIFY(status.readFromFile(rig.path(QStringLiteral("outbox/") + direct.first())));
    QVERIFY(!status.hasValue(QStringLiteral("msgid")));
    QVERIFY(!status.hasValue(QStringLiteral("senderUserId")));
    QCOMPARE(status.value(QStringLiteral("status")).toString(), QStringLiteral("sent"));
}

// "12" is no prefix match for "123", and two mails composed under one id each get a row of
// their own and are filed by their own answer; a stranger's answer ends nothing.
void tst_Sending::exactMatch()
{
    RIG(rig);
    // The ages make the order 123_1.xml, 123.xml, 12.xml. The first two share the mail id "123",
    // and only their file names and msgids differ.
    rig.mail(QStringLiteral("12.xml"), QStringLiteral("12"), request(QStringLiteral("12"), QStringLiteral("u")), 30);
    rig.mail(QStringLiteral("123.xml"), QStringLiteral("123"), request(QStringLiteral("123"), QStringLiteral("u")), 20);
    rig.mail(QStringLiteral("123_1.xml"), QStringLiteral("123"), request(QStringLiteral("123b"), QStringLiteral("u")), 10);
    rig.processor.sendQueuedMail();
    const QString first = rig.processor.mailInFlight();
    QVERIFY(first.startsWith(QLatin1String("123.")));
    // Neither id is the full one of the mail in flight, which begins with "123." and goes on, so
    // both answers must leave it in mail/temp.
    rig.processor.messageSent(QStringLiteral("12"));
    rig.processor.messageSent(QStringLiteral("123"));
    QCOMPARE(rig.processor.mailInFlight(), first);
    QCOMPARE(rig.files(QStringLiteral("mail/temp")), QStringList{QStringLiteral("123_1.xml")});
    rig.processor.messageError(first, QStringLiteral("rejected"));
    // The error files 123_1.xml and not 123.xml, although both mails bear the id "123".
    QCOMPARE(rig.files(QStringLiteral("mail/error")), QStringList{QStringLiteral("123_1.xml")});
    QVERIFY(rig.processor.mailInFlight().startsWith(QLatin1String("123.")));
    rig.processor.messageSent(rig.processor.mailInFlight());
    QCOMPARE(rig.files(QStringLiteral("mail/backup")), QStringList{QStringLiteral("123.xml")});
    rig.processor.messageSent(rig.processor.mailInFlight());
    QCOMPARE(rig.files(QStringLiteral("mail/backup")), (QStringList{QStringLiteral("12.xml"), QStringLiteral("123.xml")}));
    const QList<QVariantMap> rows = rig.rows();
    QCOMPARE(rows.size(), 3);
    int failed = 0;
    // The error column holds 0 or 1, so the sum is the number of failed mails: one of three.
    for (const QVariantMap &row : rows)
        failed += row.value(QStringLiteral("error")).toInt();
    QCOMPARE(failed, 1);
    CPluginResult status;
    QVERIFY(status.readFromFile(rig.path(QStringLiteral("outbox/u/123b.xml"))));
    QCOMPARE(status.value(QStringLiteral("status")).toString(), QStringLiteral("error"));
}

// A mail the sender refuses at once is answered as failed there and then, and the chain goes on.
void tst_Sending::refusedAtOnce()
{
    RIG(rig);
    // Two ways to be refused: a.xml names an account without settings and fails in the sender,
    // while b.xml and c.xml reach the plug-in, whose script returns false.
    rig.mail(QStringLiteral("a.xml"), QStringLiteral("a"), request(QStringLiteral("a"), QStringLiteral("u")), 10,
             QStringLiteral("no-such-account"));
    rig.mail(QStringLiteral("b.xml"), QStringLiteral("b"), request(QStringLiteral("b"), QStringLiteral("u")), 20);
    rig.mail(QStringLiteral("c.xml"), QStringLiteral("c"), request(QStringLiteral("c"), QStringLiteral("u")), 30);
    rig.setMode("refuse");
    rig.processor.sendQueuedMail();
    // A single sendQueuedMail() gets through all three mails, since each refusal counts as an
    // answer and lets the next one go.
    QCOMPARE(rig.files(QStringLiteral("mail/error")), (QStringList{QStringLiteral("a.xml"), QStringLiteral("b.xml"), QStringLiteral("c.xml")}));
    CPluginResult status;
    QVERIFY(status.readFromFile(rig.path(QStringLiteral("outbox/u/a.xml"))));
    QCOMPARE(status.value(QStringLiteral("status")).toString(), QStringLiteral("error"));
    QCOMPARE(status.error(), QStringLiteral("the account no-such-account names no messaging plug-in"));
    QVERIFY(status.readFromFile(rig.path(QStringLiteral("outbox/u/b.xml"))));
    QCOMPARE(status.error(), QStringLiteral("the messaging plug-in sms declined the mail"));
    for (const QVariantMap &row : rig.rows())
        QCOMPARE(row.value(QStringLiteral("error")).toInt(), 1);
    QVERIFY(rig.processor.mailInFlight().isEmpty());
}

// A plug-in that never answers holds the chain only for the answer time-out.
void tst_Sending::answerTimeout()
{
    RIG(rig);
    // Set before the first hand-over and short enough to run out well within the 5000 ms waited
    // for below.
    rig.processor.setAnswerTimeout(1);
    rig.mail(QStringLiteral("a.xml"), QStringLiteral("a"), request(QStringLiteral("a"), QStringLiteral("u")), 10);
    rig.mail(QStringLiteral("b.xml"), QStringLiteral("b"), QVariant(), 20);
    rig.processor.sendQueuedMail();
    const QString first = rig.processor.mailInFlight();
    // The waiting macro keeps the event loop turning, without which the time-out could not fire.
    QTRY_COMPARE_WITH_TIMEOUT(rig.files(QStringLiteral("mail/error")), QStringList{QStringLiteral("a.xml")}, 5000);
    CPluginResult status;
    QVERIFY(status.readFromFile(rig.path(QStringLiteral("outbox/u/a.xml"))));
    QCOMPARE(status.error(), QStringLiteral("no answer from the messaging plug-in"));
    QVERIFY(rig.processor.mailInFlight().startsWith(QLatin1String("b.")));
    // A late answer finds nothing to file.
    rig.processor.messageSent(first);
    QCOMPARE(rig.files(QStringLiteral("mail/error")), QStringList{QStringLiteral("a.xml")});
    QVERIFY(rig.processor.mailInFlight().startsWith(QLatin1String("b.")));
}

void tst_Sending::answerAfterLostConnection_data()
{
    QTest::addColumn<QString>("engine");
    QuvTest::addEngineRow(QStringLiteral("postgresql"));
}

// The answer's row update survives a connection the server ended: one reconnect, one update.
void tst_Sending::answerAfterLostConnection()
{
    RIG(rig);
    rig.mail(QStringLiteral("m.xml"), QStringLiteral("m"));
    rig.processor.sendQueuedMail();
    const QString id = rig.processor.mailInFlight();
    QSqlQuery pid(QStringLiteral("select pg_backend_pid()"), rig.db);
    QVERIFY(pid.next());
    // Fetched while the connection is alive, as the number is needed again after the end of the
    // session.
    const int backend = pid.value(0).toInt();
    QSqlDatabase check = fixture.checkConnection();
    QSqlQuery terminate(check);
    QVERIFY(terminate.exec(QStringLiteral("select pg_terminate_backend(%1)").arg(backend)));
    // The terminate call only sends a signal, so this asks the server until the session is gone.
    // An answer given earlier might still find the old connection working.
    QTRY_VERIFY(!QSqlQuery(QStringLiteral("select 1 from pg_stat_activity where pid = %1").arg(backend), check).next());
    rig.processor.messageError(id, QStringLiteral("refused by the relay"));
    // Read over the fixture's connection, so the check does not depend on the reconnect it is
    // meant to prove.
    QSqlQuery row(QStringLiteral("select error, error_string from quv_messenger_mail_monitor"), check);
    QVERIFY(row.next());
    QCOMPARE(row.value(0).toInt(), 1);
    QCOMPARE(row.value(1).toString(), QStringLiteral("refused by the relay"));
    QVERIFY(!row.next());
}

// A plug-in that answers within the hand-over drains the folder in one call, without a level
// of calls per mail.
void tst_Sending::answersWithinHandOver()
{
    RIG(rig);
    rig.setMode("now");
    // Mail i is i seconds old, so m0 is the newest and m49 the oldest, and the plug-in must see
    // them in just that order.
    for (int i = 0; i < 50; ++i)
        rig.mail(QStringLiteral("m%1.xml").arg(i), QStringLiteral("m%1").arg(i), QVariant(), i);
    rig.processor.sendQueuedMail();
    QCOMPARE(rig.files(QStringLiteral("mail/backup")).size(), 50);
    QCOMPARE(rig.calls().size(), 50);
    QVERIFY(rig.handedIds().first().startsWith(QLatin1String("m0.")));
    QVERIFY(rig.handedIds().last().startsWith(QLatin1String("m49.")));
    QCOMPARE(rig.rows().size(), 50);
}

// A direct message: nothing without a to address, the default subject without a subject, and
// its answer leaves the folder mail in flight alone.
void tst_Sending::directMessage()
{
    RIG(rig);
    rig.mail(QStringLiteral("f.xml"), QStringLiteral("f"));
    rig.processor.sendQueuedMail();
    const QString inFlight = rig.processor.mailInFlight();
    Message none(QStringLiteral("a@b"), QString(), QStringLiteral("s"), QStringLiteral("b"), {}, QStringLiteral("acct"));
    rig.processor.sendMessage(none);
    // The one call is still that of f.xml: the message without a receiver never reached the
    // plug-in.
    QCOMPARE(rig.calls().size(), 1);
    Message direct(QStringLiteral("a@b"), QStringLiteral("c@d"), QString(), QStringLiteral("b"), {}, QStringLiteral("acct"));
    direct.setId(QStringLiteral("d1"));
    rig.processor.sendMessage(direct);
    QCOMPARE(rig.calls().value(1), QStringLiteral("d1|c@d|QUV_NOTIFICATION"));
    rig.processor.messageSent(QStringLiteral("d1"));
    QCOMPARE(rig.processor.mailInFlight(), inFlight);
    // The row belongs to f.xml. The direct message was sent and answered without a monitor row of
    // its own.
    QCOMPARE(rig.rows().size(), 1);
    // An answer with an empty id starts the next mail when none is in flight.
    rig.processor.messageSent(inFlight);
    // Written after the folder ran empty, so nothing is in flight and the mail waits until
    // something starts the chain.
    rig.mail(QStringLiteral("g.xml"), QStringLiteral("g"));
    rig.processor.messageSent(QString());
    QVERIFY(rig.processor.mailInFlight().startsWith(QLatin1String("g.")));
}

// A listening user gets every waiting document, newest first; commands are read as commands
// whatever the case of their prefix; a status naming nobody ends in "error".
void tst_Sending::outboxListening()
{
    RIG(rig);
    rig.listening << QStringLiteral("u");
    // The ages 10, 20, 30 and 40 give the order c1, s2, s1, s3, which differs from the order of
    // writing and of the names.
    writeDocument(rig.path(QStringLiteral("outbox/u/s1.xml")), statusDocument(QStringLiteral("s1"), QStringLiteral("u")), 30);
    CPluginCommand command;
    command.setCommand(QStringLiteral("sendActionMessage"));
    command.addParameter(QStringLiteral("receiverUserId"), QStringLiteral("u"));
    command.addParameter(QStringLiteral("uid"), QStringLiteral("c1"));
    writeDocument(rig.path(QStringLiteral("outbox/u/CMD_c1.xml")), command.serialize(), 10);
    writeDocument(rig.path(QStringLiteral("outbox/u/s2.xml")), statusDocument(QStringLiteral("s2"), QStringLiteral("u")), 20);
    writeDocument(rig.path(QStringLiteral("outbox/u/s3.xml")), statusDocument(QStringLiteral("s3"), QVariant()), 40);
    rig.processor.processOutbox(QStringLiteral("u"));
    QCOMPARE(rig.pushes.size(), 4);
    // Each recorded push is the user, a bar and the document, so the beginning shows to whom it
    // went and the rest which document it was.
    QVERIFY(rig.pushes.at(0).startsWith(QLatin1String("u|")) && rig.pushes.at(0).contains(QLatin1String("PluginCommand")));
    QVERIFY(rig.pushes.at(1).contains(QLatin1String("s2")));
    QVERIFY(rig.pushes.at(2).contains(QLatin1String("s1")));
    // Nothing stands before the bar, as s3 names no user. The rig answers with status 2, which
    // moves the document to "error" instead of leaving it to wait.
    QVERIFY(rig.pushes.at(3).startsWith(QLatin1String("|")));
    QCOMPARE(rig.files(QStringLiteral("outbox/u/backup")),
             (QStringList{QStringLiteral("CMD_c1.xml"), QStringLiteral("s1.xml"), QStringLiteral("s2.xml")}));
    QCOMPARE(rig.files(QStringLiteral("outbox/u/error")), QStringList{QStringLiteral("s3.xml")});
    QVERIFY(rig.files(QStringLiteral("outbox/u")).isEmpty());
}

// A user who is not listening: the newest is tried and put back, the older ones stay untouched;
// a user without folder gets only the begin line.
void tst_Sending::outboxNotListening()
{
    RIG(rig);
    // s1 is 10 seconds old, s2 20 and s3 30, so s1 is the one that is tried.
    for (int i = 1; i <= 3; ++i)
        writeDocument(rig.path(QStringLiteral("outbox/u/s%1.xml").arg(i)), statusDocument(QStringLiteral("s%1").arg(i), QStringLiteral("u")), i * 10);
    const QDateTime before = QFileInfo(rig.path(QStringLiteral("outbox/u/s2.xml"))).lastModified();
    rig.processor.processOutbox(QStringLiteral("u"));
    // One refused push ends the run; trying the older documents would be pointless while nobody
    // listens.
    QCOMPARE(rig.pushes.size(), 1);
    QVERIFY(rig.pushes.first().contains(QLatin1String("s1")));
    QCOMPARE(rig.files(QStringLiteral("outbox/u")),
             (QStringList{QStringLiteral("s1.xml"), QStringLiteral("s2.xml"), QStringLiteral("s3.xml")}));
    // An unchanged time shows that s2 was not written anew, which the list of names alone could
    // not tell.
    QCOMPARE(QFileInfo(rig.path(QStringLiteral("outbox/u/s2.xml"))).lastModified(), before);
    QVERIFY(rig.files(QStringLiteral("outbox/u/backup")).isEmpty());

    // Started after the run for "u", so a count line in the log could only come from the user
    // without a folder.
    QuvTest::LogCapture log;
    rig.processor.processOutbox(QStringLiteral("nobody"));
    QVERIFY(log.contains(QStringLiteral("processOutbox(): begin; nobody")));
    QVERIFY(!log.contains(QStringLiteral("processOutbox(): count")));
    // Asking for an unknown user must not create a folder for it.
    QVERIFY(!QFileInfo::exists(rig.path(QStringLiteral("outbox/nobody"))));
}

// Ids that would lead the run into another folder drain nothing there.
void tst_Sending::outboxRefusedIds()
{
    RIG(rig);
    // Both ids count as listening, so a push to them would be accepted and recorded. An empty list
    // then means that the processor did not try.
    rig.listening << QStringLiteral("../inbox") << QStringLiteral("../mail");
    // Seen from the outbox folder, "../inbox" is this folder, and its document even names the
    // matching user, so nothing but the id itself can stop the run.
    writeDocument(rig.path(QStringLiteral("inbox/i1.xml")), statusDocument(QStringLiteral("i1"), QStringLiteral("../inbox")), 10);
    writeDocument(rig.path(QStringLiteral("mail/m1.xml")), statusDocument(QStringLiteral("m1"), QStringLiteral("../mail")), 10);
    // The outbox must exist for this check to mean anything: without it a path like
    // outbox/../inbox leads nowhere and the folder would look empty anyway.
    QDir().mkpath(rig.path(QStringLiteral("outbox")));
    rig.processor.processOutbox(QStringLiteral("../inbox"));
    rig.processor.processOutbox(QStringLiteral("../mail"));
    QVERIFY(rig.pushes.isEmpty());
    QCOMPARE(rig.files(QStringLiteral("inbox")), QStringList{QStringLiteral("i1.xml")});
    QCOMPARE(rig.files(QStringLiteral("mail")), QStringList{QStringLiteral("m1.xml")});
    // A document naming such a user is not pushed to it.
    writeDocument(rig.path(QStringLiteral("outbox/u/s.xml")), statusDocument(QStringLiteral("s"), QStringLiteral("../inbox")), 10);
    // Here the folder is a proper one and the bad id stands inside the document, so the user named
    // there is checked as well as the one passed in.
    rig.processor.processOutbox(QStringLiteral("u"));
    QVERIFY(rig.pushes.isEmpty());
    QCOMPARE(rig.files(QStringLiteral("outbox/u/error")), QStringList{QStringLiteral("s.xml")});
}

// Runs the tests under a QCoreApplication: no display is needed, and timers such as the answer
// time-out still have an event loop.
QTEST_GUILESS_MAIN(tst_Sending)
#include "tst_sending.moc"
