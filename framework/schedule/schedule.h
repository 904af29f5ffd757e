#ifndef QUV_SCHEDULE_H
#define QUV_SCHEDULE_H

#include "timetable.h"

#include <QDebug>
#include <QSharedDataPointer>

// The implicitly shared holder of one timetable.
class Schedule
{
public:
    class ScheduleData;

    Schedule();
    Schedule(const Schedule &other);
    Schedule &operator=(const Schedule &other);
    ~Schedule();

    Timetable timetable() const;
    void setTimetable(const Timetable &timetable);
    void addTimetableEntry(const QSharedPointer<ScheduleEntry> &entry);
    // Gives every entry without an id its cron string, "_" and its position.
    void updateTimetableIds();
    bool isEmpty() const;
    QSharedPointer<ScheduleEntry> findEntry(const QString &id) const;
    bool containsTimetableEntry(const QString &id) const;

private:
    QSharedDataPointer<ScheduleData> d;
};

QDebug operator<<(QDebug debug, const Schedule &schedule);

#endif
