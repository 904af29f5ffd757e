// JSON-RPC through the gateway over real HTTP on loopback: the handler's answers and refusals,
// and calls parked for a later answer (which are never left hanging).
#include "rpcgateway.h"
#include "rpcresponse.h"
#include "rpcserviceinterface.h"
#include "simpleexception.h"

#include <QElapsedTimer>

namespace {

// Parks every call under its first parameter, as a service that answers later does.
class ParkingService : public RpcServiceInterface
{
public:
    void init(RpcServerInterface *) override {}
    QByteArray processGetRequest(const QHttpRequestHeader &, const QString &, const QVariantMap &, QHttpResponseHeader &) override
    {
        return QByteArray();
    }
    QVariant processPostRequest(const QHttpRequestHeader &, const QString &, const QVariant &params, QHttpResponseHeader &,
                                bool &) override
    {
        throw SimpleException(params.toList().value(0).toString());
    }
    QVariant processRpcMessage(const QString &, const QVariant &, bool &) override { return QVariant(); }
    QString version() const override { return QString(); }
    QString info() const override { return QString(); }
};

// A gateway whose service "parking" parks every call.
struct ParkingGateway : RpcGateway
{
    ParkingGateway() { server.rpcProcessor()->registerService(QStringLiteral("parking"), &parking); }
    // Connects the client and parks its call under key.
    bool park(RawClient &client, const QString &key)
    {
        if (!client.connectTo(port))
            return false;
        client.send(post(call(QStringLiteral("parking"), QStringLiteral("m"), QVariantList{key})));
        return QTest::qWaitFor([&] { return handler->isPending(key); }, 5000);
    }
    ParkingService parking;
};

QVariantMap errorOf(const QByteArray &body)
{
    return JSon::read(body).toMap().value(QStringLiteral("error")).toMap();
}

} // namespace

class tst_MobileRpcRequestHandler : public QObject
{
    Q_OBJECT
private slots:
    void postIsAnswered();
    void otherRequests_data();
    void otherRequests();
    void sleepLeavesOthersServed();
    void parkedCallIsAnsweredOnce();
    void parkedCallTimesOut();
    void parkingAgainAnswersTheFirst();
    void unansweredWhenTheGatewayGoes();
};

void tst_MobileRpcRequestHandler::postIsAnswered()
{
    RpcGateway g;
    QVERIFY(g.listen());
    const QVariantList results = g.python({RpcGateway::pythonPost(RpcGateway::call(QStringLiteral("qooxdoo.test"), QStringLiteral("getInteger")),
                                                                  QStringLiteral("urllib"))});
    QCOMPARE(results.size(), 1);
    const QVariantMap result = results.first().toMap();
    QCOMPARE(result.value(QStringLiteral("status")).toInt(), 200);
    const QVariantMap headers = result.value(QStringLiteral("headers")).toMap();
    QCOMPARE(headers.value(QStringLiteral("server")).toString(), QStringLiteral("MobileService"));
    QCOMPARE(headers.value(QStringLiteral("content-type")).toString(), QStringLiteral("application/json; charset=UTF-8"));
    const QVariantMap answer = RpcGateway::answerOf(result);
    QCOMPARE(answer.value(QStringLiteral("result")).toInt(), 1);
    QCOMPARE(answer.value(QStringLiteral("id")).toString(), QStringLiteral("1"));
}

void tst_MobileRpcRequestHandler::otherRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::newRow("GET") << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nCustom-Handler: rpc\r\n\r\n") << 405;
    QTest::newRow("PUT") << QByteArray("PUT /x HTTP/1.1\r\nHost: 127.0.0.1\r\nCustom-Handler: rpc\r\nContent-Length: 2\r\n\r\n{}") << 405;
    QTest::newRow("upper-case marker") << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nCustom-Handler: RPC\r\nContent-Length: 2\r\n\r\n{}") << 403;
    QTest::newRow("body not JSON") << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nCustom-Handler: rpc\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}") << 200;
}

void tst_MobileRpcRequestHandler::otherRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    RpcGateway g;
    QVERIFY(g.listen());
    RawClient client;
    QVERIFY(client.connectTo(g.port));
    client.send(request);
    QVERIFY(client.waitResponses(1));
    QCOMPARE(client.headers.first().statusCode(), status);
    if (status == 405)
        QCOMPARE(client.headers.first().value(QStringLiteral("Allow")), QStringLiteral("POST"));
    if (status == 200)
        QCOMPARE(errorOf(client.bodies.first()), (QVariantMap{{QStringLiteral("origin"), 1}, {QStringLiteral("code"), 2}}));
}

