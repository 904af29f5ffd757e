// Backup file statistics: what a binary backup file holds, per table, without restoring it.

#include "csessionbase.h"

#include "backupfilereader.h"
#include "datastreamsessionsource.h"
#include "sessionsource.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>

namespace {

const QString kFunction = QStringLiteral("backupFileStatistics");

// The header of one section as the file stores it, handed to the figures without its rows.
bool readSectionHeader(BackupFileReader &reader, const QString &name, int version, SessionSource *stat)
{
    stat->setTableName(name);
    if (version >= DataStreamSessionSource::FirstVersionWithDefinitions) {
        DatabaseTable definition;
        if (!reader.readDefinition(&definition))
            return false;
        stat->setDatabaseTable(definition);
    }
    qint32 count = 0;
    QStringList columns;
    if (!reader.readInt32(&count, "records count") || !reader.readTextList(&columns, "columns"))
        return false;
    stat->setRecordsCount(count);
    stat->setColumns(columns);
    return true;
}

// The kind of backup asked for against the type line the file begins with; empty when they fit.
QString backupTypeMismatch(const QString &type, int flag)
{
    const bool full = flag & SessionSource::FullBackup;
    const bool incremental = !full && (flag & SessionSource::IncrementalBackup);
    if (full && type != QLatin1String("QUV_client_database_backup"))
        return QCoreApplication::translate("CSessionBase", "SELECTED_FILE_IS_NOT_A_DATABASE_BACKUP_FILE",
                                           "File is not a database backup file!");
    if (incremental && type != QLatin1String("QUV_client_database_backup_incremental"))
        return QCoreApplication::translate("CSessionBase", "SELECTED_FILE_IS_NOT_AN_INCREMENTAL_DATABASE_BACKUP_FILE",
                                           "File is not an incremental database backup file!");
    return QString();
}

bool readTablePositions(BackupFileReader &reader, const QStringList &archived, QMap<QString, qint64> *positions)
{
    for (const QString &t : archived) {
        qint64 position = 0;
        if (!reader.readInt64(&position, "table positions"))
            return false;
        positions->insert(t, position);
    }
    return true;
}

// The type line, the database version and the table list that every backup file begins with.
bool readBackupHeader(BackupFileReader &reader, int flag, qint32 *version, QStringList *archived, QString *error)
{
    QString type;
    const bool typeRead = reader.readText(&type, "backup type");
    qDebug().noquote() << "CSessionBase::backupFileStatistics(): qsCheck=" + type;
    *error = backupTypeMismatch(type, flag);
    if (!error->isEmpty())
        return false;
    if (!typeRead || !reader.readDatabaseVersion(version) || !reader.readTextList(archived, "table list")) {
        *error = reader.lastError();
        return false;
    }
    return true;
}

} // namespace

bool CSessionBase::backupFileStatistics(const QString &qsBackupDir, const QString &qsFileName, int flag, SessionSource *stat)
{
    qDebug() << "CSessionBase::backupFileStatistics(): begin" << qsFileName << flag;
    // Without a sink there is nowhere to put the figures; scripts are kept from reading backup
    // files as they are kept from restoring them.
    if (!stat) {
        setLastError(QStringLiteral("no statistics source"), kFunction);
        return false;
    }
    if (context()) {
        setLastError(QStringLiteral("backup files are not open to scripts"), kFunction);
        return false;
    }
    try {
        QFile file(qsBackupDir + QLatin1Char('/') + qsFileName);
        if (!file.open(QIODevice::ReadOnly)) {
            setLastError(QStringLiteral("Failed to open file for reading!"), kFunction);
            qWarning().noquote() << "CSessionBase::backupFileStatistics(): failed to open file " + qsFileName + " for reading";
            return false;
        }
        return readBackupStatistics(file, qsFileName, flag, stat);
    } catch (...) {
        reportCurrentException(QStringLiteral("CSessionBase::backupFileStatistics()"), kFunction);
    }
    return false;
}

bool CSessionBase::readBackupStatistics(QFile &file, const QString &qsFileName, int flag, SessionSource *stat)
{
    QDataStream s(&file);
    BackupFileReader reader(&s);
    if (!m_pDriver)
        qWarning().noquote() << "CSessionBase::backupFileStatistics(): no driver for " + databaseType();
    qint32 version = 0;
    QStringList archived;
    QString error;
    if (!readBackupHeader(reader, flag, &version, &archived, &error)) {
        setLastError(error, kFunction);
        return false;
    }
    qDebug() << "CSessionBase::backupFileStatistics(): version" << version;
    stat->setVersion(version);
    m_bCancelled = false;
    qDebug() << "CSessionBase::backupFileStatistics(): tables" << archived.size() << archived;
    emit totalCount(archived.size() * 10);

    // With the index, each table is read from its own section and only its header; a zero
    // position is a table whose section the file does not hold (the object tables of a
    // backup that left them to the incremental files), skipped as the restore skips it.
    // Reading such a file from start to end instead would put every figure after the first
    // missing table on the wrong name, and read past the end of the file.
    QMap<QString, qint64> positions;
    const bool indexed = (flag & SessionSource::FullBackup) && version > DataStreamSessionSource::LastVersionWithoutPositions;
    if (indexed) {
        if (!readTablePositions(reader, archived, &positions)) {
            setLastError(reader.lastError(), kFunction);
            return false;
        }
        qDebug() << "CSessionBase::backupFileStatistics(): positions" << positions;
    }
    emit bytesRead(file.pos());

    bool cancelled = false;
    const bool whole = readTableStatistics(file, s, reader, archived, positions, indexed, version, stat, &cancelled);
    if (cancelled)
        return false;
    if (m_bProcess)
        QCoreApplication::processEvents();
    emit progressStatus(QString());
    // A file that ends inside a section holds no more figures that can be trusted: what was
    // read stays in the source, and the caller learns that it is not the whole file.
    if (!whole) {
        qWarning().noquote() << "CSessionBase::backupFileStatistics(): " + qsFileName + " ends early: " + lastError();
        return false;
    }
    qDebug() << "CSessionBase::backupFileStatistics(): end";
    return true;
}

bool CSessionBase::readTableStatistics(QFile &file, QDataStream &s, BackupFileReader &reader, const QStringList &archived,
                                       const QMap<QString, qint64> &positions, bool indexed, qint32 version,
                                       SessionSource *stat, bool *cancelled)
{
    m_iRestoreRejected = 0;
    m_bRestoreStreamBroken = false;
    int c = 0;
    for (const QString &archivedName : archived) {
        if (indexed) {
            const qint64 position = positions.value(archivedName, 0);
            if (position == 0)
                continue;
            if (!file.seek(position)) {
                setLastError(QStringLiteral("cannot seek to table %1").arg(archivedName), kFunction);
                return false;
            }
        }
        QString name;
        if (!reader.readText(&name, "table name")) {
            setLastError(reader.lastError(), kFunction);
            return false;
        }
        if (name.isEmpty())
            name = archivedName;
        if (indexed) {
            if (!readSectionHeader(reader, name, version, stat)) {
                setLastError(reader.lastError(), kFunction);
                return false;
            }
        } else {
            restoreTable(name, archived, version, m_pDriver, s, stat, c, false);
            if (m_bRestoreStreamBroken)
                return false;
        }
        reportTableRead(name, stat->recordsCount(), c);
        emit bytesRead(file.pos());
        if (m_bCancelled) {
            qDebug() << "CSessionBase::backupFileStatistics(): cancelled";
            *cancelled = true;
            return false;
        }
    }
    return true;
}
