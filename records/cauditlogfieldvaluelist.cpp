/*
 * Converts lists of field values to and from variants. fromList() and toList() handle the stored
 * form, one map per value, while fromVariant() takes a raw field value and spreads it over as many
 * entries as it holds. Both reading methods replace the former content.
 */
#include "cauditlogfieldvaluelist.h"

#include "localizedstring.h"

bool CAuditLogFieldValueList::fromList(const QVariantList &list)
{
    clear();
    for (const QVariant &element : list) {
        CAuditLogFieldValue value;
        if (!value.fromMap(element.toMap()))
            return false;
        append(value);
    }
    return true;
}

void CAuditLogFieldValueList::fromVariant(const QVariant &variant)
{
    clear();
    // A custom type has an id given at registration, so userType() is compared here, not the
    // built-in type() used further down.
    if (variant.userType() == LocalizedString::registerType()) {
        const LocalizedString text = variant.value<LocalizedString>();
        append(CAuditLogFieldValue(text.source()));
        const QVariantList translations = text.translations();
        for (const QVariant &entry : translations) {
            const QVariantMap map = entry.toMap();
            // The locale goes in front of the text: a source "Invoice" with a German translation
            // becomes the two values "Invoice" and "de:Rechnung".
            append(CAuditLogFieldValue(map.value(QStringLiteral("locale")).toString() + QLatin1Char(':')
                                       + map.value(QStringLiteral("translation")).toString()));
        }
        return;
    }
    if (variant.type() == QVariant::StringList) {
        const QStringList strings = variant.toStringList();
        for (const QString &s : strings)
            append(CAuditLogFieldValue(s));
        return;
    }
    // An empty list leaves no values at all, whereas an invalid variant reaches the last line and
    // is recorded as one value without content.
    if (variant.type() == QVariant::List) {
        const QVariantList elements = variant.toList();
        for (const QVariant &element : elements)
            append(CAuditLogFieldValue(element));
        return;
    }
    append(CAuditLogFieldValue(variant));
}

QVariantList CAuditLogFieldValueList::toList() const
{
    QVariantList list;
    list.reserve(size());
    for (const CAuditLogFieldValue &value : *this)
        list.append(value.toMap());
    return list;
}

QSet<QString> CAuditLogFieldValueList::texts() const
{
    QSet<QString> result;
    for (const CAuditLogFieldValue &value : *this)
        result.unite(value.texts());
    return result;
}
