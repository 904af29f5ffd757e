// The service layer's own settings store and its dispatcher of command-line switches, tried on
// a real service program of the layer alone, inside private system folders.
#include "qtservicecontroller.h"
#include "systemfolders.h"

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/prctl.h>
#include <sys/wait.h>

namespace {

// Has to equal the name the service program gives itself: the controllers find its store entry and
// its control socket by this name, and the expected switch output contains it.
const char ServiceName[] = "Quv Layer Test Service";

QString program()
{
    // The macro comes from the build and must expand to a string literal, because QStringLiteral
    // does not take a pointer or a variable.
    return QStringLiteral(QUV_LAYERSERVICE_PROGRAM);
}

struct Run
{
    // Stays -1 when the program did not start, ran out of time or crashed. A process that ends
    // normally on Unix reports 0 to 255, so -1 cannot be mistaken for a real code.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the program to its end with the test's own environment, which includes the trace path set
// in init(). After a timeout the output is dropped and the default Run comes back, so a comparison
// with an expected exit code fails.
Run runProgram(const QStringList &arguments)
{
    QProcess process;
    process.start(program(), arguments);
    Run run;
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // exitCode() means nothing after a crash, so the exit status is asked first.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

QByteArray helpText()
{
    return "\n" + QFile::encodeName(program())
        + " -[i|u|e|s|v|h]\n"
          "\t-i(nstall) [account] [password]\t: Install the service, optionally using given account and password\n"
          "\t-u(ninstall)\t: Uninstall the service.\n"
          "\t-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
          "\t-t(erminate)\t: Stop the service.\n"
          "\t-v(ersion)\t: Print version and status information.\n"
          "\t-h(elp)   \t: Show this help\n"
          "\tNo arguments\t: Start the service.\n";
}

// Takes the two state words as they are printed: "not installed" and "running" end the text with
// "is not installed and running".
QByteArray statusText(const char *installed, const char *running)
{
    return "The service\n\t" + QByteArray(ServiceName) + "\n\t" + QFile::encodeName(program()) + "\n\nis "
        + installed + " and " + running + "\n\n";
}

} // namespace

class tst_ServiceController : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init() and cleanup() around each data row, not just around each test function,
    // so every row starts with its own folder and an empty trace.
    void init();
    void cleanup();
    void store_data();
    void store();
    void startStored();
    void startRefused_data();
    void startRefused();
    void switches_data();
    void switches();
    void switchesToRunningService();
    void daemonStart();

private:
    QByteArray trace() const;
    bool waitForTrace(const QByteArray &text) const;
    bool waitUntilGone(const QtServiceController &controller) const;

