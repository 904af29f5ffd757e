/*
 * Carries one run of the program from the command line to its exit code. automationMain reads the
 * options, opens a first log, loads the settings, starts the application, picks one mode and runs
 * it; endRun then takes everything down and settles the code. RunContext passes through these
 * steps and gathers what one leaves for the next, so their order is fixed: settings before the run
 * log, and the session before the diagnostics database. Outside the script worker, an error line
 * in the report gives exit code 1 even where the mode returned 0.
 */
#include "automationrun.h"

#include "automationapplication.h"
#include "automationini.h"
#include "automationoneshotmodes.h"
#include "automationoptions.h"
#include "automationrunner.h"
#include "automationservermodes.h"
#include "ccriteria.h"
#include "cscriptmanager.h"
#include "csession.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databaseentry.h"
#include "guiapplication.h"
#include "inisettings.h"
#include "json.h"
#include "logging.h"
#include "memoryusage.h"
#include "ntptime.h"
#include "os.h"
#include "programparameters.h"
#include "quvclientversion.h"
#include "quvsymetriccrypt.h"
#include "reportlogger.h"
#include "tempdir.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QSqlDatabase>
#include <QTimer>
#include <QUrl>
#include <QtDebug>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kTimeFormat[] = "yyyy-MM-dd_hh-mm-ss-zzz";

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

QString pidText() { return QString::number(QCoreApplication::applicationPid()); }

IniSettings *settings() { return IniSettings::instance(); }

// What main owns for the one run.
struct RunContext
{
    explicit RunContext(AutomationOptions &options) : o(options) {}

    AutomationOptions &o;
    QString homeDir;
    QString logFile;
    QString reportDir;
    LoginArguments login;
    QSqlDatabase statsDb;
    // Opened by the run itself (a diagnostics URL), not the session's.
    bool statsOwned = false;
    DatabaseDriver *statsDriver = nullptr;
    QVariantMap diagnostics;
    // Empty until writeMonitorRow has run, which happens only when -serviceid is given.
    QString monitorId;
    int exitCode = 0;
};

// Settings come from an ini file or from a named home, not from both. With -ini the home directory
// is the folder of that file, so /etc/quv/a.ini gives /etc/quv; otherwise the value of -home is
// stored as given, even when empty. A false result has already been explained on standard output
// and ends the program with -1.
bool loadSettings(RunContext &ctx)
{
    const AutomationOptions &o = ctx.o;
    if (!o.home.isEmpty() && !o.ini.isEmpty()) {
        printTo(stdout, QStringLiteral("Home dir and ini file can't be specified together\n"));
        return false;
    }
    if (!o.ini.isEmpty()) {
        if (!AutomationIni::load(o.ini, false)) {
            printTo(stdout, QStringLiteral("Failed to load ini settings, file=") + o.ini + QLatin1Char('\n'));
            return false;
        }
        ctx.homeDir = QFileInfo(o.ini).absolutePath();
        return true;
    }
    if (!AutomationIni::load(o.home, true)) {
        printTo(stdout, QStringLiteral("Failed to load ini settings, home=") + o.home + QLatin1Char('\n'));
        return false;
    }
    ctx.homeDir = o.home;
    return true;
}

// mkpath also creates missing parents and accepts a folder that exists already. Its result is not
// looked at, so a failure here does not stop the run. For logFile the folder above the file is
// created, not the file.
void createConfiguredFolders()
{
    for (const char *key : {"indir", "outdir", "tempdir", "errordir", "reportdir"}) {
        const QString path = settings()->value(QLatin1String(key));
        if (!path.isEmpty())
            QDir().mkpath(path);
    }
    const QString logFile = settings()->value(QStringLiteral("logFile"));
    if (!logFile.isEmpty())
        QDir().mkpath(QFileInfo(logFile).absolutePath());
}

