// The exchange program as it runs: command line, the proxies per protocol with the fake
// workers' command lines and traffic, start errors, the pools' stop, and the clean-up, on both
// engines, in a private mount namespace with the fake automation program beside it.
#include "exchangeprogram.h"

#include "databaseentry.h"
#include "httpmessageparser.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <QtTest>

// Each test function follows the same order: the fixture f is set up by init, the fake worker is
// told how to behave, the settings are written by configure, and only then is an ExchangeProgram
// started, which the test judges from outside by its traffic, log, exit code, database rows and
// worker command lines. Settings and worker instructions have to be in place before the start,
// since the tests look at what the program makes of them as it comes up.
class tst_Service : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void commandLine_data();
    void commandLine();
    void twoProtocols_data() { QuvTest::addEngineRows(); }
    void twoProtocols();
    void takenPort_data() { QuvTest::addEngineRows(); }
    void takenPort();
    void refusedWorkerProgram_data();
    void refusedWorkerProgram();
    void poolStop_data();
    void poolStop();
    void clientThatNeverReadsHoldsLittle_data();
    void clientThatNeverReadsHoldsLittle();
    void withoutProtocolsCleansUp_data();
    void withoutProtocolsCleansUp();
    void likeRunScript();

private:
    // Gives the error text of the last row found for this service, or an empty array when there is
    // no row. A test that looks for a message with contains() thus gets false in both cases, a
    // missing row and a row without the message; poolStop relies on this for its raw rows.
    static QByteArray monitorError(const QuvTest::DbFixture &db)
    {
        // The helper takes the fixture as const while checkConnection is called on a non-const
        // reference, hence the cast; the query itself only reads.
        const QList<QVariantMap> rows = ServiceFixture::rows(
            const_cast<QuvTest::DbFixture &>(db).checkConnection(),
            QStringLiteral("select error_string from quv_cc_service_monitor where service = 'quvexchangeservice'"));
        return rows.isEmpty() ? QByteArray() : rows.last().value(QStringLiteral("error_string")).toString().toUtf8();
    }
    // The initial workers never become ready in twoProtocols. A request that comes while the
    // only worker is still joining its channel waits for it and starts nobody, so a further one
    // follows every 2 s until the first is answered; the further ones are answered too, later.
    static QByteArray echo(quint16 port, const QByteArray &bytes)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000))
            return QByteArray();
        socket.write(bytes);
        QByteArray received;
        QList<QTcpSocket *> nudges;
        QElapsedTimer timer;
        timer.start();
        // The end is found by length, as a raw stream has no delimiter: reading goes on until as
        // many bytes came back as were sent. After 30 s the part received so far is returned, so
        // that the caller's comparison fails and shows it.
        while (received.size() < bytes.size() && timer.elapsed() < 30000) {
            // The 2 s wait sets the pace of the further connections. If the answer comes after 5
            // s, two have been opened by then, at about 2 s and 4 s.
            if (socket.waitForReadyRead(2000)) {
                received += socket.readAll();
                continue;
            }
            nudges << new QTcpSocket;
            nudges.last()->connectToHost(QHostAddress::LocalHost, port);
            nudges.last()->waitForConnected(5000);
            nudges.last()->write(bytes);
            // No event loop runs in this blocking helper, so what write() has queued leaves the
            // process only during a wait such as this one.
            nudges.last()->waitForBytesWritten(5000);
        }
        // The further connections stay open until the first one is answered or the time is up;
        // deleting a socket closes its connection, which would take its request away from the
        // service while it is still wanted.
        qDeleteAll(nudges);
        return received;
    }
    // The HTTP counterpart of echo, with the same pace of one further request for every 2 s
    // without an answer and the same limit of 30 s. Only the first connection's answer is handed
    // out; header and body are left untouched when false is returned.
    static bool request(quint16 port, const QByteArray &raw, QHttpResponseHeader *header, QByteArray *body)
    {
        RawClient first;
        if (!first.connectTo(port))
            return false;
        first.send(raw);
        QList<RawClient *> nudges;
        QElapsedTimer timer;
        timer.start();
        bool answered = false;
        // The wait is part of the condition, so a further client is made only after a full wait
        // without an answer. One that cannot connect sends nothing, but still stays in the list to
        // be deleted.
        while (!(answered = first.waitResponses(1, 2000)) && timer.elapsed() < 30000) {
            nudges << new RawClient;
            if (nudges.last()->connectTo(port))
                nudges.last()->send(raw);
        }
        qDeleteAll(nudges);
        if (answered) {
            *header = first.headers.first();
            *body = first.bodies.first();
        }
        return answered;
    }
    // What the process holds in memory now, in bytes.
    static qint64 residentBytes(qint64 pid)
    {
        // The kernel gives the value in kB, as in "VmRSS:   20480 kB": the text after the six
        // characters of the label is trimmed and cut at the blank, and 20480 * 1024 gives 20971520
        // bytes. A file that cannot be opened or has no such line gives -1.
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
        }
        return -1;
    }
    // The start of a notification as it appears in the log. The text after the name closes it off,
    // so that counting one name does not also count a longer name that begins with it.
    static QByteArray notice(const char *name) { return QByteArray("name=") + name + " details size="; }
    // One fixture object serves all test functions; init and cleanup renew its state around each
    // data row.
    ExchangeFixture f;
};

