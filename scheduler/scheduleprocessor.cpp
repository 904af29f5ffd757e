/*
 * Keeps one ScheduleRunner per job, all built on the same process pool, and turns calls on the
 * whole set into calls on each runner. The run overloads look for the first runner that fits and
 * pass it the parameters. Ends come back from a runner through handleRunnerFinished and leave as
 * jobFinished. A one-time job is taken out of m_runners by processOnetime; if its run is still
 * going, the runner waits in m_retired until that end arrives.
 */
#include "scheduleprocessor.h"

#include "schedulejob.h"
#include "scheduleprocesspool.h"
#include "scheduleprocess.h"
#include "schedulerunner.h"

#include <QDebug>

ScheduleProcessor::ScheduleProcessor(ScheduleProcessPool *pool, QObject *parent)
    : QObject(parent), m_pool(pool)
{
}

void ScheduleProcessor::addJob(ScheduleJob *job)
{
    auto *runner = new ScheduleRunner(m_pool, job, this);
    connect(runner, &ScheduleRunner::onetimeFinished, this, &ScheduleProcessor::processOnetime);
    // The lambda adds the runner to the signal's arguments, because handleRunnerFinished has to
    // look it up in m_retired.
    connect(runner, &ScheduleRunner::jobFinished, this,
            [this, runner](ScheduleJob *finishedJob, QProcess::ExitStatus status, const QDateTime &timestamp,
                           qint64 lastPid) { handleRunnerFinished(runner, finishedJob, status, timestamp, lastPid); });
    m_runners.append(runner);
    qDebug() << "ScheduleProcessor::addJob: " << job->name()
             << ScheduleProcess::maskedArgumentsString(job->parameters()) << job->connectionId() << this;
}

void ScheduleProcessor::handleRunnerFinished(ScheduleRunner *runner, ScheduleJob *job, QProcess::ExitStatus status,
                                             const QDateTime &timestamp, qint64 lastPid)
{
    // Passed on before the runner is released. A runner still in m_runners is not found in
    // m_retired and lives on; a retired one goes by deleteLater, since this runs inside its own
    // signal.
    emit jobFinished(job, status, timestamp, lastPid);
    if (m_retired.removeOne(runner))
        runner->deleteLater();
}

void ScheduleProcessor::clearJobs()
{
    for (ScheduleRunner *runner : qAsConst(m_runners)) {
        // Stopped while still connected, so whatever the runner emits within stop is relayed; an
        // end that comes after the disconnect is not.
        runner->stop();
        runner->disconnect(this);
        runner->deleteLater();
    }
    m_runners.clear();
}

void ScheduleProcessor::start()
{
    qDebug() << "ScheduleProcessor::start: begin";
    for (ScheduleRunner *runner : qAsConst(m_runners))
        runner->start();
    qDebug() << "ScheduleProcessor::start: end";
}

void ScheduleProcessor::stop()
{
    qDebug() << "ScheduleProcessor::stop: begin";
    for (ScheduleRunner *runner : qAsConst(m_runners))
        runner->stop();
    qDebug() << "ScheduleProcessor::stop: end";
}

void ScheduleProcessor::pause()
{
    for (ScheduleRunner *runner : qAsConst(m_runners))
        runner->pause();
}

void ScheduleProcessor::resume()
{
    for (ScheduleRunner *runner : qAsConst(m_runners))
        runner->resume();
}

bool ScheduleProcessor::run(const QString &name)
{
    for (ScheduleRunner *runner : qAsConst(m_runners)) {
        qDebug() << "ScheduleProcessor::run: job" << runner->job()->name();
        if (runner->job()->name() == name)
            return runner->run(runner->job()->parameters(), QString());
    }
    return false;
}

bool ScheduleProcessor::run(const QString &connectionId, const Parameters &params, const QString &httpSocketId)
{
    for (ScheduleRunner *runner : qAsConst(m_runners)) {
        qDebug() << "ScheduleProcessor::run: connection" << runner->job()->connectionId();
        // The first runner with this connection decides: its result is returned even when false,
        // and no later one is asked.
        if (runner->job()->connectionId() == connectionId)
            return runner->run(Parameters(params) + runner->job()->parameters(), httpSocketId);
    }
    return false;
}

bool ScheduleProcessor::run(const QString &connectionId, const QString &entryId)
{
    for (ScheduleRunner *runner : qAsConst(m_runners)) {
        if (runner->job()->connectionId() != connectionId)
            continue;
        qDebug() << "ScheduleProcessor::run: connection" << connectionId << runner->job()->name();
        const QSharedPointer<ScheduleEntry> entry = runner->job()->schedule().findEntry(entryId);
        qDebug() << "ScheduleProcessor::run: entry=" << !entry.isNull();
        // A matching connection alone does not end the search here; the loop goes on until a job
        // with the entry in its schedule turns up.
        if (!entry)
            continue;
        qDebug() << "ScheduleProcessor::run: RUN!!" << ScheduleProcess::maskedArgumentsString(entry->parameters());
        return runner->run(runner->job()->parameters(entry), QString());
    }
    return false;
}

void ScheduleProcessor::processOnetime(const QString &qsJobId)
{
    // A copy, because the loop takes runners out of m_runners.
    const QList<ScheduleRunner *> runners = m_runners;
    for (ScheduleRunner *runner : runners) {
        if (!runner->job()->onetime() || runner->job()->jobId() != qsJobId)
            continue;
        runner->stop();
        m_runners.removeOne(runner);
        // The entry is gone for good once the first run ended; the runs of its other runners
        // still report their end, so that each gets its history row.
        disconnect(runner, &ScheduleRunner::onetimeFinished, this, &ScheduleProcessor::processOnetime);
        // Asked after stop: a runner without a run can go at once, one still running must live
        // until handleRunnerFinished sees its end.
        if (runner->isRunning())
            m_retired.append(runner);
        else
            runner->deleteLater();
    }
    emit removedOnetime(qsJobId);
}

void ScheduleProcessor::processJobFinished(ScheduleJob *job, QProcess::ExitStatus status, const QDateTime &timestamp,
                                           qint64 lastPid)
{
    emit jobFinished(job, status, timestamp, lastPid);
}