// The path comes from -log, else from logFolder if that folder exists, else from the temporary
// folder. $PID is replaced in either kind of path, $TIMESTAMP and $USERNAME only in the generated
// name. When the file can't be opened the run goes on, and ctx.logFile still names it for the
// monitor row and the report.
void openRunLog(RunContext &ctx)
{
    QString path = ctx.o.log;
    if (path.isEmpty()) {
        QString folder = settings()->value(QStringLiteral("logFolder"));
        if (folder.isEmpty() || !QFileInfo::exists(folder))
            folder = tempDir();
        // Without a folder of our own the first log stays: better than a shared folder.
        if (folder.isEmpty())
            return;
        QString name = QStringLiteral("quvautomation_$TIMESTAMP_$USERNAME.log");
        name.replace(QLatin1String("$TIMESTAMP"), QDateTime::currentDateTime().toString(QLatin1String(kTimeFormat)));
        name.replace(QLatin1String("$USERNAME"), OS::getCurrentUsername());
        path = folder + QLatin1Char('/') + name;
    }
    path.replace(QLatin1String("$PID"), pidText());
    ctx.logFile = path;
    qDebug().noquote() << "main(): setLoggingFile=" + QDir::toNativeSeparators(path);
    if (!setLoggingFile(path, false))
        printTo(stdout, QStringLiteral("Failed to open logging file ") + path + QLatin1Char('\n'));
}

void startReport(RunContext &ctx)
{
    ctx.reportDir = ctx.o.report.isEmpty() ? settings()->value(QStringLiteral("reportdir")) : ctx.o.report;
    if (!ctx.o.runtask.isEmpty())
        return;
    bool ok = false;
    int keep = settings()->value(QStringLiteral("keepReportsNum")).toInt(&ok);
    ReportLogger::init(ctx.reportDir, ok ? keep : 0, QString());
}

// Builds the application and hands over the options it needs, without connecting it. The caller
// owns the result, and endRun deletes it. The worker fields are set in any run, but the worker
// mode is WM_Function only with -quvjobhost. Without -exchangeproject the manager's project filter
// is left untouched.
AutomationApplication *createApplication(const RunContext &ctx)
{
    const AutomationOptions &o = ctx.o;
    auto *app = new AutomationApplication(nullptr);
    app->setHome(ctx.homeDir);
    app->runScriptProjectFromDisk(o.runscriptproject);
    app->setScriptDebug(o.scriptdebug, o.debugport);
    CScriptManager *manager = app->scriptManager();
    manager->setWorkerMode(o.quvjobhost ? CScriptManager::WM_Function : CScriptManager::WM_None);
    manager->setWorkerProject(o.quvjobhostproject);
    manager->setWorkerFiles(o.quvjobhostfiles);
    manager->setWorkerFunction(o.quvjobhostfunction);
    manager->setWorkerArguments(o.quvjobhostarguments);
    if (!o.exchangeproject.isEmpty())
        manager->setProjectsFilter({o.exchangeproject});
    return app;
}

// Credentials come from the environment when the command line has none: a parent hands them
// over there because every local user can read a process's command line.
QString optionOrEnvironment(const QString &option, const char *variable)
{
    return option.isEmpty() ? qEnvironmentVariable(variable) : option;
}

// Chooses the database for the monitor rows. The parameters are JSON in base64, from the option or
// the environment, and a "connection" entry in them is opened as a connection of its own. Without
// such an entry, or when opening it fails, the session's database and driver serve instead, so the
// session must be set up before this call.
void openDiagnostics(RunContext &ctx, AutomationApplication *app)
{
    const QString text = optionOrEnvironment(ctx.o.diagnosticsparameters, "QUV_DIAGNOSTICS_PARAMETERS");
    if (!text.isEmpty())
        ctx.diagnostics = JSon::read(QByteArray::fromBase64(text.toLatin1())).toMap();
    const QString url = ctx.diagnostics.value(QStringLiteral("connection")).toString();
    // Qt finds connections by name. The hash gives the same URL the same 40-character name and
    // keeps the URL, with any password in it, out of that name.
    const QString name =
        QString::fromLatin1(QCryptographicHash::hash(url.toLatin1(), QCryptographicHash::Sha1).toHex());
    if (!url.isEmpty()) {
        bool ok = false;
        QSqlDatabase db = Database::open(url, name, &ok);
        qDebug().noquote() << "main(): dbStats connected=" + boolText(ok) + " " + Database::urlHidePassword(url);
        if (ok) {
            ctx.statsDb = db;
            ctx.statsOwned = true;
            ctx.statsDriver = DatabaseDriverFactory::createDriver(QUrl(url).scheme(), app);
            if (ctx.statsDriver)
                ctx.statsDriver->setDatabase(db);
            return;
        }
        Database::close(db);
    }
    ctx.statsDb = app->session()->database();
    ctx.statsDriver = app->session()->driver();
}

