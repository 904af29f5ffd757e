/*
 * Implements one recorded value: the raw variant, the text displayed for it and its formatted
 * form. The three parts travel together through map conversion, comparison and hashing.
 */
#include "cauditlogfieldvalue.h"

#include <QHash>

CAuditLogFieldValue::CAuditLogFieldValue(const QVariant &value)
    : m_value(value)
{
}

CAuditLogFieldValue::CAuditLogFieldValue(const QVariant &value, const QString &display, const QString &formatted)
    : m_value(value)
    , m_display(display)
    , m_formatted(formatted)
{
}

QVariantMap CAuditLogFieldValue::toMap() const
{
    QVariantMap map;
    map.insert(QStringLiteral("value"), m_value);
    map.insert(QStringLiteral("display"), m_display);
    // The key's spelling is part of the stored JSON and stays as readers expect it.
    map.insert(QStringLiteral("formated"), m_formatted);
    return map;
}

bool CAuditLogFieldValue::fromMap(const QVariantMap &map)
{
    m_value = map.value(QStringLiteral("value"));
    m_display = map.value(QStringLiteral("display")).toString();
    m_formatted = map.value(QStringLiteral("formated")).toString();
    // No key is required, so reading cannot fail: an empty map leaves an invalid variant and two
    // empty texts.
    return true;
}

void CAuditLogFieldValue::clear()
{
    m_value = QVariant();
    m_display.clear();
    m_formatted.clear();
}

QSet<QString> CAuditLogFieldValue::texts() const
{
    QSet<QString> result;
    // A variant that has no text form converts to an empty string and is dropped below.
    const QString valueText = m_value.toString();
    for (const QString &text : {m_display, m_formatted, valueText})
        if (!text.isEmpty())
            result.insert(text);
    return result;
}

bool CAuditLogFieldValue::operator==(const CAuditLogFieldValue &other) const
{
    return m_value == other.m_value && m_display == other.m_display && m_formatted == other.m_formatted;
}

uint qHash(const CAuditLogFieldValue &value, uint seed)
{
    // Joins the texts of the three parts, so "ab" with "c" and "a" with "bc" give the same hash;
    // operator== compares the parts separately and tells them apart.
    return qHash(value.value().toString() + value.display() + value.formatted(), seed);
}