// Qt Test calls this before each data row, not once per function. A failure here keeps the test
// function from running on a fixture that is only half set up.
void tst_Service::init()
{
    QString error;
    if (!f.init(&error))
        QFAIL(qPrintable(error));
}

// Runs after a failed row too. The ExchangeProgram objects are locals of the test functions, so
// they are destroyed before the fixture is cleaned up here.
void tst_Service::cleanup()
{
    f.cleanup();
}

// An exit code of -1 and an empty output both mean "not checked". The first two rows end with an
// option whose value is missing and must give exit code 1; the help row is judged by its text
// alone.
void tst_Service::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output");
    QTest::newRow("number missing") << QStringList{QStringLiteral("-e"), QStringLiteral("-debugport")} << 1 << QByteArray();
    QTest::newRow("text missing") << QStringList{QStringLiteral("-e"), QStringLiteral("-home")} << 1 << QByteArray();
    QTest::newRow("help") << QStringList{QStringLiteral("-h")} << -1 << QByteArray("execute scripts in debug mode");
}

void tst_Service::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);
    const ShellFixture::Result result = f.runOnce(arguments, f.environment());
    QVERIFY(result.finished);
    if (exitCode >= 0)
        QCOMPARE(result.exitCode, exitCode);
    if (!output.isEmpty()) {
        // Both streams are searched together, so the test does not depend on which of them the
        // help is written to.
        const QByteArray shown = result.out + result.err;
        QVERIFY2(shown.contains(output), shown.constData());
        for (const char *row : {"-runscriptproject", "-scriptdebug", "-debugport", "-home", "show this help"})
            QVERIFY2(shown.contains(row), row);
    }
    // Nothing started: no log of a run, no worker.
    QVERIFY(f.workerStarts().isEmpty());
}

