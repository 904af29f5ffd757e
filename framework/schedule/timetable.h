#ifndef QUV_TIMETABLE_H
#define QUV_TIMETABLE_H

#include "scheduleentry.h"

#include <QDateTime>
#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QSharedPointer>
#include <QStringList>

// Entries timed by six-field cron strings. Copies are separate lists of the same entry objects.
class Timetable : public QList<QSharedPointer<ScheduleEntry>>
{
public:
    Timetable() = default;
    Timetable(const QList<QSharedPointer<ScheduleEntry>> &list);
    // Reads a "timetable" element.
    explicit Timetable(const QDomElement &element);

    // Writes a "timetable" element (also for an empty timetable) with the cron strings and
    // parameters of the entries; ids, task types and flags are not written.
    void serialize(QDomDocument &doc, QDomElement &parent) const;

    // One entry per cron text, in order; the texts are not checked here.
    static Timetable fromTimesList(const QStringList &times);
    QStringList timesList() const;

    QSharedPointer<ScheduleEntry> findEntry(const QString &id) const;
    bool containsEntry(const QString &id) const;

    // The entry that runs first after `time`; on ties the one earlier in the timetable. When no
    // entry has a run after `time` (empty timetable, every cron string invalid or never
    // matching) ok is false; the result is then null for an empty timetable and the first entry
    // otherwise.
    QSharedPointer<ScheduleEntry> findNextEntry(const QDateTime &time, bool *ok = nullptr) const;

    // Orders the entries by their next run after now: entries with a run first, by run time,
    // then those whose cron string never matches again, then those whose cron string is invalid;
    // entries that compare equal keep their order.
    void sort();
    Timetable sorted() const;
};

#endif