QVariant processName(const AutomationOptions &o)
{
    if (!o.serveexchangespawner.isEmpty() || o.serveexchange)
        return QStringLiteral("Exchange");
    if (!o.exchangeserver.isEmpty()) {
        QString name = QStringLiteral("Exchange Server");
        if (!o.exchangeprotocol.isEmpty())
            name += QStringLiteral(" - ") + o.exchangeprotocol;
        return name;
    }
    return QVariant(QVariant::String);
}

// Registers this process for the service. A failed insert is only logged and does not stop the
// run; monitorId is set beforehand, so endRun tries the removal either way.
void writeMonitorRow(RunContext &ctx)
{
    const QDateTime now = QDateTime::currentDateTime();
    // Seventeen digits of local time down to the millisecond, then the process id: for process
    // 4321 the id ends in _4321. Two processes that start on one machine in the same millisecond
    // still differ.
    ctx.monitorId = now.toString(QStringLiteral("yyyyMMddhhmmsszzz")) + QLatin1Char('_') + pidText();
    const QVariantMap row{
        {QStringLiteral("id"), ctx.monitorId},
        {QStringLiteral("service"), ctx.o.serviceid},
        {QStringLiteral("name"), processName(ctx.o)},
        {QStringLiteral("program"), QFileInfo(QCoreApplication::applicationFilePath()).absoluteFilePath()},
        {QStringLiteral("pid"), QCoreApplication::applicationPid()},
        {QStringLiteral("started"), now},
        {QStringLiteral("log"), ctx.logFile},
        {QStringLiteral("mem_ratio"), freeMemRatio()},
        {QStringLiteral("mem_used"), memoryUsage()},
        {QStringLiteral("connectionid"), ctx.login.connection},
    };
    if (!DatabaseEntry::addEntry(ctx.statsDb, QStringLiteral("quv_cc_processes_monitor"), row, QStringLiteral("id")))
        qDebug().noquote() << "main(): process monitor row not written: " + DatabaseEntry::lastError();
}

// Does nothing unless the database is open. The row of this process is found by monitorId, if that
// was set; the script rows are found by process id, with or without a monitor row.
void removeMonitorRows(RunContext &ctx)
{
    if (!ctx.statsDb.isOpen())
        return;
    if (!ctx.monitorId.isEmpty())
        DatabaseEntry::removeEntries(ctx.statsDb, QStringLiteral("quv_cc_processes_monitor"),
                                     CCriteria(QStringLiteral("id"), CCriteria::Equal, ctx.monitorId));
    DatabaseEntry::removeEntries(ctx.statsDb, QStringLiteral("quv_cc_scripts_monitor"),
                                 CCriteria(QStringLiteral("pid"), CCriteria::Equal, QCoreApplication::applicationPid()));
}

