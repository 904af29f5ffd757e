// Mails per second through Smtp to a local SMTP server (aiosmtpd, AUTH PLAIN, optionally
// STARTTLS) against curl's command-line SMTP client sending the same mails to the same server in
// the same run: one curl process per mail, as a script would send them, and, for information,
// one curl process for all mails over one connection. Rounds alternate between the clients;
// medians are printed with the ratio. Goal: ours within 1.5 times of curl per mail.
//   usage: bench_smtp [MAILS] [ROUNDS] [plain|starttls]
#include "smtp.h"
#include "smtptestserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

const QString kUser = QStringLiteral("bench");
const QString kPassword = QStringLiteral("bench-password");

Message benchMail(int i)
{
    Message m;
    m.setId(QString::number(i));
    m.setFrom(MailAddress(QStringLiteral("Quv Zarn"), QStringLiteral("noreply@example.org")));
    m.setTo(QStringLiteral("ana@example.org"), QStringLiteral("Ana Novak"));
    m.setSubject(QStringLiteral("quvmessenger [WARNING]"));
    m.setBody(QStringLiteral("<p><b>Zadeva: </b>Dokument čaka na podpis</p>\n%1\n<hr/>\n").arg(QString(600, QLatin1Char('x'))));
    return m;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void configure(Smtp &smtp, const QuvTest::SmtpTestServer &server, bool tls)
{
    smtp.setMailServer(server.address());
    smtp.setUseSSL(tls);
    smtp.setCaCertificates(server.caFile());
    smtp.setUserName(kUser);
    smtp.setPassword(kPassword);
    smtp.setAuthentication(QStringLiteral("plain"));
}

// Queued sends through one client, as the e-mail plug-in sends them.
double oursQueued(const QuvTest::SmtpTestServer &server, bool tls, int mails)
{
    Smtp smtp;
    configure(smtp, server, tls);
    int done = 0, failed = 0;
    QEventLoop loop;
    QObject::connect(&smtp, &Smtp::sent, [&] { if (++done == mails) loop.quit(); });
    QObject::connect(&smtp, &Smtp::error, [&] { ++failed; if (++done == mails) loop.quit(); });
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < mails; ++i)
        smtp.send(benchMail(i));
    loop.exec();
    const double ms = t.nsecsElapsed() / 1e6;
    if (failed)
        std::fprintf(stderr, "ours: %d mails failed: %s\n", failed, qPrintable(smtp.errorMessage()));
    return mails * 1000.0 / ms;
}

// A fresh client and a blocking send per mail, as the plug-in's blocking send does.
double oursBlocking(const QuvTest::SmtpTestServer &server, bool tls, int mails)
{
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < mails; ++i) {
        Smtp smtp;
        configure(smtp, server, tls);
        QString error;
        if (!smtp.sendBlocking(benchMail(i), 10000, &error))
            std::fprintf(stderr, "ours blocking: %s\n", qPrintable(error));
    }
    return mails * 1000.0 / (t.nsecsElapsed() / 1e6);
}

QStringList curlBase(const QuvTest::SmtpTestServer &server, bool tls)
{
    QStringList args { QStringLiteral("-sS"), QStringLiteral("-u"), kUser + QLatin1Char(':') + kPassword,
                       QStringLiteral("--login-options"), QStringLiteral("AUTH=PLAIN") };
    if (tls)
        args << QStringLiteral("--ssl-reqd") << QStringLiteral("--cacert") << server.caFile();
    return args;
}

QStringList curlMail(const QuvTest::SmtpTestServer &server, const QString &file)
{
    return { QStringLiteral("smtp://127.0.0.1:%1").arg(server.port()), QStringLiteral("--mail-from"),
             QStringLiteral("noreply@example.org"), QStringLiteral("--mail-rcpt"), QStringLiteral("ana@example.org"),
             QStringLiteral("-T"), file };
}

