// The gateway's side for bench/cgi.sh:
//   bench_cgi PORT PROGRAM    the gateway with its "rpc" handler, every /cgi-bin request one run
//                             of PROGRAM; prints "ready" once it listens
#include "logging.h"
#include "mobileproxyserver.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QLoggingCategory>

#include <cstdio>

int main(int argc, char **argv)
{
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_cgi PORT PROGRAM\n");
        return 2;
    }
    // The gateway's per-request debug lines are off, as with "logLevel = Warning".
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    setLogLevel(4);
    MobileProxyServer server(nullptr, MobileProxyServer::FunctionPortal);
    server.setProgram(QString::fromLocal8Bit(argv[2]), {}, QStringLiteral("-messagesocket"));
    server.setInitialPoolSize(0);
    if (!server.startListen(QByteArray(argv[1]).toInt(), QHostAddress::LocalHost, false)) {
        std::fprintf(stderr, "bench_cgi: cannot listen on %s\n", argv[1]);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
