// The timetable timer with a fixed clock, the queued-message run that joins the queued action
// messages into one digest per user, and the daily clean-up of the message folders.
#include "cnotificationlist.h"
#include "cplugincommand.h"
#include "filesizelimit.h"
#include "logcapture.h"
#include "message.h"
#include "messagingprocessor.h"
#include "messengeruserinfolist.h"
#include "schedule.h"
#include "timetable.h"

#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <ctime>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

// Local time with a daylight-saving change, the same on every machine.
const bool s_zone = [] {
    // Set while static objects are initialised, before main(), so that date conversions in the
    // tests already use this zone. tzset() makes the C library take the new value over. The
    // 23-hour and 25-hour days in cleanUpTimer_data() depend on it.
    qputenv("TZ", "Europe/Berlin");
    tzset();
    return true;
}();

QDateTime at(const QString &text)
{
    // A text without an offset is read as local time, in the zone set above.
    return QDateTime::fromString(text, Qt::ISODate);
}

Schedule schedule(const QStringList &texts)
{
    // The texts keep their order in the timetable, which matters because the first one that parses
    // decides, as arming_data() shows.
    Schedule s;
    s.setTimetable(Timetable::fromTimesList(texts));
    return s;
}

MessengerUserInfo user(const QString &id, const QString &userId, const QString &email, const QString &lang = QString())
{
    // `id` and `userId` are different things: the receivers maps of list commands are keyed by the
    // user id, while a notification summary carries the other one, "r1" in the tests, as its mail
    // id.
    MessengerUserInfo u;
    u.setId(id);
    u.setUserId(userId);
    u.setEmail(email);
    u.setUserLang(lang);
    return u;
}

MessengerUserInfoList listOf(std::initializer_list<MessengerUserInfo> users)
{
    MessengerUserInfoList list;
    for (const MessengerUserInfo &u : users)
        list.append(u);
    return list;
}

CPluginCommand command(const QString &name, const QString &uid, const QVariantMap &parameters)
{
    // The uid also becomes the file name in the queue: a command queued with uid "q1" is found as
    // queue/q1.xml. Tests choose uids to steer the order in which a run reads the commands.
    CPluginCommand c;
    c.setCommand(name);
    c.addParameter(QStringLiteral("uid"), uid);
    for (auto it = parameters.begin(); it != parameters.end(); ++it)
        c.addParameter(it.key(), it.value());
    return c;
}

QVariantMap actionMessage(const QString &subject, const MessengerUserInfoList &receivers)
{
    // The body is derived from the subject, "queued" giving "queued body", so a test can search
    // for either part.
    return {{QStringLiteral("emailSubject"), subject},
            {QStringLiteral("emailMessage"), subject + QStringLiteral(" body")},
            {QStringLiteral("receivers"), QVariant::fromValue(receivers)}};
}

// The mails composed into `folder`; without a messaging sender the chain files each one under
// "error" at once.
QList<Message> mails(const QString &folder)
{
    // Files that do not read as a message are skipped without a word, so a test that cares about
    // cut files has to count the files itself. Callers identify a mail by its address or account,
    // not by its place in the list.
    QList<Message> result;
    for (const QString &path : {folder, folder + QStringLiteral("/error")}) {
        const QDir dir(path);
        for (const QString &name : dir.entryList({QStringLiteral("*.xml")}, QDir::Files)) {
            Message m;
            if (m.readFromFile(dir.filePath(name)))
                result << m;
        }
    }
    return result;
}

void touch(const QString &path, const QDateTime &modified)
{
    // A failed check inside this helper marks the test as failed but returns from the helper
    // alone, so the calling test goes on.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("<x/>");
    file.close();
    // Set after the file is closed, because writing would renew the modification time. The
    // clean-up jobs judge age by that time.
    const utimbuf times{time_t(modified.toSecsSinceEpoch()), time_t(modified.toSecsSinceEpoch())};
    QCOMPARE(::utime(QFile::encodeName(path).constData(), &times), 0);
}

} // namespace

// Works on a MessagingProcessor in the test's own process, each test with a temporary message
// folder and a processor of its own. Time comes from an injected clock, and an expiry is played by
// stopping the timer and calling its slot, so no test waits for a real moment. The outcome is read
// from timer intervals, log lines and the folder in which a file ends. The clean-up tests use real
// file times instead, and two of them have to wait for the thread pool.
class tst_Timetable : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void arming_data();
    // Checks the wait computed from a timetable and a moment, together with the way the log shows
    // it.
    void arming();
    void newTimetableAppliesAtOnce();
    void farMomentTakesDaySteps();
    void digests();
    void digestOfMailsMadeAheadAndInTheRun();
    void digestThatCannotBeWritten();
    void indexTextOrderAndTranslations();
    void queueRunFiles();
    void queueListing();
    void queueRunBesideANameInTemp_data();
    void queueRunBesideANameInTemp();
    void queuedNotificationsComposedAtOnce();
    void cleanUp_data();
    void cleanUp();
    void outboxAgeing();
    void cleanUpStaysInsideRoot();
    void cleanUpBesideOutboxRun();
    void cleanUpTimer_data();
    void cleanUpTimer();
};

