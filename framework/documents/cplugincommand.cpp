#include "cplugincommand.h"

#include "pluginparameter.h"

#include <QSharedData>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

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

bool CPluginCommand::deserialize(const QByteArray &xml)
{
    QXmlStreamReader reader(xml);
    if (!reader.readNextStartElement())
        return false;
    return process(reader);
}

bool CPluginCommand::process(QXmlStreamReader &reader)
{
    const QXmlStreamAttributes attrs = reader.attributes();
    d->version = attrs.value(kVersion).toString();
    if (d->version.isEmpty())
        d->version = QStringLiteral("2.0");
    d->command = attrs.value(kCmd).toString();
    d->commandId = attrs.value(kId).toInt();
    d->returnKeys = attrs.value(kReturnKeys).toString().split(QLatin1Char('|'), Qt::KeepEmptyParts);

    const bool current = d->version == kCurrentVersion;
    while (reader.readNextStartElement()) {
        if (reader.name() != kParameter) {
            reader.skipCurrentElement();
            continue;
        }
        QString key;
        const QVariant value = current ? PluginParameter::read(reader, &key)
                                       : PluginParameter::readLegacy(reader, &key, false);
        d->parameters.insert(key, value);
    }
    return !reader.hasError();
}

bool CPluginCommand::serializeToFile(const QString &fileName, QString *errorText) const
{
    return PluginParameter::writeFile("CPluginCommand", fileName, serialize(), errorText);
}

bool CPluginCommand::readFromFile(const QString &fileName)
{
    return PluginParameter::readFile("CPluginCommand", fileName,
                                     [this](QXmlStreamReader &reader) { return process(reader); });
}
