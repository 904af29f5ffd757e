// quvdbpump: inserts rows of a restore into a database in a process of its own.
//   quvdbpump -proxy [-log FILE]   reads the database URL and a token, one line each, from
//                                  standard input, prints "listening|<port>" and serves the
//                                  restore on 127.0.0.1 until "Stop"; exit status 1, the reason
//                                  on standard output, when rows it still held then were not
//                                  stored.
//   quvdbpump -backup_part -file FILE -table TABLE -limit N
//                                  reads the database URL from standard input, appends at most N
//                                  rows of TABLE waiting in quv_temp to FILE and prints their
//                                  number (0 when none are left); exit status 1 on failure.

#include "backuppart.h"
#include "dbpumpserver.h"
#include "logging.h"
#include "os.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cstdio>

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// A helper outlives no parent that named itself: it gets SIGKILL when the parent goes, and a
// parent gone before this line ran is seen by the parent id, which then is another process.
bool tieToParent()
{
    const QByteArray parent = qgetenv("QUV_HELPER_PARENT");
    if (parent.isEmpty())
        return true;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return ::getppid() == pid_t(parent.toLongLong());
}

QString option(const QStringList &args, const char *name)
{
    const int i = args.indexOf(QLatin1String(name));
    return i > 0 && i + 1 < args.size() ? args.at(i + 1) : QString();
}

int runBackupPart(const QStringList &args)
{
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        return 1;
    const QString url = QString::fromUtf8(in.readLine()).trimmed();
    bool ok = false;
    const int limit = option(args, "-limit").toInt(&ok);
    QString error;
    const int appended = url.isEmpty() || !ok || limit < 1
        ? -1 : appendBackupPart(url, option(args, "-file"), option(args, "-table"), limit, &error);
    if (appended < 0) {
        std::fprintf(stderr, "quvdbpump: %s\n", qPrintable(error.isEmpty() ? QStringLiteral("bad arguments") : error));
        return 1;
    }
    std::printf("%d\n", appended);
    return 0;
}

int runProxy(QCoreApplication &app, const QStringList &args)
{
    if (!option(args, "-log").isEmpty())
        setLoggingFile(option(args, "-log"));

    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        return 2;
    const QString url = QString::fromUtf8(in.readLine()).trimmed();
    const QByteArray token = in.readLine().trimmed();
    if (url.isEmpty() || token.isEmpty()) {
        std::fprintf(stderr, "quvdbpump: no database URL or token on standard input\n");
        return 2;
    }
    DbPumpServer server(url, token);
    server.connectAhead();
    QObject::connect(&server, &DbPumpServer::stopRequested, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    const quint16 port = server.listen();
    if (port == 0) {
        std::fprintf(stderr, "quvdbpump: cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::printf("listening|%u\n", unsigned(port));
    std::fflush(stdout);
    const int status = app.exec();
    return status != 0 ? status : server.finish();
}

} // namespace

int main(int argc, char **argv)
{
    if (!tieToParent()) {
        std::fprintf(stderr, "quvdbpump: the program that started it has gone\n");
        return 1;
    }
    OS::prepareDateTimes();
    // A batch's body, its rows and their text for the server take a few megabytes each, again
    // for every batch: kept by the allocator instead of being handed back to the system and
    // faulted in anew each time.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.contains(QStringLiteral("-backup_part")))
        return runBackupPart(args);
    if (!args.contains(QStringLiteral("-proxy"))) {
        std::fprintf(stderr, "usage: quvdbpump -proxy [-log FILE]  (URL and token on standard input)\n");
        return 2;
    }
    return runProxy(app, args);
}