void tst_Timetable::arming_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("now");
    QTest::addColumn<int>("delay");
    QTest::addColumn<QString>("shown");

    // One minute to 08:00:00 and one second on top: 60000 + 1000 = 61000. The added second puts
    // the expiry safely past the moment, so the same moment is not found again.
    QTest::newRow("daily") << QStringList{"0 0 8 * * *"} << "2026-06-10T07:59:00" << 61000 << "00:01:01";
    // Hour 25 is out of range, so the entry is logged as an error and the next one is used.
    QTest::newRow("first does not parse") << QStringList{"0 0 25 * * *", "0 0 8 * * *"} << "2026-06-10T07:59:00" << 61000
                                          << "00:01:01";
    // The earliest moment does not win: 08:00 is nearer, but the first entry that parses decides.
    // From 07:59 to 09:00 are 3660 seconds, plus one.
    QTest::newRow("first entry decides") << QStringList{"0 0 9 * * *", "0 0 8 * * *"} << "2026-06-10T07:59:00"
                                         << 3661000 << "01:01:01";
    // The text parses but has no next moment, so nothing but the added second is left as the
    // delay.
    QTest::newRow("never") << QStringList{"0 0 0 30 2 *"} << "2026-06-10T07:59:00" << 1000 << "00:00:01";
    // A yearly moment lies beyond what an int of milliseconds holds.
    QTest::newRow("yearly") << QStringList{"0 0 8 1 1 *"} << "2026-06-10T07:59:00" << MessagingProcessor::maxTimetableDelay
                            << "00:00:00";
}

void tst_Timetable::arming()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, now);
    QFETCH(int, delay);
    QFETCH(QString, shown);
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    // The clock has to be set before the schedule, because setSchedule() computes the delay and
    // arms the timer within the call.
    processor.setClock([now] { return at(now); });
    // Opened before setSchedule() for the same reason: the lines looked for below are written
    // during that call.
    QuvTest::LogCapture log;
    processor.setSchedule(schedule(entries));
    QVERIFY(processor.timetableTimer()->isActive());
    QCOMPARE(processor.timetableTimer()->interval(), delay);
    QVERIFY(log.contains(QStringLiteral("MessagingProcessor::setTimetableTimer(): msec %1, %2").arg(delay).arg(shown)));
    // An error line has no fixed text, so it is found by elimination: a line of this method that
    // is none of its five known kinds counts as a parse error.
    int parseErrors = 0;
    for (const QString &line : log.lines()) {
        if (line.contains(QStringLiteral("setTimetableTimer(): ")) && !line.contains(QStringLiteral("(): begin"))
            && !line.contains(QStringLiteral("(): end")) && !line.contains(QStringLiteral("(): now "))
            && !line.contains(QStringLiteral("(): next ")) && !line.contains(QStringLiteral("(): msec ")))
            ++parseErrors;
    }
    // The row with the bad first entry must log one error and the others none, "never" included,
    // since its text is well formed.
    QCOMPARE(parseErrors, QString::fromLatin1(QTest::currentDataTag()) == QLatin1String("first does not parse") ? 1 : 0);
}

// A new timetable holds at once, whatever moment the old one waited for: a near one, or a far
// one reached through day-long steps, whose intermediate expiry must not arm toward it again.
void tst_Timetable::newTimetableAppliesAtOnce()
{
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    QDateTime now = at("2026-06-10T07:59:00");
    // Captured by reference, so assigning to `now` moves the processor's time without setting the
    // clock again.
    processor.setClock([&now] { return now; });
    processor.setSchedule(schedule({"0 0 8 * * *"}));
    now = now.addSecs(30);
    processor.setSchedule(schedule({"0 0 9 * * *"}));
    // Counted from 07:59:30, not from the time of the first schedule: one hour and 30 seconds to
    // 09:00, plus the added second.
    QCOMPARE(processor.timetableTimer()->interval(), 3600000 + 30000 + 1000);

    processor.setSchedule(schedule({"0 0 8 1 1 *"}));
    QCOMPARE(processor.timetableTimer()->interval(), MessagingProcessor::maxTimetableDelay);
    // Queued while the far moment is pending, so that its file shows later whether the expiry led
    // to a run or to another step.
    QVERIFY(processor.queueMessageCommand(command("sendActionMessage", "q1",
                                                  {{"receivers", QVariant::fromValue(listOf({user("r1", "u", "u@x.example")}))}})));
    processor.setSchedule(schedule({"0 30 9 * * *"}));
    QVERIFY(processor.timetableTimer()->isActive());
    // From 07:59:30 to 09:30:00 are 90 minutes and 30 seconds, 5430 seconds in all, and one second
    // on top.
    QCOMPARE(processor.timetableTimer()->interval(), (90 * 60 + 30) * 1000 + 1000);
    // The moment itself plus the added second, which is when the timer set above would really
    // expire.
    now = at("2026-06-10T09:30:01");
    processor.timetableTimer()->stop();
    processor.timetableTimeout();
    // The command is in "backup", so the expiry was taken as the new timetable's moment. Had the
    // far one still counted, the file would have stayed in the queue.
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("queue/backup/q1.xml"))));
    // The next moment is tomorrow at 09:30:00, 86399 seconds from 09:30:01. With the added second
    // that is exactly one day.
    QCOMPARE(processor.timetableTimer()->interval(), 24 * 3600000);
}

