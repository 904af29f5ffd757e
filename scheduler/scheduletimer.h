#ifndef QUV_SCHEDULETIMER_H
#define QUV_SCHEDULETIMER_H

#include "scheduleentry.h"

#include <QSharedPointer>
#include <QTimer>

// The cron timer of one job, remembering the timetable entry it was armed for.
class ScheduleTimer : public QTimer
{
    Q_OBJECT
public:
    explicit ScheduleTimer(QObject *parent = nullptr) : QTimer(parent) {}
    ScheduleTimer(const QSharedPointer<ScheduleEntry> &entry, QObject *parent) : QTimer(parent), m_entry(entry) {}

    QSharedPointer<ScheduleEntry> entry() const { return m_entry; }
    void setEntry(const QSharedPointer<ScheduleEntry> &entry) { m_entry = entry; }

private:
    QSharedPointer<ScheduleEntry> m_entry;
};

#endif
