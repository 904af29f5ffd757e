// The composers of the processor and the inbox run: notification summary mails with their audit
// actions stored on the document's shard (both engines), joined mails, action mails, and the
// inbox run that files the commands.
#include "cnotificationlist.h"
#include "cplugincommand.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "dbfixture.h"
#include "filesizelimit.h"
#include "json.h"
#include "logcapture.h"
#include "message.h"
#include "messagingprocessor.h"
#include "messagingsender.h"
#include "messengeruserinfolist.h"
#include "notificationshard.h"
#include "quvservices.h"
#include "servicelanguage.h"
#include "shardfixture.h"
#include "variant.h"

#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QUuid>
#include <QtTest>

namespace {

// Ties an account to a receiver's address: notifications() stores this name as the plug-in of
// "acct", and the same name is the key in a receiver's messaging address map. A receiver whose map
// is empty has no address for a notification mail.
const QString PluginName = QStringLiteral("mail");

// The two ids play different parts. `id` names the mail file and becomes the mail's id, while
// `userId` is what a notification's receiver list holds: for Ana, "r1" gives r1.xml and "u1"
// selects her blocks. With `addresses` left empty, a receiver gets no notification mail but can
// still get an action mail, which uses `email`.
MessengerUserInfo user(const QString &id, const QString &userId, const QString &name, const QString &lang,
                       const QString &email, const QVariantMap &addresses = {}, int priority = 0)
{
    MessengerUserInfo u;
    u.setId(id);
    u.setUserId(userId);
    u.setUserName(name);
    u.setUserLang(lang);
    u.setEmail(email);
    u.setMessaginAddress(addresses);
    u.setPriority(priority);
    return u;
}

MessengerUserInfo ana()
{
    return user(QStringLiteral("r1"), QStringLiteral("u1"), QStringLiteral("Ana"), QStringLiteral("de"),
                QStringLiteral("ana@corp.example"), {{PluginName, QStringLiteral("ana@mail.example")}}, 2);
}

// One entry of the list form that both notification subjects and the "email…Translations"
// parameters take: a map with the locale and its text. A receiver with another or no language
// keeps the source text.
QVariantList translations(const QString &locale, const QString &text)
{
    return {QVariantMap{{"locale", locale}, {"translation", text}}};
}

CNotification notification(const QString &docId, const QStringList &receivers, const QString &subject,
                           const QString &body, const QVariantList &subjectTranslations = {})
{
    CNotification n;
    n.setDocId(docId);
    // Two accounts are named, yet the tests expect one mail per kind and receiver, sent through
    // "acct". A mail for "other" as well would break their file counts.
    n.setMessageAccounts({QStringLiteral("acct"), QStringLiteral("other")});
    n.setReceivers(receivers);
    n.setMessageSubject(subject);
    n.setMessageSubjectTranslations(subjectTranslations);
    n.setMessageBody(body);
    n.setDocData({{QStringLiteral("_SOURCE_NAME"), QStringLiteral("Invoices")}, {QStringLiteral("_SOURCE_ID"), 17}});
    return n;
}

// Values pass through as variants, so a receiver list or notification list has to be wrapped with
// QVariant::fromValue by the caller.
CPluginCommand command(const QString &name, const QVariantMap &parameters)
{
    CPluginCommand c;
    c.setCommand(name);
    for (auto it = parameters.begin(); it != parameters.end(); ++it)
        c.addParameter(it.key(), it.value());
    return c;
}

// The mails of a folder by file name.
QMap<QString, Message> mails(const QString &folder)
{
    // Keyed by file name, so keys() comes sorted and can be compared with a sorted list. A file
    // that does not read as a mail is left out, which makes a check of the size also a check that
    // the files are readable. Subfolders such as "mail/temp" are not entered and need a call of
    // their own; a folder that does not exist gives an empty map.
    QMap<QString, Message> result;
    const QDir dir(folder);
    for (const QString &name : dir.entryList({QStringLiteral("*.xml")}, QDir::Files)) {
        Message m;
        if (m.readFromFile(dir.filePath(name)))
            result.insert(name, m);
    }
    return result;
}

// The file names the composers logged, in the order they wrote them.
QStringList writtenNames(const QuvTest::LogCapture &log)
{
    QStringList names;
    // Matches the log line of either composer, sendNotificationsMail() or sendActionMail(), since
    // both end in "Mail():". The greedy part runs up to the last slash, so ".../mail/r1_1.xml"
    // yields "r1_1.xml".
    static const QRegularExpression line(QStringLiteral("Mail\\(\\): file name .*/([^/]+)$"));
    for (const QString &text : log.lines()) {
        const QRegularExpressionMatch m = line.match(text);
        if (m.hasMatch())
            names << m.captured(1);
    }
    return names;
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
int linesWith(const QuvTest::LogCapture &log, const QString &text)
{
    int n = 0;
    for (const QString &line : log.lines())
        n += line.contains(text) ? 1 : 0;
    return n;
}

// Makes the shard id differ for each engine row of notifications(): the first row that gets that
// far uses msgshard0, the next msgshard1. Just the uniqueness of the number matters, so relaxed
// ordering is enough.
QAtomicInt s_shardRun;

// Holds the global pool to `threads` until the returned guard goes.
auto limitPool(int threads)
{
    // The caller must keep the returned guard in a variable; a discarded one would put the old
    // limit back at once. As a failing QVERIFY or QCOMPARE returns from the test function, the
    // guard also restores the limit when the test fails, and later tests see the pool as before.
    QThreadPool *pool = QThreadPool::globalInstance();
    const int before = pool->maxThreadCount();
    pool->setMaxThreadCount(threads);
    return qScopeGuard([pool, before] { pool->setMaxThreadCount(before); });
}

} // namespace

// Each test builds its own processor on a fresh temporary folder, so numbering of mail names
// starts anew and no files carry over. The results are read from outside: from the mail files
// below "mail", from the captured log, and in notifications() from the shard database. Most tests
// configure no shard, and then use the refusal logged for an action as proof that the action was
// handed over.
class tst_Composition : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Supplies the "engine" column, so notifications() runs once for each row added here.
    void notifications_data() { QuvTest::addEngineRows(); }
    void notifications();
    void actionWithoutShard();
    void actionsStayWithTheirMail();
    void failedWriteDropsActions();
    void senderAddress_data();
    void senderAddress();
    void unsafeMailIds_data();
    void unsafeMailIds();
    void joinedPriority_data();
    void joinedPriority();
    void joinedMail();
    void emptyJoinedMail();
    void actionMail();
    void actionsMail();
    void mailNamesNeverReplace();
    void inboxRun();
    void inboxOrder();
    void backlogInOrder_data();
    void backlogInOrder();
    void failedWriteAmongWritesInFlight_data();
    void failedWriteAmongWritesInFlight();
    void emptyInbox();

private:
    QTemporaryDir m_dir;
};

