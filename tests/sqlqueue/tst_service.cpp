// The SQL queue program as it runs: command line, start failure of its channel, batches of
// plain lines and of command documents on the main and a company database, the disabled state
// with its subscriber, the stop, the batch delay bound and who may post, on both engines.
#include "sqlqueueprogram.h"

#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QUrl>

#include <QtTest>

// Starts the real queue program as a child process for the tests and judges it from outside: by
// its HTTP answers on the internal port, the rows it leaves in the database and the text of its
// log. The usual path is to write the settings, create tables, start the program, post statements,
// wait for rows and stop it. Settings must be in place before the start, and the port is asked for
// after it. An answer comes before its batch has run, so the tests poll for rows, and where they
// must show that nothing more arrives they wait a little longer than the one second of silence
// that releases a batch. The fixture `f` is shared by all tests and set up anew around each data
// row.
class tst_Service : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void commandLine_data();
    void commandLine();
    void channelNotListening_data() { QuvTest::addEngineRows(); }
    void channelNotListening();
    void plainBatch_data() { QuvTest::addEngineRows(); }
    void plainBatch();
    void companies_data() { QuvTest::addEngineRows(); }
    void companies();
    void unreadableCommand_data() { QuvTest::addEngineRows(); }
    void unreadableCommand();
    void disabledQueue_data() { QuvTest::addEngineRows(); }
    void disabledQueue();
    void stopRunsTheLastBatch_data() { QuvTest::addEngineRows(); }
    void stopRunsTheLastBatch();
    void stopWaitIsBounded_data();
    void stopWaitIsBounded();
    void busySenderStillRuns_data() { QuvTest::addEngineRows(); }
    void busySenderStillRuns();
    void peers_data();
    void peers();
    void likeRunScript();

private:
    SqlQueueFixture f;
};

// QtTest calls this before each data row, not just once per function. A failure here keeps the
// row's body from running, so the tests can rely on a ready fixture.
void tst_Service::init()
{
    QString error;
    if (!f.init(&error))
        QFAIL(qPrintable(error));
}

// Runs also after a check has left a test early. The program object is a local of the test, so it
// is already destroyed when the fixture is taken down.
void tst_Service::cleanup()
{
    f.cleanup();
}

// An empty `output` means that only the exit code and the absent log file are checked; otherwise
// it is a text the help must hold.
void tst_Service::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("output");
    QTest::newRow("home without value") << QStringList{QStringLiteral("-home")} << QByteArray();
    QTest::newRow("command without value") << QStringList{QStringLiteral("-e"), QStringLiteral("-c")} << QByteArray();
    QTest::newRow("help") << QStringList{QStringLiteral("-h")} << QByteArray("show this help");
}

// Runs the program to its end with arguments it does not start on. Asking for help ends with code
// 1 as well, just like an option that lacks its value.
void tst_Service::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, output);
    const SqlQueueFixture::Result result = f.runOnce(arguments, f.environment());
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 1);
    // The log file must not even exist: these runs end before any logging begins.
    QVERIFY(!QFile::exists(f.firstLog()));
    if (!output.isEmpty()) {
        for (const char *row : {"-name <text>", "-home <text>", "-c <number>", "-ini <text>", "Print status information."})
            QVERIFY2(result.out.contains(row), result.out.constData());
        QVERIFY(result.out.contains(output));
    }
}

// A port past the last one cannot be listened on: the start is refused with the setting named,
// not reported as a port that is not defined.
void tst_Service::channelNotListening()
{
    QUV_TEST_DATABASE(db);
    // Written by hand because configure() would put a free, valid port here. The number 65536 does
    // not fit 16 bits and would be cut to 0, so it has to be judged before it is narrowed to a
    // port.
    f.writeSettings(SqlQueueFixture::commonSettings(db.url()), "logLevel = Debug\ninternalPort = 65536\n");
    SqlQueueProgram program(f);
    QVERIFY(!program.start(f.environment()));
    // The process must be gone before its output is read, or the message might not be complete
    // yet.
    QVERIFY(program.waitForEnd());
    const QByteArray text = "Invalid setting in " + QFile::encodeName(f.home())
        + "/quvsqlqueueservice.ini: internalPort = 65536 (a port number from 1 to 65535)";
    // On standard error the message has to end its line; in the log it may stand anywhere within
    // one.
    QVERIFY2(program.standardError().contains(text + "\n"), program.standardError().constData());
    QVERIFY(program.log().contains(text));
    QVERIFY(!program.log().contains("Server port is not defined"));
}

