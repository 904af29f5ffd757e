/*
 * Turns the timetable's cron texts into the one moment the processor's timetable timer waits for.
 */
#include "messagetimetable.h"

#include "cron.h"
#include "processordebug.h"

#include <ctime>

namespace MessageTimetable {

QDateTime nextRun(const Schedule &schedule, const QDateTime &now)
{
    // List order decides, not the earliest moment: at 08:00 an entry due 18:00 wins over a
    // later-listed one due 09:00.
    for (const QSharedPointer<ScheduleEntry> &entry : schedule.timetable()) {
        cron::cronexpr expression;
        try {
            expression = cron::make_cron(entry->scheduleString().toUtf8());
        } catch (const cron::bad_cronexpr &e) {
            PROCESSOR_DEBUG().noquote() << "MessagingProcessor::setTimetableTimer(): " + QString::fromUtf8(e.what());
            continue;
        }
        const std::time_t next = cron::cron_next(expression, std::time_t(now.toSecsSinceEpoch()));
        // No next moment (-1) becomes a second before 1970, which the comparison with now rejects.
        const QDateTime candidate = QDateTime::fromSecsSinceEpoch(next == -1 ? -1 : qint64(next));
        PROCESSOR_DEBUG().noquote() << "MessagingProcessor::setTimetableTimer(): next entry " + entry->id() + entry->scheduleString();
        if (now < candidate)
            return candidate;
    }
    // setTimetableTimer() turns an invalid time into a 1000 ms delay.
    return QDateTime();
}

} // namespace MessageTimetable
