/*
 * Builds, copies and compares schedule entries and translates task types to and from text. The
 * conversions share one table indexed by the enum value, so they agree on which types exist.
 */
#include "scheduleentry.h"

#include <QCoreApplication>

namespace {

struct TaskTypeText
{
    const char *id;
    const char *nameKey; // null: no display text
};

// The row index is the TaskType value, so a new type needs its row at the same position.
// QT_TRANSLATE_NOOP only marks the keys; taskTypeName() translates them at each call.
const TaskTypeText taskTypeTexts[] = {
    {"Undefined", nullptr},
    {"SendReceive", QT_TRANSLATE_NOOP("ScheduleEntry", "SENDRECEIVE")},
    {"CertCheck", QT_TRANSLATE_NOOP("ScheduleEntry", "CERTIFICATE_VALIDITY_CHECK")},
    {"TimeRules", QT_TRANSLATE_NOOP("ScheduleEntry", "TIME_RULES")},
    {"Messenger", QT_TRANSLATE_NOOP("ScheduleEntry", "MESSENGER")},
    {"ScriptTask", QT_TRANSLATE_NOOP("ScheduleEntry", "SCRIPT")},
    {"RuleAction", QT_TRANSLATE_NOOP("ScheduleEntry", "RULE_ACTION")},
};

constexpr int taskTypeCount = sizeof taskTypeTexts / sizeof taskTypeTexts[0];

} // namespace

ScheduleEntry::ScheduleEntry() = default;

ScheduleEntry::ScheduleEntry(TaskType type)
    : m_taskType(type)
{
}

ScheduleEntry::ScheduleEntry(const QString &scheduleString)
    : m_scheduleString(scheduleString)
{
}

ScheduleEntry::ScheduleEntry(const QString &scheduleString, const Parameters &parameters)
    : m_parameters(parameters)
    , m_scheduleString(scheduleString)
{
}

ScheduleEntry::~ScheduleEntry() = default;

void ScheduleEntry::addParameters(const Parameters &parameters)
{
    m_parameters.append(parameters);
}

// The copy is a separate object that includes the id and flags. A subclass must override this, or
// its clone is cut down to a plain ScheduleEntry.
QSharedPointer<ScheduleEntry> ScheduleEntry::clone() const
{
    return QSharedPointer<ScheduleEntry>(new ScheduleEntry(*this));
}

bool ScheduleEntry::equal(const ScheduleEntry &other) const
{
    // QList's own comparison skips the element walk when both share their data
    return m_taskType == other.m_taskType && m_parameters == other.m_parameters
        && m_rulesDesc == other.m_rulesDesc;
}

QString ScheduleEntry::taskTypeName(TaskType type)
{
    // The range test must come first, as it guards the table access. Undefined has a row but no
    // key and also gives an empty string.
    if (type < 0 || type >= taskTypeCount || !taskTypeTexts[type].nameKey)
        return QString();
    return QCoreApplication::translate("ScheduleEntry", taskTypeTexts[type].nameKey);
}

QString ScheduleEntry::taskTypeId(TaskType type)
{
    if (type < 0 || type >= taskTypeCount)
        return QString();
    return QString::fromLatin1(taskTypeTexts[type].id);
}

ScheduleEntry::TaskType ScheduleEntry::taskTypeFromId(const QString &id)
{
    // Row 0 can be left out because Undefined is the fallback anyway.
    for (int i = 1; i < taskTypeCount; ++i) {
        if (id == QLatin1String(taskTypeTexts[i].id))
            return static_cast<TaskType>(i);
    }
    return Undefined;
}

ScheduleEntry::TaskType ScheduleEntry::taskTypeFromInt(int value)
{
    // With seven rows, 6 gives RuleAction, while 0, 7 and -1 give Undefined.
    return value >= 1 && value < taskTypeCount ? static_cast<TaskType>(value) : Undefined;
}
