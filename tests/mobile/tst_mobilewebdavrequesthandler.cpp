/*
 * Checks how the gateway claims document and download requests, which session it reads from them
 * and where it sends them. Two of the tests call the handler directly on a server that does not
 * listen and look at its return values or at the server's signal. The third goes over a real
 * connection to a fake worker, which must hold session S1 before the request is sent. Each data
 * row builds its own server, so no session is carried from one row to the next.
 */
#include "../http/rawclient.h"
#include "freeports.h"
#include "mobileproxyprocess.h"
#include "mobileproxyserver.h"
#include "mobilewebdavrequesthandler.h"
#include "proxyserverevent.h"
#include "testsupport.h"

#include <QtTest>

class tst_MobileWebDAVRequestHandler : public QObject
{
    Q_OBJECT
private slots:
    // The last test reads a response header back out of a signal spy, which can record the
    // argument only if its type is known to the meta-type system.
    void initTestCase() { qRegisterMetaType<QHttpResponseHeader>(); }

    // In a path the session stands between the dash and the first full stop: "x-S1.y-z.docx" gives
    // "S1", and the second dash no longer counts. Percent codes are resolved first, so
    // "a%2DS%20.docx" becomes "a-S .docx" and gives "S " with its blank. Claim and session are
    // independent: "doc.docx" is claimed without a session, and a download by POST has a session
    // but is not claimed.
    void claimsAndSession_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("claimed");
        QTest::addColumn<QString>("session");
        QTest::newRow("first full stop ends the name") << "GET" << "/webdav/x-S1.y-z.docx" << true << "S1";
        QTest::newRow("put") << "PUT" << "/webdav/x-S1.docx" << true << "S1";
        QTest::newRow("propfind") << "PROPFIND" << "/webdav/x-S1.docx" << true << "S1";
        QTest::newRow("encoded name") << "GET" << "/webdav/a%2DS%20.docx" << true << "S ";
        QTest::newRow("no dash") << "GET" << "/webdav/doc.docx" << true << "";
        QTest::newRow("download") << "GET" << "/download?action=7&sessionId=S1" << true << "S1";
        // An action that is present but empty counts like a missing one.
        QTest::newRow("empty action") << "GET" << "/download?action=&sessionId=S1" << false << "S1";
        QTest::newRow("no session") << "GET" << "/download?action=7" << false << "";
        QTest::newRow("download by post") << "POST" << "/download?action=7&sessionId=S1" << false << "S1";
    }

    void claimsAndSession()
    {
        QFETCH(QString, method);
        QFETCH(QString, target);
        QFETCH(bool, claimed);
        QFETCH(QString, session);
        MobileProxyServer server(nullptr, 15);
        // Declared after the server it points to, so it is destroyed first.
        MobileWebDAVRequestHandler handler(&server, &server);
        const QHttpRequestHeader header(method, target);
        // The path argument is left empty; the method and target in the header are enough to
        // decide these rows.
        QCOMPARE(handler.canHandleRequest(header, MobileRequestPath()), claimed);
        QCOMPARE(MobileWebDAVRequestHandler::sessionId(header), session);
    }

    void reachTheSessionsWorker_data()
    {
        // The third column is the request line the worker must have received, unchanged and with
        // its query. The 404 rows leave it empty, since no worker answers them.
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("echoed");
        QTest::newRow("put") << QByteArray("PUT /webdav/x-S1.y-z.docx HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody")
                             << 200 << QByteArray("PUT /webdav/x-S1.y-z.docx HTTP/1.1");
        QTest::newRow("propfind") << QByteArray("PROPFIND /webdav/x-S1.y-z.docx HTTP/1.1\r\nHost: h\r\nDepth: 0\r\n\r\n")
                                  << 200 << QByteArray("PROPFIND /webdav/x-S1.y-z.docx HTTP/1.1");
        QTest::newRow("get") << QByteArray("GET /webdav/x-S1.y-z.docx HTTP/1.1\r\nHost: h\r\n\r\n")
                             << 200 << QByteArray("GET /webdav/x-S1.y-z.docx HTTP/1.1");
        QTest::newRow("download") << QByteArray("GET /download?action=7&sessionId=S1 HTTP/1.1\r\nHost: h\r\n\r\n")
                                  << 200 << QByteArray("GET /download?action=7&sessionId=S1 HTTP/1.1");
        QTest::newRow("other session") << QByteArray("PUT /webdav/x-S2.docx HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx")
                                       << 404 << QByteArray();
        QTest::newRow("no session in the name") << QByteArray("GET /webdav/doc.docx HTTP/1.1\r\nHost: h\r\n\r\n") << 404 << QByteArray();
    }

    // Over the gateway's own listener to the fake worker that holds session S1, which answers
    // with what it received.
    void reachTheSessionsWorker()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QByteArray, echoed);
        MobileProxyServer server(nullptr, 15);
        server.setProgram(QuvTest::binaryDir() + QStringLiteral("/tests/support/fakes/bin/quvmobile"),
                          {QStringLiteral("-fakehttpecho")}, QStringLiteral("-messagesocket"));
        // With a single worker it is certain which one gets S1, and the row for S2 can find no
        // other.
        server.setInitialPoolSize(1);
        const quint16 port = QuvTest::listenOnFreePort([&](int p) { return server.startListen(p, QHostAddress::LocalHost, false); });
        QVERIFY(port);
        MobileProxyProcess *worker = nullptr;
        // The list can still be empty on the first rounds, so the pointer is looked up anew each
        // time. Waiting this way keeps the event loop running, which the gateway needs because it
        // lives on this thread.
        QVERIFY(QTest::qWaitFor([&] {
            const auto all = server.processes();
            worker = all.isEmpty() ? nullptr : qobject_cast<MobileProxyProcess *>(all.first().data());
            return worker && worker->isReady();
        }, 15000));
        const QVariantMap login{{"Action", "SessionId"}, {"SessionId", "S1"}};
        // Has the fake worker send the session message back, as a worker does after a login; the
        // gateway learns the session from that reply. The event queue takes ownership of the
        // event. The reply comes later, hence the wait before any request goes out.
        QCoreApplication::postEvent(worker, new ProxyServerEvent(ProxyServerEvent::Message, QVariantMap{
                                                {"header", QVariantMap{{"Action", "Say"}, {"Reply", login}}}}));
        QTRY_COMPARE(worker->sessionId(), QStringLiteral("S1"));

        RawClient client;
        QVERIFY(client.connectTo(port));
        client.send(request);
        QVERIFY(client.waitResponses(1));
        QCOMPARE(client.headers.at(0).statusCode(), status);
        if (status == 200) {
            QVERIFY2(client.bodies.at(0).startsWith(echoed), client.bodies.at(0).constData());
            // Only the PUT row has this body. The echo must end with the blank line and the four
            // bytes, which shows that the body was passed on along with the head.
            if (request.endsWith("body"))
                QVERIFY(client.bodies.at(0).endsWith("\r\n\r\nbody"));
        } else {
            QVERIFY(client.bodies.at(0).contains("<html"));
            // The worker's count is still 0, so the refused request was not booked on it.
            QCOMPARE(worker->count(), 0);
        }
    }

    void unplacedRequestsGetThePage_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("no session in the name") << "/webdav/doc.docx";
        // The same target succeeds in the test above; here no worker holds S1.
        QTest::newRow("unknown session") << "/download?action=7&sessionId=S1";
    }

    void unplacedRequestsGetThePage()
    {
        QFETCH(QString, target);
        MobileProxyServer server(nullptr, 15);
        MobileWebDAVRequestHandler handler(&server, &server);
        // Without a connection the answer can be seen only as the server's signal, with the
        // response header as its first argument and the page as its second.
        QSignalSpy page(&server, &MobileProxyServer::sendResponse);
        handler.handleRequest(QHttpRequestHeader(QStringLiteral("GET"), target), QByteArray(), QStringLiteral("s"),
                              MobileRequestPath());
        QCOMPARE(page.size(), 1);
        QCOMPARE(page.first().at(0).value<QHttpResponseHeader>().statusCode(), 404);
        QVERIFY(!page.first().at(1).toByteArray().isEmpty());
    }
};

QTEST_MAIN(tst_MobileWebDAVRequestHandler)
#include "tst_mobilewebdavrequesthandler.moc"
