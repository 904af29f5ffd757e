#ifndef QUV_DOCUMENTCONTENTFORM_H
#define QUV_DOCUMENTCONTENTFORM_H

#include "formdatamodel.h"

#include <QList>
#include <QString>

// A document type's content form as the document services see it: its items, and the schema
// codes their data types become on the SOAP and on the REST side. The service descriptions and
// the operations that check the values a call brings both read it; kept apart from either, it
// lets the operations use it without reaching back into the code that registers them.
namespace DocumentContentForm {

// The items of a type's content form as the last login read it.
QList<FormItem> items(const QString &companyId, const QString &docType);
// The schema code of a form data type on one side, the fallback when the type has none.
int formCode(int dataType, bool soap, int fallback);
// The plain kind of an item that queries may name: its data type's code, or for data type 8
// the code of its variant type (a string when that has none); 0 for any other item.
int queryFieldCode(const FormItem &item, bool soap);
// The SOAP type code a content value of the item (or table column) must convert to: that of
// its schema member; 4 (text) for a value with display, 0 for a table.
int valueCode(const FormItem &item, bool column);

} // namespace DocumentContentForm

#endif
