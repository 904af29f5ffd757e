/*
 * Holds the answer to a command and converts it to and from XML. Writing runs one template first
 * with the plain writer and, if that reports an error, again with Qt's writer; reading uses Qt's
 * reader alone. The version read decides how process treats the elements: the current layout, the
 * older one, or nothing taken at all. As copies share their data until one is changed, setters and
 * reading affect one object only.
 */
#include "cpluginresult.h"

#include "plainxml.h"
#include "pluginparameter.h"

#include <QSharedData>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

class CPluginResultData : public QSharedData
{
public:
    qint32 commandId = 0;
    QMap<QString, QVariant> results;
    QString version;
    QString error;
};

namespace {
const QString kRoot = QStringLiteral("PluginResult");
const QString kVersion = QStringLiteral("version");
const QString kId = QStringLiteral("id");
const QString kError = QStringLiteral("Error");
const QString kDesc = QStringLiteral("desc");
const QString kParameter = QStringLiteral("Parameter");
const QString kCurrentVersion = QStringLiteral("1.1");
const QString kLegacyVersion = QStringLiteral("1.0");

// Sets the formatting itself, so both writers get the same indentation, and writes the current
// version whatever d.version holds.
template<typename Writer>
void writeResult(Writer &writer, const CPluginResultData &d)
{
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(2);
    writer.writeStartDocument();
    writer.writeStartElement(kRoot);
    writer.writeAttribute(kVersion, kCurrentVersion);
    writer.writeAttribute(kId, QString::number(d.commandId));
    // An empty text counts as no error and writes no Error element.
    if (!d.error.isEmpty()) {
        writer.writeStartElement(kError);
        writer.writeAttribute(kDesc, d.error);
        writer.writeEndElement();
    }
    for (auto it = d.results.cbegin(); it != d.results.cend(); ++it)
        PluginParameter::write(writer, it.key(), it.value());
    writer.writeEndElement();
    writer.writeEndDocument();
}
} // namespace

CPluginResult::CPluginResult()
    : d(new CPluginResultData)
{
}

CPluginResult::CPluginResult(const QByteArray &xml)
    : d(new CPluginResultData)
{
    deserialize(xml);
}

CPluginResult::CPluginResult(const CPluginResult &other) = default;
CPluginResult &CPluginResult::operator=(const CPluginResult &other) = default;
CPluginResult::~CPluginResult() = default;

int CPluginResult::commandId() const { return d->commandId; }
void CPluginResult::setCommandId(int id) { d->commandId = id; }
QString CPluginResult::error() const { return d->error; }
void CPluginResult::setError(const QString &error) { d->error = error; }
QString CPluginResult::version() const { return d->version; }
void CPluginResult::setVersion(const QString &version) { d->version = version; }

bool CPluginResult::hasValue(const QString &key) const { return d->results.contains(key); }
QVariant CPluginResult::value(const QString &key) const { return d->results.value(key); }
void CPluginResult::addResult(const QString &key, const QVariant &value) { d->results.insert(key, value); }
void CPluginResult::clearResults() { d->results.clear(); }

QByteArray CPluginResult::serialize() const
{
    QByteArray bytes;
    // Every command answer is written here: the plain writer makes the same bytes faster, and
    // Qt's writes whatever it gives up on.
    PlainXmlWriter plain(&bytes);
    writeResult(plain, *d);
    if (!plain.hasError())
        return bytes;
    // Drops whatever the plain writer had written before it gave up, so that the second run starts
    // with an empty array.
    bytes.clear();
    QXmlStreamWriter writer(&bytes);
    writeResult(writer, *d);
    return bytes;
}

bool CPluginResult::deserialize(const QByteArray &xml)
{
    QXmlStreamReader reader(xml);
    if (!reader.readNextStartElement())
        return false;
    return process(reader);
}

bool CPluginResult::process(QXmlStreamReader &reader)
{
    const QXmlStreamAttributes attrs = reader.attributes();
    d->version = attrs.value(kVersion).toString();
    // A document without a version is read as 1.0.
    if (d->version.isEmpty())
        d->version = kLegacyVersion;
    d->commandId = attrs.value(kId).toInt();

    const bool current = d->version == kCurrentVersion;
    // For a version such as 1.2 only the version and id are taken over; results and error stay as
    // they were, and the return value is still true when the document is well-formed.
    if (!current && d->version != kLegacyVersion) {
        // Nothing of an unknown layout is taken, but the document is still checked to the end.
        reader.skipCurrentElement();
        return !reader.hasError();
    }
    while (reader.readNextStartElement()) {
        if (reader.name() == kParameter) {
            QString key;
            const QVariant value = current ? PluginParameter::read(reader, &key)
                                           : PluginParameter::readLegacy(reader, &key, true);
            // The last of two equal keys wins; results already held under other keys stay.
            d->results.insert(key, value);
        } else if (reader.name() == kError) {
            d->error = reader.attributes().value(kDesc).toString();
            // Needed to reach the end of Error: without it the loop would stop at that end tag and
            // lose the Parameter elements that writeResult puts after Error.
            reader.skipCurrentElement();
        } else {
            reader.skipCurrentElement();
        }
    }
    return !reader.hasError();
}

bool CPluginResult::serializeToFile(const QString &fileName, QString *errorText) const
{
    return PluginParameter::writeFile("CPluginResult", fileName, serialize(), errorText);
}

bool CPluginResult::readFromFile(const QString &fileName)
{
    // No plain step is given, so files too go through process with Qt's reader.
    return PluginParameter::readFile("CPluginResult", fileName, nullptr,
                                     [this](QXmlStreamReader &reader) { return process(reader); });
}