// Both listen; the initial workers never become ready here, so that the request and the raw
// connection bring one additional worker each, which has the idle limit.
void tst_Service::twoProtocols()
{
    QUV_TEST_DATABASE(db);
    const int httpPort = ExchangeFixture::freePort();
    const int rawPort = ExchangeFixture::freePortBesides(httpPort);
    // Has to be told before the start, because the initial workers are launched as the program
    // comes up. With them never ready, the traffic below must be served by additional workers,
    // which makes both kinds of command line appear in one run.
    f.tell(QStringLiteral("exchangeinitialnotready"));
    // Several values are unusable on purpose. The checks below expect one initial worker per
    // protocol in spite of the pool size -3, and an idle time of 60000 in spite of "abc". The
    // transfer type "HTTP" in capitals is handed to the worker as written, yet the port is
    // expected to echo plain bytes: only the lower-case spelling is used here for a protocol that
    // speaks HTTP. The third protocol has no usable port and is left out of the checks.
    f.configure(db, "protocolsCount = 3\ninitialPoolSize = -3\nquitAfterIdleTime = abc\nlogDeleteDays = abc\n"
                    "protocolsName0 = ediHttp\nprotocolsPluginName0 = plugA\nprotocolsOrgUnit0 = OU1\n"
                    "protocolsTransferType0 = http\nmaxServeCount0 = 25\nprotocolsPort0 = "
                        + QByteArray::number(httpPort)
                        + "\nprotocolsName1 = raw1\nprotocolsPluginName1 = plugB\nprotocolsTransferType1 = HTTP\n"
                          "protocolsPort1 = "
                        + QByteArray::number(rawPort) + "\nprotocolsName2 = none\nprotocolsPort2 = abc\n");
    ExchangeProgram program(f);
    QVERIFY2(program.start(f.environment(), {QStringLiteral("-scriptdebug"), QStringLiteral("-debugport"), QStringLiteral("9999")}),
             program.log().right(3000).constData());
    for (const char *table : {"quv_cc_processes_monitor", "quv_cc_scripts_monitor", "quv_cc_script_exceptions",
                              "quv_cc_exchange_monitor", "quv_cc_exchange_requests"})
        QVERIFY2(db.checkConnection().tables().contains(QLatin1String(table)), table);
    // Traffic begins only after both initial workers are there, so that the starts it causes come
    // on top of them.
    QVERIFY(ServiceFixture::waitFor([&] { return f.workerPids(true).size() >= 2; }, 20000));

    QHttpResponseHeader header;
    QByteArray body;
    // The fake worker's answer names the protocol, the method and the path on its first line and
    // repeats the body after it, which shows that the request reached the pool of the right
    // protocol unchanged.
    QVERIFY(request(quint16(httpPort), "POST /in HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc", &header, &body));
    QCOMPARE(header.statusCode(), 200);
    QCOMPARE(header.value(QStringLiteral("X-Exchange-Protocol")), QStringLiteral("ediHttp"));
    QCOMPARE(body, QByteArray("ediHttp POST /in\nabc"));
    // The length is given because the data begins with a zero byte, at which a constructor without
    // a length would stop. The 15 bytes are the 14 written ones and the closing zero of the
    // literal, so zeros at both ends, a line break and a byte above 127 must all pass through.
    const QByteArray bytes("\x00\x01raw bytes\r\n\xff", 15);
    QCOMPARE(echo(quint16(rawPort), bytes), bytes);

    const QList<QStringList> starts = f.workerStarts();
    // Two initial workers and at least one additional worker per protocol. The count is a lower
    // bound because the repeated requests of the helpers may bring more.
    QVERIFY2(starts.size() >= 4, qPrintable(QString::number(starts.size())));
    // Sorts the recorded command lines. Index 7 is the value after "-exchangeprotocol", counting
    // from "-serviceid" at index 0, and the idle limit is what tells an additional worker from an
    // initial one.
    auto startsOf = [&](const QString &protocol, bool additional) {
        QList<QStringList> found;
        for (const QStringList &args : starts)
            if (args.value(7) == protocol && args.contains(QStringLiteral("-quitidletime")) == additional)
                found << args;
        return found;
    };
    for (const bool additional : {false, true}) {
        for (const QString &protocol : {QStringLiteral("ediHttp"), QStringLiteral("raw1")}) {
            const QList<QStringList> found = startsOf(protocol, additional);
            QVERIFY(!found.isEmpty());
            // One pool of size 1 each: only additional workers come beyond the first.
            if (!additional)
                QCOMPARE(found.size(), 1);
            const QStringList args = found.first();
            // The path of the settings file is taken from the actual arguments, so it cannot fail
            // in the comparison of the whole list; its ending is checked separately below.
            QStringList expected{QStringLiteral("-serviceid"), QStringLiteral("quvexchangeservice"), QStringLiteral("-ini"),
                                 args.value(3), QStringLiteral("-exchangeproject")};
            // An absent setting shows in two ways: the organisation unit of raw1 is still passed,
            // as an empty argument, while its missing serve count leaves out the option
            // altogether.
            if (protocol == QLatin1String("ediHttp"))
                expected << QStringLiteral("plugA") << QStringLiteral("-exchangeprotocol") << protocol
                         << QStringLiteral("-exchangeorgunit") << QStringLiteral("OU1") << QStringLiteral("-exchangetransfertype")
                         << QStringLiteral("http") << QStringLiteral("-exchangemaxservecount") << QStringLiteral("25");
            else
                expected << QStringLiteral("plugB") << QStringLiteral("-exchangeprotocol") << protocol
                         << QStringLiteral("-exchangeorgunit") << QString() << QStringLiteral("-exchangetransfertype")
                         << QStringLiteral("HTTP");
            // The debug options given to the service itself are expected again on each worker's
            // command line.
            expected << QStringLiteral("-scriptdebug") << QStringLiteral("-debugport") << QStringLiteral("9999");
            if (additional)
                expected << QStringLiteral("-quitidletime") << QStringLiteral("60000");
            expected << QStringLiteral("-exchangeserver");
            QCOMPARE(args.mid(0, expected.size()), expected);
            QVERIFY2(args.value(3).endsWith(QLatin1String("/quvautomation.ini")), qPrintable(args.value(3)));
            // Three arguments follow the expected ones: one that is not compared, then "-log" and
            // the log path. For an initial ediHttp worker the expected list has 5 + 9 + 3 + 1 = 18
            // entries, so its command line must have 21; an additional one has two more for the
            // idle limit.
            QCOMPARE(args.size(), expected.size() + 3);
            QCOMPARE(args.value(expected.size() + 1), QStringLiteral("-log"));
            const QString log = args.value(expected.size() + 2);
            const QString prefix = f.serviceDataDir() + QStringLiteral("/exchangelog/automation_exchangeserver_") + protocol + '_';
            QVERIFY2(log.startsWith(prefix) && log.endsWith(QLatin1String(".log")), qPrintable(log));
            QVERIFY2(!log.contains(QLatin1Char('$')), qPrintable(log));
        }
    }
    QVERIFY(program.stop());
    QCOMPARE(program.log().count(notice("ServiceStop")), 1);
    // The workers end with the service.
    for (const qint64 pid : f.workerPids())
        QVERIFY(ServiceFixture::waitFor([&] { return ExchangeFixture::workerGone(pid); }, 10000));
}