// Two plain batches, one statement to a line. The first shows the form of the answer and the delay
// before the run, the second how repeats and long statements are treated.
void tst_Service::plainBatch()
{
    QUV_TEST_DATABASE(db);
    f.configure(db);
    SqlQueueProgram program(f);
    QVERIFY2(program.start(f.environment()), program.log().right(3000).constData());
    const int port = program.internalPort();
    QVERIFY(port > 0);

    // Started before the request goes out, so the measured time covers the whole delay. The check
    // below asks for 900 ms, which leaves 100 ms of slack under the full second.
    QElapsedTimer sent;
    sent.start();
    const QByteArray raw = SqlQueueProgram::request(port, SqlQueueProgram::post("create table t1(a int)\ninsert into t1 values(1)\n"));
    // The reason phrase is empty, but the space after the code stays, as the status line of HTTP
    // demands.
    QVERIFY2(raw.startsWith("HTTP/1.1 200 \r\n"), raw.constData());
    for (const char *line : {"\r\nServer: SqlQueueService\r\n", "\r\nContent-Type: text/html; charset=utf-8\r\n",
                             "\r\nContent-Length: 0\r\n"})
        QVERIFY2(raw.contains(line), raw.constData());
    QVERIFY(raw.endsWith("\r\n\r\n"));
    // column() gives an empty list while the table is still missing, so this one wait covers both
    // the create and the insert.
    QVERIFY(ServiceFixture::waitFor([&] { return !SqlQueueFixture::column(db.checkConnection(), "select a from t1").isEmpty(); }));
    // Not before a second of silence on the channel.
    QVERIFY2(sent.elapsed() >= 900, QByteArray::number(sent.elapsed()).constData());
    QCOMPARE(SqlQueueFixture::column(db.checkConnection(), "select a from t1"), QStringList{QStringLiteral("1")});

    // A repeat inside one request runs once; a statement is logged at debug level cut short.
    const QString longText(300, QLatin1Char('x'));
    // The third statement stores the length of its text, 300. That row proves that the whole
    // statement reached the database although the log shows only its beginning.
    const QByteArray body = "insert into t1 values(2)\ninsert into t1 values(2)\ninsert into t1 values(length('"
        + longText.toLatin1() + "'))\n";
    QVERIFY(SqlQueueProgram::request(port, SqlQueueProgram::post(body)).startsWith("HTTP/1.1 200 "));
    QVERIFY(ServiceFixture::waitFor([&] { return SqlQueueFixture::column(db.checkConnection(), "select a from t1").size() >= 3; }));
    // Three rows may be there before a wrongly repeated one. Another 1200 ms is longer than the
    // silence a batch waits for, so a late row would show in the exact comparison.
    QTest::qWait(1200);
    QCOMPARE(SqlQueueFixture::column(db.checkConnection(), "select a from t1 order by a"),
             (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("300")}));
    const QByteArray log = program.log();
    // A logged statement keeps at least its first 200 characters. The text up to and including the
    // opening quote takes 30 of them, which leaves 170 of the 300 x's.
    QVERIFY(log.contains("values(length('" + longText.left(200 - 30).toLatin1()));
    QVERIFY(!log.contains(longText.toLatin1()));
    QVERIFY(!log.contains(db.url().toUtf8()));
    // Without a password, as with a SQLite file, the text searched for would shrink to ":@" and
    // say nothing about a leak.
    if (!QUrl(db.url()).password().isEmpty())
        QVERIFY(!log.contains(":" + QUrl(db.url()).password().toUtf8() + "@"));
    QCOMPARE(program.terminate(), 0);
}

