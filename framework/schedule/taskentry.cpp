/*
 * Provides the base construction of tasks and turns type and status numbers into translated names.
 */
#include "taskentry.h"

#include <QCoreApplication>

TaskEntry::TaskEntry(TaskType type)
    : m_type(type)
{
}

TaskEntry::~TaskEntry() = default;

QString TaskEntry::typeToString(int type)
{
    // The order must follow TaskType, as the number is the index. Keys are translated at each
    // call, so the static array does not fix the language.
    static const char *const names[] = {QT_TRANSLATE_NOOP("QObject", "UNDEFINED"),
                                        QT_TRANSLATE_NOOP("QObject", "MOVE_ARCHIVE")};
    if (type < 0 || type >= int(sizeof names / sizeof names[0]))
        return QString();
    return QCoreApplication::translate("QObject", names[type]);
}

QString TaskEntry::statusToString(int status)
{
    // Ordered as Status: 3 gives FINISHED, and 5 is already out of range.
    static const char *const names[] = {
        QT_TRANSLATE_NOOP("QObject", "PREPARED"), QT_TRANSLATE_NOOP("QObject", "PENDING"),
        QT_TRANSLATE_NOOP("QObject", "RUNNING"), QT_TRANSLATE_NOOP("QObject", "FINISHED"),
        QT_TRANSLATE_NOOP("QObject", "ERROR")};
    if (status < 0 || status >= int(sizeof names / sizeof names[0]))
        return QString();
    return QCoreApplication::translate("QObject", names[status]);
}