// Two warnings and one alert for one receiver through one account: the warnings mail comes
// first with both blocks; a receiver without messaging address gets neither mail nor action;
// each block's action is stored on the shard of its document, or the active one.
void tst_Composition::notifications()
{
    QFETCH(QString, engine);
    QuvTest::DbFixture main(engine);
    // An engine that cannot be used here skips its row instead of failing it. The check stands
    // before the shard fixture is set up, which needs the same engine.
    if (!main.skipReason().isEmpty())
        QSKIP(qPrintable(main.skipReason()));
    QuvTest::ShardFixture shards(engine, 1);
    QVERIFY2(main.isReady() && shards.isReady(), qPrintable(main.error() + shards.error()));
    ServiceLanguage language(true);
    QSqlDatabase db = main.checkConnection();
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(engine);
    // The insert below needs this table in the check database.
    QVERIFY(driver->updateTable(db, QUVServices::table(QStringLiteral("quv_global_settings")), false));
    // The row tells which plug-in serves the account. Its key is "messaging|" followed by the
    // account's name, and its value is a map written as a variant stream, not as text. Only "acct"
    // gets a row; "other" has none.
    QVERIFY(QuvTest::execNotificationSql(db, QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values (?, ?)"),
                                         {QStringLiteral("messaging|acct"),
                                          Variant::variantToByteArrayStream(QVariantMap{{QStringLiteral("__plugin_name__"), PluginName}})}));
    const QString shardId = QStringLiteral("msgshard%1").arg(s_shardRun.fetchAndAddRelaxed(1));
    // The list of shards lives in the main database and refers to the shard by its url. The
    // documents and the actions themselves are in the shard database, which is opened separately
    // below for the checks.
    QVERIFY(QuvTest::listNotificationShard(db, shardId, shards.at(0).url()));
    QSqlDatabase shard = shards.at(0).checkConnection();
    // doc-2 is in no shard's documents: its action goes to the active shard.
    QVERIFY(QuvTest::prepareNotificationShard(shard, QStringLiteral("doc-1")));

    QTemporaryDir dir;
    MessagingSender sender;
    sender.setDatabase(db);
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    processor.setMessagingSender(&sender);
    // The scoped pointer owns the driver; the processor is handed a QPointer, which does not own
    // it. The driver goes before the processor at the end of the test, as it is declared later,
    // and a QPointer to it then turns null instead of dangling.
    QScopedPointer<DatabaseDriver> layerDriver(DatabaseDriverFactory::createDriver(engine));
    processor.setDatabase(db, QPointer<DatabaseDriver>(layerDriver.data()));

    // Has no messaging addresses, though the first warning names u2. All that may come of it is
    // the "email address not set" line in the log.
    const MessengerUserInfo bo = user(QStringLiteral("r2"), QStringLiteral("u2"), QStringLiteral("Bo"), QString(),
                                      QStringLiteral("bo@corp.example"));
    // The two blocks cover both ways a subject is chosen for a German reader: "Rok" has a German
    // translation and appears as "Frist", "Drugo" has none and appears as it is.
    CNotificationList warnings;
    warnings << notification(QStringLiteral("doc-1"), {QStringLiteral("u1"), QStringLiteral("u2")}, QStringLiteral("Rok"),
                             QStringLiteral("<i>prvi</i>"), translations(QStringLiteral("de"), QStringLiteral("Frist")))
             << notification(QStringLiteral("doc-2"), {QStringLiteral("u1")}, QStringLiteral("Drugo"), QStringLiteral("drugi"));
    // Uses doc-1 again, so this action shares document, sender, receiver and account with the
    // first warning's. Only the subject and body can show that the two were not mixed up.
    CNotificationList alerts;
    alerts << notification(QStringLiteral("doc-1"), {QStringLiteral("u1")}, QStringLiteral("Alarm"), QStringLiteral("a"));
    const CPluginCommand c = command(QStringLiteral("sendNotificationMessages"),
                                     {{QStringLiteral("sender"), QVariant::fromValue(user(QString(), QStringLiteral("boss"),
                                                                                          QStringLiteral("Boss"), QString(),
                                                                                          QStringLiteral("boss@corp.example")))},
                                      {QStringLiteral("internalConnectionId"), QStringLiteral("conn-7")},
                                      {QStringLiteral("warnings"), QVariant::fromValue(warnings)},
                                      {QStringLiteral("alerts"), QVariant::fromValue(alerts)}});
    QuvTest::LogCapture log;
    processor.sendNotificationsMail(MessengerUserInfoList({ana(), bo}), c);

    // Both mails go to receiver id "r1": the warnings take the plain name and the alerts the first
    // number. The order has to come from the log, as the map of written mails is sorted by name
    // and would hide it.
    QCOMPARE(writtenNames(log), QStringList({QStringLiteral("r1.xml"), QStringLiteral("r1_1.xml")}));
    QVERIFY(log.contains(QStringLiteral("email address not set for user u2")));
    const QMap<QString, Message> written = mails(dir.filePath(QStringLiteral("mail")));
    QCOMPARE(written.size(), 2);
    const Message warning = written.value(QStringLiteral("r1.xml"));
    // The count in the first line is the number of blocks in this mail. The body of a notification
    // goes in as HTML, so the tags of "prvi" come out unescaped, and each block ends with its own
    // rule.
    QCOMPARE(warning.body(), QStringLiteral("<p>Anzahl der Warnungen: 2</p><hr/>"
                                            "<p><b>Betreff: </b>Frist</p>\n<i>prvi</i>\n<hr/>\n"
                                            "<p><b>Betreff: </b>Drugo</p>\ndrugi\n<hr/>\n"));
    QCOMPARE(warning.subject(), QStringLiteral("Warnungen - Quv Zarn"));
    QCOMPARE(warning.id(), QStringLiteral("r1"));
    QCOMPARE(warning.account(), QStringLiteral("acct"));
    QCOMPARE(warning.toAddresses().size(), 1);
    // The address of the mail plug-in, not the e-mail address of the user record.
    QCOMPARE(warning.toAddresses().first().address(), QStringLiteral("ana@mail.example"));
    QCOMPARE(warning.toAddresses().first().name(), QStringLiteral("Ana"));
    QCOMPARE(warning.fromAddress().address(), QStringLiteral("boss@corp.example"));
    // The sender record gives the address but not the name: "Boss" does not appear here.
    QCOMPARE(warning.fromAddress().name(), QStringLiteral("Quv Zarn"));
    QCOMPARE(warning.priority(), 2);
    QCOMPARE(warning.userData().toMap(), QVariantMap({{QStringLiteral("internalConnectionId"), QStringLiteral("conn-7")}}));
    const Message alert = written.value(QStringLiteral("r1_1.xml"));
    // No German text for these: the UTF-8 sources stand.
    QCOMPARE(alert.subject(), QStringLiteral("Alarmi - Quv Zarn"));
    // Translation is looked up text by text: the line with the count has no German form and stays
    // in its source language, while the caption "Betreff" in the same body is German.
    QCOMPARE(alert.body(), QStringLiteral("<p>Število alarmov: 1</p><hr/><p><b>Betreff: </b>Alarm</p>\na\n<hr/>\n"));

    // Three blocks for u1 make three actions: two warnings and one alert. There is one shard, so
    // the action filed by its document and the one that falls to the active shard end up in the
    // same database and are read back together.
    const QList<QVariantMap> stored = QuvTest::storedNotificationActions(shard);
    QCOMPARE(stored.size(), 3);
    QStringList docs;
    QStringList texts;
    for (const QVariantMap &action : stored) {
        docs << action.value(QStringLiteral("docid")).toString();
        QCOMPARE(action.value(QStringLiteral("type")).toInt(), 66);
        QCOMPARE(action.value(QStringLiteral("userid")).toString(), QStringLiteral("u1"));
        QCOMPARE(action.value(QStringLiteral("username")).toString(), QStringLiteral("Ana"));
        QCOMPARE(action.value(QStringLiteral("sourcename")).toString(), QStringLiteral("Invoices"));
        QCOMPARE(action.value(QStringLiteral("sourceid")).toString(), QStringLiteral("17"));
        const QVariantMap details = action.value(QStringLiteral("details")).toMap();
        // Captions in the service's language: only FROM has a translation there.
        QCOMPARE(details.keys(), QStringList({QStringLiteral("ACCOUNT"), QStringLiteral("BODY"), QStringLiteral("SUBJECT"),
                                              QStringLiteral("Sender"), QStringLiteral("TO")}));
        QVERIFY(details.value(QStringLiteral("Sender")).toByteArray().contains("boss@corp.example"));
        QVERIFY(details.value(QStringLiteral("Sender")).toByteArray().contains("\"from\""));
        // The action records the receiver's e-mail address from the user record, whereas the mail
        // itself went to the plug-in's address.
        QVERIFY(details.value(QStringLiteral("TO")).toByteArray().contains("ana@corp.example"));
        QVERIFY(details.value(QStringLiteral("ACCOUNT")).toByteArray().contains("acct"));
        // Each action keeps its own block's texts, though it shares sender, receiver and account.
        const QVariantMap subject = JSon::read(details.value(QStringLiteral("SUBJECT")).toByteArray()).toMap();
        const QVariantMap body = JSon::read(details.value(QStringLiteral("BODY")).toByteArray()).toMap();
        // Subject and body are JSON documents whose text is the "value" of the first entry in
        // "values". Joined with the document id they form one line per action, for example "doc-1
        // Frist <i>prvi</i>", so a text stored with the wrong block changes a line.
        texts << action.value(QStringLiteral("docid")).toString() + QLatin1Char(' ')
                     + subject.value(QStringLiteral("values")).toList().value(0).toMap().value(QStringLiteral("value")).toString()
                     + QLatin1Char(' ')
                     + body.value(QStringLiteral("values")).toList().value(0).toMap().value(QStringLiteral("value")).toString();
    }
    // Sorted before comparing, because the order in which the actions are read back is not what is
    // checked.
    docs.sort();
    QCOMPARE(docs, QStringList({QStringLiteral("doc-1"), QStringLiteral("doc-1"), QStringLiteral("doc-2")}));
    texts.sort();
    QCOMPARE(texts, QStringList({QStringLiteral("doc-1 Alarm a"), QStringLiteral("doc-1 Frist <i>prvi</i>"),
                                 QStringLiteral("doc-2 Drugo drugi")}));
    QCOMPARE(linesWith(log, QStringLiteral("not recorded")), 0);
}