// Runs "<prefix>1" to "<prefix><count>" of the settings file as programs with their argument
// vectors, never through a shell: the values are the administrator's, but a shell would make
// every quote and semicolon in them a command. With stopOnFailure the list ends at the first
// command that does not return 0. Returns the last command's code (0 for an empty list).
int runCommands(const QString &prefix, bool stopOnFailure)
{
    const int count = settings()->value(prefix + QStringLiteral("Count")).toInt();
    qDebug().noquote() << "main(): i" + prefix.left(1).toUpper() + prefix.mid(1) + "Count " + QString::number(count);
    int code = 0;
    for (int i = 1; i <= count; ++i) {
        if (stopOnFailure && code != 0)
            break;
        const QString command = settings()->value(prefix + QString::number(i));
        // Splits at spaces but keeps double-quoted parts whole: "/opt/my tool" -x gives the
        // program /opt/my tool and the one argument -x.
        QStringList arguments = QProcess::splitCommand(command);
        const QString program = arguments.isEmpty() ? QString() : arguments.takeFirst();
        // A blank entry counts as -2, the value QProcess::execute also returns for a program that
        // can't be started. With a count of 3 and no second entry, a stopOnFailure list thus ends
        // after entry 2.
        code = program.isEmpty() ? -2 : QProcess::execute(program, arguments);
        qDebug().noquote() << "main(): " + command + " returned " + QString::number(code);
        const QString line = QStringLiteral("Program %1 executed (koda %2)").arg(command).arg(code);
        // A failed preparation means the run never happened: that must not read as success.
        ReportLogger::log(stopOnFailure && code != 0 ? ReportLogger::Error : ReportLogger::Message, line);
    }
    return code;
}

// A -runtask value names a file the parent wrote for this run, or is the task itself.
QByteArray readTask(const QString &value)
{
    QFile file(value);
    if (file.exists() && file.open(QIODevice::ReadOnly)) {
        const QByteArray task = file.readAll();
        file.close();
        file.remove();
        return task;
    }
    return QByteArray::fromBase64(value.toLatin1());
}

// Runs the preparation commands, then the send/receive, then the closing commands. The closing
// commands also run when the connection or the login failed, but not when a preparation failed.
// The result is the event loop's code, or 0 where no loop ran; a failed preparation or connection
// reaches the exit code through its error line in the report.
int sendAndReceive(const AutomationOptions &o, AutomationApplication *app, GuiApplication *gui)
{
    app->checkDirectories();
    // The 0 does not stand for success: runCommands has logged an error, and reportRuleExitCode
    // makes 1 of it.
    if (runCommands(QStringLiteral("preProcessCommand"), true) != 0)
        return 0;
    ReportLogger::log(ReportLogger::Message, QStringLiteral("Program started."));
    if (o.taskstatusport != 0)
        app->initStatusSocket(quint16(o.taskstatusport));
    int code = 0;
    if (!app->session()->isConnected()) {
        ReportLogger::log(ReportLogger::Error,
                          //: Connecting to the database failed: %1
                          AutomationApplication::tr("DATABASE_CONNECTION_FAILED_%1").arg(app->session()->lastError()));
    } else {
        ReportLogger::log(ReportLogger::Message, QStringLiteral("Database connection established successfully!"));
        if (o.scriptdebug) {
            AutomationRunner runner(app);
            runner.addAction(AutomationRunner::Login, QVariant(), false);
            if (o.timestamp)
                runner.addAction(AutomationRunner::Timestamp, QVariant(), true);
            if (o.sendreceive)
                runner.addAction(AutomationRunner::SendReceive, QVariant(), true);
            runner.run();
        } else if (app->login()) {
            qDebug() << "main(): logged in ok";
            if (!o.moveArchive.isEmpty()) {
                QByteArray value = QByteArray::fromBase64(o.moveArchive.toUtf8());
                if (value.isEmpty())
                    value = o.moveArchive.toUtf8();
                qDebug().noquote() << "main(): mova archive, args=" + QString::fromUtf8(value);
            } else {
                qDebug().noquote() << "main(): g_bParallelSendReceive=" + boolText(o.sendreceiveparallel);
                app->setPrintingWaitingDocumentsEnabled(o.enableprinting);
                app->setParallelSendReceive(o.sendreceiveparallel);
                // The run's end code is the program's: a cancelled plug-in's 50 must reach the scheduler.
                QObject::connect(app, &AutomationApplication::sendReceiveFinished, gui, &GuiApplication::quit,
                                 Qt::QueuedConnection);
                if (!o.runtask.isEmpty()) {
                    qDebug() << "main(): sendReceiveTask";
                    const QByteArray task = readTask(o.runtask);
                    // Queued, so the task starts once the event loop runs; if it finished earlier,
                    // its quit would come before exec() and be lost. The method is named by a
                    // string, so renaming sendReceiveTask still compiles but fails here at run
                    // time.
                    QMetaObject::invokeMethod(app, "sendReceiveTask", Qt::QueuedConnection, Q_ARG(QByteArray, task));
                } else {
                    qDebug() << "main(): sendReceiveBegin";
                    // The zero timer likewise holds the start back until the event loop runs.
                    QTimer::singleShot(0, app, [app] { app->sendReceiveBegin(); });
                }
                qDebug() << "main(): start event loop";
                code = gui->exec();
                qDebug().noquote() << "main(): event loop ended; ret=" + QString::number(code);
            }
            QCoreApplication::processEvents();
        }
    }
    // The returned code is ignored: a failed closing command is logged as a plain message and
    // leaves the exit code alone.
    runCommands(QStringLiteral("postProcessCommand"), false);
    return code;
}

