// The internal HTTP control channel of the service base, in the test process on real loopback
// sockets: where it listens (port search, listen address, container), and which requests
// reload the settings.
#include "freeports.h"
#include "servicebaseprobe.h"
#include "systemfolders.h"

#include "cplugincommand.h"
#include "httpserver.h"
#include "inisettingsex.h"

#include <QLibraryInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Holds loopback ports so that the service finds them taken.
class PortBlocker
{
public:
    bool take(int port, const QHostAddress &address = QHostAddress(QHostAddress::LocalHost))
    {
        auto *server = new QTcpServer;
        if (!server->listen(address, quint16(port))) {
            delete server;
            return false;
        }
        m_servers.append(server);
        return true;
    }
    ~PortBlocker() { qDeleteAll(m_servers); }

private:
    QList<QTcpServer *> m_servers;
};

bool isFree(int port)
{
    return QuvTest::isPortFree(port);
}

// The first of `count` consecutive free ports: `preferred` when it can be, else some run below
// 9990 that parallel test runs leave free.
int freeRun(int preferred, int count)
{
    return QuvTest::freePortRun(preferred, count, 9100, 9990);
}

struct Reply
{
    int status = 0;
    QByteArray head;
    QByteArray body;
};

// One request on its own connection; the service's server runs on this thread's event loop,
// so the answer is awaited while that loop turns.
Reply request(const QString &host, int port, const QByteArray &raw)
{
    Reply reply;
    QTcpSocket socket;
    socket.connectToHost(host, quint16(port));
    QByteArray received;
    socket.write(raw);
    const bool whole = QTest::qWaitFor(
        [&] {
            received += socket.readAll();
            const int end = received.indexOf("\r\n\r\n");
            if (end < 0)
                return false;
            const QRegularExpression length(QStringLiteral("(?im)^content-length:\\s*(\\d+)"));
            const QRegularExpressionMatch m = length.match(QString::fromLatin1(received.left(end)));
            const int size = m.hasMatch() ? m.captured(1).toInt() : 0;
            return received.size() >= end + 4 + size;
        },
        5000);
    const int end = received.indexOf("\r\n\r\n");
    if (!whole || end < 0)
        return reply;
    reply.head = received.left(end);
    reply.body = received.mid(end + 4);
    reply.status = reply.head.split(' ').value(1).toInt();
    return reply;
}

bool connects(const QString &host, int port)
{
    QTcpSocket socket;
    socket.connectToHost(host, quint16(port));
    return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState
                                     || socket.state() == QAbstractSocket::UnconnectedState; },
                           3000)
        && socket.state() == QAbstractSocket::ConnectedState;
}

class EnvironmentGuard
{
public:
    explicit EnvironmentGuard(const QByteArray &name, const QByteArray &value) : m_name(name)
    {
        m_had = qEnvironmentVariableIsSet(name.constData());
        m_old = qgetenv(name.constData());
        if (value.isNull())
            qunsetenv(name.constData());
        else
            qputenv(name.constData(), value);
    }
    ~EnvironmentGuard()
    {
        if (m_had)
            qputenv(m_name.constData(), m_old);
        else
            qunsetenv(m_name.constData());
    }

private:
    QByteArray m_name;
    QByteArray m_old;
    bool m_had = false;
};

} // namespace

class tst_InternalChannel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void portSearch();
    void portSearchUpToTheLimit();
    void portOutsideTheSearch_data();
    void portOutsideTheSearch();
    void defaultPort();
    void secondStartKeepsThePort();
    void listenAddress_data();
    void listenAddress();
    void container();
    void containerPortTaken();
    void requests_data();
    void requests();
    void credentialsNotLogged();
    void numericCommand();
    void tokenBeyondLoopback_data();
    void tokenBeyondLoopback();

private:
    QTemporaryDir m_data;
};

