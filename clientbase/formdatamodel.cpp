/*
 * Converts a form's items between the stored JSON definition and FormItem objects.
 * restoreDefinition parses the text, and itemsFromList walks the item list, calling itself for
 * each item's columns; definition goes the other way through toMap. A restore is all or nothing:
 * the items are built in a local list and stored once the whole tree is accepted.
 */
#include "formdatamodel.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace {
// Tables inside tables are not part of any form; a deeper definition is refused whole.
const int MaxDepth = 2;

bool itemsFromList(const QVariant &list, int depth, QList<FormItem> *items)
{
    const QVariantList entries = list.toList();
    // Tested before the depth, so a column at depth 2 passes although its missing "columns" list
    // is looked up at depth 3.
    if (entries.isEmpty())
        return true;
    // Items are at depth 1 and a table's columns at 2; columns of a column arrive with 3 > 2 and
    // fail the whole definition.
    if (depth > MaxDepth)
        return false;
    for (const QVariant &entry : entries) {
        if (entry.type() != QVariant::Map)
            return false;
        const QVariantMap map = entry.toMap();
        FormItem item = FormItem::fromMap(map);
        QList<FormItem> columns;
        if (!itemsFromList(map.value(QStringLiteral("columns")), depth + 1, &columns))
            return false;
        // fromMap cannot report a refused definition, so it leaves the columns to this function.
        item.setColumns(columns);
        items->append(item);
    }
    return true;
}
} // namespace

QVariantMap FormItem::toMap() const
{
    QVariantMap map;
    map.insert(QStringLiteral("id"), m_id);
    map.insert(QStringLiteral("dataType"), m_dataType);
    // Zero is left out because fromMap reads a missing entry back as 0.
    if (m_variantType)
        map.insert(QStringLiteral("variantType"), m_variantType);
    if (m_typeSpecifier.isValid())
        map.insert(QStringLiteral("typeSpecifier"), m_typeSpecifier);
    map.insert(QStringLiteral("caption"), m_caption);
    if (!m_translations.isEmpty())
        map.insert(QStringLiteral("translations"), m_translations);
    if (!m_columns.isEmpty()) {
        QVariantList columns;
        for (const FormItem &column : m_columns)
            columns << column.toMap();
        map.insert(QStringLiteral("columns"), columns);
    }
    return map;
}

FormItem FormItem::fromMap(const QVariantMap &map)
{
    FormItem item;
    item.m_id = map.value(QStringLiteral("id")).toString();
    item.m_dataType = map.value(QStringLiteral("dataType")).toInt();
    item.m_variantType = map.value(QStringLiteral("variantType")).toInt();
    item.m_typeSpecifier = map.value(QStringLiteral("typeSpecifier"));
    item.m_caption = map.value(QStringLiteral("caption")).toString();
    for (const QVariant &t : map.value(QStringLiteral("translations")).toList())
        if (t.type() == QVariant::Map)
            item.m_translations << t;
    return item;
}

bool FormDataModel::restoreDefinition(const QByteArray &definition, bool, bool, bool, bool)
{
    // Cleared first, so each failing return below leaves the model without items.
    m_items.clear();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(definition, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    QList<FormItem> items;
    if (!itemsFromList(doc.object().toVariantMap().value(QStringLiteral("items")), 1, &items))
        return false;
    m_items = items;
    return true;
}

QByteArray FormDataModel::definition() const
{
    QVariantList items;
    for (const FormItem &item : m_items)
        items << item.toMap();
    QVariantMap root;
    root.insert(QStringLiteral("version"), 1);
    root.insert(QStringLiteral("items"), items);
    return QJsonDocument(QJsonObject::fromVariantMap(root)).toJson(QJsonDocument::Compact);
}