// `dependent` picks the company's own database; the same statement for two connections inside
// one window runs on both.
void tst_Service::companies()
{
    QUV_TEST_DATABASE(db);
    // `engine` comes from the data row through QUV_TEST_DATABASE, so the company's database is of
    // the same kind as the main one.
    QuvTest::DbFixture company(engine);
    QVERIFY2(company.isReady(), qPrintable(company.error()));
    f.configure(db);
    // Stored before the start, because the program names its connections in the line it logs while
    // starting.
    QVERIFY(SqlQueueFixture::setDependentCompanies(
        db, {QVariantMap{{QStringLiteral("database"), company.url()}, {QStringLiteral("companyId"), QStringLiteral("c2")}}}));
    // Both databases get the same table, so a statement sent to the wrong one shows up as a row
    // there instead of vanishing in an error.
    for (QuvTest::DbFixture *target : {&db, &company}) {
        QSqlQuery query(target->checkConnection());
        QVERIFY(query.exec(QStringLiteral("create table t1(a int, b varchar(20))")));
    }
    SqlQueueProgram program(f);
    QVERIFY2(program.start(f.environment()), program.log().right(3000).constData());
    const int port = program.internalPort();
    // The main database goes by the name _default_, a company's by its companyId.
    QVERIFY(program.log().contains("SqlQueueService::start: connections _default_, c2"));

    const QStringList both{QStringLiteral("insert into t1 values(1, 'both')")};
    // In order: company c2 gets 'both', the main database gets 'both' under a window of its own,
    // c2 gets 'dependent', and the fourth goes to the main database because `dependent` is false
    // although c2 is named. That leaves two rows in each. Statements may come as a list or as one
    // string, and a null company or an invalid variant leaves its parameter out of the document.
    const QList<QByteArray> posts = {
        SqlQueueProgram::document(both, QStringLiteral("c2"), true, 60),
        SqlQueueProgram::document(both, QString(), QVariant(), 60),
        SqlQueueProgram::document(QStringLiteral("insert into t1 values(2, 'dependent')"), QStringLiteral("c2"), true),
        SqlQueueProgram::document(QStringLiteral("insert into t1 values(3, 'not dependent')"), QStringLiteral("c2"), false),
        // The window holds for the second company: dropped.
        SqlQueueProgram::document(both, QStringLiteral("c2"), true, 60),
    };
    for (const QByteArray &body : posts) {
        const QByteArray raw = SqlQueueProgram::request(port, SqlQueueProgram::post(body, "User-Agent: automationclient\r\n"));
        // The last post is answered like the others: the sender is not told that its statement was
        // dropped.
        QVERIFY2(raw.startsWith("HTTP/1.1 200 ") && raw.contains("\r\nContent-Length: 0\r\n"), raw.constData());
    }
    const QString select = QStringLiteral("select b from t1 order by a");
    QVERIFY(ServiceFixture::waitFor([&] {
        return SqlQueueFixture::column(db.checkConnection(), select).size() >= 2
            && SqlQueueFixture::column(company.checkConnection(), select).size() >= 2;
    }));
    // Time for a third row to appear in either database, which the exact lists below would then
    // reveal.
    QTest::qWait(1200);
    QCOMPARE(SqlQueueFixture::column(db.checkConnection(), select),
             (QStringList{QStringLiteral("both"), QStringLiteral("not dependent")}));
    QCOMPARE(SqlQueueFixture::column(company.checkConnection(), select),
             (QStringList{QStringLiteral("both"), QStringLiteral("dependent")}));
    // The URLs reach the log only without their passwords.
    if (!QUrl(company.url()).password().isEmpty())
        QVERIFY(!program.log().contains(":" + QUrl(company.url()).password().toUtf8() + "@"));
    QCOMPARE(program.terminate(), 0);
}

