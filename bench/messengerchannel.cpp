// The reference of bench/messengerchannel.sh: a program on HttpServer in the messenger's
// connection mode (kept open, no idle time-out) that answers every request with one fixed 200
// reply and "Connection: close", without reading the body. The reply carries the messenger's
// header lines and the body the messenger answered, so both put the same bytes on the wire.
// With --command it writes the benchmark's request body instead: a command document of an
// unknown command, 2 KB with its parameter.
// usage: bench_messengerchannel PORT BODY-FILE | bench_messengerchannel --command FILE
#include "cplugincommand.h"
#include "httpserver.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_messengerchannel PORT BODY-FILE\n");
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[2]));
    if (qstrcmp(argv[1], "--command") == 0) {
        CPluginCommand command;
        command.setCommand(QStringLiteral("noSuchCommand"));
        command.addParameter(QStringLiteral("pad"), QString(1900, QLatin1Char('x')));
        const QByteArray bytes = command.serialize();
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() ? 0 : 1;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "bench_messengerchannel: cannot read %s\n", argv[2]);
        return 1;
    }
    const QByteArray body = file.readAll();
    HttpServer server;
    server.setConnectionMode(HttpServer::ConnectionKeepOpen);
    server.setIdleTimeout(0);
    if (!server.listen(QHostAddress::LocalHost, quint16(QByteArray(argv[1]).toUInt()))) {
        std::fprintf(stderr, "bench_messengerchannel: cannot listen on %s\n", argv[1]);
        return 1;
    }
    QHttpResponseHeader response(200, QString(), 1, 1);
    response.setValue(QStringLiteral("Content-Type"), QStringLiteral("text/html; charset=utf-8"));
    response.setValue(QStringLiteral("Server"), QStringLiteral("messengerservice"));
    response.setContentLength(body.size());
    response.setValue(QStringLiteral("Connection"), QStringLiteral("close"));
    QObject::connect(&server, &HttpServer::newRequest, &server,
                     [&](const QHttpRequestHeader &, const QByteArray &, const QString &socketId) {
                         server.sendResponse(response, body, socketId);
                     });
    return app.exec();
}