// Hands the chosen mode to the code that carries it. The one-shot modes are taken out first and
// have their own function; the switch covers what is left. No mode at all is no error and gives 0,
// whereas a mode that neither part knows logs an error and returns 1.
int runMode(const ModeChoice &choice, const RunContext &ctx, AutomationApplication *app, GuiApplication *gui)
{
    const AutomationOptions &o = ctx.o;
    if (choice.mode == AutomationMode::None)
        return 0;
    if (isOneShotMode(choice.mode))
        return runOneShotMode(choice.mode, o, ctx.login, app, gui);
    switch (choice.mode) {
    case AutomationMode::ProxyPassword:
        app->manageProxyPassword(o.proxypassword);
        return 0;
    case AutomationMode::InstallHttpsCertificate:
        app->installHttpCertificate(o.installhttpscert);
        return 0;
    case AutomationMode::SendReceive:
        return sendAndReceive(o, app, gui);
    case AutomationMode::ServeExchange:
        return serveExchangeMode(o, app, gui);
    case AutomationMode::ServeScript:
        return serveScriptMode(o, app, gui);
    case AutomationMode::ServeScriptSoap:
        return serveScriptSoapMode(o, app, gui);
    default:
        break;
    }
    // A mode whose work this build does not carry must not look like a run that succeeded.
    const QString text = QStringLiteral("Mode -%1 is not available in this build").arg(choice.option);
    qWarning().noquote() << "main(): " + text;
    ReportLogger::log(ReportLogger::Error, text);
    return 1;
}

// The parent listens on "quvapp-<pid>" in the temporary folder; that name is predictable, so
// the code goes only to a socket of this user.
void sendExitReport(int code)
{
    const QString path = QDir::tempPath() + QStringLiteral("/quvapp-") + pidText();
    struct stat st;
    // lstat looks at the path itself, so a symbolic link is not taken for the socket it points to.
    // With no entry at that path there is no listener, and nothing is sent.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
        qWarning().noquote() << "main(): exit report not sent: " + path + " is no socket of this user";
        return;
    }
    QLocalSocket socket;
    socket.connectToServer(path, QIODevice::ReadWrite);
    if (!socket.waitForConnected(1000))
        return;
    // The code goes as decimal text, so 50 is sent as the two characters 5 and 0.
    socket.write(QByteArray::number(code));
    socket.waitForBytesWritten(30000);
    socket.close();
}

