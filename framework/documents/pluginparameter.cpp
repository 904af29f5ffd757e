#include "pluginparameter.h"

#include "plainxml.h"
#include "variant.h"

#include <QFile>
#include <QStringList>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtDebug>

namespace {
const QString kParameter = QStringLiteral("Parameter");
const QString kKey = QStringLiteral("key");
const QString kType = QStringLiteral("type");
const QString kValue = QStringLiteral("value");

template<typename Writer>
void writeParameter(Writer &writer, const QString &key, const QVariant &value)
{
    writer.writeStartElement(kParameter);
    writer.writeAttribute(kKey, key);
    Variant::writeVariant(writer, value, QString(), false);
    writer.writeEndElement();
}

template<typename Reader>
QVariant readParameter(Reader &reader, QString *key)
{
    *key = reader.attributes().value(kKey).toString();
    QVariant value;
    while (reader.readNextStartElement()) {
        if (reader.name() == kValue)
            value = Variant::readVariant(reader, QString());
        else
            reader.skipCurrentElement();
    }
    return value;
}
} // namespace

void PluginParameter::write(QXmlStreamWriter &writer, const QString &key, const QVariant &value)
{
    writeParameter(writer, key, value);
}

void PluginParameter::write(PlainXmlWriter &writer, const QString &key, const QVariant &value)
{
    writeParameter(writer, key, value);
}

QVariant PluginParameter::read(QXmlStreamReader &reader, QString *key)
{
    return readParameter(reader, key);
}

QVariant PluginParameter::read(PlainXmlReader &reader, QString *key)
{
    return readParameter(reader, key);
}

QVariant PluginParameter::readLegacy(QXmlStreamReader &reader, QString *key, bool acceptQCString)
{
    const QXmlStreamAttributes attrs = reader.attributes();
    *key = attrs.value(kKey).toString();
    const QString typeName = attrs.value(kType).toString();
    // Text only: a child element is an XML error that ends the document's reading.
    const QString text = reader.readElementText();
    if (acceptQCString && typeName == QLatin1String("QCString"))
        return QVariant(text);
    const QByteArray latin1 = typeName.toLatin1();
    const QVariant::Type type = QVariant::nameToType(latin1.constData());
    switch (type) {
    case QVariant::Invalid:
        return QVariant();
    case QVariant::ByteArray:
        return QVariant(QByteArray::fromBase64(text.toUtf8()));
    case QVariant::StringList:
        return QVariant(text.split(QLatin1Char('|'), Qt::SkipEmptyParts));
    default: {
        // Types registered by name only (QVariant::UserType) convert to their own id.
        const int target = type == QVariant::UserType ? QMetaType::type(latin1.constData()) : int(type);
        if (!Variant::isSupportedType(target))
            return QVariant();
        QVariant value(text);
        if (!value.convert(target))
            return QVariant(static_cast<QVariant::Type>(target));
        return value;
    }
    }
}

bool PluginParameter::writeFile(const char *owner, const QString &fileName, const QByteArray &bytes,
                                QString *errorText)
{
    QFile file(fileName);
    // Unbuffered, so that the count write() returns is what reached the file: a full disk shows
    // here instead of being lost in a flush at close.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        qWarning().noquote() << QStringLiteral("%1::serializeToFile: failed to open file for writing").arg(QLatin1String(owner))
                             << fileName << file.errorString();
        if (errorText)
            *errorText = file.errorString();
        return false;
    }
    const qint64 written = file.write(bytes);
    file.close();
    if (written != bytes.size() || file.error() != QFileDevice::NoError) {
        qWarning().noquote().nospace() << owner << "::serializeToFile: write failed " << fileName
                                       << "; size=" << bytes.size() << " wrote bytes=" << written;
        return false;
    }
    return true;
}

bool PluginParameter::readFile(const char *owner, const QString &fileName,
                               const std::function<bool(const QByteArray &)> &plain,
                               const std::function<bool(QXmlStreamReader &)> &process)
{
    QFile file(fileName);
    // Unbuffered: the whole file is taken in one read, straight into the array.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        qWarning().noquote() << QStringLiteral("%1::readFromFile(): failed to read file").arg(QLatin1String(owner))
                             << fileName << file.errorString();
        return false;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        qWarning().noquote() << QStringLiteral("%1::readFromFile(): failed to read file").arg(QLatin1String(owner))
                             << fileName << file.errorString();
        return false;
    }
    file.close();
    if (plain && plain(bytes))
        return true;
    QXmlStreamReader reader(bytes);
    const bool ok = reader.readNextStartElement() && process(reader);
    if (!ok) {
        qWarning().noquote().nospace() << owner << "::readFromFile(): not a well-formed document " << fileName
                                       << ": " << reader.errorString() << " at line " << reader.lineNumber();
    }
    return ok;
}
