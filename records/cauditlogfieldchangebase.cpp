/*
 * Implements what the kinds of change have in common: action, type name, id and caption, and the
 * factories that turn a map back into an object. Types and actions travel as names taken from two
 * tables indexed by the enum numbers; unknown names and numbers fall back to NoChange or NoAction.
 * The map factory reads both names, lets the other factory build the matching subclass, and then
 * has that object's virtual fromMap() read the same map.
 */
#include "cauditlogfieldchangebase.h"

#include "cauditlogfieldchange.h"
#include "cauditlogobjectchange.h"
#include "cauditlogtablechange.h"
#include "cauditlogtablerowchange.h"

#include <QCoreApplication>

namespace {

// The position is the ChangeType number, so order matters. These names are written into maps;
// after a rename, maps holding the old name are refused.
const char *const kChangeTypeNames[] = {"", "Field", "Object", "Table", "TableRow"};
// Indexed by the Action number in the same way, with the empty entry standing for NoAction.
const char *const kActionNames[] = {"", "Add", "Change", "Remove", "Set", "Move"};

} // namespace

CAuditLogFieldChangeBase::CAuditLogFieldChangeBase(ChangeType changeType, Action action)
    : CAuditLogFieldDataBase(CAuditLogDatailData::Change)
    , m_changeType(changeType)
    , m_action(action)
{
}

CAuditLogFieldChangeBase::CAuditLogFieldChangeBase(ChangeType changeType, Action action, const QString &fieldId,
                                                   const QString &fieldCaption)
    : CAuditLogFieldDataBase(CAuditLogDatailData::Change, fieldId, fieldCaption)
    , m_changeType(changeType)
    , m_action(action)
{
}

QVariantMap CAuditLogFieldChangeBase::toMap() const
{
    QVariantMap map = CAuditLogFieldDataBase::toMap();
    map.insert(QStringLiteral("type"), changeTypeToString(m_changeType));
    map.insert(QStringLiteral("action"), actionToString(m_action));
    return map;
}

bool CAuditLogFieldChangeBase::fromMap(const QVariantMap &map)
{
    // A map of another kind of change is refused before anything changes.
    if (stringToChangeType(map.value(QStringLiteral("type")).toString()) != m_changeType)
        return false;
    // An unknown or missing action name does not fail the read; it becomes NoAction.
    m_action = stringToAction(map.value(QStringLiteral("action")).toString());
    // The change-type check above takes the place of the base class's detail-type check, so only
    // id and caption are taken over here.
    readFieldKeys(map);
    return true;
}

// Change type and action keep their values; only the naming of the field goes.
void CAuditLogFieldChangeBase::clear()
{
    m_fieldId.clear();
    m_fieldCaption.clear();
}

bool CAuditLogFieldChangeBase::isEmpty() const
{
    return m_fieldId.isEmpty() && m_fieldCaption.isEmpty();
}

CAuditLogFieldChangeBase::ChangeType CAuditLogFieldChangeBase::intToChangeType(int value)
{
    // The range is checked before the cast: 4 gives TableRow, while 5 or -1 gives NoChange.
    return value >= Field && value <= TableRow ? ChangeType(value) : NoChange;
}

CAuditLogFieldChangeBase::Action CAuditLogFieldChangeBase::intToAction(int value)
{
    return value >= Add && value <= Move ? Action(value) : NoAction;
}

QString CAuditLogFieldChangeBase::changeTypeToString(ChangeType type)
{
    // Going through intToChangeType() keeps the index inside the table, so an enum value forced
    // out of range reads entry 0 and yields an empty string.
    return QString::fromLatin1(kChangeTypeNames[intToChangeType(type)]);
}

CAuditLogFieldChangeBase::ChangeType CAuditLogFieldChangeBase::stringToChangeType(const QString &text)
{
    // Starts at Field to skip the empty entry 0, so an empty name ends at NoChange. The comparison
    // is case-sensitive: "Table" gives 3, "table" gives NoChange.
    for (int i = Field; i <= TableRow; ++i)
        if (text == QLatin1String(kChangeTypeNames[i]))
            return ChangeType(i);
    return NoChange;
}

QString CAuditLogFieldChangeBase::actionToString(Action action)
{
    return QString::fromLatin1(kActionNames[intToAction(action)]);
}

CAuditLogFieldChangeBase::Action CAuditLogFieldChangeBase::stringToAction(const QString &text)
{
    for (int i = Add; i <= Move; ++i)
        if (text == QLatin1String(kActionNames[i]))
            return Action(i);
    return NoAction;
}

QString CAuditLogFieldChangeBase::actionCaption(Action action)
{
    // The third argument of translate() only tells equal source texts apart; with no translation
    // loaded the caption is the source text, such as "ADDED".
    switch (intToAction(action)) {
    case Add:
        return QCoreApplication::translate("CAuditLogFieldChangeBase", "ADDED", "Added");
    case Change:
        return QCoreApplication::translate("CAuditLogFieldChangeBase", "CHANGED", "Changed");
    case Remove:
        return QCoreApplication::translate("CAuditLogFieldChangeBase", "REMOVED", "Removed");
    case Set:
        return QCoreApplication::translate("CAuditLogFieldChangeBase", "SET", "Set");
    case Move:
        return QCoreApplication::translate("CAuditLogFieldChangeBase", "MOVED", "Moved");
    case NoAction:
        break;
    }
    return QString();
}

QString CAuditLogFieldChangeBase::actionCaption() const
{
    return actionCaption(m_action);
}

std::shared_ptr<CAuditLogFieldChangeBase> CAuditLogFieldChangeBase::create(ChangeType changeType, Action action)
{
    switch (changeType) {
    case Field:
        return std::make_shared<CAuditLogFieldChange>(action);
    case Object:
        return std::make_shared<CAuditLogObjectChange>(action);
    case Table:
        return std::make_shared<CAuditLogTableChange>(action);
    case TableRow:
        return std::make_shared<CAuditLogTableRowChange>(action);
    // NoChange has no class of its own, so the caller gets a null pointer and must check for it.
    case NoChange:
        break;
    }
    return nullptr;
}

std::shared_ptr<CAuditLogFieldChangeBase> CAuditLogFieldChangeBase::create(const QVariantMap &map)
{
    const ChangeType type = stringToChangeType(map.value(QStringLiteral("type")).toString());
    const Action action = stringToAction(map.value(QStringLiteral("action")).toString());
    std::shared_ptr<CAuditLogFieldChangeBase> change = create(type, action);
    // An unknown type name and a failed read look the same to the caller: both return null.
    if (change && !change->fromMap(map))
        return nullptr;
    return change;
}