// Without a shard the session refuses the action; the warning names document and receiver,
// and the mail stays written.
void tst_Composition::actionWithoutShard()
{
    QTemporaryDir dir;
    // No database and no shard are set. The mail needs nothing but the folder, so it can be
    // written while its action has nowhere to go.
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    CNotificationList notices;
    notices << notification(QStringLiteral("doc-9"), {QStringLiteral("u1")}, QStringLiteral("S"), QStringLiteral("B"));
    QuvTest::LogCapture log;
    processor.sendNotificationsMail(MessengerUserInfoList({ana()}),
                                    command(QStringLiteral("sendNotificationMessages"), {{QStringLiteral("notify"), QVariant::fromValue(notices)}}));
    QCOMPARE(mails(dir.filePath(QStringLiteral("mail"))).size(), 1);
    QVERIFY(log.contains(QStringLiteral("notification of document doc-9 to user u1 not recorded: no shard is configured")));
}

// Each mail hands over the actions of its own blocks, also when receiver and account ids could
// be read as one another's ("a|b" with "c" against "a" with "b|c").
void tst_Composition::actionsStayWithTheirMail()
{
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    // Both receivers share one address, so it cannot help to tell their mails apart.
    const QVariantMap address{{PluginName, QStringLiteral("x@mail.example")}};
    // Joined with a bar, both pairs read "a|b|c": user "a|b" with account "c", and user "a" with
    // account "b|c". A lookup by such a joined key would take the two mails for one.
    const MessengerUserInfo pipe = user(QStringLiteral("rp"), QStringLiteral("a|b"), QStringLiteral("P"), QString(),
                                        QStringLiteral("p@corp.example"), address);
    const MessengerUserInfo plain = user(QStringLiteral("ra"), QStringLiteral("a"), QStringLiteral("A"), QString(),
                                         QStringLiteral("a@corp.example"), address);
    CNotification first = notification(QStringLiteral("doc-1"), {QStringLiteral("a|b")}, QStringLiteral("S"), QStringLiteral("B"));
    first.setMessageAccounts({QStringLiteral("c")});
    CNotification second = notification(QStringLiteral("doc-2"), {QStringLiteral("a")}, QStringLiteral("S"), QStringLiteral("B"));
    second.setMessageAccounts({QStringLiteral("b|c")});
    QuvTest::LogCapture log;
    processor.sendNotificationsMail(MessengerUserInfoList({pipe, plain}),
                                    command(QStringLiteral("sendNotificationMessages"),
                                            {{QStringLiteral("notify"), QVariant::fromValue(CNotificationList(QList<CNotification>{first, second}))}}));
    QCOMPARE(mails(dir.filePath(QStringLiteral("mail"))).size(), 2);
    // With no shard, each action handed over logs one refusal. Two mails with one block each must
    // give two lines in all, and one for each right pairing of document and user; an action handed
    // over twice or with the wrong mail would change these counts.
    QCOMPARE(linesWith(log, QStringLiteral("not recorded")), 2);
    QCOMPARE(linesWith(log, QStringLiteral("document doc-2 to user a not recorded")), 1);
    QCOMPARE(linesWith(log, QStringLiteral("document doc-1 to user a|b not recorded")), 1);
}

// A mail that cannot be written is reported and its actions are not handed over; the next
// mail of the same call is still written.
void tst_Composition::failedWriteDropsActions()
{
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("mail")));
    QList<ServiceError::ErrorType> reports;
    // Collects the types in the order of the reports, so the check below sees both the kind of
    // failure and that it was reported once.
    QObject::connect(&processor, &MessagingProcessor::serviceMessage,
                     [&reports](ServiceError::ErrorType type, const QString &) { reports << type; });
    // Random text: the mail document may pack its body.
    QString big;
    // A UUID prints as 38 characters, so the body has 15200 of them, far above the limit of 4000
    // set below. Each carries 122 random bits, about 6100 bytes in total, so even a packed body
    // cannot get under the limit.
    for (int i = 0; i < 400; ++i)
        big += QUuid::createUuid().toString();
    CNotificationList warnings;
    warnings << notification(QStringLiteral("doc-big"), {QStringLiteral("u1")}, QStringLiteral("S"), big);
    CNotificationList alerts;
    alerts << notification(QStringLiteral("doc-small"), {QStringLiteral("u1")}, QStringLiteral("S"), QStringLiteral("B"));
    const CPluginCommand c = command(QStringLiteral("sendNotificationMessages"),
                                     {{QStringLiteral("warnings"), QVariant::fromValue(warnings)},
                                      {QStringLiteral("alerts"), QVariant::fromValue(alerts)}});
    QuvTest::LogCapture log;
    {
        // The block ends the limit before the mails are read back. Warnings are written before
        // alerts, so the mail that fails comes first and the small one after it shows that the
        // call went on.
        QuvTest::FileSizeLimit limit(4000);
        processor.sendNotificationsMail(MessengerUserInfoList({ana()}), c);
    }
    QCOMPARE(reports, QList<ServiceError::ErrorType>({ServiceError::WriteToFileFailed}));
    const QMap<QString, Message> written = mails(dir.filePath(QStringLiteral("mail")));
    QCOMPARE(written.size(), 1);
    QVERIFY(written.first().subject().startsWith(QLatin1String("Alarmi")));
    // There is no shard here, so an action that is handed over leaves a refusal naming its
    // document. No line for doc-big means that its action was never handed over; the line for
    // doc-small shows that the other mail's action was.
    QVERIFY(!log.contains(QStringLiteral("document doc-big")));
    QVERIFY(log.contains(QStringLiteral("document doc-small")));
}

// The rows fix the order of the sources: the sender record's address wins even though the setting
// is filled, and the setting serves when the record has none. The display name comes from the
// setting if that address is used and has one, and is "Quv Zarn" otherwise. "name" and "address"
// are expected values, which QTEST reads by column name.
void tst_Composition::senderAddress_data()
{
    QTest::addColumn<QString>("recordEmail");
    QTest::addColumn<QString>("processorEmail");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("address");
    QTest::newRow("sender record") << "boss@corp.example" << "Desk <desk@corp.example>" << "Quv Zarn" << "boss@corp.example";
    QTest::newRow("setting with name") << "" << "Desk <desk@corp.example>" << "Desk" << "desk@corp.example";
    QTest::newRow("setting without name") << "" << "desk@corp.example" << "Quv Zarn" << "desk@corp.example";
}

