/*
 * Runs the jobs described by the scheduler's database entries as child processes and records how
 * each run ended. start() creates two process pools, one for the automation program and one for
 * the script worker; initEntries() then turns the rows into jobs, which one ScheduleProcessor per
 * pool runs. Internal HTTP commands start a job at once through the same processors, or ask for a
 * reload. Ends of runs come back as signals, and jobFinished() writes the history row. Waiting for
 * children keeps the event loop running, so m_reloading, m_reloadAgain and m_stopping keep
 * reloads, requests and the stop from getting in each other's way.
 */
#include "schedulerservice.h"

#include "ccriteria.h"
#include "pgconnection.h"
#include "cplugincommand.h"
#include "databaseentry.h"
#include "databasefield.h"
#include "databasetable.h"
#include "httpserver.h"
#include "inisettings.h"
#include "inisettingscheck.h"
#include "inisettingsex.h"
#include "json.h"
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"
#include "quvservices.h"
#include "quvsymetriccrypt.h"
#include "schedule.h"
#include "schedulejob.h"
#include "scheduleprocesspool.h"
#include "scheduleprocessor.h"
#include "schedulerhistory.h"
#include "schedulerowwriter.h"
#include "schedulersettingsentry.h"
#include "scriptjob.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <QtDebug>

#include <climits>
#include <utility>
#include <cstdio>

namespace {

const char MonitorTable[] = "quv_cc_scheduler_monitor";
// The run rows with service, started and stopped state that closeUnfinishedRuns() closes. The rows
// jobFinished() writes go to SchedulerHistory::table() and have other columns.
const char HistoryTable[] = "quv_cc_scheduler_history";
// Rows whose metadata names another connection id are skipped by loadRow() and loadScriptRow().
const char CommonConnection[] = "_common_";
const int DefaultLogDeleteDays = 7;
const int DefaultHistoryLimit = 1000;
const int MonitorRowDays = 7;
const int DefaultStopTimeoutSecs = 60;

// A parameter that counts by its key alone; the value stays empty.
Parameter flag(const char *key)
{
    return Parameter(QLatin1String(key), QString());
}

Parameter option(const char *key, const QString &value)
{
    return Parameter(QLatin1String(key), value);
}

// A metadata value read as text: a missing key, or a value of another JSON type, is empty.
QString text(const QJsonObject &metadata, const char *key)
{
    return metadata.value(QLatin1String(key)).toString();
}

// A count setting: `fallback` when empty, its integer value otherwise, 0 when it is no integer.
DatabaseField column(const char *name, QVariant::Type type, int length = 0)
{
    // The flags follow from the name alone: a column called exactly "id" becomes the key, and the
    // last flag is the opposite of that. Renaming a column to or from "id" therefore changes more
    // than its name.
    const bool key = qstrcmp(name, "id") == 0;
    return DatabaseField(QLatin1String(name), type, length, key, false, !key);
}

} // namespace

SchedulerService::SchedulerService(int argc, char **argv, const QString &name)
    : QUVServiceBase(argc, argv, QUVServices::baseName(QUVServices::SvcScheduler), name)
{
    setServiceDescription(QStringLiteral("The service is periodically running quvautomation program for various tasks."));
    // Set for the whole process and before start() reads the first setting, so that encrypted
    // values can be read from then on.
    IniSettings::setCryptFunctions(
        [](const QByteArray &data, const QByteArray &key) { return QUVSymetricCrypt::encrypt(data, key); },
        [](const QByteArray &data, const QByteArray &key) { return QUVSymetricCrypt::decrypt(data, key); });
    setServiceId(QUVServices::id(QUVServices::SvcScheduler));
    // Built from serviceId(), so the id has to be set before it.
    setSpecialIni(serviceId() + QStringLiteral(".ini"));
    m_historyWriter = new ScheduleRowWriter(this);
    // Only the rows that jobFinished() posts with reported set can arrive here. The text is the
    // same as for a failed direct write, so both read alike in the log.
    connect(m_historyWriter, &ScheduleRowWriter::failed, this, [](const QString &error, const QString &) {
        qWarning().noquote() << "SchedulerService::jobFinished: no history row: " + error;
    });
    for (const char *table : {"quv_cc_processes_monitor", "quv_cc_scheduler_monitor", "quv_cc_scheduler_history"})
        frameworkTables().append(QUVServices::table(QLatin1String(table)));
    // Other parts of the product write the entries, but a fresh database must have both tables
    // for the first load and the first finished run.
    frameworkTables().append(entriesTable());
    frameworkTables().append(historyTable());
}

// The history writer is a QObject child and goes with the base class; its own destructor still
// writes the rows that were posted.
SchedulerService::~SchedulerService() = default;

