// The automation program run as its parent runs it: a child process with no display, its
// settings file on a real database of each engine, and what it leaves behind (exit code,
// standard output, log, report files, rows, the exit report on a local socket).
#include "automationfixture.h"
#include "systemfolders.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Run
{
    int exitCode = -1;
    qint64 pid = 0;
    QByteArray out;
    QByteArray err;
    QByteArray log;
};

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Files of the folder whose names match, as full paths.
QStringList filesIn(const QString &folder, const QString &pattern)
{
    QStringList paths;
    const QDir dir(folder);
    for (const QString &name : dir.entryList({pattern}, QDir::Files, QDir::Name))
        paths << dir.filePath(name);
    return paths;
}

} // namespace

class tst_Program : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void version_data();
    void version();
    void settingsRefused_data();
    void settingsRefused();
    void homeFolder_data();
    void homeFolder();
    void noMode_data();
    void noMode();
    void reportRule();
    void folders();
    void logFile_data();
    void logFile();
    void credentials_data();
    void credentials();
    void monitorRow_data();
    void monitorRow();
    void modeChoice_data();
    void modeChoice();
    void exitReport_data();
    void exitReport();
    void exitReportForeignSocket();
    void noDisplay();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    QString ini() const { return path(QStringLiteral("quvautomation.ini")); }
    QString logPath() const { return path(QStringLiteral("run.log")); }
    QString sqliteUrl() const { return QStringLiteral("sqlite://") + path(QStringLiteral("main.db")); }
    void writeIni(const QString &url, const QByteArray &extra = QByteArray())
    {
        QVERIFY(AutomationTest::writeFile(ini(), AutomationTest::settingsText(url, extra)));
    }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), m_dir->path());
        env.remove(QStringLiteral("QUV_LOGIN"));
        env.remove(QStringLiteral("QUV_DIAGNOSTICS_PARAMETERS"));
        return env;
    }
    // Runs the program to its end; the log is the -log file when the arguments name none.
    Run run(QStringList arguments, const QProcessEnvironment &env, bool withLog = true);
    Run run(const QStringList &arguments) { return run(arguments, environment()); }
    // Starts the program with a FIFO as its settings file, so that it waits in its start-up
    // until releaseSettings writes the file.
    bool startHeld(QProcess *process, const QStringList &arguments);
    bool releaseSettings();

    QScopedPointer<QTemporaryDir> m_dir;
};

Run tst_Program::run(QStringList arguments, const QProcessEnvironment &env, bool withLog)
{
    if (withLog && !arguments.contains(QStringLiteral("-log")))
        arguments << QStringLiteral("-log") << logPath();
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(m_dir->path());
    process.start(QStringLiteral(QUV_AUTOMATION_PROGRAM), arguments);
    Run result;
    if (!process.waitForStarted(10000))
        return result;
    // Modes that read the console get its end at once.
    process.closeWriteChannel();
    result.pid = process.processId();
    process.waitForFinished(60000);
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    result.log = readAll(logPath());
    return result;
}

bool tst_Program::startHeld(QProcess *process, const QStringList &arguments)
{
    if (::mkfifo(QFile::encodeName(ini()).constData(), 0600) != 0)
        return false;
    process->setProcessEnvironment(environment());
    process->start(QStringLiteral(QUV_AUTOMATION_PROGRAM), arguments + QStringList{"-ini", ini(), "-log", logPath()});
    return process->waitForStarted(10000);
}

bool tst_Program::releaseSettings()
{
    QFile fifo(ini());
    if (!fifo.open(QIODevice::WriteOnly))
        return false;
    const QByteArray text = AutomationTest::settingsText(sqliteUrl());
    return fifo.write(text) == text.size();
}

void tst_Program::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void tst_Program::version_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("alone") << QStringList{"-version"};
    QTest::newRow("with settings that cannot load")
        << QStringList{"-version", "-ini", "/nonexistent/q.ini", "-home", "x", "-sendreceive"};
}

void tst_Program::version()
{
    QFETCH(QStringList, arguments);
    const Run r = run(arguments, environment(), false);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.err, QByteArray("Version: 2.0\n"));
    QCOMPARE(r.out, QByteArray());
}

void tst_Program::settingsRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("home and ini") << QStringList{"-home", "a", "-ini", "b"}
                                  << QStringList{"Home dir and ini file can't be specified together"};
    QTest::newRow("missing file") << QStringList{"-ini", "/nonexistent/q.ini"}
                                  << QStringList{"Could not open ini file /nonexistent/q.ini",
                                                 "Failed to load ini settings, file=/nonexistent/q.ini"};
}

