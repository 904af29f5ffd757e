// The web-services program as it runs: command line, start errors, the back ends' command line,
// the front end on its port, the internal command and the pool's stop, on both engines, in a
// private mount namespace with the fake HTTP back end as automation program.
#include "wsprogram.h"

#include "../envelope/certificatestore.h"
#include "databaseentry.h"
#include "testpki.h"

#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <QtTest>

// Qt Test calls init and cleanup around each data row, so no row sees the folders or settings of
// the one before. A test writes its settings with configure before it starts a WSProgram, because
// the program is given them at its start. The program object is a local of the test function, so
// it is destroyed before cleanup takes the fixture's folders away, even when a failed check
// returns early.
class tst_Service : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void rejectedCommandLine();
    void startErrors_data();
    void startErrors();
    void start_data() { QuvTest::addEngineRows(); }
    void start();
    void https_data() { QuvTest::addEngineRows(); }
    void https();
    void refusedCertificate_data() { QuvTest::addEngineRows(); }
    void refusedCertificate();
    void poolStop_data();
    void poolStop();
    void browserRunsThePageScript_data();
    void browserRunsThePageScript();
    void startClearsAndCleansUp_data() { QuvTest::addEngineRows(); }
    void startClearsAndCleansUp();
    void likeRunScript();

private:
    // Gives the error text the service left in the monitor table, or an empty array when it has no
    // row there, so a contains check fails cleanly instead of reading past an empty list. The
    // const_cast is needed because checkConnection is called on a fixture the callers hand over as
    // const.
    QByteArray monitorError(const QuvTest::DbFixture &db)
    {
        const QList<QVariantMap> rows = ServiceFixture::rows(
            const_cast<QuvTest::DbFixture &>(db).checkConnection(),
            QStringLiteral("select error_string from quv_cc_service_monitor where service = 'quvwsservice'"));
        return rows.isEmpty() ? QByteArray() : rows.last().value(QStringLiteral("error_string")).toString().toUtf8();
    }
    // Shared by all test functions, and valid between init and cleanup. Each WSProgram takes a
    // reference to it.
    WSFixture f;
};

// A QFAIL here makes Qt Test leave out the test function for this row, so no test runs on a
// fixture that is half set up.
void tst_Service::init()
{
    QString error;
    if (!f.init(&error))
        QFAIL(qPrintable(error));
}

// Runs after a failed or skipped test too, since the check macros merely return from the test
// function.
void tst_Service::cleanup()
{
    f.cleanup();
}

// An option without its value must end the program with the code main sets as parseFailureCode,
// before it has written a log. A plain QProcess is enough here, as no running service is expected.
void tst_Service::rejectedCommandLine()
{
    QProcess process;
    process.setProcessEnvironment(f.environment());
    // The option -port takes a number, and nothing follows it.
    process.start(f.program(), {QStringLiteral("-port")});
    QVERIFY(process.waitForFinished(10000));
    // The exit code has a meaning only after a normal exit, so a crash has to be ruled out first.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    QVERIFY(!QFile::exists(f.firstLog()));
}

// Four faulty settings on two engines give eight rows. Each row holds the settings text, the error
// expected in the log and the monitor table, and the text of the notice.
void tst_Service::startErrors_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QByteArray>("special");
    QTest::addColumn<QByteArray>("error");
    // Kept apart from the error because the two differ for "both ports 0": the log has 32 bytes
    // there, while the notice also names the service and has 64. The test looks for that size, so
    // a change of wording or of the service name changes the expected number.
    QTest::addColumn<QByteArray>("notification");
    const QByteArray name = "Quv Zarn WS Service";
    for (const char *engine : {"sqlite", "postgresql"}) {
        // Starts a row with its engine column filled. The caller streams the other three columns
        // in the order in which they were added above.
        auto row = [&](const char *what) -> QTestData & { return QTest::addRow("%s, %s", engine, what) << QString::fromLatin1(engine); };
        const QByteArray noIni = "WebService ini is not defined in settings for service " + name + "!";
        const QByteArray noRow = "Ssl certificate not found in database for service " + name + "!";
        const QByteArray noCertificate = "Ssl certificate is not defined for service " + name + "!";
        // The null array matters: configure tests isNull and then writes no per-service settings,
        // whereas an empty but non-null array would still write the log level and the translations
        // path.
        row("no per-service settings") << QByteArray() << noIni << noIni;
        row("both ports 0") << QByteArray("wsHttpPort = 0\n") << QByteArray("Set listening ports in settings!")
                            << "Set listening ports in settings for service " + name + "!";
        // The id ends at the bar, and the text after it is a label. The row is looked up as
        // "nosuch", which the test never stores.
        row("certificate row missing") << QByteArray("wsHttpPort = 1\nsslCertificate = nosuch|text after\n") << noRow
                                       << noRow;
        row("https port without certificate") << QByteArray("wsHttpsPort = 1\n") << noCertificate << noCertificate;
    }
}