// Has to hold every column that loadEntries() and newJob() rely on: id, type, schedule, onetime
// and metadata become the job, and created_at gives the order of loading.
DatabaseTable SchedulerService::entriesTable()
{
    DatabaseTable table(SchedulerSettingsEntry::table());
    table.addDatabaseField(column("id", QVariant::String, 255));
    table.addDatabaseField(column("type", QVariant::Int));
    table.addDatabaseField(column("schedule", QVariant::String, 255));
    table.addDatabaseField(column("onetime", QVariant::Int));
    table.addDatabaseField(column("metadata", QVariant::String));
    table.addDatabaseField(column("created_at", QVariant::DateTime));
    return table;
}

// One row per finished run, filled in jobFinished(). entry_id holds the job id, which is the id of
// the entries row, so several runs of one entry share it.
DatabaseTable SchedulerService::historyTable()
{
    DatabaseTable table(SchedulerHistory::table());
    table.addDatabaseField(column("id", QVariant::String, 255));
    table.addDatabaseField(column("entry_id", QVariant::String, 255));
    table.addDatabaseField(column("executed_at", QVariant::DateTime));
    table.addDatabaseField(column("status", QVariant::Int));
    table.addDatabaseField(column("log_file", QVariant::String));
    return table;
}

// The run-time limit without output is configured in minutes and returned in milliseconds: 10
// becomes 600000. The upper bound 35791 is the last count that fits, giving 2147460000. Without a
// setting the result is -1; newJob() sets a limit only above 0, so 0 leaves the job without one
// too.
int SchedulerService::idleTimeoutMsecs(const IniSettings *ini)
{
    // Minutes times 60000 overflow 32 bits from 35,792 minutes on; a limit that wrapped would
    // kill every child at once or never.
    const int minutes = IniSettingsCheck(ini).integerOr(QStringLiteral("idleTimeout"), 0, INT_MAX / 60000, -1);
    return minutes < 0 ? -1 : minutes * 60000;
}

// Configured in seconds, returned in milliseconds: 60, the default, becomes 60000. The bound
// INT_MAX / 1000 keeps the product within an int.
int SchedulerService::stopTimeoutMsecs(const IniSettings *ini)
{
    return IniSettingsCheck(ini).integerOr(QStringLiteral("stopTimeout"), 0, INT_MAX / 1000, DefaultStopTimeoutSecs) * 1000;
}

QStringList SchedulerService::iniKeysFromDb() const
{
    // Appended to the base class's list rather than replacing it, so the keys the base needs stay
    // in.
    return QUVServiceBase::iniKeysFromDb() << QStringLiteral("scheduler%") << QStringLiteral("scriptJob%");
}

QString SchedulerService::automationIni() const
{
    // Handed to the children of both pools as their "ini" option; the service itself reads its
    // settings elsewhere.
    return settingsDir() + QStringLiteral("/quvautomation.ini");
}

// ---- Start and stop ----------------------------------------------------------------------------

void SchedulerService::start()
{
    QUVServiceBase::start();
    // Returning here leaves the pools and processors null, which is why stop(), pause() and
    // resume() check them before use.
    if (!isStartSucceeded()) {
        qWarning("SchedulerService::start: failed");
        return;
    }

    int port = 0;
    // A missing port does not end the start: the timetable still runs, and only the internal
    // commands cannot be received. The port is filled in by the call.
    if (!startInternalHttpServer(port)) {
        std::fprintf(stderr, "Server port is not defined for service %s!\n", serviceName().toLocal8Bit().constData());
        logMessage(QStringLiteral("Server port is not defined for service %1!").arg(serviceName()), Error);
    } else {
        qInfo().noquote() << "SchedulerService::start: listening on internal port " + QString::number(port);
    }

    // Has to come before the first job can run. The update picks rows by service and an empty
    // stopped column, which would match a run of this start just as well.
    closeUnfinishedRuns();

    const QString programDir = QCoreApplication::applicationDirPath();
    // A path from the common settings wins; without one the program is expected beside the
    // service's own binary.
    QString automationPath = commonIni()->value(QStringLiteral("automationPath"));
    if (automationPath.isEmpty())
        automationPath = programDir + QStringLiteral("/quvautomation4");
    QString workerPath = commonIni()->value(QStringLiteral("workerPath"));
    if (workerPath.isEmpty())
        workerPath = programDir + QStringLiteral("/quvjobhost");
    // Taken once for the scheduled jobs that loadRow() builds. The sendReceiveReq command asks the
    // settings again at each request.
    m_parallelSendReceive = specialIni()->value(QStringLiteral("parallelSendReceive")) == QLatin1String("true");
    m_automationPool = createPool(automationPath);
    m_workerPool = createPool(workerPath);

    const QString logFolder = QDir::cleanPath(dataDir() + QStringLiteral("/schedulerlog"));
    makeFolder(logFolder, "log");
    // $TIMESTAMP and $PID stay in the path as placeholders, since the pid exists only once a child
    // runs. newJob() copies this path into each job, so it has to be set before initEntries(), as
    // does m_idleTimeout.
    m_qsSchedulerLogFilePath = QDir(logFolder).absoluteFilePath(QStringLiteral("automation_schedule_$TIMESTAMP_$PID.log"));
    makeFolder(QDir::cleanPath(dataDir() + QStringLiteral("/report")), "report");

    m_idleTimeout = idleTimeoutMsecs(specialIni().data());
    qInfo().noquote() << "SchedulerService::start: automation program " + automationPath + ", script worker "
                             + workerPath + ", idle timeout " + QString::number(m_idleTimeout)
                             + " ms, parallel send/receive " + (m_parallelSendReceive ? "on" : "off")
                             + ", child logs " + m_qsSchedulerLogFilePath;

    // The first load goes the same way as a later reload; with no processor and no child yet, the
    // drain has nothing to wait for. It needs both pools to exist.
    initEntries();
    registerCleanup(logFolder);
    afterStart();
    qInfo("SchedulerService::start: end");
}

