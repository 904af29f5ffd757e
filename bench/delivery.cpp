// Time per mail through the messenger's sending chain, draining a backlog of 1,000 and of 10,000
// mail files (one at a time: file to "temp", monitor row, hand-over to the messaging sender and
// the built-in e-mail plug-in, answer, status document pushed to a listening requester, file to
// "backup", row updated) to a local SMTP server (aiosmtpd, AUTH PLAIN), against MessagingSender
// sending the same 1,000 mails from memory (no files, no monitor rows) through the same plug-in
// in the same run. The three run in turns; medians, spread and ratios are printed. Goals: the
// chain within 1.5 times of the bare sender per mail, and per mail with 10,000 waiting within
// 1.3 times of the cost with 1,000 waiting (the drain must stay linear).
//   usage: bench_delivery [SMALL] [LARGE] [ROUNDS]
#include "benchaccount.h"
#include "benchcompare.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "emailmessagingplugin.h"
#include "message.h"
#include "messagingprocessor.h"
#include "messagingsender.h"
#include "messengerservice.h"
#include "quvsymetriccrypt.h"
#include "scriptmessagingpluginlist.h"
#include "smtptestserver.h"
#include "variant.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QEventLoop>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>

namespace {

const QString kUser = QStringLiteral("bench");
const QString kPassword = QStringLiteral("bench-password");
const QString kFrom = QStringLiteral("noreply@example.org");
const QString kAccount = QStringLiteral("bench-account");

Message benchMail(int i)
{
    Message m(kFrom, QStringLiteral("ana@example.org"), QStringLiteral("quvmessenger [WARNING] %1").arg(i),
              QStringLiteral("<p>Service: quvmessenger</p><p>%1</p><hr/>").arg(QString(600, QLatin1Char('x'))), {}, kAccount);
    m.setId(QStringLiteral("mail%1").arg(i));
    m.setUserData(QVariantMap{{QStringLiteral("msgid"), m.id()}, {QStringLiteral("senderUserId"), QStringLiteral("u1")}});
    return m;
}

// The backlog, written before the clock starts; ages one millisecond apart, as composers leave them.
bool writeBacklog(const QString &root, int mails)
{
    QDir(root).removeRecursively();
    const QString folder = root + QStringLiteral("/mail");
    if (!QDir().mkpath(folder))
        return false;
    const QDateTime base = QDateTime::currentDateTime().addSecs(-3600);
    for (int i = 0; i < mails; ++i) {
        const QString path = folder + QStringLiteral("/mail%1.xml").arg(i);
        QString error;
        if (!benchMail(i).serializeToFile(path, error))
            return false;
        QFile file(path);
        if (!file.open(QIODevice::ReadWrite) || !file.setFileTime(base.addMSecs(i), QFileDevice::FileModificationTime))
            return false;
    }
    return true;
}

double drain(MessagingProcessor &processor, MessagingSender &sender, const QString &root, int mails)
{
    if (!writeBacklog(root, mails))
        return -1;
    int answers = 0;
    QEventLoop loop;
    // Connected after the processor's own slots: it runs once the answer was recorded and the
    // next mail handed over.
    const auto done = [&] {
        if (++answers == mails || processor.mailInFlight().isEmpty())
            loop.quit();
    };
    const auto a = QObject::connect(&sender, &MessagingSender::sent, done);
    const auto b = QObject::connect(&sender, &MessagingSender::error, done);
    QElapsedTimer t;
    t.start();
    processor.sendQueuedMail();
    loop.exec();
    const double ms = t.nsecsElapsed() / 1e6;
    QObject::disconnect(a);
    QObject::disconnect(b);
    const int left = QDir(root + QStringLiteral("/mail")).entryList({QStringLiteral("*.xml")}, QDir::Files).size();
    const int sent = QDir(root + QStringLiteral("/mail/backup")).entryList(QDir::Files).size();
    if (left || sent != mails) {
        std::fprintf(stderr, "chain: %d of %d mails sent, %d left\n", sent, mails, left);
        return -1;
    }
    return ms / mails;
}

double bare(MessagingSender &sender, int mails)
{
    QList<QPair<QString, QVariantMap>> messages;
    for (int i = 0; i < mails; ++i) {
        const Message m = benchMail(i);
        messages.append({m.id(), m.toMap()});
    }
    int done = 0, failed = 0;
    QEventLoop loop;
    const auto a = QObject::connect(&sender, &MessagingSender::sent, [&] { if (++done == mails) loop.quit(); });
    const auto b = QObject::connect(&sender, &MessagingSender::error, [&] { ++failed; if (++done == mails) loop.quit(); });
    QElapsedTimer t;
    t.start();
    for (const auto &message : qAsConst(messages))
        sender.sendMessage(kAccount, message.first, message.second);
    loop.exec();
    const double ms = t.nsecsElapsed() / 1e6;
    QObject::disconnect(a);
    QObject::disconnect(b);
    return failed ? -1 : ms / mails;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int small = argc > 1 ? std::max(10, atoi(argv[1])) : 1000;
    const int large = argc > 2 ? std::max(small, atoi(argv[2])) : 10000;
    const int rounds = argc > 3 ? std::max(1, atoi(argv[3])) : 3;
    qputenv("QUV_TEST_SOURCE_DIR", QUV_SOURCE_DIR);
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    // The chain's warnings would be the only output per mail; none is expected.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });

    QuvTest::SmtpTestServer::Options o;
    o.user = kUser;
    o.password = kPassword;
    o.requireAuth = true;
    QuvTest::SmtpTestServer server(o);
    if (!server.isReady()) {
        std::fprintf(stderr, "bench_delivery: %s\n", qPrintable(server.error()));
        return 1;
    }

    // Database and folders in memory (tmpfs), so that the figures are those of the chain and not
    // of the disk's flushes.
    QTemporaryDir dir(QFileInfo(QStringLiteral("/dev/shm")).isDir() ? QStringLiteral("/dev/shm/bench_delivery-XXXXXX")
                                                                 : QDir::tempPath() + QStringLiteral("/bench_delivery-XXXXXX"));
    bool ok = false;
    QSqlDatabase db = Database::open(QStringLiteral("sqlite://") + dir.filePath(QStringLiteral("bench.db")), &ok);
    QScopedPointer<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(QStringLiteral("sqlite")));
    if (!ok || !driver || !driver->updateTable(db, MessengerService::mailMonitorTable(), false)) {
        std::fprintf(stderr, "bench_delivery: no database\n");
        return 1;
    }
    const QVariantMap settings{{QStringLiteral("__plugin_name__"), EmailMessagingPlugin::pluginName()},
                               {QStringLiteral("from"), kFrom},
                               {QStringLiteral("host"), server.address()},
                               {QStringLiteral("auth"), QStringLiteral("plain")},
                               {QStringLiteral("username"), kUser},
                               {QStringLiteral("password"), QString::fromLatin1(QUVSymetricCrypt::encrypt(kPassword.toUtf8()).toBase64())},
                               {QStringLiteral("timeout"), 10000}};
    QString accountError;
    if (!storeBenchAccount(db, kAccount, settings, &accountError)) {
        std::fprintf(stderr, "bench_delivery: %s\n", qPrintable(accountError));
        return 1;
    }

