// The inbox run over stored notification commands (three receivers, two warnings each, one
// account, a document of its own per command) into mail files, against writing the same number
// of mail documents of the same content with Message::serializeToFile in a plain loop. The run
// goes once on a processor without database (composition only: its actions are refused at once)
// and once with its SQLite shard; the difference is the time the stored actions took, set
// against CSessionBase::addAuditAction called in a plain loop on the same shard.
// usage: [QUV_BENCH_THREADS=N] bench_composition [COMMANDS [ROUNDS]]

#include "benchcompare.h"
#include "holdingplugin.h"
#include "cauditlogfielddata.h"
#include "cdocumentaction.h"
#include "cdocumentactiondetails.h"
#include "cnotificationlist.h"
#include "cplugincommand.h"
#include "csessionbase.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databasetable.h"
#include "messagingprocessor.h"
#include "messagingsender.h"
#include "messengeruserinfolist.h"
#include "ntptime.h"
#include "quvservices.h"
#include "scriptmessagingpluginlist.h"
#include "variant.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThreadPool>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// One name ties three things together: the plugin registered in main, the "__plugin_name__" of the
// stored account, and the key under which each receiver's address is filed.
const QString PluginName = QStringLiteral("mail");

void silent(QtMsgType, const QMessageLogContext &, const QString &) {}

// Values are bound by position, so their order must follow the question marks in the statement. A
// failed prepare and a failed execution both return false, without the reason.
bool exec(QSqlDatabase db, const QString &sql, const QVariantList &values = {})
{
    QSqlQuery q(db);
    if (!q.prepare(sql))
        return false;
    for (const QVariant &v : values)
        q.addBindValue(v);
    return q.exec();
}

// The number gives two different ids: receiver(1) has the id r1 and the user id u1. Notifications
// and actions name people by the u form, while the mails take the r form as their id.
MessengerUserInfo receiver(int i)
{
    MessengerUserInfo u;
    u.setId(QStringLiteral("r%1").arg(i));
    u.setUserId(QStringLiteral("u%1").arg(i));
    u.setUserName(QStringLiteral("User %1").arg(i));
    u.setEmail(QStringLiteral("u%1@corp.example").arg(i));
    u.setMessaginAddress({{PluginName, QStringLiteral("u%1@mail.example").arg(i)}});
    u.setPriority(3);
    return u;
}

// Command i refers to document doc-i, for which main inserts a row in the shard, and to the
// account acct, stored in the main database. Its uid, such as n5, also becomes its file name in
// the inbox, so uids must differ or one command would overwrite another.
CPluginCommand command(int i)
{
    CPluginCommand c;
    c.setCommand(QStringLiteral("sendNotificationMessages"));
    c.addParameter(QStringLiteral("uid"), QStringLiteral("n%1").arg(i));
    c.addParameter(QStringLiteral("internalConnectionId"), QStringLiteral("conn"));
    c.addParameter(QStringLiteral("receivers"), QVariant::fromValue(MessengerUserInfoList({receiver(0), receiver(1), receiver(2)})));
    CNotificationList warnings;
    for (int w = 0; w < 2; ++w) {
        CNotification n;
        n.setDocId(QStringLiteral("doc-%1").arg(i));
        n.setMessageAccounts({QStringLiteral("acct")});
        n.setReceivers({QStringLiteral("u0"), QStringLiteral("u1"), QStringLiteral("u2")});
        n.setMessageSubject(QStringLiteral("Document %1 is due (%2)").arg(i).arg(w));
        n.setMessageBody(QStringLiteral("<p>The document %1 waits for your signature since Monday.</p>").arg(i));
        n.setDocData({{QStringLiteral("_SOURCE_NAME"), QStringLiteral("Invoices")}, {QStringLiteral("_SOURCE_ID"), 17}});
        warnings << n;
    }
    c.addParameter(QStringLiteral("warnings"), QVariant::fromValue(warnings));
    return c;
}