// Both pools get the same wiring, so everything that follows a run's end is shared and the
// handlers do not know which pool it came from.
ScheduleProcessPool *SchedulerService::createPool(const QString &program)
{
    auto *pool = new ScheduleProcessPool(this);
    pool->setProgramPath(program);
    pool->setStatisticsDatabase(globalDatabase());
    pool->setServiceId(serviceId());
    // Connected before any runner exists, so that the run's log path is taken before the
    // runner's end report reaches jobFinished within the same signal.
    connect(pool, &ScheduleProcessPool::finished, this,
            [this, pool](const QString &id, int, QProcess::ExitStatus, const QDateTime &, qlonglong pid) {
                // jobFinished() compares this pid with the one it is given to tell whether the two
                // values noted here belong to its run.
                m_endedPid = pid;
                m_endedLogFile = pool->logFile(id);
            });
    connect(pool, &ScheduleProcessPool::actionFinished, this, &SchedulerService::actionFinished);
    connect(pool, &ScheduleProcessPool::processTerminated, this, &SchedulerService::processTerminated);
    // A reconnect replaces the service's connection: the pool's rows follow it, or they would go
    // to the closed one for good.
    connect(pool, &ScheduleProcessPool::checkConnection, this, [this, pool](const QString &context) {
        checkConnection(context);
        pool->setStatisticsDatabase(globalDatabase());
    });
    // Query errors of the pool become the service's last error, with the pool's function name as
    // the context.
    connect(pool, &ScheduleProcessPool::queryError, this,
            [this](const QString &error, const QString &function) { setLastError(error, function); });
    connect(pool, &ScheduleProcessPool::sendResponse, this,
            [this](const QHttpResponseHeader &header, const QByteArray &body, const QString &httpSocketId) {
                sendInternalResponse(header, body, httpSocketId);
            });
    return pool;
}

// An existing folder passes too, as mkpath() succeeds on it; the checks after it catch a file of
// that name and a folder without write permission. The result is only told: start() goes on either
// way.
bool SchedulerService::makeFolder(const QString &path, const char *what)
{
    if (QDir().mkpath(path) && QFileInfo(path).isDir() && QFileInfo(path).isWritable())
        return true;
    // Every child would write its log into a folder that is not there, and lose it.
    const QString message = QStringLiteral("SchedulerService::start: the %1 folder %2 cannot be created or written")
                                .arg(QLatin1String(what), path);
    qWarning().noquote() << message;
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    return false;
}

// Registers three clean-ups with the base class: log files by age, this service's monitor rows by
// age, and the history by number of rows. The given folder has to be the one the child log path
// points into.
void SchedulerService::registerCleanup(const QString &logFolder)
{
    // A count that is no number reads as 0, as before, but is told.
    const IniSettingsCheck check(specialIni().data());
    const int logDays = check.integerOr(QStringLiteral("logDeleteDays"), INT_MIN, INT_MAX, DefaultLogDeleteDays, 0);
    const int historyLimit =
        check.integerOr(QStringLiteral("logDeleteEntriesLimit"), INT_MIN, INT_MAX, DefaultHistoryLimit, 0);
    qInfo("SchedulerService::start: logDeleteDays=%d logDeleteEntriesLimit=%d", logDays, historyLimit);
    // Only names ending in .log are covered, which is the ending of the child log path set in
    // start().
    addDeleteLogDir(QDir(logFolder), QStringLiteral("*.log"), logDays);
    // Limited to this service's id, so the rows of other services in the same table stay.
    addDeleteTableEntries(QLatin1String(MonitorTable), QStringLiteral("started"), MonitorRowDays, serviceId());
    addDeleteTableEntriesLimit(SchedulerHistory::table(), QStringLiteral("executed_at"), historyLimit);
}

// The reason stored in error_string for each run that closeUnfinishedRuns() closes.
QString SchedulerService::unfinishedRunText()
{
    return QStringLiteral("Process not finished: the scheduler ended without its stop");
}

