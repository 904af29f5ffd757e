/*
 * Queues runs, starts each as a child process while slots are free, and follows it through
 * restarts to its end. A run goes from m_queue into m_mapProcesses, and after its last child into
 * m_ends, where it stays until the writer has dealt with its closing rows; only then is finished
 * emitted. Database rows are posted to a writer with a thread of its own, so the pool compares
 * batch numbers instead of waiting for a commit. A stop is two steps: stop sets m_stopped, then
 * waitForFinished spins an event loop until children, ends and rows are all done.
 */
#include "scheduleprocesspool.h"

#include "scheduleprocess.h"
#include "schedulerowwriter.h"
#include "quvservices.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>
#include <QUuid>

namespace {

const char MonitorTable[] = "quv_cc_scheduler_monitor";
const char HistoryTable[] = "quv_cc_scheduler_history";
// State of a run kept as dynamic properties on its ScheduleProcess. A restart reuses the same
// object, so the restart count carries over from child to child, while the row id is replaced at
// each start.
const char StatsIdProperty[] = "statsProcessId";
const char RestartsProperty[] = "restarts";
const char StoppedProperty[] = "terminatedAtStop";

// Every text cut to its column: a long data folder in the log path or the program path made the
// whole insert fail on PostgreSQL, and the run went unrecorded.
QVariantMap fitRow(const char *table, const QVariantMap &row)
{
    return QUVServices::fitToColumns(QUVServices::table(QLatin1String(table)), row);
}

QString outputText(const QByteArray &output)
{
    // Only the text before the first zero byte is kept: "done\0rest" gives "done".
    const int zero = output.indexOf('\0');
    return QString::fromLocal8Bit(zero < 0 ? output : output.left(zero));
}

} // namespace

ScheduleProcessPool::ScheduleProcessPool(QObject *parent)
    : QObject(parent), m_rowWriter(new ScheduleRowWriter)
{
    // Emitted on the writer's thread, so both arrive queued on this one.
    connect(m_rowWriter, &ScheduleRowWriter::written, this, &ScheduleProcessPool::rowsWritten);
    connect(m_rowWriter, &ScheduleRowWriter::failed, this, &ScheduleProcessPool::queryError);
}

// The writer has no parent, so it is deleted by hand. Its destructor blocks until its thread has
// ended, and ends still in m_ends are not reported any more.
ScheduleProcessPool::~ScheduleProcessPool()
{
    qDebug() << "ScheduleProcessPool::~ScheduleProcessPool()";
    // Rows already handed over are still written.
    delete m_rowWriter;
}

QString ScheduleProcessPool::restartLimitText()
{
    return QStringLiteral("Process asked to be restarted %1 times in a row; the run was given up").arg(MaxRestarts);
}

QString ScheduleProcessPool::terminatedAtStopText()
{
    return QStringLiteral("Process terminated at stop");
}

void ScheduleProcessPool::setStatisticsDatabase(const QSqlDatabase &db)
{
    // The service hands its connection over again after every check; only a new one is news.
    const bool same = db.isValid() == m_statisticsDatabase.isValid() && db.connectionName() == m_statisticsDatabase.connectionName();
    // Used here only for its validity and name; the writer works on its own clone, made in its
    // thread from the connection name.
    m_statisticsDatabase = db;
    if (same)
        return;
    m_rowWriter->setSourceConnection(db.connectionName());
    qDebug() << "ScheduleProcessPool::setStatisticsDatabase: " << db.connectionName();
}

// A free slot lets checkQueue start the child before this returns, so a failed start can be
// reported before the caller has the id. The queued signal gives the id out ahead of that.
QString ScheduleProcessPool::run(const Parameters &parameters, const Parameters &generatedParameters, int idleTimeout,
                                 const QString &httpSocketId)
{
    Job job;
    job.id = QUuid::createUuid().toString();
    job.parameters = parameters;
    job.generatedParameters = generatedParameters;
    job.idleTimeout = idleTimeout;
    job.httpSocketId = httpSocketId;
    m_queue.append(job);
    emit queued(job.id);
    checkQueue();
    return job.id;
}