// The second protocol's port is taken: the start fails before any clean-up is registered, and
// the first protocol's workers do not outlive the program.
void tst_Service::takenPort()
{
    QUV_TEST_DATABASE(db);
    QVERIFY(ExchangeFixture::makeTable(db, QStringLiteral("quv_exchange_data")));
    QSqlDatabase c = db.checkConnection();
    // A finished row 60 days old is one the clean-up would delete: withoutProtocolsCleansUp loses
    // such a row at 40 days. That it is still there at the end is the proof that no rule ran.
    QVERIFY(DatabaseEntry::addEntry(c, QStringLiteral("quv_exchange_data"),
                                    {{QStringLiteral("id"), QStringLiteral("old-done")},
                                     {QStringLiteral("date_created"), QDateTime::currentDateTime().addDays(-60)},
                                     {QStringLiteral("status"), 1}}));
    QTcpServer taken;
    // The system picks the port, and the socket keeps it until the function returns, so the
    // service cannot get it at any time during the test.
    QVERIFY(taken.listen(QHostAddress::Any));
    const int freePort = ExchangeFixture::freePortBesides(taken.serverPort());
    // The protocol with the free port comes first, so that its proxy can be up, with workers to
    // end, when the second one fails.
    f.configure(db, "protocolsCount = 2\nprotocolsName0 = first\nprotocolsPort0 = " + QByteArray::number(freePort)
                        + "\nprotocolsName1 = second\nprotocolsTransferType1 = http\nprotocolsPort1 = "
                        + QByteArray::number(taken.serverPort()) + "\n");
    ExchangeProgram program(f);
    QVERIFY(!program.start(f.environment()));
    QVERIFY(program.waitForEnd());
    QVERIFY(program.exitCode() != 0);
    const QByteArray error = "Exchange server multiplexer failed to start! ";
    // The failure must be visible in two places, the log and the monitor row in the database,
    // besides the non-zero exit code.
    QVERIFY2(program.log().contains(error), program.log().right(3000).constData());
    QVERIFY2(monitorError(db).contains(error), monitorError(db).constData());
    QVERIFY(program.log().contains(notice("PortListenFailed")));
    QVERIFY(!program.log().contains("ExchangeService::start: end"));
    // No clean-up rule ran.
    QCOMPARE(ServiceFixture::rows(c, QStringLiteral("select id from quv_exchange_data")).size(), 1);
    for (const qint64 pid : f.workerPids())
        QVERIFY(ServiceFixture::waitFor([&] { return ExchangeFixture::workerGone(pid); }, 10000));
}