// Day-long steps toward a far moment: each intermediate expiry only arms again, the queued
// command waits until the moment has come.
void tst_Timetable::farMomentTakesDaySteps()
{
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    QDateTime now = at("2026-12-20T10:00:00");
    processor.setClock([&now] { return now; });
    QVERIFY(processor.queueMessageCommand(command("sendActionMessage", "q1",
                                                  {{"receivers", QVariant::fromValue(listOf({user("r1", "u", "u@x.example")}))}})));
    processor.setSchedule(schedule({"0 0 8 1 1 *"}));
    QCOMPARE(processor.timetableTimer()->interval(), MessagingProcessor::maxTimetableDelay);
    const QString queued = dir.filePath(QStringLiteral("queue/q1.xml"));

    // One day later the moment is still more than a day off, so the expiry arms a full step again
    // and must not touch the queue.
    now = at("2026-12-21T10:00:00");
    processor.timetableTimer()->stop();
    processor.timetableTimeout();
    QVERIFY(QFile::exists(queued));
    QCOMPARE(processor.timetableTimer()->interval(), MessagingProcessor::maxTimetableDelay);

    // Now less than a day is left, so the step shrinks to the real remainder.
    now = at("2026-12-31T10:00:00");
    processor.timetableTimer()->stop();
    processor.timetableTimeout();
    QVERIFY(QFile::exists(queued));
    // 22 hours to the moment, and its second.
    QCOMPARE(processor.timetableTimer()->interval(), 22 * 3600 * 1000 + 1000);

    // The moment has come, so this expiry runs the queue: the command moves to "backup", one mail
    // is composed and the timer is armed for the year after.
    now = at("2027-01-01T08:00:01");
    processor.timetableTimer()->stop();
    processor.timetableTimeout();
    QVERIFY(!QFile::exists(queued));
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("queue/backup/q1.xml"))));
    QCOMPARE(mails(dir.filePath(QStringLiteral("mail"))).size(), 1);
    QVERIFY(processor.timetableTimer()->isActive());
}

// Two single commands and one list command naming u: one digest with three blocks, commands
// in the order of their file names.
void tst_Timetable::digests()
{
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    processor.setClock([] { return at("2026-06-10T07:59:00"); });
    const MessengerUserInfoList u = listOf({user("r1", "u", "u@x.example")});
    const MessengerUserInfoList v = listOf({user("r2", "v", "v@x.example")});
    // c2 is queued before c1 on purpose, so that the order of queueing and the order of the file
    // names differ.
    QVERIFY(processor.queueMessageCommand(command("sendActionMessage", "c2",
                                                  {{"receivers", QVariant::fromValue(u)}, {"emailSubject", "Second"}})));
    QVERIFY(processor.queueMessageCommand(command("sendActionMessage", "c1",
                                                  {{"receivers", QVariant::fromValue(u)}, {"emailSubject", "First"}})));
    // The receivers map leads from a user id to message indexes, and from each index to the
    // receiver's place in that message. "v" with {"0": 1} means message 0, second receiver, which
    // is v in the list given below.
    QVERIFY(processor.queueMessageCommand(command(
        "sendActionMessages", "c3",
        {{"receivers", QVariantMap{{"u", QVariantMap{{"0", 0}}}, {"v", QVariantMap{{"0", 1}}}}},
         {"messages", QVariantList{actionMessage("Third", listOf({u.first(), v.first()}))}}})));
    processor.sendQueuedMessages();

    const QList<Message> written = mails(dir.filePath(QStringLiteral("mail")));
    // One mail per user, although u is named by three commands.
    QCOMPARE(written.size(), 2);
    const Message forU = written.at(0).to() == QLatin1String("u@x.example") ? written.at(0) : written.at(1);
    const QString body = forU.body();
    // Each joined message adds one rule to the body, so counting the rules counts the blocks.
    QCOMPARE(body.count(QStringLiteral("<hr/>")), 3);
    QVERIFY(body.indexOf(QStringLiteral("First")) < body.indexOf(QStringLiteral("Second")));
    QVERIFY(body.indexOf(QStringLiteral("Second")) < body.indexOf(QStringLiteral("Third")));
    QVERIFY(body.indexOf(QStringLiteral("First")) >= 0);
    // The list command served two users but is filed once, like the single ones.
    QCOMPARE(QDir(dir.filePath(QStringLiteral("queue/backup"))).entryList(QDir::Files).size(), 3);
}