// Starts nothing itself: runs still in the queue go out at the next checkQueue, called by a new
// run or when a child ends.
void ScheduleProcessPool::start()
{
    m_stopped = false;
}

void ScheduleProcessPool::stop()
{
    qDebug() << "ScheduleProcessPool::stop: begin";
    // Set before the children are told to stop, so that an end arriving meanwhile neither restarts
    // its run nor pulls the next one from the queue. The queue itself is kept; dropQueued empties
    // it.
    m_stopped = true;
    qDebug() << "ScheduleProcessPool::stop: count=" << m_mapProcesses.size();
    const QList<ScheduleProcess *> processes = m_mapProcesses.values();
    for (ScheduleProcess *process : processes) {
        qDebug() << "ScheduleProcessPool::stop: stopping" << process->id();
        process->stop();
    }
    qDebug() << "ScheduleProcessPool::stop: end";
}

int ScheduleProcessPool::dropQueued()
{
    const int count = m_queue.size();
    m_queue.clear();
    return count;
}

bool ScheduleProcessPool::allFinished() const
{
    qDebug() << "ScheduleProcessPool::allFinished: m_mapProcesses.count==" << m_mapProcesses.size()
             << "unreported ends" << m_ends.size();
    return m_mapProcesses.isEmpty() && m_ends.isEmpty();
}

bool ScheduleProcessPool::settled() const
{
    // Batch numbers grow with each post, so reaching the last posted one means nothing is
    // outstanding. While the database is away the number stands still, and a wait without a limit
    // lasts until it is back.
    return allFinished() && m_rowsWritten >= m_rowWriter->lastPosted();
}

void ScheduleProcessPool::quitWaitWhenDone()
{
    // Waits are released only in a stopped pool, so stop has to come before waitForFinished;
    // otherwise only the limit would end the loop.
    if (m_stopped && settled()) {
        for (QEventLoop *loop : qAsConst(m_waits))
            loop->quit();
    }
}

bool ScheduleProcessPool::waitForFinished(int msecs)
{
    qDebug() << "ScheduleProcessPool::waitForFinished: begin";
    // Needed before the loop: if all is done already, no later signal would come to end it.
    if (settled())
        return true;
    QEventLoop loop;
    m_waits.append(&loop);
    const auto leave = qScopeGuard([this, &loop] { m_waits.removeOne(&loop); });
    QTimer limit;
    limit.setSingleShot(true);
    bool ranOut = false;
    if (msecs >= 0) {
        connect(&limit, &QTimer::timeout, &loop, [&loop, &ranOut] {
            ranOut = true;
            loop.quit();
        });
        limit.start(msecs);
    }
    loop.exec();
    // Only children are worth a second wait. If just rows are outstanding when the limit runs out,
    // the wait ends here, with false as the result.
    if (ranOut && !m_mapProcesses.isEmpty()) {
        // A child without a channel would otherwise hold the service's stop up to its run-time
        // limit; give it the usual signal first and kill it if it does not listen.
        const QList<ScheduleProcess *> processes = m_mapProcesses.values();
        for (ScheduleProcess *process : processes) {
            // Marked before the signal is sent, so that handleFinished records the end as
            // terminated at stop, whatever exit status the child reports.
            process->setProperty(StoppedProperty, true);
            process->terminate();
            QPointer<ScheduleProcess> guarded(process);
            QTimer::singleShot(5000, this, [guarded] {
                if (guarded && guarded->state() != QProcess::NotRunning)
                    guarded->kill();
            });
        }
        // Checked again because a quit sent to a loop that is not running is lost, and this second
        // exec has no limit.
        if (!settled())
            loop.exec();
    }
    qDebug() << "ScheduleProcessPool::waitForFinished: end";
    return !ranOut;
}

void ScheduleProcessPool::checkQueue()
{
    // A slot is an entry in m_mapProcesses. With the default of 30, the 31st run stays queued
    // until one of the others leaves the map.
    while (!m_stopped && !m_queue.isEmpty() && m_mapProcesses.size() < m_maxConcurrentCount)
        runNext();
}

