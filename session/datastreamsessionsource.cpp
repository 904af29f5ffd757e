#include "datastreamsessionsource.h"
#include "datastreamsessionsource_p.h"

#include <QBuffer>
#include <QDebug>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// How much of a file is written between two requests to the kernel to write it back.
constexpr qint64 kWriteBehindBytes = 16 * 1024 * 1024;

} // namespace

DataStreamSessionSourcePrivate::DataStreamSessionSourcePrivate(const QString &fileName)
    : FileSessionSourcePrivate(fileName)
{
}

// The stream goes before the file it works on.
DataStreamSessionSourcePrivate::~DataStreamSessionSourcePrivate()
{
    m_pReader.reset();
    m_pStream.reset();
}

bool DataStreamSessionSourcePrivate::streamWritable()
{
    if (m_bWriteFailed)
        return false;
    if (!m_pStream)
        return false;
    if (m_pStream->status() == QDataStream::Ok && m_pDevice->error() == QFileDevice::NoError)
        return true;
    return writeFailed(m_pDevice->error() != QFileDevice::NoError ? m_pDevice->errorString() : QString());
}

// A backup's rows would otherwise sit in the page cache until the sync that finishes the file:
// for a gigabyte that sync took seconds at the end of the run, with nothing else to overlap it.
// Asked every few megabytes, the kernel writes them while the next tables are read. The request
// only starts the writing and waits for nothing; a file system that does not take it is synced
// whole by finish() as before, so its failure is no failure of the file.
bool DataStreamSessionSourcePrivate::writeBehind()
{
    const qint64 position = m_pDevice->pos();
    if (position < m_iWrittenBehind)
        m_iWrittenBehind = position;
    if (position - m_iWrittenBehind < kWriteBehindBytes)
        return true;
    m_iWrittenBehind = position;
    if (!m_pDevice->flush())
        return false;
#ifdef Q_OS_LINUX
    ::sync_file_range(m_pDevice->handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    return true;
}

bool DataStreamSessionSourcePrivate::readFailed()
{
    m_qsLastError = m_pReader->lastError();
    qWarning().noquote() << "DataStreamSessionSource: " + m_qsLastError;
    return false;
}

DataStreamSessionSource::DataStreamSessionSource(const QString &fileName)
    : FileSessionSource(*new DataStreamSessionSourcePrivate(fileName))
{
}

DataStreamSessionSource::DataStreamSessionSource()
    : FileSessionSource(*new DataStreamSessionSourcePrivate)
{
}

DataStreamSessionSource::DataStreamSessionSource(DataStreamSessionSourcePrivate &dd)
    : FileSessionSource(dd)
{
}

int DataStreamSessionSource::classType() const
{
    return DataStreamSource;
}

bool DataStreamSessionSource::open(QIODevice::OpenMode mode)
{
    Q_D(DataStreamSessionSource);
    if (!FileSessionSource::open(mode))
        return false;
    if (!d->m_pStream) {
        // The stream keeps Qt 5.15's defaults: version Qt_5_15, big-endian. The file never
        // names them, so they must not change.
        d->m_pStream.reset(new QDataStream(d->m_pDevice.get()));
        d->m_pStream->setVersion(QDataStream::Qt_5_15);
        d->m_pReader.reset(new BackupFileReader(d->m_pStream.get()));
    }
    return true;
}

bool DataStreamSessionSource::close()
{
    Q_D(DataStreamSessionSource);
    if (isOpen() && d->m_pDevice->isWritable())
        d->streamWritable();
    return FileSessionSource::close();
}

QString DataStreamSessionSource::readBackupType()
{
    Q_D(DataStreamSessionSource);
    QString type;
    if (d->m_pReader && !d->m_pReader->readText(&type, "backup type"))
        d->readFailed();
    return type;
}

int DataStreamSessionSource::readDatabaseVersion()
{
    Q_D(DataStreamSessionSource);
    qint32 version = 0;
    if (d->m_pReader && !d->m_pReader->readInt32(&version, "database version")) {
        d->readFailed();
        return 0;
    }
    return version;
}

QStringList DataStreamSessionSource::readTables(int flags, int version, bool &hasIndex)
{
    Q_D(DataStreamSessionSource);
    QStringList tables;
    if (!d->m_pReader)
        return tables;
    if (!d->m_pReader->readTextList(&tables, "table list")) {
        d->readFailed();
        hasIndex = false;
        return QStringList();
    }
    if (version > LastVersionWithoutPositions && (flags & FullBackup)) {
        qDebug() << "DataStreamSessionSource::readTables(): read table positions";
        d->m_bHaveIndex = true;
        for (const QString &table : qAsConst(tables)) {
            qint64 position = 0;
            if (!d->m_pReader->readInt64(&position, "table positions")) {
                d->readFailed();
                d->m_bHaveIndex = false;
                d->m_mapTablePositions.clear();
                hasIndex = false;
                return QStringList();
            }
            d->m_mapTablePositions.insert(table, position);
            // The paging table is dropped before the end of every backup, so it never has a
            // section; any other table without one makes seeking by position unsafe.
            if (position == 0 && table != QLatin1String("quv_temp"))
                d->m_bHaveIndex = false;
        }
        hasIndex = d->m_bHaveIndex;
    }
    return tables;
}

void DataStreamSessionSource::startReadTable(const QString &name)
{
    Q_D(DataStreamSessionSource);
    if (d->m_bHaveIndex) {
        const qint64 position = d->m_mapTablePositions.value(name, 0);
        qDebug() << "CSessionBase::startReadTable(): bHaveIndex " << position;
        if (position != 0 && d->m_pDevice && !d->m_pDevice->seek(position)) {
            d->m_qsLastError = QStringLiteral("cannot seek to table %1: %2").arg(name, d->m_pDevice->errorString());
            return;
        }
    }
    QString stored;
    if (d->m_pReader && !d->m_pReader->readText(&stored, "table name"))
        d->readFailed();
    d->m_qsTableName = stored.isEmpty() ? name : stored;
}

void DataStreamSessionSource::writeBackupType(const QString &type)
{
    Q_D(DataStreamSessionSource);
    if (d->streamWritable())
        *d->m_pStream << type;
}

void DataStreamSessionSource::writeDatabaseVersion(int version)
{
    Q_D(DataStreamSessionSource);
    if (d->streamWritable())
        *d->m_pStream << qint32(version);
}

void DataStreamSessionSource::writeUnfinishedDatabaseVersion(int version)
{
    Q_D(DataStreamSessionSource);
    if (!d->streamWritable())
        return;
    d->m_iVersionPosition = d->m_pDevice->pos();
    d->m_iFinishedVersion = version;
    *d->m_pStream << qint32(-version);
}

bool DataStreamSessionSource::finish()
{
    Q_D(DataStreamSessionSource);
    if (d->m_iVersionPosition < 0 || d->m_iFinishedVersion <= 0) {
        d->m_qsLastError = QStringLiteral("the file has no place for its completion record");
        return false;
    }
    // The rows reach the disk before the record that says they are all there: after a crash of
    // the machine the record never stands in front of rows that were lost.
    if (!flush())
        return false;
    if (::fsync(d->m_pDevice->handle()) != 0)
        return d->writeFailed(QString::fromLocal8Bit(std::strerror(errno)));
    const qint64 end = d->m_pDevice->pos();
    if (!d->m_pDevice->seek(d->m_iVersionPosition))
        return d->writeFailed(d->m_pDevice->errorString());
    *d->m_pStream << d->m_iFinishedVersion;
    if (!d->streamWritable())
        return false;
    if (!d->m_pDevice->seek(end))
        return d->writeFailed(d->m_pDevice->errorString());
    return flush();
}

void DataStreamSessionSource::writeTables(const QStringList &tables)
{
    Q_D(DataStreamSessionSource);
    if (d->streamWritable())
        *d->m_pStream << tables;
}

void DataStreamSessionSource::writeTablePosition(qint64 position)
{
    Q_D(DataStreamSessionSource);
    if (d->streamWritable())
        *d->m_pStream << position;
}

void DataStreamSessionSource::writeTablePosition(qint64 position, qint64 value)
{
    Q_D(DataStreamSessionSource);
    if (!d->streamWritable())
        return;
    if (!d->m_pDevice->seek(position)) {
        d->writeFailed(d->m_pDevice->errorString());
        return;
    }
    *d->m_pStream << value;
    d->streamWritable();
}

void DataStreamSessionSource::setTableName(const QString &name)
{
    Q_D(DataStreamSessionSource);
    SessionSource::setTableName(name);
    // The check here covers the rows of the table before.
    if (d->streamWritable())
        *d->m_pStream << name;
}

void DataStreamSessionSource::setDatabaseTable(const DatabaseTable &table)
{
    Q_D(DataStreamSessionSource);
    SessionSource::setDatabaseTable(table);
    if (d->streamWritable())
        *d->m_pStream << table;
}

void DataStreamSessionSource::setRecordsCount(int count)
{
    Q_D(DataStreamSessionSource);
    SessionSource::setRecordsCount(count);
    if (d->streamWritable())
        *d->m_pStream << qint32(count);
}

bool DataStreamSessionSource::setColumns(const QStringList &columns)
{
    Q_D(DataStreamSessionSource);
    SessionSource::setColumns(columns);
    if (!d->streamWritable())
        return false;
    *d->m_pStream << columns;
    return d->streamWritable();
}

namespace {

// Rows go to the file only while it takes them. The status is one member read: cheap enough for
// every row, and a row that did not reach the file must not be counted as written.
template<typename Write>
bool writeRows(DataStreamSessionSourcePrivate *d, Write write)
{
    if (!d->m_pStream) {
        d->m_qsLastError = QStringLiteral("No data source set!");
        return false;
    }
    if (d->m_bWriteFailed)
        return false;
    write(*d->m_pStream);
    return (d->m_pStream->status() == QDataStream::Ok && d->writeBehind()) || d->streamWritable();
}

} // namespace

bool DataStreamSessionSource::addEntry(const QVariantList &row)
{
    Q_D(DataStreamSessionSource);
    return writeRows(d, [&](QDataStream &stream) { stream << row; });
}

DataStreamSessionSource::RowEncoder DataStreamSessionSource::rowEncoder() const
{
    Q_D(const DataStreamSessionSource);
    if (!d->m_pStream)
        return RowEncoder();
    const int version = d->m_pStream->version();
    const QDataStream::ByteOrder order = d->m_pStream->byteOrder();
    const QDataStream::FloatingPointPrecision precision = d->m_pStream->floatingPointPrecision();
    return [version, order, precision](const std::vector<QVariantList> &rows, QByteArray *bytes, std::vector<int> *ends) {
        QBuffer buffer(bytes);
        buffer.open(QIODevice::WriteOnly);
        QDataStream out(&buffer);
        out.setVersion(version);
        out.setByteOrder(order);
        out.setFloatingPointPrecision(precision);
        ends->reserve(rows.size());
        for (const QVariantList &row : rows) {
            out << row;
            ends->push_back(int(buffer.pos()));
        }
    };
}

bool DataStreamSessionSource::addEncodedEntries(const char *data, int size)
{
    Q_D(DataStreamSessionSource);
    return writeRows(d, [&](QDataStream &stream) { stream.writeRawData(data, size); });
}

bool DataStreamSessionSource::flush()
{
    Q_D(DataStreamSessionSource);
    if (!d->streamWritable())
        return false;
    if (!d->m_pDevice->flush())
        return d->writeFailed(d->m_pDevice->errorString());
    return true;
}

bool DataStreamSessionSource::rewriteRecordsCount(qint64 position, int count)
{
    Q_D(DataStreamSessionSource);
    if (!d->streamWritable())
        return false;
    const qint64 end = d->m_pDevice->size();
    if (!d->m_pDevice->seek(position))
        return d->writeFailed(d->m_pDevice->errorString());
    *d->m_pStream << qint32(count);
    if (!d->streamWritable())
        return false;
    if (!d->m_pDevice->seek(qMax(end, d->m_pDevice->pos())))
        return d->writeFailed(d->m_pDevice->errorString());
    return true;
}

bool DataStreamSessionSource::reopenForAppend()
{
    Q_D(DataStreamSessionSource);
    if (!d->m_pDevice || !open(QIODevice::ReadWrite))
        return false;
    if (!d->m_pDevice->seek(d->m_pDevice->size()))
        return d->writeFailed(d->m_pDevice->errorString());
    return true;
}

QString DataStreamSessionSource::tableName() const
{
    Q_D(const DataStreamSessionSource);
    return d->m_qsTableName;
}

QMap<QString, qint64> DataStreamSessionSource::tablePositions() const
{
    Q_D(const DataStreamSessionSource);
    return d->m_mapTablePositions;
}

QDataStream *DataStreamSessionSource::stream() const
{
    Q_D(const DataStreamSessionSource);
    return d->m_pStream.get();
}