void SchedulerService::closeUnfinishedRuns()
{
    // The history rows of runs an earlier run of this service left open (killed, crashed): they
    // get their end and the reason, or the run would read as still going for good.
    QSqlQuery close(globalDatabase());
    // A table name cannot be a bound value in SQL, so it is put in as text. The three placeholders
    // are filled by position: the end time, the reason, the service id. The real end is not known,
    // so the time of this start stands for it.
    close.prepare(QStringLiteral("update %1 set stopped = ?, error = 1, error_string = ? where service = ? and stopped is null")
                      .arg(QLatin1String(HistoryTable)));
    close.addBindValue(QDateTime::currentDateTime());
    close.addBindValue(unfinishedRunText());
    close.addBindValue(serviceId());
    // A failed update is only logged: old rows left open do not keep the service from starting.
    if (!close.exec())
        qWarning().noquote() << "SchedulerService::start: unfinished runs not closed: " + close.lastError().text();
    else if (close.numRowsAffected() > 0)
        qInfo("SchedulerService::start: %d runs of an earlier start closed as not finished", close.numRowsAffected());
    // Its monitor rows describe children that are gone.
    DatabaseEntry::removeEntries(globalDatabase(), QLatin1String(MonitorTable),
                                 CCriteria(QStringLiteral("service"), CCriteria::Equal, serviceId()));
}

void SchedulerService::stop()
{
    qDebug("SchedulerService::stop: begin");
    // Set before the first wait: a reload that is waiting for its children sees it when its wait
    // returns, and neither loads the entries nor goes round again.
    m_stopping = true;
    const int limit = stopTimeoutMsecs(specialIni().data());
    QElapsedTimer clock;
    clock.start();
    const QList<ScheduleProcessPool *> pools = {m_automationPool, m_workerPool};
    // Both pools are told to stop before either is waited for, so their children can end side by
    // side within the limit.
    for (ScheduleProcessPool *pool : pools) {
        if (pool)
            pool->stop();
    }
    // One limit for both pools together: a child without a channel must not hold the stop for
    // its whole run-time limit.
    for (ScheduleProcessPool *pool : pools) {
        if (!pool || pool->allFinished())
            continue;
        qDebug("SchedulerService::stop(): waitForFinished");
        // Each pool gets what is left of the common limit. With 60000 ms and a first pool that
        // took 45000, the second gets 15000; once the limit is used up it gets 0, as qMax keeps
        // the rest from going negative.
        if (!pool->waitForFinished(int(qMax<qint64>(0, limit - clock.elapsed()))))
            qWarning("SchedulerService::stop: children still ran after %d s; they were terminated", limit / 1000);
    }
    if (globalDatabase().isOpen())
        DatabaseEntry::removeEntries(globalDatabase(), QLatin1String(MonitorTable),
                                     CCriteria(QStringLiteral("service"), CCriteria::Equal, serviceId()));
    // A stop that came while a reload waited for its children: the reload ends without loading
    // (it sees the stop when the wait returns), and its callers hear so while the channel is
    // still open.
    const QStringList answers = std::exchange(m_refreshAnswers, {});
    // Taking the list over empties the member, so the reload that resumes later finds no one left
    // to answer and does not send a second reply.
    for (const QString &id : answers) {
        answer(503, QStringLiteral("Service Unavailable"), id);
        // The channel is closed next, which drops what was not written yet.
        if (internalHttpServer())
            internalHttpServer()->flushSocket(id);
    }
    // Comes last, because the steps above still need the database and the internal channel.
    QUVServiceBase::stop();
    qDebug("SchedulerService::stop: end");
}

void SchedulerService::pause()
{
    // A processor exists only after the first row for it was loaded, so either may be null. The
    // pools are not touched here.
    if (m_automationProcessor)
        m_automationProcessor->pause();
    if (m_workerProcessor)
        m_workerProcessor->pause();
}

void SchedulerService::resume()
{
    if (m_automationProcessor)
        m_automationProcessor->resume();
    if (m_workerProcessor)
        m_workerProcessor->resume();
}

// ---- Entries -----------------------------------------------------------------------------------

void SchedulerService::initEntries(const QString &httpSocketId)
{
    // Noted before the check for a running reload, so that a caller who comes during one is
    // answered as well. The first load passes no id and owes no answer.
    if (!httpSocketId.isEmpty())
        m_refreshAnswers << httpSocketId;
    if (m_reloading) {
        // Inside the wait of the running reload; the wait's event loop is running already, so
        // a reload started here would not wait at all.
        qInfo("SchedulerService::initEntries: a reload was asked for while one waits; it follows that one");
        m_reloadAgain = true;
        return;
    }
    m_reloading = true;
    // However many requests arrive during one pass, they lead to a single further pass. With one
    // reload waiting and three more asked for, the entries load twice and then all four callers
    // get their answer.
    do {
        m_reloadAgain = false;
        loadEntries();
    } while (m_reloadAgain && !m_stopping);
    m_reloading = false;
    // The ids are copied and the list cleared before the first answer goes out, so each caller is
    // answered once. After a stop the list is empty already.
    const QStringList answers = m_refreshAnswers;
    m_refreshAnswers.clear();
    for (const QString &id : answers)
        answer(200, QStringLiteral("OK"), id);
}