void tst_Composition::senderAddress()
{
    QFETCH(QString, recordEmail);
    QFETCH(QString, processorEmail);
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    processor.setSenderEmail(processorEmail);
    CNotificationList notices;
    notices << notification(QStringLiteral("doc-1"), {QStringLiteral("u1")}, QStringLiteral("S"), QStringLiteral("B"));
    processor.sendNotificationsMail(
        MessengerUserInfoList({ana()}),
        command(QStringLiteral("sendNotificationMessages"),
                {{QStringLiteral("sender"), QVariant::fromValue(user(QString(), QStringLiteral("boss"), QStringLiteral("Boss"), QString(), recordEmail))},
                 {QStringLiteral("notify"), QVariant::fromValue(notices)}}));
    const QMap<QString, Message> written = mails(dir.filePath(QStringLiteral("mail")));
    QCOMPARE(written.size(), 1);
    QTEST(written.first().fromAddress().name(), "name");
    QTEST(written.first().fromAddress().address(), "address");
}

// Taken as a file name, "../../x" would lead from root/messages/mail to root/x.xml, and ".hid"
// would give a hidden file. The empty id leaves no name at all, yet a mail must still be written
// for it.
void tst_Composition::unsafeMailIds_data()
{
    QTest::addColumn<QString>("id");
    QTest::newRow("parent path") << "../../x";
    QTest::newRow("dot dot") << "..";
    QTest::newRow("empty") << "";
    QTest::newRow("leading dot") << ".hid";
}

// A receiver id that is no plain name part never names a file outside the mail folder, nor a
// hidden one the chain would never list; the mail keeps it as its id.
void tst_Composition::unsafeMailIds()
{
    QFETCH(QString, id);
    QTemporaryDir dir;
    MessagingProcessor processor;
    // Two levels below the temporary folder, so that a path climbing out of "mail" still ends
    // inside it, where the checks at the end can find the file.
    processor.setMessagingFolder(dir.filePath(QStringLiteral("root/messages")));
    MessengerUserInfo receiver = ana();
    receiver.setId(id);
    // Both composers are run with the same id, as each of them names files from it. The second one
    // must also find a free name beside the first one's file.
    processor.sendActionMail(MessengerUserInfoList({receiver}), command(QStringLiteral("sendActionMessage"), {}));
    CNotificationList notices;
    notices << notification(QStringLiteral("doc-1"), {QStringLiteral("u1")}, QStringLiteral("S"), QStringLiteral("B"));
    processor.sendNotificationsMail(MessengerUserInfoList({receiver}),
                                    command(QStringLiteral("sendNotificationMessages"), {{QStringLiteral("notify"), QVariant::fromValue(notices)}}));
    const QMap<QString, Message> written = mails(dir.filePath(QStringLiteral("root/messages/mail")));
    // mails() does not list hidden files, while the count further down includes them. Both being 2
    // shows that the two mails are there and that no hidden file lies next to them.
    QCOMPARE(written.size(), 2);
    for (const Message &m : written)
        QCOMPARE(m.id(), id);
    QCOMPARE(QDir(dir.filePath(QStringLiteral("root/messages/mail"))).entryList(QDir::Files | QDir::Hidden).size(), 2);
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("root/x.xml"))));
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("x.xml"))));
}

// The expected values fit a running minimum in which a 0 so far counts as not set. For {3, 1, 2}
// it goes 3, 1, 1; for {0, 4} the 4 replaces the 0; for {4, 0} the later 0 is lower than 4 and
// stays. The position of a zero therefore matters.
void tst_Composition::joinedPriority_data()
{
    QTest::addColumn<QList<int>>("priorities");
    QTest::addColumn<int>("joined");
    QTest::newRow("lowest") << QList<int>{3, 1, 2} << 1;
    QTest::newRow("zero first") << QList<int>{0, 4} << 4;
    QTest::newRow("zero last") << QList<int>{4, 0} << 0;
}

void tst_Composition::joinedPriority()
{
    QFETCH(QList<int>, priorities);
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    QList<Message> inputs;
    for (int p : priorities) {
        Message m;
        m.setPriority(p);
        inputs << m;
    }
    // The inputs carry nothing but a priority, so they have neither addresses nor texts; a joined
    // mail is written all the same.
    processor.joinAndSendMail(inputs, QString());
    const QMap<QString, Message> written = mails(dir.filePath(QStringLiteral("mail")));
    QCOMPARE(written.size(), 1);
    QTEST(written.first().priority(), "joined");
}

// Addresses from the first mails that have them, blocks in input order, the inputs' user data
// as a list, and an id of its own for every joined mail.
void tst_Composition::joinedMail()
{
    // Gives the joined mail its readable texts, such as "Quv Zarn notification" and "Subject: ".
    // emptyJoinedMail() and actionsMail() run without it and expect the bare keys
    // NOTIFICATION_QUV_ZARN and SUBJECT_ instead.
    ServiceLanguage language(true);
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    // Has a sender but no receiver, while the second mail has both. The joined mail must take its
    // sender from the first and its receiver from the second, so each address is searched for on
    // its own.
    Message first(QStringLiteral("a@corp.example"), QString(), QStringLiteral("S1"), QStringLiteral("<b>B1</b>"), {}, QString());
    first.setUserData(QVariantMap{{QStringLiteral("msgid"), QStringLiteral("m1")}});
    Message second(QStringLiteral("other@corp.example"), QStringLiteral("b@corp.example"), QStringLiteral("S2"), QStringLiteral("B2"), {}, QString());
    second.setUserData(QVariantMap{{QStringLiteral("msgid"), QStringLiteral("m2")}});
    processor.joinAndSendMail({first, second}, QStringLiteral("conn"));
    // Joins the first mail again, alone, on the same connection. The result needs another id than
    // the mail before it, or the two would compete for one file name.
    processor.joinAndSendMail({first}, QStringLiteral("conn"));
    const QMap<QString, Message> written = mails(dir.filePath(QStringLiteral("mail")));
    QCOMPARE(written.size(), 2);
    const QRegularExpression hex(QStringLiteral("^[0-9a-f]{40}$"));
    QStringList ids;
    for (auto it = written.begin(); it != written.end(); ++it) {
        // The id consists of 40 lower-case hexadecimal digits and is also the base of the file
        // name, so the file can be found from the id and the id from the file.
        QVERIFY2(hex.match(it->id()).hasMatch(), qPrintable(it->id()));
        QCOMPARE(it.key(), it->id() + QStringLiteral(".xml"));
        ids << it->id();
    }
    QVERIFY(ids.first() != ids.last());
    // The file names say nothing about which join a mail came from, so the order of the map is no
    // help. The number of user data entries is: two for the first join, one for the second.
    const Message joined = written.first().userData().toList().size() == 2 ? written.first() : written.last();
    QCOMPARE(joined.from(), QStringLiteral("a@corp.example"));
    QCOMPARE(joined.to(), QStringLiteral("b@corp.example"));
    QCOMPARE(joined.subject(), QStringLiteral("Quv Zarn notification"));
    QCOMPARE(joined.body(), QStringLiteral("<p><b>Subject: </b>S1</p>\n<br/>\n<b>B1</b>\n<hr/>\n"
                                           "<p><b>Subject: </b>S2</p>\n<br/>\nB2\n<hr/>\n"));
    // One entry per input, in input order and unchanged, so each original mail can still be told
    // by its "msgid".
    QCOMPARE(joined.userData().toList(), QVariantList({first.userData(), second.userData()}));
}