// Takes the run down in a fixed order: rows on the session's connection, the application, the exit
// code, the printed report, a statistics connection of the run's own, the exit report to the
// parent, and the Qt application last. app and gui are deleted here and must not be used
// afterwards. ctx.exitCode goes in as the mode's code and comes out as the program's.
void endRun(RunContext &ctx, AutomationApplication *app, GuiApplication *gui)
{
    const AutomationOptions &o = ctx.o;
    // The session's connection goes with the application, so rows kept there are removed first.
    if (!ctx.statsOwned) {
        removeMonitorRows(ctx);
        // Lets go of the handle before the application goes, because Qt complains when a
        // connection is removed while copies of its handle exist.
        ctx.statsDb = QSqlDatabase();
    }
    qDebug() << "main(): before delete application";
    delete app;

    if (ReportLogger::hasWarnings() || (ReportLogger::hasErrors() && !o.quvjobhost)) {
        qDebug() << "main(): obviously we had some warnings or errors";
        if (!ctx.reportDir.isEmpty())
            ReportLogger::log(ReportLogger::Message, QStringLiteral("Debug log written to file '%1'.")
                                                         .arg(QDir::toNativeSeparators(ctx.logFile)));
    }
    // Worked out after the application is gone, so that report lines from its shutdown count as
    // well.
    ctx.exitCode = reportRuleExitCode(ctx.exitCode, ReportLogger::hasWarnings(), ReportLogger::hasErrors(), o.quvjobhost);
    QCoreApplication::processEvents();
    if (o.proxypassword.isEmpty() && o.installhttpscert.isEmpty())
        ReportLogger::log(ReportLogger::Message, QStringLiteral("Program finished.\r\n"));
    if (!o.quvjobhost && o.servescriptwait.isEmpty())
        printTo(stdout, ReportLogger::report() + QLatin1Char('\n'));
    if (o.showreport)
        qInfo().noquote() << "main(): report\n" + ReportLogger::report();
    if (ctx.statsOwned && ctx.statsDb.isOpen()) {
        removeMonitorRows(ctx);
        qDebug() << "main(): close stats database";
    }
    if (ctx.statsOwned)
        Database::close(ctx.statsDb);
    if (!o.servescriptdbevent.isEmpty() || !o.servescriptspawner.isEmpty())
        sendExitReport(ctx.exitCode);
    // processEvents above needs the Qt application, so it is deleted last.
    delete gui;
}

} // namespace

// Splits at the last @ and then at the first colon, so a password may hold both characters:
// u1:p@a:b@main gives user u1, password p@a:b and connection main. Without a colon, user and
// password stay empty. An empty connection, as in u1:p@ or with no @ at all, is replaced by the
// -connection value.
LoginArguments parseLoginArguments(const QString &login, const QString &connectionOption)
{
    LoginArguments result;
    QString credentials = login;
    const int at = login.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        credentials = login.left(at);
        result.connection = login.mid(at + 1);
    }
    const int colon = credentials.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        result.user = credentials.left(colon);
        result.password = credentials.mid(colon + 1);
    }
    if (result.connection.isEmpty())
        result.connection = connectionOption;
    return result;
}

