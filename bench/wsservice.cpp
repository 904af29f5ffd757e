// The web-services front end's side for bench/wsservice.sh:
//   bench_wsservice front PORT     the front end with a pool of 3 back ends that announce
//                                  "/svc/hello" and answer it with a small fixed body; it also
//                                  serves the compiled-in 500 KB script /bench/big.js
//   bench_wsservice script PATH    writes that script to PATH, for the reference to serve
#include "logging.h"
#include "wsproxyserver.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char **argv)
{
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    Q_INIT_RESOURCE(wsbench);
    const QByteArray mode = argc > 2 ? QByteArray(argv[1]) : QByteArray();
    if (mode == "script") {
        QFile in(QStringLiteral(":/bench/big.js"));
        QFile out(QString::fromLocal8Bit(argv[2]));
        if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly) || out.write(in.readAll()) <= 0) {
            std::fprintf(stderr, "bench_wsservice: cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (mode != "front") {
        std::fprintf(stderr, "usage: bench_wsservice front PORT | script PATH\n");
        return 2;
    }
    // Per-request debug lines are the service's at "logLevel = Debug"; the benchmark measures
    // the front end as run with "logLevel = Warning".
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    setLogLevel(4);
    QTemporaryDir translations;
    WSProxyServer server;
    server.setProgram(QStringLiteral(BENCH_BACKEND),
                      {QStringLiteral("-paths"),
                       QStringLiteral(R"([{"operation":"get","path":"/svc/hello","rx":false}])")},
                      QStringLiteral("-messagesocket"));
    server.setInitialPoolSize(3);
    server.setTranslationsDir(translations.path());
    int started = 0;
    QObject::connect(&server, &ProxyServerBase::processStarted, [&](quint64, const QString &, qint64) {
        if (++started == 3)
            std::printf("ready\n"), std::fflush(stdout);
    });
    if (!server.startListen(QByteArray(argv[2]).toInt(), QHostAddress::LocalHost, false)) {
        std::fprintf(stderr, "bench_wsservice: cannot listen on %s\n", argv[2]);
        return 1;
    }
    server.fillInitialProcessPool();
    return app.exec();
}