void SchedulerService::drainPools()
{
    // The timers of the old jobs stop first: one that fired during the wait would queue a run
    // that starts once the pools start again, for an entry that may be gone.
    if (m_workerProcessor)
        m_workerProcessor->stop();
    if (m_automationProcessor)
        m_automationProcessor->stop();
    // No null check here: start() creates both pools before the first load, and a refresh command
    // needs the channel and comes after that.
    for (ScheduleProcessPool *pool : {m_automationPool, m_workerPool})
        pool->stop();
    for (ScheduleProcessPool *pool : {m_automationPool, m_workerPool}) {
        if (!pool->allFinished()) {
            qDebug("SchedulerService::initEntries: waitForFinished");
            pool->waitForFinished();
        }
    }
    // Done after the wait and not before it, so that runs queued while the children were still
    // ending are dropped too.
    for (ScheduleProcessPool *pool : {m_automationPool, m_workerPool}) {
        if (const int dropped = pool->dropQueued())
            qInfo("SchedulerService::initEntries: %d queued runs of the old jobs dropped", dropped);
    }
}

void SchedulerService::loadEntries()
{
    qInfo("SchedulerService::initEntries: reloading the entries");
    drainPools();
    // A stop that came during the wait has closed the database and ends the program.
    if (m_stopping)
        return;
    if (m_workerProcessor)
        m_workerProcessor->clearJobs();
    if (m_automationProcessor)
        m_automationProcessor->clearJobs();
    // The pools start before the processors, so that a run a processor hands over finds its pool
    // open again.
    m_automationPool->start();
    m_workerPool->start();

    SchedulerSettingsEntryList rows;
    // Oldest entry first, which is also the order in which the jobs are added within each kind.
    if (!DatabaseEntry::findEntries(globalDatabase(), SchedulerSettingsEntry::table(), CCriteria(), &rows,
                                    {qMakePair(QStringLiteral("created_at"), Qt::AscendingOrder)}))
        qWarning().noquote() << "SchedulerService::initEntries: the entries cannot be read: " + DatabaseEntry::lastError();
    // Each row is taken by exactly one of the two loops: script tasks go to the worker pool, every
    // other type to the automation pool. Each processor starts after its jobs are in.
    for (const SchedulerSettingsEntry &row : qAsConst(rows)) {
        if (row.type() != ScheduleEntry::ScriptTask)
            loadRow(row);
    }
    if (m_automationProcessor)
        m_automationProcessor->start();
    for (const SchedulerSettingsEntry &row : qAsConst(rows)) {
        if (row.type() == ScheduleEntry::ScriptTask)
            loadScriptRow(row);
    }
    if (m_workerProcessor)
        m_workerProcessor->start();
    qInfo("SchedulerService::initEntries: %d automation jobs, %d script jobs",
          m_automationProcessor ? m_automationProcessor->runners().size() : 0,
          m_workerProcessor ? m_workerProcessor->runners().size() : 0);
}

// Tells by its result whether the row can be used; on false the output object is left as it was.
// Valid JSON that is not an object, such as an array, is refused like a parse error, and the
// caller skips just that row.
bool SchedulerService::readMetadata(const SchedulerSettingsEntry &row, QJsonObject *metadata) const
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(row.metadata().toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        qInfo().noquote() << "SchedulerService::start: Failed to parse entry metadata; row " + row.id() + " skipped";
        return false;
    }
    *metadata = document.object();
    return true;
}

// Creates the processor at the first row that needs it and returns the same one afterwards. The
// slot is the address of the member, so creation here is also what makes the member non-null for
// the rest of the class.
ScheduleProcessor *SchedulerService::processor(ScheduleProcessPool *pool, ScheduleProcessor **slot)
{
    if (!*slot) {
        *slot = new ScheduleProcessor(pool, this);
        // Once for the life of the service: a reload keeps the processor and its connections,
        // so that each finished run reaches the service once.
        connect(*slot, &ScheduleProcessor::removedOnetime, this, &SchedulerService::removeOnetime);
        connect(*slot, &ScheduleProcessor::jobFinished, this, &SchedulerService::jobFinished);
    }
    return *slot;
}