// The data folder, where a channel beyond loopback keeps its token, is the system settings'
// "DataDir": inside a private namespace it points into a folder of the test.
void tst_InternalChannel::initTestCase()
{
    QString error;
    if (!QuvTest::resetPrivateSystemFolders(&error))
        QFAIL(qPrintable(error));
    const QString settings = QLibraryInfo::location(QLibraryInfo::SettingsPath) + QStringLiteral("/QuvZarn/Server.conf");
    QVERIFY(QDir().mkpath(QFileInfo(settings).absolutePath()));
    QVERIFY(ServiceBaseProbe::write(settings, "[General]\nDataDir=" + QFile::encodeName(m_data.path()) + '\n'));
}

void tst_InternalChannel::portSearch()
{
    const int first = freeRun(9105, 3);
    if (first == 0)
        QSKIP("no three consecutive free ports");
    PortBlocker taken;
    QVERIFY(taken.take(first));
    QVERIFY(taken.take(first + 1));
    ServiceBaseProbe probe;
    QVERIFY(probe.configureSettings("internalPort = " + QByteArray::number(first) + '\n'));

    int port = 0;
    QVERIFY(probe.startInternalHttpServer(port));
    QCOMPARE(port, first + 2);
    QCOMPARE(probe.servicePort(), first + 2);
    QVERIFY(probe.internalHttpServer()->isListening(QHostAddress(QHostAddress::LocalHost)));
    QCOMPARE(request(QStringLiteral("127.0.0.1"), port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 404);
}

void tst_InternalChannel::portSearchUpToTheLimit()
{
    if (!isFree(9999) || !isFree(10000) || !isFree(10001))
        QSKIP("ports 9999 to 10001 are in use");
    PortBlocker taken;
    QVERIFY(taken.take(9999));
    QVERIFY(taken.take(10000));
    ServiceBaseProbe probe;
    QVERIFY(probe.configureSettings("internalPort = 9999\n"));
    int port = 0;
    QVERIFY(!probe.startInternalHttpServer(port));
    // 10000 is the last port tried; 10001 stays untouched.
    QCOMPARE(port, 10000);
    QVERIFY(!connects(QStringLiteral("127.0.0.1"), 10001));
}

void tst_InternalChannel::portOutsideTheSearch_data()
{
    QTest::addColumn<int>("configured");
    QTest::addColumn<bool>("block");
    // Above the search range a taken port is the only attempt.
    QTest::newRow("12000 taken") << 12000 << true;
    // Not a port at all: no attempt on whatever port its low 16 bits name.
    QTest::newRow("70000") << 70000 << false;
}

void tst_InternalChannel::portOutsideTheSearch()
{
    QFETCH(int, configured);
    QFETCH(bool, block);
    PortBlocker taken;
    if (block && !taken.take(configured))
        QSKIP("the port is in use by another program");
    if (!block && !isFree(configured & 0xffff))
        QSKIP("the truncated port is in use by another program");
    ServiceBaseProbe probe;
    QVERIFY(probe.configureSettings("internalPort = " + QByteArray::number(configured) + '\n'));
    int port = 0;
    QVERIFY(!probe.startInternalHttpServer(port));
    QCOMPARE(port, configured);
    QVERIFY(!connects(QStringLiteral("127.0.0.1"), configured + 1));
    if (!block)
        QVERIFY(!connects(QStringLiteral("127.0.0.1"), configured & 0xffff));
}

void tst_InternalChannel::defaultPort()
{
    ServiceBaseProbe probe;
    QVERIFY(probe.configureSettings("internalPort = not a number\n"));
    QCOMPARE(probe.servicePort(), 0);
    int port = 0;
    QVERIFY(probe.startInternalHttpServer(port));
    // 7000 or, when other programs hold it, the next free one.
    QVERIFY2(port >= 7000 && port <= 10000, qPrintable(QString::number(port)));
    QVERIFY(connects(QStringLiteral("127.0.0.1"), port));
}

void tst_InternalChannel::secondStartKeepsThePort()
{
    const int first = freeRun(9105, 1);
    QVERIFY(first > 0);
    ServiceBaseProbe probe;
    QVERIFY(probe.configureSettings("internalPort = " + QByteArray::number(first) + '\n'));
    QVERIFY(probe.startInternalHttpServer());
    HttpServer *server = probe.internalHttpServer();
    // A changed setting and a reload do not move a running channel.
    QVERIFY(ServiceBaseProbe::write(probe.specialIniPath(), "internalPort = 9000\n"));
    probe.callReloadSettings();
    int port = 0;
    QVERIFY(probe.startInternalHttpServer(port));
    QCOMPARE(port, first);
    QCOMPARE(probe.internalHttpServer(), server);
    QCOMPARE(request(QStringLiteral("127.0.0.1"), port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 404);
}

void tst_InternalChannel::listenAddress_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("any");
    QTest::newRow("unset") << QByteArray() << false;
    QTest::newRow("localhost") << QByteArray("localhost") << false;
    QTest::newRow("something else") << QByteArray("0.0.0.0") << false;
    QTest::newRow("any") << QByteArray("any") << true;
    QTest::newRow("ANY") << QByteArray("ANY") << true;
}

void tst_InternalChannel::listenAddress()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, any);
    EnvironmentGuard listen("QUV_LISTEN_ADDRESS", value);
    EnvironmentGuard container("QUV_ENVIRONMENT", QByteArray());
    const int first = freeRun(9105, 1);
    QVERIFY(first > 0);
    ServiceBaseProbe probe;
    QVERIFY(probe.configureSettings("internalPort = " + QByteArray::number(first) + '\n'));
    QCOMPARE(probe.internalListenAddresses(), any ? QHostAddress::Any : QHostAddress::LocalHost);
    int port = 0;
    QVERIFY(probe.startInternalHttpServer(port));
    QVERIFY(connects(QStringLiteral("127.0.0.1"), port));
    // Another address of the loopback net reaches a server on every address only.
    QCOMPARE(connects(QStringLiteral("127.0.0.2"), port), any);
}