// The data function runs before init, when the folder of the row's fixture is not known yet.
// "$DIR" therefore stands for it and is replaced in the test function. That row names a settings
// file, which is there but cannot be executed.
void tst_Service::refusedWorkerProgram_data()
{
    QTest::addColumn<QByteArray>("automationPath");
    QTest::newRow("relative") << QByteArray("quvautomation4");
    QTest::newRow("missing") << QByteArray("/nonexistent/quvautomation4");
    QTest::newRow("not executable") << QByteArray("$DIR/quvservices.ini");
}

void tst_Service::refusedWorkerProgram()
{
    QFETCH(QByteArray, automationPath);
    automationPath.replace("$DIR", QFile::encodeName(f.home()));
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY2(db.isReady(), qPrintable(db.error()));
    f.configure(db, "protocolsCount = 1\nprotocolsName0 = p\nprotocolsPort0 = " + QByteArray::number(ExchangeFixture::freePort()) + "\n",
                "automationPath = " + automationPath + "\n");
    ExchangeProgram program(f);
    QVERIFY(!program.start(f.environment()));
    QVERIFY(program.waitForEnd());
    QVERIFY(program.exitCode() != 0);
    // The message is expected to quote the path as configured, so a relative path must not be
    // completed or searched for before it is refused.
    const QByteArray error = "Automation program '" + automationPath + "' is missing or not executable!";
    QVERIFY2(program.log().contains(error), program.log().right(3000).constData());
    QVERIFY(monitorError(db).contains(error));
    QVERIFY(f.workerStarts().isEmpty());
}

// Six rows, three per engine. The code is what the fake worker exits with, and the service must
// end with the same one. "notified" is true for the HTTP rows, which must leave a notification and
// a monitor error, and false for the raw row, which must leave only the log message.
void tst_Service::poolStop_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QByteArray>("transfer");
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("notified");
    // The trailing blank belongs to the text: the path of the log file follows it directly, which
    // the test uses to check where the message points.
    const QByteArray login = "Service 'Quv Zarn Exchange Service' stopped because login failed! Please check application log ";
    const QByteArray none = "Service 'Quv Zarn Exchange Service' stopped because there isn't any exchange scripts to run!";
    for (const char *engine : {"sqlite", "postgresql"}) {
        // The engine column holds a QString; Qt Test turns a plain C string streamed into a row
        // into one, while the byte array columns need their type spelled out.
        QTest::addRow("%s, http, login failed", engine) << engine << QByteArray("http") << QByteArray("101") << login << true;
        QTest::addRow("%s, http, no server", engine) << engine << QByteArray("http") << QByteArray("100") << none << true;
        QTest::addRow("%s, raw, login failed", engine) << engine << QByteArray("raw") << QByteArray("101") << login << false;
    }
}

void tst_Service::poolStop()
{
    QFETCH(QByteArray, transfer);
    QFETCH(QByteArray, code);
    QFETCH(QByteArray, message);
    QFETCH(bool, notified);
    QUV_TEST_DATABASE(db);
    f.tell(QStringLiteral("exchangeexit"), code);
    f.configure(db, "protocolsCount = 1\nprotocolsName0 = p\nprotocolsTransferType0 = " + transfer
                        + "\nprotocolsPort0 = " + QByteArray::number(ExchangeFixture::freePort()) + "\n");
    ExchangeProgram program(f);
    // The result is not looked at, because the worker's exit may end the service during the start
    // or just after it. What counts is the end itself, its exit code and the log.
    program.start(f.environment());
    QVERIFY(program.waitForEnd(20000));
    // A supervisor reads the end as a failure, with the pool's code.
    QCOMPARE(program.exitCode(), code.toInt());
    const QByteArray log = program.log();
    QVERIFY2(log.contains(message), log.right(3000).constData());
    // The log file it points to is the one the service writes.
    if (code == "101")
        QVERIFY2(log.contains(message + "/") || log.contains(message + QFile::encodeName(f.dir())), log.right(2000).constData());
    // Compared with the flag instead of merely verified, so a raw row fails if a notification does
    // appear.
    QCOMPARE(log.contains(notice("ServiceStartFailed")), notified);
    QCOMPARE(monitorError(db).contains(message), notified);
    // One stop, one notice, though an HTTP proxy reaches both stop slots.
    QCOMPARE(log.count(notice("ServiceStop")), 1);
    QCOMPARE(log.count("ExchangeService::stop: begin"), 1);
}

