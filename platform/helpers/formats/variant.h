#ifndef QUV_VARIANT_H
#define QUV_VARIANT_H

#include <QByteArray>
#include <QString>
#include <QVariant>

class QDomDocument;
class QDomElement;
class QXmlStreamReader;
class QXmlStreamWriter;
class PlainXmlReader;
class PlainXmlWriter;

// Typed values as XML elements and as bytes.
//
// Element form (see docs/architecture.md, "Typed value element"): one element whose "type"
// attribute holds the Qt meta-type name of the value; scalars are the element's text, lists and
// maps are child "value" elements (map entries carry a "key" attribute), and types that register
// their own writer and reader here put their child elements inside it.
//
// Byte form: the QDataStream form of one QVariant, so that plain QDataStream writers and readers
// of the same settings understand it; values of registered types travel inside it as their
// element form.
class Variant
{
public:
    using DomWriter = void (*)(QDomDocument &doc, QDomElement &element, const QVariant &value);
    using DomReader = QVariant (*)(const QDomElement &element);
    using StreamWriter = void (*)(QXmlStreamWriter &writer, const QVariant &value);
    using StreamReader = QVariant (*)(QXmlStreamReader &reader);
    // Reads what the type's StreamReader reads, in the same way, from the plain reader; where
    // the plain reader gives up (hasError) Qt's reader reads the whole document again.
    using PlainReader = QVariant (*)(PlainXmlReader &reader);

    // Registers the writer and reader of a type under its meta-type name. A later registration of
    // the same name replaces the earlier pair. Either form alone suffices: the other form is
    // bridged through it.
    static void registerDomOperators(const char *typeName, DomWriter writer, DomReader reader);
    // The plain reader, when given, must read every element the stream reader takes exactly as
    // it does. It is replaced together with the stream pair, so that it never outlives the reader
    // it mirrors; without one, documents holding the type are read by Qt's reader.
    static void registerStreamOperators(const char *typeName, StreamWriter writer, StreamReader reader,
                                        PlainReader plainReader = nullptr);

    // One element for the value, named `name`, or "value" when the name is empty. The last
    // argument is accepted for the callers' signature; nothing depends on it.
    static QDomElement writeVariant(QDomDocument &doc, const QVariant &value, const QString &name,
                                    bool unused = false);
    static void writeVariant(QXmlStreamWriter &writer, const QVariant &value, const QString &name,
                             bool unused = false);
    // The same bytes as through QXmlStreamWriter, or hasError() on the writer where only that
    // one can write the value (registered types among them).
    static void writeVariant(PlainXmlWriter &writer, const QVariant &value, const QString &name,
                             bool unused = false);

    // The value held in the element. The stream form expects the reader on the element's start
    // and leaves it on the element's end, so the caller's next readNextStartElement finds the
    // following sibling. A value that cannot be read gives an invalid QVariant; values nested
    // deeper than maxDepth() raise an error on the reader.
    static QVariant readVariant(const QDomElement &element, const QString &name = QString());
    static QVariant readVariant(QXmlStreamReader &reader, const QString &name = QString());
    // The same value as through QXmlStreamReader, or an error on the reader where only that one
    // can read it (unknown types, and registered types without a plain reader, among them).
    static QVariant readVariant(PlainXmlReader &reader, const QString &name = QString());
    // The name of the reader's current element, for reading code that serves both readers.
    static QString elementName(const QXmlStreamReader &reader);
    static QString elementName(const PlainXmlReader &reader);

    static QByteArray variantToByteArrayStream(const QVariant &value, const QString &name = QString());
    // Invalid QVariant for bytes that hold no value.
    static QVariant byteArrayToVariantStream(const QByteArray &bytes);

    // Meta-type name of the value's type ("int", "QString", "QVariantMap", registered class names).
    static QString typeToName(const QVariant &value);

    // Whether XML 1.0 carries the text unchanged: not when it holds control characters other than
    // tab and line feed, carriage returns, unpaired surrogates or U+FFFE / U+FFFF.
    static bool isXmlSafeText(const QString &text);
    // The text as the current element's content, right after its start: as it stands when XML
    // carries it, else the attribute encoding="base64" and the Base64 of its UTF-8 bytes.
    static void writeXmlText(QXmlStreamWriter &writer, const QString &text);

    static int maxDepth();
    // Whether values of the type can be read from their element or text form: Qt's core types
    // and types registered by name. GUI types are refused, since building one (even a null one)
    // needs a GUI application object.
    static bool isSupportedType(int typeId);
};

#endif