// The mails the run writes for command i, as its composer builds them.
QList<Message> mailsOf(int i)
{
    QList<Message> mails;
    // One mail per receiver carries both warnings in its body, so a command yields three mails and
    // not six. These texts have to be kept in step with command(), otherwise the plain loop would
    // write documents of another size than the inbox run.
    for (int r = 0; r < 3; ++r) {
        QString body = QStringLiteral("<p>Število opozoril: 2</p><hr/>");
        for (int w = 0; w < 2; ++w)
            body += QStringLiteral("<p><b>SUBJECT_</b>Document %1 is due (%2)</p>\n<p>The document %1 waits for your"
                                   " signature since Monday.</p>\n<hr/>\n").arg(i).arg(w);
        Message m;
        m.setId(receiver(r).id());
        m.setFrom(MailAddress(QStringLiteral("Quv Zarn"), QStringLiteral("desk@corp.example")));
        m.setAccount(QStringLiteral("acct"));
        m.setTo(receiver(r).messagingAddressMap().value(PluginName).toString(), receiver(r).userName());
        m.setSubject(QStringLiteral("Opozorila - Quv Zarn"));
        m.setBody(body);
        m.setPriority(3);
        m.setUserData(QVariantMap{{QStringLiteral("internalConnectionId"), QStringLiteral("conn")}});
        mails << m;
    }
    return mails;
}

// Builds one action for receiver r on document doc-i, with the five details of a sent mail. The
// shard id passed in has to match a connectionId from the shard list in main, which is "bench".
CDocumentAction action(int i, int r, const QString &shardId)
{
    CDocumentAction a;
    a.setType(66);
    a.setDocId(QStringLiteral("doc-%1").arg(i));
    a.setUserId(receiver(r).userId());
    a.setUserName(receiver(r).userName());
    a.setSourceName(QStringLiteral("Invoices"));
    a.setSourceId(QStringLiteral("17"));
    a.setActionTime(NtpTime::currentLocalTime());
    a.setShardId(shardId);
    CDocumentActionDetails details;
    const QStringList values{QStringLiteral("desk@corp.example"), receiver(r).email(), QStringLiteral("Document is due"),
                             QStringLiteral("<p>The document waits for your signature since Monday.</p>"), QStringLiteral("acct")};
    const QStringList ids{QStringLiteral("from"), QStringLiteral("to"), QStringLiteral("subject"), QStringLiteral("body"),
                          QStringLiteral("account")};
    // The two lists above are read in parallel by d, so a detail added to one needs its partner at
    // the same place in the other, and the bound of 5 has to follow.
    for (int d = 0; d < 5; ++d)
        details << CDocumentActionDetail(std::make_shared<CAuditLogFieldData>(ids.at(d), ids.at(d).toUpper(),
                                                                              CAuditLogFieldValue(values.at(d))));
    a.setDetails(details);
    return a;
}