// A command document that cannot be read is refused as a whole with 400, and the program goes on
// to serve the next request.
void tst_Service::unreadableCommand()
{
    QUV_TEST_DATABASE(db);
    f.configure(db);
    QVERIFY(SqlQueueFixture::makeTable(db));
    SqlQueueProgram program(f);
    QVERIFY2(program.start(f.environment()), program.log().right(3000).constData());
    QHttpResponseHeader header;
    // The first 60 bytes lose the end of the document but must keep the name checked below, so
    // that what is refused is a broken command and not just some other text.
    const QByteArray broken = SqlQueueProgram::document(QStringLiteral("insert into t1 values(7)")).left(60);
    QVERIFY(broken.contains("PluginCommand"));
    SqlQueueProgram::request(program.internalPort(), SqlQueueProgram::post(broken), &header);
    QCOMPARE(header.statusCode(), 400);
    // A good batch after it runs alone.
    SqlQueueProgram::request(program.internalPort(), SqlQueueProgram::post(SqlQueueProgram::document(QStringLiteral("insert into t1 values(8)\n"))),
                             &header);
    QCOMPARE(header.statusCode(), 200);
    QVERIFY(ServiceFixture::waitFor([&] { return !SqlQueueFixture::column(db.checkConnection(), "select a from t1").isEmpty(); }));
    // Only 8 may be there: a 7 would mean that a statement was taken out of the broken document.
    QCOMPARE(SqlQueueFixture::column(db.checkConnection(), "select a from t1"), QStringList{QStringLiteral("8")});
    // The blank statement after the line feed was never handed over: no failure logged.
    QVERIFY(!program.log().contains("SqlThread::executeQueries"));
    QCOMPARE(program.terminate(), 0);
}

// Follows one subscriber through enabled, disabled and enabled again, while other connections post
// batches and switches. The subscriber's socket must stay open throughout, since the notices
// arrive on it unasked.
void tst_Service::disabledQueue()
{
    QUV_TEST_DATABASE(db);
    f.configure(db);
    // column() returns an empty list for a missing table too, so the check further down that no
    // row was written needs the table to exist.
    QVERIFY(SqlQueueFixture::makeTable(db));
    SqlQueueProgram program(f);
    QVERIFY2(program.start(f.environment()), program.log().right(3000).constData());
    const int port = program.internalPort();

    RawClient subscriber;
    QVERIFY(subscriber.connectTo(quint16(port)));
    // The query is answered at once with the present state and also subscribes the connection to
    // later changes.
    subscriber.send(ServiceProgram::command("QueryDisabledStatus"));
    QVERIFY(subscriber.waitResponses(1));
    QCOMPARE(subscriber.headers.at(0).statusCode(), 200);
    QCOMPARE(subscriber.headers.at(0).value(QStringLiteral("command")), QStringLiteral("DisabledStatusChange"));
    QCOMPARE(subscriber.headers.at(0).value(QStringLiteral("status")), QStringLiteral("enabled"));

    // The poster of "disable" gets an empty 200; the subscriber the notice on its open socket.
    QHttpResponseHeader header;
    // Filled beforehand, so that the empty body checked below must have been set by the request.
    QByteArray body = "x";
    SqlQueueProgram::request(port, SqlQueueProgram::post("disable"), &header, &body);
    QCOMPARE(header.statusCode(), 200);
    QVERIFY(body.isEmpty());
    // The number is the total since the connection was opened, not the count of new responses,
    // which is why it grows from step to step.
    QVERIFY(subscriber.waitResponses(2));
    QCOMPARE(subscriber.headers.at(1).reasonPhrase(), QStringLiteral("OK"));
    QCOMPARE(subscriber.headers.at(1).value(QStringLiteral("command")), QStringLiteral("DisabledStatusChange"));
    QCOMPARE(subscriber.headers.at(1).value(QStringLiteral("status")), QStringLiteral("disabled"));

    // Refused batches leave no trace: not run, and no window kept.
    const QByteArray windowed = SqlQueueProgram::document(QStringLiteral("insert into t1 values(1)"), QString(), QVariant(), 60);
    // A refused batch still gets 200; only the body "disabled" tells the sender that its
    // statements were not taken.
    SqlQueueProgram::request(port, SqlQueueProgram::post(windowed), &header, &body);
    QCOMPARE(header.statusCode(), 200);
    QCOMPARE(body, QByteArray("disabled"));
    SqlQueueProgram::request(port, SqlQueueProgram::post("insert into t1 values(2)"), &header, &body);
    QCOMPARE(body, QByteArray("disabled"));

    // "enable" with a line feed is no switch but a (refused) batch: no notice.
    SqlQueueProgram::request(port, SqlQueueProgram::post("enable\n"), &header, &body);
    QCOMPARE(body, QByteArray("disabled"));
    QCOMPARE(header.value(QStringLiteral("Server")), QStringLiteral("SqlQueueService"));
    SqlQueueProgram::request(port, SqlQueueProgram::post("enable"), &header, &body);
    QCOMPARE(header.statusCode(), 200);
    QVERIFY(body.isEmpty());
    QVERIFY(subscriber.waitResponses(3));
    // Exactly three: had "enable" with a line feed sent a notice, it would be the third response
    // and the real one the fourth.
    QCOMPARE(subscriber.headers.size(), 3);
    QCOMPARE(subscriber.headers.at(2).value(QStringLiteral("status")), QStringLiteral("enabled"));
    QVERIFY(SqlQueueFixture::column(db.checkConnection(), "select a from t1").isEmpty());

    // The same document as the one refused before, still inside its 60 seconds. Had the refusal
    // kept a window, this one would be dropped and row 1 would never come.
    SqlQueueProgram::request(port, SqlQueueProgram::post(windowed), &header, &body);
    QCOMPARE(header.value(QStringLiteral("Content-Length")), QStringLiteral("0"));
    // Enabled again, "enable\n" is a plain batch: its statement fails in the database alone.
    SqlQueueProgram::request(port, SqlQueueProgram::post("enable\n"), &header, &body);
    QCOMPARE(header.value(QStringLiteral("Content-Length")), QStringLiteral("0"));
    QVERIFY(ServiceFixture::waitFor([&] { return !SqlQueueFixture::column(db.checkConnection(), "select a from t1").isEmpty(); }));
    // Waited for separately, because the row of the good statement may be visible before the
    // failure of the other is logged.
    QVERIFY(ServiceFixture::waitFor([&] { return program.log().contains("SqlThread::executeQueries"); }));
    QCOMPARE(SqlQueueFixture::column(db.checkConnection(), "select a from t1"), QStringList{QStringLiteral("1")});
    QCOMPARE(subscriber.headers.size(), 3);
    QCOMPARE(program.terminate(), 0);
}

