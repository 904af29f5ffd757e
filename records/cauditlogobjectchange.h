#ifndef CAUDITLOGOBJECTCHANGE_H
#define CAUDITLOGOBJECTCHANGE_H

#include "cauditlogfieldchange.h"

#include <QMap>

using CAuditLogFieldChangeMap = QMap<QString, std::shared_ptr<CAuditLogFieldChange>>;

// The change of an object, as the changes of its fields by field id. Copies share the field changes.
class CAuditLogObjectChange : public CAuditLogFieldChangeBase
{
public:
    explicit CAuditLogObjectChange(Action action);
    CAuditLogObjectChange(Action action, const QString &fieldId, const QString &fieldCaption);

    QVariantMap toMap() const override;
    bool fromMap(const QVariantMap &map) override;
    void clear() override;
    bool isEmpty() const override;
    QSet<QString> texts() const override;

    const CAuditLogFieldChangeMap &fields() const { return m_fields; }
    void addField(const std::shared_ptr<CAuditLogFieldChange> &change);

    // The field-map handling that the table-row change shares.
    static QVariantList fieldsToList(const CAuditLogFieldChangeMap &fields);
    static bool readFields(const QVariantMap &map, CAuditLogFieldChangeMap &fields, bool resultWhenEmpty);
    static bool fieldsEmpty(const CAuditLogFieldChangeMap &fields);
    static QSet<QString> fieldsTexts(const CAuditLogFieldChangeMap &fields);

private:
    CAuditLogFieldChangeMap m_fields;
};

#endif
