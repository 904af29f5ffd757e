/*
 * Writes a record's fields as named child elements, in the order of the vector, to a DOM tree or a
 * stream.
 */
#include "recordxml.h"

namespace RecordXml {

void writeDom(QDomDocument &doc, QDomElement &element, const Fields &fields)
{
    for (const auto &field : fields)
        element.appendChild(Variant::writeVariant(doc, field.second, field.first, false));
}

void writeStream(QXmlStreamWriter &writer, const Fields &fields)
{
    for (const auto &field : fields)
        Variant::writeVariant(writer, field.second, field.first, false);
}

} // namespace RecordXml