// What was answered 200 runs, also when the stop comes inside the batch delay.
void tst_Service::stopRunsTheLastBatch()
{
    QUV_TEST_DATABASE(db);
    f.configure(db);
    QVERIFY(SqlQueueFixture::makeTable(db));
    SqlQueueProgram program(f);
    QVERIFY2(program.start(f.environment()), program.log().right(3000).constData());
    QVERIFY(SqlQueueProgram::request(program.internalPort(), SqlQueueProgram::post("insert into t1 values(5)\n"))
                .startsWith("HTTP/1.1 200 "));
    // The stop follows the answer directly, well inside the second of silence, so the statement is
    // still waiting when it comes.
    QCOMPARE(program.terminate(), 0);
    // Read without polling: once the program has ended, nothing is left that could still write the
    // row.
    QCOMPARE(SqlQueueFixture::column(db.checkConnection(), "select a from t1"), QStringList{QStringLiteral("5")});
    QVERIFY(!program.log().contains("were not finished"));
}

// Has rows of its own instead of addEngineRows() because the slow statement differs by engine. The
// column must still be called "engine" for QUV_TEST_DATABASE.
void tst_Service::stopWaitIsBounded_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QByteArray>("slow");
    // Each runs for some seconds in its engine.
    QTest::newRow("sqlite") << QStringLiteral("sqlite")
                            << QByteArray("with recursive c(x) as (select 1 union all select x + 1 from c where x < 300000000) "
                                          "select count(*) from c");
    QTest::newRow("postgresql") << QStringLiteral("postgresql") << QByteArray("select pg_sleep(20)");
}