void ScheduleProcessPool::runNext()
{
    if (m_stopped || m_queue.isEmpty())
        return;
    const Job job = m_queue.takeFirst();
    auto *process = new ScheduleProcess(job.id, job.httpSocketId, this);
    connect(process, &ScheduleProcess::started, this, &ScheduleProcessPool::started);
    connect(process, &ScheduleProcess::startFailed, this, &ScheduleProcessPool::handleStartFailed);
    connect(process, &ScheduleProcess::sendResponse, this, &ScheduleProcessPool::sendResponse);
    connect(process, &ScheduleProcess::finished, this, &ScheduleProcessPool::handleFinished);
    connect(process, &ScheduleProcess::processTerminated, this, &ScheduleProcessPool::handleTerminated);
    // In the map before the start, so that a failure reported from within start finds the process
    // and frees its slot.
    m_mapProcesses.insert(job.id, process);
    qDebug() << "runNext: id: " << job.id;

    const Parameters parameters = Parameters(m_staticParameters) + job.parameters;
    Parameters generated = job.generatedParameters;
    m_launching = true;
    const bool ok = process->start(m_programPath, parameters, generated, job.idleTimeout);
    m_launching = false;
    qDebug() << "ScheduleProcessPool::runNext: ok=" << ok;
    if (!ok)
        return;
    // The arguments column gets the job's own parameters only, without the static ones.
    writeStartRows(process, job.parameters, generated, false, job.parameters.parameterValue(QStringLiteral("connection")),
                   "ScheduleProcessPool::runNext");
    if (m_statisticsDatabase.isValid())
        m_mapStatsIds.insert(job.id, process->property(StatsIdProperty).toString());
}

// Such a run ends with startFailed alone; no finished follows. During a restart handleFinished has
// already taken the process from the map, so take gives null here and the caller deletes it.
void ScheduleProcessPool::handleStartFailed(const QString &id)
{
    emit startFailed(id);
    // A run whose child never started would hold its slot for good and keep a stop waiting.
    ScheduleProcess *process = m_mapProcesses.take(id);
    m_mapStatsIds.remove(id);
    m_logFiles.remove(id);
    if (process) {
        process->deleteLater();
        // Within a start the pool's own loop goes on to the next run.
        if (!m_launching)
            checkQueue();
    }
    quitWaitWhenDone();
}

QString ScheduleProcessPool::nextRowId()
{
    // Two starts in one millisecond must not share a key.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmsszzz"));
    // The first start in a millisecond gets stamp and pid alone, the following ones a suffix: with
    // pid 4711 the ids end in 4711, 4711-1, 4711-2. A new stamp sets the sequence back to 0.
    QString id = stamp + QString::number(QCoreApplication::applicationPid());
    if (stamp == m_lastRowStamp)
        id += QLatin1Char('-') + QString::number(++m_rowSequence);
    else
        m_rowSequence = 0;
    m_lastRowStamp = stamp;
    return id;
}