bool runCurl(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("curl"), args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        std::fprintf(stderr, "curl failed: %s\n", p.readAllStandardError().constData());
        return false;
    }
    return true;
}

double curlPerMail(const QuvTest::SmtpTestServer &server, bool tls, const QStringList &files)
{
    QElapsedTimer t;
    t.start();
    for (const QString &f : files)
        runCurl(curlBase(server, tls) + curlMail(server, f));
    return files.size() * 1000.0 / (t.nsecsElapsed() / 1e6);
}

double curlOneProcess(const QuvTest::SmtpTestServer &server, bool tls, const QStringList &files)
{
    QStringList args;
    for (int i = 0; i < files.size(); ++i) {
        if (i > 0)
            args << QStringLiteral("--next");
        args << curlBase(server, tls) << curlMail(server, files.at(i));
    }
    QElapsedTimer t;
    t.start();
    runCurl(args);
    return files.size() * 1000.0 / (t.nsecsElapsed() / 1e6);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int mails = argc > 1 ? std::max(10, atoi(argv[1])) : 200;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    const bool tls = argc > 3 && QByteArray(argv[3]) == "starttls";
    qputenv("QUV_TEST_SOURCE_DIR", QUV_SOURCE_DIR);
    qputenv("QT_LOGGING_RULES", "*.debug=false");

    QuvTest::SmtpTestServer::Options o;
    o.mode = tls ? QStringLiteral("starttls") : QStringLiteral("plain");
    o.user = kUser;
    o.password = kPassword;
    o.requireAuth = true;
    QuvTest::SmtpTestServer server(o);
    if (!server.isReady()) {
        std::fprintf(stderr, "bench_smtp: %s\n", qPrintable(server.error()));
        return 1;
    }

    // The same bytes for curl as our client sends (the date and message id aside).
    QTemporaryDir dir;
    QStringList files;
    for (int i = 0; i < mails; ++i) {
        QFile f(dir.filePath(QStringLiteral("m%1.eml").arg(i)));
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        f.write(benchMail(i).toMime());
        files << f.fileName();
    }

    std::vector<double> queued, blocking, perMail, oneProcess;
    oursQueued(server, tls, 10);   // warm-up of both sides
    curlPerMail(server, tls, files.mid(0, 10));
    for (int r = 0; r < rounds; ++r) {
        queued.push_back(oursQueued(server, tls, mails));
        perMail.push_back(curlPerMail(server, tls, files));
        blocking.push_back(oursBlocking(server, tls, mails));
        oneProcess.push_back(curlOneProcess(server, tls, files));
    }
    const int expected = 10 + 10 + rounds * mails * 4;
    const int delivered = server.messages().size();

    std::printf("SMTP to aiosmtpd on loopback, %s, AUTH PLAIN, %d mails of %d bytes, median of %d rounds\n",
                tls ? "STARTTLS" : "plain", mails, int(benchMail(0).toMime().size()), rounds);
    std::printf("%-44s %10.1f mails/s\n", "Smtp queued sends, one client", median(queued));
    std::printf("%-44s %10.1f mails/s\n", "curl, one process per mail", median(perMail));
    std::printf("%-44s %10.1f mails/s\n", "Smtp blocking sends, new client per mail", median(blocking));
    std::printf("%-44s %10.1f mails/s\n", "curl, one process for all mails", median(oneProcess));
    // Time per mail of ours over the reference's (the reciprocal of the rates' ratio).
    std::printf("time per mail, Smtp queued / curl per mail:      %.2f (goal <= 1.50)\n", median(perMail) / median(queued));
    std::printf("time per mail, Smtp blocking / curl per mail:    %.2f\n", median(perMail) / median(blocking));
    std::printf("time per mail, Smtp queued / curl one process:   %.2f\n", median(oneProcess) / median(queued));
    std::printf("delivered %d of %d mails\n", delivered, expected);
    return delivered == expected ? 0 : 1;
}