// Single commands are made into mails while the run reads ahead, but one whose subject needs
// the processor's own translation is made by the run itself: both still join in file order.
void tst_Timetable::digestOfMailsMadeAheadAndInTheRun()
{
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    processor.setClock([] { return at("2026-06-10T07:59:00"); });
    const MessengerUserInfoList u = listOf({user("r1", "u", "u@x.example", "de")});
    const QVariantList first{QVariantMap{{"locale", "de"}, {"translation", "Erste"}}};
    // The subject has a translation for the receiver's language, so this is the command the run
    // has to make into a mail itself, and it stands first in file order.
    QVERIFY(processor.queueMessageCommand(command(
        "sendActionMessage", "c1",
        {{"receivers", QVariant::fromValue(u)}, {"emailSubject", "First"}, {"emailSubjectTranslations", first},
         {"emailMessage", "Body one"}})));
    QVERIFY(processor.queueMessageCommand(
        command("sendActionMessage", "c2", {{"receivers", QVariant::fromValue(u)}, {"emailMessage", "Body two"}})));
    QVERIFY(processor.queueMessageCommand(command(
        "sendActionMessage", "c3", {{"receivers", QVariant::fromValue(u)}, {"emailSubject", "Third"}, {"emailMessage", "Body three"}})));
    processor.sendQueuedMessages();

    const QList<Message> written = mails(dir.filePath(QStringLiteral("mail")));
    QCOMPARE(written.size(), 1);
    const QString body = written.first().body();
    QCOMPARE(body.count(QStringLiteral("<hr/>")), 3);
    // The translated subject replaces the original one and does not stand beside it.
    QVERIFY(!body.contains(QStringLiteral("First")));
    const QStringList order{QStringLiteral("Erste"), QStringLiteral("Body one"), QStringLiteral("Body two"),
                            QStringLiteral("Third"), QStringLiteral("Body three")};
    // Each text must be present and come before its successor. The last one needs no check of its
    // own for presence, because its position has to be greater than one that is at least 0.
    for (int i = 1; i < order.size(); ++i)
        QVERIFY2(body.indexOf(order.at(i - 1)) >= 0 && body.indexOf(order.at(i - 1)) < body.indexOf(order.at(i)),
                 qPrintable(order.at(i)));
    // The block of the command without subject still has one, the processor's.
    const QString second = body.mid(body.indexOf(QStringLiteral("Body one")), body.indexOf(QStringLiteral("Body two")) - body.indexOf(QStringLiteral("Body one")));
    QVERIFY(second.contains(processor.subject(CPluginCommand(), QStringLiteral("de"))));
    QCOMPARE(QDir(dir.filePath(QStringLiteral("queue/backup"))).entryList(QDir::Files).size(), 3);
}

// The digests are written side by side: the one that cannot be written is reported once and
// leaves no cut file for the chain, which starts only after every digest is written; the
// others are whole.
void tst_Timetable::digestThatCannotBeWritten()
{
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    processor.setClock([] { return at("2026-06-10T07:59:00"); });
    QList<ServiceError::ErrorType> reports;
    QObject::connect(&processor, &MessagingProcessor::serviceMessage,
                     [&reports](ServiceError::ErrorType type, const QString &) { reports << type; });
    const QStringList users{QStringLiteral("u"), QStringLiteral("v"), QStringLiteral("w")};
    // Thirty commands dealt out in turn give each of the three users ten. The number is padded to
    // two digits, so the names c00 to c29 sort in the order of their numbers.
    for (int i = 0; i < 30; ++i) {
        const QString &u = users.at(i % 3);
        const MessengerUserInfoList to = listOf({user(QStringLiteral("r") + u, u, u + QStringLiteral("@x.example"))});
        QVERIFY(processor.queueMessageCommand(command(
            "sendActionMessage", QStringLiteral("c%1").arg(i, 2, 10, QLatin1Char('0')),
            {{"receivers", QVariant::fromValue(to)},
             {"emailSubject", QStringLiteral("Subject %1").arg(i)},
             {"emailMessage", u == QLatin1String("v") ? QString(3000, QLatin1Char('x')) : QStringLiteral("short")}})));
    }
    QuvTest::LogCapture log;
    {
        // The limit is confined to this block: the commands are queued before it, and the results
        // are read back after it.
        QuvTest::FileSizeLimit limit(12000);
        processor.sendQueuedMessages();
    }
    QCOMPARE(reports, QList<ServiceError::ErrorType>({ServiceError::WriteToFileFailed}));
    QList<Message> written;
    // mails() looks into the "error" folder below each of these too, so a digest is found wherever
    // the sending chain has left it.
    for (const char *sub : {"mail", "mail/temp", "mail/backup"})
        written << mails(dir.filePath(QLatin1String(sub)));
    QCOMPARE(written.size(), 2);
    // Counts the files of whatever kind, since mails() passes over those it cannot read. Two mails
    // and two files together prove that no cut remainder of v's digest lies about.
    int files = 0;
    for (const char *sub : {"mail", "mail/error", "mail/temp", "mail/backup"})
        files += QDir(dir.filePath(QLatin1String(sub))).entryList(QDir::Files).size();
    QCOMPARE(files, 2);
    QStringList to;
    for (const Message &m : qAsConst(written)) {
        to << m.to();
        QCOMPARE(m.body().count(QStringLiteral("<hr/>")), 10);
    }
    // The digests are written side by side, so the order in which they are found says nothing.
    to.sort();
    QCOMPARE(to, QStringList({QStringLiteral("u@x.example"), QStringLiteral("w@x.example")}));
    // All thirty commands are filed as done, the ten behind the failed digest among them.
    QCOMPARE(QDir(dir.filePath(QStringLiteral("queue/backup"))).entryList(QDir::Files).size(), 30);
}