void ScheduleProcessPool::writeStartRows(ScheduleProcess *process, const Parameters &parameters,
                                         const Parameters &generated, bool restarted, const QString &connectionId,
                                         const char *context)
{
    emit checkConnection(QLatin1String(context));
    QString log = generated.parameterValue(QStringLiteral("log"));
    // For example "job_$PID.log" becomes "job_4711.log" for child 4711. Stored before the database
    // check below, so logFile answers without statistics too.
    log.replace(QLatin1String("$PID"), QString::number(process->childPid()));
    m_logFiles.insert(process->id(), log);
    // A connection that is down now is no reason to drop the row: the writer keeps it until the
    // server is back.
    if (!m_statisticsDatabase.isValid())
        return;
    const QString rowId = nextRowId();
    process->setProperty(StatsIdProperty, rowId);
    QVariantMap row;
    row.insert(QStringLiteral("id"), rowId);
    row.insert(QStringLiteral("service"), m_serviceId);
    row.insert(QStringLiteral("pid"), process->childPid());
    row.insert(QStringLiteral("program"), QDir::toNativeSeparators(m_programPath));
    row.insert(QStringLiteral("arguments"), ScheduleProcess::maskedArgumentsString(parameters));
    row.insert(QStringLiteral("started"), QDateTime::currentDateTime());
    // Written for the first child only; the 100 stays until closeRows puts 0 or 1 in its place.
    if (!restarted) {
        row.insert(QStringLiteral("error"), 100);
        row.insert(QStringLiteral("connectionid"), connectionId.isNull() ? QString(QLatin1String("")) : connectionId);
    }
    QVariantMap monitor = row;
    monitor.insert(QStringLiteral("log"), log.isNull() ? QString(QLatin1String("")) : log);
    using Change = ScheduleRowWriter::Change;
    // One batch for both tables, so normally both rows arrive in one commit. The final true has a
    // failed insert reported through queryError; the updates in updateRows pass false and fail
    // silently.
    m_rowWriter->post({Change{Change::Insert, QLatin1String(MonitorTable), fitRow(MonitorTable, monitor), true},
                       Change{Change::Insert, QLatin1String(HistoryTable), fitRow(HistoryTable, row), true}},
                      QLatin1String(context));
}

void ScheduleProcessPool::updateRows(const QVariantMap &row, const QString &context)
{
    using Change = ScheduleRowWriter::Change;
    // Matched by the id in the row, so each caller must put it in. The writer grants batches with
    // updates twice the waiting room, which lets runs already recorded be closed while rows of new
    // ones are being dropped.
    m_rowWriter->post({Change{Change::Update, QLatin1String(MonitorTable), fitRow(MonitorTable, row), false},
                       Change{Change::Update, QLatin1String(HistoryTable), fitRow(HistoryTable, row), false}},
                      context);
}

void ScheduleProcessPool::closeRows(ScheduleProcess *process, bool error, const QString &text)
{
    emit checkConnection(QStringLiteral("ScheduleProcessPool::handleFinished"));
    if (!m_statisticsDatabase.isValid())
        return;
    QVariantMap row;
    row.insert(QStringLiteral("id"), process->property(StatsIdProperty).toString());
    row.insert(QStringLiteral("stopped"), QDateTime::currentDateTime());
    row.insert(QStringLiteral("error"), error ? 1 : 0);
    // A success stores a null here; its output text goes out through actionFinished only.
    row.insert(QStringLiteral("error_string"), error ? QVariant(text) : QVariant(QVariant::String));
    updateRows(row, QStringLiteral("ScheduleProcessPool::handleFinished"));
}

void ScheduleProcessPool::handleFinished(const QString &qsId, int code, QProcess::ExitStatus status,
                                         const QDateTime &timestamp, qlonglong pid)
{
    qDebug() << "ScheduleProcessPool::handleFinished: " << qsId << ", status "
             << (status == QProcess::NormalExit ? "normal" : "crashed") << ", code " << code;
    ScheduleProcess *process = m_mapProcesses.take(qsId);
    if (!process) {
        qDebug() << "ScheduleProcessPool::handleFinished: unknown run" << qsId;
        return;
    }
    bool error = false;
    QString text;
    const bool atStop = process->property(StoppedProperty).toBool();
    // Tested first, because a terminated child may also count as crashed or carry any exit code.
    if (atStop) {
        error = true;
        text = terminatedAtStopText();
    } else if (status == QProcess::CrashExit) {
        error = true;
        text = process->errorString().isEmpty() ? QStringLiteral("Process crashed!") : process->errorString();
    } else if (code == 0) {
        text = outputText(process->output());
    } else if (code == 50) {
        qDebug() << "ScheduleProcessPool::handleFinished(): restart";
    } else {
        error = true;
        text = QStringLiteral("Process returned error!\n") + outputText(process->output());
    }

    const bool wantsRestart = code == 50 && !atStop;
    const int restarts = process->property(RestartsProperty).toInt();
    // The count rises with each restart and is never reset within a run. The first child and 20
    // restarts may all exit with 50; the 21st such exit finds restarts at 20 and gives the run up
    // as failed.
    if (wantsRestart && !m_stopped && restarts >= MaxRestarts) {
        closeRows(process, true, restartLimitText());
        endRun(process, true, restartLimitText(), code, status, timestamp, pid);
    } else {
        // Must come before restart, which puts the new child's row id on the process; closing
        // later would hit the new rows and leave the old ones open.
        closeRows(process, error, text);
        if (wantsRestart && !m_stopped) {
            process->setProperty(RestartsProperty, restarts + 1);
            if (restart(process)) {
                m_mapProcesses.insert(qsId, process);
            } else {
                // The run has left the pool (startFailed); its slot is free for the queue.
                process->deleteLater();
                checkQueue();
            }
        } else {
            endRun(process, error, text, code, status, timestamp, pid);
        }
    }
    qDebug() << "ScheduleProcessPool::handleFinished: waits" << m_waits.size();
    quitWaitWhenDone();
    qDebug() << "ScheduleProcessPool::handleFinished: end";
}

