#include "mobileproxyserver.h"
#include "mobilewebdavrequesthandler.h"

#include <QtTest>

class tst_MobileWebDAVRequestHandler : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { qRegisterMetaType<QHttpResponseHeader>(); }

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
        MobileWebDAVRequestHandler handler(&server, &server);
        const QHttpRequestHeader header(method, target);
        QCOMPARE(handler.canHandleRequest(header, MobileRequestPath()), claimed);
        QCOMPARE(MobileWebDAVRequestHandler::sessionId(header), session);
    }

    void unplacedRequestsGetThePage_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("no session in the name") << "/webdav/doc.docx";
        QTest::newRow("unknown session") << "/download?action=7&sessionId=S1";
    }

    void unplacedRequestsGetThePage()
    {
        QFETCH(QString, target);
        MobileProxyServer server(nullptr, 15);
        MobileWebDAVRequestHandler handler(&server, &server);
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
