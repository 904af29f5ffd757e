/*
 * Holds a scheduler entry in typed members, reachable through plain accessors or by property name,
 * and declares the list type for such entries. Both ways work on the same members, so a value set
 * through one is seen through the other.
 */
#ifndef QUV_SCHEDULERSETTINGSENTRY_H
#define QUV_SCHEDULERSETTINGSENTRY_H

#include "clightlist.h"
#include "cobjectlight.h"

#include <QDateTime>
#include <QString>

// One row of quv_scheduler_entries, which other parts of the product write: a task of the
// scheduler with its task type, six-field cron text, one-time flag and JSON metadata.
class SchedulerSettingsEntry : public CObjectLight
{
public:
    SchedulerSettingsEntry();
    ~SchedulerSettingsEntry() override;

    static QString table() { return QStringLiteral("quv_scheduler_entries"); }
    QString tableName() const override { return table(); }
    QStringList properties() const override;
    bool setProperty(const char *name, const QVariant &value) override;
    QVariant property(const char *name) const override;

    QString id() const { return m_id; }
    void setId(const QString &id) { m_id = id; }
    int type() const { return m_type; }
    void setType(int type) { m_type = type; }
    QString schedule() const { return m_schedule; }
    void setSchedule(const QString &schedule) { m_schedule = schedule; }
    // Any value other than 0 counts as one-time.
    bool onetime() const { return m_onetime != 0; }
    // Normalises to 0 or 1, unlike setProperty(), which keeps the integer it is given.
    void setOnetime(bool onetime) { m_onetime = onetime ? 1 : 0; }
    QString metadata() const { return m_metadata; }
    void setMetadata(const QString &metadata) { m_metadata = metadata; }
    QDateTime createdAt() const { return m_createdAt; }
    void setCreatedAt(const QDateTime &createdAt) { m_createdAt = createdAt; }

private:
    QString m_id;
    // Integers start at 0, so a fresh entry has type 0 and is not one-time.
    int m_type = 0;
    QString m_schedule;
    int m_onetime = 0;
    QString m_metadata;
    QDateTime m_createdAt;
};

// Passes itself as a template argument, so the base can name the concrete list type.
class SchedulerSettingsEntryList : public CLightListOf<SchedulerSettingsEntry, SchedulerSettingsEntryList>
{
};

#endif