    EmailMessagingPlugin plugin;
    ScriptMessagingPluginList plugins;
    plugins.append(&plugin);
    MessagingSender sender;
    sender.setDatabase(db);
    sender.setMessagingPlugins(&plugins);
    MessagingProcessor processor;
    const QString root = dir.filePath(QStringLiteral("messages"));
    processor.setMessagingFolder(root);
    processor.setMessagingSender(&sender);
    processor.setDatabase(db, QPointer<DatabaseDriver>(driver.data()));
    // The requester listens: every status is pushed and filed under "backup".
    QObject::connect(&processor, &MessagingProcessor::sendResponse,
                     [](const QString &, const QByteArray &, int &status) { status = 0; });
    // The processor's first runs (posted at construction) have nothing to do; let them pass.
    QCoreApplication::processEvents();

    BenchCompare compare("ms/mail");
    const int chainSmall = compare.addSide(QStringLiteral("chain, %1 waiting").arg(small).toStdString(),
                                           [&] { return drain(processor, sender, root, small); });
    const int chainLarge = compare.addSide(QStringLiteral("chain, %1 waiting").arg(large).toStdString(),
                                           [&] { return drain(processor, sender, root, large); });
    const int reference = compare.addSide(QStringLiteral("MessagingSender, %1 from memory").arg(small).toStdString(),
                                          [&] { return bare(sender, small); });
    if (!compare.run(rounds))
        return 1;
    std::printf("Sending chain and MessagingSender through the built-in e-mail plug-in (one kept SMTP connection)\n"
                "to aiosmtpd on loopback, plain, AUTH PLAIN; SQLite monitor table and folders on %s\n",
                qPrintable(dir.path().startsWith(QLatin1String("/dev/shm")) ? QStringLiteral("tmpfs") : QDir::tempPath()));
    compare.printSides();
    compare.printRatio(chainSmall, reference, 1.5);
    compare.printRatio(chainLarge, chainSmall, 1.3);
    return 0;
}
