// The words for a schedule entry's cron string. Kept apart from the entry itself because it is
// only for people reading schedules; no service computes with it.
#include "scheduleentry.h"

#include <QCoreApplication>

namespace {

// Qt puts n in place of %n in the translated text only when n is not negative, so the default of
// -1 means that the phrase has no number.
QString tr(const char *key, int n = -1)
{
    return QCoreApplication::translate("ScheduleEntry", key, nullptr, n);
}

// The fallback depends on the caller: "Invalid unit" stands alone, while forInvalid gives the bare
// "unit" for a phrase that already says invalid.
QString unitName(const QString &unitKey, bool forInvalid = false)
{
    static const QMap<QString, QString> units = {
        {QStringLiteral("minute"), QStringLiteral("minute")},
        {QStringLiteral("hour"), QStringLiteral("hour")},
        {QStringLiteral("dayOfMonth"), QStringLiteral("day")},
        {QStringLiteral("month"), QStringLiteral("month")},
        {QStringLiteral("dayOfWeek"), QStringLiteral("day-of-week")},
    };
    return units.value(unitKey, forInvalid ? QStringLiteral("unit") : QStringLiteral("Invalid unit"));
}

// Month and weekday numbers as written in the field; anything else is not a name.
QString valueName(const QString &unitKey, const QString &value)
{
    static const QStringList months = {
        QStringLiteral("January"), QStringLiteral("February"), QStringLiteral("March"),
        QStringLiteral("April"), QStringLiteral("May"), QStringLiteral("June"),
        QStringLiteral("July"), QStringLiteral("August"), QStringLiteral("September"),
        QStringLiteral("October"), QStringLiteral("November"), QStringLiteral("December")};
    static const QStringList days = {
        QStringLiteral("Sunday"), QStringLiteral("Monday"), QStringLiteral("Tuesday"),
        QStringLiteral("Wednesday"), QStringLiteral("Thursday"), QStringLiteral("Friday"),
        QStringLiteral("Saturday")};
    const QStringList *names = nullptr;
    // The number that belongs to the first name in the list: months count from 1 and weekdays from
    // 0, so "3" is March as a month but Wednesday as a weekday.
    int first = 0;
    if (unitKey == QLatin1String("month")) {
        names = &months;
        first = 1;
    } else if (unitKey == QLatin1String("dayOfWeek")) {
        names = &days;
    } else {
        return value;
    }
    for (int i = 0; i < names->size(); ++i) {
        // Compared as text, so "3" matches and "03" does not.
        if (value == QString::number(first + i))
            return names->at(i);
    }
    return QStringLiteral("Invalid value");
}

// Tries the field forms in a fixed order: star, list, step, range, plain number. A field that
// mixes forms is worded by the first one it matches, so "0-30/10" is a step of 10 with "0-30" as
// its start text.
QString fieldPhrase(const QString &unitKey, const QString &field)
{
    const QString unit = unitName(unitKey);
    const QChar blank = QLatin1Char(' ');
    if (field == QLatin1String("*"))
        return tr("EVERY_%1").arg(unit) + blank;
    if (field.contains(QLatin1Char(','))) {
        QStringList parts = field.split(QLatin1Char(','));
        for (QString &part : parts)
            part = valueName(unitKey, part);
        // With untranslated keys, "5,10" as minutes gives "minute 5 AND 10".
        return tr("%1").arg(unit) + blank + parts.join(blank + tr("AND") + blank);
    }
    if (field.contains(QLatin1Char('/'))) {
        const QStringList parts = field.split(QLatin1Char('/'));
        bool ok = false;
        int step = parts.value(1).toInt(&ok, 10);
        if (!ok)
            step = 0;
        QString phrase = tr("EVERY") + blank + tr("%N_ST", step) + blank + tr("%1").arg(unit);
        if (parts.first() != QLatin1String("*"))
            phrase += blank + tr("PAST_%1").arg(unit) + blank + parts.first();
        return phrase;
    }
    if (field.contains(QLatin1Char('-'))) {
        const QStringList parts = field.split(QLatin1Char('-'));
        QString from = parts.value(0);
        QString to = parts.value(1);
        // For weekdays, "1-5" becomes Monday through Friday; the other units keep their numbers.
        if (unitKey == QLatin1String("month") || unitKey == QLatin1String("dayOfWeek")) {
            from = valueName(unitKey, from);
            to = valueName(unitKey, to);
        }
        return tr("EVERY") + blank + tr("%1").arg(unit) + blank + tr("FROM") + blank + from + blank
            + tr("THROUGH") + blank + to;
    }
    bool number = false;
    // Only the success flag matters, since the phrase uses the field's own text: "05" as minutes
    // stays "05".
    field.toInt(&number, 10);
    if (number)
        return tr("%1").arg(unit) + blank + valueName(unitKey, field);
    return tr("INVALID_%1").arg(unitName(unitKey, true));
}

} // namespace

QString ScheduleEntry::humanReadable() const
{
    // Empty parts are kept, so a doubled blank yields a seventh field and the whole string is
    // reported as invalid.
    const QStringList fields = m_scheduleString.split(QLatin1Char(' '));
    if (fields.size() != 6)
        return QStringLiteral("Invalid cron expression!");
    const QString blank = QStringLiteral(" ");
    // With untranslated keys, "0 30 8 * * 1" starts with "AT minute 30 ON hour 8 ON EVERY_day".
    const QString on = blank + tr("ON") + blank;
    // the seconds field is not put into words
    return tr("AT") + blank + fieldPhrase(QStringLiteral("minute"), fields.at(1)) + on
        + fieldPhrase(QStringLiteral("hour"), fields.at(2)) + on
        + fieldPhrase(QStringLiteral("dayOfMonth"), fields.at(3)) + on
        + fieldPhrase(QStringLiteral("month"), fields.at(4)) + on
        + fieldPhrase(QStringLiteral("dayOfWeek"), fields.at(5)) + blank;
}

// Gives "schedule: a, b", or the schedule words alone, without a colon, when there are no
// parameter texts.
QString ScheduleEntry::description(const QMap<QString, QString> &descriptions) const
{
    QStringList lines{humanReadable()};
    QMap<QString, QString> others = descriptions;
    // Left out of the map for keysDescription because its text is built below, where the rules are
    // added in parentheses and the result goes last.
    others.remove(QStringLiteral("notifications"));
    QStringList parts = m_parameters.keysDescription(others);
    if (m_parameters.containsKey(QStringLiteral("notifications"))) {
        QString notifications = descriptions.value(QStringLiteral("notifications"));
        // A rules description takes precedence over the stored rule values. Without one, the text
        // "Notify" with the rules r1 and r2 becomes "Notify (r1, r2)".
        if (!m_rulesDesc.isEmpty()) {
            notifications += QStringLiteral(" (") + m_rulesDesc + QLatin1Char(')');
        } else {
            const QStringList rules = m_parameters.filterByKey(QStringLiteral("notificationrules")).values();
            if (!rules.isEmpty())
                notifications += QStringLiteral(" (") + rules.join(QStringLiteral(", ")) + QLatin1Char(')');
        }
        parts.append(notifications);
    }
    if (!parts.isEmpty())
        lines.append(parts.join(QStringLiteral(", ")));
    return lines.join(QStringLiteral(": "));
}