// Walks the rows from the top and takes the first that was asked for, so their order is the
// precedence between options given together: -backup with -sendreceive runs only the backup. A new
// mode needs a row at the right place here and a carrier in runMode.
ModeChoice chooseMode(const AutomationOptions &o)
{
    using M = AutomationMode;
    struct Row
    {
        bool test;
        M mode;
        QString option;
    };
    // Gives the name of the first option that is set, or an empty string, which the rows below
    // read as not asked for. With -serveexchange and -exchangeserver both set, the name is
    // serveexchange.
    auto first = [](std::initializer_list<std::pair<bool, const char *>> tests) {
        for (const auto &t : tests) {
            if (t.first)
                return QString::fromLatin1(t.second);
        }
        return QString();
    };
    const QString exchange = first({{o.serveexchange, "serveexchange"},
                                    {!o.serveexchangespawner.isEmpty(), "serveexchangespawner"},
                                    {!o.exchangeserver.isEmpty(), "exchangeserver"}});
    const QString script = first({{o.servescript, "servescript"},
                                  {!o.servescriptwait.isEmpty(), "servescriptwait"},
                                  {!o.servescriptspawner.isEmpty(), "servescriptspawner"},
                                  {!o.servescriptdbevent.isEmpty(), "servescriptdbevent"}});
    const QString sendReceive = first({{o.sendreceive, "sendreceive"}, {!o.moveArchive.isEmpty(), "moveArchive"}});
    const QList<Row> rows{
        {o.testconnection, M::TestConnection, QStringLiteral("testconnection")},
        {!o.installhttpscert.isEmpty(), M::InstallHttpsCertificate, QStringLiteral("installhttpscert")},
        {!o.proxypassword.isEmpty(), M::ProxyPassword, QStringLiteral("proxypassword")},
        {!o.backup.isEmpty(), M::Backup, QStringLiteral("backup")},
        {o.autobackup, M::AutoBackup, QStringLiteral("autobackup")},
        {!o.restore.isEmpty(), M::Restore, QStringLiteral("restore")},
        {o.notifications, M::Notifications, QStringLiteral("notifications")},
        {o.externarchive, M::ExternArchive, QStringLiteral("externarchive")},
        {o.updatesearchindex, M::UpdateSearchIndex, QStringLiteral("updatesearchindex")},
        {o.recreatesearchindex, M::RecreateSearchIndex, QStringLiteral("recreatesearchindex")},
        {o.updatetablecontextual != 0, M::UpdateTableContextual, QStringLiteral("updatetablecontextual")},
        {o.renewsupportingdata != 0, M::RenewSupportingData, QStringLiteral("renewsupportingdata")},
        {o.updatesignaturedata, M::UpdateSignatureData, QStringLiteral("updatesignaturedata")},
        {o.checkcertvalidity, M::CheckCertValidity, QStringLiteral("checkcertvalidity")},
        {!exchange.isEmpty(), M::ServeExchange, exchange},
        {!script.isEmpty(), M::ServeScript, script},
        {o.servescriptsoap, M::ServeScriptSoap, QStringLiteral("servescriptsoap")},
        {o.quvjobhost, M::ScriptWorker, QStringLiteral("quvjobhost")},
        // The script worker is chosen above whenever it is asked for, so these never meet it.
        {!o.sendenvelope.isEmpty(), M::SendEnvelope, QStringLiteral("sendenvelope")},
        {!sendReceive.isEmpty(), M::SendReceive, sendReceive},
        {o.ruleaction, M::RuleAction, QStringLiteral("ruleaction")},
    };
    for (const Row &row : rows) {
        if (row.test)
            return {row.mode, row.option};
    }
    return {};
}

// A warning, or an error outside the script worker, turns the code into 1, except for 50, 100 and
// 101, which pass unchanged. So 0 with an error becomes 1, 3 with a warning becomes 1 too, and 50
// stays 50. A script worker that ends with 7 and has errors but no warnings keeps 7. With neither
// in the report, the code is returned as it came.
int reportRuleExitCode(int code, bool hasWarnings, bool hasErrors, bool scriptWorker)
{
    if (!(hasWarnings || (hasErrors && !scriptWorker)))
        return code;
    if (code == 50 || code == 100 || code == 101)
        return code;
    return 1;
}

