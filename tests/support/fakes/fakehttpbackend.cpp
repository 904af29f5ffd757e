// Stand-in for an HTTP back end of a pool (built as fakehttpbackend). It joins the channel
// named after "-messagesocket", reports "Ready" and answers every forwarded request with 200,
// the header "X-Backend-Pid" and the body "<method> <path> <body>". Arguments:
//   -paths JSON       announce these paths first ("Paths" message, the JSON as payload)
//   -hold N           keep the first N requests and answer them together, last first
//   -exit N           end with code N once connected (a pool's stop codes)
// Started as a service's back end ("-servescriptspawner" names the channel), it also takes
// further arguments from QUV_FAKE_BACKEND_ARGS (a JSON array) and appends its own command line
// as one JSON line to the file QUV_FAKE_BACKEND_ARGV names.
#include "httpproxyclient.h"
#include "qhttprequestheader.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QList>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const QByteArray argvFile = qgetenv("QUV_FAKE_BACKEND_ARGV");
    if (!argvFile.isEmpty()) {
        QFile file(QString::fromLocal8Bit(argvFile));
        if (file.open(QIODevice::Append))
            file.write(QJsonDocument(QJsonArray::fromStringList(args)).toJson(QJsonDocument::Compact) + '\n');
    }
    const QVariantList extra = QJsonDocument::fromJson(qgetenv("QUV_FAKE_BACKEND_ARGS")).array().toVariantList();
    for (const QVariant &value : extra)
        args << value.toString();
    auto option = [&](const char *name) {
        const int at = args.indexOf(QLatin1String(name));
        return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : QString();
    };
    HttpProxyClient client;
    QString address = HttpProxyClient::channelAddress(args, QStringLiteral("-messagesocket"));
    if (address.isEmpty())
        address = HttpProxyClient::channelAddress(args, QStringLiteral("-servescriptspawner"));
    if (!client.connectToProxy(address, 10000)) {
        std::fprintf(stderr, "fakehttpbackend: cannot connect\n");
        return 2;
    }
    if (!option("-exit").isEmpty())
        return option("-exit").toInt();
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
