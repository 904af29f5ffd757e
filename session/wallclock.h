#ifndef QUV_WALLCLOCK_H
#define QUV_WALLCLOCK_H

#include <QDateTime>
#include <QString>

// Stored time stamps are clock readings without a zone: what a column holds is a date and a
// time of day, nothing more. Qt's drivers hand them out as local date-times and take them back
// through the local zone, which makes a reading in a summer-time gap invalid (and bound as
// NULL) and moves one of a changing zone by an hour. The backup carries the reading as a UTC
// date-time of the same date and time (a form no zone changes) and binds it as its own text,
// so a value goes through backup, copy and restore unchanged whatever the zone of either run.
namespace WallClock {

// The date and time of day of any date-time, also of a local one that the zone makes invalid
// (Qt keeps its date and time); no date gives a null date-time.
inline QDateTime reading(const QDateTime &dt)
{
    const QDate date = dt.date();
    if (!date.isValid())
        return QDateTime();
    const QTime time = dt.time();
    return QDateTime(date, time.isValid() ? time : QTime(0, 0), Qt::UTC);
}

// The text the embedded engine's driver writes for a local date-time, which the server parses
// as a time stamp without a zone.
inline QString text(const QDateTime &dt)
{
    const QDateTime r = reading(dt);
    return r.isValid() ? r.date().toString(Qt::ISODate) + QLatin1Char('T') + r.time().toString(QStringLiteral("HH:mm:ss.zzz"))
                       : QString();
}

} // namespace WallClock

#endif
