// Mails per second through MessagingSender (account settings from quv_global_settings, the
// built-in e-mail plug-in, its kept SMTP client) to a local SMTP server (aiosmtpd, AUTH PLAIN)
// against curl's command-line SMTP client sending the same mails to the same server in the same
// run, one process per mail as a script would. Rounds alternate; medians are printed with the
// ratio. Goal: the sender within 1.5 times of curl per mail.
//   usage: bench_messaging [MAILS] [ROUNDS]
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
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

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

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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
    return mails * 1000.0 / ms;
}

double senderBlocking(MessagingSender &sender, int mails)
{
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < mails; ++i) {
        const QVariant result = sender.sendMessageBlocking(kAccount, benchMail(i));
        if (result != QVariant(true))
            std::fprintf(stderr, "sender blocking: %s\n", qPrintable(result.toString()));
    }
    return mails * 1000.0 / (t.nsecsElapsed() / 1e6);
}

double curlPerMail(const QuvTest::SmtpTestServer &server, const QStringList &files)
{
    QElapsedTimer t;
    t.start();
    for (const QString &f : files) {
        QProcess p;
        p.start(QStringLiteral("curl"),
                {QStringLiteral("-sS"), QStringLiteral("-u"), kUser + QLatin1Char(':') + kPassword,
                 QStringLiteral("--login-options"), QStringLiteral("AUTH=PLAIN"),
                 QStringLiteral("smtp://127.0.0.1:%1").arg(server.port()), QStringLiteral("--mail-from"), kFrom,
                 QStringLiteral("--mail-rcpt"), QStringLiteral("ana@example.org"), QStringLiteral("-T"), f});
        if (!p.waitForFinished(60000) || p.exitCode() != 0)
            std::fprintf(stderr, "curl failed: %s\n", p.readAllStandardError().constData());
    }
    return files.size() * 1000.0 / (t.nsecsElapsed() / 1e6);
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
    QSqlQuery q(db.open() ? db : QSqlDatabase());
    const QVariantMap settings{{QStringLiteral("__plugin_name__"), EmailMessagingPlugin::pluginName()},
                               {QStringLiteral("from"), kFrom},
                               {QStringLiteral("host"), server.address()},
                               {QStringLiteral("auth"), QStringLiteral("plain")},
                               {QStringLiteral("username"), kUser},
                               {QStringLiteral("password"), QString::fromLatin1(QUVSymetricCrypt::encrypt(kPassword.toUtf8()).toBase64())},
                               {QStringLiteral("timeout"), 10000}};
    if (!q.exec(QStringLiteral("create table quv_global_settings (settings_key varchar(255) primary key, settings_value blob)"))
        || !q.prepare(QStringLiteral("insert into quv_global_settings values (?, ?)"))) {
        std::fprintf(stderr, "bench_messaging: %s\n", qPrintable(q.lastError().text()));
        return 1;
    }
    q.addBindValue(QStringLiteral("messaging|") + kAccount);
    q.addBindValue(Variant::variantToByteArrayStream(settings));
    if (!q.exec())
        return 1;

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

    std::vector<double> queued, blocking, perMail;
    senderQueued(sender, 10);   // warm-up of both sides
    curlPerMail(server, files.mid(0, 10));
    for (int r = 0; r < rounds; ++r) {
        queued.push_back(senderQueued(sender, mails));
        perMail.push_back(curlPerMail(server, files));
        blocking.push_back(senderBlocking(sender, mails));
    }
    const int expected = 10 + 10 + rounds * mails * 3;
    server.waitForMessages(expected, 10000);
    const int delivered = server.messages().size();

    std::printf("MessagingSender to aiosmtpd on loopback, plain, AUTH PLAIN, %d mails, median of %d rounds\n", mails, rounds);
    std::printf("%-48s %10.1f mails/s\n", "sender, queued sends (kept client)", median(queued));
    std::printf("%-48s %10.1f mails/s\n", "sender, blocking sends (client per mail)", median(blocking));
    std::printf("%-48s %10.1f mails/s\n", "curl, one process per mail", median(perMail));
    std::printf("time per mail, sender queued / curl per mail:    %.2f (goal <= 1.50)\n", median(perMail) / median(queued));
    std::printf("time per mail, sender blocking / curl per mail:  %.2f (goal <= 1.50)\n", median(perMail) / median(blocking));
    std::printf("delivered %d of %d mails\n", delivered, expected);
    return delivered == expected ? 0 : 1;
}
