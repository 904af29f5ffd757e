/*
 * Waits for the next cron time of a job, hands the run to a process pool and arms the timer again.
 * The wait is cut into steps, and the timeout slot either arms another step or begins the run. The
 * id given by the pool is the whole running state: a handover sets it, and the pool's report that
 * this id finished or failed to start clears it. Runs asked for directly share that state with the
 * timed ones.
 */
#include "schedulerunner.h"

#include "cron.h"
#include "schedulejob.h"
#include "scheduleprocesspool.h"
#include "scheduletimer.h"

#include <QDebug>

ScheduleRunner::ScheduleRunner(ScheduleProcessPool *pool, ScheduleJob *job, QObject *parent)
    : QObject(parent), m_pool(pool), m_job(job), m_timer(new ScheduleTimer(this))
{
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &ScheduleRunner::timetableTimeout);
    connect(pool, &ScheduleProcessPool::queued, this, [this](const QString &id) {
        if (m_handingOver && m_handedId.isEmpty())
            m_handedId = id;
    });
    connect(pool, &ScheduleProcessPool::started, this, &ScheduleRunner::processStarted);
    connect(pool, &ScheduleProcessPool::startFailed, this, &ScheduleRunner::processStartFailed);
    connect(pool, &ScheduleProcessPool::finished, this, &ScheduleRunner::processFinished);
}

ScheduleRunner::~ScheduleRunner()
{
    // The job belongs to the runner, so the pointer sent with jobFinished is valid only while the
    // runner lives.
    delete m_job;
}

QDateTime ScheduleRunner::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

void ScheduleRunner::start()
{
    qDebug() << "ScheduleRunner::start: begin";
    setTimetableTimer();
    qDebug() << "ScheduleRunner::start: end";
}

void ScheduleRunner::stop()
{
    qDebug() << "ScheduleRunner::stop: begin";
    m_timer->stop();
    // Only the waiting ends: a run already with the pool keeps its id, and its end is still
    // reported.
    m_due = QDateTime();
    qDebug() << "ScheduleRunner::stop: end";
}

void ScheduleRunner::setTimetableTimer()
{
    const Timetable timetable = m_job->schedule().timetable();
    if (timetable.isEmpty() || m_timer->isActive()) {
        qDebug() << "ScheduleRunner::setTimetableTimer(): timetable is empty or tt timer is running";
        return;
    }
    const QDateTime current = now();
    bool ok = false;
    const QSharedPointer<ScheduleEntry> entry = timetable.findNextEntry(current, &ok);
    if (!entry) {
        qDebug() << "ScheduleRunner::setTimetableTimer(): no entry";
        return;
    }
    std::time_t next = -1;
    try {
        const cron::cronexpr expression = cron::make_cron(entry->scheduleString().toUtf8());
        next = cron::cron_next(expression, std::time_t(current.toSecsSinceEpoch()));
    } catch (const cron::bad_cronexpr &error) {
        qDebug() << "ScheduleRunner::setTimetableTimer(): " << error.what();
        return;
    }
    if (next < 0) {
        // An interval back to 1970 would fire at once and run the job for no cron time.
        qDebug() << "ScheduleRunner::setTimetableTimer(): " << entry->scheduleString() << "has no next time";
        return;
    }
    const QDateTime nextTime = QDateTime::fromSecsSinceEpoch(qint64(next));
    // The extra second puts the due time past the cron second, so the next search cannot find the
    // same time again. Armed at 11:59:30.250 for 12:00:00, the due time is 12:00:01 and the wait
    // 30750 ms.
    m_due = nextTime.addMSecs(1000);
    m_waitMsecs = current.msecsTo(m_due);
    qDebug() << "ScheduleRunner::setTimetableTimer(): next" << nextTime << "interval" << m_waitMsecs << "ms";
    m_timer->setEntry(entry);
    armStep();
}

void ScheduleRunner::armStep()
{
    // A due time already past gives 0, not a negative interval. A wait of 2.5 hours takes steps of
    // 3600000, 3600000 and 1800000 ms.
    const qint64 remaining = qMax<qint64>(0, now().msecsTo(m_due));
    m_timer->start(int(qMin<qint64>(remaining, MaxStepMsecs)));
}

void ScheduleRunner::timetableTimeout()
{
    const QSharedPointer<ScheduleEntry> entry = m_timer->entry();
    if (!entry)
        return;
    // Waits longer than one step are measured again against the clock at every step.
    if (m_due.isValid() && now() < m_due) {
        armStep();
        return;
    }
    qDebug() << "ScheduleRunner::timetableTimeout(): entry" << entry->id() << "now" << now();
    m_timer->stop();
    // A due time that meets a run still going is dropped, not queued; the job's next chance is the
    // following cron time.
    if (isRunning()) {
        qDebug() << "ScheduleRunner::timetableTimeout(): still running";
    } else {
        const QString id = handToPool(m_job->parameters(entry), QString());
        m_qsRunningId = id;
    }
    // Without an entry a stray timeout does nothing, which matters when no next time is found
    // below and the timer stays unarmed.
    m_timer->setEntry(QSharedPointer<ScheduleEntry>());
    m_due = QDateTime();
    setTimetableTimer();
}

bool ScheduleRunner::run(const Parameters &params, const QString &httpSocketId)
{
    if (isRunning()) {
        qDebug() << "ScheduleRunner::run(): still running";
        return false;
    }
    m_qsRunningId = handToPool(params, httpSocketId);
    return true;
}

QString ScheduleRunner::handToPool(const Parameters &params, const QString &httpSocketId)
{
    // The pool reports a failed start within its run call, before the id is returned; the id
    // is learnt from the pool's queued signal so that such a failure leaves the runner idle.
    m_handingOver = true;
    m_failedWhileHandingOver = false;
    m_handedId.clear();
    const QString id = m_pool->run(params, m_job->generatedParameters(), m_job->idleTimeout(), httpSocketId);
    m_handingOver = false;
    return m_failedWhileHandingOver ? QString() : id;
}

void ScheduleRunner::processStarted(const QString &qsId)
{
    qDebug() << "ScheduleRunner::processStarted:" << qsId;
}

void ScheduleRunner::processStartFailed(const QString &qsId)
{
    // A failure inside the run call can only be matched by the id learnt from the queued signal,
    // since m_qsRunningId is not set yet; a later one is matched by m_qsRunningId.
    if (m_handingOver && qsId == m_handedId)
        m_failedWhileHandingOver = true;
    else if (!m_qsRunningId.isEmpty() && qsId == m_qsRunningId)
        m_qsRunningId.clear();
}

void ScheduleRunner::processFinished(const QString &qsId, int code, QProcess::ExitStatus status,
                                     const QDateTime &timestamp, qint64 lastPid)
{
    Q_UNUSED(code)
    if (m_qsRunningId.isEmpty() || qsId != m_qsRunningId)
        return;
    // Cleared before the signals, so that a receiver finds the runner idle and may start the next
    // run from its slot.
    m_qsRunningId.clear();
    // A receiver must not delete the runner directly, because m_job is read again right after this
    // signal.
    emit jobFinished(m_job, status, timestamp, lastPid);
    if (m_job->onetime())
        emit onetimeFinished(m_job->jobId());
}
