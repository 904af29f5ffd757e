// The send and receive mode of the automation program run as the scheduler runs it: a child
// process on a database of each engine, framed by the commands of its settings file, which a
// small script records in a trace file so that the order and the arguments show.
#include "automationfixture.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using Run = AutomationTest::ProgramRun;

// A missing file and an empty one both give an empty array. The trace file appears with the first
// command that runs, so an empty trace means that none did.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Each test writes a settings file into a fresh temporary directory, runs the program there once
// or twice and then judges it from outside: by its output, its log, its exit code and the trace
// the commands left. The login tables and the settings must be in place before run(), as the child
// reads both. notConnected() is the exception and needs no tables, because its database cannot be
// reached.
class tst_SendReceiveMode : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void commands_data();
    void commands();
    void notConnected();
    void task_data();
    void task();
    void moveArchive_data() { QuvTest::addEngineRows(); }
    void moveArchive();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    QString step() const { return path(QStringLiteral("step.sh")); }
    QString trace() const { return QString::fromUtf8(readAll(path(QStringLiteral("trace")))); }
    // Tables of the system user's login, as the layer defines them.
    bool prepare(QuvTest::DbFixture &fixture);
    void writeIni(const QString &url, const QStringList &pre, const QStringList &post);
    Run run(const QStringList &arguments);

    // Replaced before every row. The old directory is deleted with its trace and settings, so no
    // row sees the commands of the one before.
    QScopedPointer<QTemporaryDir> m_dir;
};

