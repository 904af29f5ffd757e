/*
 * Drives a mobile gateway in this process through real loopback WebSockets, with a fake worker
 * program on the other side, and checks what both ends see. A Client's upgrade reaches the
 * HttpServer in Browsers, becomes a MobileWebSocket and goes to the current route, which as a rule
 * calls forwardSocket; the worker's answers return to Client::frames. A worker greets a browser
 * with two JSON frames, so frame counts and indexes start from 2. The route, limits and workers
 * must be in place before the Client they are meant for connects. Most effects cross threads or
 * processes, so the tests poll with a deadline while the event loop runs.
 */
#include "bsonwrapper.h"
#include "certificate.h"
#include "dbfixture.h"
#include "httpserver.h"
#include "httpserverthread.h"
#include "logcapture.h"
#include "mobileapirequesthandler.h"
#include "mobileapiwebsocket.h"
#include "mobileconnectorrequesthandler.h"
#include "mobiledebugsocket.h"
#include "mobileproxyprocess.h"
#include "mobileresourcerequesthandler.h"
#include "mobileproxyserver.h"
#include "mobilewebsocket.h"
#include "productdomain.h"
#include "proxyserverevent.h"
#include "scriptproject.h"
#include "testpki.h"
#include "tempdir.h"
#include "testsupport.h"
#include "zipfixture.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QSqlError>
#include <QSqlQuery>
#include <QProcess>
#include <QSslKey>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

namespace {

QString fakeMobile()
{
    return QuvTest::binaryDir() + QStringLiteral("/tests/support/fakes/bin/quvmobile");
}

// A gateway with the fake worker program, and an HTTP server of the test's own that turns
// every upgrade into a browser socket and gives it to `route` once answered.
struct Browsers
{
    // The arguments go to the gateway's program setting, so they apply to the workers it starts
    // later; workerIgnoringQuitIsTerminated uses this to get a fake that ignores "Quit".
    explicit Browsers(const QStringList &workerArguments = {})
        : gateway(nullptr, 15)
    {
        gateway.setProgram(fakeMobile(), workerArguments, QStringLiteral("-messagesocket"));
        // Building the fixture starts no worker. Tests that expect processCount() to stay 0 after
        // a refusal depend on this; the others call startWorkers.
        gateway.setInitialPoolSize(0);
        // Short intervals keep the tests about quitting and terminating quick. A test that needs
        // time to reconnect raises the first one before it starts its workers.
        gateway.setWorkerShutdownIntervals(100, 100);
        // Runs once per upgrade request. The socket is wired up, limited and recorded before the
        // handshake is answered, so the route sees a complete socket and a test can find it in
        // sockets.
        QObject::connect(&http, &HttpServer::newRequest, &http,
                         [this](const QHttpRequestHeader &header, const QByteArray &, const QString &id) {
                             QTcpSocket *tcp = http.takeSocket(id);
                             auto *ws = new MobileWebSocket;
                             // The browser socket now owns the TCP socket: deleting ws deletes it,
                             // and moving ws to another thread takes it along, since Qt moves
                             // children with their parent.
                             tcp->setParent(ws);
                             ws->setSocket(tcp);
                             // Zero keeps the socket's own limits. Otherwise the byte limit is 1
                             // MiB, far above what the test sends, so that the number of frames is
                             // what overflows.
                             if (limitFrames)
                                 ws->setQueueLimits(limitFrames, 1 << 20);
                             sockets.append(ws);
                             if (ws->handshake(header) && route)
                                 route(ws);
                         });
        // Port 0 lets the system pick a free port, which is then read back for the clients; test
        // runs side by side do not collide.
        http.listen(QHostAddress::LocalHost, 0);
        port = http.serverPort(QHostAddress::LocalHost);
    }

    // Starts n workers and waits until they are all ready.
    bool startWorkers(int n)
    {
        gateway.setInitialPoolSize(n);
        gateway.fillInitialProcessPool();
        // Compares for exactly n, so it must run before sockets are forwarded: a worker that has
        // been handed a socket stops being ready and the count would stay short until the 15 s run
        // out.
        return QTest::qWaitFor([this, n] {
            int ready = 0;
            gateway.forEachProcess([&ready](ProxyServerProcess *p) {
                ready += p->isReady();
                // True keeps the walk going; with n = 2 the count has to pass the first worker to
                // reach 2.
                return true;
            });
            return ready == n;
        }, 15000);
    }

    // The index is the position in the gateway's present list, which changes as workers come and
    // go, so tests fetch the pointer early and keep it. Null when i is past the end or the process
    // is of another class.
    MobileProxyProcess *worker(int i)
    {
        const auto all = gateway.processes();
        return i < all.size() ? qobject_cast<MobileProxyProcess *>(all.at(i).data()) : nullptr;
    }

    // Replaces the route for upgrades still to come. The data is captured by value, so a test may
    // change its ForwardData afterwards and call this again, as routing() does.
    void forwardAll(const ForwardData &data = ForwardData())
    {
        route = [this, data](MobileWebSocket *ws) { results.append(gateway.forwardSocket(ws, data)); };
    }

    // The first socket goes to a ready worker, which then holds the key; later ones are bound
    // to that key, so that they reach the same worker.
    void forwardKeyed(const QString &key)
    {
        // An empty results list marks the first socket: it goes out with bFixed false, the second
        // and later ones with true. Call it on a fixture that has forwarded nothing yet, or even
        // the first socket would be bound to a key that no worker holds.
        route = [this, key](MobileWebSocket *ws) {
            ForwardData data;
            data.qsKey = key;
            data.bFixed = !results.isEmpty();
            results.append(gateway.forwardSocket(ws, data));
        };
    }

    // Declared before http and so destroyed after it: the server that feeds sockets in is gone
    // before the gateway is.
    MobileProxyServer gateway;
    HttpServer http;
    quint16 port = 0;
    int limitFrames = 0;
    // Called only after a successful handshake. While it is empty, a socket just stays open and
    // queues what the browser sends.
    std::function<void(MobileWebSocket *)> route;
    // One entry per upgrade, in order of arrival. An entry turns null when its socket is deleted,
    // which is how tests notice that the gateway disposed of one.
    QList<QPointer<MobileWebSocket>> sockets;
    // What forwardSocket returned for each socket routed by forwardAll, forwardKeyed or a test's
    // own route that appends here; direct calls in a test leave no entry.
    QList<bool> results;
};

// A browser: its frames as received, text and binary apart.
struct Client
{
    explicit Client(quint16 port, const QString &protocol = MobileWebSocket::mobileProtocol())
    {
        // Text and binary frames go into one list, so their order relative to each other is kept;
        // the flag is true for binary.
        QObject::connect(&ws, &QWebSocket::textMessageReceived, [this](const QString &m) { frames.append({m.toUtf8(), false}); });
        QObject::connect(&ws, &QWebSocket::binaryMessageReceived, [this](const QByteArray &m) { frames.append({m, true}); });
        QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port)));
        request.setRawHeader("Sec-WebSocket-Protocol", protocol.toLatin1());
        ws.open(request);
    }
    // All three waits run the event loop, which the server in this same thread needs to answer at
    // all. Each gives up after 10 s and returns false.
    bool waitOpen() { return QTest::qWaitFor([this] { return ws.state() == QAbstractSocket::ConnectedState; }, 10000); }
    // Satisfied by n or more frames. A test that must rule out extra frames compares frames.size()
    // as well.
    bool waitFrames(int n) { return QTest::qWaitFor([this, n] { return frames.size() >= n; }, 10000); }
    // A socket that was never opened is in this state too; here the constructor has already called
    // open, so it means the connection failed or ended.
    bool waitClosed() { return QTest::qWaitFor([this] { return ws.state() == QAbstractSocket::UnconnectedState; }, 10000); }
    // Wait for i + 1 frames first, as at() does not accept an index past the end. A frame that is
    // not a JSON object gives an empty map, and the comparison on its fields then fails.
    QVariantMap json(int i) const { return QJsonDocument::fromJson(frames.at(i).first).object().toVariantMap(); }
    // The process id of the worker that greeted this browser (the last part of its socket id).
    QString worker() const { return json(0).value("SocketId").toString().section('_', 2); }

    QWebSocket ws;
    QList<QPair<QByteArray, bool>> frames;
};

// A browser that opens a session, sees the worker's greeting and leaves again.
bool visitAndLeave(quint16 port)
{
    Client c(port);
    // Two frames are the whole greeting. Waiting for them proves that the worker really had this
    // browser; closing earlier might test a socket that never got there.
    if (!c.waitFrames(2))
        return false;
    c.ws.close();
    return c.waitClosed();
}

// Makes the worker report log (an existing file) as its log file.
bool reportLogFile(MobileProxyProcess *worker, const QString &log)
{
    // Opening for writing creates the file, or empties it, and the temporary closes it again at
    // once. The tests later look at whether this very file was kept or renamed.
    if (!QFile(log).open(QIODevice::WriteOnly))
        return false;
    // The fake takes "Say" as an order to send Reply back, so the gateway receives "LogFile"
    // through the normal channel from its worker.
    const QVariantMap reply{{"Action", "LogFile"}, {"FileName", log}};
    QCoreApplication::postEvent(worker, new ProxyServerEvent(ProxyServerEvent::Message, QVariantMap{
                                            {"header", QVariantMap{{"Action", "Say"}, {"Reply", reply}}}}));
    // The message travels to the worker process and back, so the name is polled until it has
    // arrived in the gateway's object.
    return QTest::qWaitFor([&] { return worker->logFile() == log; }, 10000);
}

// Makes the worker send reply to the gateway, as if it had said it of itself.
void say(ProxyServerProcess *worker, const QVariantMap &reply, const QByteArray &payload = QByteArray())
{
    // Returns before anything has happened: the event is queued for the worker object, sent to the
    // process and comes back as its message. Callers poll for the effect. Qt owns the posted event
    // and delivers events of one receiver in posting order, so a later say also serves as a marker
    // that earlier ones are through.
    QCoreApplication::postEvent(worker, new ProxyServerEvent(ProxyServerEvent::Message, QVariantMap{
                                            {"header", QVariantMap{{"Action", "Say"}, {"Reply", reply}}}, {"data", payload}}));
}

