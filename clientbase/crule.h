#ifndef QUV_CRULE_H
#define QUV_CRULE_H

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

// A rule of the client: named conditions and actions with their values.
class CRule
{
public:
    void addCondition(const QString &name) { m_conditions << name; }
    // With `caseSensitive` false the name is compared without regard to case.
    bool containsCondition(const QString &name, bool caseSensitive) const
    {
        return m_conditions.contains(name, caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive);
    }
    void setAction(const QString &name, const QVariant &value) { m_actions.insert(name, value); }
    bool containsAction(const QString &name) const { return m_actions.contains(name); }
    QVariant action(const QString &name) const { return m_actions.value(name); }

private:
    QStringList m_conditions;
    QVariantMap m_actions;
};

using CRuleList = QList<CRule>;

#endif
