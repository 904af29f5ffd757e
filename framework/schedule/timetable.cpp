/*
 * Implements a list of shared schedule entries that converts to and from XML, finds entries by id
 * and ranks them by their next run. The ranking rests on runTimeOf, which findNextEntry() calls
 * with a given time and sort() with the current one. Run times are not cached, so cron strings are
 * parsed again on each call. Copies of a list share the entry objects, and the pointers in it must
 * not be null.
 */
#include "timetable.h"

#include "addchild.h"
#include "cron.h"

#include <QDebug>

#include <algorithm>
#include <limits>
#include <vector>

namespace {

// The order counts: sort() compares these values, which puts entries with a run first and
// unreadable cron strings last.
enum class RunKind { Runs, NeverAgain, Invalid };

struct RunTime
{
    // Starting as Invalid makes the result right when parsing throws before a kind is set.
    RunKind kind = RunKind::Invalid;
    qint64 seconds = 0; // since the epoch, when kind is Runs
};

// Parses the cron string once and asks for the first run after `after` (whole seconds).
// A cron string that has no run any more is told apart from a run time: it never turns into a
// time before 1970 that would look due at once.
RunTime runTimeOf(const ScheduleEntry &entry, qint64 after, QString *error = nullptr)
{
    RunTime result;
    try {
        const cron::cronexpr cex = cron::make_cron(entry.scheduleString().toUtf8());
        const std::time_t next = cron::cron_next(cex, static_cast<std::time_t>(after));
        // The cron library returns -1 when no date matches, as for "0 0 0 30 2 *", which asks for
        // 30 February.
        if (next == -1) {
            result.kind = RunKind::NeverAgain;
        } else {
            result.kind = RunKind::Runs;
            result.seconds = next;
        }
    } catch (const cron::bad_cronexpr &e) {
        if (error)
            *error = QString::fromUtf8(e.what());
    }
    return result;
}

} // namespace

Timetable::Timetable(const QList<QSharedPointer<ScheduleEntry>> &list)
    : QList<QSharedPointer<ScheduleEntry>>(list)
{
}

Timetable::Timetable(const QDomElement &element)
{
    for (QDomNode node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        const QDomElement entry = node.toElement();
        // Text and comment nodes give a null element here and are skipped.
        if (entry.isNull() || entry.tagName() != QLatin1String("entry"))
            continue;
        const QString scheduleString = entry.attribute(QStringLiteral("schedulestring"));
        qDebug() << "Timetable::Timetable: scheduleString" << scheduleString;
        Parameters parameters;
        for (QDomElement child = entry.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
            // The last such child replaces earlier ones; without one, the entry keeps default
            // parameters.
            if (child.tagName() == QLatin1String("automationParameters"))
                parameters = Parameters(child);
        }
        append(QSharedPointer<ScheduleEntry>(new ScheduleEntry(scheduleString, parameters)));
    }
}

// Writes only the cron string and the parameters, the same two values that the element constructor
// reads.
void Timetable::serialize(QDomDocument &doc, QDomElement &parent) const
{
    QDomElement timetable = addChild(doc, parent, QStringLiteral("timetable"), QString());
    for (const QSharedPointer<ScheduleEntry> &entry : *this) {
        QDomElement element = addChild(doc, timetable, QStringLiteral("entry"), QString());
        element.setAttribute(QStringLiteral("schedulestring"), entry->scheduleString());
        entry->parameters().serialize(doc, element);
    }
}

Timetable Timetable::fromTimesList(const QStringList &times)
{
    Timetable result;
    for (const QString &time : times)
        result.append(QSharedPointer<ScheduleEntry>(new ScheduleEntry(time)));
    return result;
}

QStringList Timetable::timesList() const
{
    QStringList result;
    for (const QSharedPointer<ScheduleEntry> &entry : *this)
        result.append(entry->scheduleString());
    return result;
}

// Returns the first match, or a null pointer if there is none. An empty id matches the first entry
// that has not been given one.
QSharedPointer<ScheduleEntry> Timetable::findEntry(const QString &id) const
{
    for (const QSharedPointer<ScheduleEntry> &entry : *this) {
        if (entry->id() == id)
            return entry;
    }
    return QSharedPointer<ScheduleEntry>();
}

bool Timetable::containsEntry(const QString &id) const
{
    return !findEntry(id).isNull();
}

// Picks the entry with the earliest run after the given time. If no entry has a run, the result is
// the first entry with ok false, and for an empty list a null pointer, so callers must check ok to
// tell a real run from the fallback.
QSharedPointer<ScheduleEntry> Timetable::findNextEntry(const QDateTime &time, bool *ok) const
{
    if (ok)
        *ok = false;
    if (isEmpty())
        return QSharedPointer<ScheduleEntry>();
    const qint64 after = time.toSecsSinceEpoch();
    const Timetable entries = *this; // the walk is not disturbed by changes to this list
    QSharedPointer<ScheduleEntry> best;
    qint64 bestSeconds = std::numeric_limits<qint64>::max();
    for (const QSharedPointer<ScheduleEntry> &entry : entries) {
        QString error;
        const RunTime run = runTimeOf(*entry, after, &error);
        if (run.kind == RunKind::Invalid) {
            qDebug() << "Timetable::findNextEntry(): " << error;
            continue;
        }
        if (run.kind == RunKind::NeverAgain) {
            qDebug() << "Timetable::findNextEntry(): next entry " << entry->scheduleString() << "none";
            continue;
        }
        qDebug() << "Timetable::findNextEntry(): next entry " << entry->scheduleString()
                 << QDateTime::fromSecsSinceEpoch(run.seconds);
        // The strict comparison keeps the earlier entry on a tie: with runs at 500, 300 and 300,
        // the second entry wins.
        if (run.seconds < bestSeconds) {
            best = entry;
            bestSeconds = run.seconds;
        }
    }
    if (best) {
        if (ok)
            *ok = true;
        return best;
    }
    // first() needs a non-empty list, which the early return above ensures.
    return entries.first();
}

void Timetable::sort()
{
    // Read once, so that all entries are measured from the same moment.
    const qint64 now = QDateTime::currentDateTime().toSecsSinceEpoch();
    struct Keyed
    {
        RunTime run;
        QSharedPointer<ScheduleEntry> entry;
    };
    // Run times are worked out before sorting, so each cron string is parsed once and not at every
    // comparison.
    std::vector<Keyed> keyed;
    keyed.reserve(static_cast<size_t>(size()));
    for (const QSharedPointer<ScheduleEntry> &entry : *this)
        keyed.push_back({runTimeOf(*entry, now), entry});
    // Runs at 900 and 300, an unreadable entry and an exhausted one come out as 300, 900,
    // exhausted, unreadable. Entries that compare equal keep their order, as the sort is stable.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        if (a.run.kind != b.run.kind)
            return a.run.kind < b.run.kind;
        return a.run.kind == RunKind::Runs && a.run.seconds < b.run.seconds;
    });
    // Only the pointers are moved; the entry objects stay as they are.
    for (int i = 0; i < size(); ++i)
        (*this)[i] = keyed[static_cast<size_t>(i)].entry;
}

Timetable Timetable::sorted() const
{
    Timetable copy(*this);
    copy.sort();
    return copy;
}
