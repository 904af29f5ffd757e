// A small server on HttpServer that answers every request with the same short response, for
// bench/httpserver.sh to load with wrk beside nginx.   usage: bench_httpserver PORT
#include "httpserver.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    // A daemon has no use for the GLib main loop; Qt's own dispatcher is the lighter one.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    const quint16 port = argc > 1 ? quint16(QByteArray(argv[1]).toUInt()) : 8080;
    HttpServer server;
    if (!server.listen(QHostAddress::LocalHost, port)) {
        fprintf(stderr, "bench_httpserver: cannot listen on %u\n", port);
        return 1;
    }
    QHttpResponseHeader response(200, QStringLiteral("OK"));
    response.setContentType(QStringLiteral("text/plain"));
    const QByteArray body("hello world\n");
    QObject::connect(&server, &HttpServer::newRequest, &server,
                     [&](const QHttpRequestHeader &, const QByteArray &, const QString &socketId) {
                         server.sendResponse(response, body, socketId);
                     });
    return app.exec();
}