// Builds the job from one row with a timetable of a single entry. Parameters go to two places:
// those in entryParameters belong to the timetable entry, those in parameters to the job itself.
// The log path is kept apart as a generated parameter, from where jobFinished() can read it again.
// Callers pass the result straight to addJob().
ScheduleJob *SchedulerService::newJob(const SchedulerSettingsEntry &row, const QString &name,
                                      const Parameters &entryParameters, const Parameters &parameters) const
{
    auto entry = QSharedPointer<ScheduleEntry>::create();
    entry->setScheduleString(row.schedule());
    entry->setId(row.id());
    entry->setOnetime(row.onetime());
    entry->setTaskType(ScheduleEntry::taskTypeFromInt(row.type()));
    entry->setParameters(entryParameters);
    Schedule schedule;
    schedule.addTimetableEntry(entry);

    auto *job = new ScheduleJob;
    job->setJobId(row.id());
    job->setOnetime(row.onetime());
    job->setName(name);
    job->setSchedule(schedule);
    job->setParameters(parameters);
    job->setGeneratedParameters(Parameters({option("log", m_qsSchedulerLogFilePath)}));
    if (m_idleTimeout > 0)
        job->setIdleTimeout(m_idleTimeout);
    qInfo().noquote() << "SchedulerService::initEntries: job " + name + " of entry " + row.id() + " at \""
                             + row.schedule() + "\"" + (row.onetime() ? ", one-time" : "");
    return job;
}

void SchedulerService::loadRow(const SchedulerSettingsEntry &row)
{
    QJsonObject metadata;
    if (!readMetadata(row, &metadata))
        return;
    if (text(metadata, "schedulerEntryServiceConectionId") != QLatin1String(CommonConnection)) {
        qInfo().noquote() << "SchedulerService::start: Wrong connection id; row " + row.id() + " skipped";
        return;
    }
    const ScheduleEntry::TaskType type = ScheduleEntry::taskTypeFromInt(row.type());
    // The id of the row leads the name, so jobs of the same type stay distinct. runScheduleTask
    // finds its job by the id, not by this name.
    const QString name = row.id() + ScheduleEntry::taskTypeName(type);
    Parameters parameters({option("ini", automationIni())});
    Parameters entryParameters;
    switch (type) {
    case ScheduleEntry::SendReceive:
        parameters << flag("sendreceive");
        if (m_parallelSendReceive)
            entryParameters << flag("sendreceiveparallel");
        break;
    case ScheduleEntry::CertCheck:
        parameters << flag("checkcertvalidity");
        break;
    case ScheduleEntry::TimeRules: {
        parameters << flag("notifications");
        ScheduleProcessor *target = processor(m_automationPool, &m_automationProcessor);
        // Empty parts stay and nothing is trimmed: each part is one job.
        for (const QString &rule : text(metadata, "notificationrules").split(QLatin1Char(','))) {
            qDebug().noquote() << "Rule: " + rule;
            Parameters ruleParameters = parameters;
            ruleParameters.removeKeys(QStringLiteral("notificationrules"));
            ruleParameters << option("notificationrules", rule);
            // The rule is added to the name because all jobs of this row share its id. Job and
            // timetable entry get the same parameters.
            target->addJob(newJob(row, name + rule, ruleParameters, ruleParameters));
        }
        // The jobs are added already; going on to the end of the method would add one more without
        // a rule.
        return;
    }
    case ScheduleEntry::RuleAction: {
        parameters << flag("ruleaction");
        // Works on parameters by reference. An absent or non-text metadata value reads as empty
        // and then leaves its option out altogether, instead of passing an empty one.
        const auto addIfSet = [&parameters](const char *key, const QString &value) {
            if (!value.isEmpty())
                parameters << option(key, value);
        };
        addIfSet("ruledocumentid", text(metadata, "document_id"));
        addIfSet("ruleid", text(metadata, "rule_id"));
        addIfSet("rulereceivernodes", text(metadata, "receiver_nodes"));
        addIfSet("ruleflags", text(metadata, "flags"));
        const QString executionData = text(metadata, "rule_execution_data");
        // Free text is turned into base64 so that quotes, spaces and line breaks in it reach the
        // child unchanged: "{}" becomes "e30=". UTF-8 comes first, so characters outside Latin-1
        // survive.
        addIfSet("ruleexecutiondata", executionData.isEmpty() ? QString() : QString::fromLatin1(executionData.toUtf8().toBase64()));
        // The engine hands the login to the child in its environment, never on its command line.
        const QString user = text(metadata, "user_id");
        // Both parts have to be set; a user without a password adds no login option.
        const QString password = text(metadata, "user_password");
        if (!user.isEmpty() && !password.isEmpty())
            parameters << option("login", user + QLatin1Char(':') + password);
        break;
    }
    default:
        break;
    }
    // entryParameters is empty here except for a send and receive entry with the parallel setting
    // on.
    processor(m_automationPool, &m_automationProcessor)->addJob(newJob(row, name, entryParameters, parameters));
}

