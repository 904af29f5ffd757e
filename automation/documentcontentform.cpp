/*
 * Reads a document type's form into a list of items and turns their data types into schema codes.
 * One fixed table holds a SOAP and a REST code per data type; formCode reads it, queryFieldCode
 * adds data type 8, and valueCode builds on both. The form is restored anew on each call of
 * items().
 */
#include "documentcontentform.h"

#include "documentbuffers.h"

#include <QMap>

namespace {

struct FormTypeRow
{
    int soap;
    int rest;
};

// The content form's data types and the schema codes they become.
const QMap<int, FormTypeRow> &formTypeTable()
{
    static const QMap<int, FormTypeRow> table{
        {1, {4, 1}}, {2, {5, 8}}, {3, {6, 9}},  {4, {7, 9}},  {5, {2, 3}},  {6, {3, 2}},  {7, {4, 1}},
        {10, {4, 1}}, {11, {4, 1}}, {12, {1, 4}}, {13, {4, 1}}, {14, {4, 1}}, {24, {4, 1}}};
    return table;
}

} // namespace

namespace DocumentContentForm {

QList<FormItem> items(const QString &companyId, const QString &docType)
{
    FormDataModel model;
    model.restoreDefinition(SupportingDocumentBuffer::instance()->formDefinition(companyId, docType), false, false, true,
                            false);
    QList<FormItem> items;
    for (int i = 0; i < model.itemCount(); ++i)
        items << model.item(i);
    return items;
}

int formCode(int dataType, bool soap, int fallback)
{
    const auto &table = formTypeTable();
    if (!table.contains(dataType))
        return fallback;
    return soap ? table.value(dataType).soap : table.value(dataType).rest;
}

int queryFieldCode(const FormItem &item, bool soap)
{
    if (formTypeTable().contains(item.dataType()))
        return formCode(item.dataType(), soap, 0);
    // Type 8 has no row of its own, so its variant type is looked up instead; without a row for
    // that, SOAP gets 4 and REST 1.
    if (item.dataType() == 8)
        return formCode(item.variantType(), soap, soap ? 4 : 1);
    return 0;
}

int valueCode(const FormItem &item, bool column)
{
    if (item.dataType() == 10 || item.dataType() == 11)
        return 4;
    return column ? formCode(item.dataType(), true, 4) : queryFieldCode(item, true);
}

} // namespace DocumentContentForm