// An empty input is no reason to write nothing: the mail comes out with empty addresses and body
// and priority 0.
void tst_Composition::emptyJoinedMail()
{
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    processor.joinAndSendMail({}, QString());
    const QMap<QString, Message> written = mails(dir.filePath(QStringLiteral("mail")));
    QCOMPARE(written.size(), 1);
    const Message joined = written.first();
    QVERIFY(joined.from().isEmpty() && joined.to().isEmpty() && joined.body().isEmpty());
    QCOMPARE(joined.priority(), 0);
    QCOMPARE(joined.subject(), QStringLiteral("NOTIFICATION_QUV_ZARN"));
    // The type is checked apart from the content, because toList() also gives an empty list for an
    // invalid variant. A reader can count on a list here whatever the number of inputs.
    QCOMPARE(joined.userData().userType(), int(QMetaType::QVariantList));
    QVERIFY(joined.userData().toList().isEmpty());
}

// One file per receiver, numbered for a shared id, texts in the receiver's language, and the
// four keys the sender reports back with.
void tst_Composition::actionMail()
{
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    // Has no language and no messaging addresses. The texts must stay untranslated, and the mail
    // is still written, since action mails go to the user's e-mail address.
    const MessengerUserInfo bo = user(QStringLiteral("r2"), QStringLiteral("u2"), QStringLiteral("Bo"), QString(),
                                      QStringLiteral("bo@corp.example"), {}, 3);
    // Another user with Ana's receiver id and without an e-mail address. It must get a file of its
    // own, r1_1.xml, instead of being dropped or replacing hers.
    const MessengerUserInfo cy = user(QStringLiteral("r1"), QStringLiteral("u3"), QStringLiteral("Cy"), QString(), QString());
    const CPluginCommand c = command(QStringLiteral("sendActionMessage"),
                                     {{QStringLiteral("senderEmail"), QStringLiteral("desk@corp.example")},
                                      {QStringLiteral("internalConnectionId"), QStringLiteral("conn")},
                                      {QStringLiteral("senderUserId"), 42},
                                      {QStringLiteral("uid"), QStringLiteral("uid-1")},
                                      {QStringLiteral("emailSubject"), QStringLiteral("Naloga")},
                                      {QStringLiteral("emailSubjectTranslations"), translations(QStringLiteral("de"), QStringLiteral("Aufgabe"))},
                                      {QStringLiteral("emailMessage"), QStringLiteral("Telo")},
                                      {QStringLiteral("emailMessageTranslations"), translations(QStringLiteral("de"), QStringLiteral("Text"))}});
    processor.sendActionMail(MessengerUserInfoList({ana(), bo, cy}), c);
    const QMap<QString, Message> written = mails(dir.filePath(QStringLiteral("mail")));
    // Names are given in the order of the receivers: Ana comes first and keeps r1.xml, Cy gets the
    // number, and Bo's id is still free.
    QCOMPARE(written.keys(), QStringList({QStringLiteral("r1.xml"), QStringLiteral("r1_1.xml"), QStringLiteral("r2.xml")}));
    const Message a = written.value(QStringLiteral("r1.xml"));
    QCOMPARE(a.subject(), QStringLiteral("Aufgabe"));
    QCOMPARE(a.body(), QStringLiteral("Text"));
    QCOMPARE(a.toAddresses().first().address(), QStringLiteral("ana@corp.example"));
    QCOMPARE(a.toAddresses().first().name(), QStringLiteral("Ana"));
    QCOMPARE(a.from(), QStringLiteral("desk@corp.example"));
    QCOMPARE(a.priority(), 2);
    const Message b = written.value(QStringLiteral("r2.xml"));
    QCOMPARE(b.subject(), QStringLiteral("Naloga"));
    QCOMPARE(b.body(), QStringLiteral("Telo"));
    // The number belongs to the file name alone; the mail's id stays the receiver id.
    QCOMPARE(written.value(QStringLiteral("r1_1.xml")).id(), QStringLiteral("r1"));
    // Three of the entries are copied from the command, with 42 still a number. "msgid" is the
    // fourth and is filled for each mail from its receiver, here "r2".
    QCOMPARE(b.userData().toMap(), QVariantMap({{QStringLiteral("internalConnectionId"), QStringLiteral("conn")},
                                                {QStringLiteral("senderUserId"), 42},
                                                {QStringLiteral("uid"), QStringLiteral("uid-1")},
                                                {QStringLiteral("msgid"), QStringLiteral("r2")}}));
}

// Numbered names go on from the last one given out, yet a name taken by another hand (a file, a
// dangling link) is never replaced; a free plain name is taken again.
void tst_Composition::mailNamesNeverReplace()
{
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    const QDir mail(dir.filePath(QStringLiteral("mail")));
    QVERIFY(mail.mkpath(QStringLiteral(".")));
    // The target does not exist, so a plain exists() test follows the link and reports the name as
    // free. Opening that name for writing could then create the file the link points to.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), mail.filePath(QStringLiteral("r1_2.xml"))));
    const CPluginCommand c = command(QStringLiteral("sendActionMessage"), {});
    // Two mails for one id take r1.xml and r1_1.xml, so the next number to try is 2, which the
    // link holds.
    processor.sendActionMail(MessengerUserInfoList({ana(), ana()}), c);
    QFile other(mail.filePath(QStringLiteral("r1_3.xml")));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.write("another writer");
    other.close();
    // The plain name is in use, 2 is the link and 3 is the file just made by hand, so this mail
    // has to become r1_4.xml.
    processor.sendActionMail(MessengerUserInfoList({ana()}), c);
    QVERIFY(QFile::remove(mail.filePath(QStringLiteral("r1.xml"))));
    // With r1.xml removed, the plain name is tried again before any number, and no r1_5.xml
    // appears.
    processor.sendActionMail(MessengerUserInfoList({ana()}), c);
    // QDir::System is needed for the dangling link to be listed; QDir::Files alone leaves it out.
    QCOMPARE(mail.entryList(QDir::Files | QDir::System, QDir::Name),
             QStringList({QStringLiteral("r1.xml"), QStringLiteral("r1_1.xml"), QStringLiteral("r1_2.xml"),
                          QStringLiteral("r1_3.xml"), QStringLiteral("r1_4.xml")}));
    QCOMPARE(QFileInfo(mail.filePath(QStringLiteral("r1_2.xml"))).symLinkTarget(), dir.filePath(QStringLiteral("gone")));
    // The 14 bytes of "another writer" are all still there, so the file was neither replaced nor
    // written to.
    QCOMPARE(other.size(), qint64(14));
}

