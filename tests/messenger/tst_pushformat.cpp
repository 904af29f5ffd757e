// The push operation on a messenger service object in the test process: its statuses without a
// listener, and the response an empty push writes down a connection.
#include "channelclient.h"
#include "httpserver.h"
#include "messengerservice.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

class Service : public MessengerService
{
public:
    Service()
        : MessengerService(0, nullptr, QString())
    {
    }
    bool configure(const QString &home)
    {
        setHome(home);
        for (const char *name : {"quvservices.ini", "quvmessengerservice.ini"}) {
            QFile file(home + QLatin1Char('/') + QLatin1String(name));
            if (!file.open(QIODevice::WriteOnly) || file.write("language = en\n") < 0)
                return false;
        }
        loadSettingsCommon();
        loadSettings();
        return true;
    }
};

} // namespace

class tst_PushFormat : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void statusesWithoutListener();
    void emptyPush();
};

void tst_PushFormat::statusesWithoutListener()
{
    Service service;
    QCOMPARE(service.sendUserResponse(QString(), "x"), int(MessengerService::NoUser));
    QCOMPARE(service.sendUserResponse(QStringLiteral("u"), "x"), int(MessengerService::NoListener));
    int status = -1;
    service.sendUserResponse(QStringLiteral("u"), "x", status);
    QCOMPARE(status, int(MessengerService::NoListener));
}

// An empty body is a 404 with "Content-Length: 0"; a push carries no "Connection" header, so
// the connection stays open for the next one.
void tst_PushFormat::emptyPush()
{
    QTemporaryDir home;
    Service service;
    QVERIFY(service.configure(home.path()));
    int port = 0;
    QVERIFY(service.startInternalHttpServer(port));
    service.internalHttpServer()->setConnectionMode(HttpServer::ConnectionKeepOpen);
    QString socketId;
    connect(service.internalHttpServer(), &HttpServer::newRequest,
            [&socketId](const QHttpRequestHeader &, const QByteArray &, const QString &id) { socketId = id; });
    QuvTest::RawClient client;
    QVERIFY(client.connectTo(port));
    client.send(QuvTest::listenerRequest(QStringLiteral("u")));
    QTRY_VERIFY(!socketId.isEmpty());
    QVERIFY(service.writeResponse(QByteArray(), socketId, false, true));
    // The server runs on this thread: the client reads in short turns between event rounds.
    // First comes the reply to the request, then the push.
    QuvTest::Response r;
    for (int i = 0; i < 100 && !r.statusLine.contains(" 404 "); ++i) {
        QCoreApplication::processEvents();
        r = client.read(20);
    }
    QCOMPARE(r.statusLine, QByteArray("HTTP/1.1 404 "));
    QCOMPARE(r.headers.value("content-length"), QByteArray("0"));
    QCOMPARE(r.headers.value("server"), QByteArray("messengerservice"));
    QVERIFY(!r.headers.contains("connection"));
    QVERIFY(!r.headers.contains("content-type"));
    QVERIFY(r.body.isEmpty());
    QVERIFY(!client.closedByServer(200));
}

QTEST_GUILESS_MAIN(tst_PushFormat)
#include "tst_pushformat.moc"