void tst_Service::clientThatNeverReadsHoldsLittle_data()
{
    QTest::addColumn<QByteArray>("transfer");
    QTest::newRow("http") << QByteArray("http");
    QTest::newRow("raw") << QByteArray("raw");
}

// A client that sends fast and never reads its answers: the service stops reading from it
// instead of keeping what it cannot deliver, and serves every request once the client reads.
void tst_Service::clientThatNeverReadsHoldsLittle()
{
    QFETCH(QByteArray, transfer);
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY2(db.isReady(), qPrintable(db.error()));
    const int port = ExchangeFixture::freePort();
    f.configure(db, "protocolsCount = 1\nprotocolsName0 = p\nprotocolsTransferType0 = " + transfer
                        + "\nprotocolsPort0 = " + QByteArray::number(port) + "\n");
    ExchangeProgram program(f);
    QVERIFY2(program.start(f.environment()), program.log().right(3000).constData());
    const bool http = transfer == "http";
    const QByteArray body(64 * 1024, 'b');
    // In the HTTP case each request carries the 64 KiB body and the worker sends it back, so
    // requests and answers weigh about the same; in the raw case the body alone is the unit.
    const QByteArray unit = http ? "POST /in HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body
                                 : body;
    const int total = 1024; // 64 MiB of answers
    QTcpSocket client;
    // What the test's own side takes in stays small: the kernel holds the rest.
    client.setReadBufferSize(64 * 1024);
    client.connectToHost(QHostAddress::LocalHost, quint16(port));
    QVERIFY(client.waitForConnected(5000));
    // Lives outside take() because an answer may be spread over several reads: the parser keeps
    // the unfinished part until the next call.
    HttpMessageParser parser(HttpMessageParser::Responses);
    int answered = 0;
    qint64 rawBytes = 0;
    // Takes what has arrived and brings the number of answers up to date. Raw answers have no
    // borders, so whole units are counted: 100000 bytes received make one answer of 65536 bytes. A
    // failed check inside returns from the lambda only; the row is marked as failed all the same.
    auto take = [&] {
        const QByteArray data = client.readAll();
        if (!http) {
            rawBytes += data.size();
            answered = int(rawBytes / body.size());
            return;
        }
        // One read may hold several answers or just a piece of one. feed() tells how much it used,
        // and the loop goes on behind a finished message; without a finished message the rest has
        // to wait for more data.
        for (qint64 at = 0; at < data.size();) {
            at += parser.feed(data.constData() + at, data.size() - at);
            if (!parser.hasMessage())
                break;
            QHttpResponseHeader header;
            QByteArray answer;
            parser.takeResponse(&header, &answer);
            QCOMPARE(header.statusCode(), 200);
            QVERIFY(answer == "p POST /in\n" + body);
            ++answered;
        }
    };
    // One answered first: a worker serves, and what a served connection costs is in the base.
    client.write(unit);
    QVERIFY(QTest::qWaitFor([&] { take(); return answered == 1; }, 30000));
    const qint64 base = residentBytes(program.processId());
    QVERIFY(base > 0);

    int sent = 1;
    int stalls = 0;
    qint64 most = base;
    // Sends without calling take(). The loop ends when everything is sent, or when three waits of
    // 500 ms in a row move no byte, which means that the service has stopped reading. Any progress
    // sets the count back to zero.
    while (sent < total && stalls < 3) {
        most = qMax(most, residentBytes(program.processId()));
        // Keeps about four units queued in the client, so that a pause is the service's doing and
        // not a lack of data, without piling up all 64 MiB in the test itself.
        if (client.bytesToWrite() < 4 * unit.size()) {
            client.write(unit);
            ++sent;
            continue;
        }
        stalls = client.waitForBytesWritten(500) ? 0 : stalls + 1;
    }
    // Measured once more, as the loop samples only at the beginning of a pass and would miss
    // growth during its last wait.
    most = qMax(most, residentBytes(program.processId()));
    const qint64 grown = most - base;
    // The limit of 24 MiB lies well below the 64 MiB of answers that could pile up in a service
    // that went on reading and kept everything.
    QVERIFY2(grown < 24 * 1024 * 1024, qPrintable(QStringLiteral("%1 bytes more after %2 requests").arg(grown).arg(sent)));

    // Once the client reads, every request is served.
    const bool served = QTest::qWaitFor([&] {
        // Reading and sending have to alternate here: taking answers lets the service read again,
        // which in turn makes room for the requests not sent yet. The count goes on from where the
        // loop above stopped.
        take();
        while (sent < total && client.bytesToWrite() < 4 * unit.size()) {
            client.write(unit);
            ++sent;
        }
        return answered >= total;
    }, 60000);
    QVERIFY2(served, qPrintable(QStringLiteral("%1 of %2 answered").arg(answered).arg(total)));
    // The wait ends at "at least" the total; this catches answers beyond the number of requests.
    QCOMPARE(answered, total);
    QVERIFY(program.stop());
}

