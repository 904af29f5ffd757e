/*
 * Declares the common base of the change details, which adds a kind of change and an action to a
 * field's id and caption. Subclasses pass their kind to the constructor and extend the map
 * conversion with their own content. The static helpers convert kinds and actions between number,
 * name and caption, and the two create() overloads build the subclass that fits.
 */
#ifndef CAUDITLOGFIELDCHANGEBASE_H
#define CAUDITLOGFIELDCHANGEBASE_H

#include "cauditlogfielddatabase.h"

#include <memory>

// A change detail: what an audit action did to a field, an object, a table or a table row.
class CAuditLogFieldChangeBase : public CAuditLogFieldDataBase
{
public:
    // The numbers index the name tables, and the range checks run from the first to the last real
    // value, so a new entry needs both extended.
    enum ChangeType { NoChange = 0, Field = 1, Object = 2, Table = 3, TableRow = 4 };
    enum Action { NoAction = 0, Add = 1, Change = 2, Remove = 3, Set = 4, Move = 5 };

    CAuditLogFieldChangeBase(ChangeType changeType, Action action);
    CAuditLogFieldChangeBase(ChangeType changeType, Action action, const QString &fieldId, const QString &fieldCaption);

    QVariantMap toMap() const override;
    bool fromMap(const QVariantMap &map) override;
    void clear() override;
    bool isEmpty() const override;

    ChangeType changeType() const { return m_changeType; }
    Action action() const { return m_action; }
    void setAction(Action action) { m_action = action; }

    static ChangeType intToChangeType(int value);
    static Action intToAction(int value);
    static QString changeTypeToString(ChangeType type);
    static ChangeType stringToChangeType(const QString &text);
    static QString actionToString(Action action);
    static Action stringToAction(const QString &text);
    static QString actionCaption(Action action);
    QString actionCaption() const;

    static std::shared_ptr<CAuditLogFieldChangeBase> create(ChangeType changeType, Action action);
    static std::shared_ptr<CAuditLogFieldChangeBase> create(const QVariantMap &map);

private:
    // Set by the constructor only: fromMap() compares a map against it and does not overwrite it.
    ChangeType m_changeType;
    Action m_action;
};

#endif