void tst_Program::settingsRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, lines);
    const Run r = run(arguments, environment(), false);
    QCOMPARE(r.exitCode, 255);
    QCOMPARE(QString::fromLocal8Bit(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts), lines);
}

void tst_Program::homeFolder_data()
{
    QTest::addColumn<QString>("home");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::newRow("present") << "site" << 0 << QByteArray("Program finished.");
    QTest::newRow("missing") << "absent" << 255 << QByteArray("Failed to load ini settings, home=absent\n");
}

void tst_Program::homeFolder()
{
    QFETCH(QString, home);
    QString error;
    if (!QuvTest::resetPrivateSystemFolders(&error))
        QFAIL(qPrintable(error));
    QVERIFY(QDir().mkpath(QStringLiteral("/etc/quvzarn/site")));
    QVERIFY(AutomationTest::writeFile(QStringLiteral("/etc/quvzarn/site/quvautomation.ini"),
                                      AutomationTest::settingsText(sqliteUrl())));
    const Run r = run({QStringLiteral("-home"), home});
    QTEST(r.exitCode, "exitCode");
    QFETCH(QByteArray, out);
    QVERIFY2(r.out.contains(out), r.out.constData());
}

void tst_Program::noMode_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QStringList>("arguments");
    for (const char *engine : {"sqlite", "postgresql"}) {
        QTest::newRow(QByteArray(engine).append(" plain").constData()) << engine << QStringList();
        QTest::newRow(QByteArray(engine).append(" options without effect").constData())
            << engine << QStringList{"-convert", "-updateexchangedb", "-timestamp"};
    }
}

void tst_Program::noMode()
{
    QUV_TEST_DATABASE(db);
    QFETCH(QStringList, arguments);
    const QString reports = path(QStringLiteral("reports"));
    writeIni(db.url(), "keepReportsNum = 2\nlogLevel = Debug\n");
    const Run r = run(arguments + QStringList{"-ini", ini(), "-report", reports});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains("Program finished."), r.out.constData());
    QVERIFY(r.log.contains("AutomationApplication::init(): dbConnect  true"));
    QVERIFY(r.log.contains("main(): mode none"));
    const QStringList files = filesIn(reports, QStringLiteral("report_*.txt"));
    QCOMPARE(files.size(), 1);
    QVERIFY(readAll(files.first()).contains("Program finished."));
}

// A warning from the start-up (here: the database of the settings does not open) makes the
// run end with 1; -showreport copies the report into the log.
void tst_Program::reportRule()
{
    const QString reports = path(QStringLiteral("reports"));
    writeIni(AutomationTest::closedPortUrl());
    const Run r = run({"-ini", ini(), "-report", reports, "-showreport"});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.out.contains("Warning: Database connection Main failed"), r.out.constData());
    QVERIFY(r.out.contains("Debug log written to file '" + QFile::encodeName(logPath()) + "'."));
    QVERIFY(r.out.contains("Program finished."));
    QVERIFY2(r.log.contains("main(): report\n\tWarning: Database connection Main failed"), r.log.constData());
}

void tst_Program::folders()
{
    writeIni(sqliteUrl(), "indir = in\noutdir = " + QFile::encodeName(path("out/deep")) + "\ntempdir = tmp\n"
             "errordir = err\nreportdir = rep\nlogFile = logs/x.log\n");
    const Run r = run({"-ini", ini()});
    QCOMPARE(r.exitCode, 0);
    for (const char *folder : {"in", "out/deep", "tmp", "err", "rep", "logs"})
        QVERIFY2(QFileInfo(path(QLatin1String(folder))).isDir(), folder);
    QCOMPARE(filesIn(path("rep"), "report_*.txt").size(), 1);
}

void tst_Program::logFile_data()
{
    QTest::addColumn<QString>("logOption");
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QString>("expected");     // file name, "<pid>" for the process id
    QTest::addColumn<bool>("debugLines");
    QTest::newRow("pid") << "a_$PID.log" << QByteArray() << "a_<pid>.log" << false;
    QTest::newRow("timestamp kept") << "$TIMESTAMP.log" << QByteArray() << "$TIMESTAMP.log" << false;
    QTest::newRow("Debug") << "d.log" << QByteArray("logLevel = Debug\n") << "d.log" << true;
    QTest::newRow("debug in lower case") << "d.log" << QByteArray("logLevel = debug\n") << "d.log" << false;
    QTest::newRow("missing log folder") << QString() << QByteArray("logFolder = /nonexistent/logs\nlogLevel = Debug\n")
                                        << "quvzarn-0/quvautomation_*_root.log" << true;
}