void ScheduleProcessPool::endRun(ScheduleProcess *process, bool error, const QString &text, int code,
                                 QProcess::ExitStatus status, const QDateTime &timestamp, qlonglong pid)
{
    m_mapStatsIds.remove(process->id());
    // Reported once the rows of this end (and of everything before it) are written, so that a
    // receiver of finished finds them closed; at once when no row waits.
    m_ends.append(End{m_rowWriter->lastPosted(), process->id(), error, text, code, status, timestamp, pid});
    process->deleteLater();
    reportEnds();
    checkQueue();
}

void ScheduleProcessPool::rowsWritten(quint64 batch)
{
    // The number of the last batch in a written group, so one call can cover several posts. Rows
    // the server refused or the writer dropped count as well, so a bad row cannot hold back an
    // end.
    m_rowsWritten = batch;
    reportEnds();
    quitWaitWhenDone();
}

void ScheduleProcessPool::reportEnds()
{
    // Ends are appended with batch numbers that never fall, so looking at the first is enough.
    // With ends waiting for 7 and 9, a written 8 reports the first and keeps the second.
    while (!m_ends.isEmpty() && m_ends.first().batch <= m_rowsWritten) {
        // Taken out before the signals, so that a receiver that leads back into this method does
        // not report the same end twice.
        const End end = m_ends.takeFirst();
        qDebug() << "ScheduleProcessPool::handleFinished: actionFinished; " << end.error << end.text.left(200);
        emit actionFinished(end.error, end.text);
        emit finished(end.id, end.code, end.status, end.timestamp, end.pid);
        // The run's log path stays readable until its end has been delivered.
        m_logFiles.remove(end.id);
    }
}

bool ScheduleProcessPool::restart(ScheduleProcess *process)
{
    // Filled by the process, which knows what it was started with; the rows of the new child are
    // written from them.
    Parameters parameters;
    Parameters generated;
    // The process fails the start itself and reports it; it is not in the map then, so the
    // failure handler has nothing to drop.
    m_launching = true;
    const bool ok = process->restart(parameters, generated);
    m_launching = false;
    if (!ok)
        return false;
    qDebug() << "ScheduleProcessPool::handleFinished: new pid=" << process->childPid();
    writeStartRows(process, parameters, generated, true, QString(), "ScheduleProcessPool::handleFinished");
    return true;
}

void ScheduleProcessPool::handleTerminated(const QString &qsId, const QString &qsDesc)
{
    qDebug() << "ScheduleProcessPool::handleTerminated: " << qsId << qsDesc;
    // The rows of the child now running, not those of the run's first start.
    ScheduleProcess *process = m_mapProcesses.value(qsId);
    // A run no longer in the map has no row to update, but its text is still passed on below.
    if (m_statisticsDatabase.isValid() && process) {
        QVariantMap row;
        row.insert(QStringLiteral("id"), process->property(StatsIdProperty).toString());
        row.insert(QStringLiteral("error_string"), qsDesc);
        updateRows(row, QStringLiteral("ScheduleProcessPool::handleTerminated"));
    }
    emit processTerminated(qsDesc);
}