// A statement that outlasts the permitted wait must not hold up the stop; it is given up and
// reported in the log.
void tst_Service::stopWaitIsBounded()
{
    QUV_TEST_DATABASE(db);
    QFETCH(QByteArray, slow);
    // The setting is in seconds, the log line below in milliseconds: 1 becomes 1000 ms.
    f.configure(db, "stopQueueWait = 1\n");
    SqlQueueProgram program(f);
    QVERIFY2(program.start(f.environment()), program.log().right(3000).constData());
    QVERIFY(SqlQueueProgram::request(program.internalPort(), SqlQueueProgram::post(slow)).startsWith("HTTP/1.1 200 "));
    // The statement has to be handed over before the stop, or the test would cover a waiting batch
    // and not a running one.
    QVERIFY(ServiceFixture::waitFor([&] { return program.log().contains("SqlQueueService::processQueue: 1 statement(s) for _default_"); }));
    QElapsedTimer stopping;
    stopping.start();
    program.terminate();
    // The limit lies between the permitted 1 second and the 20 seconds of pg_sleep, so a stop that
    // waited for that statement would fail here.
    QVERIFY(stopping.elapsed() < 10000);
    QVERIFY2(program.log().contains("SqlQueueService::stop: 1 statement(s) for connection \"_default_\" were not finished "
                                    "within 1000 ms"),
             program.log().right(2000).constData());
}

// Requests closer than a second apart still let a batch run within `maxQueueDelay`.
void tst_Service::busySenderStillRuns()
{
    QUV_TEST_DATABASE(db);
    // In seconds. It is well below the 6 seconds of the loop, which gives the bound time to take
    // effect while requests still come.
    f.configure(db, "maxQueueDelay = 2\n");
    QVERIFY(SqlQueueFixture::makeTable(db));
    SqlQueueProgram program(f);
    QVERIFY2(program.start(f.environment()), program.log().right(3000).constData());
    bool ranWhileBusy = false;
    QElapsedTimer busy;
    busy.start();
    // A post about every 300 ms never leaves a full second of silence, so only the bound can
    // release the batch. The number in each statement differs, so none is left out as a repeat.
    // The loop ends at the first row seen, which by then was written between posts.
    for (int i = 0; busy.elapsed() < 6000 && !ranWhileBusy; ++i) {
        QVERIFY(SqlQueueProgram::request(program.internalPort(), SqlQueueProgram::post("insert into t1 values(" + QByteArray::number(i) + ")"))
                    .startsWith("HTTP/1.1 200 "));
        ranWhileBusy = !SqlQueueFixture::column(db.checkConnection(), "select a from t1").isEmpty();
        QTest::qWait(300);
    }
    QVERIFY(ranWhileBusy);
    QCOMPARE(program.terminate(), 0);
}

// `listed` says whether the machine's own outside address is entered in the peer list.
void tst_Service::peers_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("listed");
    QTest::newRow("sqlite, not listed") << QStringLiteral("sqlite") << false;
    QTest::newRow("sqlite, listed") << QStringLiteral("sqlite") << true;
    QTest::newRow("postgresql, listed") << QStringLiteral("postgresql") << true;
}

