// The messenger's command channel, spoken to by raw TCP clients on loopback as its clients do:
// the reply format, which requests are taken, and the listener connections that stay open.
#include "channelclient.h"
#include "cpluginresult.h"
#include "dbfixture.h"
#include "messengerprogram.h"

#include <QtTest>


using namespace QuvTest;

namespace {

// Ten entities, each ten of the one before: a short document that would expand to 10^10 letters.
QByteArray entityBomb()
{
    QByteArray doc = "<!DOCTYPE PluginCommand [<!ENTITY e0 \"aaaaaaaaaa\">";
    // e1 is ten references to e0 and stands for 100 letters, e2 for 1000, and so on up to e9 with
    // 10^10, while the document itself stays under 1 KB.
    for (int i = 1; i < 10; ++i) {
        doc += "<!ENTITY e" + QByteArray::number(i) + " \"";
        for (int j = 0; j < 10; ++j)
            doc += "&e" + QByteArray::number(i - 1) + ';';
        doc += "\">";
    }
    // The last entity is used in the "cmd" attribute, so a reader has to expand it before it can
    // tell which command is meant.
    return doc + "]><PluginCommand version=\"2.1\" cmd=\"&e9;\"/>";
}

} // namespace

// Each test function gets a program, a database and a folder of its own from init(), so log counts
// and registrations start from nothing. The tests read the program's log for what a client can't
// see on its connection.
class tst_Channel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The rows are global data: every test function runs once per row, and init() fetches the
    // row's "engine".
    void initTestCase_data() { QuvTest::addEngineRows(); }
    void init();
    void cleanup();
    void listenerReply();
    void requests_data();
    void requests();
    void reRegistration();
    void closeRemovesEveryUser();
    void pushStatuses();
    void otherCommandsMoveNoListener();
    void quietConnectionsOfNoListenerClose();

private:
    // Members are destroyed in reverse order, so the program would go before the database and the
    // database before the fixture, the same order that cleanup() keeps.
    ServiceFixture f;
    QScopedPointer<QuvTest::DbFixture> m_db;
    QScopedPointer<MessengerProgram> m_program;
    int m_port = 0;
};

// The order matters: the settings need the database's URL and the fixture's folder, and the
// program is started only when both settings are written. An engine with a skip reason skips the
// test instead of failing it.
void tst_Channel::init()
{
    QString error;
    if (!f.init(&error))
        QFAIL(qPrintable(error));
    QFETCH_GLOBAL(QString, engine);
    m_db.reset(new QuvTest::DbFixture(engine));
    if (!m_db->skipReason().isEmpty())
        QSKIP(qPrintable(m_db->skipReason()));
    QVERIFY2(m_db->isReady(), qPrintable(m_db->error()));
    f.writeServiceSettings(ServiceFixture::commonSettings(m_db->url()));
    ServiceFixture::writeSpecialSettings("messagingFolder = " + QFile::encodeName(f.dir()) + "/messages\n");
    m_program.reset(new MessengerProgram(f));
    QVERIFY(m_program->start());
    // The port is asked for after the start, and every client in the tests connects to it.
    m_port = m_program->port();
    QVERIFY(m_port > 0);
}

// Takes things down in the reverse order of init(): the program first, as it works on the database
// and in the fixture's folder.
void tst_Channel::cleanup()
{
    m_program.reset();
    m_db.reset();
    f.cleanup();
}

// The answer to "setListener" keeps its connection, and the user's stored items are taken up
// once the answer is out.
// Connections that listen for nobody end after the channel's idle time; a listener stays.
void tst_Channel::quietConnectionsOfNoListenerClose()
{
    // The program from init() has to be gone before the second one is made. A reset() with the new
    // object alone would construct the new program first and delete the old one after it.
    m_program.reset();
    ServiceFixture::writeSpecialSettings("messagingFolder = " + QFile::encodeName(f.dir()) + "/messages\nchannelIdleTimeout = 1\n");
    m_program.reset(new MessengerProgram(f));
    QVERIFY(m_program->start());
    m_port = m_program->port();
    RawClient silent;
    RawClient refused;
    RawClient listener;
    for (RawClient *client : {&silent, &refused, &listener})
        QVERIFY(client->connectTo(m_port));
    // An empty user id is answered but registers nobody, and that answer leaves the connection
    // open. Only the idle time can end it, as with the client that sends nothing.
    refused.send(listenerRequest(QString()));
    QVERIFY(refused.read().complete);
    listener.send(listenerRequest(QStringLiteral("u1")));
    QVERIFY(listener.read().complete);
    QVERIFY(silent.closedByServer(10000));
    QVERIFY(refused.closedByServer(10000));
    // The listener is checked last, when both other connections have already ended for being
    // quiet, so it has had about the same quiet time behind it.
    QVERIFY(!listener.closedByServer(500));
}