void tst_Program::logFile()
{
    QFETCH(QString, logOption);
    QFETCH(QByteArray, settings);
    QFETCH(QString, expected);
    QFETCH(bool, debugLines);
    writeIni(sqliteUrl(), settings);
    QStringList arguments{"-ini", ini()};
    if (!logOption.isEmpty())
        arguments << "-log" << path(logOption);
    const Run r = run(arguments, environment(), false);
    QCOMPARE(r.exitCode, 0);
    expected.replace(QLatin1String("<pid>"), QString::number(r.pid));
    const QFileInfo pattern(path(expected));
    const QStringList found = filesIn(pattern.absolutePath(), pattern.fileName());
    QCOMPARE(found.size(), 1);
    const QByteArray log = readAll(found.first());
    QCOMPARE(log.contains(" D ["), debugLines);
}

void tst_Program::credentials_data()
{
    QTest::addColumn<bool>("fromEnvironment");
    QTest::newRow("command line") << false;
    QTest::newRow("environment") << true;
}

// The password never reaches the log or the report; the connection after the last "@" is the
// one opened.
void tst_Program::credentials()
{
    QFETCH(bool, fromEnvironment);
    const QString reports = path(QStringLiteral("reports"));
    writeIni(sqliteUrl(), "logLevel = Debug\n");
    const QString login = QStringLiteral("alice:S3cr@t:pw@Main");
    QProcessEnvironment env = environment();
    QStringList arguments{"-ini", ini(), "-report", reports};
    if (fromEnvironment)
        env.insert(QStringLiteral("QUV_LOGIN"), login);
    else
        arguments << "-login" << login;
    const Run r = run(arguments, env);
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.log.contains("main(): qsConnection Main\n"), r.log.constData());
    QVERIFY(r.log.contains("AutomationApplication::init(): dbConnect Main true"));
    const QStringList files = filesIn(reports, QStringLiteral("report_*.txt"));
    QCOMPARE(files.size(), 1);
    for (const QByteArray &text : {r.log, readAll(files.first()), r.out}) {
        QVERIFY(!text.contains("S3cr"));
        QVERIFY(!text.contains("t:pw"));
    }
}

void tst_Program::monitorRow_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("diagnostics");   // "own": a second database; "broken": one that does not open
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("arguments");
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QString e = QString::fromLatin1(engine);
        QTest::newRow(qPrintable(e + " own database, exchange")) << e << "own" << "Exchange Server - edi"
                                                     << QStringList{"-exchangeserver", "w1", "-exchangeprotocol", "edi"};
        QTest::newRow(qPrintable(e + " session database")) << e << "none" << "" << QStringList();
        QTest::newRow(qPrintable(e + " broken diagnostics")) << e << "broken" << "Exchange" << QStringList{"-serveexchange"};
    }
}

