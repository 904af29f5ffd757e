#include "pluginparameter.h"

#include "plainxml.h"
#include "variant.h"

#include <QFile>
#include <QStringList>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtDebug>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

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

// The whole of a regular file, read straight into an array of its size: QFile's round (a file
// engine, a size query of its own, reading in steps) cost as much as parsing a small document.
// False for anything else, and for any failure, which QFile then meets with its own texts.
bool readRegularFile(const QString &fileName, QByteArray *bytes)
{
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < std::numeric_limits<int>::max() / 2;
    if (ok) {
        // One byte more than the size: the read that finds the end needs no larger array.
        bytes->resize(int(st.st_size) + 1);
        qint64 filled = 0;
        for (;;) {
            if (filled == bytes->size()) {
                if (bytes->size() >= std::numeric_limits<int>::max() / 2) {
                    ok = false;
                    break;
                }
                bytes->resize(bytes->size() * 2);
            }
            const ssize_t n = ::read(fd, bytes->data() + filled, size_t(bytes->size() - filled));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0)
                break;
            filled += n;
        }
        bytes->resize(int(filled));
    }
    ::close(fd);
    if (!ok)
        bytes->clear();
    return ok;
}

bool readWithQFile(const char *owner, const QString &fileName, QByteArray *bytes)
{
    QFile file(fileName);
    // Unbuffered: the whole file is taken in one read, straight into the array.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        qWarning().noquote() << QStringLiteral("%1::readFromFile(): failed to read file").arg(QLatin1String(owner))
                             << fileName << file.errorString();
        return false;
    }
    *bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        qWarning().noquote() << QStringLiteral("%1::readFromFile(): failed to read file").arg(QLatin1String(owner))
                             << fileName << file.errorString();
        return false;
    }
    return true;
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
    // One array per thread takes every file in turn: a fresh one per file, dropped after its
    // parse, cut the heap into pieces that the parse's own small strings then paid for. The
    // reading works on a shared copy, so a file read while reading one gets an array of its own.
    thread_local QByteArray buffer;
    if (!readRegularFile(fileName, &buffer) && !readWithQFile(owner, fileName, &buffer))
        return false;
    const QByteArray bytes = buffer;
    // A rare large file does not stay with the thread.
    if (buffer.capacity() > (1 << 20))
        buffer = QByteArray();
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