void tst_Channel::listenerReply()
{
    RawClient client;
    QVERIFY(client.connectTo(m_port));
    client.send(listenerRequest(QStringLiteral("u1")));
    const Response r = client.read();
    QVERIFY(r.complete);
    // The status line ends in a blank because the reason phrase is empty; HTTP still wants the
    // blank after the code.
    QCOMPARE(r.statusLine, QByteArray("HTTP/1.1 200 "));
    QCOMPARE(r.headers.value("content-type"), QByteArray("text/html; charset=utf-8"));
    QCOMPARE(r.headers.value("server"), QByteArray("messengerservice"));
    QCOMPARE(r.headers.value("content-length").toInt(), r.body.size());
    // HTTP/1.1 keeps a connection open unless a "Connection: close" header says otherwise, so the
    // missing header is the promise that the check with closedByServer() then tests.
    QVERIFY(!r.headers.contains("connection"));
    const CPluginResult result(r.body);
    QCOMPARE(result.value(QStringLiteral("command")).toString(), QStringLiteral("setListener"));
    QCOMPARE(result.value(QStringLiteral("listening")).toBool(), true);
    QVERIFY(!client.closedByServer(500));
    // The outbox run begins after the answer has gone out, so the log line may come later than the
    // reply and has to be waited for.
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
    // A QVariant holds three cases: true, false, and invalid for a reply that must not have the
    // value "listening" at all.
    QTest::addColumn<QVariant>("listening");
    const QByteArray unknown = commandDocument(QStringLiteral("noSuchCommand"));
    QTest::newRow("empty user id") << listenerRequest(QString()) << QByteArray("HTTP/1.1 200 ") << false << QVariant(false);
    // Used as a folder name below "outbox", this id would lead to "messages/inbox". It is answered
    // like the empty id, with status 200 and "listening" false, and the connection stays open.
    QTest::newRow("user id leaving the outbox") << listenerRequest(QStringLiteral("../inbox")) << QByteArray("HTTP/1.1 200 ")
                                                << false << QVariant(false);
    // An unknown command is still a well-formed request: it gets status 200 and a result without
    // an error, and then the connection closes.
    QTest::newRow("unknown command") << post(unknown) << QByteArray("HTTP/1.1 200 ") << true << QVariant();
    QTest::newRow("command without handler yet") << post(commandDocument(QStringLiteral("sendActionMessage")))
                                                 << QByteArray("HTTP/1.1 200 ") << true << QVariant();
    QTest::newRow("not a post") << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << QByteArray("HTTP/1.1 405 ")
                                << true << QVariant();
    QTest::newRow("no command document") << post("<other/>") << QByteArray("HTTP/1.1 400 ") << true << QVariant();
    QTest::newRow("document does not parse") << post("<PluginCommand><command>setListener") << QByteArray("HTTP/1.1 400 ")
                                             << true << QVariant();
    // Documents with a DTD are read by Qt's reader, with its entity expansion limit.
    QTest::newRow("entity expansion bomb") << post(entityBomb()) << QByteArray("HTTP/1.1 400 ") << true << QVariant();
    // The counterpart of the bomb: a small entity in the same attribute expands to "noSuchCommand"
    // and is answered like the unknown command. So a DTD alone is no reason for a 400.
    QTest::newRow("declared entity") << post("<!DOCTYPE PluginCommand [<!ENTITY c \"noSuchCommand\">]>"
                                             "<PluginCommand version=\"2.1\" cmd=\"&c;\"/>")
                                     << QByteArray("HTTP/1.1 200 ") << true << QVariant();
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
    // The header and the real behaviour are compared with the same flag, so a reply that announces
    // a close without closing fails, and so does the reverse.
    QCOMPARE(r.headers.value("connection") == "close", closes);
    // An expected close gets up to two seconds to arrive. For a connection that should stay open
    // the whole wait is spent in each such row, so it is kept short.
    QCOMPARE(client.closedByServer(closes ? 2000 : 300), closes);
    if (statusLine.contains(" 200 ")) {
        const CPluginResult result(r.body);
        // An invalid QVariant in the row means that the key must be absent, which toBool() alone
        // could not tell from false.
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
    // Each reply is read before the next client sends, which fixes the order of the two
    // registrations: the second one is the later one.
    first.send(listenerRequest(QStringLiteral("u3")));
    QVERIFY(first.read().complete);
    second.send(listenerRequest(QStringLiteral("u3")));
    QVERIFY(second.read().complete);
    first.close();
    // The close has to show in the log before the next check. Without this wait, the check that
    // nothing was removed would pass simply because the program had not yet noticed the close.
    QVERIFY(ServiceFixture::waitFor([this] { return m_program->log().count("httpSocketDisconnected(): httpSocketId=") == 1; }, 3000));
    QVERIFY(!m_program->log().contains("httpSocketDisconnected(): removed"));
    second.close();
    // One entry goes with the second connection, which shows that u3 was registered there and not
    // on the first one.
    QVERIFY(ServiceFixture::waitFor([this] { return m_program->log().contains("httpSocketDisconnected(): removed 1 sockets, for users u3"); }, 3000));
}

// Every user registered on a connection loses the entry when it closes, not only the first.
void tst_Channel::closeRemovesEveryUser()
{
    RawClient client;
    QVERIFY(client.connectTo(m_port));
    // The users register as b, a, c, while the log line expected below names them as a,b,c: the
    // order of registration does not show in it.
    for (const QString &user : {QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("c")}) {
        client.send(listenerRequest(user));
        QVERIFY(client.read().complete);
    }
    client.close();
    QVERIFY(ServiceFixture::waitFor([this] { return m_program->log().contains("httpSocketDisconnected(): removed 3 sockets, for users a,b,c"); }, 3000));
}

namespace {

// Builds an "emailStatus" result as an outbox item. An invalid `user` leaves "senderUserId" out,
// which makes an item that names nobody.
QByteArray status(const QString &msgid, const QVariant &user)
{
    CPluginResult r;
    r.addResult(QStringLiteral("command"), QStringLiteral("emailStatus"));
    r.addResult(QStringLiteral("msgid"), msgid);
    if (user.isValid())
        r.addResult(QStringLiteral("senderUserId"), user);
    return r.serialize();
}

} // namespace

// The outbox run after "setListener" pushes through sendUserResponse, newest first: written (0)
// to the listener, then moved to "backup"; naming nobody (2), moved to "error"; naming a user
// without listener (1), put back. Each push is a complete response of its own after the reply.
void tst_Channel::pushStatuses()
{
    // Each user has an outbox folder named by the user id. The items are put there before the
    // registration, as it is the registration that starts the run.
    const QString outbox = f.dir() + QStringLiteral("/messages/outbox/u5/");
    QVERIFY(QDir().mkpath(outbox));
    const QList<QPair<QString, QByteArray>> documents{
        {QStringLiteral("other.xml"), status(QStringLiteral("other"), QStringLiteral("u6"))},
        {QStringLiteral("nobody.xml"), status(QStringLiteral("nobody"), QVariant())},
        {QStringLiteral("pushed.xml"), status(QStringLiteral("pushed"), QStringLiteral("u5"))}};
    int age = 30;
    // The ages come out as 20, 10 and 0 seconds for other, nobody and pushed. The run takes the
    // newest first, so "pushed" is handled first and "other" last; the gaps keep the order clear
    // on file systems with coarse times.
    for (const auto &document : documents) {
        ShellFixture::writeFile(outbox + document.first, document.second);
        QFile file(outbox + document.first);
        // The file must be open for setFileTime(), and ReadWrite opens it without emptying it.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-(age -= 10)), QFileDevice::FileModificationTime));
    }
    RawClient client;
    QVERIFY(client.connectTo(m_port));
    client.send(listenerRequest(QStringLiteral("u5")));
    const Response reply = client.read();
    QCOMPARE(CPluginResult(reply.body).value(QStringLiteral("command")).toString(), QStringLiteral("setListener"));
    // The first read took the reply to "setListener"; this second one takes the push, which has a
    // header and a body of its own.
    const Response push = client.read();
    QVERIFY(push.complete);
    QCOMPARE(push.statusLine, QByteArray("HTTP/1.1 200 "));
    QVERIFY(!push.headers.contains("connection"));
    QCOMPARE(CPluginResult(push.body).value(QStringLiteral("msgid")).toString(), QStringLiteral("pushed"));
    // The push arrives while the run still has two items to handle, so the folders are looked at
    // only after the run's last log line.
    QVERIFY(ServiceFixture::waitFor([this] { return m_program->log().contains("processOutbox(): end"); }, 5000));
    QVERIFY(QFileInfo::exists(outbox + QStringLiteral("backup/pushed.xml")));
    QVERIFY(QFileInfo::exists(outbox + QStringLiteral("error/nobody.xml")));
    QVERIFY(QFileInfo::exists(outbox + QStringLiteral("other.xml")));
    // The two other items must not reach this client: one names nobody and the other names u6.
    QVERIFY(!client.read(300).complete);
}

// A command with "userId" and the return key "listening" tells whether the user listens; the
// requesting connection closes after its reply and the pushes stay with the real listener.
void tst_Channel::otherCommandsMoveNoListener()
{
    RawClient listener;
    QVERIFY(listener.connectTo(m_port));
    listener.send(listenerRequest(QStringLiteral("u7")));
    QVERIFY(listener.read().complete);
    for (const QString &user : {QStringLiteral("u7"), QStringLiteral("u8")}) {
        CPluginCommand command;
        command.setCommand(QStringLiteral("sendSystemMessage"));
        // Nobody listens under this id, so the two commands push nothing to the listener, and its
        // next read further down gets the script message.
        command.addParameter(QStringLiteral("receiverUserId"), QStringLiteral("nobody"));
        command.addParameter(QStringLiteral("userId"), user);
        command.addReturnKey(QStringLiteral("listening"));
        RawClient other;
        QVERIFY(other.connectTo(m_port));
        other.send(post(command.serialize()));
        const Response r = other.read();
        QCOMPARE(r.headers.value("connection"), QByteArray("close"));
        // The answer depends on "userId" alone: true for u7, who is registered on another
        // connection, and false for u8, who is not registered.
        QCOMPARE(CPluginResult(r.body).value(QStringLiteral("listening")).toBool(), user == QLatin1String("u7"));
        QVERIFY(other.closedByServer());
    }
    CPluginCommand push;
    push.setCommand(QStringLiteral("sendScriptMessage"));
    push.addParameter(QStringLiteral("receiverUserId"), QStringLiteral("u7"));
    push.addReturnKey(QStringLiteral("sent"));
    RawClient sender;
    QVERIFY(sender.connectTo(m_port));
    sender.send(post(push.serialize()));
    QCOMPARE(CPluginResult(sender.read().body).value(QStringLiteral("sent")).toBool(), true);
    const Response pushed = listener.read();
    QVERIFY(pushed.complete);
    QCOMPARE(CPluginCommand(pushed.body).command(), QStringLiteral("sendScriptMessage"));
    // u8 was not made a listener by its command.
    push.addParameter(QStringLiteral("receiverUserId"), QStringLiteral("u8"));
    // A new client is needed, as the connection of a command other than "setListener" closes after
    // its reply.
    RawClient again;
    QVERIFY(again.connectTo(m_port));
    again.send(post(push.serialize()));
    QCOMPARE(CPluginResult(again.read().body).value(QStringLiteral("sent")).toBool(), false);
}

// The tests need an event loop but no display, so a QCoreApplication is enough. The moc include
// below belongs to the Q_OBJECT class defined in this source file.
QTEST_GUILESS_MAIN(tst_Channel)
#include "tst_channel.moc"