// A failed start has to show in three places: the log, the monitor table and the notice. The
// program must also end by itself, without a terminate from the test.
void tst_Service::startErrors()
{
    QFETCH(QByteArray, special);
    QFETCH(QByteArray, error);
    QFETCH(QByteArray, notification);
    QUV_TEST_DATABASE(db);
    f.configure(db, special);
    WSProgram program(f);
    QVERIFY(!program.start(f.environment()));
    // The log and the table are read after the end, when the program can add nothing more to them.
    QVERIFY(program.waitForEnd());
    QVERIFY2(program.log().contains(error), program.log().right(3000).constData());
    QVERIFY2(monitorError(db).contains(error), monitorError(db).constData());
    // The notice of the failed start carries its own text (only its size reaches the log).
    QVERIFY(program.log().contains("name=ServiceStartFailed details size=" + QByteArray::number(notification.size()) + " "));
    // No back end was started.
    QVERIFY(f.backendArguments().isEmpty());
}

// One run is checked from start to reload, and the steps build on each other: the pool of two back
// ends has to be up before its command line is read, and the count of two is the base for the
// reload check at the end.
void tst_Service::start()
{
    QUV_TEST_DATABASE(db);
    const int settingsPort = WSFixture::freePort();
    // The two ports must differ, or the check that nothing listens on the port from the settings
    // could not hold.
    const int port = WSFixture::freePortBesides(settingsPort);
    // The values come back further down: 25 as the serve count on the back end's command line, 2
    // as the number of back ends, and the host and port of wsServer in the diagnostics parameters.
    f.configure(db, "wsHttpPort = " + QByteArray::number(settingsPort) + "\nmaxServeCount = 25\ninitialPoolSize = 2\n"
                        "wsServer = https://ws.example.org:9443/x\n");
    WSProgram program(f);
    QVERIFY2(program.start(f.environment(), {QStringLiteral("-port"), QString::number(port)}),
             program.log().right(3000).constData());
    // The tables must exist as soon as the start is reported, since the test database begins
    // without a run of the service.
    for (const char *table : {"quv_cc_processes_monitor", "quv_cc_scripts_monitor", "quv_cc_script_exceptions",
                              "quv_cc_ws_monitor", "quv_cc_ws_requests"})
        QVERIFY2(db.checkConnection().tables().contains(QLatin1String(table)), table);
    // Back ends come up after the service itself, so their recorded command lines are waited for.
    QVERIFY(ServiceFixture::waitFor([&] { return f.backendArguments().size() >= 2; }, 20000));

    // The back end's command line.
    const QStringList args = f.backendArguments().first();
    QCOMPARE(args.value(0), QStringLiteral("-ini"));
    QVERIFY(args.value(1).endsWith(QLatin1String("/quvautomation.ini")));
    QCOMPARE(args.mid(2, 3), (QStringList{QStringLiteral("-scriptsoapskipssl"), QStringLiteral("-scriptsoapmaxservecount"),
                                          QStringLiteral("25")}));
    // The place of this option is searched for, and what follows is checked relative to it, so
    // options added before it do not break the test. indexOf gives -1 for a missing option, and 0
    // is already taken by -ini.
    const int serviceAt = args.indexOf(QStringLiteral("-serviceid"));
    QVERIFY(serviceAt > 0);
    QCOMPARE(args.value(serviceAt + 1), QStringLiteral("quvwsservice"));
    QCOMPARE(args.value(serviceAt + 2), QStringLiteral("-diagnosticsparameters"));
    const QVariantMap diagnostics =
        QJsonDocument::fromJson(QByteArray::fromBase64(args.value(serviceAt + 3).toLatin1())).toVariant().toMap();
    QCOMPARE(diagnostics, (QVariantMap{{QStringLiteral("hostName"), QStringLiteral("ws.example.org")},
                                       {QStringLiteral("port"), 9443},
                                       {QStringLiteral("ssl"), false}}));
    QCOMPARE(args.value(serviceAt + 4), QStringLiteral("-servescriptspawner"));
    // The file name after the prefix differs between back ends, so just the folder and the prefix
    // are compared.
    const int logAt = args.indexOf(QStringLiteral("-log"));
    QVERIFY(logAt > 0);
    QVERIFY2(args.value(logAt + 1).startsWith(f.wsDataDir() + QStringLiteral("/wslog/automation_ws_")),
             qPrintable(args.value(logAt + 1)));

    // The -port option wins over the settings.
    QHttpResponseHeader header;
    // The documentation page is answered by the front end itself. The request after it belongs to
    // no page and reaches the fake back end, which echoes method, path and body. The echo shows
    // the path whole, with "/svc" still in it, because the request header is forwarded as it came.
    QByteArray body;
    WSProgram::request(port, "GET /doc/ HTTP/1.1\r\nHost: h\r\n\r\n", &header, &body);
    QCOMPARE(header.statusCode(), 200);
    QVERIFY(body.contains("g_connectionId=\"doc\";"));
    WSProgram::request(port, "POST /svc/op HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx", &header, &body);
    QCOMPARE(header.statusCode(), 200);
    QCOMPARE(body, QByteArray("POST /svc/op x"));
    // A refused connection proves that the option replaces the port of the settings and does not
    // add a second listener.
    RawClient other;
    QVERIFY(!other.connectTo(quint16(settingsPort)));

    // The internal command: exact case only; every back end is replaced.
    const int internal = program.internalPort();
    QVERIFY(internal > 0);
    WSProgram::request(internal, WSProgram::command("reloadws"), &header, &body);
    QCOMPARE(header.statusCode(), 404);
    // Nothing signals that a reload did not happen, so the test gives a wrong one a moment to show
    // before it counts again.
    QTest::qWait(200);
    QCOMPARE(f.backendArguments().size(), 2);
    WSProgram::request(internal, WSProgram::command("ReloadWS"), &header, &body);
    QCOMPARE(header.statusCode(), 200);
    QVERIFY2(body.contains("ReloadWS"), body.constData());
    // The list holds every start so far, not the back ends alive now: two from the first pool and
    // two replacements make four.
    QVERIFY(ServiceFixture::waitFor([&] { return f.backendArguments().size() >= 4; }, 20000));

    program.terminate();
}

