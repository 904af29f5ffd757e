/*
 * Wraps a timetable in an implicitly shared block and forwards the lookups to it. Changing one
 * schedule detaches its list from the copies, but the list holds shared pointers, so the copies
 * still refer to the same entry objects. Entries without an id need updateTimetableIds() before
 * they can be told apart by id.
 */
#include "schedule.h"

class Schedule::ScheduleData : public QSharedData
{
public:
    Timetable timetable;
};

Schedule::Schedule()
    : d(new ScheduleData)
{
}

Schedule::Schedule(const Schedule &other) = default;
Schedule &Schedule::operator=(const Schedule &other) = default;
Schedule::~Schedule() = default;

Timetable Schedule::timetable() const
{
    return d->timetable;
}

void Schedule::setTimetable(const Timetable &timetable)
{
    d->timetable = timetable;
}

void Schedule::addTimetableEntry(const QSharedPointer<ScheduleEntry> &entry)
{
    qDebug() << "Schedule::addTimetableEntry: " << entry;
    d->timetable.append(entry);
}

void Schedule::updateTimetableIds()
{
    d.detach();
    int position = 0;
    for (const QSharedPointer<ScheduleEntry> &entry : qAsConst(d->timetable)) {
        // "0 0 8 * * *" at index 2 gets the id "0 0 8 * * *_2".
        if (entry->id().isEmpty())
            entry->setId(entry->scheduleString() + QLatin1Char('_') + QString::number(position));
        // Entries that already have an id count too, so the suffix is the list index.
        ++position;
    }
}

bool Schedule::isEmpty() const
{
    return d->timetable.isEmpty();
}

QSharedPointer<ScheduleEntry> Schedule::findEntry(const QString &id) const
{
    qDebug() << "Schedule::findEntry:" << id;
    return d->timetable.findEntry(id);
}

bool Schedule::containsTimetableEntry(const QString &id) const
{
    return d->timetable.containsEntry(id);
}

QDebug operator<<(QDebug debug, const Schedule &schedule)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "Schedule(" << static_cast<const QList<QSharedPointer<ScheduleEntry>> &>(schedule.timetable())
                    << ")";
    return debug;
}
