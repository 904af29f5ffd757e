/*
 * Runs the modes that do one task and then end: connection test, backup and restore, rule runs,
 * maintenance jobs, the script worker, sending an envelope and a rule action. A caller asks
 * isOneShotMode() first and then lets runOneShotMode() pick the handler, with six maintenance
 * modes sharing job(). The handlers share the application's session, and those that need a user
 * log in before they work. Results are told through the report log, in some modes also on stdout,
 * and not through the return value: it is 0 except in notifications(), which passes on the code of
 * the supervisor rules.
 */
#include "automationoneshotmodes.h"

#include "automationrunner.h"

#include "automationapplication.h"
#include "automationoptions.h"
#include "automationrun.h"
#include "authorizationmodel.h"
#include "cscriptmanager.h"
#include "csession.h"
#include "guiapplication.h"
#include "inisettings.h"
#include "messengerobject.h"
#include "reportlogger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QtDebug>

namespace {

// Terminal escape sequences. The text after one keeps its colour until the next, so each coloured
// message must end with the reset or later output would stay coloured.
const char kGreen[] = "\x1b[32m";
const char kRed[] = "\x1b[31m";
const char kReset[] = "\x1b[0m";
// Each field has a fixed width and there are no colons, which some file systems refuse in names. A
// time of 14:07:09.042 becomes 14-07-09-042, and the milliseconds keep quick successive backups
// apart.
const char kTimeFormat[] = "yyyy-MM-dd_hh-mm-ss-zzz";

void started(const QString &option, const QString &value = QString())
{
    QString line = QStringLiteral("Program started with parameter -") + option;
    // The test is for null, not empty: the default argument is null and adds nothing, while an
    // empty but non-null value would still add the space.
    if (!value.isNull())
        line += QLatin1Char(' ') + value;
    ReportLogger::log(ReportLogger::Message, line);
}

void printFailure(const char *firstLine, const QString &error)
{
    printTo(stdout, QLatin1String(firstLine) + QLatin1Char('\n') + error + QLatin1Char('\n'));
}

// Keeps handling events until the messenger has nothing pending, so that a mode does not return
// with notifications still under way. The 100 milliseconds limit one round of event handling, not
// the whole wait.
void waitForNotifications(AutomationApplication *app)
{
    while (app->messengerObject()->hasPendingNotificationMessages())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
}

int testConnection(AutomationApplication *app)
{
    ReportLogger::log(ReportLogger::Message, QStringLiteral("Program started with parameter -testconnection."));
    CSession *session = app->session();
    // A file database has no name of its own in the settings: its file is what names it.
    QString name = session->databaseName();
    if (name.isEmpty())
        name = session->database().databaseName();
    if (session->isConnected()) {
        ReportLogger::log(ReportLogger::Message, QStringLiteral("Database connection established successfully!"));
        printTo(stdout, QLatin1String(kGreen) + QStringLiteral("Connection to database ") + QLatin1String(kReset)
                            + name + QLatin1String(kGreen) + QStringLiteral(" established successfully!")
                            + QLatin1String(kReset) + QLatin1Char('\n'));
    } else {
        ReportLogger::log(ReportLogger::Error, QStringLiteral("Database connection failed: %1").arg(session->lastError()));
        // The name is printed between two colour changes so that it stands out in the terminal's
        // normal colour. The session's error text goes on a line of its own.
        printTo(stdout, QLatin1String(kRed) + QStringLiteral("Failed to establish connection to database ")
                            + QLatin1String(kReset) + name + QLatin1String(kRed) + QLatin1Char(':')
                            + QLatin1String(kReset) + QLatin1Char('\n') + session->lastError() + QLatin1Char('\n'));
    }
    return 0;
}

int backup(const AutomationOptions &o, AutomationApplication *app)
{
    // Splits the option into the folder and file name that the session expects. A relative path is
    // resolved against the current directory, so "a.dsb" gives that directory and "a.dsb".
    const QFileInfo file(o.backup);
    started(QStringLiteral("backup"), QDir::toNativeSeparators(o.backup));
    CSession *session = app->session();
    if (session->backupDatabase(file.absolutePath(), file.fileName(), CSession::NamedBackup, static_cast<QObject *>(nullptr))) {
        //: The backup was made.
        ReportLogger::log(ReportLogger::Message, AutomationApplication::tr("BACKUP_SUCCESSFUL"));
    } else {
        ReportLogger::log(ReportLogger::Error, QStringLiteral("Backup failed: %1").arg(session->lastError()));
        printFailure("Failed to create database backup file:", session->lastError());
    }
    return 0;
}

// Used for both the backup's name and the filter that finds old backups, so the two keep the same
// ending. The comparison is case-sensitive: "a.dsb" stays as it is, but "a.DSB" becomes
// "a.DSB.dsb".
QString withSuffix(QString name)
{
    if (!name.endsWith(QLatin1String(".dsb")))
        name += QStringLiteral(".dsb");
    return name;
}

// The target of the rotating backup; empty when the folder is not set or cannot be had.
QString autoBackupTarget(const QString &folder, const QString &pattern)
{
    if (folder.isEmpty())
        return QString();
    // mkdir() creates one level only, so the parent folder must exist already. Its result is not
    // needed, because the isDir() test below catches a failed creation as well as a plain file
    // that bears the folder's name.
    if (!QFileInfo::exists(folder))
        QDir().mkdir(folder);
    if (!QFileInfo(folder).isDir()) {
        qWarning().noquote() << "::getAutoBackupFile(): directory " + folder + " does not exist";
        return QString();
    }
    QString name = pattern;
    name.replace(QLatin1String("$TIMESTAMP"), QDateTime::currentDateTime().toString(QLatin1String(kTimeFormat)));
    return withSuffix(folder + QLatin1Char('/') + name);
}

// Old backups go only once the new one is in place, and then keep counts the new one: a failed
// run must not leave fewer backups than before. Only plain files of the folder that match the
// name pattern are candidates.
void rotateBackups(const QString &folder, const QString &pattern, const QString &target, int keep)
{
    // Zero or a negative number turns rotation off and keeps every backup.
    if (keep <= 0)
        return;
    // Turns the name pattern into a wildcard for earlier backups: "nightly_$TIMESTAMP" becomes
    // "nightly_*.dsb". Hidden files are included so that a pattern starting with a dot finds its
    // own backups too. QDir::Time puts the newest first and Reversed turns that round, so the
    // oldest come first, which the deletion loop relies on.
    QString filter = pattern;
    filter.replace(QLatin1String("$TIMESTAMP"), QLatin1String("*"));
    QFileInfoList older = QDir(folder).entryInfoList({withSuffix(filter)}, QDir::Files | QDir::NoSymLinks | QDir::Hidden,
                                                     QDir::Time | QDir::Reversed);
    const QString newest = QFileInfo(target).absoluteFilePath();
    // The new backup is taken out of the list so that it can never be deleted, whatever its file
    // time says. Going backwards keeps the remaining indexes valid after removeAt().
    for (int i = older.size() - 1; i >= 0; --i) {
        if (older.at(i).absoluteFilePath() == newest)
            older.removeAt(i);
    }
    // One of the kept places belongs to the new backup, hence keep - 1. With keep 3 and four older
    // files the limit is 4 - 2 = 2, so the two oldest go and two older ones remain beside the new
    // one. With fewer files than places the limit is zero or negative and nothing is removed.
    for (int i = 0; i < older.size() - (keep - 1); ++i) {
        qDebug().noquote() << "::getAutoBackupFile(): removing " + older.at(i).fileName();
        QFile::remove(older.at(i).absoluteFilePath());
    }
}

int autoBackup(AutomationApplication *app)
{
    started(QStringLiteral("autobackup"));
    IniSettings *ini = IniSettings::instance();
    // Text that is not a number converts to 0, which rotateBackups() takes as no rotation.
    const int keep = ini->value(QStringLiteral("keepBackupsNum")).toInt();
    QString pattern = ini->value(QStringLiteral("backupname"));
    const QString folder = ini->value(QStringLiteral("backupdir"));
    CSession *session = app->session();
    if (pattern.contains(QLatin1Char('/')) || pattern.contains(QLatin1String(".."))) {
        // The name is a pattern inside backupdir; a path in it would write and rotate elsewhere.
        const QString error = QStringLiteral("backupname must be a file name inside backupdir");
        ReportLogger::log(ReportLogger::Error, QStringLiteral("Failed to write backup to %1: %2").arg(pattern, error));
        printFailure("Failed to create database backup file:", error);
        return 0;
    }
    // The default contains the placeholder as well, so backups under the default name are rotated
    // like those under a configured one.
    if (pattern.isEmpty())
        pattern = QStringLiteral("backup_$TIMESTAMP.dsb");
    const QString target = autoBackupTarget(folder, pattern);
    // An empty target means there is no usable folder. It skips the backup and ends in the same
    // error report as a backup that failed.
    if (!target.isEmpty()) {
        const QFileInfo file(target);
        if (session->backupDatabase(file.absolutePath(), file.fileName(), CSession::AutomaticBackup, static_cast<QObject *>(nullptr))) {
            ReportLogger::log(ReportLogger::Message, QStringLiteral("Backup successfully written to file %1.")
                                                         .arg(QDir::toNativeSeparators(target)));
            // Rotation receives the pattern with its placeholder still in it, since the finished
            // target name would match only the new file. It runs only after the backup succeeded.
            rotateBackups(folder, pattern, target, keep);
            return 0;
        }
    }
    ReportLogger::log(ReportLogger::Error, QStringLiteral("Failed to write backup to %1: %2")
                                               .arg(QDir::toNativeSeparators(target), session->lastError()));
    printFailure("Failed to create database backup file:", session->lastError());
    return 0;
}

int restore(const AutomationOptions &o, AutomationApplication *app)
{
    const QFileInfo file(o.restore);
    started(QStringLiteral("restore"), QDir::toNativeSeparators(o.restore));
    CSession *session = app->session();
    // The folder and the file name are passed separately, as for a backup, with a relative path
    // resolved against the current directory.
    if (session->restoreDatabase(file.absolutePath(), file.fileName(), 17)) {
        ReportLogger::log(ReportLogger::Message, QStringLiteral("Restore successful."));
    } else {
        ReportLogger::log(ReportLogger::Error, QStringLiteral("Restore failed: %1").arg(session->lastError()));
        printFailure("Failed to restore databse from backup file:", session->lastError());
    }
    return 0;
}

// Without a database these modes did nothing: that must not read as a run that succeeded.
bool requireConnection(AutomationApplication *app)
{
    if (app->session()->isConnected())
        return true;
    ReportLogger::log(ReportLogger::Error,
                      //: Connecting to the database failed: %1
                      AutomationApplication::tr("DATABASE_CONNECTION_FAILED_%1").arg(app->session()->lastError()));
    return false;
}

// The connection is checked before the login, so that a missing database is reported as such. The
// code of the rule run is kept while outstanding notifications are delivered, and returned
// afterwards.
int notifications(const AutomationOptions &o, AutomationApplication *app)
{
    started(QStringLiteral("notifications"));
    if (!requireConnection(app))
        return 0;
    ReportLogger::log(ReportLogger::Message, QStringLiteral("Database connection established successfully!"));
    if (!app->login())
        return 0;
    const int code = app->runSupervisorRules(o.notificationrules);
    waitForNotifications(app);
    return code;
}

int externArchive(const AutomationOptions &o, AutomationApplication *app)
{
    started(QStringLiteral("externarchive"));
    // Both ways below log in after this point, so the plugin choice is already set when they do.
    // Keep it ahead of the branch.
    app->scriptManager()->setPluginLoad(CScriptManager::PluginLoadFlags(8));
    if (o.scriptdebug) {
        // Under the debugger the runner logs in and runs the rules, as it does for the other modes.
        AutomationRunner runner(app);
        // The login is added before the rules because the rules need a logged-in user. This branch
        // does not log in itself, unlike the one below.
        runner.addAction(AutomationRunner::Login, QVariant(), false);
        runner.addAction(AutomationRunner::ExternArchive, o.externarchiverules, true);
        runner.run();
        return 0;
    }
    if (!app->login())
        return 0;
    // The companies are asked for only after the login. The same rule selection is run once for
    // each of them, and the wait for notifications comes after the last one, not after each.
    for (const QString &companyId : app->authorizationModel()->companies())
        app->runExternArchiveRules(companyId, o.externarchiverules);
    waitForNotifications(app);
    return 0;
}

// Common frame for the six maintenance modes: log the start, log in, run one task. A new job needs
// an entry in the name table as well as a case in the switch.
int job(AutomationMode mode, const AutomationOptions &o, AutomationApplication *app)
{
    using M = AutomationMode;
    if (mode == M::UpdateTableContextual)
        qDebug().noquote() << "main(): g_iUpdateTableContextual=" + QString::number(o.updatetablecontextual);
    if (mode == M::RenewSupportingData)
        qDebug().noquote() << "main(): g_iRenewSupportingData=" + QString::number(o.renewsupportingdata);
    // Maps the mode to the option name that goes into the start message. The enum is converted to
    // int to serve as the hash key, so the lookup below must convert it in the same way.
    static const QHash<int, const char *> names{
        {int(M::UpdateSearchIndex), "updatesearchindex"},         {int(M::RecreateSearchIndex), "recreatesearchindex"},
        {int(M::UpdateTableContextual), "updatetablecontextual"}, {int(M::RenewSupportingData), "renewsupportingdata"},
        {int(M::UpdateSignatureData), "updatesignaturedata"},     {int(M::CheckCertValidity), "checkcertvalidity"}};
    started(QLatin1String(names.value(int(mode))));
    if (!app->login())
        return 0;
    switch (mode) {
    case M::UpdateSearchIndex:
        app->updateSearchIndex(app->session(), o.searchindexmaxcount);
        break;
    case M::RecreateSearchIndex:
        app->recreateSearchIndex(o.searchindexmaxcount);
        break;
    case M::UpdateTableContextual:
        app->updateTableContextual(o.updatetablecontextual);
        break;
    case M::RenewSupportingData:
        app->renewSupportingData(o.renewsupportingdata);
        break;
    case M::UpdateSignatureData:
        app->updateAllDocumentsSignatureData();
        break;
    // Stands for CheckCertValidity, the one job without a case of its own. Any mode that is not
    // listed above would therefore run the certificate check.
    default:
        app->checkCertValidity();
        break;
    }
    return 0;
}

// Takes the user and password from the login arguments, whereas most other modes use the login()
// without arguments.
int scriptWorker(const LoginArguments &login, AutomationApplication *app)
{
    // The worker project runs inside the login, which starts the script manager in worker mode.
    if (app->login(login.user, login.password))
        qDebug() << "main(): script worker";
    return 0;
}

int sendEnvelope(const AutomationOptions &o, AutomationApplication *app, GuiApplication *gui)
{
    qDebug().noquote() << "main(): g_qsSendEnvelope " + o.sendenvelope;
    // The order matters: without a connection the login is not tried, and the missing database is
    // what gets logged.
    if (!requireConnection(app) || !app->login())
        return 0;
    qDebug() << "main(): logged in ok";
    QFile file(o.sendenvelope);
    if (!file.open(QIODevice::ReadOnly)) {
        ReportLogger::log(ReportLogger::Error, QStringLiteral("Cannot read the envelope file %1").arg(o.sendenvelope));
        return 0;
    }
    // The whole file is read before the event loop starts. The queued call below stores its own
    // copy of the bytes, so it does not depend on this variable or on the open file.
    const QByteArray content = file.readAll();
    // Connected before the send is queued, so the finishing signal cannot be missed. Sending
    // starts only once exec() handles the queued call, which means quit() reaches a running loop:
    // called before exec(), it would have no effect and the loop would not end. The loop depends
    // on sendReceiveFinished being emitted.
    QObject::connect(app, &AutomationApplication::sendReceiveFinished, gui, &GuiApplication::quit, Qt::QueuedConnection);
    // The method is looked up by name at run time, so it must stay known to Qt's meta-object
    // system under this name with one QByteArray parameter. Renaming it would not be noticed by
    // the compiler.
    QMetaObject::invokeMethod(app, "sendEnvelope", Qt::QueuedConnection, Q_ARG(QByteArray, content));
    qDebug() << "main(): start event loop";
    gui->exec();
    qDebug() << "main(): event loop ended";
    // Gives events still queued when the loop ended a chance to be handled before the mode
    // returns.
    QCoreApplication::processEvents();
    return 0;
}

// A rule action that cannot run is an error of the run: the scheduler must not record it done.
void ruleActionFailed(const char *why)
{
    qDebug().noquote() << "main(): applying rule action: " + QLatin1String(why);
    ReportLogger::log(ReportLogger::Error, QStringLiteral("Rule action not applied: %1").arg(QLatin1String(why)));
}

int ruleAction(const AutomationOptions &o, const LoginArguments &login, AutomationApplication *app)
{
    qDebug().noquote() << "Login: " + login.user;
    if (!app->login(login.user, login.password)) {
        ruleActionFailed("failed to log in");
        return 0;
    }
    // Both ids are required. The execution data, receiver nodes and flags are not checked, only
    // written to the debug output.
    if (o.ruleid.isEmpty() || o.ruledocumentid.isEmpty()) {
        ruleActionFailed("missing parameters for rule action");
        return 0;
    }
    qDebug().noquote() << "main(): applying rule action: begin " + o.ruleid + " " + o.ruledocumentid + " "
                              + o.ruleexecutiondata + " " + o.rulereceivernodes + " " + QString::number(o.ruleflags);
    // The saving rules are the document services' and none is loaded in this build.
    ruleActionFailed("missing rule");
    return 0;
}

} // namespace