// One joined mail per user of the mail index: entries in text order of their keys, an index
// beyond the messages gives an empty block, and a user without entries an empty joined mail.
void tst_Composition::actionsMail()
{
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    QVariantList messages;
    // Eleven messages, numbered 0 to 10, so that there is an index with two digits. Just the
    // subject has a German text: message 10 reads "D10" with the body "B10" for Ana.
    for (int k = 0; k <= 10; ++k) {
        messages << QVariantMap{{QStringLiteral("receivers"), QVariant::fromValue(MessengerUserInfoList({ana()}))},
                                {QStringLiteral("emailSubject"), QStringLiteral("S%1").arg(k)},
                                {QStringLiteral("emailSubjectTranslations"), translations(QStringLiteral("de"), QStringLiteral("D%1").arg(k))},
                                {QStringLiteral("emailMessage"), QStringLiteral("B%1").arg(k)}};
    }
    // Per user, the keys are positions in the message list written as text. Text order puts "10"
    // before "2", so the block of message 10 must come first for u1. The list ends at 10, so "99"
    // points past it.
    const QVariantMap index{{QStringLiteral("u1"), QVariantMap{{QStringLiteral("2"), 0}, {QStringLiteral("10"), 0}}},
                            {QStringLiteral("u2"), QVariantMap{{QStringLiteral("99"), 0}}},
                            {QStringLiteral("u3"), QVariantMap()}};
    const CPluginCommand c = command(QStringLiteral("sendActionMessages"),
                                     {{QStringLiteral("messages"), messages},
                                      {QStringLiteral("senderUserId"), QStringLiteral("7")},
                                      {QStringLiteral("uid"), QStringLiteral("uid-2")},
                                      {QStringLiteral("internalConnectionId"), QStringLiteral("conn")}});
    QuvTest::LogCapture log;
    processor.sendActionsMail(index, c);
    QCOMPARE(linesWith(log, QStringLiteral("joinAndSendMail(): begin")), 3);
    QMap<int, Message> byCount;
    // Joined mails have file names that do not tell the user, so each gets a number from its
    // content: the count of user data entries, plus 10 if the text of message 10 is in it. That
    // gives 0 for u3, 1 for u2 and 2 + 10 = 12 for u1. Two mails with the same number would
    // overwrite each other and show up in the key check.
    for (const Message &m : mails(dir.filePath(QStringLiteral("mail"))))
        byCount.insert(m.userData().toList().size() + (m.body().contains(QLatin1String("D10")) ? 10 : 0), m);
    QCOMPARE(byCount.keys(), QList<int>({0, 1, 12}));
    QCOMPARE(byCount.value(12).body(), QStringLiteral("<p><b>SUBJECT_</b>D10</p>\n<br/>\nB10\n<hr/>\n"
                                                      "<p><b>SUBJECT_</b>D2</p>\n<br/>\nB2\n<hr/>\n"));
    QCOMPARE(byCount.value(12).to(), QStringLiteral("Ana <ana@corp.example>"));
    // The block for index 99 keeps its frame, with an empty subject and an empty body, and still
    // counts as one entry in the user data.
    QCOMPARE(byCount.value(1).body(), QStringLiteral("<p><b>SUBJECT_</b></p>\n<br/>\n\n<hr/>\n"));
    for (const Message &m : byCount) {
        for (const QVariant &data : m.userData().toList()) {
            // Holds for the empty block too: it carries the same four keys as a block made from a
            // message, so the sender can report back on it in the same way.
            QCOMPARE(data.toMap().keys(), QStringList({QStringLiteral("internalConnectionId"), QStringLiteral("msgid"),
                                                       QStringLiteral("senderUserId"), QStringLiteral("uid")}));
            QCOMPARE(data.toMap().value(QStringLiteral("senderUserId")), QVariant(QStringLiteral("7")));
        }
    }
}

// Newest first; a name that differs in letter case and a file that is no command end in
// "error", known commands (also without receivers) in "backup"; the chain is started.
void tst_Composition::inboxRun()
{
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    const QString inbox = dir.filePath(QStringLiteral("inbox"));
    QVERIFY(QDir().mkpath(inbox));
    // Writes a command and dates it `age` seconds back, which decides its place in the run. The
    // file is opened for reading and writing, because setFileTime() needs an open file and opening
    // it for writing alone would empty it.
    const auto store = [&inbox](const QString &name, const CPluginCommand &c, int age) {
        const QString path = inbox + QLatin1Char('/') + name;
        QVERIFY(c.serializeToFile(path));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-age), QFileDevice::FileModificationTime));
    };
    store(QStringLiteral("old.xml"), command(QStringLiteral("sendActionMessage"),
                                             {{QStringLiteral("receivers"), QVariant::fromValue(MessengerUserInfoList({ana()}))}}), 20);
    store(QStringLiteral("new.xml"), command(QStringLiteral("sendNotificationMessages"), {}), 10);
    // Differs from a known command by its first letter alone, so it shows that names are compared
    // with letter case.
    store(QStringLiteral("case.xml"), command(QStringLiteral("SendActionMessage"), {}), 5);
    QFile junk(inbox + QStringLiteral("/junk.xml"));
    // Keeps the time of its creation, so it is the newest file and is taken first. The three
    // commands after it show that an unreadable file does not end the run.
    QVERIFY(junk.open(QIODevice::WriteOnly));
    junk.write("no command");
    junk.close();

    QuvTest::LogCapture log;
    processor.sendInboxMessages();
    QCOMPARE(QDir(inbox + QStringLiteral("/backup")).entryList(QDir::Files, QDir::Name), QStringList({QStringLiteral("new.xml"), QStringLiteral("old.xml")}));
    QCOMPARE(QDir(inbox + QStringLiteral("/error")).entryList(QDir::Files, QDir::Name), QStringList({QStringLiteral("case.xml"), QStringLiteral("junk.xml")}));
    // "temp" holds a file just while it is worked on; after the run each one has moved on to
    // "backup" or "error".
    QVERIFY(QDir(inbox + QStringLiteral("/temp")).entryList(QDir::Files).isEmpty());
    QVERIFY(log.contains(QStringLiteral("sendInboxMessages(): unknown command SendActionMessage")));
    QVERIFY(log.contains(QStringLiteral("sendInboxMessages(): read from file failed!!")));
    const QString all = log.all();
    // The command dated 10 seconds back is handled before the one dated 20 seconds back. The last
    // check places the start of the mail chain after the final command, so mails written by this
    // run can be sent by it.
    QVERIFY(all.indexOf(QLatin1String("command sendNotificationMessages")) < all.indexOf(QLatin1String("command sendActionMessage")));
    QVERIFY(all.indexOf(QLatin1String("sendActionMail(): file name")) > 0);
    QVERIFY(all.indexOf(QLatin1String("sendQueuedMail(): begin")) > all.indexOf(QLatin1String("command sendActionMessage")));
}

// Newest first; files of the same time by name, letter case counting.
void tst_Composition::inboxOrder()
{
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    const QString inbox = dir.filePath(QStringLiteral("inbox"));
    QVERIFY(QDir().mkpath(inbox));
    const QDateTime same = QDateTime::currentDateTime().addSecs(-60);
    // Created in an order that matches neither time nor name, so the expected sequence cannot come
    // from the order of creation. Three files share one time, with one 30 seconds older and one 30
    // seconds newer.
    const QList<QPair<QString, QDateTime>> files{{"b.xml", same}, {"old.xml", same.addSecs(-30)}, {"a.xml", same},
                                                 {"new.xml", same.addSecs(30)}, {"C.xml", same}};
    for (const auto &file : files) {
        const QString path = inbox + QLatin1Char('/') + file.first;
        QVERIFY(command(QStringLiteral("sendNotificationMessages"), {}).serializeToFile(path));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(file.second, QFileDevice::FileModificationTime));
    }
    QuvTest::LogCapture log;
    processor.sendInboxMessages();
    QStringList order;
    const QString next = QStringLiteral("sendInboxMessages(): next ");
    for (const QString &line : log.lines()) {
        // The file name is whatever follows the marker on the line.
        if (line.contains(next))
            order << line.mid(line.indexOf(next) + next.size());
    }
    // Among the files of equal time "C.xml" comes before "a.xml", because upper-case letters have
    // lower character codes; a comparison without case would put it last of the three.
    QCOMPARE(order, (QStringList{"new.xml", "C.xml", "a.xml", "b.xml", "old.xml"}));
}

// Each folder is run with one pool thread and with four, against the same expectations: the number
// of threads must not show in names, order or log.
void tst_Composition::backlogInOrder_data()
{
    QTest::addColumn<bool>("queue");
    QTest::addColumn<int>("threads");
    QTest::newRow("inbox, one pool thread") << false << 1;
    QTest::newRow("inbox, four pool threads") << false << 4;
    QTest::newRow("queue, one pool thread") << true << 1;
    QTest::newRow("queue, four pool threads") << true << 4;
}