void tst_InternalChannel::container()
{
    EnvironmentGuard container("QUV_ENVIRONMENT", "Docker");
    EnvironmentGuard listen("QUV_LISTEN_ADDRESS", "localhost");
    if (!isFree(7000))
        QSKIP("port 7000 is in use by another program");
    ServiceBaseProbe probe;
    QVERIFY(probe.configureSettings("internalPort = 7005\n"));
    QVERIFY(probe.isDockerInstance());
    QCOMPARE(probe.internalListenAddresses(), QHostAddress::Any);
    int port = 0;
    QVERIFY(probe.startInternalHttpServer(port));
    QCOMPARE(port, 7000);
    QCOMPARE(probe.servicePort(), 7000);
    QVERIFY(probe.internalHttpServer()->isListening(QHostAddress(QHostAddress::Any)));
    QVERIFY(connects(QStringLiteral("127.0.0.2"), 7000));
}

void tst_InternalChannel::containerPortTaken()
{
    EnvironmentGuard container("QUV_ENVIRONMENT", "docker");
    PortBlocker taken;
    // Taken either by us or by another program: the service must not look elsewhere.
    taken.take(7000, QHostAddress(QHostAddress::Any));
    const bool nextFree = isFree(7001);
    ServiceBaseProbe probe;
    QVERIFY(probe.configureSettings(QByteArray()));
    LogCapture log;
    int port = 0;
    QVERIFY(!probe.startInternalHttpServer(port));
    QCOMPARE(port, -1);
    QVERIFY(LogCapture::contains(QStringLiteral("port 7000 is already taken. Docker services can only run on this port!")));
    if (nextFree)
        QVERIFY(!connects(QStringLiteral("127.0.0.1"), 7001));
}