// The flag tells what becomes of a log file three days old. Without the setting it stays, but with
// a value that is not a number it goes, so "abc" is not treated like a missing setting: it leads
// to a shorter time.
void tst_Service::withoutProtocolsCleansUp_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QByteArray>("logDeleteDays");
    QTest::addColumn<bool>("threeDaysOldStays");
    for (const char *engine : {"sqlite", "postgresql"}) {
        QTest::addRow("%s, default days", engine) << engine << QByteArray() << true;
        QTest::addRow("%s, days not a number", engine) << engine << QByteArray("abc") << false;
    }
}

// No protocol: the service runs without a proxy, still clears its monitor rows at start and
// stop and runs its clean-up rules.
void tst_Service::withoutProtocolsCleansUp()
{
    QFETCH(QByteArray, logDeleteDays);
    QFETCH(bool, threeDaysOldStays);
    QUV_TEST_DATABASE(db);
    f.configure(db, logDeleteDays.isEmpty() ? QByteArray("") : "logDeleteDays = " + logDeleteDays + "\n");
    {
        // This run is there for the tables it leaves behind, which the rows below are put into.
        // The block ends it before the second run starts on the same database and folders.
        ExchangeProgram first(f);
        QVERIFY2(first.start(f.environment()), first.log().right(3000).constData());
        first.terminate();
    }
    QVERIFY(ExchangeFixture::makeTable(db, QStringLiteral("quv_exchange_data")));
    QSqlDatabase c = db.checkConnection();
    const QDateTime now = QDateTime::currentDateTime();
    // Adds a row that belongs to the named service. An invalid time leaves the column out, as for
    // the processes monitor.
    auto addRow = [&](const char *table, const char *id, const char *service, const QDateTime &time) {
        QVariantMap values{{QStringLiteral("id"), QString::fromLatin1(id)}, {QStringLiteral("service"), QString::fromLatin1(service)}};
        if (time.isValid())
            values.insert(QStringLiteral("time"), time);
        return DatabaseEntry::addEntry(c, QString::fromLatin1(table), values);
    };
    // The names tell the expected fate. An old request goes only if it is this service's own, so
    // "new-mine" and "old-theirs" stay. In the two monitors the service's own rows go whatever
    // their age, since they describe a run that is over.
    QVERIFY(addRow("quv_cc_exchange_requests", "old-mine", "quvexchangeservice", now.addDays(-30)));
    QVERIFY(addRow("quv_cc_exchange_requests", "new-mine", "quvexchangeservice", now));
    QVERIFY(addRow("quv_cc_exchange_requests", "old-theirs", "other", now.addDays(-30)));
    QVERIFY(addRow("quv_cc_exchange_monitor", "m-mine", "quvexchangeservice", now));
    QVERIFY(addRow("quv_cc_exchange_monitor", "m-theirs", "other", now));
    QVERIFY(addRow("quv_cc_processes_monitor", "p-mine", "quvexchangeservice", QDateTime()));
    QVERIFY(addRow("quv_cc_script_exceptions", "e-old-mine", "quvexchangeservice", now.addDays(-10)));
    // Age and status both count: of the three rows below only the one that is 40 days old with
    // status 1 may go. The old one with status 0 and the five-day-old one must stay.
    auto addData = [&](const char *id, int age, int status) {
        return DatabaseEntry::addEntry(c, QStringLiteral("quv_exchange_data"),
                                       {{QStringLiteral("id"), QString::fromLatin1(id)},
                                        {QStringLiteral("date_created"), now.addDays(-age)},
                                        {QStringLiteral("status"), status}});
    };
    QVERIFY(addData("old-done", 40, 1));
    QVERIFY(addData("old-open", 40, 0));
    QVERIFY(addData("new-done", 5, 1));
    const QString logs = f.serviceDataDir() + QStringLiteral("/exchangelog/");
    // Ages in days. "old.txt" is as old as "old.log" but must survive, which shows that the
    // clean-up goes by the extension as well as by age.
    const QList<QPair<QString, int>> files{{QStringLiteral("old.log"), 30}, {QStringLiteral("three.log"), 3},
                                           {QStringLiteral("new.log"), 0}, {QStringLiteral("old.txt"), 30}};
    for (const auto &file : files) {
        QFile out(logs + file.first);
        QVERIFY(out.open(QIODevice::WriteOnly));
        // The byte must be on its way to the file before the time is set; a buffered write at
        // closing would set the modification time back to now.
        QVERIFY(out.write("x") == 1 && out.flush());
        QVERIFY(out.setFileTime(now.addDays(-file.second), QFileDevice::FileModificationTime));
    }

    ExchangeProgram second(f);
    QVERIFY2(second.start(f.environment()), second.log().right(3000).constData());
    QVERIFY(second.log().contains("no exchange protocol is configured"));
    // The clean-up may still be at work when start() returns, so its results are waited for and
    // not expected at once.
    QVERIFY2(ServiceFixture::waitFor([&] { return !QFile::exists(logs + QStringLiteral("old.log")); }, 10000),
             second.log().right(3000).constData());
    // Sorted by id, so that the comparisons below do not depend on the order in which the engine
    // returns rows.
    auto ids = [&](const char *table) {
        QStringList result;
        for (const QVariantMap &row : ServiceFixture::rows(c, QStringLiteral("select id from %1 order by id").arg(QLatin1String(table))))
            result << row.value(QStringLiteral("id")).toString();
        return result;
    };
    QVERIFY(ServiceFixture::waitFor([&] { return ids("quv_exchange_data").size() == 2; }));
    QCOMPARE(ids("quv_exchange_data"), (QStringList{QStringLiteral("new-done"), QStringLiteral("old-open")}));
    QCOMPARE(ids("quv_cc_exchange_requests"), (QStringList{QStringLiteral("new-mine"), QStringLiteral("old-theirs")}));
    QCOMPARE(ids("quv_cc_exchange_monitor"), QStringList{QStringLiteral("m-theirs")});
    QCOMPARE(ids("quv_cc_processes_monitor"), QStringList());
    QCOMPARE(ids("quv_cc_script_exceptions"), QStringList());
    QVERIFY(QFile::exists(logs + QStringLiteral("new.log")));
    QVERIFY(QFile::exists(logs + QStringLiteral("old.txt")));
    QCOMPARE(QFile::exists(logs + QStringLiteral("three.log")), threeDaysOldStays);

    // A worker's row written while it runs goes at the stop.
    QVERIFY(addRow("quv_cc_exchange_monitor", "m-mine-2", "quvexchangeservice", now));
    QVERIFY(second.stop());
    QCOMPARE(ids("quv_cc_exchange_monitor"), QStringList{QStringLiteral("m-theirs")});
}

