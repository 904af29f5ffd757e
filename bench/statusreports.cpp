// "Progress" reports from the automation application's slot through a real scheduler
// child-process object that relays them to a requesting connection, against the same request
// bytes written by a plain QTcpSocket to a plain listener (the floor).
// usage: bench_statusreports [REPORTS [ROUNDS]]
#include "benchcompare.h"

#include "automationapplication.h"
#include "scheduleprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <vector>

namespace {

int g_reports = 10000;

// Counts the messages that arrived on a connection by a marker each message carries once.
struct Reader {
    QByteArray buffer;
    QByteArray marker;
    int count = 0;
    void feed(const QByteArray &bytes)
    {
        buffer += bytes;
        int at = 0;
        int found;
        while ((found = buffer.indexOf(marker, at)) >= 0) {
            ++count;
            at = found + marker.size();
        }
        // What was counted goes; a marker cut at the end of the bytes is kept for the next read.
        buffer.remove(0, std::max(at, int(buffer.size()) - marker.size() + 1));
    }
};

struct Side {
    std::vector<double> p99;
};

// Sends `g_reports` messages with `send`, letting the event loop run after each; the latency of
// message i is from its send to the read that completed it at `reader`.
double measure(const std::function<void(int)> &send, QTcpSocket *readerSocket, Reader &reader, Side &side)
{
    reader.count = 0;
    reader.buffer.clear();
    std::vector<qint64> sentAt(size_t(g_reports), 0);
    std::vector<double> latency;
    latency.reserve(size_t(g_reports));
    QElapsedTimer clock;
    clock.start();
    auto drain = [&] {
        const int before = reader.count;
        reader.feed(readerSocket->readAll());
        const qint64 now = clock.nsecsElapsed();
        for (int i = before; i < reader.count && i < g_reports; ++i)
            latency.push_back(double(now - sentAt[size_t(i)]) / 1e6);
    };
    QMetaObject::Connection c = QObject::connect(readerSocket, &QTcpSocket::readyRead, drain);
    for (int i = 0; i < g_reports; ++i) {
        sentAt[size_t(i)] = clock.nsecsElapsed();
        send(i);
        QCoreApplication::processEvents();
    }
    QElapsedTimer limit;
    limit.start();
    while (reader.count < g_reports && limit.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    QObject::disconnect(c);
    if (reader.count < g_reports) {
        std::fprintf(stderr, "statusreports: %d of %d arrived\n", reader.count, g_reports);
        return -1;
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    std::sort(latency.begin(), latency.end());
    side.p99.push_back(latency[size_t(double(latency.size()) * 0.99)]);
    return g_reports / seconds;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    if (argc > 1)
        g_reports = std::max(1, atoi(argv[1]));
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
        if (type >= QtWarningMsg)
            std::fprintf(stderr, "%s\n", qPrintable(msg));
    });
    qRegisterMetaType<QHttpResponseHeader>();

    // The requesting connection of the scheduler's internal channel.
    QTcpServer requesterServer;
    requesterServer.listen(QHostAddress::LocalHost);
    QTcpSocket requester;
    requester.connectToHost(QHostAddress::LocalHost, requesterServer.serverPort());
    if (!requester.waitForConnected(3000) || !requesterServer.waitForNewConnection(3000))
        return 1;
    QTcpSocket *relayPeer = requesterServer.nextPendingConnection();

    QTemporaryDir folder;
    qputenv("QUV_FAKE_CHILD_DIR", folder.path().toLocal8Bit());
    QFile runms(folder.filePath("runms"));
    runms.open(QIODevice::WriteOnly);
    runms.write("600000");
    runms.close();
    ScheduleProcess process(QStringLiteral("{bench}"), QStringLiteral("requester"));
    QObject::connect(&process, &ScheduleProcess::sendResponse,
                     [relayPeer](const QHttpResponseHeader &header, const QByteArray &body, const QString &) {
                         relayPeer->write(header.toString().toLatin1() + body);
                     });
    Parameters generated;
    if (!process.start(QStringLiteral(BENCH_CHILD), Parameters(), generated, 0) || process.taskStatusPort() <= 0)
        return 1;
    // The token the child got: the fake child writes its start record with it.
    QByteArray token;
    for (int i = 0; i < 500 && token.isEmpty(); ++i) {
        QFile record(folder.filePath("start.1"));
        if (record.open(QIODevice::ReadOnly))
            for (const QByteArray &line : record.readAll().split('\n'))
                if (line.startsWith("token "))
                    token = line.mid(6);
        if (token.isEmpty())
            QThread::msleep(10);
    }
    qputenv("QUV_TASKSTATUS_TOKEN", token);
    AutomationApplication automation;
    if (!automation.initStatusSocket(quint16(process.taskStatusPort())))
        return 1;

    // The floor: the same request bytes on a plain connection to a plain listener.
    QTcpServer floorServer;
    floorServer.listen(QHostAddress::LocalHost);
    QTcpSocket floorClient;
    floorClient.connectToHost(QHostAddress::LocalHost, floorServer.serverPort());
    if (!floorClient.waitForConnected(3000) || !floorServer.waitForNewConnection(3000))
        return 1;
    QTcpSocket *floorPeer = floorServer.nextPendingConnection();
    const QByteArray body = "{\"task\":\"Inbox\",\"total\":10000,\"value\":1234}";
    const QByteArray request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(process.taskStatusPort())
        + "\r\nAction: Progress\r\nTask-Token: " + token + "\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body;

    Reader relayed{QByteArray(), QByteArray("Action: Progress"), 0};
    Reader plain{QByteArray(), QByteArray("POST / HTTP/1.1"), 0};
    Side ours, floor;
    BenchCompare compare("reports/s");
    const int a = compare.addSide("application -> ScheduleProcess -> requester", [&] {
        return measure([&](int i) { QMetaObject::invokeMethod(&automation, "communicatorTaskProgress", Q_ARG(int, i), Q_ARG(int, g_reports), Q_ARG(QString, QStringLiteral("Inbox"))); },
                       &requester, relayed, ours);
    });
    const int b = compare.addSide("plain QTcpSocket -> listener (floor)", [&] {
        return measure([&](int) {
            floorClient.write(request);
            floorClient.flush();
        }, floorPeer, plain, floor);
    });
    if (!compare.run(rounds))
        return 1;
    std::printf("%d reports per round\n", g_reports);
    compare.printSides();
    const bool rateOk = compare.printRatio(a, b, 0.3, false);
    const double p99 = median(ours.p99);
    std::printf("p99 slot call to requester's read: %.3f ms (floor %.3f ms), goal under 5 ms: %s\n", p99,
                median(floor.p99), p99 < 5.0 ? "met" : "NOT met");
    process.kill();
    process.waitForFinished(3000);
    return rateOk && p99 < 5.0 ? 0 : 2;
}