void tst_InternalChannel::requests_data()
{
    CPluginCommand reload;
    reload.setCommand(QStringLiteral("ReloadSettings"));
    const QByteArray reloadDocument = reload.serialize();
    reload.addParameter(QStringLiteral("reason"), QStringLiteral("test"));
    const QByteArray reloadWithParameter = reload.serialize();
    CPluginCommand other;
    other.setCommand(QStringLiteral("SendMessage"));
    const QByteArray otherDocument = other.serialize();
    auto post = [](const QByteArray &agent, const QByteArray &body, const QByteArray &method = "POST") {
        return method + " /command HTTP/1.1\r\nHost: x\r\nUser-Agent: " + agent + "\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    };

    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("reloads");
    QTest::newRow("command header") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\ncommand: ReloadSettings\r\n\r\n") << 200 << 1;
    QTest::newRow("command header, lower case")
        << QByteArray("GET / HTTP/1.1\r\nHost: x\r\ncommand: reloadsettings\r\n\r\n") << 404 << 0;
    QTest::newRow("other command header") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\ncommand: Stop\r\n\r\n") << 404 << 0;
    QTest::newRow("no command") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n") << 404 << 0;
    QTest::newRow("posted document") << post("automationclient", reloadDocument) << 200 << 1;
    QTest::newRow("posted document, other agent") << post("Mozilla/5.0", reloadDocument) << 404 << 0;
    QTest::newRow("posted document, agent in upper case") << post("AutomationClient", reloadDocument) << 404 << 0;
    QTest::newRow("document by PUT") << post("automationclient", reloadDocument, "PUT") << 404 << 0;
    QTest::newRow("posted other command") << post("automationclient", otherDocument) << 404 << 0;
    QTest::newRow("posted text without a document") << post("automationclient", "ReloadSettings") << 404 << 0;
    // A document that does not parse is refused, also when its command name was read before the
    // fault: nothing of it runs.
    QTest::newRow("posted broken document") << post("automationclient", "<PluginCommand><command>Rel") << 400 << 0;
    const QByteArray end = "</PluginCommand>";
    QTest::newRow("posted reload cut off")
        << post("automationclient", reloadWithParameter.left(reloadWithParameter.indexOf(end))) << 400 << 0;
    QTest::newRow("posted reload with broken markup")
        << post("automationclient", QByteArray(reloadWithParameter).replace(end, "<<" + end)) << 400 << 0;
}

void tst_InternalChannel::requests()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, status);
    QFETCH(int, reloads);
    const int first = freeRun(9105, 1);
    QVERIFY(first > 0);
    ServiceBaseProbe probe;
    QVERIFY(probe.configureSettings("internalPort = " + QByteArray::number(first) + "\nlogDeleteDays = 3\n"));
    int port = 0;
    QVERIFY(probe.startInternalHttpServer(port));
    QVERIFY(ServiceBaseProbe::write(probe.specialIniPath(),
                                    "internalPort = " + QByteArray::number(first) + "\nlogDeleteDays = 9\n"));

    const Reply reply = request(QStringLiteral("127.0.0.1"), port, raw);
    QCOMPARE(reply.status, status);
    QVERIFY(reply.body.isEmpty());
    QCOMPARE(probe.reloads, reloads);
    // The reload has taken effect once the answer is there.
    QCOMPARE(probe.specialIni()->value(QStringLiteral("logDeleteDays")),
             reloads ? QStringLiteral("9") : QStringLiteral("3"));
    if (status == 200)
        QVERIFY2(reply.head.startsWith("HTTP/1.1 200 OK\r\n"), reply.head.constData());
    else
        QVERIFY2(reply.head.startsWith("HTTP/1.1 " + QByteArray::number(status)), reply.head.constData());
}

void tst_InternalChannel::credentialsNotLogged()
{
    const int first = freeRun(9105, 1);
    QVERIFY(first > 0);
    ServiceBaseProbe probe;
    QVERIFY(probe.configureSettings("internalPort = " + QByteArray::number(first) + '\n'));
    int port = 0;
    QVERIFY(probe.startInternalHttpServer(port));
    LogCapture log;
    const Reply reply = request(QStringLiteral("127.0.0.1"), port,
                                "GET / HTTP/1.1\r\nHost: x\r\ncommand: ReloadSettings\r\n"
                                "Authorization: Basic dXNlcjpzM2NyM3Q=\r\nCookie: session=ab12cd34ef\r\n\r\n");
    QCOMPARE(reply.status, 200);
    QVERIFY(LogCapture::contains(QStringLiteral("QUVServiceBase::newInternalRequest: header=")));
    QVERIFY(LogCapture::contains(QStringLiteral("command: ReloadSettings")));
    QVERIFY(!LogCapture::contains(QStringLiteral("dXNlcjpzM2NyM3Q=")));
    QVERIFY(!LogCapture::contains(QStringLiteral("ab12cd34ef")));
}

