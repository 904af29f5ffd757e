// The JSON-RPC sides for bench/rpc.sh:
//   bench_rpc gateway PORT   the gateway with the portal and JSON-RPC function and the test
//                            service on: POSTs go through the RPC handler and the processor
//   bench_rpc plain PORT     a bare HttpServer that answers every request with the gateway's
//                            answer to "getInteger", header and body byte for byte
#include "httpserver.h"
#include "mobileproxyserver.h"
#include "rpcprocessor.h"
#include "rpcrequest.h"
#include "rpcresponse.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdio>

namespace {

int runGateway(quint16 port)
{
    MobileProxyServer gateway(nullptr, MobileProxyServer::FunctionPortal);
    gateway.setInitialPoolSize(0);
    gateway.rpcProcessor()->setTestServiceEnabled(true);
    if (!gateway.startListen(port, QHostAddress::LocalHost, false)) {
        std::fprintf(stderr, "bench_rpc: cannot listen on %u\n", port);
        return 1;
    }
    return QCoreApplication::exec();
}

int runPlain(quint16 port)
{
    QHttpResponseHeader header(200, QString(), 1, 1);
    header.setValue(QStringLiteral("Server"), QStringLiteral("MobileService"));
    header.setContentType(QStringLiteral("application/json; charset=UTF-8"));
    RpcResponse response(RpcRequest(QVariantMap{{QStringLiteral("id"), 1}}));
    response.setResult(1);
    const QByteArray body = response.toJSon();
    HttpServer http;
    QObject::connect(&http, &HttpServer::newRequest, &http,
                     [&](const QHttpRequestHeader &, const QByteArray &, const QString &id) { http.sendResponse(header, body, id); });
    if (!http.listen(QHostAddress::LocalHost, port))
        return 1;
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    const QByteArray mode = argc > 1 ? argv[1] : "";
    const quint16 port = argc > 2 ? quint16(QByteArray(argv[2]).toUInt()) : 8080;
    if (mode == "gateway")
        return runGateway(port);
    if (mode == "plain")
        return runPlain(port);
    std::fprintf(stderr, "usage: bench_rpc gateway|plain PORT\n");
    return 2;
}