// A real TLS listener with a chain made now: leaf (with its key) in the store under the id that
// sslCertificate names, the intermediate as a qualified certificate, the root trusted by the client.
void tst_Service::https()
{
    // The database has to be there before the certificate store is opened on it, and both before
    // the service starts and looks up its certificate.
    QUV_TEST_DATABASE(db);
    QUV_OPEN_CERTIFICATE_STORE(store, db);
    const TestPki::Identity root = TestPki::makeCa(QStringLiteral("WS Root"));
    // The intermediate is first made as a CA of its own and then certified by the root. The leaf
    // is issued from the result, so that its chain leads to the root the client trusts.
    const TestPki::Identity intermediate = TestPki::crossCertify(TestPki::makeCa(QStringLiteral("WS Intermediate")), root);
    const TestPki::Identity leaf = TestPki::issue(intermediate, QStringLiteral("localhost"), 5);
    QVERIFY(addStoreRow(store, QStringLiteral("server-1"), 1, leaf.pem()));
    QVERIFY(addStoreRow(store, QStringLiteral("intermediate-1"), 5, intermediate.certPem));
    const int port = WSFixture::freePort();
    // No HTTP port is set, so the service has to start with the HTTPS port alone. The id in the
    // store is "server-1", without the label after the bar.
    f.configure(db, "wsHttpsPort = " + QByteArray::number(port) + "\nsslCertificate = server-1|Server certificate\n");
    WSProgram program(f);
    QVERIFY2(program.start(f.environment()), program.log().right(3000).constData());

    RawClient client(new QSslSocket);
    // The client is given the root alone. It can verify the leaf only if the server sends the
    // intermediate along.
    QVERIFY(client.connectTls(quint16(port), QSslCertificate::fromData(root.certPem)));
    const QList<QSslCertificate> chain = qobject_cast<QSslSocket *>(client.socket)->peerCertificateChain();
    // Two certificates are expected from the server, the leaf at 0 and the intermediate at 1. The
    // root is not among them.
    QCOMPARE(chain.size(), 2);
    QCOMPARE(chain.at(1).subjectInfo(QSslCertificate::CommonName), QStringList{QStringLiteral("WS Intermediate")});
    client.send("GET /doc/ HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QVERIFY(client.waitResponses(1, 10000));
    QCOMPARE(client.headers.first().statusCode(), 200);
    // This test does not wait for back ends, so an empty list is accepted. If one has started
    // already, it must have been given the diagnostics parameters.
    QVERIFY(f.backendArguments().isEmpty() || f.backendArguments().first().join(' ').contains("-diagnosticsparameters"));
    program.terminate();
}

// Here the row exists but cannot be used, so the error is another one than for the missing row in
// startErrors.
void tst_Service::refusedCertificate()
{
    QUV_TEST_DATABASE(db);
    QUV_OPEN_CERTIFICATE_STORE(store, db);
    // A certificate without its key cannot be a server's identity.
    const TestPki::Identity root = TestPki::makeCa(QStringLiteral("WS Root"));
    // certPem is the certificate alone, where the https test stores leaf.pem() with the key in it.
    QVERIFY(addStoreRow(store, QStringLiteral("nokey"), 1, root.certPem));
    // The id may also stand without a bar and a label.
    f.configure(db, "wsHttpsPort = " + QByteArray::number(WSFixture::freePort()) + "\nsslCertificate = nokey\n");
    WSProgram program(f);
    QVERIFY(!program.start(f.environment()));
    QVERIFY(program.waitForEnd());
    const QByteArray error = "Failed to load ssl certificate for service Quv Zarn WS Service!";
    QVERIFY2(program.log().contains(error), program.log().right(3000).constData());
    QVERIFY(monitorError(db).contains(error));
}

// A back end tells the service through its exit code why it cannot go on, and each code has its
// own message. Each of the two codes is tried on one engine.
void tst_Service::poolStop_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<QByteArray>("message");
    // The message is cut where the expected text ends. The test uses contains, so whatever the
    // service writes after it does not matter.
    QTest::newRow("sqlite, login failed") << "sqlite" << QByteArray("101")
                                          << QByteArray("Service 'Quv Zarn WS Service' stopped because login failed! Please check application log ");
    QTest::newRow("postgresql, no scripts") << "postgresql" << QByteArray("100")
                                            << QByteArray("Service 'Quv Zarn WS Service' stopped because there isn't any ws scripts to run!");
}

