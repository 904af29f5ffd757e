/*
 * Joins a client socket that keeps its connection open to a listening server over loopback, both
 * in one process and on one event loop. Reports go from the client's sendRequest() to newRequest
 * on the accepted socket, and an answer goes from the server's sendResponse() to newResponse on
 * the client. Lambdas gather both into local lists, so a check on received data has to let the
 * event loop turn first, which the QTRY_ macros do. A second test covers taking a port, failing on
 * a busy one and giving it up again.
 */
#include "httpsocket.h"
#include "httpsocketserver.h"

#include <QPointer>
#include <QtTest>

// The task-status channel: the asking side posts reports on one kept connection and reads a
// header-only answer that the listening side writes when it wants, with no request pending.
class tst_HttpSocket : public QObject
{
    Q_OBJECT
private slots:
    void reportsAndHeaderOnlyAnswer();
    void listenCloseAndBusyPort();
};

void tst_HttpSocket::reportsAndHeaderOnlyAnswer()
{
    HttpSocketServer server(0);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QVERIFY(server.isListening(QHostAddress::LocalHost));
    // QPointer turns null by itself when the socket is deleted, which is what the last check of
    // this test waits for.
    QPointer<HttpSocket> accepted;
    QList<QPair<QString, QByteArray>> reports;
    connect(&server, &HttpSocketServer::newConnection, this, [&](HttpSocket *socket) {
        accepted = socket;
        connect(socket, &HttpSocket::newRequest, this, [&](const QHttpRequestHeader &header, const QByteArray &body) {
            reports.append({header.value("Action"), body});
        });
    });

    HttpSocket child(HttpSocket::ModeClient, HttpSocket::ConnectionTcp);
    child.setKeepAlive(HttpSocket::KeepAliveOpen);
    QList<QHttpResponseHeader> answers;
    QList<QByteArray> answerBodies;
    connect(&child, &HttpSocket::newResponse, this, [&](const QHttpResponseHeader &header, const QByteArray &body) {
        answers.append(header);
        answerBodies.append(body);
    });
    QVERIFY(child.connectToHostAndWait("localhost", server.serverPort(QHostAddress::LocalHost), 5000));

    // Far more reports than requests may wait for answers: nobody answers them.
    const int count = 50;
    // Only i = 0 sends CallBegin with an empty body; the others carry their number, so i = 49 must
    // arrive as "49" at index 49 if order is kept.
    for (int i = 0; i < count; ++i) {
        QHttpRequestHeader report("POST", "/");
        report.setValue("Action", i == 0 ? "CallBegin" : "Progress");
        QVERIFY(child.sendRequest(report, i == 0 ? QByteArray() : QByteArray::number(i)));
        QVERIFY(child.waitForBytesWritten(5000));
    }
    QTRY_COMPARE(reports.size(), count);
    QCOMPARE(reports.at(0), qMakePair(QString("CallBegin"), QByteArray()));
    QCOMPARE(reports.at(49), qMakePair(QString("Progress"), QByteArray("49")));

    QHttpResponseHeader stop(200, "OK", 1, 1);
    stop.setValue("Action", "Stop");
    QVERIFY(server.sendResponse(stop, accepted));
    QTRY_COMPARE(answers.size(), 1);
    QCOMPARE(answers.at(0).value("Action"), QString("Stop"));
    QCOMPARE(answerBodies.at(0), QByteArray());
    // The connection stays for more reports after the answer.
    QVERIFY(child.sendRequest(QHttpRequestHeader("POST", "/"), "{}"));
    QTRY_COMPARE(reports.size(), count + 1);

    // The connection object goes once its peer has gone.
    child.close();
    QTRY_VERIFY(accepted.isNull());
}

void tst_HttpSocket::listenCloseAndBusyPort()
{
    HttpSocketServer first(0);
    QVERIFY(first.listen(QHostAddress::LocalHost, 0));
    const quint16 port = first.serverPort(QHostAddress::LocalHost);
    HttpSocketServer second(0);
    QVERIFY(!second.listen(QHostAddress::LocalHost, port));
    QVERIFY(!second.errorString().isEmpty());
    first.close(QHostAddress::LocalHost);
    QVERIFY(!first.isListening(QHostAddress::LocalHost));
    QVERIFY(second.listen(QHostAddress::LocalHost, port));
    HttpSocket nowhere;
    QString error;
    // second now listens on port, so the target must differ from it: 1 normally, 2 if port happens
    // to be 1.
    QVERIFY(!nowhere.connectToHostAndWait("127.0.0.1", port == 1 ? 2 : 1, 2000, &error));
    QVERIFY(!error.isEmpty());
}

QTEST_MAIN(tst_HttpSocket)
#include "tst_httpsocket.moc"