    // Holds the trace file of the current row. It has to outlive a service started by that row,
    // which still writes to the trace while it stops.
    QScopedPointer<QTemporaryDir> m_dir;
};

void tst_ServiceController::init()
{
    QString error;
    QVERIFY2(QuvTest::resetPrivateSystemFolders(&error), qPrintable(error));
    // Daemons and detached runs become our children when their parents end, so that nothing
    // outlives the test.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    // Set in the test's own environment, so that programs started through QProcess and those
    // started by the controller both inherit it.
    qputenv("QUV_LAYERSERVICE_TRACE", QFile::encodeName(m_dir->filePath(QStringLiteral("trace"))));
}

// Also the way out for a test that failed halfway: a failed QVERIFY returns at once and may leave
// a service running. The service is stopped first, then ended children are collected, and the
// trace folder goes last.
void tst_ServiceController::cleanup()
{
    QtServiceController controller(QString::fromLatin1(ServiceName));
    if (controller.isRunning()) {
        controller.stop();
        waitUntilGone(controller);
    }
    // Collects adopted processes that have ended. WNOHANG gives 0 while the remaining children
    // still run and -1 when there are none, and both end the loop. No QProcess may be alive here,
    // as waiting for any child would take away its exit status.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    m_dir.reset();
}

// A missing file reads as empty, which the tests take as proof that the service never started.
QByteArray tst_ServiceController::trace() const
{
    QFile file(m_dir->filePath(QStringLiteral("trace")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Searches the whole trace of the row, so a line written before the call counts too. Callers end
// the text with a newline: "command 7\n" does not match "command 70\n", and a half-written line
// does not match either.
bool tst_ServiceController::waitForTrace(const QByteArray &text) const
{
    return QTest::qWaitFor([&] { return trace().contains(text); }, 20000);
}

// A stopped service removes its control socket once its clean-up is done.
bool tst_ServiceController::waitUntilGone(const QtServiceController &controller) const
{
    return QTest::qWaitFor([&] { return !controller.isRunning(); }, 20000);
}

void tst_ServiceController::store_data()
{
    QTest::addColumn<bool>("install");
    // How often uninstall() is called before the entry is checked.
    QTest::addColumn<int>("uninstalls");
    QTest::addColumn<QString>("askedName");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("description");

    const QString name = QString::fromLatin1(ServiceName);
    const QString description = QStringLiteral("Runs the layer's switches in its tests.");
    QTest::newRow("missing entry") << false << 0 << name << false << QString() << QString();
    QTest::newRow("installed") << true << 0 << name << true << program() << description;
    QTest::newRow("uninstalled") << true << 1 << name << false << QString() << QString();
    QTest::newRow("second uninstall") << true << 2 << name << false << QString() << QString();
    // The entry is stored under the exact name, so asking in lower case finds nothing.
    QTest::newRow("name in other case") << true << 0 << name.toLower() << false << QString() << QString();
}

void tst_ServiceController::store()
{
    QFETCH(bool, install);
    QFETCH(int, uninstalls);
    QFETCH(QString, askedName);
    QFETCH(bool, installed);
    QFETCH(QString, path);
    QFETCH(QString, description);

    if (install)
        QVERIFY(QtServiceController::install(program()));
    QtServiceController controller(askedName);
    // Removing what is not there is no failure: the store holds what was asked for.
    for (int i = 0; i < uninstalls; ++i)
        QVERIFY(controller.uninstall());
    QCOMPARE(controller.isInstalled(), installed);
    QCOMPARE(controller.serviceFilePath(), path);
    QCOMPARE(controller.serviceDescription(), description);
    // Without an entry the controller reports AutoStartup, so ManualStartup here shows that the
    // value was read from the store.
    QCOMPARE(controller.startupType(),
             installed ? QtServiceController::ManualStartup : QtServiceController::AutoStartup);
    QVERIFY(controller.uninstall());
    QVERIFY(!controller.isInstalled());
}

void tst_ServiceController::startStored()
{
    QVERIFY(QtServiceController::install(program()));
    QtServiceController controller(QString::fromLatin1(ServiceName));
    // The foreground run drops its own switch; what follows it reaches the service.
    QVERIFY(controller.start({QStringLiteral("-e"), QStringLiteral("extra")}));
    QVERIFY2(waitForTrace("start " + QFile::encodeName(program()) + " extra\n"), trace().constData());
    // The start line in the trace does not yet mean that the service answers on its control
    // socket. The refusal checked next depends on the controller seeing it as running.
    QVERIFY(QTest::qWaitFor([&] { return controller.isRunning(); }, 20000));
    QVERIFY(!controller.start({QStringLiteral("-e")}));
    QVERIFY(controller.stop());
    QVERIFY(waitForTrace("stop\n"));
    QVERIFY(waitUntilGone(controller));
    // A second start line would mean that the refused start had launched the program after all.
    QCOMPARE(trace().count("start "), 1);
}

void tst_ServiceController::startRefused_data()
{
    QTest::addColumn<bool>("install");
    // Used only by rows that install; it then replaces the path written by the installation.
    QTest::addColumn<QString>("storedPath");

    QTest::newRow("not installed") << false << QString();
    QTest::newRow("stored program missing") << true << QStringLiteral("/nonexistent/quvlayertestservice");
}

void tst_ServiceController::startRefused()
{
    QFETCH(bool, install);
    QFETCH(QString, storedPath);

    if (install) {
        QVERIFY(QtServiceController::install(program()));
        QSettings store(QSettings::SystemScope, QStringLiteral("QuvZarnServiceLayer"));
        // Group and key have to match the layer's own layout. Only the path is overwritten, so the
        // rest of the entry stays as install() wrote it.
        store.setValue(QStringLiteral("services/") + QString::fromLatin1(ServiceName) + QStringLiteral("/path"), storedPath);
        // Writes the change out now, before the controller reads the store through its own
        // settings object.
        store.sync();
    }
    QtServiceController controller(QString::fromLatin1(ServiceName));
    QVERIFY(!controller.start({QStringLiteral("-e")}));
    QVERIFY(!controller.start());
    QVERIFY(!controller.isRunning());
    QVERIFY(trace().isEmpty());
}

void tst_ServiceController::switches_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QStringList>("arguments");
    // 0 in every row, even where the switch achieves nothing: such a refusal shows only in the
    // error text, if at all.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    // Needs only to be contained in the error output, while `out` must match exactly. An empty
    // value therefore accepts any error output.
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<bool>("installedAfter");

    const QByteArray name(ServiceName);
    QTest::newRow("-h") << false << QStringList{"-h"} << 0 << helpText() << QByteArray() << false;
    QTest::newRow("-help") << false << QStringList{"-help"} << 0 << helpText() << QByteArray() << false;
    QTest::newRow("-i") << false << QStringList{"-i"} << 0
                        << "The service " + name + " has been installed under: " + QFile::encodeName(program()) + "\n"
                        << QByteArray() << true;
    QTest::newRow("-install, account and password") << false << QStringList{"-install", "account", "secret"} << 0
                        << "The service " + name + " has been installed under: " + QFile::encodeName(program()) + "\n"
                        << QByteArray() << true;
    QTest::newRow("-i, installed") << true << QStringList{"-i"} << 0 << QByteArray()
                                   << "The service " + name + " is already installed\n" << true;
    QTest::newRow("-u") << true << QStringList{"-u"} << 0 << "The service " + name + " has been uninstalled.\n"
                        << QByteArray() << false;
    QTest::newRow("-uninstall, not installed") << false << QStringList{"-uninstall"} << 0 << QByteArray()
                                               << "The service " + name + " is not installed\n" << false;
    QTest::newRow("-v, installed") << true << QStringList{"-v"} << 0 << statusText("installed", "not running")
                                   << QByteArray() << true;
    QTest::newRow("-version, not installed") << false << QStringList{"-version"} << 0
                                             << statusText("not installed", "not running") << QByteArray() << false;
    QTest::newRow("-t, not running") << false << QStringList{"-t"} << 0 << QByteArray()
                                     << QByteArray("The service could not be stopped.") << false;
    QTest::newRow("-c, not running") << false << QStringList{"-c", "7"} << 0 << QByteArray() << QByteArray() << false;
}

void tst_ServiceController::switches()
{
    QFETCH(bool, installed);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QFETCH(bool, installedAfter);

    if (installed)
        QVERIFY(QtServiceController::install(program()));
    const Run run = runProgram(arguments);
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(run.out, out);
    QVERIFY2(run.err.contains(err), run.err.constData());
    // Asked from the test process, so it checks what the program left in the store, not what it
    // printed.
    QCOMPARE(QtServiceController(QString::fromLatin1(ServiceName)).isInstalled(), installedAfter);
    // None of these runs the service.
    QVERIFY(trace().isEmpty());
}

// Each switch is sent by a second, short-lived process to the foreground run, which is never
// installed. That is why -v reports "not installed" and "running" together: the running state does
// not depend on the store.
void tst_ServiceController::switchesToRunningService()
{
    QProcess foreground;
    foreground.start(program(), {QStringLiteral("-e")});
    QVERIFY(waitForTrace("start " + QFile::encodeName(program()) + "\n"));
    QtServiceController controller(QString::fromLatin1(ServiceName));
    QVERIFY(QTest::qWaitFor([&] { return controller.isRunning(); }, 20000));

    QCOMPARE(runProgram({QStringLiteral("-c"), QStringLiteral("7")}).exitCode, 0);
    QVERIFY(waitForTrace("command 7\n"));
    // An argument that is not a number arrives as command 0.
    QCOMPARE(runProgram({QStringLiteral("-command"), QStringLiteral("x")}).exitCode, 0);
    QVERIFY(waitForTrace("command 0\n"));
    QCOMPARE(runProgram({QStringLiteral("-v")}).out, statusText("not installed", "running"));
    // Pause and resume are refused by a service that did not ask for them; the switch still
    // ends with 0.
    QCOMPARE(runProgram({QStringLiteral("-p")}).exitCode, 0);
    QCOMPARE(runProgram({QStringLiteral("-resume")}).exitCode, 0);

    QCOMPARE(runProgram({QStringLiteral("-terminate")}).exitCode, 0);
    QVERIFY(foreground.waitForFinished(20000));
    QCOMPARE(foreground.exitStatus(), QProcess::NormalExit);
    QCOMPARE(foreground.exitCode(), 0);
    // Compares the entire trace, so it also proves that the refused pause and resume left no line
    // and that the commands arrived in order.
    QCOMPARE(trace(), "start " + QFile::encodeName(program()) + "\ncommand 7\ncommand 0\nstop\n");
}

// Without arguments the launched process returns 0 while the service goes on as a daemon. It is no
// child of a QProcess here, so its end is seen through the trace and the controller instead of
// waitForFinished().
void tst_ServiceController::daemonStart()
{
    const Run launcher = runProgram({});
    QCOMPARE(launcher.exitCode, 0);
    QVERIFY(waitForTrace("start " + QFile::encodeName(program()) + "\n"));
    QtServiceController controller(QString::fromLatin1(ServiceName));
    QVERIFY(controller.isRunning());

    // A switch the dispatcher does not know starts the daemon too, which one already is.
    const Run second = runProgram({QStringLiteral("-x")});
    // The program ends with -4, of which the system keeps the low eight bits: 256 - 4 = 252.
    QCOMPARE(second.exitCode, 256 - 4);
    QVERIFY2(second.err.contains("The service " + QByteArray(ServiceName) + " could not start\n"), second.err.constData());

    QCOMPARE(runProgram({QStringLiteral("-t")}).exitCode, 0);
    QVERIFY(waitForTrace("stop\n"));
    QVERIFY(waitUntilGone(controller));
    QCOMPARE(trace().count("start "), 1);
}

QTEST_MAIN(tst_ServiceController)
#include "tst_servicecontroller.moc"