// Converts to the local 8-bit encoding and writes by length, so a percent sign in an error text or
// file name is printed as it is and not read as a format. The flush makes the text appear at once,
// even when the output goes to a pipe.
void printTo(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Must agree with runOneShotMode(): of the fifteen modes listed, nine have a case there and the
// other six are handled by job().
bool isOneShotMode(AutomationMode mode)
{
    using M = AutomationMode;
    switch (mode) {
    case M::TestConnection:
    case M::Backup:
    case M::AutoBackup:
    case M::Restore:
    case M::Notifications:
    case M::ExternArchive:
    case M::UpdateSearchIndex:
    case M::RecreateSearchIndex:
    case M::UpdateTableContextual:
    case M::RenewSupportingData:
    case M::UpdateSignatureData:
    case M::CheckCertValidity:
    case M::ScriptWorker:
    case M::SendEnvelope:
    case M::RuleAction:
        return true;
    default:
        return false;
    }
}

// Expects a mode that isOneShotMode() accepts. Other modes are not refused here: they would fall
// through to job() and end in its default branch. The login arguments matter only to the script
// worker and the rule action, and the GUI application only to sending an envelope, which needs its
// event loop.
int runOneShotMode(AutomationMode mode, const AutomationOptions &o, const LoginArguments &login,
                   AutomationApplication *app, GuiApplication *gui)
{
    using M = AutomationMode;
    switch (mode) {
    case M::TestConnection:
        return testConnection(app);
    case M::Backup:
        return backup(o, app);
    case M::AutoBackup:
        return autoBackup(app);
    case M::Restore:
        return restore(o, app);
    case M::Notifications:
        return notifications(o, app);
    case M::ExternArchive:
        return externArchive(o, app);
    case M::ScriptWorker:
        return scriptWorker(login, app);
    case M::SendEnvelope:
        return sendEnvelope(o, app, gui);
    case M::RuleAction:
        return ruleAction(o, login, app);
    default:
        return job(mode, o, app);
    }
}