// The diagnostics database takes the process-monitor row for the run: written after the
// start-up (a trigger of the fixture keeps a copy of what was inserted) and gone at the end.
void tst_Program::monitorRow()
{
    QUV_TEST_DATABASE(db);
    QFETCH(QString, diagnostics);
    QFETCH(QString, name);
    QFETCH(QStringList, arguments);
    QScopedPointer<QuvTest::DbFixture> second;
    QString statsUrl = db.url();
    if (diagnostics == QLatin1String("own")) {
        second.reset(new QuvTest::DbFixture(engine));
        QVERIFY2(second->isReady(), qPrintable(second->error()));
        statsUrl = second->url();
    }
    QSqlDatabase stats = second ? second->checkConnection() : db.checkConnection();
    QString error;
    QVERIFY2(AutomationTest::createTables(stats, engine, {"quv_cc_processes_monitor", "quv_cc_scripts_monitor"}, &error),
             qPrintable(error));
    const QString columns = QStringLiteral("id, service, name, program, pid, log, mem_ratio, mem_used, connectionid");
    QVERIFY(AutomationTest::exec(stats, "create table seen_rows (id varchar(255), service varchar(255), name varchar(255),"
                                        " program varchar(255), pid integer, log varchar(255), mem_ratio float,"
                                        " mem_used integer, connectionid varchar(255))"));
    if (engine == QLatin1String("sqlite")) {
        QVERIFY(AutomationTest::exec(stats, "create trigger keep_row after insert on quv_cc_processes_monitor begin"
                                            " insert into seen_rows select " + columns + " from quv_cc_processes_monitor"
                                            " where id = new.id; end"));
    } else {
        QVERIFY(AutomationTest::exec(stats, "create function keep_row() returns trigger language plpgsql as $$ begin"
                                            " insert into seen_rows values (new.id, new.service, new.name, new.program,"
                                            " new.pid, new.log, new.mem_ratio, new.mem_used, new.connectionid);"
                                            " return new; end $$"));
        QVERIFY(AutomationTest::exec(stats, "create trigger keep_row after insert on quv_cc_processes_monitor"
                                            " for each row execute function keep_row()"));
    }
    writeIni(db.url(), "logLevel = Debug\n");
    QString diagnosticsUrl = statsUrl;
    if (diagnostics == QLatin1String("broken"))
        diagnosticsUrl = AutomationTest::closedPortUrl();
    QStringList all = arguments + QStringList{"-ini", ini(), "-serviceid", "quvexchangeservice", "-connection", "Main"};
    if (diagnostics != QLatin1String("none")) {
        const QByteArray json = QJsonDocument::fromVariant(QVariantMap{{"connection", diagnosticsUrl}}).toJson();
        all << "-diagnosticsparameters" << QString::fromLatin1(json.toBase64());
    }
    const Run r = run(all);
    // The exchange modes end with 100: no plug-in of the empty database serves.
    QVERIFY2(r.exitCode == (arguments.isEmpty() ? 0 : 100), r.out.constData());

    QSqlQuery q(stats);
    QVERIFY(q.exec("select " + columns + " from seen_rows"));
    QVERIFY2(q.next(), r.log.right(3000).constData());
    QVERIFY(q.value(0).toString().endsWith(QLatin1Char('_') + QString::number(r.pid)));
    QCOMPARE(q.value(0).toString().size(), 17 + 1 + QString::number(r.pid).size());
    QCOMPARE(q.value(1).toString(), QStringLiteral("quvexchangeservice"));
    QCOMPARE(q.value(2).toString(), name);
    QCOMPARE(q.value(2).isNull(), name.isEmpty());
    QCOMPARE(q.value(3).toString(), QFileInfo(QStringLiteral(QUV_AUTOMATION_PROGRAM)).canonicalFilePath());
    QCOMPARE(q.value(4).toLongLong(), r.pid);
    QCOMPARE(q.value(5).toString(), logPath());
    QVERIFY(q.value(6).toDouble() > 0 && q.value(6).toDouble() <= 1);
    QVERIFY(q.value(7).toLongLong() > 0);
    QCOMPARE(q.value(8).toString(), QStringLiteral("Main"));
    QVERIFY(!q.next());
    QVERIFY(q.exec("select count(*) from quv_cc_processes_monitor"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 0);
    if (diagnostics == QLatin1String("broken"))
        QVERIFY(r.log.contains("main(): dbStats connected=false postgresql://quv:*****@127.0.0.1:1/nothing"));
    else if (diagnostics == QLatin1String("own"))
        QVERIFY(r.log.contains("main(): dbStats connected=true"));
    QVERIFY(!r.log.contains("quv:pw@"));
    const QString password = QUrl(statsUrl).password();
    // As a word of its own: the fixture's database names begin with the same letters.
    if (!password.isEmpty())
        QVERIFY(!QString::fromUtf8(r.log).contains(QRegularExpression(
            QStringLiteral("(?<![A-Za-z0-9_])") + QRegularExpression::escape(password) + QStringLiteral("(?![A-Za-z0-9_])"))));
}

void tst_Program::modeChoice_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("mode");   // the option named in the report; empty for no mode
    auto row = [](const char *tag, const char *line, const char *mode) {
        QTest::newRow(tag) << QString::fromLatin1(line).split(QLatin1Char(' '), Qt::SkipEmptyParts)
                           << QString::fromLatin1(mode);
    };
    row("1", "-testconnection -installhttpscert c -sendreceive", "testconnection");
    row("2", "-installhttpscert c -proxypassword show -backup b", "installhttpscert");
    row("3", "-proxypassword show -backup b", "proxypassword");
    row("4", "-backup b.dsb -autobackup -restore r", "backup");
    row("5", "-autobackup -restore r", "autobackup");
    row("6", "-restore r.dsb -notifications", "restore");
    row("7", "-notifications -externarchive", "notifications");
    row("8", "-externarchive -updatesearchindex", "externarchive");
    row("9", "-updatesearchindex -recreatesearchindex", "updatesearchindex");
    row("10", "-recreatesearchindex -updatetablecontextual 3", "recreatesearchindex");
    row("11 without number", "-updatetablecontextual -renewsupportingdata 5", "updatetablecontextual");
    row("11 zero", "-updatetablecontextual 0 -renewsupportingdata 5", "renewsupportingdata");
    row("12", "-renewsupportingdata 5 -updatesignaturedata", "renewsupportingdata");
    row("13", "-updatesignaturedata -checkcertvalidity", "updatesignaturedata");
    row("14", "-checkcertvalidity -serveexchange", "checkcertvalidity");
    row("15 switch", "-serveexchange -servescript", "serveexchange");
    row("15 spawner", "-serveexchangespawner x -servescript", "serveexchangespawner");
    row("15 server", "-exchangeserver w -servescript", "exchangeserver");
    row("16 switch", "-servescript -servescriptsoap", "servescript");
    row("16 wait", "-servescriptwait s -servescriptsoap", "servescriptwait");
    row("16 spawner", "-servescriptspawner s -servescriptsoap", "servescriptspawner");
    row("16 event", "-servescriptdbevent s -servescriptsoap", "servescriptdbevent");
    row("17", "-servescriptsoap -quvjobhost", "servescriptsoap");
    row("18 before 19 to 21", "-sendenvelope e -sendreceive -ruleaction -quvjobhost", "quvjobhost");
    row("19", "-sendenvelope e -sendreceive -ruleaction", "sendenvelope");
    row("20", "-sendreceive -ruleaction", "sendreceive");
    row("20 move", "-moveArchive {} -ruleaction", "moveArchive");
    row("21", "-ruleaction", "ruleaction");
    row("22", "-convert -updateexchangedb -timestamp -sendreceiveparallel", "");
}

