/*
 * Implements an object's change as a map of field changes keyed by field id. The static helpers
 * hold the handling of that map, and the table-row change calls them with its own map, so both
 * write the same "fields" list. Reading builds the elements through the base class's create().
 */
#include "cauditlogobjectchange.h"

CAuditLogObjectChange::CAuditLogObjectChange(Action action)
    : CAuditLogFieldChangeBase(Object, action)
{
}

CAuditLogObjectChange::CAuditLogObjectChange(Action action, const QString &fieldId, const QString &fieldCaption)
    : CAuditLogFieldChangeBase(Object, action, fieldId, fieldCaption)
{
}

void CAuditLogObjectChange::addField(const std::shared_ptr<CAuditLogFieldChange> &change)
{
    // Null pointers are ignored, and a second change with the same field id replaces the first.
    // The key is taken now, so a later setFieldId() on the change does not move it.
    if (change)
        m_fields.insert(change->fieldId(), change);
}

QVariantList CAuditLogObjectChange::fieldsToList(const CAuditLogFieldChangeMap &fields)
{
    // QMap iterates in ascending key order, which is the order the stored form keeps.
    QVariantList list;
    // A null entry still takes its place in the list, as an empty map.
    for (const auto &change : fields)
        list.append(change ? change->toMap() : QVariantMap());
    return list;
}

bool CAuditLogObjectChange::readFields(const QVariantMap &map, CAuditLogFieldChangeMap &fields, bool resultWhenEmpty)
{
    const QVariantList list = map.value(QStringLiteral("fields")).toList();
    bool result = resultWhenEmpty;
    for (const QVariant &element : list) {
        const std::shared_ptr<CAuditLogFieldChangeBase> change = create(element.toMap());
        result = change != nullptr;
        // Only plain field changes are kept; for another kind, such as a nested table, the cast
        // gives null and the element is not stored.
        if (auto field = std::dynamic_pointer_cast<CAuditLogFieldChange>(change))
            fields.insert(field->fieldId(), field);
    }
    return result;
}

// Holds for a map with no fields too. The id and caption of the object or row play no part.
bool CAuditLogObjectChange::fieldsEmpty(const CAuditLogFieldChangeMap &fields)
{
    for (const auto &change : fields)
        if (change && !change->isEmpty())
            return false;
    return true;
}

QSet<QString> CAuditLogObjectChange::fieldsTexts(const CAuditLogFieldChangeMap &fields)
{
    QSet<QString> result;
    for (const auto &change : fields)
        if (change)
            result.unite(change->texts());
    return result;
}

QVariantMap CAuditLogObjectChange::toMap() const
{
    QVariantMap map = CAuditLogFieldChangeBase::toMap();
    map.insert(QStringLiteral("fields"), fieldsToList(m_fields));
    return map;
}

bool CAuditLogObjectChange::fromMap(const QVariantMap &map)
{
    const bool ok = CAuditLogFieldChangeBase::fromMap(map);
    return readFields(map, m_fields, ok);
}

void CAuditLogObjectChange::clear()
{
    // Drops the pointers without clearing the field changes, which live on in copies that share
    // them. A table row instead keeps its entries and clears their content.
    m_fields.clear();
}

bool CAuditLogObjectChange::isEmpty() const
{
    return fieldsEmpty(m_fields);
}

QSet<QString> CAuditLogObjectChange::texts() const
{
    return CAuditLogFieldChangeBase::texts().unite(fieldsTexts(m_fields));
}