void SchedulerService::loadScriptRow(const SchedulerSettingsEntry &row)
{
    QJsonObject metadata;
    if (!readMetadata(row, &metadata))
        return;
    if (text(metadata, "scriptJobServiceConectionId") != QLatin1String(CommonConnection)) {
        qInfo().noquote() << "SchedulerService::start: Wrong connection id; row " + row.id() + " skipped";
        return;
    }
    // Anything but a JSON array counts as no arguments and is replaced by an empty array, so the
    // worker receives well-formed JSON in base64 either way.
    const QJsonValue args = metadata.value(QStringLiteral("script_args"));
    ScriptJob script(text(metadata, "script_taskname"));
    script.setProject(text(metadata, "script_project"));
    script.setFiles(text(metadata, "script_files").split(QLatin1Char(';')));
    script.setFunction(text(metadata, "script_function"));
    script.setArguments(QString::fromLatin1(QJsonDocument(args.isArray() ? args.toArray() : QJsonArray()).toJson().toBase64()));
    // Only the text "true" disables the job; text() reads a JSON boolean as empty.
    script.setDisabled(text(metadata, "script_disabled") == QLatin1String("true"));
    if (script.disabled()) {
        qInfo().noquote() << "SchedulerService::start: script job " + script.name() + " is disabled; row " + row.id()
                                 + " skipped";
        return;
    }
    Parameters parameters({option("ini", automationIni()), option("project", script.project()), flag("workermode")});
    if (!script.function().isEmpty())
        parameters << option("function", script.function());
    if (!script.arguments().isEmpty())
        parameters << option("arguments", script.arguments());
    parameters << flag("keeplog");
    // The job carries the script's task name, by which runScheduleScriptTask later finds it.
    processor(m_workerPool, &m_workerProcessor)->addJob(newJob(row, script.name(), parameters, parameters));
}

// ---- Internal commands -------------------------------------------------------------------------

void SchedulerService::answer(int status, const QString &reason, const QString &httpSocketId)
{
    QHttpResponseHeader header(status, reason, 1, 1);
    // The explicit zero length tells the client that no body follows.
    header.setContentLength(0);
    sendInternalResponse(header, QByteArray(), httpSocketId);
}

// Starts a run on request and answers it: 200 when run() accepted it, 500 with the reason only in
// the log otherwise. run() is called last, after target is known to be there and no reload is
// going on, so the callers' lambdas may use their processor without a check.
bool SchedulerService::handToProcessor(ScheduleProcessor *target, const char *command, const std::function<bool()> &run,
                                       const QString &what, const QString &httpSocketId)
{
    QString refusal;
    if (!target)
        refusal = QStringLiteral("no job of that kind is loaded");
    else if (m_reloading)
        // The pools are stopped and what they queue now is dropped when the reload ends.
        refusal = QStringLiteral("the entries are being reloaded");
    else if (!run())
        refusal = QStringLiteral("no such job, or its previous run still goes");
    if (refusal.isEmpty()) {
        qInfo().noquote() << QStringLiteral("SchedulerService::newInternalRequest: %1 started %2").arg(QLatin1String(command), what);
        answer(200, QStringLiteral("OK"), httpSocketId);
        return true;
    }
    qInfo().noquote() << QStringLiteral("SchedulerService::newInternalRequest: %1 refused for %2: %3")
                             .arg(QLatin1String(command), what, refusal);
    answer(500, QStringLiteral("ERROR"), httpSocketId);
    return false;
}

void SchedulerService::newInternalRequest(const QHttpRequestHeader &header, const QByteArray &data,
                                          const QString &httpSocketId)
{
    // A command document in the body replaces the command from the header, even with an empty one.
    // fromDocument then stays false, and the request goes on to the base class.
    QString command = header.value(QStringLiteral("command"));
    CPluginCommand document;
    bool fromDocument = false;
    if (data.contains("PluginCommand")) {
        if (!document.deserialize(data)) {
            qWarning("SchedulerService::newInternalRequest: refused a command document that does not parse");
            answer(400, QStringLiteral("Bad Request"), httpSocketId);
            return;
        }
        command = document.command();
        fromDocument = !command.isEmpty();
    }

    if (command == QLatin1String("runScheduleTask")) {
        // The id comes from the document's config parameter, or, for a plain request, from a body
        // that is itself the JSON object. The job name stays empty in the call, as the id picks
        // the job.
        const QVariantMap config = fromDocument ? document.parameter(QStringLiteral("config")).toMap() : JSon::read(data).toMap();
        const QString id = config.value(QStringLiteral("id")).toString();
        handToProcessor(m_automationProcessor, "runScheduleTask",
                        [this, &id] { return m_automationProcessor->run(QString(), id); },
                        QStringLiteral("entry ") + id, httpSocketId);
        return;
    }
    if (command == QLatin1String("runScheduleScriptTask")) {
        QString name;
        if (fromDocument) {
            name = document.parameter(QStringLiteral("JobName")).toString();
        } else {
            // A plain body ends at its first zero byte: "nightly\0rest" names the job "nightly".
            const int zero = data.indexOf('\0');
            name = QString::fromUtf8(zero < 0 ? data : data.left(zero));
        }
        handToProcessor(m_workerProcessor, "runScheduleScriptTask", [this, &name] { return m_workerProcessor->run(name); },
                        QStringLiteral("script job ") + name, httpSocketId);
        return;
    }
    // This command and refreshEntries are taken only from a command document; named in the header
    // alone they go to the base class.
    if (fromDocument && command == QLatin1String("sendReceiveReq")) {
        Parameters extra({flag("sendreceive")});
        if (specialIni()->value(QStringLiteral("parallelSendReceive")) == QLatin1String("true"))
            extra << flag("sendreceiveparallel");
        handToProcessor(m_automationProcessor, "sendReceiveReq",
                        [this, &extra, &httpSocketId] { return m_automationProcessor->run(QString(), extra, httpSocketId); },
                        QStringLiteral("a send and receive run"), httpSocketId);
        return;
    }
    if (fromDocument && command == QLatin1String("refreshEntries")) {
        qInfo("SchedulerService::newInternalRequest: Refreshing entries");
        // No answer is sent here: initEntries() keeps the socket id and replies when the entries
        // are loaded. If a reload is already waiting, the call returns at once and that reload
        // sends the reply.
        initEntries(httpSocketId);
        return;
    }
    QUVServiceBase::newInternalRequest(header, data, httpSocketId);
}

