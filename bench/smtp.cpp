// Time per mail through Smtp to a local SMTP server (aiosmtpd, AUTH PLAIN, optionally STARTTLS)
// against curl's command-line SMTP client sending the same mails to the same server in the same
// run. The headline reference is one curl process sending every mail over one kept connection,
// as our queued sends do; one curl process per mail stands beside our client per mail. The four
// run in turns; medians, spread and ratios are printed. Goal: ours within 1.5 times of curl over
// one connection.
//   usage: bench_smtp [MAILS] [ROUNDS] [plain|starttls]
#include "benchcompare.h"
#include "curlmail.h"
#include "smtp.h"
#include "smtptestserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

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
    return failed ? -1 : ms / mails;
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
        if (!smtp.sendBlocking(benchMail(i), 10000, &error)) {
            std::fprintf(stderr, "ours blocking: %s\n", qPrintable(error));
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

    CurlMail curl(server.port(), kUser, kPassword, QStringLiteral("noreply@example.org"), QStringLiteral("ana@example.org"));
    if (tls)
        curl.setTls(server.caFile());
    int perMailConnects = 0, oneProcessConnects = 0;
    BenchCompare compare("ms/mail");
    const int queued = compare.addSide("Smtp queued sends, one client", [&] { return oursQueued(server, tls, mails); });
    const int oneProcess = compare.addSide("curl, one process, kept connection",
                                           [&] { return curl.oneProcess(files, &oneProcessConnects); });
    const int blocking = compare.addSide("Smtp blocking sends, client per mail", [&] { return oursBlocking(server, tls, mails); });
    const int perMail = compare.addSide("curl, one process per mail", [&] { return curl.perMail(files, &perMailConnects); });
    if (!compare.run(rounds))
        return 1;
    const int expected = (rounds + 1) * mails * 4;
    server.waitForMessages(expected, 10000);
    const int delivered = server.messages().size();

    std::printf("SMTP to aiosmtpd on loopback, %s, AUTH PLAIN, %d mails of %d bytes per round\n", tls ? "STARTTLS" : "plain",
                mails, int(benchMail(0).toMime().size()));
    std::printf("  curl opened %d connection(s) for %d mails in one process, %d for %d mails one process each\n",
                oneProcessConnects, mails, perMailConnects, mails);
    compare.printSides();
    compare.printRatio(queued, oneProcess, 1.5);
    compare.printRatio(blocking, perMail);
    compare.printRatio(queued, perMail);
    std::printf("delivered %d of %d mails\n", delivered, expected);
    return delivered == expected ? 0 : 1;
}
