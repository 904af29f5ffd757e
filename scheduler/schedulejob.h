/*
 * Holds the settings of one job as plain values that setters store without checks or signals. Only
 * the parameters overload that takes an entry computes something: it builds a fresh result on each
 * call and leaves the job unchanged.
 */
#ifndef QUV_SCHEDULEJOB_H
#define QUV_SCHEDULEJOB_H

#include "parameters.h"
#include "schedule.h"
#include "scheduleentry.h"

#include <QObject>
#include <QSharedPointer>

// The runnable form of one scheduler entry.
class ScheduleJob : public QObject
{
    Q_OBJECT
public:
    ScheduleJob() = default;

    void setName(const QString &name) { m_name = name; }
    QString name() const { return m_name; }
    void setSchedule(const Schedule &schedule) { m_schedule = schedule; }
    Schedule schedule() const { return m_schedule; }
    void setParameters(const Parameters &parameters) { m_parameters = parameters; }
    Parameters parameters() const { return m_parameters; }
    // The entry's own parameters followed by the job's.
    Parameters parameters(const QSharedPointer<ScheduleEntry> &entry) const;
    // Kept apart from m_parameters; neither parameters overload includes them.
    void setGeneratedParameters(const Parameters &parameters) { m_generatedParameters = parameters; }
    Parameters generatedParameters() const { return m_generatedParameters; }
    void setIdleTimeout(int msecs) { m_idleTimeout = msecs; }
    int idleTimeout() const { return m_idleTimeout; }
    void setConnectionId(const QString &id) { m_connectionId = id; }
    QString connectionId() const { return m_connectionId; }
    void setJobId(const QString &id) { m_jobId = id; }
    QString jobId() const { return m_jobId; }
    void setOnetime(bool onetime) { m_onetime = onetime; }
    bool onetime() const { return m_onetime; }

private:
    QString m_name;
    Schedule m_schedule;
    Parameters m_parameters;
    Parameters m_generatedParameters;
    // In milliseconds: 3600000 / 60000 = 60 minutes. ScheduleProcess::start takes its limit in the
    // same unit and starts no timer for zero or less.
    int m_idleTimeout = 3600000;
    QString m_connectionId;
    QString m_jobId;
    bool m_onetime = false;
};

// The pointer is declared, not the class, because a QObject cannot be copied into a QVariant.
Q_DECLARE_METATYPE(ScheduleJob *)

#endif