void tst_Timetable::indexTextOrderAndTranslations()
{
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    QVariantList messages;
    // Twelve messages in the end: Msg0 to Msg10 at the indexes 0 to 10, and the translated one
    // appended as index 11.
    for (int i = 0; i <= 10; ++i)
        messages << actionMessage(QStringLiteral("Msg%1").arg(i), listOf({user("r1", "u", "u@x.example")}));
    QVariantMap translated = actionMessage("Plain", listOf({user("r9", "w", "w@x.example", "de")}));
    translated.insert("emailSubjectTranslations", QVariantList{QVariantMap{{"locale", "de"}, {"translation", "Betreff"}}});
    translated.insert("emailMessageTranslations", QVariantList{QVariantMap{{"locale", "de"}, {"translation", "Inhalt"}}});
    messages << translated;
    // The message indexes are map keys and therefore text: "10" sorts before "2". The digest
    // follows that order, so Msg10 is expected ahead of Msg2. The key "11" for w points to the
    // translated message.
    QVERIFY(processor.queueMessageCommand(command(
        "sendActionMessages", "c1",
        {{"receivers", QVariantMap{{"u", QVariantMap{{"2", 0}, {"10", 0}}}, {"w", QVariantMap{{"11", 0}}}}},
         {"messages", messages}})));
    processor.sendQueuedMessages();
    const QList<Message> written = mails(dir.filePath(QStringLiteral("mail")));
    QCOMPARE(written.size(), 2);
    for (const Message &m : written) {
        if (m.to() == QLatin1String("u@x.example")) {
            QVERIFY(m.body().indexOf(QStringLiteral("Msg10")) >= 0);
            QVERIFY(m.body().indexOf(QStringLiteral("Msg10")) < m.body().indexOf(QStringLiteral("Msg2")));
        } else {
            // w's language is "de", so the translations of both subject and body are used and the
            // original subject is nowhere in the mail.
            QVERIFY(m.body().contains(QStringLiteral("Betreff")));
            QVERIFY(m.body().contains(QStringLiteral("Inhalt")));
            QVERIFY(!m.body().contains(QStringLiteral("Plain")));
        }
    }
}

// An unsupported command goes to "error"; an empty queue still re-arms the timer.
void tst_Timetable::queueRunFiles()
{
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    processor.setClock([] { return at("2026-06-10T07:59:00"); });
    // Queueing does not look at the command's name, so it succeeds here. The run is what finds the
    // command unsupported.
    QVERIFY(processor.queueMessageCommand(command("sendSomethingElse", "x1", {})));
    processor.sendQueuedMessages();
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("queue/error/x1.xml"))));

    processor.setSchedule(schedule({"0 0 8 * * *"}));
    // Stopped by hand, so that the active timer checked below can have been started by the run
    // alone.
    processor.timetableTimer()->stop();
    QuvTest::LogCapture log;
    processor.sendQueuedMessages();
    QVERIFY(log.contains(QStringLiteral("MessagingProcessor::sendQueuedMessages(): count 0")));
    QVERIFY(processor.timetableTimer()->isActive());
    QVERIFY(mails(dir.filePath(QStringLiteral("mail"))).isEmpty());
}

// The run takes what QDir lists in the queue folder with its default filter, in QDir's order by
// name with letter case ignored, and leaves everything else where it is.
void tst_Timetable::queueListing()
{
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    const QDir queue(dir.filePath(QStringLiteral("queue")));
    const QDir outside(dir.filePath(QStringLiteral("outside")));
    QVERIFY(QDir().mkpath(queue.path()) && QDir().mkpath(outside.path()));
    const MessengerUserInfoList u = listOf({user("r1", "u", "u@x.example")});
    // Writes straight into the folder, as queueMessageCommand() would choose the file name itself.
    // The subject is given separately, so the digest shows which file a block came from.
    const auto store = [&u](const QString &path, const QString &subject) {
        QVERIFY(command("sendActionMessage", subject, {{"receivers", QVariant::fromValue(u)}, {"emailSubject", subject}})
                    .serializeToFile(path));
    };
    // Names that differ in letter case, a hidden one, two with other endings, and one in capitals
    // that must count as a match.
    for (const QString &name : {"b2.xml", "A1.xml", "c3.XML", "Ab.xml", ".hidden.xml", "notes.txt", "x.xmlx", "zz.xml"})
        store(queue.filePath(name), QFileInfo(name).completeBaseName());
    // Entries that are no plain files: a link to a file, a link to nothing, a folder and a named
    // pipe. QDir's default filter lists the first and the third and leaves out the other two.
    store(outside.filePath(QStringLiteral("target.xml")), QStringLiteral("viaLink"));
    QVERIFY(QFile::link(outside.filePath(QStringLiteral("target.xml")), queue.filePath(QStringLiteral("d4.xml"))));
    QVERIFY(QFile::link(outside.filePath(QStringLiteral("gone.xml")), queue.filePath(QStringLiteral("e5.xml"))));
    QVERIFY(queue.mkdir(QStringLiteral("f6.xml")));
    QCOMPARE(::mkfifo(QFile::encodeName(queue.filePath(QStringLiteral("g7.xml"))).constData(), 0600), 0);

    const QStringList listed = queue.entryList({QStringLiteral("*.xml")}, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot,
                                               QDir::Name | QDir::IgnoreCase);
    QCOMPARE(listed, QStringList({"A1.xml", "Ab.xml", "b2.xml", "c3.XML", "d4.xml", "f6.xml", "zz.xml"}));
    // Taken with the widest filters, so the dangling link, the pipe and the hidden file are in the
    // comparison as well.
    const QStringList before = queue.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    // Announced before the run: the folder f6.xml cannot be read as a command. Qt Test also fails
    // the test if an announced message does not appear, so these two lines are checks in
    // themselves.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("failed to read file .*f6.xml")));
    QTest::ignoreMessage(QtWarningMsg, "MessagingProcessor::sendQueuedMessages(): read from file failed!!");
    processor.sendQueuedMessages();

    // What must remain is the earlier content without the listed names, plus the three subfolders
    // made by the run.
    QStringList left = before;
    for (const QString &name : listed)
        left.removeOne(name);
    left << "backup" << "error" << "temp";
    QStringList after = queue.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    std::sort(left.begin(), left.end());
    std::sort(after.begin(), after.end());
    QCOMPARE(after, left);
    // The unreadable entry is moved to "error" whole, as a folder.
    QVERIFY(QFileInfo(queue.filePath(QStringLiteral("error/f6.xml"))).isDir());
    const QList<Message> written = mails(dir.filePath(QStringLiteral("mail")));
    QCOMPARE(written.size(), 1);
    const QString body = written.first().body();
    // Each search begins behind the last hit, so the subjects must appear in this very order. A
    // missing one gives -1, which is not greater than `at`. The link d4.xml shows up as "viaLink",
    // the subject of the file it leads to.
    int at = -1;
    for (const QString &subject : {"A1", "Ab", "b2", "c3", "viaLink", "zz"}) {
        const int next = body.indexOf(subject, at + 1);
        QVERIFY2(next > at, qPrintable(subject));
        at = next;
    }
}

