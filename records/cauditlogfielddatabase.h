#ifndef CAUDITLOGFIELDDATABASE_H
#define CAUDITLOGFIELDDATABASE_H

#include "cauditlogdataildata.h"

// A detail about one field of a document: the field's id and the caption shown for it.
class CAuditLogFieldDataBase : public CAuditLogDatailData
{
public:
    explicit CAuditLogFieldDataBase(DetailType type);
    CAuditLogFieldDataBase(DetailType type, const QString &fieldId, const QString &fieldCaption);

    QVariantMap toMap() const override;
    bool fromMap(const QVariantMap &map) override;
    QSet<QString> texts() const override;

    QString fieldId() const { return m_fieldId; }
    void setFieldId(const QString &id) { m_fieldId = id; }
    QString fieldCaption() const { return m_fieldCaption; }
    void setFieldCaption(const QString &caption) { m_fieldCaption = caption; }

protected:
    // Field id and caption only, for subclasses whose own rule decides on the detail type.
    void readFieldKeys(const QVariantMap &map);

    QString m_fieldId;
    QString m_fieldCaption;
};

#endif
