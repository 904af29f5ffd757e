#ifndef QUV_SCHEDULEPROCESSOR_H
#define QUV_SCHEDULEPROCESSOR_H

#include "parameters.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QProcess>

class ScheduleJob;
class ScheduleProcessPool;
class ScheduleRunner;

// Owns the runners of the jobs of one pool.
class ScheduleProcessor : public QObject
{
    Q_OBJECT
public:
    explicit ScheduleProcessor(ScheduleProcessPool *pool, QObject *parent = nullptr);

    // Takes the job; its runner is not started.
    void addJob(ScheduleJob *job);
    void clearJobs();
    QList<ScheduleRunner *> runners() const { return m_runners; }

    bool run(const QString &name);
    bool run(const QString &connectionId, const Parameters &params, const QString &httpSocketId);
    bool run(const QString &connectionId, const QString &entryId);

signals:
    void actionFinished(bool error, const QString &qsDesc);
    void removedOnetime(const QString &qsJobId);
    void jobFinished(ScheduleJob *job, QProcess::ExitStatus status, const QDateTime &timestamp, qint64 lastPid);

public slots:
    void start();
    void stop();
    void pause();
    void resume();
    void processOnetime(const QString &qsJobId);
    void processJobFinished(ScheduleJob *job, QProcess::ExitStatus status, const QDateTime &timestamp,
                            qint64 lastPid);

private:
    void handleRunnerFinished(ScheduleRunner *runner, ScheduleJob *job, QProcess::ExitStatus status,
                              const QDateTime &timestamp, qint64 lastPid);

    ScheduleProcessPool *m_pool;
    QList<ScheduleRunner *> m_runners;
    // One-time runners already taken out whose run is still going; deleted after its end.
    QList<ScheduleRunner *> m_retired;
};

#endif
