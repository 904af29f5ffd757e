#ifndef QUV_PLAINXML_H
#define QUV_PLAINXML_H

#include <QByteArray>
#include <QLatin1String>
#include <QString>
#include <QStringRef>
#include <QVector>

#include <vector>

// Reader and writer of the plain XML that our own document writers produce: UTF-8 without a
// byte order mark, an optional XML declaration of version 1.0 in UTF-8, elements with ASCII
// names, attributes, text, the five predefined entities and character references. Both offer
// the part of QXmlStreamReader's and QXmlStreamWriter's interface that the document readers and
// writers use, so one reading or writing code serves both, and both are several times faster
// than Qt's on the command channel, where every request reads one document and writes one.
//
// Neither decides anything on its own. Whatever lies outside that plain form (a DTD, comments,
// processing instructions, CDATA, namespaces, other entities, control characters, carriage
// returns, an encoding other than UTF-8, malformed input of any kind) ends the work with
// hasError(), and the caller does it again with Qt's reader or writer, whose outcome stands:
// the plain reader accepts no document that QXmlStreamReader refuses and reads every document
// it accepts the same way, and the plain writer writes the same bytes as QXmlStreamWriter.

class PlainXmlReader
{
public:
    enum TokenType { NoToken, Invalid, StartElement, EndElement, Characters };

    // The attributes of the current start element, looked up as QXmlStreamAttributes are.
    class Attributes
    {
    public:
        // A null reference when the attribute is absent.
        QStringRef value(const QString &name) const;
        bool hasAttribute(const QString &name) const;
        int size() const { return m_size; }

    private:
        friend class PlainXmlReader;
        struct Attribute
        {
            QLatin1String name;
            QString value;
        };
        const Attribute *find(const QString &name) const;
        // The first m_size entries are the element's; those after them only keep their storage
        // for the next element.
        QVector<Attribute> m_list;
        int m_size = 0;
    };

    // The bytes must stay unchanged while the reader lives.
    explicit PlainXmlReader(const QByteArray &data);

    TokenType readNext();
    TokenType tokenType() const { return m_type; }
    bool isStartElement() const { return m_type == StartElement; }
    bool isEndElement() const { return m_type == EndElement; }
    // The name of the current start or end element.
    QLatin1String name() const { return m_name; }
    // Valid until the next read; a copy keeps its values.
    const Attributes &attributes() const { return m_attributes; }

    // As QXmlStreamReader's of the same names.
    bool readNextStartElement();
    void skipCurrentElement();
    QString readElementText();

    // Set for the first thing outside the plain form; nothing is read after it.
    bool hasError() const { return m_error; }
    void raiseError(const QString &message = QString());
    QString errorString() const { return m_errorString; }

private:
    bool fail(const char *why);
    bool readDeclaration();
    bool readStartTag();
    bool readEndTag();
    bool readText();
    // The current text token appended to `out`.
    void appendText(QString *out) const;
    bool readName(QLatin1String *name);
    bool readAttributeValue(QString *value);
    // Decodes the text from m_pos up to the first byte of `stops` (or the end) into `out`; the
    // first stop bounds the search for the others.
    bool readCharacterData(const char *stops, QString *out, bool attribute);
    bool readReference(QString *out);
    void skipSpace();

    QByteArray m_data;
    const char *m_pos = nullptr;
    const char *m_end = nullptr;
    TokenType m_type = NoToken;
    QLatin1String m_name;
    Attributes m_attributes;
    // Text without references is decoded only when asked for: most of it is the spacing
    // between elements, which nobody reads.
    QString m_text;
    const char *m_textBegin = nullptr;
    const char *m_textEnd = nullptr;
    bool m_textDecoded = false;
    std::vector<QLatin1String> m_open;
    bool m_started = false;
    bool m_emptyPending = false;
    bool m_error = false;
    QString m_errorString;
};

class PlainXmlWriter
{
public:
    // Appends to the array.
    explicit PlainXmlWriter(QByteArray *out);

    void setAutoFormatting(bool on) { m_autoFormatting = on; }
    void setAutoFormattingIndent(int spaces);

    void writeStartDocument();
    void writeEndDocument();
    void writeStartElement(const QString &name);
    void writeAttribute(const QString &name, const QString &value);
    void writeCharacters(const QString &text);
    void writeEndElement();

    // Set when a name or text was given that the plain form does not write as QXmlStreamWriter
    // does (control characters, unpaired surrogates, U+FFFE, U+FFFF), or by raiseError; what
    // was written is then of no use.
    bool hasError() const { return m_error; }
    void raiseError() { m_error = true; }

private:
    bool finishStartElement(bool contents);
    void indent(int level);
    void writeName(const QString &name);
    void writeEscaped(const QString &text, bool attribute);

    QByteArray *m_out;
    int m_indentSize = 4;
    char m_indentChar = ' ';
    std::vector<QString> m_open;
    bool m_autoFormatting = false;
    bool m_inStartElement = false;
    bool m_lastWasStartElement = false;
    bool m_wroteSomething = false;
    bool m_error = false;
};

#endif