void tst_InternalChannel::numericCommand()
{
    ServiceBaseProbe probe;
    QVERIFY(probe.configureSettings(QByteArray()));
    probe.callProcessCommand(7);
    QCOMPARE(probe.reloads, 0);
    probe.callProcessCommand(100);
    QCOMPARE(probe.reloads, 1);
}

void tst_InternalChannel::tokenBeyondLoopback_data()
{
    QTest::addColumn<QByteArray>("listen");
    QTest::addColumn<int>("existingMode");     // of a token file laid down before; 0: none
    QTest::addColumn<QString>("token");        // "file": the one of the file
    QTest::addColumn<int>("status");
    const QString file = QStringLiteral("file");
    const QString wrong(64, QLatin1Char('0'));
    QTest::newRow("loopback, no token") << QByteArray() << 0 << QString() << 200;
    QTest::newRow("any, token") << QByteArray("any") << 0 << file << 200;
    QTest::newRow("any, no token") << QByteArray("any") << 0 << QString() << 401;
    QTest::newRow("any, wrong token") << QByteArray("any") << 0 << wrong << 401;
    QTest::newRow("any, token cut short") << QByteArray("any") << 0 << QStringLiteral("cut") << 401;
    QTest::newRow("any, token of the installation") << QByteArray("any") << 0600 << file << 200;
    // A token that others could read guards nothing: the channel refuses everything.
    QTest::newRow("any, token file readable by others") << QByteArray("any") << 0644 << file << 401;
}

void tst_InternalChannel::tokenBeyondLoopback()
{
    QFETCH(QByteArray, listen);
    QFETCH(int, existingMode);
    QFETCH(QString, token);
    QFETCH(int, status);
    EnvironmentGuard address("QUV_LISTEN_ADDRESS", listen.isEmpty() ? QByteArray() : listen);
    EnvironmentGuard container("QUV_ENVIRONMENT", QByteArray());
    const int first = freeRun(9105, 1);
    QVERIFY(first > 0);
    ServiceBaseProbe probe;
    QVERIFY(probe.configureSettings("internalPort = " + QByteArray::number(first) + '\n'));
    const QString path = probe.internalTokenFile();
    QVERIFY(path.startsWith(m_data.path() + QLatin1Char('/')));
    QFile::remove(path);
    if (existingMode) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QVERIFY(ServiceBaseProbe::write(path, QByteArray(64, 'a') + '\n'));
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(existingMode)) == 0);
    }
    LogCapture log;
    int port = 0;
    QVERIFY(probe.startInternalHttpServer(port));
    if (!listen.isEmpty()) {
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 07777), existingMode ? existingMode : 0600);
        if (existingMode != 0644)
            QVERIFY(LogCapture::contains(QStringLiteral("must carry the token of ") + path));
    } else {
        QVERIFY(!QFileInfo::exists(path));
    }
    QFile tokenFile(path);
    const QByteArray own = tokenFile.open(QIODevice::ReadOnly) ? tokenFile.readAll().trimmed() : QByteArray();
    QByteArray header;
    if (token == QLatin1String("file"))
        header = own;
    else if (token == QLatin1String("cut"))
        header = own.left(63);
    else
        header = token.toLatin1();
    const QByteArray raw = "GET / HTTP/1.1\r\nHost: x\r\ncommand: ReloadSettings\r\n"
        + (header.isEmpty() ? QByteArray() : "Quv-Internal-Token: " + header + "\r\n") + "\r\n";
    const Reply reply = request(QStringLiteral("127.0.0.1"), port, raw);
    QCOMPARE(reply.status, status);
    QVERIFY(reply.body.isEmpty());
    // A refused request changes nothing.
    QCOMPARE(probe.reloads, status == 200 ? 1 : 0);
    if (!own.isEmpty())
        QVERIFY2(!LogCapture::contains(QString::fromLatin1(own)), "the token is never logged");
}

QTEST_GUILESS_MAIN(tst_InternalChannel)
#include "tst_internalchannel.moc"
