// Mails per second through MessagingSender (account settings from quv_global_settings, the
// built-in e-mail plug-in, its kept SMTP client) to a local SMTP server (aiosmtpd, AUTH PLAIN)
// against curl's command-line SMTP client sending the same mails to the same server in the same
// run: as headline one curl process for all mails over one kept connection, as the sender's
// queued sends keep theirs, and one process per mail beside the blocking sends. The four run in
// turns; medians, spread and ratios are printed. Goal: the sender within 1.5 times of curl over
// one connection.
//   usage: bench_messaging [MAILS] [ROUNDS]
#include "benchaccount.h"
#include "benchcompare.h"
#include "curlmail.h"
#include "emailmessagingplugin.h"
#include "message.h"
#include "messagingsender.h"
#include "quvsymetriccrypt.h"
#include "scriptmessagingpluginlist.h"
#include "smtptestserver.h"
#include "variant.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>

namespace {

const QString kUser = QStringLiteral("bench");
const QString kPassword = QStringLiteral("bench-password");
const QString kFrom = QStringLiteral("noreply@example.org");
const QString kAccount = QStringLiteral("bench-account");

QVariantMap benchMail(int i)
{
    return {{QStringLiteral("to"), QStringLiteral("ana@example.org")},
            {QStringLiteral("subject"), QStringLiteral("quvmessenger [WARNING] %1").arg(i)},
            {QStringLiteral("priority"), 1},
            {QStringLiteral("body"), QStringLiteral("Service: quvmessenger\nMessage: Service start\n%1\n").arg(QString(600, QLatin1Char('x')))}};
}

double senderQueued(MessagingSender &sender, int mails)
{
    int done = 0, failed = 0;
    QEventLoop loop;
    auto finish = [&] {
        if (++done == mails)
            loop.quit();
    };
    const auto a = QObject::connect(&sender, &MessagingSender::sent, finish);
    const auto b = QObject::connect(&sender, &MessagingSender::error, [&] { ++failed; finish(); });
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < mails; ++i)
        sender.sendMessage(kAccount, QString::number(i), benchMail(i));
    loop.exec();
    const double ms = t.nsecsElapsed() / 1e6;
    QObject::disconnect(a);
    QObject::disconnect(b);
    if (failed)
        std::fprintf(stderr, "sender: %d mails failed\n", failed);
    return failed ? -1 : ms / mails;
}

double senderBlocking(MessagingSender &sender, int mails)
{
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < mails; ++i) {
        const QVariant result = sender.sendMessageBlocking(kAccount, benchMail(i));
        if (result != QVariant(true)) {
            std::fprintf(stderr, "sender blocking: %s\n", qPrintable(result.toString()));
            return -1;
        }
    }
    return t.nsecsElapsed() / 1e6 / mails;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int mails = argc > 1 ? std::max(10, atoi(argv[1])) : 200;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    qputenv("QUV_TEST_SOURCE_DIR", QUV_SOURCE_DIR);
    qputenv("QT_LOGGING_RULES", "*.debug=false");

    QuvTest::SmtpTestServer::Options o;
    o.user = kUser;
    o.password = kPassword;
    o.requireAuth = true;
    QuvTest::SmtpTestServer server(o);
    if (!server.isReady()) {
        std::fprintf(stderr, "bench_messaging: %s\n", qPrintable(server.error()));
        return 1;
    }

    // The account as the account editor stores it.
    QTemporaryDir dir;
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
    db.setDatabaseName(dir.filePath(QStringLiteral("bench.db")));
    // A database that does not open fails the account row below.
    db.open();
    const QVariantMap settings{{QStringLiteral("__plugin_name__"), EmailMessagingPlugin::pluginName()},
                               {QStringLiteral("from"), kFrom},
                               {QStringLiteral("host"), server.address()},
                               {QStringLiteral("auth"), QStringLiteral("plain")},
                               {QStringLiteral("username"), kUser},
                               {QStringLiteral("password"), QString::fromLatin1(QUVSymetricCrypt::encrypt(kPassword.toUtf8()).toBase64())},
                               {QStringLiteral("timeout"), 10000}};
    QString accountError;
    if (!storeBenchAccount(db, kAccount, settings, &accountError)) {
        std::fprintf(stderr, "bench_messaging: %s\n", qPrintable(accountError));
        return 1;
    }

    EmailMessagingPlugin plugin;
    ScriptMessagingPluginList plugins;
    plugins.append(&plugin);
    MessagingSender sender;
    sender.setDatabase(db);
    sender.setMessagingPlugins(&plugins);

    // The same bytes for curl as the plug-in sends (the date and message id aside).
    QStringList files;
    for (int i = 0; i < mails; ++i) {
        QFile f(dir.filePath(QStringLiteral("m%1.eml").arg(i)));
        Message m;
        m.fromMap(benchMail(i));
        m.setFrom(kFrom, true);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        f.write(m.toMime());
        files << f.fileName();
    }

    const CurlMail curl(server.port(), kUser, kPassword, kFrom, QStringLiteral("ana@example.org"));
    int perMailConnects = 0, oneProcessConnects = 0;
    BenchCompare compare("ms/mail");
    const int queued = compare.addSide("sender, queued sends (kept client)", [&] { return senderQueued(sender, mails); });
    const int oneProcess = compare.addSide("curl, one process, kept connection",
                                           [&] { return curl.oneProcess(files, &oneProcessConnects); });
    const int blocking = compare.addSide("sender, blocking sends (client per mail)", [&] { return senderBlocking(sender, mails); });
    const int perMail = compare.addSide("curl, one process per mail", [&] { return curl.perMail(files, &perMailConnects); });
    if (!compare.run(rounds))
        return 1;
    const int expected = (rounds + 1) * mails * 4;
    server.waitForMessages(expected, 10000);
    const int delivered = server.messages().size();

    std::printf("MessagingSender to aiosmtpd on loopback, plain, AUTH PLAIN, %d mails per round\n", mails);
    std::printf("  curl opened %d connection(s) for %d mails in one process, %d for %d mails one process each\n",
                oneProcessConnects, mails, perMailConnects, mails);
    compare.printSides();
    compare.printRatio(queued, oneProcess, 1.5);
    compare.printRatio(blocking, perMail, 1.5);
    compare.printRatio(queued, perMail);
    std::printf("delivered %d of %d mails\n", delivered, expected);
    return delivered == expected ? 0 : 1;
}