// As scripts/run.sh starts it: the settings of run/settings named by -home, a default
// per-service file without protocols, the data folder from the system settings found through
// XDG_CONFIG_DIRS.
void tst_Service::likeRunScript()
{
    const QString run = f.dir() + QStringLiteral("/run");
    QProcessEnvironment env = f.environment();
    // The environment is passed by address and may be changed here, so the program is started with
    // it only afterwards. An empty argument list means that the folder could not be written.
    const QStringList arguments = f.writeRunFolder(run, QStringLiteral("quvexchangeservice"), "logLevel = Debug\n", &env,
                                                   "automationPath = " + QFile::encodeName(f.programDir()) + "/quvautomation4\n");
    QVERIFY(!arguments.isEmpty());
    ExchangeProgram program(f);
    QVERIFY2(program.startWith(env, arguments),
             program.log().right(3000).constData());
    QVERIFY(program.log().contains("no exchange protocol is configured"));
    QVERIFY(program.internalPort() > 0);
    QVERIFY(QDir(f.serviceDataDir() + QStringLiteral("/exchangelog")).exists());
    QVERIFY(program.terminate() != -2);
}

// Supplies main() with a QCoreApplication, so the test needs no display. The generated moc file is
// included after it because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(tst_Service)
#include "tst_service.moc"
