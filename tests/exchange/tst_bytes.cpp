// Exchange partners send documents, mostly binary ones: every byte must reach the plug-in as
// it was sent, and what the plug-in answers must leave as the bytes it gave. The exchange
// service runs as scripts/run.sh runs it, with real automation workers, once with a plug-in of
// the test that gives back what it got (over both proxies, "http" and raw), once with the
// demonstration plug-in.
#include "rawclient.h"
#include "freeports.h"
#include "runscript.h"

#include <QRandomGenerator>
#include <QtTest>

#include <memory>

namespace {

QByteArray everyByte(int times = 1)
{
    QByteArray bytes;
    for (int n = 0; n < times; ++n)
        for (int i = 0; i < 256; ++i)
            bytes.append(char(i));
    return bytes;
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(20261217);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

// The status and the body of the answer to one request.
QByteArray ask(quint16 port, const QByteArray &method, const QByteArray &path, const QByteArray &body)
{
    const QByteArray request = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
        + body;
    const QByteArrayList answers = RawClient::pipelined(port, request, 1, 60000, [](const QHttpResponseHeader &h, const QByteArray &b) {
        return QByteArray::number(h.statusCode()) + ' ' + b;
    });
    return answers.value(0);
}

// What a raw connection gives back for the bytes, once `expected` bytes came or it ended.
QByteArray relay(quint16 port, const QByteArray &bytes, int expected)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return "not connected";
    socket.write(bytes);
    QByteArray got;
    const bool ended = QTest::qWaitFor([&] {
        got += socket.readAll();
        return got.size() >= expected || socket.state() != QAbstractSocket::ConnectedState;
    }, 60000);
    got += socket.readAll();
    return ended ? got : "neither all bytes nor the end in 60 s: " + got;
}

bool storePlugin(const QString &databaseUrl, const QString &folder, QString *error)
{
    QProcess store;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUV_DATABASE_URL"), databaseUrl);
    store.setProcessEnvironment(env);
    store.setProcessChannelMode(QProcess::MergedChannels);
    store.start(qEnvironmentVariable("QUV_TEST_BINARY_DIR") + QStringLiteral("/bin/quvexchangedemo"), {QStringLiteral("-"), folder});
    const bool stored = store.waitForFinished(60000) && store.exitStatus() == QProcess::NormalExit && store.exitCode() == 0;
    if (!stored)
        *error = QString::fromUtf8(store.readAll());
    return stored;
}

// A worker that has joined its pool and is ready says so with its header on standard output.
bool waitForWorkers(QuvTest::RunScript &run, int count, QString *error)
{
    const auto ready = [&run, count] { return run.output().count("POST / HTTP/1.1\r\nCompanyId:") >= count; };
    return run.waitUntil(ready, 120000, error);
}

// Two consecutive free ports, the HTTP protocol's and the raw one's.
int freePortPair()
{
    const int from = 30000 + QRandomGenerator::global()->bounded(20000);
    return QuvTest::freePortRun(from, 2, from, 60000);
}

QString databaseUrl(const QuvTest::RunScript &run)
{
    return QStringLiteral("sqlite://") + run.runDir() + QStringLiteral("/data/service.db");
}

} // namespace

class tst_Bytes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void httpBytes_data();
    void httpBytes();
    void rawBytes_data();
    void rawBytes();
    void demonstrationPlugin();

private:
    std::unique_ptr<QuvTest::RunScript> m_run;
    quint16 m_httpPort = 0;
    quint16 m_rawPort = 0;
};

