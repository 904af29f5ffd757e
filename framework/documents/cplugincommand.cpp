/*
 * Holds a command document and converts it to and from XML. Reading tries the plain reader on a
 * copy of the data first and falls back to Qt's stream reader from the start of the bytes; both
 * run the same readCommand template. Writing goes through one serialize method, for bytes as well
 * as for files. Objects share their data until one of them is changed, since non-const access
 * through the shared pointer detaches.
 */
#include "cplugincommand.h"

#include "plainxml.h"
#include "pluginparameter.h"

#include <QSharedData>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <memory>
#include <type_traits>

class CPluginCommandData : public QSharedData
{
public:
    qint32 commandId = 0;
    QString command;
    QMap<QString, QVariant> parameters;
    QStringList returnKeys;
    QString version;
};

namespace {
const QString kRoot = QStringLiteral("PluginCommand");
const QString kVersion = QStringLiteral("version");
const QString kId = QStringLiteral("id");
const QString kCmd = QStringLiteral("cmd");
const QString kReturnKeys = QStringLiteral("returnKeys");
const QString kParameter = QStringLiteral("Parameter");
const QString kCurrentVersion = QStringLiteral("2.1");

// Expects the reader on the root's start, whose name is not checked. It changes d as it goes and
// clears no parameters already there, so a caller that must not see a half-read document passes a
// copy.
template<typename Reader>
bool readCommand(Reader &reader, CPluginCommandData &d)
{
    const auto &attrs = reader.attributes();
    d.version = attrs.value(kVersion).toString();
    if (d.version.isEmpty())
        d.version = QStringLiteral("2.0");
    d.command = attrs.value(kCmd).toString();
    d.commandId = attrs.value(kId).toInt();
    // Empty parts are kept: "a||b" gives three keys, and an absent attribute gives a list with one
    // empty string, not an empty list.
    d.returnKeys = attrs.value(kReturnKeys).toString().split(QLatin1Char('|'), Qt::KeepEmptyParts);

    const bool current = d.version == kCurrentVersion;
    while (reader.readNextStartElement()) {
        if (reader.name() != kParameter) {
            // Moves past the whole unknown element; otherwise its children or its end tag would be
            // taken for the root's.
            reader.skipCurrentElement();
            continue;
        }
        QString key;
        QVariant value;
        if (current) {
            value = PluginParameter::read(reader, &key);
        } else if constexpr (std::is_same<Reader, QXmlStreamReader>::value) {
            // Compiled only for Qt's reader, so the plain one never needs to fit readLegacy.
            value = PluginParameter::readLegacy(reader, &key, false);
        } else {
            // The older layout is rare enough to be left to Qt's reader.
            reader.raiseError(QStringLiteral("older layout"));
            // A version 2.0 document ends here at its first Parameter, and deserialize starts over
            // with Qt's reader; without any Parameter the plain reader takes it.
            return false;
        }
        // A repeated key replaces the earlier value.
        d.parameters.insert(key, value);
    }
    // The loop also ends on a reader error, which only this check tells from the root's end.
    return !reader.hasError();
}
} // namespace

CPluginCommand::CPluginCommand()
    : d(new CPluginCommandData)
{
}

CPluginCommand::CPluginCommand(const QByteArray &xml)
    : d(new CPluginCommandData)
{
    deserialize(xml);
}

// Defaulted here rather than in the header because copying and destroying the shared pointer needs
// the complete CPluginCommandData.
CPluginCommand::CPluginCommand(const CPluginCommand &other) = default;
CPluginCommand &CPluginCommand::operator=(const CPluginCommand &other) = default;
CPluginCommand::~CPluginCommand() = default;

int CPluginCommand::commandId() const { return d->commandId; }
void CPluginCommand::setCommandId(int id) { d->commandId = id; }
QString CPluginCommand::command() const { return d->command; }
void CPluginCommand::setCommand(const QString &command) { d->command = command; }
QString CPluginCommand::version() const { return d->version; }
void CPluginCommand::setVersion(const QString &version) { d->version = version; }

bool CPluginCommand::hasParameter(const QString &key) const { return d->parameters.contains(key); }
bool CPluginCommand::containsParameter(const QString &key) const { return d->parameters.contains(key); }
QVariant CPluginCommand::parameter(const QString &key) const { return d->parameters.value(key); }
QStringList CPluginCommand::parameters() const { return d->parameters.keys(); }
void CPluginCommand::addParameter(const QString &key, const QVariant &value) { d->parameters.insert(key, value); }
void CPluginCommand::clearParameters() { d->parameters.clear(); }

QStringList CPluginCommand::returnKeys() const { return d->returnKeys; }
bool CPluginCommand::hasReturnKey(const QString &key) const { return d->returnKeys.contains(key); }
void CPluginCommand::addReturnKey(const QString &key) { d->returnKeys.append(key); }
void CPluginCommand::setReturnKeys(const QStringList &keys) { d->returnKeys = keys; }
void CPluginCommand::clearReturnKeys() { d->returnKeys.clear(); }

void CPluginCommand::serialize(QXmlStreamWriter &writer) const
{
    writer.writeStartDocument();
    writer.writeStartElement(kRoot);
    writer.writeAttribute(kVersion, kCurrentVersion);
    writer.writeAttribute(kId, QString::number(d->commandId));
    writer.writeAttribute(kCmd, d->command);
    if (!d->returnKeys.isEmpty())
        writer.writeAttribute(kReturnKeys, d->returnKeys.join(QLatin1Char('|')));
    for (auto it = d->parameters.cbegin(); it != d->parameters.cend(); ++it)
        PluginParameter::write(writer, it.key(), it.value());
    writer.writeEndElement();
    writer.writeEndDocument();
}

QByteArray CPluginCommand::serialize() const
{
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(2);
    serialize(writer);
    return bytes;
}

bool CPluginCommand::readPlain(const QByteArray &xml)
{
    // The plain reader takes the documents our writers make; it reads into a copy, so that
    // Qt's reader starts from the same state for every document it gives up on.
    PlainXmlReader plain(xml);
    std::unique_ptr<CPluginCommandData> read(new CPluginCommandData(*d));
    if (plain.readNextStartElement() && readCommand(plain, *read)) {
        // The copy starts with a reference count of zero, so the shared pointer becomes its owner
        // and lets go of the old data.
        d = read.release();
        return true;
    }
    return false;
}

bool CPluginCommand::deserialize(const QByteArray &xml)
{
    if (readPlain(xml))
        return true;
    QXmlStreamReader reader(xml);
    if (!reader.readNextStartElement())
        return false;
    return process(reader);
}

bool CPluginCommand::process(QXmlStreamReader &reader)
{
    // Dereferencing d detaches it first, so other objects sharing the data do not see what is
    // read.
    return readCommand(reader, *d);
}

bool CPluginCommand::process(PlainXmlReader &reader)
{
    return readCommand(reader, *d);
}

bool CPluginCommand::serializeToFile(const QString &fileName, QString *errorText) const
{
    return PluginParameter::writeFile("CPluginCommand", fileName, serialize(), errorText);
}

bool CPluginCommand::readFromFile(const QString &fileName)
{
    return PluginParameter::readFile("CPluginCommand", fileName, [this](const QByteArray &xml) { return readPlain(xml); },
                                     [this](QXmlStreamReader &reader) { return process(reader); });
}
