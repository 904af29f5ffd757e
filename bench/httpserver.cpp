// A small server on HttpServer that answers every request with the same short response, for
// bench/httpserver.sh to load with wrk beside nginx. The answer carries the header lines nginx
// sends (Server, Date, Content-Type, Content-Length, Connection), the server name as long as
// nginx's, so that both put the same number of bytes on the wire.
// usage: bench_httpserver PORT [SERVER-NAME]
#include "httpserver.h"

#include <QCoreApplication>

#include <ctime>

namespace {

// The Date line changes once a second, as nginx keeps it: the header is touched only when the
// second moved.
void refreshDate(QHttpResponseHeader *response)
{
    static std::time_t last = 0;
    const std::time_t now = std::time(nullptr);
    if (now == last)
        return;
    std::tm tm {};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    response->setValue(QStringLiteral("Date"), QString::fromLatin1(buf));
    last = now;
}

} // namespace

int main(int argc, char **argv)
{
    // A daemon has no use for the GLib main loop; Qt's own dispatcher is the lighter one.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    const quint16 port = argc > 1 ? quint16(QByteArray(argv[1]).toUInt()) : 8080;
    const QString serverName = argc > 2 ? QString::fromLatin1(argv[2]) : QStringLiteral("quvhs");
    const QByteArray body("hello world\n");
    HttpServer server;
    if (!server.listen(QHostAddress::LocalHost, port)) {
        fprintf(stderr, "bench_httpserver: cannot listen on %u\n", port);
        return 1;
    }
    QHttpResponseHeader response(200, QStringLiteral("OK"));
    response.setValue(QStringLiteral("Server"), serverName);
    refreshDate(&response);
    response.setContentType(QStringLiteral("text/plain"));
    response.setContentLength(body.size());
    response.setValue(QStringLiteral("Connection"), QStringLiteral("keep-alive"));
    QObject::connect(&server, &HttpServer::newRequest, &server,
                     [&](const QHttpRequestHeader &, const QByteArray &, const QString &socketId) {
                         refreshDate(&response);
                         server.sendResponse(response, body, socketId);
                     });
    return app.exec();
}