// A name the queued file will take in "temp" may be there already: the file's own second name,
// left by a move stopped between its link and its unlink, or another file kept from before.
// Either way the queued command is worked on once, and nothing of the other file is lost.
void tst_Timetable::queueRunBesideANameInTemp_data()
{
    QTest::addColumn<bool>("secondName");
    QTest::newRow("the file's second name") << true;
    QTest::newRow("another file") << false;
}

void tst_Timetable::queueRunBesideANameInTemp()
{
    QFETCH(bool, secondName);
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    const QDir queue(dir.filePath(QStringLiteral("queue")));
    const MessengerUserInfoList u = listOf({user("r1", "u", "u@x.example")});
    QVERIFY(QDir().mkpath(queue.filePath(QStringLiteral("temp"))));
    QVERIFY(command("sendActionMessage", "a1", actionMessage("queued", u)).serializeToFile(queue.filePath("a1.xml")));
    const QString inTemp = queue.filePath(QStringLiteral("temp/a1.xml"));
    // A hard link, not a symbolic one: both names then stand for the same file, which is the state
    // after a move that made the new name but did not yet remove the old one.
    if (secondName)
        QCOMPARE(::link(QFile::encodeName(queue.filePath("a1.xml")).constData(), QFile::encodeName(inTemp).constData()), 0);
    else
        QVERIFY(command("sendActionMessage", "a1", actionMessage("kept", u)).serializeToFile(inTemp));

    processor.sendQueuedMessages();

    const QList<Message> written = mails(dir.filePath(QStringLiteral("mail")));
    QCOMPARE(written.size(), 1);
    // Once and not twice: the second name in "temp" must not lead to a second block.
    QCOMPARE(written.first().body().count(QStringLiteral("queued body")), 1);
    QVERIFY(!written.first().body().contains(QStringLiteral("kept")));
    QCOMPARE(queue.entryList(QDir::Files), QStringList());
    QCOMPARE(QDir(queue.filePath("backup")).entryList(QDir::Files), QStringList{"a1.xml"});
    // The name in "temp" is not asserted, just that one file is left and that its content is the
    // earlier one.
    const QStringList leftInTemp = QDir(queue.filePath("temp")).entryList(QDir::Files);
    if (secondName) {
        // The second name must be gone too, or the finished command would still lie in "temp".
        QCOMPARE(leftInTemp, QStringList());
    } else {
        QCOMPARE(leftInTemp.size(), 1);
        CPluginCommand kept;
        QVERIFY(kept.readFromFile(queue.filePath("temp/" + leftInTemp.first())));
        QCOMPARE(kept.parameter(QStringLiteral("emailSubject")).toString(), QStringLiteral("kept"));
    }
}

// Notification commands are not merged into the digests: the run composes each into its own
// summary mail while it reads the queue, beside the digest of the same user.
void tst_Timetable::queuedNotificationsComposedAtOnce()
{
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    processor.setClock([] { return at("2026-06-10T07:59:00"); });
    MessengerUserInfo u = user("r1", "u", "u@x.example");
    u.setMessaginAddress({{QString(), QStringLiteral("u@mail.example")}});
    CNotification warning;
    warning.setDocId(QStringLiteral("doc-1"));
    warning.setMessageAccounts({QStringLiteral("acct")});
    warning.setReceivers({QStringLiteral("u")});
    warning.setMessageSubject(QStringLiteral("Due"));
    warning.setMessageBody(QStringLiteral("<p>Sign it</p>"));
    QVERIFY(processor.queueMessageCommand(command("sendNotificationMessages", "c1",
                                                  {{"receivers", QVariant::fromValue(listOf({u}))},
                                                   {"warnings", QVariant::fromValue(CNotificationList({warning}))}})));
    QVERIFY(processor.queueMessageCommand(command("sendActionMessage", "c2",
                                                  {{"receivers", QVariant::fromValue(listOf({u}))}, {"emailSubject", "Signed"}})));
    QuvTest::LogCapture log;
    processor.sendQueuedMessages();

    // One receiver key: the notification command added none.
    QVERIFY(log.contains(QStringLiteral("MessagingProcessor::sendQueuedMessages(): count 1")));
    const QList<Message> written = mails(dir.filePath(QStringLiteral("mail")));
    QCOMPARE(written.size(), 2);
    // The summary is the mail that carries the account of the notification. The order of the files
    // is not relied on.
    const bool first = written.at(0).account() == QLatin1String("acct");
    const Message summary = written.at(first ? 0 : 1);
    const Message digest = written.at(first ? 1 : 0);
    QCOMPARE(summary.id(), QStringLiteral("r1"));
    QCOMPARE(summary.subject(), QStringLiteral("Opozorila - Quv Zarn"));
    QVERIFY(summary.body().startsWith(QStringLiteral("<p>Število opozoril: 1</p><hr/>")));
    QVERIFY(summary.body().contains(QStringLiteral("<p>Sign it</p>")));
    QVERIFY(!summary.body().contains(QStringLiteral("Signed")));
    // One block: the notification has gone into the summary alone, although both commands name the
    // same user.
    QCOMPARE(digest.body().count(QStringLiteral("<hr/>")), 1);
    QVERIFY(digest.body().contains(QStringLiteral("Signed")));
    QVERIFY(!digest.body().contains(QStringLiteral("Sign it")));
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("queue/backup/c1.xml"))));
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("queue/backup/c2.xml"))));
}