void tst_Bytes::initTestCase()
{
    m_run.reset(new QuvTest::RunScript(QStringLiteral("exchange")));
    m_run->setEnvironment(QStringLiteral("QUV_RUN_DATABASE_URL"), databaseUrl(*m_run));
    QString error;
    QVERIFY2(storePlugin(databaseUrl(*m_run), qEnvironmentVariable("QUV_TEST_SOURCE_DIR") + QStringLiteral("/tests/exchange/bytesplugin"),
                         &error),
             qPrintable(error));
    const int ports = freePortPair();
    QVERIFY(ports);
    m_httpPort = quint16(ports);
    m_rawPort = quint16(ports + 1);
    QFile settings(m_run->runDir() + QStringLiteral("/settings/quvexchangeservice.ini"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write("logLevel = Debug\nprotocolsCount = 2\n"
                   "protocolsName0 = byteshttp\nprotocolsPluginName0 = demoexchange\nprotocolsTransferType0 = http\n"
                   "protocolsPort0 = " + QByteArray::number(m_httpPort) + "\n"
                   "protocolsName1 = bytesraw\nprotocolsPluginName1 = demoexchange\n"
                   "protocolsPort1 = " + QByteArray::number(m_rawPort) + "\n");
    settings.close();
    QVERIFY2(m_run->start(&error), qPrintable(error));
    QVERIFY2(waitForWorkers(*m_run, 2, &error), qPrintable(error));
}

void tst_Bytes::cleanupTestCase()
{
    m_run.reset();
}

void tst_Bytes::httpBytes_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("answer");
    const QByteArray nul("abc\0defgh", 9);
    const QByteArray invalid("\xff\xfe\xc3(\x80\xed\xa0\x80z", 9);
    const QByteArray large = randomBytes(4 * 1024 * 1024 + 7);
    QTest::newRow("a NUL byte") << QByteArray("/echo") << nul << "200 " + nul;
    QTest::newRow("invalid UTF-8") << QByteArray("/echo") << invalid << "200 " + invalid;
    QTest::newRow("every byte value") << QByteArray("/echo") << everyByte() << "200 " + everyByte();
    QTest::newRow("a large body") << QByteArray("/echo") << large << "200 " + large;
    // The text view holds the whole body, read as UTF-8 ("é" and a replaced byte: 2 characters).
    QTest::newRow("text view past a NUL") << QByteArray("/lengths") << nul << QByteArray("200 9 9");
    QTest::newRow("text view of invalid UTF-8") << QByteArray("/lengths") << QByteArray("\xc3\xa9\xff") << QByteArray("200 3 2");
    const QByteArray text("caf\xc3\xa9\0\xe2\x82\xac\n", 10);
    QTest::newRow("a text answer is its UTF-8") << QByteArray("/text") << text << "200 " + text;
    QTest::newRow("every byte value answered") << QByteArray("/all/1") << QByteArray() << "200 " + everyByte();
    QTest::newRow("a large answer") << QByteArray("/all/16384") << QByteArray() << "200 " + everyByte(16384);
    QTest::newRow("a character no byte carries") << QByteArray("/wide") << QByteArray() << QByteArray("500 ");
    // charCodeAt of the byte string gives each byte value as it was sent, and the view is made once
    // for all those reads (made anew at each of them, this body takes more than the minute the
    // answer is waited for); a script may replace a view.
    const QByteArray many = randomBytes(256 * 1024);
    qint64 sum = 0;
    for (const char c : many)
        sum += uchar(c);
    QTest::newRow("read byte by byte") << QByteArray("/sum") << many << "200 " + QByteArray::number(sum);
    QTest::newRow("a view the script replaced") << QByteArray("/assign") << nul << QByteArray("200 replaced 9");
}

void tst_Bytes::httpBytes()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, answer);
    const QByteArray got = ask(m_httpPort, "POST", path, body);
    QCOMPARE(got.size(), answer.size());
    QVERIFY(got == answer);
}

void tst_Bytes::rawBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("a NUL byte") << QByteArray("ab\0cd\nxy\n", 9);
    QTest::newRow("invalid UTF-8") << QByteArray("\xff\xfe\xc3(\x80\xed\xa0\x80z", 9);
    QTest::newRow("every byte value") << everyByte();
    QTest::newRow("a large stream") << randomBytes(1024 * 1024 + 3);
}

void tst_Bytes::rawBytes()
{
    QFETCH(QByteArray, bytes);
    const QByteArray got = relay(m_rawPort, bytes, bytes.size());
    QCOMPARE(got.size(), bytes.size());
    QVERIFY(got == bytes);
}

// The demonstration acknowledges every line of a raw connection as its bytes, and counts the
// characters of an HTTP body past its NUL bytes.
void tst_Bytes::demonstrationPlugin()
{
    QuvTest::RunScript demo(QStringLiteral("exchange"));
    demo.setEnvironment(QStringLiteral("QUV_RUN_DATABASE_URL"), databaseUrl(demo));
    const int ports = freePortPair();
    QVERIFY(ports);
    demo.setEnvironment(QStringLiteral("QUV_EXCHANGE_HTTP_PORT"), QString::number(ports));
    demo.setEnvironment(QStringLiteral("QUV_EXCHANGE_RAW_PORT"), QString::number(ports + 1));
    QString error;
    QVERIFY2(demo.start(&error), qPrintable(error));
    QVERIFY2(waitForWorkers(demo, 2, &error), qPrintable(error));
    const QByteArray lines("ab\0cd\n\xff\xfe\nxy\n", 12);
    const QByteArray acknowledged("ACK ab\0cd\nACK \xff\xfe\nACK xy\n", 24);
    QCOMPARE(relay(quint16(ports + 1), lines, acknowledged.size()), acknowledged);
    QCOMPARE(ask(quint16(ports), "POST", "/inbox", QByteArray("abc\0defgh", 9)),
             QByteArray("200 demoexchange: POST /inbox received 9 characters on demohttp\n"));
}

QTEST_GUILESS_MAIN(tst_Bytes)
#include "tst_bytes.moc"
