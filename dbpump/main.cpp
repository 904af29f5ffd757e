// quvdbpump: inserts rows of a restore into a database in a process of its own.
//   quvdbpump -proxy [-log FILE]   reads the database URL and a token, one line each, from
//                                  standard input, prints "listening|<port>" and serves the
//                                  restore on 127.0.0.1 until "Stop".

#include "dbpumpserver.h"
#include "logging.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (!args.contains(QStringLiteral("-proxy"))) {
        std::fprintf(stderr, "usage: quvdbpump -proxy [-log FILE]  (URL and token on standard input)\n");
        return 2;
    }
    const int log = args.indexOf(QStringLiteral("-log"));
    if (log > 0 && log + 1 < args.size())
        setLoggingFile(args.at(log + 1));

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
    QObject::connect(&server, &DbPumpServer::stopRequested, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    const quint16 port = server.listen();
    if (port == 0) {
        std::fprintf(stderr, "quvdbpump: cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::printf("listening|%u\n", unsigned(port));
    std::fflush(stdout);
    return app.exec();
}
