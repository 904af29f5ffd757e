#ifndef QUV_SCHEDULERUNNER_H
#define QUV_SCHEDULERUNNER_H

#include "parameters.h"

#include <QDateTime>
#include <QObject>
#include <QProcess>
#include <functional>

class ScheduleJob;
class ScheduleProcessPool;
class ScheduleTimer;

// Drives one job: arms its cron timer, hands a run to the pool when it is due, one run at a time.
class ScheduleRunner : public QObject
{
    Q_OBJECT
public:
    // Longest single timer step: a long wait is re-measured against the wall clock at least this
    // often, so that a clock step moves a run by no more than one step.
    static constexpr int MaxStepMsecs = 3600000;

    using Clock = std::function<QDateTime()>;

    // Takes the job.
    ScheduleRunner(ScheduleProcessPool *pool, ScheduleJob *job, QObject *parent = nullptr);
    ~ScheduleRunner() override;

    ScheduleJob *job() const { return m_job; }
    ScheduleProcessPool *pool() const { return m_pool; }
    ScheduleTimer *timer() const { return m_timer; }
    bool isRunning() const { return !m_qsRunningId.isEmpty(); }
    QString runningId() const { return m_qsRunningId; }
    // When the armed timer is due (one second after the cron time); invalid when unarmed.
    QDateTime dueTime() const { return m_due; }
    // The whole wait from arming to the due time, in ms (timer steps are at most MaxStepMsecs).
    qint64 waitMsecs() const { return m_waitMsecs; }
    // Local "now" for the cron arithmetic; the wall clock unless a test sets its own.
    void setClock(const Clock &clock) { m_clock = clock; }

signals:
    void onetimeFinished(const QString &qsJobId);
    void jobFinished(ScheduleJob *job, QProcess::ExitStatus status, const QDateTime &timestamp, qint64 lastPid);

public slots:
    void start();
    void stop();
    void pause() { m_paused = true; }
    void resume() { m_paused = false; }
    bool run(const Parameters &params, const QString &httpSocketId);
    void timetableTimeout();
    void processStarted(const QString &qsId);
    void processStartFailed(const QString &qsId);
    void processFinished(const QString &qsId, int code, QProcess::ExitStatus status, const QDateTime &timestamp,
                         qint64 lastPid);

private:
    void setTimetableTimer();
    QString handToPool(const Parameters &params, const QString &httpSocketId);
    void armStep();
    QDateTime now() const;

    ScheduleProcessPool *m_pool;
    ScheduleJob *m_job;
    ScheduleTimer *m_timer;
    bool m_paused = false;
    QString m_qsRunningId;
    bool m_handingOver = false;
    bool m_failedWhileHandingOver = false;
    QString m_handedId;
    QDateTime m_due;
    qint64 m_waitMsecs = 0;
    Clock m_clock;
};

#endif