// ---- Ends of runs ------------------------------------------------------------------------------

void SchedulerService::actionFinished(bool error, const QString &qsErrorString)
{
    serviceMessage(error ? ServiceError::SchedulerTaskFailed : ServiceError::SchedulerTaskSucceeded, qsErrorString);
}

void SchedulerService::processTerminated(const QString &text)
{
    serviceMessage(ServiceError::SchedulerTaskTerminated, text);
}

void SchedulerService::jobFinished(ScheduleJob *job, QProcess::ExitStatus status, const QDateTime &timestamp,
                                   qint64 lastPid)
{
    SchedulerHistory row;
    // Id128 gives 32 hexadecimal digits without braces or hyphens.
    row.setId(QUuid::createUuid().toString(QUuid::Id128));
    row.setEntryId(job->jobId());
    row.setExecutedAt(timestamp);
    // This is how the process ended, 0 for a normal exit and 1 for a crash, and not its exit code.
    row.setStatus(int(status));
    QString log = m_endedLogFile;
    // The noted log path belongs to the last child that ended in either pool. With another pid it
    // would name a different run's file, so the path is rebuilt from the job's own log parameter
    // with this pid put in.
    if (lastPid != m_endedPid) {
        log = job->generatedParameters().parameterValue(QStringLiteral("log"));
        log.replace(QLatin1String("$PID"), QString::number(lastPid));
    }
    row.setLogFile(log);
    qDebug().noquote() << "SchedulerService::jobFinished: Writing to history id: " + row.entryId() + " timestamp: "
                              + timestamp.toString(Qt::ISODateWithMs) + " status: " + QString::number(row.status())
                              + " log: " + log;
    QSqlDatabase db = globalDatabase();
    // The direct write is tried first; the writer's thread is used only when the connection itself
    // has failed.
    if (DatabaseEntry::addEntry(db, &row))
        return;
    // With a working connection the database refused the row itself, and waiting would not change
    // that, so it is logged and given up.
    if (db.isOpen() && !PgConnection::isBroken(db)) {
        qWarning().noquote() << "SchedulerService::jobFinished: no history row: " + DatabaseEntry::lastError();
        return;
    }
    // The server is away: the row waits for it instead of being lost.
    qWarning().noquote() << "SchedulerService::jobFinished: the history row of " + row.entryId()
                                + " waits for the database: " + DatabaseEntry::lastError();
    // The row is a local object, so its columns are copied by name into a map that can outlive
    // this call.
    QVariantMap values;
    for (const QString &column : row.properties())
        values.insert(column, row.property(column.toLatin1().constData()));
    // Named again with each waiting row, because a reconnect may have replaced the connection
    // since the last one.
    m_historyWriter->setSourceConnection(db.connectionName());
    // The final true marks the insert as reported, so a later failure reaches the handler
    // connected in the constructor instead of passing unseen.
    m_historyWriter->post({ScheduleRowWriter::Change{ScheduleRowWriter::Change::Insert, SchedulerHistory::table(), values, true}},
                          QStringLiteral("SchedulerService::jobFinished"));
}

// The job id is the id of the entries row. Jobs made from the rules of one row share it, so a
// later call for the same row can find nothing left and logs 0.
void SchedulerService::removeOnetime(const QString &qsJobId)
{
    int count = 0;
    DatabaseEntry::removeEntries(globalDatabase(), SchedulerSettingsEntry::table(),
                                 CCriteria(QStringLiteral("id"), CCriteria::Equal, qsJobId), &count);
    qInfo().noquote() << "SchedulerService::removeOnetime: one-time entry " + qsJobId + " removed (" + QString::number(count)
                             + " row)";
}