void tst_Timetable::cleanUp_data()
{
    QTest::addColumn<QString>("file");
    // The age is that of the file, while `days` is the setting under test. The rows fit a limit at
    // midnight minus the days: with 0 days a file from yesterday goes and one from today stays,
    // with 1 day yesterday's stays too.
    QTest::addColumn<int>("ageDays");
    QTest::addColumn<int>("days");
    QTest::addColumn<bool>("kept");

    QTest::newRow("mail backup, yesterday, 0 days") << "mail/backup/a.xml" << 1 << 0 << false;
    QTest::newRow("mail backup, yesterday, 1 day") << "mail/backup/a.xml" << 1 << 1 << true;
    QTest::newRow("queue backup, 31 days, 30") << "queue/backup/a.xml" << 31 << 30 << false;
    QTest::newRow("inbox backup, today, 0") << "inbox/backup/a.xml" << 0 << 0 << true;
    QTest::newRow("user backup, 31 days") << "outbox/u/backup/a.xml" << 31 << 30 << false;
    // The outbox has a "backup" of its own besides those of the users, and both are cleaned.
    QTest::newRow("outbox backup, 31 days") << "outbox/backup/noid_a.xml" << 31 << 30 << false;
    // Old enough in any case, so its ending is what saves it: nothing but *.xml files are deleted.
    QTest::newRow("not xml") << "mail/backup/a.txt" << 31 << 0 << true;
}

void tst_Timetable::cleanUp()
{
    QFETCH(QString, file);
    QFETCH(int, ageDays);
    QFETCH(int, days);
    QFETCH(bool, kept);
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    const QString path = dir.filePath(file);
    touch(path, QDateTime::currentDateTime().addDays(-ageDays));
    // Called directly and not through the pool, so the result can be checked at once without
    // waiting.
    MessagingProcessor::deleteBackupFilesS(processor.messagesDir("mail"), processor.messagesDir("queue"),
                                           processor.messagesDir("inbox"), processor.messagesDir("outbox"), days);
    QCOMPARE(QFile::exists(path), kept);
}

void tst_Timetable::outboxAgeing()
{
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    // Eight days, to be past the processor's own default, which this test reads from
    // userRemindersDeleteDays() and never sets.
    const QDateTime old = QDateTime::currentDateTime().addDays(-8);
    touch(dir.filePath("outbox/u/old.xml"), old);
    touch(dir.filePath("outbox/u/new.xml"), QDateTime::currentDateTime());
    // The same name exists in "backup" already. The old file then stays where it is, so the move
    // does not overwrite the earlier one.
    touch(dir.filePath("outbox/u/taken.xml"), old);
    touch(dir.filePath("outbox/u/backup/taken.xml"), QDateTime::currentDateTime());
    touch(dir.filePath("outbox/noid_0a1b.xml"), old);
    touch(dir.filePath("outbox/noid_new.xml"), QDateTime::currentDateTime());
    MessagingProcessor::moveOutboxFiles(processor.messagesDir("outbox"), processor.userRemindersDeleteDays());
    QVERIFY(QFile::exists(dir.filePath("outbox/u/backup/old.xml")));
    QVERIFY(!QFile::exists(dir.filePath("outbox/u/old.xml")));
    QVERIFY(QFile::exists(dir.filePath("outbox/u/new.xml")));
    QVERIFY(QFile::exists(dir.filePath("outbox/u/taken.xml")));
    // The status files of notification mails, which no run pushes, age in the outbox's own
    // "backup" and not in a folder taken for a user's.
    QVERIFY(QFile::exists(dir.filePath("outbox/backup/noid_0a1b.xml")));
    QVERIFY(!QFile::exists(dir.filePath("outbox/noid_0a1b.xml")));
    QVERIFY(QFile::exists(dir.filePath("outbox/noid_new.xml")));
    // If the outbox's "backup" were taken for a user's folder, it would have been given a "backup"
    // of its own.
    QVERIFY(!QFile::exists(dir.filePath("outbox/backup/backup")));
    // The moved file keeps its time, so the deletion job of a later day finds it old.
    QCOMPARE(QFileInfo(dir.filePath("outbox/u/backup/old.xml")).lastModified().toSecsSinceEpoch(), old.toSecsSinceEpoch());
}

