#include "cauditlogfieldvaluelist.h"

#include <QMetaType>
#include <QMetaObject>
#include <QMetaProperty>

namespace {

// The localized string is known here only by its meta-type name and its two readable parts, so that
// this library does not depend on where the type is defined.
bool readLocalizedString(const QVariant &variant, QString *source, QVariantList *translations)
{
    const int localizedType = QMetaType::type("LocalizedString");
    if (localizedType == QMetaType::UnknownType || variant.userType() != localizedType)
        return false;
    const QMetaObject *meta = QMetaType::metaObjectForType(localizedType);
    if (meta) {
        const void *gadget = variant.constData();
        const int sourceIndex = meta->indexOfProperty("source");
        const int translationsIndex = meta->indexOfProperty("translations");
        if (sourceIndex >= 0 && translationsIndex >= 0) {
            *source = meta->property(sourceIndex).readOnGadget(gadget).toString();
            *translations = meta->property(translationsIndex).readOnGadget(gadget).toList();
            return true;
        }
    }
    // Without readable properties fall back to the type's converters to its parts.
    if (variant.canConvert<QVariantMap>()) {
        const QVariantMap map = variant.toMap();
        *source = map.value(QStringLiteral("source")).toString();
        *translations = map.value(QStringLiteral("translations")).toList();
        return true;
    }
    return false;
}

} // namespace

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
    QString source;
    QVariantList translations;
    if (readLocalizedString(variant, &source, &translations)) {
        append(CAuditLogFieldValue(source));
        for (const QVariant &entry : qAsConst(translations)) {
            const QVariantMap map = entry.toMap();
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