bool fillInbox(const QString &root, const QList<CPluginCommand> &commands)
{
    // The whole root goes, not only the inbox: mails left by the previous round would otherwise be
    // counted again when the inbox run checks how many files it wrote.
    QDir(root).removeRecursively();
    const QDir inbox(root + QStringLiteral("/inbox"));
    if (!inbox.mkpath(QStringLiteral(".")))
        return false;
    for (const CPluginCommand &c : commands) {
        if (!c.serializeToFile(inbox.filePath(c.parameter(QStringLiteral("uid")).toString() + QStringLiteral(".xml"))))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    // QUV_BENCH_THREADS=N limits the global pool the runs read ahead on, to see what a machine
    // with N cores would give.
    if (const int threads = qEnvironmentVariableIntValue("QUV_BENCH_THREADS"))
        QThreadPool::globalInstance()->setMaxThreadCount(threads);
    // Both arguments are raised to at least 1, also for text that is no number, so the divisions
    // by the action count further down never see zero.
    const int count = argc > 1 ? qMax(1, std::atoi(argv[1])) : 1000;
    const int rounds = argc > 2 ? qMax(1, std::atoi(argv[2])) : 3;
    // Three receivers times two warnings give six actions per command, so the default of 1000
    // commands means 6000. The factor has to change with command() and with the plain audit loop.
    const int actions = count * 6;

    // Declared before everything that works in it, so that at the end of main the folder is
    // removed only after the session, processors and sender are gone.
    QTemporaryDir tmp;
    const QString mainUrl = QStringLiteral("sqlite://") + tmp.filePath(QStringLiteral("main.db"));
    const QString shardUrl = QStringLiteral("sqlite://") + tmp.filePath(QStringLiteral("shard.db"));
    bool ok = false;
    QSqlDatabase main = Database::open(mainUrl, QStringLiteral("bench-main"), &ok);
    // Owned here and only lent to the processor and the session, which are declared later and
    // therefore destroyed first.
    std::unique_ptr<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(QStringLiteral("sqlite")));
    QSqlDatabase shard = Database::open(shardUrl, QStringLiteral("bench-shard"), &ok);
    // Settings text describing a single shard: its id is the one the actions name, and its dbName
    // is the same file that is prepared through the bench-shard connection.
    const QString shardList = QStringLiteral("companiesCount = 1\nconnectionId = bench\nconnectionName = bench\n"
                                             "dbType = sqlite\ndbName = %1\nconnectionStatus = 3")
                                  .arg(tmp.filePath(QStringLiteral("shard.db")));
    // The conditions run left to right and stop at the first failure. The settings table has to be
    // created before the two rows go in: the account acct with its plugin, and the shard list from
    // which the shard connection is made.
    if (!ok || !driver || !driver->updateTable(main, QUVServices::table(QStringLiteral("quv_global_settings")), false)
        || !exec(main, QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values (?, ?)"),
                 {QStringLiteral("messaging|acct"), Variant::variantToByteArrayStream(QVariantMap{{QStringLiteral("__plugin_name__"), PluginName}})})
        || !exec(main, QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values (?, ?)"),
                 {QStringLiteral("SE_ShardDatabaseConnections"), shardList.toUtf8()})
        || !exec(shard, QStringLiteral("create table quv_audit_log (id varchar(32) primary key, docid varchar(64), packageid varchar(64),"
                                       " userid varchar(64), sourceid varchar(64), authorizeruserid varchar(64), action_time timestamp,"
                                       " type integer, username varchar(255), data varchar(255), sourcename varchar(255),"
                                       " authorizerusername varchar(255))"))
        || !exec(shard, QStringLiteral("create table quv_audit_log_details (id varchar(32) primary key, action_id varchar(32),"
                                       " detail_id varchar(255), detail_name varchar(4000), detail_data blob, is_context integer)"))
        || !exec(shard, QStringLiteral("create table quv_documents_objects (id varchar(64) primary key, audit_actions blob)"))
        || !exec(shard, QStringLiteral("create table quv_documents (id varchar(64) primary key)"))) {
        std::fprintf(stderr, "bench_composition: the databases could not be prepared\n");
        return 1;
    }
    // One transaction around all the inserts, because SQLite would otherwise commit each row by
    // itself, which is slow for thousands of documents.
    exec(shard, QStringLiteral("begin"));
    for (int i = 0; i < count; ++i)
        exec(shard, QStringLiteral("insert into quv_documents (id) values (?)"), {QStringLiteral("doc-%1").arg(i)});
    exec(shard, QStringLiteral("commit"));
    shard.close();

    ScriptMessagingPluginList plugins;
    plugins.append(new HoldingPlugin(PluginName));
    // Both processors share this sender, which has the main database in either case. It holds a
    // pointer to the plugin list, so the list is declared before it.
    MessagingSender sender;
    sender.setDatabase(main);
    sender.setMessagingPlugins(&plugins);
    // The two processors differ only in their folder and in whether they get a database. That
    // makes the difference between their times attributable to storing the actions.
    const auto processor = [&](bool withShard, const QString &folder) {
        auto p = std::make_unique<MessagingProcessor>();
        p->setMessagingFolder(folder);
        p->setSenderEmail(QStringLiteral("desk@corp.example"));
        p->setMessagingSender(&sender);
        if (withShard)
            p->setDatabase(main, QPointer<DatabaseDriver>(driver.get()));
        return p;
    };
    const QString bareRoot = tmp.filePath(QStringLiteral("bare"));
    const QString storedRoot = tmp.filePath(QStringLiteral("stored"));
    auto bare = processor(false, bareRoot);
    auto stored = processor(true, storedRoot);
    CSessionBase session;
    session.dbAdopt(main, driver.get());
    session.initShardConnections();

    // Commands and mails are built once, ahead of the timing, and reused by every round, so all
    // rounds handle the same content.
    QList<CPluginCommand> commands;
    QList<Message> mails;
    for (int i = 0; i < count; ++i) {
        commands << command(i);
        mails << mailsOf(i);
    }
    // The refused actions of the bare run warn once each; the figures are what counts here.
    qInstallMessageHandler(silent);

    // Refills the inbox outside the timing, then measures sendInboxMessages() alone. A negative
    // return makes BenchCompare stop the whole run, so a round that could not be filled or wrote
    // the wrong number of mails never enters a median.
    const auto inboxRun = [&](MessagingProcessor *p, const QString &root) {
        if (!fillInbox(root, commands))
            return -1.0;
        QElapsedTimer timer;
        timer.start();
        p->sendInboxMessages();
        const double ms = timer.nsecsElapsed() / 1e6;
        // Mails are counted in the mail folder and in its temp folder together; a folder that does
        // not exist counts as empty. With 1000 commands the sum has to be 3000.
        const uint written = QDir(root + QStringLiteral("/mail")).entryList({QStringLiteral("*.xml")}, QDir::Files).size()
            + QDir(root + QStringLiteral("/mail/temp")).entryList({QStringLiteral("*.xml")}, QDir::Files).size();
        return written == uint(mails.size()) ? ms : -1.0;
    };
    BenchCompare compare("ms");
    const int bareSide = compare.addSide("inbox run, composition only (no shard)", [&] { return inboxRun(bare.get(), bareRoot); });
    const int plainSide = compare.addSide("plain Message::serializeToFile loop", [&] {
        const QString folder = tmp.filePath(QStringLiteral("plain"));
        // Emptied before the timer starts, so each round creates new files, as the inbox run does,
        // instead of overwriting old ones.
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < mails.size(); ++i) {
            QString error;
            if (!mails.at(i).serializeToFile(folder + QStringLiteral("/m%1.xml").arg(i), error))
                return -1.0;
        }
        return timer.nsecsElapsed() / 1e6;
    });
    const int storedSide = compare.addSide("inbox run with the actions stored", [&] { return inboxRun(stored.get(), storedRoot); });
    // Adds as many actions as the stored inbox run is reckoned to make: each receiver's action
    // goes in twice, once per warning. The list is built before the timer starts, so only the
    // addAuditAction calls are measured. Main does not empty the audit tables between rounds, so
    // they are not fresh in later ones.
    const int loopSide = compare.addSide("CSessionBase::addAuditAction plain loop", [&] {
        QList<CDocumentAction> list;
        for (int i = 0; i < count; ++i) {
            for (int r = 0; r < 3; ++r)
                list << action(i, r, QStringLiteral("bench")) << action(i, r, QStringLiteral("bench"));
        }
        QElapsedTimer timer;
        timer.start();
        for (CDocumentAction &a : list) {
            if (!session.addAuditAction(a, true, true))
                return -1.0;
        }
        return timer.nsecsElapsed() / 1e6;
    });
    if (!compare.run(rounds)) {
        // Passing null brings back Qt's default handler; the successful path does the same before
        // it prints.
        qInstallMessageHandler(nullptr);
        std::fprintf(stderr, "bench_composition: a round failed\n");
        return 1;
    }
    qInstallMessageHandler(nullptr);
    std::printf("%d notification commands (%d mails, %d actions), %d rounds, SQLite shard\n", count, int(mails.size()),
                actions, rounds);
    compare.printSides();
    const bool composition = compare.printRatio(bareSide, plainSide, 2.0);
    // Subtracting the medians cancels the composition work both runs share. With 900 ms stored,
    // 300 ms bare and 6000 actions, storing costs 0.1 ms per action; a loop median of 540 ms gives
    // 0.09 ms, so the ratio is 1.11 and the goal is met.
    const double auditPerAction = (compare.median(storedSide) - compare.median(bareSide)) / actions;
    const double loopPerAction = compare.median(loopSide) / actions;
    const double ratio = auditPerAction / loopPerAction;
    std::printf("stored actions within the run: %.4f ms per action (run with shard minus run without)\n", auditPerAction);
    std::printf("addAuditAction plain loop: %.4f ms per action\n", loopPerAction);
    std::printf("ratio %.2f (goal at most 1.20) %s\n", ratio, ratio <= 1.2 ? "met" : "missed");
    // The exit status tells the outcomes apart: 0 when both goals are met, 2 when either is
    // missed, and 1 from the earlier returns for a failed preparation or round.
    return composition && ratio <= 1.2 ? 0 : 2;
}