// Ten callers wait two seconds each while others are answered at once.
void tst_MobileRpcRequestHandler::sleepLeavesOthersServed()
{
    RpcGateway g;
    QVERIFY(g.listen());
    QVariantList requests;
    for (int i = 0; i < 10; ++i)
        requests << RpcGateway::pythonPost(RpcGateway::call(QStringLiteral("qooxdoo.test"), QStringLiteral("sleep"), QVariantList{2}));
    for (int i = 0; i < 3; ++i)
        requests << RpcGateway::pythonPost(RpcGateway::call(QStringLiteral("qooxdoo.test"), QStringLiteral("getString")),
                                           QStringLiteral("urllib"), 0.5);
    const QVariantList results = g.python(requests);
    QCOMPARE(results.size(), 13);
    for (int i = 0; i < 13; ++i) {
        const QVariantMap result = results.at(i).toMap();
        QCOMPARE(result.value(QStringLiteral("status")).toInt(), 200);
        const double seconds = result.value(QStringLiteral("seconds")).toDouble();
        if (i < 10) {
            QCOMPARE(RpcGateway::answerOf(result).value(QStringLiteral("result")).toInt(), 2);
            QVERIFY2(seconds >= 1.9, qPrintable(QString::number(seconds)));
        } else {
            QCOMPARE(RpcGateway::answerOf(result).value(QStringLiteral("result")).toString(), QStringLiteral("Hello world"));
            QVERIFY2(seconds < 1.2, qPrintable(QString::number(seconds)));
        }
    }
}

void tst_MobileRpcRequestHandler::parkedCallIsAnsweredOnce()
{
    ParkingGateway g;
    QVERIFY(g.listen());
    RawClient client;
    QVERIFY(g.park(client, QStringLiteral("k")));
    QVERIFY(client.headers.isEmpty());

    QHttpResponseHeader header = RpcProcessor::jsonResponseHeader();
    g.handler->sendResponseForKey(QStringLiteral("k"), header, "{\"result\":\"late\"}");
    QVERIFY(client.waitResponses(1));
    QCOMPARE(client.headers.first().statusCode(), 200);
    QCOMPARE(client.bodies.first(), QByteArray("{\"result\":\"late\"}"));
    QVERIFY(!g.handler->isPending(QStringLiteral("k")));
    g.handler->sendResponseForKey(QStringLiteral("k"), header, "{\"result\":\"again\"}");
    QTest::qWait(100);
    client.pump();
    QCOMPARE(client.headers.size(), 1);
}

void tst_MobileRpcRequestHandler::parkedCallTimesOut()
{
    ParkingGateway g;
    g.handler->setDeferredTimeout(300);
    QVERIFY(g.listen());
    RawClient client;
    QTest::ignoreMessage(QtWarningMsg, "MobileRpcRequestHandler: a parked call was not answered in time");
    QVERIFY(g.park(client, QStringLiteral("k")));
    QVERIFY(client.waitResponses(1, 5000));
    QCOMPARE(client.headers.first().statusCode(), 200);
    const QVariantMap answer = JSon::read(client.bodies.first()).toMap();
    QCOMPARE(answer.value(QStringLiteral("id")).toString(), QStringLiteral("1"));
    QCOMPARE(answer.value(QStringLiteral("error")).toMap().value(QStringLiteral("code")).toInt(), int(RpcResponse::AnswerTimedOut));
    QCOMPARE(g.handler->pendingCount(), 0);
}

void tst_MobileRpcRequestHandler::parkingAgainAnswersTheFirst()
{
    ParkingGateway g;
    QVERIFY(g.listen());
    RawClient first;
    RawClient second;
    QVERIFY(g.park(first, QStringLiteral("k")));
    QVERIFY(g.park(second, QStringLiteral("k")));
    QVERIFY(first.waitResponses(1));
    QCOMPARE(errorOf(first.bodies.first()).value(QStringLiteral("code")).toInt(), int(RpcResponse::AnswerReplaced));
    g.handler->sendResponseForKey(QStringLiteral("k"), RpcProcessor::jsonResponseHeader(), "{}");
    QVERIFY(second.waitResponses(1));
    QCOMPARE(second.bodies.first(), QByteArray("{}"));
}

void tst_MobileRpcRequestHandler::unansweredWhenTheGatewayGoes()
{
    auto *g = new ParkingGateway;
    QVERIFY(g->listen());
    RawClient client;
    QVERIFY(g->park(client, QStringLiteral("k")));
    delete g;
    // Answered or closed, never left waiting.
    QVERIFY(QTest::qWaitFor([&] { client.pump(); return !client.headers.isEmpty() || client.socket->state() == QAbstractSocket::UnconnectedState; }, 5000));
}

QTEST_MAIN(tst_MobileRpcRequestHandler)
#include "tst_mobilerpcrequesthandler.moc"
