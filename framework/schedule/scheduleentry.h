#ifndef QUV_SCHEDULEENTRY_H
#define QUV_SCHEDULEENTRY_H

#include "parameters.h"

#include <QMap>
#include <QSharedPointer>
#include <QString>

// One scheduled task: what it runs, when (a six-field cron string, seconds first) and with
// which parameters.
class ScheduleEntry
{
public:
    enum TaskType {
        Undefined = 0,
        SendReceive = 1,
        CertCheck = 2,
        TimeRules = 3,
        Messenger = 4,
        ScriptTask = 5,
        RuleAction = 6
    };

    ScheduleEntry();
    explicit ScheduleEntry(TaskType type);
    explicit ScheduleEntry(const QString &scheduleString);
    ScheduleEntry(const QString &scheduleString, const Parameters &parameters);
    ScheduleEntry(const ScheduleEntry &other) = default;
    ScheduleEntry &operator=(const ScheduleEntry &other) = default;
    virtual ~ScheduleEntry();

    TaskType taskType() const { return m_taskType; }
    void setTaskType(TaskType type) { m_taskType = type; }
    QString id() const { return m_id; }
    void setId(const QString &id) { m_id = id; }
    QString scheduleString() const { return m_scheduleString; }
    void setScheduleString(const QString &scheduleString) { m_scheduleString = scheduleString; }
    bool onetime() const { return m_onetime; }
    void setOnetime(bool onetime) { m_onetime = onetime; }
    bool editable() const { return m_editable; }
    void setEditable(bool editable) { m_editable = editable; }
    void setRulesDesc(const QString &rulesDesc) { m_rulesDesc = rulesDesc; }
    Parameters parameters() const { return m_parameters; }
    void setParameters(const Parameters &parameters) { m_parameters = parameters; }
    void addParameters(const Parameters &parameters);

    // The cron string in words, from translatable keys of the context "ScheduleEntry".
    QString humanReadable() const;
    // humanReadable() followed by the descriptions of the parameters found in `descriptions`.
    virtual QString description(const QMap<QString, QString> &descriptions) const;
    virtual QSharedPointer<ScheduleEntry> clone() const;
    // Same task type, parameters and rules description; id, cron string and flags do not count.
    virtual bool equal(const ScheduleEntry &other) const;

    bool operator==(const ScheduleEntry &other) const { return equal(other); }
    bool operator!=(const ScheduleEntry &other) const { return !equal(other); }

    static QString taskTypeName(TaskType type);
    static QString taskTypeId(TaskType type);
    static TaskType taskTypeFromId(const QString &id);
    static TaskType taskTypeFromInt(int value);

private:
    TaskType m_taskType = Undefined;
    Parameters m_parameters;
    QString m_rulesDesc;
    bool m_editable = true;
    bool m_onetime = false;
    QString m_id;
    QString m_scheduleString;
};

#endif
