// Stand-in for the mobile worker program (built as quvmobile). It joins the pool's message
// channel named after "-messagesocket" and is told what to do by arguments and messages:
//   -fakenoconnect        never connect (the pool must end it as a failed start)
//   -fakenoready          connect but report no "Ready"
//   -fakeexit N           exit with code N right after reporting "Ready"
//   -fakecrash            end with SIGSEGV right after reporting "Ready"
//   -fakeignorequit       stay on "Quit" (otherwise exit 0)
//   -fakehttpecho         answer every "HttpRequest" with 200 and a body of the request's
//                         header followed by its body
//   -fakewebapi           (or QUV_FAKE_WEBAPI=1 in its environment) a web API worker: an
//                         "HttpRequest" whose query item "method" or SOAP action names "Login"
//                         opens a session (reported as "SessionId", answered with
//                         {"method": "Login", "pid", "sessionId"}); any other is answered with
//                         {"pid", "sessionId"} of the session it holds
// With QUV_FAKE_READY_FILE set it reports "Ready" only once that file exists.
// Messages it takes: "Exit" {"Code"}, "Crash", "Oversize" (announces a message past the
// channel's limit), "Say" {"Reply": map} (sends the map back), "Pieces" {"Reply": map,
// "Piece": n, "Upto": m, "Kill": bool} (sends the map back with the payload, n bytes a write
// 10 ms apart, only the first m bytes of the message when m is above 0, then kills itself
// with SIGKILL when told), "Data" (sent back as it came,
// to the same socket), "SocketHost", "InitialMobileData", "RedirectRequest", "Redirected",
// "ScriptMessage", "SystemMessage" and "SessionList" (their header, and the payload as
// "Payload", as a JSON text frame to the socket they name, else to every socket), "Hello"
// (ignored); any other message is echoed as
// {"Action": "Echo", "Received": header} with the same payload.
// Its "Ready" report carries its arguments ("Arguments") and process id ("Pid"). When
// QUV_FAKE_CHILD_DIR names a folder, every start appends its arguments there to "quvmobile-argv"
// (one JSON array a line), so that a test of a program that starts it sees its command line.
// With "-rpccall" (or GATEWAY_INTERFACE set) it is a one-shot CGI program instead: it reads its
// standard input to the end and answers on standard output as the query item "fake" says: "echo" (default: 200 with a
// JSON body of its arguments, the CGI variables and the input), "five" (201, two header lines
// and the five body bytes "a\r\n\r\n"), "sleep" (never answers), "crash", "noheader" (no
// CR LF CR LF), "badheader" (no status line), "stderr" (1 MiB on standard error first).
#include "httpproxyclient.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <csignal>
#include <cstdio>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The channel's own descriptor (the client reads and writes it directly): the Unix socket whose
// peer is the pool, this program's parent. (Its peer's name is no help: the pool's listener was
// bound under a temporary name and moved into place.)
int channelDescriptor()
{
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_un peer {};
        socklen_t length = sizeof peer;
        struct ucred cred {};
        socklen_t credLength = sizeof cred;
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 && peer.sun_family == AF_UNIX
            && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLength) == 0 && cred.pid == ::getppid())
            return fd;
    }
    return -1;
}

// A real crash even in a sanitized build, whose handler would turn it into an exit.
void crash()
{
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
}

// The method a web API request names: the query item "method" of its target, else the last
// path segment of its SOAP action.
QString webApiMethod(const QByteArray &requestHeader)
{
    const QList<QByteArray> lines = requestHeader.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).split(' ');
    const QUrlQuery query(QUrl(QString::fromLatin1(requestLine.value(1))).query());
    if (query.hasQueryItem(QStringLiteral("method")))
        return query.queryItemValue(QStringLiteral("method"));
    for (const QByteArray &line : lines) {
        const QByteArray lower = line.toLower();
        QByteArray action;
        if (lower.startsWith("soapaction:"))
            action = line.mid(11).trimmed();
        else if (lower.startsWith("content-type:") && lower.contains("action="))
            action = line.mid(lower.indexOf("action=") + 7).trimmed();
        action.replace('"', QByteArray());
        if (!action.isEmpty())
            return QString::fromLatin1(action.mid(action.lastIndexOf('/') + 1));
    }
    return QString();
}

} // namespace

