/*
 * Checks which requests the firewall handler claims and that handling one sends no response
 * through its signal. Each row builds a request header, asks canHandleRequest(), and then calls
 * handleRequest() whether or not the request was claimed.
 */
#include "mobilefwrequesthandler.h"
#include "mobileproxyserver.h"
#include "productdomain.h"

#include <QtTest>

class tst_MobileFwRequestHandler : public QObject
{
    Q_OBJECT
private slots:
    void recognition_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<bool>("taken");
        const QString fw = QStringLiteral("fw.") + QuvProductDomain();
        QTest::newRow("path under /fw") << "GET" << "/fw/x?y=1" << "" << true;
        // The method is compared without regard to case, and the path needs no slash after "/fw".
        QTest::newRow("lower-case get") << "get" << "/fwanything" << "" << true;
        QTest::newRow("post") << "POST" << "/fw/x" << "" << false;
        // The path says nothing here; the subprotocol alone decides, as the next row shows.
        QTest::newRow("firewall upgrade") << "GET" << "/ws" << fw << true;
        QTest::newRow("other subprotocol") << "GET" << "/ws" << QStringLiteral("api.") + QuvProductDomain() << false;
        QTest::newRow("plain get") << "GET" << "/index.html" << "" << false;
    }

    void recognition()
    {
        QFETCH(QString, method);
        QFETCH(QString, target);
        QFETCH(QString, protocol);
        QFETCH(bool, taken);
        MobileProxyServer server(nullptr, 15);
        // The server is also the parent. Declared after it, the handler is destroyed first and
        // leaves the parent's list, so it is not deleted twice.
        MobileFwRequestHandler handler(&server, &server);
        QCOMPARE(handler.name(), QStringLiteral("fw"));
        QHttpRequestHeader header(method, target);
        if (!protocol.isEmpty()) {
            header.setValue(QStringLiteral("Connection"), QStringLiteral("Upgrade"));
            header.setValue(QStringLiteral("Upgrade"), QStringLiteral("websocket"));
            header.setValue(QStringLiteral("Sec-WebSocket-Protocol"), protocol);
        }
        QCOMPARE(handler.canHandleRequest(header, MobileRequestPath()), taken);
        // The spy must be in place before the call to record what it sends.
        QSignalSpy sent(&handler, &MobileRequestHandler::sendResponse);
        handler.handleRequest(header, QByteArray(), QStringLiteral("s"), MobileRequestPath());
        QCOMPARE(sent.size(), 0);
    }
};

QTEST_MAIN(tst_MobileFwRequestHandler)
#include "tst_mobilefwrequesthandler.moc"
