#ifndef CAUDITLOGDATAILDATA_H
#define CAUDITLOGDATAILDATA_H

#include <QSet>
#include <QString>
#include <QVariantMap>

// Root of the audit-log detail family: every detail knows its kind and converts to and from a map,
// which the action detail stores as JSON.
class CAuditLogDatailData
{
public:
    enum DetailType { Undefined = 0, Value = 1, Change = 2 };

    explicit CAuditLogDatailData(DetailType type);
    virtual ~CAuditLogDatailData();

    virtual QVariantMap toMap() const;
    // The compact JSON of toMap(), as the action detail stores it.
    virtual QByteArray toJson() const;
    virtual bool fromMap(const QVariantMap &map);
    virtual void clear() = 0;
    virtual bool isEmpty() const = 0;
    virtual QSet<QString> texts() const = 0;

    DetailType detailType() const { return m_detailType; }
    void setDetailType(DetailType type) { m_detailType = type; }

    static QString detailTypeToString(DetailType type);
    static DetailType stringToDetailType(const QString &text);

private:
    DetailType m_detailType;
};

#endif