int cgiCall(const QStringList &args)
{
    QFile in;
    in.open(stdin, QIODevice::ReadOnly);
    const QByteArray input = in.readAll();
    const QUrlQuery query(qEnvironmentVariable("QUERY_STRING"));
    const QString mode = query.queryItemValue(QStringLiteral("fake"));
    QFile out;
    out.open(stdout, QIODevice::WriteOnly);
    if (mode == QLatin1String("sleep")) {
        QThread::sleep(3600);
        return 0;
    }
    if (mode == QLatin1String("crash"))
        crash();
    if (mode == QLatin1String("noheader")) {
        out.write("HTTP/1.1 200 OK\r\nA: 1\r\n");
        return 0;
    }
    if (mode == QLatin1String("badheader")) {
        out.write("no status line here\r\n\r\nbody");
        return 0;
    }
    if (mode == QLatin1String("five")) {
        out.write("HTTP/1.1 201 Created\r\nX-One: 1\r\nX-Two: 2\r\n\r\na\r\n\r\n");
        return 0;
    }
    if (mode == QLatin1String("stderr")) {
        QFile err;
        err.open(stderr, QIODevice::WriteOnly);
        err.write(QByteArray(1 << 20, 'e'));
    }
    QVariantMap env;
    for (const char *name : {"REQUEST_METHOD", "CONTENT_LENGTH", "QUERY_STRING", "CONTENT_TYPE", "REMOTE_ADDR", "CONNECTION_ID"})
        env.insert(QLatin1String(name), qEnvironmentVariable(name));
    const QByteArray body = QJsonDocument::fromVariant(QVariantMap{{QStringLiteral("arguments"), args},
                                                                   {QStringLiteral("environment"), env},
                                                                   {QStringLiteral("input"), QString::fromUtf8(input)}})
                                .toJson(QJsonDocument::Compact);
    out.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
              + "\r\n\r\n" + body);
    return 0;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QByteArray record = qgetenv("QUV_FAKE_CHILD_DIR");
    if (!record.isEmpty()) {
        QFile file(QFile::decodeName(record) + QStringLiteral("/quvmobile-argv"));
        if (file.open(QIODevice::Append))
            file.write(QJsonDocument::fromVariant(args).toJson(QJsonDocument::Compact) + '\n');
    }
    // A web server's CGI module starts it without "-rpccall" but names its interface.
    if (args.contains(QStringLiteral("-rpccall")) || qEnvironmentVariableIsSet("GATEWAY_INTERFACE"))
        return cgiCall(args);
    if (args.contains(QStringLiteral("-fakenoconnect")))
        return app.exec();
    HttpProxyClient client;
    if (!client.connectToProxy(HttpProxyClient::channelAddress(args, QStringLiteral("-messagesocket")), 10000)) {
        std::fprintf(stderr, "fake quvmobile: cannot connect\n");
        return 2;
    }
    // The pool closes the channel it refuses or that broke its rules: the exit code says so.
    QObject::connect(&client, &HttpProxyClient::disconnected, &app, [] { QCoreApplication::exit(42); });
    const QStringList reported{QStringLiteral("SocketHost"),    QStringLiteral("InitialMobileData"),
                               QStringLiteral("RedirectRequest"), QStringLiteral("Redirected"),
                               QStringLiteral("ScriptMessage"), QStringLiteral("SystemMessage"),
                               QStringLiteral("SessionList")};
    const bool webApi = args.contains(QStringLiteral("-fakewebapi")) || qgetenv("QUV_FAKE_WEBAPI") == "1";
    QString session;
    int sessions = 0;
    QObject::connect(&client, &HttpProxyClient::messageReceived, &app,
                     [&](const QVariantMap &header, const QByteArray &payload) {
                         const QString action = header.value(QStringLiteral("Action")).toString();
                         if (action == QLatin1String("Quit")) {
                             if (!args.contains(QStringLiteral("-fakeignorequit")))
                                 QCoreApplication::exit(0);
                         } else if (action == QLatin1String("Exit")) {
                             QCoreApplication::exit(header.value(QStringLiteral("Code")).toInt());
                         } else if (action == QLatin1String("Crash")) {
                             crash();
                         } else if (action == QLatin1String("Oversize")) {
                             client.sendMessage({}, QByteArray());
                             // A raw length past the limit, as a broken worker would write it.
                             const QByteArray bytes = QByteArray::fromHex("fffffff0") + QByteArray(1024, 'x');
                             const int fd = channelDescriptor();
                             if (fd < 0 || ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) != bytes.size())
                                 std::fprintf(stderr, "fake quvmobile: cannot write to the channel\n");
                         } else if (action == QLatin1String("Pieces")) {
                             const QByteArray frame = ProxyChannelCodec::encode(header.value(QStringLiteral("Reply")).toMap(), payload);
                             const int piece = qMax(1, header.value(QStringLiteral("Piece")).toInt());
                             const int upto = header.value(QStringLiteral("Upto")).toInt();
                             const int end = upto > 0 ? qMin(upto, frame.size()) : frame.size();
                             const int fd = channelDescriptor();
                             for (int at = 0; at < end && fd >= 0; at += piece) {
                                 const int n = qMin(piece, end - at);
                                 if (::send(fd, frame.constData() + at, size_t(n), MSG_NOSIGNAL) != n)
                                     break;
                                 QThread::msleep(10);
                             }
                             if (header.value(QStringLiteral("Kill")).toBool())
                                 std::raise(SIGKILL);
                         } else if (action == QLatin1String("Data")) {
                             client.sendMessage({{QStringLiteral("Action"), QStringLiteral("Data")},
                                                 {QStringLiteral("SocketId"), header.value(QStringLiteral("SocketId"))},
                                                 {QStringLiteral("Binary"), header.value(QStringLiteral("Binary"))}},
                                                payload);
                         } else if (reported.contains(action)) {
                             QVariantMap shown = header;
                             if (!payload.isEmpty())
                                 shown.insert(QStringLiteral("Payload"), QString::fromUtf8(payload));
                             client.sendMessage({{QStringLiteral("Action"), QStringLiteral("Data")},
                                                 {QStringLiteral("SocketId"), header.value(QStringLiteral("SocketId"))},
                                                 {QStringLiteral("Binary"), false}},
                                                QJsonDocument::fromVariant(shown).toJson(QJsonDocument::Compact));
                         } else if (action == QLatin1String("Hello")) {
                         } else if (action == QLatin1String("HttpRequest") && webApi) {
                             const qint64 pid = QCoreApplication::applicationPid();
                             QVariantMap answer{{QStringLiteral("pid"), pid}};
                             if (webApiMethod(header.value(QStringLiteral("RequestHeader")).toByteArray()) == QLatin1String("Login")) {
                                 session = QStringLiteral("S%1x%2").arg(pid).arg(++sessions);
                                 client.sendMessage({{QStringLiteral("Action"), QStringLiteral("SessionId")},
                                                     {QStringLiteral("SessionId"), session},
                                                     {QStringLiteral("UserId"), QStringLiteral("u%1").arg(pid)}});
                                 answer.insert(QStringLiteral("method"), QStringLiteral("Login"));
                             }
                             answer.insert(QStringLiteral("sessionId"), session);
                             client.sendMessage({{QStringLiteral("Action"), QStringLiteral("HttpResponse")},
                                                 {QStringLiteral("RequestId"), header.value(QStringLiteral("RequestId"))},
                                                 {QStringLiteral("ResponseHeader"),
                                                  QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n")}},
                                                QJsonDocument::fromVariant(answer).toJson(QJsonDocument::Compact));
                         } else if (action == QLatin1String("HttpRequest") && args.contains(QStringLiteral("-fakehttpecho"))) {
                             client.sendMessage({{QStringLiteral("Action"), QStringLiteral("HttpResponse")},
                                                 {QStringLiteral("RequestId"), header.value(QStringLiteral("RequestId"))},
                                                 {QStringLiteral("ResponseHeader"),
                                                  QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")}},
                                                header.value(QStringLiteral("RequestHeader")).toByteArray() + payload);
                         } else if (action == QLatin1String("Say")) {
                             client.sendMessage(header.value(QStringLiteral("Reply")).toMap(), payload);
                         } else {
                             client.sendMessage({{QStringLiteral("Action"), QStringLiteral("Echo")},
                                                 {QStringLiteral("Received"), header}},
                                                payload);
                         }
                     });
    const QString readyFile = qEnvironmentVariable("QUV_FAKE_READY_FILE");
    while (!readyFile.isEmpty() && !QFile::exists(readyFile))
        QThread::msleep(20);
    if (!args.contains(QStringLiteral("-fakenoready")))
        client.sendMessage({{QStringLiteral("Action"), QStringLiteral("StateChange")},
                            {QStringLiteral("State"), QStringLiteral("Ready")},
                            {QStringLiteral("Arguments"), args},
                            {QStringLiteral("Pid"), QCoreApplication::applicationPid()}});
    client.waitForBytesWritten(5000);
    const int exitAt = args.indexOf(QStringLiteral("-fakeexit"));
    if (exitAt >= 0 && exitAt + 1 < args.size())
        return args.at(exitAt + 1).toInt();
    if (args.contains(QStringLiteral("-fakecrash")))
        crash();
    return app.exec();
}
