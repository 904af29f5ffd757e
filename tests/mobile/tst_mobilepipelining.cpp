// The running mobile service program under pipelining load: a new connection's first request
// is answered while 20 connections pipeline thousands of requests (pages served where the
// connection lives and pages of the gateway's own thread) and read their answers, and while
// 200 clients pipeline and never read.
#include "mobileprogram.h"

#include "../proxy/floodclient.h"
#include "httpmessageparser.h"

#include <QTcpSocket>

#include <QtTest>

#include <memory>
#include <vector>

namespace {

const QByteArray ProxyPassword = "proxyPassword = cHJveHk=\n";
const QByteArray IndexRequest = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const QByteArray TwoFaRequest = "GET /twofa/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A connection that sends its whole pipeline and counts the answers it reads.
struct Reader
{
    explicit Reader(const QByteArray &pipeline)
        : pipeline(pipeline)
    {
    }
    bool open(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { take(); });
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000))
            return false;
        socket.write(pipeline);
        return true;
    }
    void take()
    {
        const QByteArray data = socket.readAll();
        for (qint64 at = 0; at < data.size();) {
            const qint64 used = parser.feed(data.constData() + at, data.size() - at);
            at += used;
            if (parser.hasMessage()) {
                QHttpResponseHeader header;
                QByteArray body;
                parser.takeResponse(&header, &body);
                ++answers;
                statusOk = statusOk && header.statusCode() == 200;
            } else if (used == 0) {
                break;
            }
        }
    }
    QByteArray pipeline;
    QTcpSocket socket;
    HttpMessageParser parser{HttpMessageParser::Responses};
    int answers = 0;
    bool statusOk = true;
};

} // namespace

class tst_MobilePipelining : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        QString error;
        if (!f.init(&error))
            QFAIL(qPrintable(error));
    }
    void cleanup() { f.cleanup(); }

    void newConnectionServedUnderLoad_data();
    void newConnectionServedUnderLoad();

private:
    MobileFixture f;
};

void tst_MobilePipelining::newConnectionServedUnderLoad_data()
{
    // Connections that pipeline and read their answers (the load, and what measures it), the
    // requests each sends, clients that then come and never read, and the most answers the
    // readers may get while the new connection waits for its first: a few rounds of the
    // gateway's threads, where a new connection used to wait behind the whole load.
    QTest::addColumn<int>("readers");
    QTest::addColumn<int>("perReader");
    QTest::addColumn<int>("floods");
    QTest::addColumn<int>("most");
    QTest::newRow("20 pipelining readers") << 20 << 5000 << 0 << 1500;
    QTest::newRow("200 clients that never read") << 1 << 50000 << 200 << 1000;
}

void tst_MobilePipelining::newConnectionServedUnderLoad()
{
    QFETCH(int, readers);
    QFETCH(int, perReader);
    QFETCH(int, floods);
    QFETCH(int, most);
    const int port = MobileFixture::freePort();
    // Release logging: a line per request would be the load.
    f.writeSettings("companiesCount = 1\nconnectionName = Services\nconnectionId = Services\ndbType = sqlite\ndbName = "
                        + QFile::encodeName(f.dir()) + "/service.db\n",
                    "logLevel = Release\nmobileHttpPort = " + QByteArray::number(port) + "\ninitialPoolSize = 0\n"
                        + ProxyPassword);
    MobileProgram program(f);
    QVERIFY2(program.start(f.environment()), program.log().right(3000).constData());

    // Pages served where the connection lives and pages of the gateway's own thread.
    QByteArray pipeline;
    for (int i = 0; i < perReader; ++i)
        pipeline += i % 2 ? TwoFaRequest : IndexRequest;
    std::vector<std::unique_ptr<Reader>> reading;
    for (int i = 0; i < readers; ++i) {
        reading.emplace_back(new Reader(pipeline));
        QVERIFY(reading.back()->open(quint16(port)));
    }
    const auto answered = [&] {
        int n = 0;
        for (const auto &r : reading)
            n += r->answers;
        return n;
    };
    // Every reader has its first answers: the load runs.
    QVERIFY(QTest::qWaitFor([&] {
        for (const auto &r : reading) {
            if (r->answers == 0)
                return false;
        }
        return true;
    }, 30000));
    std::vector<std::unique_ptr<FloodClient>> flooding;
    for (int i = 0; i < floods; ++i) {
        flooding.emplace_back(new FloodClient);
        QVERIFY(flooding.back()->connectTo(quint16(port)));
        flooding.back()->flood(IndexRequest, qint64(5000) * IndexRequest.size(), 0);
    }
    if (floods > 0) {
        // What the gateway could send them has come: nothing more comes to any for a while.
        QElapsedTimer quiet;
        quiet.start();
        qint64 last = -1;
        const bool settled = QTest::qWaitFor([&] {
            qint64 now = 0;
            bool all = true;
            for (const auto &c : flooding) {
                now += c->waiting();
                all = all && c->waiting() > 0;
            }
            if (now != last || !all) {
                last = now;
                quiet.restart();
            }
            return quiet.elapsed() >= 500;
        }, 60000);
        QVERIFY(settled);
    }

    QVERIFY2(answered() < readers * perReader, "the load ended before the new connection came");

    Reader fresh(IndexRequest);
    const int before = answered();
    QVERIFY(fresh.open(quint16(port)));
    QVERIFY2(QTest::qWaitFor([&] { return fresh.answers == 1; }, 60000), "the new connection was not answered");
    QVERIFY(fresh.statusOk);
    const int meanwhile = answered() - before;
    QVERIFY2(meanwhile < most, qPrintable(QStringLiteral("%1 answers to the load while the new connection waited").arg(meanwhile)));
    for (const auto &r : reading)
        QVERIFY(r->statusOk);
    // The clients that never read are still held, not closed.
    for (const auto &c : flooding)
        QVERIFY(!c->hungUp());
    reading.clear();
    flooding.clear();
    QCOMPARE(program.terminate(), 0);
}

QTEST_GUILESS_MAIN(tst_MobilePipelining)
#include "tst_mobilepipelining.moc"
