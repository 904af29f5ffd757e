/*
 * Reads and writes the five-field answer to an exchanged document. A constructor looks at the
 * start of the text and hands it to the XML or the catalog reader, which fills the object's data
 * block. FieldNames, the fields array and the index numbers in the getters and setters follow one
 * order, so a change to one needs the same change to the others. The serialisers walk that order;
 * they write the status even when it is empty but leave out other empty fields. Copies share the
 * data block until one of them is written to.
 */
#include "automationresponse.h"

#include "errorhandler.h"
#include "structureparser.h"

#include <QDomDocument>
#include <QSharedData>
#include <QTextCodec>
#include <QTextStream>
#include <QXmlSimpleReader>
#include <QtDebug>

QT_WARNING_DISABLE_DEPRECATED

class AutomationResponseData : public QSharedData
{
public:
    QString fields[5];
    bool valid = true;
};

const char *const AutomationResponse::FieldNames[5] = {"status", "description", "info", "quvdocid", "externalid"};

int AutomationResponse::fieldIndex(const QString &name)
{
    for (int i = 0; i < 5; ++i) {
        if (name == QLatin1String(FieldNames[i]))
            return i;
    }
    return -1;
}

AutomationResponse::AutomationResponse() : d(new AutomationResponseData) {}

AutomationResponse::AutomationResponse(const QString &text) : d(new AutomationResponseData)
{
    if (text.startsWith(QLatin1String("<?xml"))) {
        QXmlInputSource source;
        source.setData(text);
        process(&source);
    } else {
        // QTextStream wants a pointer to a non-const string, so the const argument is copied
        // first.
        QString copy = text;
        QTextStream stream(&copy, QIODevice::ReadOnly);
        process(stream);
    }
}

// Takes undecoded bytes: the XML reader works out their encoding itself, while catalog text is
// decoded with the text stream's default codec.
AutomationResponse::AutomationResponse(const QByteArray &text) : d(new AutomationResponseData)
{
    if (text.startsWith("<?xml")) {
        QXmlInputSource source;
        source.setData(text);
        process(&source);
    } else {
        QTextStream stream(text, QIODevice::ReadOnly);
        process(stream);
    }
}

AutomationResponse::AutomationResponse(const AutomationResponse &other) = default;
AutomationResponse &AutomationResponse::operator=(const AutomationResponse &other) = default;
AutomationResponse::~AutomationResponse() = default;

QString AutomationResponse::status() const { return d->fields[0]; }
QString AutomationResponse::description() const { return d->fields[1]; }
QString AutomationResponse::info() const { return d->fields[2]; }
QString AutomationResponse::quvDocId() const { return d->fields[3]; }
QString AutomationResponse::externalId() const { return d->fields[4]; }
bool AutomationResponse::isValid() const { return d->valid; }

void AutomationResponse::setStatus(const QString &status) { setField(0, status); }
void AutomationResponse::setDescription(const QString &description) { setField(1, description); }
void AutomationResponse::setInfo(const QString &info) { setField(2, info); }
void AutomationResponse::setQuvDocId(const QString &id) { setField(3, id); }
void AutomationResponse::setExternalId(const QString &id) { setField(4, id); }

// An index outside 0 to 4 is ignored, so the -1 of fieldIndex changes nothing. Writing through d
// first detaches from copies that share the data.
void AutomationResponse::setField(int index, const QString &value)
{
    if (index >= 0 && index < 5)
        d->fields[index] = value;
}

QString AutomationResponse::field(int index) const
{
    return index >= 0 && index < 5 ? d->fields[index] : QString();
}

void AutomationResponse::setValid(bool valid) { d->valid = valid; }

bool AutomationResponse::process(QTextStream &stream)
{
    for (QString line = stream.readLine(); !line.isNull(); line = stream.readLine()) {
        // Splitting a blank line still gives one empty part, so first() and last() are valid for
        // it. The key is not trimmed: with a space before "status" the line matches no field.
        const QStringList parts = line.split(QLatin1Char(':'));
        const int index = fieldIndex(parts.first());
        if (index >= 0)
            setField(index, parts.last().trimmed());
    }
    d->valid = true;
    return true;
}

bool AutomationResponse::process(QXmlInputSource *source)
{
    StructureParser parser(this);
    ErrorHandler errors;
    QXmlSimpleReader reader;
    reader.setContentHandler(&parser);
    reader.setErrorHandler(&errors);
    // Reads the whole source in one go. This method does not clear the fields when that fails, so
    // callers must look at isValid().
    const bool ok = reader.parse(source, false);
    d->valid = ok;
    if (!ok)
        qWarning().noquote() << "B2BResponse::process(): error " + errors.errorString();
    return ok;
}

QByteArray AutomationResponse::serializeToXml() const
{
    QDomDocument doc;
    doc.appendChild(doc.createProcessingInstruction(QStringLiteral("xml"),
                                                    QStringLiteral("version=\"1.0\" encoding=\"UTF-8\"")));
    QDomElement root = doc.createElement(QStringLiteral("quvresponse"));
    doc.appendChild(root);
    for (int i = 0; i < 5; ++i) {
        if (i > 0 && d->fields[i].isEmpty())
            continue;
        QDomElement element = doc.createElement(QLatin1String(FieldNames[i]));
        element.appendChild(doc.createTextNode(d->fields[i]));
        root.appendChild(element);
    }
    // The bytes are UTF-8, as the declaration above says, with one space of indent per level.
    return doc.toByteArray(1);
}

QByteArray AutomationResponse::serializeToCatalog(const QString &codecName) const
{
    QByteArray result;
    QTextStream stream(&result, QIODevice::WriteOnly);
    // An unknown codec name gives a null pointer, and the stream then keeps its default codec.
    QTextCodec *codec = QTextCodec::codecForName(codecName.isEmpty() ? QByteArray("UTF-8") : codecName.toLocal8Bit());
    if (codec)
        stream.setCodec(codec);
    for (int i = 0; i < 5; ++i) {
        if (i > 0 && d->fields[i].isEmpty())
            continue;
        stream << FieldNames[i] << ": " << d->fields[i] << '\n';
    }
    // The stream buffers its output, so result is complete only after this.
    stream.flush();
    return result;
}

// For instance, CP1250 gives WINDOWS-1250, but cp1250 in small letters falls through to UTF-8.
QString AutomationResponse::xmlEncoding(const QString &codecName)
{
    static const struct
    {
        const char *codec;
        const char *xml;
    } names[] = {{"Latin1", "US-ASCII"},        {"utf8", "UTF-8"},           {"utf16", "UTF-16"},
                 {"ISO8859-1", "ISO-8859-1"},    {"ISO8859-2", "ISO-8859-2"}, {"ISO8859-3", "ISO-8859-3"},
                 {"ISO8859-4", "ISO-8859-4"},    {"CP1250", "WINDOWS-1250"},  {"CP1252", "WINDOWS-1252"}};
    for (const auto &n : names) {
        if (codecName == QLatin1String(n.codec))
            return QLatin1String(n.xml);
    }
    return QStringLiteral("UTF-8");
}