// A user or backup folder that is a link to a folder elsewhere leads neither job there.
void tst_Timetable::cleanUpStaysInsideRoot()
{
    QTemporaryDir dir;
    // The message tree is put one level below the temporary folder, so that "elsewhere" and
    // "elsewhere2" lie outside it.
    const QString root = dir.filePath("messages");
    MessagingProcessor processor;
    processor.setMessagingFolder(root);
    const QDateTime old = QDateTime::currentDateTime().addDays(-60);
    touch(dir.filePath("elsewhere/a.xml"), old);
    touch(dir.filePath("elsewhere2/b.xml"), old);
    QVERIFY(QDir().mkpath(root + "/outbox/v"));
    // One link for each job: the first stands in the place of a user's folder, the second in the
    // place of a user's "backup".
    QVERIFY(QFile::link(dir.filePath("elsewhere"), root + "/outbox/linked"));
    QVERIFY(QFile::link(dir.filePath("elsewhere2"), root + "/outbox/v/backup"));
    // With 0 days files 60 days old are due in both jobs, so nothing but the refusal to follow the
    // links keeps them.
    MessagingProcessor::moveOutboxFiles(processor.messagesDir("outbox"), 0);
    MessagingProcessor::deleteBackupFilesS(processor.messagesDir("mail"), processor.messagesDir("queue"),
                                           processor.messagesDir("inbox"), processor.messagesDir("outbox"), 0);
    QVERIFY(QFile::exists(dir.filePath("elsewhere/a.xml")));
    QVERIFY(QFile::exists(dir.filePath("elsewhere2/b.xml")));
}

// The two clean-up jobs on the pool while the outbox run drains the same folder: every file
// ends in the user's folder or its "backup", none in "error", none lost.
void tst_Timetable::cleanUpBesideOutboxRun()
{
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    const int files = 400;
    for (int i = 0; i < files; ++i) {
        QVERIFY(processor.storeMessage(command("sendActionMessage", QStringLiteral("m%1").arg(i), {{"receiverUserId", "u"}})));
        // Every second file is made eight days old, so 200 of the 400 are candidates for the move
        // to "backup" while the outbox run is taking the same files.
        if (i % 2 == 0) {
            const QString path = dir.filePath(QStringLiteral("outbox/u/cmd_m%1.xml").arg(i));
            const time_t old = time_t(QDateTime::currentDateTime().addDays(-8).toSecsSinceEpoch());
            const utimbuf times{old, old};
            QCOMPARE(::utime(QFile::encodeName(path).constData(), &times), 0);
        }
    }
    // The slot answers by writing to `status`, a reference into the emitting code, so it has to
    // run before the emit returns. A queued connection could not do that.
    connect(&processor, &MessagingProcessor::sendResponse, this,
            [](const QString &, const QByteArray &, int &status) { status = 0; }, Qt::DirectConnection);
    // The order makes the race: this call puts the two jobs on the thread pool and returns, and
    // the outbox run then works in the test's thread.
    processor.deleteBackupFiles();
    processor.processOutbox(QStringLiteral("u"));
    // The files may be counted when the jobs have ended, as one being moved could otherwise be
    // missed or seen twice.
    QThreadPool::globalInstance()->waitForDone();
    int found = 0;
    // "temp" is counted too, so a file left there is not taken for lost. The exact total also
    // rules out copies, since a file present in two folders would push it over 400.
    for (const QString &sub : {QString(), QStringLiteral("/backup"), QStringLiteral("/temp")})
        found += QDir(dir.filePath(QStringLiteral("outbox/u")) + sub).entryList({QStringLiteral("*.xml")}, QDir::Files).size();
    QCOMPARE(found, files);
    QVERIFY(QDir(dir.filePath(QStringLiteral("outbox/u/error"))).entryList(QDir::Files).isEmpty());
}

void tst_Timetable::cleanUpTimer_data()
{
    QTest::addColumn<QString>("now");
    QTest::addColumn<int>("delay");

    // The target is 00:05 on the following day: from 23:59:30 that is 5 minutes and 30 seconds, or
    // 330000 milliseconds.
    QTest::newRow("23:59:30") << "2026-06-10T23:59:30" << 330000;
    // Today's 00:05 is one minute away but is not used. The timer goes for tomorrow's, 24 hours
    // and one minute on.
    QTest::newRow("00:04") << "2026-06-10T00:04:00" << (24 * 3600 + 60) * 1000;
    // The clocks go forward at 02:00 on the 29th of March: that day has 23 hours.
    QTest::newRow("00:04 before a short day") << "2026-03-29T00:04:00" << (23 * 3600 + 60) * 1000;
    // The clocks go back during the 25th of October, so that day has 25 hours. Adding a fixed 24
    // hours would land at 23:05 instead of 00:05.
    QTest::newRow("00:04 before a long day") << "2026-10-25T00:04:00" << (25 * 3600 + 60) * 1000;
}

void tst_Timetable::cleanUpTimer()
{
    QFETCH(QString, now);
    QFETCH(int, delay);
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    processor.setClock([now] { return at(now); });
    processor.deleteBackupFiles();
    QVERIFY(processor.cleanUpTimer()->isActive());
    QCOMPARE(processor.cleanUpTimer()->interval(), delay);
    // A second call by hand leaves the armed time alone.
    processor.setClock([now] { return at(now).addSecs(10); });
    processor.deleteBackupFiles();
    QCOMPARE(processor.cleanUpTimer()->interval(), delay);
    // The jobs work on paths in the temporary folder, so they must end before it and the processor
    // are destroyed at the end of the method.
    QThreadPool::globalInstance()->waitForDone();
}

// Runs the tests under a QCoreApplication, which needs no display and still provides the event
// dispatcher that the processor's timers must have to become active.
QTEST_GUILESS_MAIN(tst_Timetable)
#include "tst_timetable.moc"
