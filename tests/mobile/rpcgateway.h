/*
 * Runs a gateway with the portal function inside the test process and drives it from two kinds of
 * client. Construction looks up the handler and enables the test service; listen() must then
 * succeed before a client connects, since python() passes its port on to the child. call() builds
 * the JSON-RPC map that both routes share: post() turns it into raw HTTP bytes, while pythonPost()
 * wraps it into one entry of the list that python() takes. answerOf() unpacks one entry of the
 * returned list.
 */
#ifndef QUV_RPCGATEWAY_H
#define QUV_RPCGATEWAY_H

// A gateway with the portal and JSON-RPC function listening on loopback in the test process,
// and the two clients of its tests: raw requests, and the Python JSON-RPC client (urllib and
// http.client, several calls at once) run as a child while the gateway's event loop goes on.

#include "../http/rawclient.h"
#include "freeports.h"
#include "json.h"
#include "mobileproxyserver.h"
#include "mobilerpcrequesthandler.h"
#include "rpcprocessor.h"
#include "testsupport.h"

#include <QJsonDocument>
#include <QProcess>
#include <QtTest>

struct RpcGateway
{
    RpcGateway()
        : server(nullptr, MobileProxyServer::FunctionPortal)
    {
        server.setInitialPoolSize(0);
        // The cast leaves handler null when no handler of this type is registered under "rpc".
        handler = qobject_cast<MobileRpcRequestHandler *>(server.handler(QStringLiteral("rpc")));
        server.rpcProcessor()->setTestServiceEnabled(true);
    }
    bool listen()
    {
        port = QuvTest::listenOnFreePort([this](int candidate) { return server.startListen(candidate, QHostAddress::LocalHost, false); });
        // Port 0 stands for not listening, before this call as well as after a failed one.
        return port != 0;
    }

    static QByteArray post(const QVariantMap &call, const QByteArray &extra = QByteArray())
    {
        // Serialised first because Content-Length must count the bytes of the encoded body. The
        // extra headers go in as they are, so each needs its own closing CRLF.
        const QByteArray body = JSon::writeToByteArray(call);
        return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nCustom-Handler: rpc\r\nContent-Type: application/json\r\n" + extra
            + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
    static QVariantMap call(const QString &service, const QString &method, const QVariant &params = QVariantList())
    {
        return {{QStringLiteral("id"), 1}, {QStringLiteral("service"), service}, {QStringLiteral("method"), method},
                {QStringLiteral("params"), params}};
    }

    // The Python client's results, one map per request; empty when it did not finish.
    QVariantList python(const QVariantList &requests, int msecs = 60000)
    {
        QProcess client;
        client.start(QStringLiteral("python3"), {QuvTest::sourceDir() + QStringLiteral("/tests/mobile/rpcclient.py"),
                                                 QString::number(port), QString::fromUtf8(JSon::writeToByteArray(requests))});
        // The gateway answers from this thread's event loop, so a blocking wait would leave the
        // child without answers. On a timeout the QProcess destructor kills the child.
        if (!QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, msecs))
            return QVariantList();
        const QByteArray out = client.readAllStandardOutput();
        if (out.isEmpty())
            qWarning().noquote() << client.readAllStandardError();
        return QJsonDocument::fromJson(out).toVariant().toList();
    }
    static QVariantMap pythonPost(const QVariantMap &call, const QString &client = QStringLiteral("http.client"),
                                  double after = 0, const QVariantMap &headers = QVariantMap())
    {
        QVariantMap allHeaders{{QStringLiteral("Custom-Handler"), QStringLiteral("rpc")},
                               {QStringLiteral("Content-Type"), QStringLiteral("application/json")}};
        // Inserted after the defaults, so a header given under the same name replaces one.
        for (auto it = headers.begin(); it != headers.end(); ++it)
            allHeaders.insert(it.key(), it.value());
        return {{QStringLiteral("method"), QStringLiteral("POST")}, {QStringLiteral("path"), QStringLiteral("/")},
                {QStringLiteral("headers"), allHeaders}, {QStringLiteral("body"), QString::fromUtf8(JSon::writeToByteArray(call))},
                {QStringLiteral("client"), client}, {QStringLiteral("after"), after}};
    }
    static QVariantMap answerOf(const QVariant &result)
    {
        return JSon::read(result.toMap().value(QStringLiteral("body")).toString().toUtf8()).toMap();
    }

    MobileProxyServer server;
    MobileRpcRequestHandler *handler = nullptr;
    quint16 port = 0;
};

#endif