// Listening on every address: the channel's token first (401), then the peer list (403).
void tst_Service::peers()
{
    QUV_TEST_DATABASE(db);
    QFETCH(bool, listed);
    QHostAddress outside;
    // Takes the last IPv4 address that is not loopback. It belongs to this machine, so a
    // connection to it also comes from it, and the program sees a peer that is not loopback.
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            outside = address;
    }
    // Without such an address there is no outside peer to play, so the row is skipped rather than
    // failed.
    if (outside.isNull())
        QSKIP("the machine has no address besides loopback");
    // Our address stands second, after one from the range reserved for documentation, so the whole
    // list has to be read and not just its first entry. In the other row the setting is absent.
    f.configure(db, listed ? "sqlQueuePeers = 192.0.2.250, " + outside.toString().toLatin1() + "\n" : QByteArray());
    QVERIFY(SqlQueueFixture::makeTable(db));
    QProcessEnvironment env = f.environment();
    env.insert(QStringLiteral("QUV_LISTEN_ADDRESS"), QStringLiteral("any"));
    SqlQueueProgram program(f);
    QVERIFY2(program.start(env), program.log().right(3000).constData());
    // Read after the start. trimmed() removes a line end, which would otherwise break the header
    // line the token is put into.
    const QByteArray token = ShellFixture::readFile(f.serviceDataDir() + QStringLiteral("/internalchannel.token")).trimmed();
    QCOMPARE(token.size(), 64);

    // Asks on a fresh connection and returns the status code, or 0 when there is no connection or
    // no answer. No check expects 0, so either case fails the test.
    auto ask = [&](const QHostAddress &address, const QByteArray &request) {
        RawClient client;
        client.socket->connectToHost(address, quint16(program.internalPort()));
        if (!client.socket->waitForConnected(5000))
            return 0;
        client.send(request);
        return client.waitResponses(1, 10000) ? client.headers.first().statusCode() : 0;
    };
    // Needs its own line end, because post() places the extra headers directly before
    // Content-Length.
    const QByteArray withToken = "Quv-Internal-Token: " + token + "\r\n";
    // Even a listed address gets 401 without the token, and so does loopback in the next line: the
    // list does not replace the token.
    QCOMPARE(ask(outside, SqlQueueProgram::post("insert into t1 values(1)")), 401);
    QCOMPARE(ask(QHostAddress::LocalHost, SqlQueueProgram::post("insert into t1 values(2)")), 401);
    QCOMPARE(ask(outside, SqlQueueProgram::post("insert into t1 values(3)", withToken)), listed ? 200 : 403);
    // Loopback needs the token but no entry in the list, so this passes in every row.
    QCOMPARE(ask(QHostAddress::LocalHost, SqlQueueProgram::post("insert into t1 values(4)", withToken)), 200);
    QVERIFY(ServiceFixture::waitFor([&] { return !SqlQueueFixture::column(db.checkConnection(), "select a from t1").isEmpty(); }));
    QTest::qWait(1200);
    // Rows 1 and 2 lacked the token and may never appear; 3 is there only when the address is
    // listed, 4 in any case.
    QCOMPARE(SqlQueueFixture::column(db.checkConnection(), "select a from t1 order by a"),
             (listed ? QStringList{QStringLiteral("3"), QStringLiteral("4")} : QStringList{QStringLiteral("4")}));
    const QByteArray log = program.log();
    if (!listed)
        QVERIFY(log.contains("SqlQueueService::newInternalRequest: refused POST from " + outside.toString().toLatin1()));
    // Refusals never name what was sent.
    QList<QByteArray> refused{"values(1)", "values(2)"};
    // With the address listed, this statement was accepted, and accepted statements do appear in
    // the debug log.
    if (!listed)
        refused << "values(3)";
    for (const QByteArray &statement : refused)
        QVERIFY2(!log.contains(statement), statement.constData());
    QCOMPARE(program.terminate(), 0);
}

// As scripts/run.sh runs it: its settings in a folder of their own named by -home (the per-service
// file as run.sh writes it when missing), the data folder from a system settings file found
// through XDG_CONFIG_DIRS, the default internal port.
void tst_Service::likeRunScript()
{
    const QString run = f.dir() + QStringLiteral("/run");
    QProcessEnvironment env = f.environment();
    // Also changes `env`, which must therefore be handed on to the start below. An empty list of
    // arguments means that the folder could not be written.
    const QStringList arguments = f.writeRunFolder(run, QStringLiteral("quvsqlqueueservice"), "logLevel = Debug\n", &env);
    QVERIFY(!arguments.isEmpty());
    SqlQueueProgram program(f);
    QVERIFY2(program.startWith(env, arguments),
             program.log().right(2000).constData());
    const int port = program.internalPort();
    // The settings text passed above names no port, so only a lower limit can be checked here.
    QVERIFY(port >= 7000);
    QVERIFY(SqlQueueProgram::request(port, SqlQueueProgram::post("create table t(a int)\ninsert into t values(1)\n"))
                .startsWith("HTTP/1.1 200 "));
    // Stops before the database is opened here; the stop runs the waiting batch, so the row can be
    // read at once.
    QCOMPARE(program.terminate(), 0);
    // This test has no database fixture, so it opens the file in the run folder itself, under a
    // connection name that leaves Qt's default connection alone.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("runscript"));
    db.setDatabaseName(run + QStringLiteral("/service.db"));
    QVERIFY(db.open());
    QCOMPARE(SqlQueueFixture::column(db, "select a from t"), QStringList{QStringLiteral("1")});
    db.close();
}

// Gives the tests a core application without a GUI, which sockets and timed waits need. The
// include below it is required because the class with Q_OBJECT is declared in a source file and
// not in a header.
QTEST_GUILESS_MAIN(tst_Service)
#include "tst_service.moc"
