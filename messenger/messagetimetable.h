#ifndef MESSAGETIMETABLE_H
#define MESSAGETIMETABLE_H

#include "schedule.h"

#include <QDateTime>

// When the queued messages go out: the first entry of the timetable whose next cron moment
// lies after now. Entries that do not parse are passed over.
namespace MessageTimetable {

// The next run after `now`; invalid when no entry has one.
QDateTime nextRun(const Schedule &schedule, const QDateTime &now);

} // namespace MessageTimetable

#endif