// A backlog several times the files read ahead, with a file that is no command, an unknown
// command, a name taken in "temp" and one taken in "backup" on the way: every file ends where
// it did when one file was done after the other, the mails come in the listing order, and what
// each file's work logged stays between the lines of the file before and the file after.
void tst_Composition::backlogInOrder()
{
    QFETCH(bool, queue);
    QFETCH(int, threads);
    const auto restore = limitPool(threads);

    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    const QDir folder(dir.filePath(queue ? QStringLiteral("queue") : QStringLiteral("inbox")));
    // Both subfolders exist before the run, so the files that get in the way can be placed in
    // them.
    QVERIFY(QDir().mkpath(folder.filePath(QStringLiteral("temp"))));
    QVERIFY(QDir().mkpath(folder.filePath(QStringLiteral("backup"))));
    const int count = 150;
    // One bad file lies near the start of the backlog and the other near its end, so there are
    // good files before and after each of them.
    const int junk = 13;
    const int unknown = 137;
    const QDateTime newest = QDateTime::currentDateTime().addSecs(-100);
    // Padded to three digits, so that text order equals number order: 7 becomes c007.xml and sorts
    // before c010.xml.
    const auto nameOf = [](int i) { return QStringLiteral("c%1.xml").arg(i, 3, 10, QLatin1Char('0')); };
    QStringList mailNames;
    for (int i = 0; i < count; ++i) {
        const QString path = folder.filePath(nameOf(i));
        if (i == junk) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("no command");
        } else {
            const QString id = QStringLiteral("m%1").arg(i, 3, 10, QLatin1Char('0'));
            // Spreads the files over three users, u0 to u2, which gives the queue run three
            // digests to build.
            const MessengerUserInfo u = user(id, QStringLiteral("u%1").arg(i % 3), QStringLiteral("Ana"), QString(),
                                             QStringLiteral("ana@corp.example"));
            const QString name = i == unknown ? QStringLiteral("sendSomethingElse") : QStringLiteral("sendActionMessage");
            // The subject is the file's own name. It reaches the mail text, so a digest shows
            // which files went into it and in what order.
            QVERIFY(command(name, {{QStringLiteral("receivers"), QVariant::fromValue(MessengerUserInfoList({u}))},
                                   {QStringLiteral("emailSubject"), nameOf(i)}})
                        .serializeToFile(path));
            if (i != unknown)
                mailNames << id + QStringLiteral(".xml");
        }
        // The inbox takes the newest first: the listing order is c000 to c149 in both folders.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(newest.addSecs(-i), QFileDevice::FileModificationTime));
    }
    const auto writeText = [](const QString &path, const QByteArray &text) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    // Both names are needed by files of this run: c005.xml on its way into "temp" and c020.xml on
    // its way into "backup". The texts differ from any command, so the old files can be recognised
    // afterwards.
    writeText(folder.filePath(QStringLiteral("temp/c005.xml")), "left over");
    writeText(folder.filePath(QStringLiteral("backup/c020.xml")), "done before");

    QuvTest::LogCapture log;
    if (queue)
        processor.sendQueuedMessages();
    else
        processor.sendInboxMessages();

    QCOMPARE(QDir(folder.filePath(QStringLiteral("error"))).entryList(QDir::Files, QDir::Name),
             QStringList({nameOf(junk), nameOf(unknown)}));
    QStringList backedUp;
    for (int i = 0; i < count; ++i) {
        if (i != junk && i != unknown)
            backedUp << nameOf(i);
    }
    // The numbered name sorts directly behind the plain one, since '.' comes before '_', and ahead
    // of c021.xml.
    backedUp.insert(backedUp.indexOf(nameOf(20)) + 1, QStringLiteral("c020_1.xml"));
    QCOMPARE(QDir(folder.filePath(QStringLiteral("backup"))).entryList(QDir::Files, QDir::Name), backedUp);
    // The file that was there first is the one that gets the number, and the run's own file uses
    // the plain name. The left-over text stays in "temp" as c005_1.xml because it is not part of
    // this run.
    QCOMPARE(QDir(folder.filePath(QStringLiteral("temp"))).entryList(QDir::Files), QStringList({QStringLiteral("c005_1.xml")}));
    const auto textOf = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    QCOMPARE(textOf(folder.filePath(QStringLiteral("temp/c005_1.xml"))), QByteArray("left over"));
    QCOMPARE(textOf(folder.filePath(QStringLiteral("backup/c020_1.xml"))), QByteArray("done before"));

    // The chain at the run's end has taken some of the mails on already.
    QMap<QString, Message> written;
    // A mail may be in any of these folders by now, depending on how far the chain got, so the
    // contents of all four are put together.
    for (const char *sub : {"mail", "mail/temp", "mail/error", "mail/backup"})
        written.insert(mails(dir.filePath(QLatin1String(sub))));
    if (queue) {
        // One digest per user, its mails in the listing order.
        QCOMPARE(written.size(), 3);
        for (const Message &digest : written) {
            int at = -1;
            int found = 0;
            for (int i = 0; i < count; ++i) {
                // Looks up each file name in the digest. A name that is absent belongs to another
                // user or to a bad file and is passed over; those that are found must come at
                // growing positions.
                const int next = digest.body().indexOf(nameOf(i));
                if (next < 0)
                    continue;
                QVERIFY2(next > at, qPrintable(nameOf(i)));
                at = next;
                ++found;
            }
            // 150 files over three users make 50 each. File 13 belongs to u1 and file 137 to u2,
            // so those two digests have 49 entries, and 150 / 3 - 1 = 49 is the lowest count
            // allowed.
            QVERIFY(found >= count / 3 - 1);
        }
    } else {
        QCOMPARE(writtenNames(log), mailNames);
        QCOMPARE(written.keys(), mailNames);
    }

    // The first line of each file is its move into "temp"; the lines of one file's work come
    // before the next file's.
    const QStringList lines = log.lines();
    QVector<int> firstLine;
    for (int i = 0; i < count; ++i) {
        const QString moveLine = QStringLiteral("move(): ") + QDir::toNativeSeparators(folder.filePath(nameOf(i))) + QStringLiteral("-->");
        int at = -1;
        for (int l = 0; l < lines.size() && at < 0; ++l)
            at = lines.at(l).contains(moveLine) ? l : -1;
        QVERIFY2(at >= 0, qPrintable(nameOf(i)));
        // Strictly growing line numbers show that the moves happen in listing order. They also
        // make the ranges used by between() non-empty and keep them from overlapping.
        if (!firstLine.isEmpty())
            QVERIFY2(at > firstLine.last(), qPrintable(nameOf(i)));
        firstLine << at;
    }
    // Searches the lines from the move of file i up to the move of file i + 1. It needs a file
    // after i, so it cannot be used for the last one.
    const auto between = [&lines, &firstLine](const QString &text, int i) {
        for (int l = firstLine.at(i); l < firstLine.at(i + 1); ++l) {
            if (lines.at(l).contains(text))
                return true;
        }
        return false;
    };
    // The path in the message lies in "temp": a file is moved there first and parsed afterwards.
    QVERIFY(between(QStringLiteral("not a well-formed document ") + folder.filePath(QStringLiteral("temp/c013.xml")), junk));
    QVERIFY(between(queue ? QStringLiteral("sendQueuedMessages(): read from file failed!!")
                          : QStringLiteral("sendInboxMessages(): read from file failed!!"), junk));
    QVERIFY(between(queue ? QStringLiteral("sendQueuedMessages(): command unsupported")
                          : QStringLiteral("sendInboxMessages(): unknown command sendSomethingElse"), unknown));
    // File 26 is an ordinary command in the middle of the backlog. Its mail must be logged within
    // its own range even when neighbouring files are already being read.
    if (!queue)
        QVERIFY(between(QStringLiteral("sendActionMail(): file name ") + QDir::toNativeSeparators(dir.filePath(QStringLiteral("mail/m026.xml"))), 26));
}

// With one pool thread the writes follow each other, with four they can overlap; what is logged
// and written must be the same.
void tst_Composition::failedWriteAmongWritesInFlight_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("one pool thread") << 1;
    QTest::newRow("four pool threads") << 4;
}