// The options choose one mode, in the order of the table.
void tst_Program::modeChoice()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, mode);
    writeIni(sqliteUrl(), "logLevel = Debug\n");
    const Run r = run(arguments + QStringList{"-ini", ini()});
    static const QRegularExpression chosen(QStringLiteral("main\\(\\): mode (\\w+)"));
    QCOMPARE(chosen.match(QString::fromUtf8(r.log)).captured(1), mode.isEmpty() ? QStringLiteral("none") : mode);
    // Every mode has its body now, tested with it; without one the run is the plain start-up.
    if (!mode.isEmpty())
        return;
    QCOMPARE(r.exitCode, 0);
    QVERIFY(!r.log.contains("is not available in this build"));
    QVERIFY(r.out.contains("Program finished."));
}

void tst_Program::exitReport_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<bool>("listener");
    QTest::newRow("spawner") << "-servescriptspawner" << true;
    QTest::newRow("database event") << "-servescriptdbevent" << true;
    QTest::newRow("no listener") << "-servescriptspawner" << false;
}

// The settings file is a FIFO, so the child waits in its start-up until the listener of its
// process id is ready.
void tst_Program::exitReport()
{
    QFETCH(QString, option);
    QFETCH(bool, listener);
    QProcess process;
    QVERIFY(startHeld(&process, {option, "x"}));
    QLocalServer server;
    if (listener)
        QVERIFY(server.listen(path(QStringLiteral("quvapp-%1").arg(process.processId()))));
    QVERIFY(releaseSettings());
    QElapsedTimer clock;
    clock.start();
    QByteArray received;
    if (listener) {
        QVERIFY(server.waitForNewConnection(20000));
        QLocalSocket *socket = server.nextPendingConnection();
        QVERIFY(QTest::qWaitFor([&] {
            socket->waitForReadyRead(100);
            received += socket->readAll();
            return socket->state() != QLocalSocket::ConnectedState;
        }, 20000));
        received += socket->readAll();
    }
    QVERIFY(process.waitForFinished(20000));
    // "x" is no channel: the server does not start.
    QCOMPARE(process.exitCode(), 100);
    if (listener)
        QCOMPARE(received, QByteArray("100"));
    else
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
}

// A socket of that name that another user made gets nothing.
void tst_Program::exitReportForeignSocket()
{
    QProcess process;
    QVERIFY(startHeld(&process, {"-servescriptspawner", "x"}));
    QLocalServer server;
    const QString name = path(QStringLiteral("quvapp-%1").arg(process.processId()));
    QVERIFY(server.listen(name));
    QVERIFY(::chown(QFile::encodeName(name).constData(), 65534, 65534) == 0);
    QVERIFY(releaseSettings());
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitCode(), 100);
    QVERIFY(!server.hasPendingConnections());
    QVERIFY(readAll(logPath()).contains("main(): exit report not sent: " + QFile::encodeName(name)));
}

// No display and no platform named: the program still starts.
void tst_Program::noDisplay()
{
    writeIni(sqliteUrl());
    QProcessEnvironment env = environment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    const Run r = run({"-ini", ini()}, env);
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.out.contains("Program finished."));
}

QTEST_GUILESS_MAIN(tst_Program)
#include "tst_program.moc"
