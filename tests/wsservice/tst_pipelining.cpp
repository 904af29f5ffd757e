// Pipelined requests on one connection to the web-services front end, run as scripts/run.sh
// runs it with the real automation back ends and the demonstration document services: a
// request for a back end is answered later than one the front end answers itself (a page, a
// refusal). Every answer must still be the one of its own request.
#include "rawclient.h"
#include "freeports.h"
#include "runscript.h"

#include <QtTest>

#include <memory>

namespace {

// An answer in the words of the rows: its status, then the page of the front end it carries
// (Content-Location) or "back end" for the document services' JSON.
QByteArray describe(const QHttpResponseHeader &header, const QByteArray &body)
{
    QByteArray text = QByteArray::number(header.statusCode());
    if (header.hasKey(QStringLiteral("Content-Location")))
        text += ' ' + header.value(QStringLiteral("Content-Location")).toLatin1();
    else if (body.startsWith('{'))
        text += " back end";
    return text;
}

} // namespace

class tst_Pipelining : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void answersKeepTheirRequests_data();
    void answersKeepTheirRequests();

private:
    std::unique_ptr<QuvTest::RunScript> m_run;
    quint16 m_port = 0;
};

void tst_Pipelining::initTestCase()
{
    m_run.reset(new QuvTest::RunScript(QStringLiteral("wsservice")));
    m_port = quint16(QuvTest::freePort());
    QVERIFY(m_port);
    m_run->setEnvironment(QStringLiteral("QUV_WS_PORT"), QString::number(m_port));
    QString error;
    QVERIFY2(m_run->start(&error), qPrintable(error));
    QTcpSocket probe;
    const auto listening = [&] {
        probe.abort();
        probe.connectToHost(QHostAddress::LocalHost, m_port);
        return probe.waitForConnected(100);
    };
    QVERIFY2(m_run->waitUntil(listening, 120000, &error), qPrintable(error));
}

void tst_Pipelining::cleanupTestCase()
{
    m_run.reset();
}

void tst_Pipelining::answersKeepTheirRequests_data()
{
    QTest::addColumn<QByteArray>("requests");
    QTest::addColumn<QByteArrayList>("answers");
    QFile file(m_run->runDir() + QStringLiteral("/settings/docservices.credentials"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray credentials = file.readAll().trimmed().toBase64();
    const QByteArray document = R"({"Document": {"FormName": "InvoiceForm", "ExternId": "PIPE-1"}})";
    const QByteArray insert = "POST /QUV_ZARN_Invoice_DEMO/documents HTTP/1.1\r\nHost: h\r\nAuthorization: Basic "
        + credentials + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(document.size())
        + "\r\n\r\n" + document;
    const QByteArray help = "GET /doc/ HTTP/1.1\r\nHost: h\r\n\r\n";
    const QByteArray missing = "GET /doc/nothing.html HTTP/1.1\r\nHost: h\r\n\r\n";
    // Refused by the server as soon as its header is read.
    const QByteArray tooLarge = "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n";
    QTest::newRow("a page of the front end") << QByteArray(insert + help)
                                             << QByteArrayList{"200 back end", "200 /doc/index.html"};
    QTest::newRow("a page between two") << QByteArray(insert + help + insert)
                                        << QByteArrayList{"200 back end", "200 /doc/index.html", "200 back end"};
    QTest::newRow("not found") << QByteArray(insert + missing) << QByteArrayList{"200 back end", "404"};
    QTest::newRow("a refusal of the server") << QByteArray(insert + help + tooLarge)
                                             << QByteArrayList{"200 back end", "200 /doc/index.html", "413"};
}

void tst_Pipelining::answersKeepTheirRequests()
{
    QFETCH(QByteArray, requests);
    QFETCH(QByteArrayList, answers);
    const QByteArrayList got = RawClient::pipelined(m_port, requests, answers.size(), 60000, describe);
    QCOMPARE(got, answers);
}

QTEST_GUILESS_MAIN(tst_Pipelining)
#include "tst_pipelining.moc"