QByteArray streamed(const QString &name, const QVariantMap &map)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // Fixed, not left to the Qt in use: a QDataStream can be read back reliably only with the
    // version it was written with.
    out.setVersion(QDataStream::Qt_5_15);
    // A null name leaves the name out, giving the bare map that plug-in resources use; script
    // project resources have their name in front. An empty but non-null string would still be
    // written.
    if (!name.isNull())
        out << name;
    out << map;
    return bytes;
}

// The program and arguments a running process was started with.
QStringList commandLine(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList parts;
    for (const QByteArray &part : file.readAll().split('\0'))
        parts.append(QString::fromLocal8Bit(part));
    // The kernel ends each argument with a NUL, so "a\0-b\0" splits into "a", "-b" and an empty
    // rest. Only that one rest is dropped; an argument that is really empty stays.
    if (!parts.isEmpty() && parts.last().isEmpty())
        parts.removeLast();
    return parts;
}

// The environment a running process was started with.
QProcessEnvironment environmentOf(qint64 pid)
{
    QProcessEnvironment environment;
    QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return environment;
    for (const QByteArray &entry : file.readAll().split('\0')) {
        const int at = entry.indexOf('=');
        // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c". The empty rest
        // after the last NUL has no '=' and is passed over.
        if (at > 0)
            environment.insert(QString::fromLocal8Bit(entry.left(at)), QString::fromLocal8Bit(entry.mid(at + 1)));
    }
    return environment;
}

// Takes `count` loopback ports in a row below the relay's last port, with the port after them
// free when taken; returns the first of them, or 0 when no such row was found.
int takePortRow(std::vector<std::unique_ptr<QTcpServer>> &held, int count)
{
    // Each try looks at count + 1 ports, so the next starts behind them: with count 2, ports 7700
    // and 7701 are taken and 7702 is probed, then the search goes on at 7703.
    for (int first = 7700; first + count < MobileDebugSocket::LastPort; first += count + 1) {
        // Gives back the ports of the failed try, so that in the end held has just the row that is
        // returned.
        held.clear();
        bool taken = true;
        for (int i = 0; i < count && taken; ++i) {
            held.emplace_back(new QTcpServer);
            taken = held.back()->listen(QHostAddress::LocalHost, quint16(first + i));
        }
        // Only a probe: it closes when the function returns and leaves that port to the relay,
        // while the servers in held keep theirs for as long as the caller keeps the vector.
        QTcpServer after;
        if (taken && after.listen(QHostAddress::LocalHost, quint16(first + count)))
            return first;
    }
    held.clear();
    return 0;
}

// A project archive named base.zip whose descriptor base.xml lists main.js, signed by cert
// (unsigned when cert is null).
QByteArray projectArchive(const QString &base, const Certificate *cert)
{
    // The same bytes are hashed for the descriptor and packed as main.js; the two must agree for
    // the archive to be consistent.
    const QByteArray code = "function main() {}";
    ScriptProject project(ScriptProject::ClientScript);
    project.setName(base);
    ScriptProjectFile file(QStringLiteral("main.js"), ScriptProjectFile::Code, false);
    file.setHash(ScriptProjectFile::contentDigest(code));
    project.addFile(file);
    // Stays 0 for an unsigned project. When signing fails the result is an empty array, not an
    // archive without a signature that could pass for the unsigned case.
    int status = 0;
    const QByteArray descriptor = cert ? project.sign(*cert, &status) : project.serialize();
    if (status != 0)
        return QByteArray();
    return QuvTest::makeZip({{base + ".xml", descriptor}, {"main.js", code}});
}

} // namespace

// QtTest runs the private slots in the order declared here, calling a slot with the suffix _data
// first to get the rows for its namesake. The class has no fields: each test builds its own
// gateway and clients. What tests do share is the process environment, so those that set
// QUV_DEBUG_PORT also unset it.
class tst_MobileBrowserSession : public QObject
{
    Q_OBJECT
private slots:
    void subprotocolChoice_data();
    void subprotocolChoice();
    void framesBeforeTheWorkerArriveInOrder();
    void queueOfAWaitingSocketIsBounded();
    void routing();
    void projectFromTheBrowserIsRefused();
    void projectWorker_data();
    void projectWorker();
    void debugRelayPorts();
    void debugRelayCarriesBothWays();
    void debugRelayToAScriptWorker();
    void tlsSocketHostCarriesTheCertificateHash();
    void realBrowserGetsItsFramesEchoed();
    void lastBrowserGoneQuitsTheWorker();
    void socketWithinTheDelayKeepsTheWorker();
    void workerIgnoringQuitIsTerminated();
    void crashTellsEveryBrowser();
    void normalExitClosesWithoutCrashFrame();
    void loginRecordsSessionAndHeldResources();
    void signaturePinsAndRoutingBySessionAndPin();
    void httpAnswersReachTheirConnections();
    void loginMovesToTheUsersWorker();
    void scriptMessagesAndSessionList();
    void failedLoginsDelayOnlyThatPeer();
    void secretsNeverLoggedInTheClear();
    void socketForADeletedWorkerIsRoutedAgain();
    void apiSocketWaitsForItsLogin();
    void proxyCertificateHashOnPlainSockets();
};

void tst_MobileBrowserSession::subprotocolChoice_data()
{
    QTest::addColumn<QByteArray>("offered");
    QTest::addColumn<QString>("answered");
    const QByteArray d = QuvProductDomain().toLatin1();
    // The first protocol offered is not the one chosen here: mobile comes first, yet api is
    // answered.
    QTest::newRow("mobile and api") << QByteArray("mobile." + d + ", api." + d) << QString("api." + d);
    QTest::newRow("connector") << QByteArray("connector." + d) << QString("connector." + d);
    // An empty expected value stands for an answer without the protocol header; the upgrade itself
    // is still accepted.
    QTest::newRow("unknown") << QByteArray("chat, other." + d) << QString();
    QTest::newRow("none") << QByteArray() << QString();
}

void tst_MobileBrowserSession::subprotocolChoice()
{
    QFETCH(QByteArray, offered);
    QFETCH(QString, answered);
    Browsers b;
    // A bare TCP socket, so that the request goes out exactly as written and the header lines of
    // the answer can be examined one by one.
    QTcpSocket tcp;
    tcp.connectToHost(QHostAddress::LocalHost, b.port);
    QVERIFY(tcp.waitForConnected(5000));
    QByteArray request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    // With nothing offered, the header is left out altogether, which is a different case from an
    // empty header.
    if (!offered.isEmpty())
        request += "Sec-WebSocket-Protocol: " + offered + "\r\n";
    tcp.write(request + "\r\n");
    QByteArray answer;
    // The answer may come in pieces, so it is gathered up to the blank line that ends the header.
    // The wait also runs the server, which lives in this thread.
    QVERIFY(QTest::qWaitFor([&] { answer += tcp.readAll(); return answer.contains("\r\n\r\n"); }, 5000));
    QVERIFY2(answer.startsWith("HTTP/1.1 101"), answer.constData());
    const QStringList lines = QString::fromLatin1(answer).split(QStringLiteral("\r\n"));
    QStringList protocols;
    for (const QString &line : lines) {
        // "Sec-WebSocket-Protocol:" has 23 characters, so mid(23) is what follows the colon.
        if (line.startsWith(QLatin1String("Sec-WebSocket-Protocol:"), Qt::CaseInsensitive))
            protocols << line.mid(23).trimmed();
    }
    // Comparing the whole list also catches a header sent twice, or one sent empty when there is
    // nothing to answer.
    QCOMPARE(protocols, answered.isEmpty() ? QStringList() : QStringList{answered});
}

void tst_MobileBrowserSession::framesBeforeTheWorkerArriveInOrder()
{
    Browsers b;
    QVERIFY(b.startWorkers(1));
    MobileWebSocket *held = nullptr;
    // The route only remembers the socket, so the frames below pile up in its queue until the test
    // forwards it.
    b.route = [&held](MobileWebSocket *ws) { held = ws; };
    Client c(b.port);
    QVERIFY(c.waitOpen());
    c.ws.sendTextMessage(QStringLiteral("one"));
    // The length is given because the data starts with a NUL byte: 2 control bytes and 3 letters
    // make 5. Without it the array would be empty.
    c.ws.sendBinaryMessage(QByteArray("\x00\x01two", 5));
    c.ws.sendTextMessage(QStringLiteral("three"));
    // Forwarding waits until the three frames are queued on the server side; otherwise some might
    // arrive after the hand-over and the queue would go untested.
    QTRY_VERIFY_WITH_TIMEOUT(held && held->queuedCount() == 3, 5000);
    QVERIFY(b.gateway.forwardSocket(held, ForwardData()));
    // Two greeting frames and three echoes. "four" is sent only now, so it takes the direct way
    // behind the queued ones.
    QVERIFY(c.waitFrames(5));
    c.ws.sendTextMessage(QStringLiteral("four"));
    QVERIFY(c.waitFrames(6));

    // What the worker was told, in the order it was told, as the fake sends it back.
    const QVariantMap host = c.json(0);
    QCOMPARE(host.value("Action").toString(), QStringLiteral("SocketHost"));
    const QString socketId = host.value("SocketId").toString();
    const qint64 workerPid = b.worker(0)->pid();
    // The socket id is a time with milliseconds, this process's id and the worker's id, joined by
    // underscores. Client::worker() relies on this form when it takes the third section.
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}_%1_%2$")
                                    .arg(QCoreApplication::applicationPid())
                                    .arg(workerPid))
                 .match(socketId)
                 .hasMatch(),
             qPrintable(socketId));
    QCOMPARE(host.value("Host").toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(host.value("Port").toInt(), int(b.port));
    QCOMPARE(host.value("PeerAddress").toString(), QStringLiteral("127.0.0.1|::ffff:127.0.0.1|127.0.0.1"));
    // Plain connection and no proxy certificate: no hash.
    QVERIFY(!host.contains("CertHash"));
    const QVariantMap initial = c.json(1);
    QCOMPARE(initial.value("Action").toString(), QStringLiteral("InitialMobileData"));
    QCOMPARE(initial.value("SocketId").toString(), socketId);

    // Leaves out the greeting. Each pair also has the frame type, so a binary frame that came back
    // as text would fail here.
    const QList<QPair<QByteArray, bool>> echoed = c.frames.mid(2);
    const QList<QPair<QByteArray, bool>> sent{
        {"one", false}, {QByteArray("\x00\x01two", 5), true}, {"three", false}, {"four", false}};
    QCOMPARE(echoed, sent);
    QCOMPARE(b.worker(0)->proxyState(), int(ProxyServerProcess::StateHanded));
}

