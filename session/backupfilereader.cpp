#include "backupfilereader.h"

#include <QDate>
#include <QDateTime>
#include <QIODevice>
#include <QMetaType>
#include <QTime>

namespace {

template <typename T>
QVariant readAs(QDataStream &s)
{
    T value;
    s >> value;
    return QVariant::fromValue(value);
}

} // namespace

BackupFileReader::BackupFileReader(QDataStream *stream)
    : m_pStream(stream)
{
}

qint64 BackupFileReader::bytesLeft(bool fresh)
{
    QIODevice *dev = m_pStream ? m_pStream->device() : nullptr;
    if (!dev || dev->isSequential())
        return -1;
    // The size is a system call; once per row would cost more than the row's values.
    if (fresh || m_iDeviceSize < 0)
        m_iDeviceSize = dev->size();
    return m_iDeviceSize - dev->pos();
}

bool BackupFileReader::fail(const char *item, const QString &why)
{
    if (m_qsError.isEmpty()) {
        m_qsError = QStringLiteral("backup file short or corrupt at the %1: %2").arg(QLatin1String(item), why);
        if (m_pStream && m_pStream->device())
            m_qsError += QStringLiteral(" (offset %1)").arg(m_pStream->device()->pos());
    }
    return false;
}

bool BackupFileReader::ready(const char *item)
{
    if (failed())
        return false;
    if (!m_pStream)
        return fail(item, QStringLiteral("no stream"));
    return checkStatus(item);
}

bool BackupFileReader::checkStatus(const char *item)
{
    switch (m_pStream->status()) {
    case QDataStream::Ok:
        return true;
    case QDataStream::ReadPastEnd:
        return fail(item, QStringLiteral("the file ends before it"));
    default:
        return fail(item, QStringLiteral("its bytes do not read as one"));
    }
}

bool BackupFileReader::checkCount(quint32 count, qint64 minBytes, const char *item)
{
    qint64 left = bytesLeft(false);
    // A file may have grown since the size was taken.
    if (left >= 0 && qint64(count) * minBytes > left)
        left = bytesLeft(true);
    if (left >= 0 && qint64(count) * minBytes > left)
        return fail(item, QStringLiteral("a count of %1 with %2 bytes left").arg(count).arg(left));
    return true;
}

bool BackupFileReader::readText(QString *text, const char *item)
{
    if (!ready(item))
        return false;
    *m_pStream >> *text;
    return checkStatus(item);
}

bool BackupFileReader::readInt32(qint32 *value, const char *item)
{
    if (!ready(item))
        return false;
    *m_pStream >> *value;
    return checkStatus(item);
}

bool BackupFileReader::readInt64(qint64 *value, const char *item)
{
    if (!ready(item))
        return false;
    *m_pStream >> *value;
    return checkStatus(item);
}

bool BackupFileReader::readDatabaseVersion(qint32 *version)
{
    if (!readInt32(version, "database version"))
        return false;
    if (*version >= 0)
        return true;
    m_qsError = QStringLiteral("the backup did not finish: the file has no completion record (the run that wrote it"
                               " failed, was cancelled or was killed), so it is no whole backup of version %1")
                    .arg(-qint64(*version));
    return false;
}

bool BackupFileReader::readTextList(QStringList *list, const char *item)
{
    list->clear();
    quint32 count = 0;
    if (!ready(item))
        return false;
    *m_pStream >> count;
    // Every text takes its four length bytes at least.
    if (!checkStatus(item) || !checkCount(count, 4, item))
        return false;
    list->reserve(int(count));
    for (quint32 i = 0; i < count; ++i) {
        QString text;
        *m_pStream >> text;
        if (!checkStatus(item))
            return false;
        list->append(text);
    }
    return true;
}

bool BackupFileReader::readDefinition(DatabaseTable *table)
{
    if (!ready("table definition"))
        return false;
    *m_pStream >> *table;
    return checkStatus("table definition");
}

bool BackupFileReader::readBytes(QByteArray *bytes)
{
    // Qt's own reading turns an empty byte array into a null one, so an empty binary value
    // would come back as NULL.
    QDataStream &s = *m_pStream;
    quint32 length = 0;
    s >> length;
    if (!checkStatus("row"))
        return false;
    if (length == 0xFFFFFFFFu) {
        *bytes = QByteArray();
        return true;
    }
    if (!checkCount(length, 1, "row"))
        return false;
    *bytes = QByteArray("");
    // In steps, so that a length the file cannot back is found before it is all allocated.
    const quint32 step = 1024 * 1024;
    for (quint32 done = 0; done < length;) {
        const int block = int(qMin(step, length - done));
        bytes->resize(int(done) + block);
        if (s.readRawData(bytes->data() + done, block) != block)
            return fail("row", QStringLiteral("the file ends inside a value"));
        done += quint32(block);
    }
    return true;
}

bool BackupFileReader::readValue(QVariant *value)
{
    // The stream form of a QVariant (type id, null flag, value), read here for the types that
    // rows of the layer hold. Any other type in a row means a corrupt file, and some (lists,
    // maps) would make Qt reserve room for whatever count the following bytes claim.
    QDataStream &s = *m_pStream;
    quint32 type = 0;
    qint8 isNull = 0;
    s >> type >> isNull;
    if (!checkStatus("row"))
        return false;
    switch (type) {
    case QMetaType::UnknownType:
        *value = QVariant();
        return true;
    case QMetaType::Bool: *value = readAs<bool>(s); break;
    case QMetaType::Int: *value = readAs<qint32>(s); break;
    case QMetaType::UInt: *value = readAs<quint32>(s); break;
    case QMetaType::LongLong: *value = readAs<qint64>(s); break;
    case QMetaType::ULongLong: *value = readAs<quint64>(s); break;
    case QMetaType::Double: *value = readAs<double>(s); break;
    case QMetaType::Float: *value = readAs<float>(s); break;
    case QMetaType::QChar: *value = readAs<QChar>(s); break;
    case QMetaType::QString: *value = readAs<QString>(s); break;
    case QMetaType::QByteArray: {
        QByteArray bytes;
        if (!readBytes(&bytes))
            return false;
        *value = bytes;
        break;
    }
    case QMetaType::QDate: *value = readAs<QDate>(s); break;
    case QMetaType::QTime: *value = readAs<QTime>(s); break;
    case QMetaType::QDateTime: *value = readAs<QDateTime>(s); break;
    default:
        return fail("row", QStringLiteral("a value of type %1").arg(type));
    }
    // A NULL keeps its type, as QVariant's own reading gives it.
    if (isNull)
        *value = QVariant(QVariant::Type(type));
    return checkStatus("row");
}

bool BackupFileReader::readRow(QVariantList *row, int expectedCount)
{
    row->clear();
    if (!ready("row"))
        return false;
    quint32 count = 0;
    *m_pStream >> count;
    if (!checkStatus("row"))
        return false;
    if (expectedCount >= 0 && count != quint32(expectedCount))
        return fail("row", QStringLiteral("%1 values for %2 columns").arg(count).arg(expectedCount));
    // A value takes its type id and null flag at least.
    if (!checkCount(count, 5, "row"))
        return false;
    row->reserve(int(count));
    for (quint32 i = 0; i < count; ++i) {
        QVariant value;
        if (!readValue(&value))
            return false;
        row->append(value);
    }
    return true;
}
