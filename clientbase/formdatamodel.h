#ifndef QUV_FORMDATAMODEL_H
#define QUV_FORMDATAMODEL_H

#include "localizedstring.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantList>

// One field of a form: its id, data-type code, the variant type that data type 8 stands for,
// the type specifier (for a choice, value -> display text), the columns of a table and the
// caption with its translations ({"locale", "translation"} maps, in order).
class FormItem
{
public:
    QString id() const { return m_id; }
    void setId(const QString &id) { m_id = id; }
    int dataType() const { return m_dataType; }
    void setDataType(int type) { m_dataType = type; }
    int variantType() const { return m_variantType; }
    void setVariantType(int type) { m_variantType = type; }
    QVariant typeSpecifier() const { return m_typeSpecifier; }
    void setTypeSpecifier(const QVariant &specifier) { m_typeSpecifier = specifier; }
    QList<FormItem> columns() const { return m_columns; }
    void setColumns(const QList<FormItem> &columns) { m_columns = columns; }
    QString caption() const { return m_caption; }
    void setCaption(const QString &caption) { m_caption = caption; }
    QVariantList translations() const { return m_translations; }
    void setTranslations(const QVariantList &translations) { m_translations = translations; }
    LocalizedString localizedCaption() const { return LocalizedString(m_caption, m_translations); }

    QVariantMap toMap() const;
    static FormItem fromMap(const QVariantMap &map);

private:
    QString m_id;
    int m_dataType = 0;
    int m_variantType = 0;
    QVariant m_typeSpecifier;
    QList<FormItem> m_columns;
    QString m_caption;
    QVariantList m_translations;
};

// The items of a form, restored from the stored form definition. The definition is the UTF-8
// JSON object {"version": 1, "items": [item, ...]}; an item is {"id", "dataType", "variantType",
// "typeSpecifier", "caption", "translations": [{"locale", "translation"}], "columns": [item]}.
class FormDataModel
{
public:
    FormDataModel() = default;

    // Replaces the items by those of the definition; false (and no items) when it does not
    // parse. The flags are the client's view options and do not change which items come back.
    bool restoreDefinition(const QByteArray &definition, bool readOnly = false, bool withValues = false,
                           bool withColumns = true, bool withLayout = false);
    int itemCount() const { return m_items.size(); }
    FormItem item(int index) const { return m_items.value(index); }
    void addItem(const FormItem &item) { m_items.append(item); }
    QByteArray definition() const;

private:
    QList<FormItem> m_items;
};

#endif