// The service starts with good settings and must then stop by itself, because its back end ends
// with a code that makes another try pointless.
void tst_Service::poolStop()
{
    QFETCH(QByteArray, code);
    QFETCH(QByteArray, message);
    QUV_TEST_DATABASE(db);
    // With a pool of one, a single back end brings the service to its stop.
    f.configure(db, "wsHttpPort = " + QByteArray::number(WSFixture::freePort()) + "\ninitialPoolSize = 1\n");
    WSProgram program(f);
    // The JSON array is added to the fake back end's arguments, for example ["-exit","101"]. The
    // result of start is left unchecked, since the back end may end the service before or after
    // the start counts as done.
    program.start(f.environment("[\"-exit\",\"" + code + "\"]"));
    QVERIFY(program.waitForEnd(20000));
    QVERIFY2(program.log().contains(message), program.log().right(3000).constData());
    QVERIFY2(monitorError(db).contains(message), monitorError(db).constData());
}

// A real browser loads the pages from the running program: their own scripts only run when the
// pages, scripts and translations arrive with types and encoding a browser takes.
void tst_Service::browserRunsThePageScript_data()
{
    // The path is what the browser opens, and the expected texts are looked for in the page after
    // its scripts have run. Text that is written by a script therefore proves that the script ran.
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArrayList>("expected");
    QTest::newRow("documentation page") << QByteArray("/doc/")
                                        << QByteArrayList{"data-connection=\"doc\"", "<span id=\"connection\">doc</span>"};
    // A description whose title carries markup: it must arrive as text.
    const QByteArray description = R"({"openapi":"3.0.0","info":{"title":"T<b>x</b>","version":"1"},)"
                                   R"("paths":{"/documents":{"get":{"operationId":"queryDocuments"},)"
                                   R"("post":{"operationId":"insertDocument"}}}})";
    // The description is encoded twice, once to be valid inside the data URL and once more so that
    // this URL is a single value of the query. A brace becomes %7B and then %257B. The expected
    // title is escaped because the browser writes text that way when it dumps the page; markup
    // taken as HTML would show up as a real b element.
    QTest::newRow("API browser") << QByteArray("/swagger-ui/index.html?url=")
                                        + QUrl::toPercentEncoding(QByteArray("data:application/json,") + QUrl::toPercentEncoding(description))
                                 << QByteArrayList{"data-loaded=\"true\"", "data-operation-id=\"queryDocuments\"",
                                                   "data-operation-id=\"insertDocument\"", "T&lt;b&gt;x&lt;/b&gt; 1"};
}

