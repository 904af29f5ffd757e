#ifndef RECORDXML_H
#define RECORDXML_H

#include "plainxml.h"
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

// Makes a record type known to the meta-type system and its two XML forms known to Variant, so
// that its values travel inside variants and variant element trees; its plain reader lets
// command documents holding it be read without Qt's reader. Call it once per type.
template <typename Record>
void registerType(const char *typeName)
{
    qRegisterMetaType<Record>(typeName);
    Variant::registerDomOperators(typeName, &Record::save, &Record::load);
    Variant::registerStreamOperators(typeName, &Record::saveStream, &Record::loadStream, &Record::loadPlain);
}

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

// The position of the current element's name in `names`, or -1; compared in place, since a
// text made of every field's name cost more than reading the field's value.
template <typename Reader>
int nameIndex(const Reader &reader, const QStringList &names)
{
    const auto name = reader.name();
    for (int i = 0; i < names.size(); ++i) {
        if (names.at(i) == name)
            return i;
    }
    return -1;
}

// The reader (Qt's or the plain one) stands inside the record's element and is left on its end.
template <typename Reader, typename Setter>
void readStream(Reader &reader, const QStringList &names, Setter set)
{
    while (reader.readNextStartElement()) {
        const int index = nameIndex(reader, names);
        if (index >= 0)
            set(names.at(index), Variant::readVariant(reader, names.at(index)));
        else
            reader.skipCurrentElement();
    }
}

// A record read by readStream, whose fields set(record, name, value) takes.
template <typename Record, typename Reader>
QVariant readRecord(Reader &reader, const QStringList &names, void (*set)(Record &, const QString &, const QVariant &))
{
    Record record;
    readStream(reader, names, [&record, set](const QString &name, const QVariant &v) { set(record, name, v); });
    return QVariant::fromValue(record);
}

// The value a QVariant holds as T, or a default T.
template <typename T>
T valueOr(const QVariant &value)
{
    return value.canConvert<T>() ? value.value<T>() : T();
}

// Lists write one unnamed value element per item and have no element of their own.
template <typename List>
void writeItems(QDomDocument &doc, QDomElement &element, const List &list)
{
    for (const auto &item : list)
        element.appendChild(Variant::writeVariant(doc, QVariant::fromValue(item), QString(), false));
}

template <typename List>
void writeItems(QXmlStreamWriter &writer, const List &list)
{
    for (const auto &item : list)
        Variant::writeVariant(writer, QVariant::fromValue(item), QString(), false);
}

// An element that holds no Item gives a default Item at its place.
template <typename Item, typename List>
void readItems(const QDomElement &element, List &list)
{
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement())
        list.append(valueOr<Item>(Variant::readVariant(child, QString())));
}

template <typename Item, typename List, typename Reader>
void readItems(Reader &reader, List &list)
{
    while (reader.readNextStartElement())
        list.append(valueOr<Item>(Variant::readVariant(reader, QString())));
}

template <typename Item, typename List, typename Reader>
QVariant readList(Reader &reader)
{
    List list;
    readItems<Item>(reader, list);
    return QVariant::fromValue(list);
}

} // namespace RecordXml

#endif
