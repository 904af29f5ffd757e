// A small server on HttpServer that answers every request with the same short response, for
// bench/httpserver.sh to load with wrk beside nginx. The answer carries the header lines nginx
// sends (Server, Date, Content-Type, Content-Length, Connection), the server name as long as
// nginx's, so that both put the same number of bytes on the wire. THREADS event-loop threads
// serve the connections (default 1) and answer them there: the handler touches nothing shared.
// usage: bench_httpserver PORT [SERVER-NAME [BODY [THREADS]]]
#include "benchanswer.h"
#include "httpserver.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    // A daemon has no use for the GLib main loop; Qt's own dispatcher is the lighter one.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    const quint16 port = argc > 1 ? quint16(QByteArray(argv[1]).toUInt()) : 8080;
    const QString serverName = argc > 2 ? QString::fromLatin1(argv[2]) : QStringLiteral("quvhs");
    const QByteArray body(argc > 3 ? QByteArray(argv[3]) : QByteArray("hello world\n"));
    const int threads = argc > 4 ? QByteArray(argv[4]).toInt() : 1;
    HttpServer server;
    server.setThreadCount(threads);
    server.setRequestThread(HttpServer::RequestsOnConnectionThread);
    if (!server.listen(QHostAddress::LocalHost, port)) {
        fprintf(stderr, "bench_httpserver: cannot listen on %u\n", port);
        return 1;
    }
    const QHttpResponseHeader answer = benchAnswer(serverName, body.size());
    QObject::connect(&server, &HttpServer::newRequest, &server,
                     [&](const QHttpRequestHeader &, const QByteArray &, const QString &socketId) {
                         static thread_local QHttpResponseHeader response = answer;
                         refreshDate(&response);
                         server.sendResponse(response, body, socketId);
                     },
                     Qt::DirectConnection);
    return app.exec();
}
