#include "backupfilereader.h"

#include <QIODevice>
#include <QtEndian>
#include <QMetaType>

namespace {

// The value types that rows of the layer hold. A value of any other type in a row means a
// corrupt file, and some (lists, maps) would reserve room for whatever count the bytes claim.
bool isRowValueType(quint32 type)
{
    switch (type) {
    case QMetaType::UnknownType:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::QChar:
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::QDate:
    case QMetaType::QTime:
    case QMetaType::QDateTime:
        return true;
    default:
        return false;
    }
}

} // namespace

BackupFileReader::BackupFileReader(QDataStream *stream)
    : m_pStream(stream)
{
}

qint64 BackupFileReader::bytesLeft() const
{
    QIODevice *dev = m_pStream ? m_pStream->device() : nullptr;
    if (!dev || dev->isSequential())
        return -1;
    return dev->size() - dev->pos();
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
    const qint64 left = bytesLeft();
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

bool BackupFileReader::readValue(QVariant *value)
{
    // The type id comes first; it is looked at before Qt reads the value, since a container type
    // would make Qt reserve room for any count the following bytes claim.
    QIODevice *dev = m_pStream->device();
    char head[4];
    if (dev && dev->peek(head, 4) == 4) {
        const quint32 type = m_pStream->byteOrder() == QDataStream::BigEndian
            ? qFromBigEndian<quint32>(head) : qFromLittleEndian<quint32>(head);
        if (!isRowValueType(type))
            return fail("row", QStringLiteral("a value of type %1").arg(type));
    }
    *m_pStream >> *value;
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