void tst_MobileBrowserSession::queueOfAWaitingSocketIsBounded()
{
    Browsers b;
    // Must be set before the client connects, as it is read during the upgrade. With no route the
    // queue is never emptied, so the third frame exceeds the limit of two.
    b.limitFrames = 2;
    Client c(b.port);
    QVERIFY(c.waitOpen());
    for (int i = 0; i < 3; ++i)
        c.ws.sendTextMessage(QStringLiteral("frame"));
    QVERIFY(c.waitClosed());
    // 1009 is the WebSocket close code for a message too big to process.
    QCOMPARE(int(c.ws.closeCode()), 1009);
}

void tst_MobileBrowserSession::routing()
{
    // Two ready workers; the first gets a socket with key "k1" and so holds that key.
    Browsers b;
    QVERIFY(b.startWorkers(2));
    ForwardData keyed;
    keyed.qsKey = QStringLiteral("k1");
    b.forwardAll(keyed);
    Client first(b.port);
    QVERIFY(first.waitFrames(2));
    QCOMPARE(b.results, QList<bool>{true});
    // With two ready workers the first in the list is chosen, so w0 is the one that now holds "k1"
    // and w1 stays ready for the last step.
    MobileProxyProcess *w0 = b.worker(0);
    MobileProxyProcess *w1 = b.worker(1);
    QCOMPARE(w0->key(), QStringLiteral("k1"));
    QVERIFY(!w0->isReady());

    // Fixed to a key nobody holds: closed, deleted, refused.
    ForwardData fixed;
    fixed.bFixed = true;
    fixed.qsKey = QStringLiteral("nobody");
    b.forwardAll(fixed);
    Client lost(b.port);
    QVERIFY(lost.waitClosed());
    QCOMPARE(b.results.last(), false);
    // The gateway deletes a socket it refuses under a fixed key. The deletion may come after the
    // browser has seen the close, hence the polling.
    QTRY_VERIFY(!b.sockets.last());

    // Fixed to the key of a worker that is no longer ready: that worker all the same.
    fixed.qsKey = QStringLiteral("k1");
    b.forwardAll(fixed);
    Client again(b.port);
    QVERIFY(again.waitFrames(2));
    QCOMPARE(b.results.last(), true);
    QCOMPARE(again.worker(), QString::number(w0->pid()));

    // Unfixed: the ready worker; with it skipped, nobody, and the socket is left to the caller.
    b.route = [&b, w1](MobileWebSocket *ws) {
        // The third argument lists workers to pass over, by the id of the gateway's object and not
        // by process id.
        b.results.append(b.gateway.forwardSocket(ws, ForwardData(), {quintptr(w1->id())}));
    };
    Client skipped(b.port);
    QVERIFY(skipped.waitOpen());
    // Four results by now: "k1", "nobody", "k1" again and this one.
    QTRY_COMPARE(b.results.size(), 4);
    QCOMPARE(b.results.last(), false);
    // Unlike the fixed case, a failed unfixed attempt leaves the socket alive and open, so the
    // caller may try again; the next lines do so with nobody skipped.
    QVERIFY(b.sockets.last());
    QCOMPARE(skipped.ws.state(), QAbstractSocket::ConnectedState);
    QVERIFY(b.gateway.forwardSocket(b.sockets.last(), ForwardData()));
    QVERIFY(skipped.waitFrames(2));
    QCOMPARE(skipped.worker(), QString::number(w1->pid()));
}

void tst_MobileBrowserSession::projectFromTheBrowserIsRefused()
{
    Browsers b;
    ForwardData project;
    // The document has both fields a project needs, so the refusal comes from the gateway's
    // default setting and not from an incomplete message.
    project.qbaProjectData = BSonWrapper::stringify(QVariantMap{{"project", QByteArray("PK\x03\x04")}, {"projectName", "p"}});
    b.forwardAll(project);
    Client c(b.port);
    QVERIFY(c.waitClosed());
    QCOMPARE(b.results, QList<bool>{false});
    // One frame only, the refusal: no worker has greeted this browser.
    QCOMPARE(c.frames.size(), 1);
    const QVariantMap answer = BSonWrapper::parse(c.frames.at(0).first).toMap();
    QCOMPARE(answer.value("value").toMap().value("event").toString(), QStringLiteral("loginError"));
    // Nothing was started for it.
    QCOMPARE(b.gateway.processCount(), 0);
}

void tst_MobileBrowserSession::projectWorker_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("setup");      // "off", "on", "debug" (projects and debugging allowed)
    QTest::addColumn<QString>("document");   // what the browser sends
    QTest::addColumn<QString>("authority");  // "clean", "revoked", "none"
    QTest::addColumn<bool>("started");
    // Each row is a setup, a document and an authority with the one outcome expected; started
    // decides which half of the test is run.
    struct Row { const char *tag; const char *setup; const char *document; const char *authority; bool started; };
    const Row rows[] = {
        {"not allowed", "off", "signed", "clean", false},
        {"signed", "on", "signed", "clean", true},
        {"name with a folder", "on", "foldered", "clean", true},
        {"debug asked, not allowed", "on", "debug", "clean", true},
        {"debug allowed", "debug", "debug", "clean", true},
        {"unsigned", "on", "unsigned", "clean", false},
        {"signer revoked", "on", "signed", "revoked", false},
        {"authority unknown", "on", "signed", "none", false},
        {"not BSON", "on", "garbage", "clean", false},
        {"no project bytes", "on", "empty", "clean", false},
        {"no name", "on", "nameless", "clean", false},
        {"too large", "on", "large", "clean", false},
    };
    // The 12 rows run once for each engine, 24 in all, because the authority's certificate and
    // revocation list are read from a database.
    for (const QString engine : {"sqlite", "postgresql"}) {
        for (const Row &r : rows)
            QTest::newRow(qPrintable(engine + " " + r.tag)) << engine << r.setup << r.document << r.authority << r.started;
    }
}

