/*
 * Declares a small value class that keeps a raw value beside the texts shown for it. The texts are
 * stored as given and not derived from the raw value, so setting a new value leaves the old texts
 * in place. Equality and qHash() together let it serve as a key in QSet and QHash.
 */
#ifndef CAUDITLOGFIELDVALUE_H
#define CAUDITLOGFIELDVALUE_H

#include <QSet>
#include <QString>
#include <QVariant>
#include <QVariantMap>

// One value a field held, with the text shown for it and its formatted form.
class CAuditLogFieldValue
{
public:
    CAuditLogFieldValue() = default;
    // Leaves both texts empty; explicit, so a variant does not turn into a field value unnoticed.
    explicit CAuditLogFieldValue(const QVariant &value);
    CAuditLogFieldValue(const QVariant &value, const QString &display, const QString &formatted);

    QVariant value() const { return m_value; }
    void setValue(const QVariant &value) { m_value = value; }
    QString display() const { return m_display; }
    void setDisplay(const QString &display) { m_display = display; }
    QString formatted() const { return m_formatted; }
    void setFormatted(const QString &formatted) { m_formatted = formatted; }

    QVariantMap toMap() const;
    bool fromMap(const QVariantMap &map);
    void clear();
    QSet<QString> texts() const;

    bool operator==(const CAuditLogFieldValue &other) const;
    bool operator!=(const CAuditLogFieldValue &other) const { return !(*this == other); }

private:
    QVariant m_value;
    QString m_display;
    QString m_formatted;
};

uint qHash(const CAuditLogFieldValue &value, uint seed = 0);

#endif