namespace {

// Names the program and reads its options; false for a command line that is refused.
bool readCommandLine(int argc, char **argv)
{
    program_name = QStringLiteral("Quv Zarn Automation");
    program_version = QUVClient::version().text();
    build_time = QStringLiteral(__DATE__ " " __TIME__);

    resetAutomationOptions();
    return ProgramParameters::parseArguments(argc, argv, automationOptionTable(), Qt::CaseSensitive, nullptr,
                                             ProgramParameters::DefaultFlags, nullptr, {}, automationOptionDefaults());
}

// The settings' crypt functions and the folders plug-ins load from, before any settings are read.
void prepareProcess()
{
    IniSettings::setCryptFunctions(
        [](const QByteArray &data, const QByteArray &key) { return QUVSymetricCrypt::encrypt(data, key); },
        [](const QByteArray &data, const QByteArray &key) { return QUVSymetricCrypt::decrypt(data, key); });
    qDebug().noquote() << "::main: working=" + QDir::currentPath();
    qDebug() << "::main: LINUX";
    QCoreApplication::addLibraryPath(QStringLiteral("/usr/local/lib64/quv"));
    QDir programParent(QCoreApplication::applicationDirPath());
    // For a program in /opt/quv/bin this adds /opt/quv; at the root cdUp fails and nothing is
    // added.
    if (programParent.cdUp())
        QCoreApplication::addLibraryPath(programParent.absolutePath());
}

// What the settings just read decide before the application exists: the folders, the run log
// and its level, the extra library folder and the run report.
void applySettings(RunContext &ctx)
{
    createConfiguredFolders();
    openRunLog(ctx);
    // Only the exact text Debug gives level 7; a missing setting counts as Release and gives 6, as
    // does debug in small letters.
    setLogLevel(settings()->value(QStringLiteral("logLevel"), QStringLiteral("Release")) == QLatin1String("Debug") ? 7 : 6);
    const QString libraryPath = settings()->value(QStringLiteral("libraryPath"));
    if (!libraryPath.isEmpty())
        QCoreApplication::addLibraryPath(libraryPath);
    startReport(ctx);
    NtpTime::setSynchronizationBlocked(ctx.o.ntpblocked);
}

// The application, connected unless it waits on stand-by, with its diagnostics and the
// service's monitor row.
AutomationApplication *startApplication(RunContext &ctx)
{
    const AutomationOptions &o = ctx.o;
    AutomationApplication *app = createApplication(ctx);
    ctx.login = parseLoginArguments(optionOrEnvironment(o.login, "QUV_LOGIN"), o.connection);
    qDebug().noquote() << "main(): qsConnection " + ctx.login.connection;
    qDebug().noquote() << "::main: g_bStandBy=" + boolText(o.standby);
    if (!o.standby)
        app->init(ctx.login.connection);
    // Comes after init, because the session's database is the fallback.
    openDiagnostics(ctx, app);
    if (!o.serviceid.isEmpty())
        writeMonitorRow(ctx);
    app->setServiceStatistics(ctx.statsDb, ctx.statsDriver, o.serviceid, ctx.monitorId, QVariant(ctx.diagnostics));
    return app;
}

} // namespace

// Returns 2 for a refused command line, 0 after printing the version, -1 when the settings can't
// be loaded, and otherwise the code that endRun settles. The version and settings exits delete the
// Qt application and close the log themselves, since endRun is not reached from there.
int automationMain(int argc, char **argv)
{
    if (!readCommandLine(argc, argv))
        return 2;
    RunContext ctx(automationOptions());
    const AutomationOptions &o = ctx.o;

    // The first log opens before the Qt application, so that what the platform says while it
    // starts goes there and standard error carries nothing but the version line.
    setLogThreadId(true);
    setLoggingFile(QDir::tempPath() + QStringLiteral("/quvautomation.log"), false);
    auto *gui = new GuiApplication(argc, argv);

    if (o.version) {
        printTo(stderr, QStringLiteral("Version: %1\n").arg(QUVClient::version().text()));
        delete gui;
        closeLoggingFile();
        return 0;
    }

    prepareProcess();
    if (!loadSettings(ctx)) {
        delete gui;
        closeLoggingFile();
        return -1;
    }
    applySettings(ctx);
    AutomationApplication *app = startApplication(ctx);

    const ModeChoice choice = chooseMode(o);
    qDebug().noquote() << "main(): mode " + (choice.option.isEmpty() ? QStringLiteral("none") : choice.option);
    ctx.exitCode = runMode(choice, ctx, app, gui);

    endRun(ctx, app, gui);
    closeLoggingFile();
    return ctx.exitCode;
}