void tst_SendReceiveMode::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    // Each command writes its first argument to the trace and ends with its second.
    QVERIFY(AutomationTest::writeFile(step(), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/trace\"\nexit \"$2\"\n"));
    // The program starts the script by its path and without a shell, so the file needs the execute
    // permission; sh must also be able to read it.
    QVERIFY(QFile::setPermissions(step(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

// Needs a fixture that is ready. It returns false when the tables could not be created, and the
// run could then not log in.
bool tst_SendReceiveMode::prepare(QuvTest::DbFixture &fixture)
{
    return AutomationTest::createLoginTables(fixture.checkConnection(), fixture.engine());
}

void tst_SendReceiveMode::writeIni(const QString &url, const QStringList &pre, const QStringList &post)
{
    QByteArray extra = "logLevel = Debug\nindir = " + path("in").toUtf8() + "\noutdir = " + path("out").toUtf8()
        + "\ntempdir = " + path("tmp").toUtf8() + "\nreportdir = " + path("reports").toUtf8() + "\n";
    // Writes a list as a count and numbered keys that start at 1: two commands under
    // preProcessCommand become preProcessCommandCount = 2, preProcessCommand1 and
    // preProcessCommand2. An empty list still writes its count of 0.
    auto add = [&extra](const char *prefix, const QStringList &commands) {
        extra += QByteArray(prefix) + "Count = " + QByteArray::number(commands.size()) + "\n";
        for (int i = 0; i < commands.size(); ++i)
            extra += QByteArray(prefix) + QByteArray::number(i + 1) + " = " + commands.at(i).toUtf8() + "\n";
    };
    add("preProcessCommand", pre);
    add("postProcessCommand", post);
    QVERIFY(AutomationTest::writeFile(path(QStringLiteral("quvautomation.ini")), AutomationTest::settingsText(url, extra)));
}

Run tst_SendReceiveMode::run(const QStringList &arguments)
{
    return AutomationTest::runProgram(m_dir->path(), arguments);
}

void tst_SendReceiveMode::commands_data()
{
    QTest::addColumn<QStringList>("pre");
    QTest::addColumn<QStringList>("post");
    QTest::addColumn<QString>("trace");
    QTest::addColumn<bool>("started");
    QTest::addColumn<QString>("reportLine");
    QTest::addColumn<int>("exitCode");
    // Qt Test calls the data function before init(), so the script's path is not known yet. STEP
    // holds its place until commands() puts the path in.
    const QString s = QStringLiteral("STEP ");
    // p2 ends with 1, which stops the chain: p3 is not run, the program does not start, q1 is left
    // out as well and the exit code is 1.
    QTest::newRow("second of three fails") << QStringList{s + "p1 0", s + "p2 1", s + "p3 0"} << QStringList{s + "q1 0"}
                                           << "p1\np2\n" << false << "Error: Program STEP p2 1 executed (koda 1)" << 1;
    // Commands after the run are treated differently: q1 ends with 3, but q2 still runs and the
    // exit code stays 0.
    QTest::newRow("all succeed") << QStringList{s + "p1 0", s + "p2 0"} << QStringList{s + "q1 3", s + "q2 0"}
                                 << "p1\np2\nq1\nq2\n" << true << "Program STEP q1 3 executed (koda 3)" << 0;
    // A program that cannot be started is reported with -2 and stops the run like a failing
    // command, so even p2 leaves no trace.
    QTest::newRow("missing program") << QStringList{"/nonexistent/backup.sh", s + "p2 0"} << QStringList{s + "q1 0"}
                                     << "" << false << "Program /nonexistent/backup.sh executed (koda -2)" << 1;
    // The value is the administrator's command line, never a shell's: a redirection stays text.
    QTest::newRow("no shell") << QStringList{s + "a>hacked 0"} << QStringList{}
                              << "a>hacked\n" << true << "Program STEP a>hacked 0 executed (koda 0)" << 0;
}

void tst_SendReceiveMode::commands()
{
    QFETCH(QStringList, pre);
    QFETCH(QStringList, post);
    QFETCH(QString, trace);
    QFETCH(bool, started);
    QFETCH(QString, reportLine);
    QFETCH(int, exitCode);
    for (QString &c : pre)
        c.replace(QLatin1String("STEP"), step());
    for (QString &c : post)
        c.replace(QLatin1String("STEP"), step());
    // The report prints the whole command line with the real path, so the expected line needs the
    // same replacement.
    reportLine.replace(QLatin1String("STEP"), step());
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY2(fixture.isReady(), qPrintable(fixture.error()));
    QVERIFY(prepare(fixture));
    writeIni(fixture.url(), pre, post);
    const Run r = run({QStringLiteral("-sendreceive")});
    // The local variable trace hides the method of the same name, hence this->.
    QCOMPARE(this->trace(), trace);
    QVERIFY2(r.out.contains(reportLine.toUtf8()), r.out.constData());
    QCOMPARE(r.out.contains("Program started."), started);
    QCOMPARE(r.log.contains("main(): event loop ended; ret=0"), started);
    // A shell would have taken "a>hacked" for a redirection and created this file.
    QVERIFY(!QFile::exists(path(QStringLiteral("hacked"))));
    QCOMPARE(r.exitCode, exitCode);
}

void tst_SendReceiveMode::notConnected()
{
    // The pre-command succeeds here and the connection fails after it. Unlike after a failed
    // pre-command, q1 still runs, so whatever p1 set up can be undone; the event loop is not
    // started and the exit code is 1.
    writeIni(AutomationTest::closedPortUrl(), {step() + " p1 0"}, {step() + " q1 0"});
    const Run r = run({QStringLiteral("-sendreceive")});
    QVERIFY2(r.out.contains("Error: DATABASE_CONNECTION_FAILED_"), r.out.constData());
    QVERIFY(!r.log.contains("main(): start event loop"));
    QCOMPARE(trace(), QStringLiteral("p1\nq1\n"));
    QCOMPARE(r.exitCode, 1);
}

void tst_SendReceiveMode::task_data()
{
    QuvTest::addEngineRows();
}

// A task file is the parent's hand-over for this run only: read, then gone before the run.
void tst_SendReceiveMode::task()
{
    QUV_TEST_DATABASE(fixture);
    QVERIFY(prepare(fixture));
    writeIni(fixture.url(), {}, {});
    const QString file = path(QStringLiteral("task.json"));
    QVERIFY(AutomationTest::writeFile(file, "{\"task\": 12345}"));
    Run r = run({QStringLiteral("-sendreceive"), QStringLiteral("-runtask"), file});
    QVERIFY(!QFile::exists(file));
    // 15 is the length of {"task": 12345}, so the file's content arrived whole.
    QVERIFY2(r.log.contains("CApplicationBase::sendReceiveTask: bytes=15"), r.log.constData());
    QVERIFY(r.log.contains("main(): event loop ended; ret=0"));
    QCOMPARE(r.exitCode, 0);

    // The same option also takes the task itself as Base64. The log must show the 7 decoded bytes,
    // not the 12 characters of the argument.
    r = run({QStringLiteral("-sendreceive"), QStringLiteral("-runtask"), QString::fromLatin1(QByteArray("abcdefg").toBase64())});
    QVERIFY(r.log.contains("CApplicationBase::sendReceiveTask: bytes=7"));
    QVERIFY(r.log.contains("main(): event loop ended; ret=0"));
    QCOMPARE(r.exitCode, 0);
}

void tst_SendReceiveMode::moveArchive()
{
    QUV_TEST_DATABASE(fixture);
    QVERIFY(prepare(fixture));
    writeIni(fixture.url(), {}, {});
    const QString args = QStringLiteral("{\"documents\": [\"d1\"]}");
    // Base64 carries the quotes and the space of the JSON through the command line as one plain
    // argument; the log line checked below shows the decoded text.
    const Run r = run({QStringLiteral("-sendreceive"), QStringLiteral("-moveArchive"), QString::fromLatin1(args.toUtf8().toBase64())});
    QVERIFY(r.log.contains("main(): logged in ok"));
    QVERIFY(r.log.contains(("main(): mova archive, args=" + args).toUtf8()));
    // Although -sendreceive is given too, moving the archive takes the place of the exchange: the
    // program logs in, but no send and receive run begins.
    QVERIFY(!r.log.contains("sendReceiveBegin"));
    QCOMPARE(r.exitCode, 0);
}

QTEST_GUILESS_MAIN(tst_SendReceiveMode)
#include "tst_sendreceivemode.moc"