// The inbox run writes its mails on the pool while it composes the next ones: a mail that cannot
// be written in the middle of them is reported and loses only its own actions, and what every
// other mail hands over, logs and is named comes as when one mail was written after the other.
void tst_Composition::failedWriteAmongWritesInFlight()
{
    QFETCH(int, threads);
    const auto restore = limitPool(threads);

    // In the build tree: the run writes on the pool only where a sync waits for a disk, and the
    // temporary folder may be in memory.
    QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/composition-XXXXXX"));
    QVERIFY(dir.isValid());
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    const QDir inbox(dir.filePath(QStringLiteral("inbox")));
    const QDir mailDir(dir.filePath(QStringLiteral("mail")));
    QVERIFY(inbox.mkpath(QStringLiteral(".")));
    QVERIFY(mailDir.mkpath(QStringLiteral(".")));
    const int count = 40;
    // Lies in the middle of the 40 commands, so mails before and after the failing one can be on
    // their way at the same time.
    const int failing = 17;
    // Random text: the mail document may pack its body.
    QString big;
    for (int i = 0; i < 400; ++i)
        big += QUuid::createUuid().toString();
    const QDateTime newest = QDateTime::currentDateTime().addSecs(-100);
    MessengerUserInfoList receivers;
    for (int r = 0; r < 3; ++r)
        receivers << user(QStringLiteral("r%1").arg(r), QStringLiteral("u%1").arg(r), QStringLiteral("User"), QString(),
                          QStringLiteral("u%1@corp.example").arg(r), {{PluginName, QStringLiteral("u%1@mail.example").arg(r)}});
    for (int i = 0; i < count; ++i) {
        CNotificationList warnings;
        warnings << notification(QStringLiteral("doc-%1").arg(i), {QStringLiteral("u0"), QStringLiteral("u1"), QStringLiteral("u2")},
                                 QStringLiteral("S"), QStringLiteral("Document %1").arg(i));
        // The extra block is for u1 alone, so of the three mails of this command just r1_17.xml
        // grows past the size limit. The mails for u0 and u2 must be written as usual.
        if (i == failing)
            warnings << notification(QStringLiteral("doc-big"), {QStringLiteral("u1")}, QStringLiteral("S"), big);
        const QString path = inbox.filePath(QStringLiteral("c%1.xml").arg(i, 2, 10, QLatin1Char('0')));
        QVERIFY(command(QStringLiteral("sendNotificationMessages"),
                        {{QStringLiteral("receivers"), QVariant::fromValue(receivers)}, {QStringLiteral("warnings"), QVariant::fromValue(warnings)}})
                    .serializeToFile(path));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(newest.addSecs(-i), QFileDevice::FileModificationTime));
    }
    // Turns the report into a log line, so its place among the other lines can be compared, not
    // just the fact that it came.
    QObject::connect(&processor, &MessagingProcessor::serviceMessage, [](ServiceError::ErrorType type, const QString &) {
        qWarning("reported %d", int(type));
    });

    // What one mail after the other gives: each mail's name, then its write's failure and the
    // report; once the run is committed, the actions of the written mails in their order
    // (refused here: the processor has no shard). A failed mail takes its actions with it.
    QStringList expected;
    QStringList actions;
    QStringList names;
    for (int i = 0; i < count; ++i) {
        for (int r = 0; r < 3; ++r) {
            // Each receiver gets one mail per command, so the number equals the command's index:
            // plain names for command 0, r1_17.xml for command 17. The failed mail uses up its
            // number, and the next one for r1 is r1_18.xml.
            const QString name = i == 0 ? QStringLiteral("r%1.xml").arg(r) : QStringLiteral("r%1_%2.xml").arg(r).arg(i);
            expected << QStringLiteral("file ") + name;
            if (i == failing && r == 1) {
                expected << QStringLiteral("cannot write") << QStringLiteral("reported %1").arg(int(ServiceError::WriteToFileFailed));
                // Skips the name and the action, but the mail's "file" line stays expected, since
                // the name is logged before the write turns out to fail. The ordinary block for
                // doc-17 to u1 is lost together with doc-big.
                continue;
            }
            names << name;
            actions << QStringLiteral("action doc-%1 u%2").arg(i).arg(r);
        }
    }
    // All actions follow after the last mail line, not after each mail.
    expected << actions;

    QuvTest::LogCapture log;
    {
        // The limit covers the whole run, including the small files it writes, which stay below
        // 4000.
        QuvTest::FileSizeLimit limit(4000);
        processor.sendInboxMessages();
    }
    static const QRegularExpression fileLine(QStringLiteral("sendNotificationsMail\\(\\): file name .*/([^/]+)$"));
    static const QRegularExpression actionLine(QStringLiteral("notification of document (\\S+) to user (\\S+) not recorded"));
    QStringList seen;
    // Reduces the log to the four kinds of lines that are expected and drops the rest. The write
    // failure counts only if it names r1_17.xml, so a failure of another mail would leave the
    // sequence one entry short.
    for (const QString &line : log.lines()) {
        QRegularExpressionMatch m = fileLine.match(line);
        if (m.hasMatch()) {
            seen << QStringLiteral("file ") + m.captured(1);
        } else if ((m = actionLine.match(line)).hasMatch()) {
            seen << QStringLiteral("action %1 %2").arg(m.captured(1), m.captured(2));
        } else if (line.contains(QLatin1String("fileWriteAll: cannot write")) && line.contains(QLatin1String("r1_17.xml"))) {
            seen << QStringLiteral("cannot write");
        } else if (line.contains(QLatin1String("reported "))) {
            seen << line.mid(line.indexOf(QLatin1String("reported ")));
        }
    }
    // One comparison covers content and order: 120 mail names with the failure and its report
    // right behind the 53rd (17 × 3 + 2), then the 119 actions of the written mails.
    QCOMPARE(seen, expected);

    QMap<QString, Message> written;
    for (const char *sub : {"mail", "mail/temp", "mail/error", "mail/backup"})
        written.insert(mails(dir.filePath(QLatin1String(sub))));
    // `names` is in the order of writing and the keys are in text order, where r0_10.xml comes
    // before r0_2.xml, so a sorted copy is compared.
    QCOMPARE(written.keys(), [&names] { QStringList n = names; n.sort(); return n; }());
    for (auto it = written.cbegin(); it != written.cend(); ++it) {
        // Gets the command's index back from the file name: "r1_17.xml" gives "17.xml" and then
        // 17. A name without an underscore belongs to command 0.
        const int i = it.key().contains(QLatin1Char('_')) ? it.key().section(QLatin1Char('_'), 1).section(QLatin1Char('.'), 0, 0).toInt() : 0;
        // The line break after the number matters: without it "Document 1" would also be found in
        // the mail of command 10.
        QVERIFY2(it.value().body().contains(QStringLiteral("Document %1\n").arg(i)), qPrintable(it.key()));
        QCOMPARE(it.value().id(), it.key().left(2));
    }
    // Counts all 40, so the command with the failed mail is in "backup" too: a mail that cannot be
    // written does not make its command an error.
    QCOMPARE(QDir(inbox.filePath(QStringLiteral("backup"))).entryList(QDir::Files).size(), count);
    QVERIFY(QDir(inbox.filePath(QStringLiteral("temp"))).entryList(QDir::Files).isEmpty());
}

// With nothing to do the run still logs its count and starts the mail chain, so mails left in
// "mail" by earlier work get their turn.
void tst_Composition::emptyInbox()
{
    QTemporaryDir dir;
    MessagingProcessor processor;
    processor.setMessagingFolder(dir.path());
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("inbox"))));
    QuvTest::LogCapture log;
    processor.sendInboxMessages();
    QVERIFY(log.contains(QStringLiteral("sendInboxMessages(): count 0")));
    QVERIFY(log.contains(QStringLiteral("sendQueuedMail(): begin")));
}

// Provides main() with a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_Composition)
#include "tst_composition.moc"
