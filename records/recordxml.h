#ifndef RECORDXML_H
#define RECORDXML_H

#include "variant.h"

#include <QDomDocument>
#include <QDomElement>
#include <QPair>
#include <QStringList>
#include <QVector>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

// The records write their values as named child elements, one typed value each, and read them
// back by exact name, passing over what they do not know. Both XML forms share these loops.
namespace RecordXml {

using Fields = QVector<QPair<QString, QVariant>>;

void writeDom(QDomDocument &doc, QDomElement &element, const Fields &fields);
void writeStream(QXmlStreamWriter &writer, const Fields &fields);

// Calls set(name, value) for every child element whose name is in `names`, in document order.
template <typename Setter>
void readDom(const QDomElement &element, const QStringList &names, Setter set)
{
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        const QString name = child.tagName();
        if (names.contains(name))
            set(name, Variant::readVariant(child, name));
    }
}

// The reader stands inside the record's element and is left on its end.
template <typename Setter>
void readStream(QXmlStreamReader &reader, const QStringList &names, Setter set)
{
    while (reader.readNextStartElement()) {
        const QString name = reader.name().toString();
        if (names.contains(name))
            set(name, Variant::readVariant(reader, name));
        else
            reader.skipCurrentElement();
    }
}

} // namespace RecordXml

#endif
