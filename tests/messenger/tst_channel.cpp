// The messenger's command channel, spoken to by raw TCP clients on loopback as its clients do:
// the reply format, which requests are taken, and the listener connections that stay open.
#include "channelclient.h"
#include "cpluginresult.h"
#include "dbfixture.h"
#include "messengerprogram.h"

#include <QtTest>


using namespace QuvTest;

class tst_Channel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void listenerReply();
    void requests_data();
    void requests();
    void reRegistration();
    void closeRemovesEveryUser();

private:
    ServiceFixture f;
    QScopedPointer<QuvTest::DbFixture> m_db;
    QScopedPointer<MessengerProgram> m_program;
    int m_port = 0;
};

void tst_Channel::init()
{
    QString error;
    if (!f.init(&error))
        QFAIL(qPrintable(error));
    m_db.reset(new QuvTest::DbFixture(QStringLiteral("sqlite")));
    QVERIFY(m_db->isReady());
    f.writeServiceSettings(ServiceFixture::commonSettings(m_db->url()));
    ServiceFixture::writeSpecialSettings("messagingFolder = " + QFile::encodeName(f.dir()) + "/messages\n");
    m_program.reset(new MessengerProgram(f));
    QVERIFY(m_program->start());
    m_port = m_program->port();
    QVERIFY(m_port > 0);
}

void tst_Channel::cleanup()
{
    m_program.reset();
    m_db.reset();
    f.cleanup();
}

// The answer to "setListener" keeps its connection, and the user's stored items are taken up
// once the answer is out.
void tst_Channel::listenerReply()
{
    RawClient client;
    QVERIFY(client.connectTo(m_port));
    client.send(listenerRequest(QStringLiteral("u1")));
    const Response r = client.read();
    QVERIFY(r.complete);
    QCOMPARE(r.statusLine, QByteArray("HTTP/1.1 200 "));
    QCOMPARE(r.headers.value("content-type"), QByteArray("text/html; charset=utf-8"));
    QCOMPARE(r.headers.value("server"), QByteArray("messengerservice"));
    QCOMPARE(r.headers.value("content-length").toInt(), r.body.size());
    QVERIFY(!r.headers.contains("connection"));
    const CPluginResult result(r.body);
    QCOMPARE(result.value(QStringLiteral("command")).toString(), QStringLiteral("setListener"));
    QCOMPARE(result.value(QStringLiteral("listening")).toBool(), true);
    QVERIFY(!client.closedByServer(500));
    QVERIFY(ServiceFixture::waitFor([this] { return m_program->log().contains("processOutbox(): begin; u1"); }, 3000));
    // The connection still takes requests.
    client.send(post(commandDocument(QStringLiteral("noSuchCommand"))));
    QVERIFY(client.read().complete);
}

void tst_Channel::requests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<QVariant>("listening");
    const QByteArray unknown = commandDocument(QStringLiteral("noSuchCommand"));
    QTest::newRow("empty user id") << listenerRequest(QString()) << QByteArray("HTTP/1.1 200 ") << false << QVariant(false);
    QTest::newRow("user id leaving the outbox") << listenerRequest(QStringLiteral("../inbox")) << QByteArray("HTTP/1.1 200 ")
                                                << false << QVariant(false);
    QTest::newRow("unknown command") << post(unknown) << QByteArray("HTTP/1.1 200 ") << true << QVariant();
    QTest::newRow("command without handler yet") << post(commandDocument(QStringLiteral("sendMail")))
                                                 << QByteArray("HTTP/1.1 200 ") << true << QVariant();
    QTest::newRow("not a post") << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << QByteArray("HTTP/1.1 405 ")
                                << true << QVariant();
    QTest::newRow("no command document") << post("<other/>") << QByteArray("HTTP/1.1 400 ") << true << QVariant();
    QTest::newRow("document does not parse") << post("<PluginCommand><command>setListener") << QByteArray("HTTP/1.1 400 ")
                                             << true << QVariant();
}

void tst_Channel::requests()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, statusLine);
    QFETCH(bool, closes);
    QFETCH(QVariant, listening);
    RawClient client;
    QVERIFY(client.connectTo(m_port));
    client.send(request);
    const Response r = client.read();
    QVERIFY(r.complete);
    QCOMPARE(r.statusLine, statusLine);
    QCOMPARE(r.headers.value("connection") == "close", closes);
    QCOMPARE(client.closedByServer(closes ? 2000 : 300), closes);
    if (statusLine.contains(" 200 ")) {
        const CPluginResult result(r.body);
        QCOMPARE(result.hasValue(QStringLiteral("listening")), listening.isValid());
        if (listening.isValid())
            QCOMPARE(result.value(QStringLiteral("listening")).toBool(), listening.toBool());
        QVERIFY(result.error().isEmpty());
    } else {
        QVERIFY(r.body.isEmpty());
        // A refused request runs nothing and says why.
        QVERIFY(!m_program->log().contains("newRequest(): command"));
        QVERIFY(m_program->log().contains("MessengerService::newRequest(): refused: "));
    }
    QVERIFY(!QFileInfo::exists(f.dir() + QStringLiteral("/messages/inbox/outbox")));
}

// A user who registers from a second connection gets the pushes there; the first connection's
// close leaves that registration alone.
void tst_Channel::reRegistration()
{
    RawClient first;
    RawClient second;
    QVERIFY(first.connectTo(m_port));
    QVERIFY(second.connectTo(m_port));
    first.send(listenerRequest(QStringLiteral("u3")));
    QVERIFY(first.read().complete);
    second.send(listenerRequest(QStringLiteral("u3")));
    QVERIFY(second.read().complete);
    first.close();
    QVERIFY(ServiceFixture::waitFor([this] { return m_program->log().count("httpSocketDisconnected(): httpSocketId=") == 1; }, 3000));
    QVERIFY(!m_program->log().contains("httpSocketDisconnected(): removed"));
    second.close();
    QVERIFY(ServiceFixture::waitFor([this] { return m_program->log().contains("httpSocketDisconnected(): removed 1 sockets, for users u3"); }, 3000));
}

// Every user registered on a connection loses the entry when it closes, not only the first.
void tst_Channel::closeRemovesEveryUser()
{
    RawClient client;
    QVERIFY(client.connectTo(m_port));
    for (const QString &user : {QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("c")}) {
        client.send(listenerRequest(user));
        QVERIFY(client.read().complete);
    }
    client.close();
    QVERIFY(ServiceFixture::waitFor([this] { return m_program->log().contains("httpSocketDisconnected(): removed 3 sockets, for users a,b,c"); }, 3000));
}

QTEST_GUILESS_MAIN(tst_Channel)
#include "tst_channel.moc"
