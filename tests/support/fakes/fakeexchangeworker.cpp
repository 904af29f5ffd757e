// Stand-in for the automation program in its exchange-server mode: the fake quvautomation4
// hands itself over to this program (same process, same parent) when "-exchangeserver" is on
// its command line. It joins the pool's channel named after "-exchangeserver" (checked, as a
// real worker: a socket of its user served by its parent), writes the request header
// "POST / HTTP/1.1" with "Host" and "CompanyId" to standard output, reports "Ready" and then
// serves: with "-exchangetransfertype http" every "HttpRequest" gets 200 with the headers
// "X-Exchange-Protocol" and "X-Worker-Pid" and the body "<protocol> <method> <path>\n<body>";
// otherwise every relayed connection's bytes are echoed back on it. It ends with 0 on "Quit",
// when the channel closes, and after "-quitidletime" milliseconds without traffic.
// Told what to do through the folder QUV_FAKE_CHILD_DIR names, when set:
//   quvautomation4-argv      every start appends its arguments (one JSON array a line)
//   exchange-pids            every start appends "<pid> <protocol>"
//   exchange-joined          every start that joined the pool's channel appends the same
//   exchangeinitialnotready  workers started without "-quitidletime" (the initial ones) never
//                            report "Ready", so that what waits brings additional workers
//   exchangeexit             exit with this code before serving (101: login failed, 100: no
//                            server); exchangeexit.<protocol> for the workers of one protocol
//   exchangeexitafter        exit with the code of exchangeexit only after "Ready" and this many
//                            milliseconds
//   exchangecompany          the CompanyId it reports (default "fakecompany")
#include "httpproxyclient.h"
#include "qhttprequestheader.h"
#include "socketproxyclient.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QTimer>

#include <cstdio>

namespace {

QString folder()
{
    return qEnvironmentVariable("QUV_FAKE_CHILD_DIR");
}

bool isTold(const QString &name)
{
    return !folder().isEmpty() && QFile::exists(folder() + QLatin1Char('/') + name);
}

QByteArray readTold(const QString &name)
{
    if (folder().isEmpty())
        return QByteArray();
    QFile file(folder() + QLatin1Char('/') + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (!folder().isEmpty()) {
        QFile file(folder() + QStringLiteral("/quvautomation4-argv"));
        if (file.open(QIODevice::Append))
            file.write(QJsonDocument::fromVariant(args).toJson(QJsonDocument::Compact) + '\n');
    }
    auto option = [&](const char *name) {
        const int at = args.indexOf(QLatin1String(name));
        return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : QString();
    };
    const QString protocol = option("-exchangeprotocol");
    if (!folder().isEmpty()) {
        QFile file(folder() + QStringLiteral("/exchange-pids"));
        if (file.open(QIODevice::Append))
            file.write(QByteArray::number(QCoreApplication::applicationPid()) + ' ' + protocol.toUtf8() + '\n');
    }
    QByteArray exitText = readTold(QStringLiteral("exchangeexit.") + protocol);
    if (exitText.isEmpty())
        exitText = readTold(QStringLiteral("exchangeexit"));
    const int exitAfter = readTold(QStringLiteral("exchangeexitafter")).toInt();
    if (!exitText.isEmpty() && exitAfter <= 0)
        return exitText.toInt();
    const QString address = option("-exchangeserver");
    if (address.isEmpty())
        return 100;

    const bool http = option("-exchangetransfertype") == QLatin1String("http");
    HttpProxyClient httpClient;
    SocketProxyClient socketClient;
    ProxyClientBase *client = http ? static_cast<ProxyClientBase *>(&httpClient) : &socketClient;
    if (!client->connectToParent(address, 10000)) {
        std::fprintf(stderr, "fake exchange worker: cannot join the pool's channel\n");
        return 100;
    }
    if (!folder().isEmpty()) {
        QFile file(folder() + QStringLiteral("/exchange-joined"));
        if (file.open(QIODevice::Append))
            file.write(QByteArray::number(QCoreApplication::applicationPid()) + ' ' + protocol.toUtf8() + '\n');
    }
    QTimer idle;
    idle.setSingleShot(true);
    const int idleMsecs = option("-quitidletime").toInt();
    QObject::connect(&idle, &QTimer::timeout, &app, [] { QCoreApplication::exit(0); });
    auto busy = [&] {
        if (idleMsecs > 0)
            idle.start(idleMsecs);
    };
    busy();
    QObject::connect(client, &ProxyClientBase::disconnected, &app, [] { QCoreApplication::exit(0); });
    QObject::connect(client, &ProxyClientBase::messageReceived, &app, [](const QVariantMap &header, const QByteArray &) {
        if (header.value(QStringLiteral("Action")).toString() == QLatin1String("Quit"))
            QCoreApplication::exit(0);
    });
    QObject::connect(&httpClient, &HttpProxyClient::httpRequest, &app,
                     [&](const QString &requestId, const QByteArray &headerText, const QByteArray &body) {
                         busy();
                         const QHttpRequestHeader request(QString::fromUtf8(headerText));
                         QHttpResponseHeader answer(200, QStringLiteral("OK"), 1, 1);
                         answer.setValue(QStringLiteral("X-Exchange-Protocol"), protocol);
                         answer.setValue(QStringLiteral("X-Worker-Pid"), QString::number(QCoreApplication::applicationPid()));
                         answer.setValue(QStringLiteral("Content-Type"), QStringLiteral("text/plain"));
                         httpClient.setProperty("RequestId", requestId);
                         httpClient.sendResponse(answer, protocol.toUtf8() + ' ' + request.method().toUtf8() + ' '
                                                             + request.path().toUtf8() + '\n' + body);
                     });
    QObject::connect(&socketClient, &SocketProxyClient::socketData, &app,
                     [&](const QString &socketId, const QByteArray &data) {
                         busy();
                         socketClient.sendSocketData(socketId, data);
                     });

    // What the real program writes once its exchange server serves.
    const QByteArray company = readTold(QStringLiteral("exchangecompany"));
    const QByteArray announce = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nCompanyId: "
        + (company.isEmpty() ? QByteArray("fakecompany") : company) + "\r\n\r\n";
    std::fwrite(announce.constData(), 1, size_t(announce.size()), stdout);
    std::fflush(stdout);
    const bool initial = !args.contains(QStringLiteral("-quitidletime"));
    if (!initial || !isTold(QStringLiteral("exchangeinitialnotready")))
        client->setReady();
    if (!exitText.isEmpty()) {
        const int code = exitText.toInt();
        QTimer::singleShot(exitAfter, &app, [code] { QCoreApplication::exit(code); });
    }
    return app.exec();
}