void tst_Service::browserRunsThePageScript()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArrayList, expected);
    // Looked up before anything is set up, so a machine without the browser skips the test at
    // once.
    const QString browser = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (browser.isEmpty())
        QSKIP("chromium is not installed (scripts/install-deps.sh installs it)");
    // The rows have no engine column, so the database is opened directly. The pages do not depend
    // on the engine.
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY2(db.isReady(), qPrintable(db.error()));
    const int port = WSFixture::freePort();
    f.configure(db, "wsHttpPort = " + QByteArray::number(port) + "\n");
    WSProgram program(f);
    QVERIFY2(program.start(f.environment()), program.log().right(3000).constData());

    // Declared before the process, so it is destroyed after it: the browser is gone before its
    // profile folder is removed.
    QTemporaryDir profile;
    QProcess chromium;
    // Root may run it only without its sandbox; a container's small /dev/shm would make it crash.
    // The virtual time budget lets the page's own requests end before the page is written out.
    chromium.start(browser, {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                             QStringLiteral("--disable-dev-shm-usage"), QStringLiteral("--user-data-dir=") + profile.path(),
                             QStringLiteral("--virtual-time-budget=5000"), QStringLiteral("--dump-dom"),
                             QStringLiteral("http://127.0.0.1:%1").arg(port) + QString::fromLatin1(path)});
    QVERIFY(chromium.waitForStarted(10000));
    // A browser that hangs is killed and then waited for, as QFAIL returns from the function and
    // the process object would be destroyed while its process still runs.
    if (!chromium.waitForFinished(60000)) {
        chromium.kill();
        chromium.waitForFinished(5000);
        QFAIL("the browser did not finish within 60 s");
    }
    const QByteArray dom = chromium.readAllStandardOutput();
    // On a failure the message carries the start of the page and the end of the browser's error
    // output.
    for (const QByteArray &text : expected)
        QVERIFY2(dom.contains(text), (text + " missing in: " + dom.left(3000) + chromium.readAllStandardError().right(1000)).constData());
    program.terminate();
}

