#ifndef QUV_SCHEDULERHISTORY_H
#define QUV_SCHEDULERHISTORY_H

#include "cobjectlight.h"

#include <QDateTime>
#include <QString>

// One finished run of a scheduler entry in quv_scheduler_history: which entry, when the child
// ended, its exit status (0 ended by itself, 1 crashed or killed) and the child's log file.
class SchedulerHistory : public CObjectLight
{
public:
    SchedulerHistory();
    ~SchedulerHistory() override;

    static QString table() { return QStringLiteral("quv_scheduler_history"); }
    QString tableName() const override { return table(); }
    QStringList properties() const override;
    bool setProperty(const char *name, const QVariant &value) override;
    QVariant property(const char *name) const override;

    QString id() const { return m_id; }
    void setId(const QString &id) { m_id = id; }
    QString entryId() const { return m_entryId; }
    void setEntryId(const QString &id) { m_entryId = id; }
    QDateTime executedAt() const { return m_executedAt; }
    void setExecutedAt(const QDateTime &time) { m_executedAt = time; }
    int status() const { return m_status; }
    void setStatus(int status) { m_status = status; }
    QString logFile() const { return m_logFile; }
    void setLogFile(const QString &path) { m_logFile = path; }

private:
    QString m_id;
    QString m_entryId;
    QDateTime m_executedAt;
    int m_status = 0;
    QString m_logFile;
};

#endif
