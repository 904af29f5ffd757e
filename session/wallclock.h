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
// as a time stamp without a zone. Years of four digits are spelled here, digit by digit, as
// Qt's ISO date and "HH:mm:ss.zzz" spell them: a copy spells every time stamp it stores, and
// Qt's formatter parses its format anew for each.
inline QString text(const QDateTime &dt)
{
    const QDateTime r = reading(dt);
    if (!r.isValid())
        return QString();
    int year = 0;
    int month = 0;
    int day = 0;
    r.date().getDate(&year, &month, &day);
    if (year < 1 || year > 9999)
        return r.date().toString(Qt::ISODate) + QLatin1Char('T') + r.time().toString(QStringLiteral("HH:mm:ss.zzz"));
    const QTime t = r.time();
    char out[23];
    auto put = [&out](int at, int value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            out[at + i] = char('0' + value % 10);
    };
    put(0, year, 4);
    out[4] = '-';
    put(5, month, 2);
    out[7] = '-';
    put(8, day, 2);
    out[10] = 'T';
    put(11, t.hour(), 2);
    out[13] = ':';
    put(14, t.minute(), 2);
    out[16] = ':';
    put(17, t.second(), 2);
    out[19] = '.';
    put(20, t.msec(), 3);
    return QString::fromLatin1(out, int(sizeof out));
}

} // namespace WallClock

#endif