// A start drops what an earlier run of this service left in its monitor tables and runs the
// clean-up rules it registers: old request rows and back-end logs of this service only.
void tst_Service::startClearsAndCleansUp()
{
    QUV_TEST_DATABASE(db);
    f.configure(db, "wsHttpPort = " + QByteArray::number(WSFixture::freePort()) + "\n");
    {
        // The first run creates the tables and the log folder that the test then fills. It is
        // ended in a block of its own, so that it cannot touch the rows added afterwards.
        WSProgram first(f);
        QVERIFY2(first.start(f.environment()), first.log().right(3000).constData());
        first.terminate();
    }
    QSqlDatabase c = db.checkConnection();
    const QDateTime now = QDateTime::currentDateTime();
    // An invalid time leaves the column out of the row, as the script monitor rows below need it.
    auto addRow = [&](const char *table, const char *id, const char *service, const QDateTime &time) {
        QVariantMap values{{QStringLiteral("id"), QString::fromLatin1(id)}, {QStringLiteral("service"), QString::fromLatin1(service)}};
        if (time.isValid())
            values.insert(QStringLiteral("time"), time);
        return DatabaseEntry::addEntry(c, QString::fromLatin1(table), values);
    };
    // Each row differs from the one to be deleted in one respect: "new-mine" in its age and
    // "old-theirs" in its service. A rule that ignores either condition deletes one row too many.
    QVERIFY(addRow("quv_cc_ws_requests", "old-mine", "quvwsservice", now.addDays(-30)));
    QVERIFY(addRow("quv_cc_ws_requests", "new-mine", "quvwsservice", now));
    QVERIFY(addRow("quv_cc_ws_requests", "old-theirs", "other", now.addDays(-30)));
    // These rows carry no time. The row of this service has to go at the start whatever its age,
    // the other service's row has to stay.
    QVERIFY(addRow("quv_cc_scripts_monitor", "s-mine", "quvwsservice", QDateTime()));
    QVERIFY(addRow("quv_cc_scripts_monitor", "s-theirs", "other", QDateTime()));
    const QString logs = f.wsDataDir() + QStringLiteral("/wslog/");
    // Of the three files just old.log is both old and named as a log. new.log tests the age and
    // old.txt the name pattern.
    for (const char *name : {"old.log", "new.log", "old.txt"}) {
        QFile file(logs + QLatin1String(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The flush has to come before the file time is set. Otherwise the byte would be written
        // when the file is closed and would make the file new again.
        QVERIFY(file.write("x") == 1 && file.flush());
        if (QByteArray(name).startsWith("old"))
            QVERIFY(file.setFileTime(now.addDays(-30), QFileDevice::FileModificationTime));
    }

    WSProgram second(f);
    QVERIFY2(second.start(f.environment()), second.log().right(30000).constData());
    // The clean-up may run after the start is reported, so its visible effect is waited for before
    // the files and rows that must remain are checked.
    QVERIFY2(ServiceFixture::waitFor([&] { return !QFile::exists(logs + QStringLiteral("old.log")); }, 10000),
             second.log().right(3000).constData());
    QVERIFY(QFile::exists(logs + QStringLiteral("new.log")));
    QVERIFY(QFile::exists(logs + QStringLiteral("old.txt")));
    // Sorted by id, so the comparison does not depend on the order in which the database returns
    // rows.
    auto ids = [&](const char *table) {
        QStringList result;
        for (const QVariantMap &row : ServiceFixture::rows(c, QStringLiteral("select id from %1 order by id").arg(QLatin1String(table))))
            result << row.value(QStringLiteral("id")).toString();
        return result;
    };
    QCOMPARE(ids("quv_cc_ws_requests"), (QStringList{QStringLiteral("new-mine"), QStringLiteral("old-theirs")}));
    QCOMPARE(ids("quv_cc_scripts_monitor"), QStringList{QStringLiteral("s-theirs")});
    second.terminate();
}

// As scripts/run.sh starts it: the settings of run/settings named by -home, the data folder from
// the system settings found through XDG_CONFIG_DIRS, automationPath naming the back-end program.
void tst_Service::likeRunScript()
{
    // The run folder lies inside the fixture's folder and goes away with it.
    const QString run = f.dir() + QStringLiteral("/run");
    const int port = WSFixture::freePort();
    QProcessEnvironment env = f.environment();
    // The environment is passed by pointer and may be changed here, so the program has to be
    // started with env after this call. The first text is for the service's own settings, the
    // second for the system settings.
    const QStringList arguments = f.writeRunFolder(run, QStringLiteral("quvwsservice"),
                                                   "logLevel = Debug\nwsHttpPort = " + QByteArray::number(port) + "\n", &env,
                                                   "automationPath = " + QFile::encodeName(f.programDir()) + "/quvautomation4\n");
    QVERIFY(!arguments.isEmpty());
    WSProgram program(f);
    QVERIFY2(program.startWith(env, arguments), program.log().right(3000).constData());
    QHttpResponseHeader header;
    QByteArray body;
    WSProgram::request(port, "GET /doc/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &header, &body);
    QCOMPARE(header.statusCode(), 200);
    // A recorded command line shows that automationPath led to the fake back end.
    QVERIFY(ServiceFixture::waitFor([&] { return !f.backendArguments().isEmpty(); }, 20000));
    // The value after -ini must lie in the run folder, which shows that the back end uses the same
    // settings folder as the service.
    QVERIFY(f.backendArguments().first().value(1).startsWith(run + QStringLiteral("/settings/")));
    // As Ctrl-C ends run.sh's foreground run.
    QVERIFY(program.terminate() != -2);
}

// Runs the tests on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_Service)
#include "tst_service.moc"
