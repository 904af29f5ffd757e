// Stand-in for an HTTP back end of a pool (built as fakehttpbackend). It joins the channel
// named after "-messagesocket", reports "Ready" and answers every forwarded request with 200,
// the header "X-Backend-Pid" and the body "<method> <path> <body>". Arguments:
//   -protocol 0|1     how it writes answer headers (0: Base64), as the pool is set
//   -paths JSON       announce these paths first ("Paths" message, the JSON as payload)
//   -hold N           keep the first N requests and answer them together, last first
#include "httpproxyclient.h"
#include "qhttprequestheader.h"

#include <QCoreApplication>
#include <QList>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    auto option = [&](const char *name) {
        const int at = args.indexOf(QLatin1String(name));
        return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : QString();
    };
    HttpProxyClient client;
    if (!client.connectToProxy(HttpProxyClient::channelAddress(args, QStringLiteral("-messagesocket")), 10000)) {
        std::fprintf(stderr, "fakehttpbackend: cannot connect\n");
        return 2;
    }
    client.setProtocol(option("-protocol") == QLatin1String("0") ? 0 : 1);
    QObject::connect(&client, &HttpProxyClient::disconnected, &app, [] { QCoreApplication::exit(42); });
    int hold = option("-hold").toInt();
    struct Held
    {
        QString requestId;
        QByteArray body;
    };
    QList<Held> held;
    auto answer = [&client](const QString &requestId, const QByteArray &body) {
        QHttpResponseHeader header(200, QStringLiteral("OK"), 1, 1);
        header.setValue(QStringLiteral("X-Backend-Pid"), QString::number(QCoreApplication::applicationPid()));
        header.setValue(QStringLiteral("Content-Type"), QStringLiteral("text/plain"));
        client.setProperty("RequestId", requestId);
        client.sendResponse(header, body);
    };
    QObject::connect(&client, &HttpProxyClient::httpRequest, &app,
                     [&](const QString &requestId, const QByteArray &headerText, const QByteArray &body) {
                         const QHttpRequestHeader request(QString::fromUtf8(headerText));
                         const QByteArray text = request.method().toUtf8() + ' ' + request.path().toUtf8() + ' ' + body;
                         if (hold > 0) {
                             held.append({requestId, text});
                             if (held.size() < hold)
                                 return;
                             hold = 0;
                             for (int i = held.size() - 1; i >= 0; --i)
                                 answer(held.at(i).requestId, held.at(i).body);
                             held.clear();
                             return;
                         }
                         answer(requestId, text);
                     });
    QObject::connect(&client, &HttpProxyClient::messageReceived, &app, [](const QVariantMap &header, const QByteArray &) {
        if (header.value(QStringLiteral("Action")).toString() == QLatin1String("Quit"))
            QCoreApplication::exit(0);
    });
    const QString paths = option("-paths");
    if (!paths.isEmpty())
        client.sendMessage({{QStringLiteral("Action"), QStringLiteral("Paths")}}, paths.toUtf8());
    client.sendMessage({{QStringLiteral("Action"), QStringLiteral("StateChange")}, {QStringLiteral("State"), QStringLiteral("Ready")}});
    return app.exec();
}