// A project sent with the upgrade runs in a worker of its own only when the gateway allows
// it and the archive's signer is a stored authority's, not revoked; the archive is written to
// a private folder under the project's plain file name.
void tst_MobileBrowserSession::projectWorker()
{
    QFETCH(QString, setup);
    QFETCH(QString, document);
    QFETCH(QString, authority);
    QFETCH(bool, started);
    QUV_TEST_DATABASE(fixture);
    const TestPki::Identity ca = TestPki::makeCa("Project CA");
    // 31 is the signer's serial number; the revocation list made below names the same number in
    // the "revoked" case.
    const TestPki::Identity signerId = TestPki::issue(ca, "Project Signer", 31);
    const Certificate signer = Certificate::loadFromMemory(signerId.pem(), 100);
    QVERIFY(signer.hasPrivateKey());
    QSqlQuery q(fixture.checkConnection());
    // The binary column type differs between the engines and is filled in twice. "caCert" is
    // quoted because PostgreSQL would otherwise fold it to lower case.
    QVERIFY2(q.exec(QString("create table quv_crlcalist (id varchar(64) primary key, ca varchar(255), crl %1, \"caCert\" %1)")
                        .arg(QuvTest::blobType(fixture.engine()))),
             qPrintable(q.lastError().text()));
    // For "none" the table exists but is empty, so the signer's authority is simply not found.
    if (authority != "none") {
        q.prepare("insert into quv_crlcalist (id, ca, crl, \"caCert\") values (?, ?, ?, ?)");
        // The row's id is the issuer as the signer's certificate gives it, which ties the stored
        // authority to the certificates it issued.
        q.addBindValue(signer.issuer());
        q.addBindValue("Project CA");
        // Both cases store a list signed by the same authority; they differ only in whether it
        // names serial 31.
        q.addBindValue(TestPki::makeCrl(ca, authority == "revoked" ? QList<long>{31} : QList<long>{}));
        q.addBindValue(ca.certDer);
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    }

    // The relay's start value is taken: it listens further up, and the worker must be sent
    // there by its environment too, which the script runtime reads first.
    std::vector<std::unique_ptr<QTcpServer>> held;
    const int takenPort = setup == "debug" ? takePortRow(held, 1) : 0;
    QVERIFY(setup != "debug" || takenPort);
    if (takenPort)
        qputenv("QUV_DEBUG_PORT", QByteArray::number(takenPort));
    // A failed QVERIFY returns from the function at once, so the variable is cleared by a guard on
    // each way out and cannot leak into later tests.
    const auto unset = qScopeGuard([] { qunsetenv("QUV_DEBUG_PORT"); });

    Browsers b;
    b.gateway.setBrowserProjectsAllowed(setup != "off");
    b.gateway.setScriptDebugAllowed(setup == "debug");
    b.gateway.setAuthorityDatabaseUrl(fixture.url());
    // The limit is 65536 bytes; the "large" row sends 66560 bytes of filler, just over it.
    b.gateway.setMaxBrowserProjectSize(64 * 1024);
    // This is the valid document. Each branch below changes one thing in it, so a refusal can be
    // put down to that one change; "signed" takes it as it is.
    QVariantMap sent{{"project", projectArchive("crm", &signer)}, {"projectName", "crm"}};
    if (document == "unsigned")
        sent.insert("project", projectArchive("crm", nullptr));
    else if (document == "foldered")
        sent.insert("projectName", "../../etc/crm");
    else if (document == "debug")
        sent.insert("debug", true);
    else if (document == "empty")
        sent.remove("project");
    else if (document == "nameless")
        sent.remove("projectName");
    else if (document == "large")
        sent.insert("project", QByteArray(65 * 1024, 'x'));
    ForwardData data;
    // The key goes along so that the test can see later that the new worker holds it.
    data.qsKey = "project-key";
    data.qbaProjectData = document == "garbage" ? QByteArray("not a BSON document") : BSonWrapper::stringify(sent);
    b.forwardAll(data);
    Client c(b.port);

    // A refused project looks the same to the browser whatever the reason: one loginError frame
    // and then the close, with no process started.
    if (!started) {
        QVERIFY(c.waitClosed());
        QCOMPARE(b.results, QList<bool>{false});
        QCOMPARE(c.frames.size(), 1);
        const QVariantMap answer = BSonWrapper::parse(c.frames.at(0).first).toMap();
        QCOMPARE(answer.value("value").toMap().value("event").toString(), QStringLiteral("loginError"));
        QCOMPARE(b.gateway.processCount(), 0);
        return;
    }
    QVERIFY(QTest::qWaitFor([&] { return b.results.size() == 1; }, 10000));
    QCOMPARE(b.results, QList<bool>{true});
    QCOMPARE(b.gateway.processCount(), 1);
    MobileProxyProcess *worker = b.worker(0);
    QVERIFY(worker);
    // The command line is read only once the worker's channel is up, when the process has surely
    // been started with its final arguments.
    QVERIFY(QTest::qWaitFor([&] { return worker->isChannelConnected(); }, 15000));
    const QStringList args = commandLine(worker->pid());
    const int at = args.indexOf("-runscriptproject");
    // Index 0 is the program itself, so a real option is found above 0, and it must have a value
    // behind it.
    QVERIFY2(at > 0 && at + 1 < args.size(), qPrintable(args.join(' ')));
    const QFileInfo archive(args.at(at + 1));
    // For the "foldered" row this is the point: "../../etc/crm" may give only the file name,
    // crm.zip, inside the folder made for this worker.
    QCOMPARE(archive.fileName(), QStringLiteral("crm.zip"));
    QVERIFY(archive.absolutePath().startsWith(tempDir() + "/project-"));
    // Neither group nor others may read the folder, so the masked permissions must be empty.
    QCOMPARE(QFileInfo(archive.absolutePath()).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    QFile file(archive.filePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The archive reaches the worker byte for byte as the browser sent it.
    QCOMPARE(file.readAll(), sent.value("project").toByteArray());
    const int debug = args.indexOf("-debugport");
    QCOMPARE(args.contains("-scriptdebug"), setup == "debug");
    QCOMPARE(debug > 0, setup == "debug");
    if (debug > 0) {
        const QString port = args.value(debug + 1);
        // The start port is held by the test, so the relay had to move up. The argument and the
        // environment must both give the port it really listens on, not the one it started from.
        QVERIFY(port.toInt() > takenPort);
        QCOMPARE(environmentOf(worker->pid()).value("QUV_DEBUG_PORT"), port);
    }
    // The browser's socket stayed here; the worker holds its key for the sockets to come.
    QVERIFY(QTest::qWaitFor([&] { return worker->key() == "project-key"; }, 10000));
    // An ordinary forwarded browser would have its socket moved to the worker's thread; this one
    // still belongs to the test's.
    QCOMPARE(b.sockets.first()->thread(), QThread::currentThread());
    // It is no worker of the pool: filling the pool still starts the pool's own.
    b.gateway.setInitialPoolSize(1);
    b.gateway.fillInitialProcessPool();
    // One project worker and one pool worker. Had the first counted as part of the pool, the pool
    // of 1 would already be full and nothing would start.
    QCOMPARE(b.gateway.processCount(), 2);
    // The archive goes with its worker.
    QCoreApplication::postEvent(worker, new ProxyServerEvent(ProxyServerEvent::Message,
                                                             QVariantMap{{"header", QVariantMap{{"Action", "Exit"}, {"Code", 0}}}}));
    // Checks the folder, not just the file in it, so an empty folder left behind would fail too.
    QVERIFY(QTest::qWaitFor([&] { return !QFileInfo::exists(archive.absolutePath()); }, 30000));
}

// The relay's first port is QUV_DEBUG_PORT (6677 unset); taken ports are passed over; it
// listens on loopback only.
void tst_MobileBrowserSession::debugRelayPorts()
{
    qunsetenv("QUV_DEBUG_PORT");
    QCOMPARE(MobileDebugSocket().debugPort(), 6677);
    // Ports are searched up to 9999 only: two taken ones below it, the one after them free.
    std::vector<std::unique_ptr<QTcpServer>> held;
    // The test holds port and port + 1 while port + 2 was free, so the relay is expected at port +
    // 2.
    const int port = takePortRow(held, 2);
    QVERIFY(port);
    qputenv("QUV_DEBUG_PORT", QByteArray::number(port));
    MobileDebugSocket relay;
    // The start value is read in the constructor, so the variable can go again before the relay
    // starts to listen.
    qunsetenv("QUV_DEBUG_PORT");
    QCOMPARE(relay.debugPort(), port);
    QVERIFY(relay.startHttpServer());
    QCOMPARE(relay.debugPort(), port + 2);
    // Tries each IPv4 address of this machine that is not loopback. On a machine with none, the
    // loop checks nothing.
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (address.isLoopback() || address.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        QTcpSocket outside;
        outside.connectToHost(address, quint16(relay.debugPort()));
        QVERIFY2(!outside.waitForConnected(2000), qPrintable(address.toString()));
    }

    // A start value that is no port still ends listening; the worker is told where.
    qputenv("QUV_DEBUG_PORT", "six");
    MobileDebugSocket unnumbered;
    qunsetenv("QUV_DEBUG_PORT");
    // "six" is no number and gives 0, which as a port to listen on means one chosen by the system.
    // Once listening, debugPort() must name that port, and the connection below proves it does.
    QCOMPARE(unnumbered.debugPort(), 0);
    QVERIFY(unnumbered.startHttpServer());
    QVERIFY(unnumbered.debugPort() > 0);
    QTcpSocket worker;
    worker.connectToHost(QHostAddress::LocalHost, quint16(unnumbered.debugPort()));
    QVERIFY(worker.waitForConnected(5000));
}

// The worker's debugger asks the relay where to connect; from then on bytes pass between
// it and the browser, frames the browser sent early first and in order.
void tst_MobileBrowserSession::debugRelayCarriesBothWays()
{
    Browsers b;
    // On the heap because the relay deletes itself when its browser leaves; the guard lets the
    // test watch for that.
    auto *relay = new MobileDebugSocket;
    QVERIFY(relay->startHttpServer());
    QPointer<MobileDebugSocket> guard(relay);
    b.route = [](MobileWebSocket *) {};
    Client c(b.port);
    QVERIFY(c.waitOpen());
    c.ws.sendTextMessage("one");
    c.ws.sendBinaryMessage("two");
    QVERIFY(QTest::qWaitFor([&] { return !b.sockets.isEmpty() && b.sockets.first()->queuedCount() == 2; }, 10000));
    // Two frames are queued at this moment and the third is sent afterwards, so the relay has to
    // put the old ones before the new one.
    relay->setWebSocket(b.sockets.first());
    c.ws.sendTextMessage("three");

    // Posts one request to the relay's HTTP port with the given extra header lines and returns the
    // answer. On a timeout the returned text starts with the reason, so the caller's check fails
    // and shows it.
    auto ask = [&](const QByteArray &action) {
        QTcpSocket http;
        http.connectToHost(QHostAddress::LocalHost, quint16(relay->debugPort()));
        http.write("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n" + action + "\r\n");
        QByteArray answer;
        const bool whole = QTest::qWaitFor([&] {
            answer += http.readAll();
            return answer.contains("\r\n\r\n");
        }, 10000);
        return whole ? answer : "no whole header in 10 s: " + answer;
    };
    // A request without a debugger action is answered but opens nothing: no port is given out.
    const QByteArray plain = ask("");
    QVERIFY2(plain.startsWith("HTTP/1.1 200 OK"), plain.constData());
    QVERIFY(!plain.contains("DebuggerPort"));
    const QByteArray answer = ask("DebuggerAction: newDebugger\r\nDebuggerPid: 42\r\n");
    QVERIFY(answer.contains("DebuggerHost: 127.0.0.1"));
    const QRegularExpressionMatch port = QRegularExpression("DebuggerPort: (\\d+)").match(QString::fromLatin1(answer));
    QVERIFY2(port.hasMatch(), answer.constData());
    // Two ports are in play: debugPort() takes the HTTP question, tcpPort() is where the debugger
    // then connects for the raw bytes.
    QCOMPARE(port.captured(1).toInt(), relay->tcpPort());

    QTcpSocket debugger;
    debugger.connectToHost(QHostAddress::LocalHost, quint16(relay->tcpPort()));
    QVERIFY(debugger.waitForConnected(5000));
    QByteArray got;
    QVERIFY(QTest::qWaitFor([&] {
        got += debugger.readAll();
        // 11 bytes: "one", "two" and "three". TCP keeps no frame borders, so only the joined bytes
        // can be compared.
        return got.size() >= 11;
    }, 10000));
    QCOMPARE(got, QByteArray("onetwothree"));
    // One debugger per request.
    QTcpSocket another;
    another.connectToHost(QHostAddress::LocalHost, quint16(relay->tcpPort()));
    // Passes if the connection is refused, and also if it is first accepted by the system and then
    // dropped by the relay.
    QVERIFY(!another.waitForConnected(2000) || another.waitForDisconnected(2000));

    debugger.write("from the debugger");
    QVERIFY(c.waitFrames(1));
    // What comes from the debugger reaches the browser as a binary frame, even though the browser
    // itself also sent text.
    QCOMPARE(c.frames.at(0), qMakePair(QByteArray("from the debugger"), true));
    debugger.disconnectFromHost();
    QVERIFY(c.waitClosed());
    // The relay goes with its browser.
    QVERIFY(QTest::qWaitFor([&] { return guard.isNull(); }, 10000));
}

// A script project run by a worker process under the script debugger: the runtime's own
// debugger start asks the relay and the test debugger plug-in connects where it is told. It
// echoes what follows "echo ", so that the browser sees its bytes come back through the
// debugger, unchanged, those it sent before the relay and the debugger were there first.
void tst_MobileBrowserSession::debugRelayToAScriptWorker()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    auto put = [&dir](const char *name, const QByteArray &bytes) {
        QFile file(dir.filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    QVERIFY(put("disk.js", "function f() { return 'from disk'; }"));
    QVERIFY(put("disk.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<Project version=\"2.0\" generation=\"zarn\" name=\"disk\" project_type=\"ClientScript\">"
                            "<Files><File path=\"disk.js\" type=\"code\" load_flag=\"1\"/></Files></Project>"));

    Browsers b;
    b.route = [](MobileWebSocket *) {};
    Client c(b.port);
    QVERIFY(c.waitOpen());
    // 12 bytes: "echo ", a NUL, 0xff, "two" and a line end of two characters. The explicit length
    // keeps the NUL from cutting it short, and the 0xff would not survive a conversion through
    // text.
    const QByteArray binary("echo \x00\xfftwo\r\n", 12);
    c.ws.sendTextMessage("echo one\n");
    c.ws.sendBinaryMessage(binary);
    QVERIFY(QTest::qWaitFor([&] { return !b.sockets.isEmpty() && b.sockets.first()->queuedCount() == 2; }, 10000));
    qunsetenv("QUV_DEBUG_PORT");
    auto *relay = new MobileDebugSocket;
    QPointer<MobileDebugSocket> guard(relay);
    QVERIFY(relay->startHttpServer());
    relay->setWebSocket(b.sockets.first());
    // This one is with the relay before the worker, and so its debugger, starts.
    QSignalSpy third(b.sockets.first().data(), &WebSocket::newMessage);
    // The spy watches the server's side of the socket, so after the wait the frame has reached the
    // relay and is not just on its way.
    c.ws.sendTextMessage("echo three\n");
    QVERIFY(third.wait(10000));

    QProcess worker;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A port inherited from the caller's environment would compete with the -debugport argument,
    // which is what should lead the worker to the relay here.
    environment.remove("QUV_DEBUG_PORT");
    environment.remove("QUV_TEST_DEBUGGER");
    worker.setProcessEnvironment(environment);
    worker.setProgram(QuvTest::binaryDir() + "/tests/scriptdebug/scriptworkerhost");
    worker.setArguments({"-project", dir.filePath("disk.xml"), "-name", "disk", "-function", "f", "-scriptdebug",
                         "-debugport", QString::number(relay->debugPort()), "-plugins",
                         QuvTest::binaryDir() + "/testplugins", "-stay"});
    worker.start();
    QVERIFY(worker.waitForStarted(10000));

    // Joins the frames received so far, since the debugger's output may be cut into frames
    // anywhere. A text frame yields a marker instead, which cannot match the expected bytes.
    auto received = [&c] {
        QByteArray all;
        for (const auto &frame : qAsConst(c.frames)) {
            if (!frame.second)
                return QByteArray("a text frame");
            all += frame.first;
        }
        return all;
    };
    // The plug-in first reports the process it is attached to. After that come the three echoes
    // without their "echo " prefix: mid(5) leaves 7 of the 12 binary bytes.
    const QByteArray early = "attached " + QByteArray::number(worker.processId()) + "\none\n" + binary.mid(5) + "three\n";
    QVERIFY2(QTest::qWaitFor([&] { return received().size() >= early.size(); }, 20000), received().constData());
    QCOMPARE(received(), early);
    c.ws.sendBinaryMessage("echo four\n");
    // "four" and its newline are the 5 additional bytes.
    QVERIFY(QTest::qWaitFor([&] { return received().size() >= early.size() + 5; }, 10000));
    QCOMPARE(received(), early + "four\n");

    // The debugger is connected: nobody else gets in.
    QTcpSocket another;
    another.connectToHost(QHostAddress::LocalHost, quint16(relay->tcpPort()));
    QVERIFY(!another.waitForConnected(2000) || another.waitForDisconnected(2000));

    // The browser leaves: the debugger's connection closes, and the worker started for this
    // debugging session ends with it.
    c.ws.close();
    // The relay lives on this thread: the wait must let it run.
    QVERIFY(QTest::qWaitFor([&] { return worker.state() == QProcess::NotRunning; }, 15000));
    // The worker ran with -stay and was never stopped by the test, so a normal exit with code 0
    // shows that losing the debugger made it end by itself.
    QCOMPARE(worker.exitStatus(), QProcess::NormalExit);
    QCOMPARE(worker.exitCode(), 0);
    QVERIFY(QTest::qWaitFor([&] { return guard.isNull(); }, 10000));
}

void tst_MobileBrowserSession::lastBrowserGoneQuitsTheWorker()
{
    Browsers b;
    QVERIFY(b.startWorkers(1));
    b.forwardAll();
    // The spy is set up before the visit, so the end of the worker cannot slip by between leaving
    // and waiting.
    QSignalSpy finished(&b.gateway, &ProxyServerBase::processFinished);
    QVERIFY(visitAndLeave(b.port));
    // The fake ends on "Quit", which it gets only after the delete interval.
    QVERIFY(finished.wait(10000));
}

void tst_MobileBrowserSession::socketWithinTheDelayKeepsTheWorker()
{
    Browsers b;
    // Long enough for the second browser to connect after the first one has left, with the
    // fixture's value of 100 this would be a race.
    b.gateway.setWorkerShutdownIntervals(500, 100);
    QVERIFY(b.startWorkers(1));
    MobileProxyProcess *worker = b.worker(0);
    // The key binds the second browser to the same worker; unbound, it would look for a ready one.
    b.forwardKeyed(QStringLiteral("k"));
    QSignalSpy finished(&b.gateway, &ProxyServerBase::processFinished);
    QVERIFY(visitAndLeave(b.port));
    finished.clear();
    Client next(b.port);
    QVERIFY(next.waitFrames(2));
    QCOMPARE(next.worker(), QString::number(worker->pid()));
    // Well past the first delay, the worker still serves the new browser.
    QTest::qWait(1000);
    // After 1000 ms both intervals, 500 and 100, would have run out. A shutdown that the new
    // browser had not cancelled would show here.
    QVERIFY(finished.isEmpty());
    next.ws.sendTextMessage(QStringLiteral("still there"));
    QVERIFY(next.waitFrames(3));
}

void tst_MobileBrowserSession::workerIgnoringQuitIsTerminated()
{
    Browsers b({QStringLiteral("-fakeignorequit")});
    QVERIFY(b.startWorkers(1));
    QTemporaryDir dir;
    const QString log = dir.filePath("worker.log");
    MobileProxyProcess *worker = b.worker(0);
    // The log file is made known so that the end of the test can tell a termination from a crash.
    QVERIFY(reportLogFile(worker, log));
    b.forwardAll();
    QSignalSpy finished(&b.gateway, &ProxyServerBase::processFinished);
    QVERIFY(visitAndLeave(b.port));
    QVERIFY(finished.wait(10000));
    QVERIFY(QFile::exists(log));
    // The gateway ended this worker on purpose, so the log keeps its name; only a crash gives it
    // the ".crash" ending, as the next test shows.
    QVERIFY(!QFile::exists(log + ".crash"));
}

void tst_MobileBrowserSession::crashTellsEveryBrowser()
{
    Browsers b;
    QVERIFY(b.startWorkers(1));
    QTemporaryDir dir;
    const QString log = dir.filePath("worker.log");
    MobileProxyProcess *worker = b.worker(0);
    QVERIFY(reportLogFile(worker, log));
    // Both browsers must sit on the same worker, since each worker's crash concerns only its own.
    b.forwardKeyed(QStringLiteral("k"));
    Client one(b.port);
    QVERIFY(one.waitFrames(2));
    Client two(b.port);
    QVERIFY(two.waitFrames(2));
    QCoreApplication::postEvent(worker, new ProxyServerEvent(ProxyServerEvent::Message, QVariantMap{{"header", QVariantMap{{"Action", "Crash"}}}}));
    const QVariantMap expected{{"t", "rs"}, {"id", ""}, {"status", "Ok"}, {"value", QVariantMap{{"event", "backendCrash"}}}};
    for (Client *c : {&one, &two}) {
        QVERIFY(c->waitClosed());
        // The greeting and one crash frame, with nothing after it before the close.
        QCOMPARE(c->frames.size(), 3);
        QVERIFY(c->frames.at(2).second);
        const QVariantMap got = BSonWrapper::parse(c->frames.at(2).first).toMap();
        // Compared as JSON text, so that differences in how the decoded values are typed as
        // variants do not matter.
        QCOMPARE(QJsonDocument::fromVariant(got).toJson(QJsonDocument::Compact), QJsonDocument::fromVariant(expected).toJson(QJsonDocument::Compact));
    }
    QTRY_VERIFY(QFile::exists(log + ".crash"));
    QVERIFY(!QFile::exists(log));
}

void tst_MobileBrowserSession::normalExitClosesWithoutCrashFrame()
{
    Browsers b;
    QVERIFY(b.startWorkers(1));
    b.forwardAll();
    Client c(b.port);
    QVERIFY(c.waitFrames(2));
    // The exit code is 3, not 0, yet the worker left in an orderly way: the browser is closed
    // without the backendCrash frame.
    QCoreApplication::postEvent(b.worker(0), new ProxyServerEvent(ProxyServerEvent::Message,
                                                                  QVariantMap{{"header", QVariantMap{{"Action", "Exit"}, {"Code", 3}}}}));
    QVERIFY(c.waitClosed());
    QCOMPARE(c.frames.size(), 2);
}

void tst_MobileBrowserSession::loginRecordsSessionAndHeldResources()
{
    Browsers b;
    QVERIFY(b.startWorkers(1));
    MobileProxyProcess *worker = b.worker(0);
    // Registered before the login: held back, the second plug-in map replacing the first.
    say(worker, {{"Action", "RegisterPluginResources"}}, streamed(QString(), {{"old", QVariantMap{{"a", 1}}}}));
    say(worker, {{"Action", "RegisterPluginResources"}}, streamed(QString(), {{"p2", QVariantMap{{"x", 1}}}, {"p1", QVariantMap{{"y", 2}}}}));
    say(worker, {{"Action", "RegisterScriptProjectResources"}}, streamed("proj", {{"f.js", QByteArray("js")}}));
    // The login gives the worker its session id, which is what the resources held back until now
    // are filed under.
    say(worker, {{"Action", "SessionId"}, {"SessionId", "S-1"}, {"UserId", "u1"}, {"UserName", "Ann"},
                 {"ClientKey", "ck"}, {"CompanyName", "C"}, {"SocketId", "x"}});
    say(worker, {{"Action", "RegisterProcessResources"}, {"FileName", "late.txt"}}, "late");
    QTRY_COMPARE(worker->sessionId(), QStringLiteral("S-1"));
    QCOMPARE(worker->userId(), QStringLiteral("u1"));
    auto *resources = qobject_cast<MobileResourceRequestHandler *>(b.gateway.handler("resource"));
    auto *connector = qobject_cast<MobileConnectorRequestHandler *>(b.gateway.handler("worker"));
    QVERIFY(resources && connector);
    QByteArray content;
    // "late.txt" was registered last. Once it can be read, the earlier messages have been handled
    // too, so the checks below need no waiting.
    QTRY_VERIFY(resources->processResource("S-1", "late.txt", &content));
    QCOMPARE(content, QByteArray("late"));
    // A plug-in's resources are found under the session id and the plug-in's name joined by '|',
    // and the number 2 is served as the text "2".
    QVERIFY(resources->pluginResource("S-1|p1", "y", &content));
    QCOMPARE(content, QByteArray("2"));
    QVERIFY(resources->pluginResource("S-1|p2", "x", &content));
    QCOMPARE(content, QByteArray("1"));
    QVERIFY(resources->scriptProjectResource("S-1|proj", "f.js", &content));
    QCOMPARE(content, QByteArray("js"));
    // The connector handler keeps its entries by the worker object's id and takes only these three
    // fields from the login.
    QCOMPARE(connector->registeredProcesses().value(worker->id()),
             (QVariantMap{{"sessionId", "S-1"}, {"userId", "u1"}, {"clientKey", "ck"}}));

    // The worker's end makes the connector handler forget it.
    const quint64 id = worker->id();
    QCoreApplication::postEvent(worker, new ProxyServerEvent(ProxyServerEvent::Message, QVariantMap{{"header", QVariantMap{{"Action", "Exit"}, {"Code", 3}}}}));
    QTRY_VERIFY(!connector->registeredProcesses().contains(id));
}

void tst_MobileBrowserSession::signaturePinsAndRoutingBySessionAndPin()
{
    Browsers b;
    QVERIFY(b.startWorkers(2));
    MobileProxyProcess *w0 = b.worker(0);
    MobileProxyProcess *w1 = b.worker(1);
    say(w1, {{"Action", "AddSignaturePin"}, {"SignaturePin", "pin"}});
    say(w1, {{"Action", "AddSignaturePin"}, {"SignaturePin", "pin"}});
    say(w1, {{"Action", "SessionId"}, {"SessionId", "S-2"}});
    // The same pin added twice is listed twice; at the end of the test a single removal takes both
    // away.
    QTRY_COMPARE(w1->signaturePins(), (QStringList{"pin", "pin"}));
    QTRY_COMPARE(w1->sessionId(), QStringLiteral("S-2"));
    // Both ready: the earlier ready worker wins over the later one holding the session.
    ForwardData bySession;
    bySession.qsSessionId = QStringLiteral("S-2");
    b.forwardAll(bySession);
    Client first(b.port);
    QVERIFY(first.waitFrames(2));
    QCOMPARE(first.worker(), QString::number(w0->pid()));
    // The worker holding the session; then, with neither ready, the one holding the pin.
    Client second(b.port);
    QVERIFY(second.waitFrames(2));
    QCOMPARE(second.worker(), QString::number(w1->pid()));
    // The pin is tried only with no ready worker left, otherwise a ready one would take the socket
    // before the pin counted.
    QVERIFY(!w0->isReady() && !w1->isReady());
    ForwardData byPin;
    byPin.qsSignaturePin = QStringLiteral("pin");
    b.forwardAll(byPin);
    Client third(b.port);
    QVERIFY(third.waitFrames(2));
    QCOMPARE(third.worker(), QString::number(w1->pid()));
    say(w1, {{"Action", "RemoveSignaturePin"}, {"SignaturePin", "pin"}});
    QTRY_COMPARE(w1->signaturePins(), QStringList());
}

void tst_MobileBrowserSession::httpAnswersReachTheirConnections()
{
    Browsers b;
    QVERIFY(b.startWorkers(1));
    MobileProxyProcess *worker = b.worker(0);
    // The worker object answers on its own thread; its answers are taken here in turn.
    QList<QList<QVariant>> answers;
    // As the context of the connection it makes the lambda run in this thread, so the list needs
    // no lock. Declared after answers, it goes first and ends the connection before the list is
    // destroyed.
    QObject here;
    connect(worker, &MobileProxyProcess::sendResponse, &here,
            [&answers](const QHttpResponseHeader &header, const QByteArray &body, const QString &id) {
                answers.append({QVariant::fromValue(header), body, id});
            });
    for (const char *connection : {"conn-a", "conn-b"})
        QCoreApplication::postEvent(worker, new ProxyServerEvent(ProxyServerEvent::HttpRequest,
            ProxyServerEvent::Request("GET / HTTP/1.1\r\nHost: x\r\n\r\n", QByteArray(), connection)));
    // The worker is given request ids of the form gateway pid, worker pid and a running number, so
    // conn-a has number 1 and conn-b number 2.
    const QString prefix = QStringLiteral("%1_%2_").arg(QCoreApplication::applicationPid()).arg(worker->pid());
    QTRY_COMPARE(worker->count(), 2);
    // Answered in the other order, and the second answer once more: it has no connection left.
    for (const char *n : {"2", "1", "2"})
        say(worker, {{"Action", "HttpResponse"}, {"RequestId", prefix + n}, {"ResponseHeader", QByteArray("HTTP/1.1 200 OK\r\n\r\n")}},
            QByteArray("body ") + n);
    QTRY_COMPARE(answers.size(), 2);
    // Gives a wrongly delivered third answer the time to show up; the first comparison alone could
    // pass too early.
    QTest::qWait(200);
    QCOMPARE(answers.size(), 2);
    QCOMPARE(answers.at(0).at(2).toString(), QStringLiteral("conn-b"));
    QCOMPARE(answers.at(0).at(1).toByteArray(), QByteArray("body 2"));
    QCOMPARE(answers.at(1).at(2).toString(), QStringLiteral("conn-a"));
    // The worker's header did not have this field, so the gateway's side has added it to each
    // answer.
    for (const QList<QVariant> &a : qAsConst(answers))
        QCOMPARE(a.at(0).value<QHttpResponseHeader>().value("Access-Control-Allow-Origin"), QStringLiteral("*"));
}

void tst_MobileBrowserSession::loginMovesToTheUsersWorker()
{
    Browsers b;
    QVERIFY(b.startWorkers(2));
    MobileProxyProcess *w0 = b.worker(0);
    MobileProxyProcess *w1 = b.worker(1);
    say(w1, {{"Action", "SessionId"}, {"SessionId", "S-3"}, {"UserId", "u3"}});
    QTRY_COMPARE(w1->userId(), QStringLiteral("u3"));
    // The first browser gets w0 as the earliest ready worker and the second is bound to it by the
    // key, so w0 serves two browsers and the redirect has to choose between them.
    b.forwardKeyed(QStringLiteral("k0"));
    Client stays(b.port);
    QVERIFY(stays.waitFrames(2));
    Client moves(b.port);
    QVERIFY(moves.waitFrames(2));
    const QString movedId = moves.json(0).value("SocketId").toString();
    QCOMPARE(movedId.section('_', 2), QString::number(w0->pid()));

    // A socket id this worker does not hold moves nothing.
    say(w0, {{"Action", "TryToRedirectLogin"}, {"UserId", "u3"}, {"SocketId", "no such"}, {"RequestId", "r"}, {"ClientKey", "c"}});
    // The worker's answer goes to each of its browsers (the fake shows it to all).
    QVERIFY(stays.waitFrames(3));
    QCOMPARE(stays.json(2).value("Action").toString(), QStringLiteral("Redirected"));
    // The failed attempt adds one frame to each browser, so both now have three and the next step
    // counts from there.
    QCOMPARE(stays.json(2).value("Result").toBool(), false);
    QVERIFY(moves.waitFrames(3));

    // The named socket, not the first one, moves; the user's worker is told where it came from.
    say(w0, {{"Action", "TryToRedirectLogin"}, {"UserId", "u3"}, {"SocketId", movedId}, {"RequestId", "r7"}, {"ClientKey", "c7"}});
    // The fourth frame comes from w1, which gets the request together with the socket and echoes
    // it to that browser.
    QVERIFY(moves.waitFrames(4));
    const QVariantMap redirect = moves.json(3);
    QCOMPARE(redirect.value("Action").toString(), QStringLiteral("RedirectRequest"));
    QCOMPARE(redirect.value("SocketId").toString(), movedId);
    QCOMPARE(redirect.value("RequestId").toString(), QStringLiteral("r7"));
    QCOMPARE(redirect.value("ClientKey").toString(), QStringLiteral("c7"));
    QVERIFY(stays.waitFrames(4));
    QCOMPARE(stays.json(3).value("Result").toBool(), true);
    // Its frames now reach the user's worker, which echoes them.
    moves.ws.sendTextMessage(QStringLiteral("after the move"));
    QVERIFY(moves.waitFrames(5));
    QCOMPARE(moves.frames.at(4).first, QByteArray("after the move"));
    // Exactly five: the "Redirected" answer to w0 reaches only the browser that stayed, as this
    // one had already left w0.
    QCOMPARE(moves.frames.size(), 5);

    // Its own user: nothing moves.
    say(w0, {{"Action", "SessionId"}, {"SessionId", "S-4"}, {"UserId", "u4"}});
    say(w0, {{"Action", "TryToRedirectLogin"}, {"UserId", "u4"}, {"SocketId", stays.json(0).value("SocketId")}});
    QVERIFY(stays.waitFrames(5));
    // w0 itself is the worker of u4, so there is nowhere to move to and the answer is false.
    QCOMPARE(stays.json(4).value("Result").toBool(), false);
}

void tst_MobileBrowserSession::scriptMessagesAndSessionList()
{
    Browsers b;
    QVERIFY(b.startWorkers(2));
    MobileProxyProcess *w0 = b.worker(0);
    MobileProxyProcess *w1 = b.worker(1);
    b.forwardAll();
    Client c0(b.port);
    QVERIFY(c0.waitFrames(2));
    Client c1(b.port);
    QVERIFY(c1.waitFrames(2));
    QCOMPARE(c1.worker(), QString::number(w1->pid()));
    say(w1, {{"Action", "SessionId"}, {"SessionId", "S-5"}, {"UserId", "u5"}});
    say(w1, {{"Action", "StateChange"}, {"State", "Working"}});
    QTRY_COMPARE(w1->proxyState(), int(ProxyServerProcess::StateWorking));

    // A broadcast goes to the sender's own browser as well as to the other worker's.
    say(w0, {{"Action", "ScriptMessage"}, {"Broadcast", true}, {"Topic", "t"}}, "script body");
    for (Client *c : {&c0, &c1}) {
        QVERIFY(c->waitFrames(3));
        QCOMPARE(c->json(2).value("Action").toString(), QStringLiteral("ScriptMessage"));
        QCOMPARE(c->json(2).value("Topic").toString(), QStringLiteral("t"));
        QCOMPARE(c->json(2).value("Payload").toString(), QStringLiteral("script body"));
    }
    say(w0, {{"Action", "SystemMessage"}, {"UserId", "u5"}, {"Note", "n"}});
    QVERIFY(c1.waitFrames(4));
    QCOMPARE(c1.json(3).value("Action").toString(), QStringLiteral("SystemMessage"));
    // Addressed to u5, the message reaches only w1; the sender's browser still has its three
    // frames.
    QCOMPARE(c0.frames.size(), 3);

    say(w0, {{"Action", "SessionList"}});
    QVERIFY(c0.waitFrames(4));
    // The list comes as JSON text inside the Payload string, so it is parsed a second time. w0 has
    // no session and is not in it.
    const QVariantList sessions = QJsonDocument::fromJson(c0.json(3).value("Payload").toString().toUtf8()).toVariant().toList();
    QCOMPARE(sessions, (QVariantList{QVariantMap{{"SessionId", "S-5"}, {"UserId", "u5"}}}));

    // "stopped" in lower case is no state: the worker is answered and keeps its state.
    say(w1, {{"Action", "StateChange"}, {"State", "stopped"}});
    say(w1, {{"Action", "StateChange"}, {"State", "Stopped"}});
    // State names are matched with their case. The valid "Stopped" behind the invalid one also
    // shows that the worker object went on working after it.
    QTRY_COMPARE(w1->proxyState(), int(ProxyServerProcess::StateStopped));
}

void tst_MobileBrowserSession::failedLoginsDelayOnlyThatPeer()
{
    Browsers b;
    QVERIFY(b.startWorkers(1));
    MobileProxyProcess *worker = b.worker(0);
    // The worker object lives on another thread, so the setter is run there and waited for; the
    // limit is in force before the first browser arrives.
    QMetaObject::invokeMethod(worker, [worker] { worker->setFailedLoginDelayLimit(400); }, Qt::BlockingQueuedConnection);
    b.forwardAll();
    Client c(b.port);
    QVERIFY(c.waitFrames(2));
    const QString socketId = c.json(0).value("SocketId").toString();
    // Repeated failures build up the delay, which is capped at the 400 ms set above.
    for (int i = 0; i < 4; ++i)
        say(worker, {{"Action", "FailedLoginAttempt"}, {"SocketId", socketId}});
    // The fourth is in once the worker's answer to a later message is back.
    say(worker, {{"Action", "Data"}, {"SocketId", socketId}}, "mark");
    // The mark is the third frame; after it the failed attempts are known to be counted, so the
    // clock can start.
    QVERIFY(c.waitFrames(3));
    QElapsedTimer clock;
    clock.start();
    c.ws.sendTextMessage(QStringLiteral("a"));
    c.ws.sendTextMessage(QStringLiteral("b"));
    QVERIFY(c.waitFrames(5));
    // A little below 400 to allow for timer tolerance. Both frames were held back, and they come
    // out in the order they were sent.
    QVERIFY2(clock.elapsed() >= 350, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(c.frames.at(3).first, QByteArray("a"));
    QCOMPARE(c.frames.at(4).first, QByteArray("b"));

    // A successful login for the same socket lifts the delay. The second mark again makes sure
    // this was handled before the clock restarts.
    say(worker, {{"Action", "SuccessfulLogin"}, {"SocketId", socketId}});
    say(worker, {{"Action", "Data"}, {"SocketId", socketId}}, "mark");
    QVERIFY(c.waitFrames(6));
    clock.restart();
    c.ws.sendTextMessage(QStringLiteral("c"));
    QVERIFY(c.waitFrames(7));
    QVERIFY2(clock.elapsed() < 350, qPrintable(QString::number(clock.elapsed())));
}

void tst_MobileBrowserSession::secretsNeverLoggedInTheClear()
{
    QuvTest::LogCapture logs;
    // Tracing is on before the gateway exists, so its start is logged as well; the inner block
    // ends the gateway before the log is read, so its end is logged too.
    setMobileProxyTracing(true);
    {
        Browsers b;
        QVERIFY(b.startWorkers(1));
        MobileProxyProcess *worker = b.worker(0);
        ForwardData data;
        data.qsSessionId = QStringLiteral("SESSION-SECRET-1234");
        data.qsKey = QStringLiteral("KEY-SECRET-5678");
        data.qsSignaturePin = QStringLiteral("PIN-SECRET-9012");
        b.forwardAll(data);
        Client c(b.port);
        QVERIFY(c.waitFrames(2));
        say(worker, {{"Action", "SessionId"}, {"SessionId", "SESSION-SECRET-1234"}, {"ClientKey", "CLIENT-SECRET-3456"}});
        say(worker, {{"Action", "AddSignaturePin"}, {"SignaturePin", "PIN-SECRET-9012"}});
        QTRY_COMPARE(worker->signaturePins().size(), 1);
        // The results are not needed. The two lookups are made because they handle the session id
        // and the key and so might log them.
        b.gateway.findProcessBySessionId(QStringLiteral("SESSION-SECRET-1234"));
        b.gateway.findProcessByKey(QStringLiteral("KEY-SECRET-5678"));
        c.ws.sendTextMessage(QStringLiteral("BODY-SECRET-7890"));
        QVERIFY(c.waitFrames(3));
    }
    setMobileProxyTracing(false);
    const QString text = logs.all();
    // Without this line an empty log would pass the search below and prove nothing.
    QVERIFY(text.contains(QLatin1String("MobileProxyServer::forwardSocket")));
    for (const char *secret : {"SESSION-SECRET-1234", "KEY-SECRET-5678", "PIN-SECRET-9012", "CLIENT-SECRET-3456", "BODY-SECRET-7890"})
        QVERIFY2(!text.contains(QLatin1String(secret)), secret);
}

void tst_MobileBrowserSession::socketForADeletedWorkerIsRoutedAgain()
{
    Browsers b;
    QVERIFY(b.startWorkers(2));
    // The pointer turns null when the object is deleted, which is both the test's proof and a
    // guard against using it afterwards.
    QPointer<MobileProxyProcess> gone = b.worker(0);
    MobileProxyProcess *other = b.worker(1);
    // The worker object is deleted on its thread with a socket event still queued for it, as
    // when the gateway ends while routing.
    // Run there through our own call queue, whose order ThreadSanitizer sees (Qt's blocking
    // queued call waits in Qt's own code).
    ThreadCallContext context;
    context.moveToThread(gone->thread());
    b.route = [&](MobileWebSocket *ws) {
        // Qt does not move an object that has a parent, and an object can only be sent away from
        // the thread it lives in, so both calls are made here before the work starts on the other
        // thread.
        ws->setParent(nullptr);
        ws->moveToThread(gone->thread());
        context.run([&, ws] {
            // Out of the pool first, so that the new routing cannot choose the very worker that is
            // being deleted.
            b.gateway.removeProcessFromPool(gone->pid());
            // This call occupies the worker object's thread, so the event cannot be delivered
            // before the delete below; it is still queued when its receiver dies, and the socket
            // inside it must find another worker.
            QCoreApplication::postEvent(gone, new ProxyServerEvent(ProxyServerEvent::Socket, QVariantMap{
                                                  {"socket", QVariant::fromValue<QObject *>(ws)}, {"key", "k"}}));
            delete gone.data();
        });
    };
    Client c(b.port);
    QVERIFY(c.waitFrames(2));
    QVERIFY(!gone);
    QCOMPARE(c.worker(), QString::number(other->pid()));
    c.ws.sendTextMessage(QStringLiteral("served"));
    QVERIFY(c.waitFrames(3));
}

void tst_MobileBrowserSession::apiSocketWaitsForItsLogin()
{
    Browsers b;
    // No pool is filled in this test, so the only worker is the one the gateway starts when the
    // login asks for it.
    b.gateway.setAdditionalPoolSize(1);
    auto *api = qobject_cast<MobileApiRequestHandler *>(b.gateway.handler("api"));
    QVERIFY(api);
    b.route = [&](MobileWebSocket *) {};
    // The test's server makes web API sockets instead of browser sockets.
    QObject::disconnect(&b.http, &HttpServer::newRequest, nullptr, nullptr);
    // Does the same as the fixture's own handler, but with a socket class that knows the API
    // handler and decides for itself when to be forwarded.
    QObject::connect(&b.http, &HttpServer::newRequest, &b.http, [&](const QHttpRequestHeader &header, const QByteArray &, const QString &id) {
        QTcpSocket *tcp = b.http.takeSocket(id);
        auto *ws = new MobileApiWebSocket(api);
        tcp->setParent(ws);
        ws->setSocket(tcp);
        ws->handshake(header);
    });
    Client c(b.port, MobileWebSocket::apiProtocol());
    QVERIFY(c.waitOpen());
    const QString service = MobileWebSocket::apiProtocol();
    auto call = [&](const QString &svc, const QString &method, const QVariantMap &params) {
        return QJsonDocument::fromVariant(QVariantMap{{"id", 1}, {"service", svc}, {"method", method}, {"params", params}})
            .toJson(QJsonDocument::Compact);
    };
    // Three messages that are no login for this service: no JSON, the wrong method and the wrong
    // service. None may start a worker or reach one later.
    c.ws.sendTextMessage(QStringLiteral("not json"));
    c.ws.sendTextMessage(QString::fromUtf8(call(service, "Logout", {})));
    c.ws.sendTextMessage(QString::fromUtf8(call("other.service", "Login", {})));
    const QByteArray login = call(service, "Login", {{"sessionId", "S-api"}});
    c.ws.sendTextMessage(QString::fromUtf8(login));
    // No worker yet: the socket waits and one worker is started for it.
    QTRY_COMPARE(api->pendingSocketCount() + (c.frames.isEmpty() ? 0 : 1), 1);
    QVERIFY(c.waitFrames(3));
    QCOMPARE(api->pendingSocketCount(), 0);
    QCOMPARE(b.gateway.processCount(), 1);
    QCOMPARE(c.json(0).value("Action").toString(), QStringLiteral("SocketHost"));
    // The login that was held back is passed on unchanged, byte for byte, as the first message the
    // worker sees.
    QCOMPARE(c.frames.at(2).first, login);
    // The greeting and the login's echo. Had the worker been given the three earlier messages,
    // their echoes would be here too.
    QCOMPARE(c.frames.size(), 3);
}

void tst_MobileBrowserSession::proxyCertificateHashOnPlainSockets()
{
    Browsers b;
    // Any bytes will do: what is reported is the SHA-1 of the bytes as set, in lower-case hex.
    const QByteArray certificate("certificate bytes of the proxy");
    b.gateway.setProxyCertificate(certificate);
    QVERIFY(b.startWorkers(1));
    b.forwardAll();
    Client c(b.port);
    QVERIFY(c.waitFrames(2));
    QCOMPARE(c.json(0).value("CertHash").toString(),
             QString::fromLatin1(QCryptographicHash::hash(certificate, QCryptographicHash::Sha1).toHex()));
}

// Over TLS the worker learns the hash of the certificate the browser was shown; a plain socket
// of a gateway without a proxy certificate carries none.
void tst_MobileBrowserSession::tlsSocketHostCarriesTheCertificateHash()
{
    const TestPki::Identity ca = TestPki::makeCa("Gateway Root");
    const TestPki::Identity leaf = TestPki::issue(ca, "localhost", 7);
    Browsers b;
    // The certificate and its key are set before the TLS listener is started, which presents them
    // to the browser.
    b.http.setServerCertificate(QSslCertificate(leaf.certPem, QSsl::Pem));
    b.http.setServerPrivateKey(QSslKey(leaf.keyPem, QSsl::Rsa, QSsl::Pem));
    QString error;
    // A second listener on the same server, beside the plain one from the fixture, so both kinds
    // of connection pass through the same route.
    QVERIFY2(b.http.listen(QHostAddress::LocalHost, 0, HttpServer::ModeTls, &error), qPrintable(error));
    const quint16 tlsPort = b.http.serverPort(QHostAddress::LocalHost, HttpServer::ModeTls);
    // One worker for the TLS browser and one for the plain browser, since the first is no longer
    // ready once it has a socket.
    QVERIFY(b.startWorkers(2));
    b.forwardAll();

    QWebSocket tls;
    QList<QByteArray> frames;
    QObject::connect(&tls, &QWebSocket::textMessageReceived, [&](const QString &m) { frames.append(m.toUtf8()); });
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates({QSslCertificate(ca.certPem, QSsl::Pem)});
    // The client goes on whatever it thinks of the certificate; what is tested is the hash the
    // worker gets, not the client's verification.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.setSslConfiguration(config);
    QNetworkRequest request(QUrl(QStringLiteral("wss://127.0.0.1:%1/").arg(tlsPort)));
    request.setRawHeader("Sec-WebSocket-Protocol", MobileWebSocket::mobileProtocol().toLatin1());
    tls.open(request);
    QVERIFY(QTest::qWaitFor([&] { return frames.size() >= 2; }, 10000));
    const QVariantMap host = QJsonDocument::fromJson(frames.at(0)).object().toVariantMap();
    QCOMPARE(host.value("Action").toString(), QStringLiteral("SocketHost"));
    const QString hash = host.value("CertHash").toString();
    // The hash is taken over the certificate's DER bytes. SHA-1 has 20 bytes, hence the 40 hex
    // digits checked next.
    QCOMPARE(hash, QString::fromLatin1(QCryptographicHash::hash(leaf.certDer, QCryptographicHash::Sha1).toHex()));
    QVERIFY(QRegularExpression("^[0-9a-f]{40}$").match(hash).hasMatch());

    Client plain(b.port);
    QVERIFY(plain.waitFrames(2));
    QCOMPARE(plain.json(0).value("Action").toString(), QStringLiteral("SocketHost"));
    QVERIFY(!plain.json(0).contains("CertHash"));
}

// A real browser: headless Chromium loads a page that opens a WebSocket to the gateway, sends
// three frames and writes what comes back into the page, then posts the page's text to us.
void tst_MobileBrowserSession::realBrowserGetsItsFramesEchoed()
{
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    QVERIFY2(!chromium.isEmpty(), "chromium is not installed (scripts/install-deps.sh installs it)");
    Browsers b;
    // A spare worker, should the browser load the page a second time.
    QVERIFY(b.startWorkers(2));
    b.forwardAll();

    // GATEWAY and PROTOCOL are placeholders, filled in when the page is served. The script skips
    // text that contains "Action", which is the worker's greeting, labels each echo as text or
    // binary, and posts the collected lines after the third echo.
    const QByteArray page = R"(<!DOCTYPE html><html><body><pre id="out"></pre><script>
const out = document.getElementById('out');
const ws = new WebSocket('ws://127.0.0.1:GATEWAY/', 'PROTOCOL');
ws.binaryType = 'arraybuffer';
const sent = ['one', new Uint8Array([1, 2, 3]).buffer, 'three'];
let echoed = 0;
ws.onopen = () => sent.forEach(f => ws.send(f));
ws.onmessage = (e) => {
  const text = typeof e.data === 'string' ? 'text:' + e.data : 'binary:' + Array.from(new Uint8Array(e.data)).join(',');
  if (text.indexOf('"Action"') >= 0) return;
  out.textContent += text + '\n';
  if (++echoed === sent.length) fetch('/done', {method: 'POST', body: out.textContent});
};
</script></body></html>)";
    // A second server, so that the page comes from a normal web address and can post its result
    // back to where it was loaded from.
    HttpServer site;
    QByteArray posted;
    QObject::connect(&site, &HttpServer::newRequest, &site,
                     [&](const QHttpRequestHeader &header, const QByteArray &body, const QString &id) {
                         QHttpResponseHeader answer(200, QStringLiteral("OK"), 1, 1);
                         QByteArray content;
                         if (header.path() == QLatin1String("/page")) {
                             answer.setValue(QStringLiteral("Content-Type"), QStringLiteral("text/html"));
                             // The template is copied before the replacements, so each load of the
                             // page starts from the untouched text.
                             content = QByteArray(page).replace("GATEWAY", QByteArray::number(b.port))
                                           .replace("PROTOCOL", MobileWebSocket::mobileProtocol().toLatin1());
                         } else if (header.path() == QLatin1String("/done")) {
                             posted = body;
                         }
                         // Any other path, such as an icon the browser asks for, gets an empty 200
                         // answer.
                         site.sendResponse(answer, content, id);
                     });
    QVERIFY(site.listen(QHostAddress::LocalHost, 0));
    QTemporaryDir profile;
    // Chromium's crash handler may still write there a moment after the browser ended.
    profile.setAutoRemove(false);
    QProcess browser;
    // Output goes to the null device; the test reads none of it, and it would otherwise collect in
    // this process.
    browser.setStandardOutputFile(QProcess::nullDevice());
    browser.setStandardErrorFile(QProcess::nullDevice());
    // As root, Debian's Chromium runs only without its sandbox.
    browser.start(chromium, {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                             QStringLiteral("--no-first-run"), QStringLiteral("--disable-background-networking"), QStringLiteral("--user-data-dir=") + profile.path(),
                             QStringLiteral("http://127.0.0.1:%1/page").arg(site.serverPort(QHostAddress::LocalHost))});
    QVERIFY(browser.waitForStarted(10000));
    // Kept in a variable and not verified at once: a failure here would return from the test and
    // skip ending the browser and clearing its profile.
    const bool done = QTest::qWaitFor([&] { return !posted.isEmpty(); }, 60000);
    // Asked to end, Chromium ends its helper processes too; the profile goes after them.
    browser.terminate();
    // A browser that does not end within 10 s when asked is killed, so the test leaves no process
    // behind.
    if (!browser.waitForFinished(10000)) {
        browser.kill();
        browser.waitForFinished(10000);
    }
    // Removal is repeated for up to 10 s because it fails while a late helper still writes files.
    // If it never succeeds, that is only a warning, as it says nothing about the gateway.
    if (!QTest::qWaitFor([&] { return QDir(profile.path()).removeRecursively(); }, 10000))
        qWarning("the browser profile %s was left behind", qPrintable(profile.path()));
    QVERIFY2(done, "the page posted no echoes");
    // The order, the content and the frame types must all have survived the way through the
    // gateway and back.
    QCOMPARE(posted, QByteArray("text:one\nbinary:1,2,3\ntext:three\n"));
}

// Provides a main with a QCoreApplication, whose event loop the sockets and waits depend on, and
// needs no display. The include after it brings in the meta-object code, required because a
// Q_OBJECT class is defined in this source file itself.
QTEST_GUILESS_MAIN(tst_MobileBrowserSession)
#include "tst_mobilebrowsersession.moc"
