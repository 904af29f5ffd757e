// Incremental backup: the rows of the object tables into bundle files of bounded size, each
// owner row stamped with the file that holds its object row; and the restore of the object rows
// that a database lacks from the files their stamps name.

#include "csessionbase.h"

#include "backupcolumns.h"
#include "backupentry.h"
#include "bundleentry.h"
#include "databasedriver.h"
#include "databasesessionsource.h"
#include "datastreamsessionsource.h"
#include "partialbackupfile.h"
#include "pgconnection.h"
#include "quvclientversion.h"
#include "stoppoint.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTime>

#include <libpq-fe.h>

namespace {

const QString kIncrementalType = QStringLiteral("QUV_client_database_backup_incremental");
const QString kHelperTable = QStringLiteral("quv_incremental_backup");
const QString kLimitKey = QStringLiteral("client_incr_backup_limit");
constexpr int kDefaultBundleLimit = 209715200;
constexpr int kTimeLimitMs = 14399999;
// Ids bound per statement when stamping and when reading what a file must restore.
constexpr int kIdsPerStatement = 500;
// Helper-table inserts sent before their answers are read. Few enough that neither side's
// socket buffer fills while the other is still writing.
constexpr int kInsertsPerPipeline = 500;

struct OwnerColumn
{
    QString table;
    QString column;
};

OwnerColumn ownerOf(const QString &mapValue)
{
    const int dot = mapValue.indexOf(QLatin1Char('.'));
    return {mapValue.left(dot), mapValue.mid(dot + 1)};
}

QStringList unqualifiedTables(QSqlDatabase db)
{
    QStringList names;
    for (const QString &t : db.tables(QSql::Tables))
        names << t.mid(t.lastIndexOf(QLatin1Char('.')) + 1);
    return names;
}

// A stamp becomes a file name to open: only the names this engine gives its files, inside the
// backup folder.
bool isBundleFileName(const QString &name)
{
    return name.startsWith(QLatin1String("backup_")) && name.endsWith(QLatin1String(".dib"))
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// Milliseconds since the clock's time of day, across one midnight.
int elapsedSince(const QTime &clock)
{
    const int ms = clock.msecsTo(QTime::currentTime());
    return ms < 0 ? ms + 86400000 : ms;
}

// The helper table's inserts, one statement per id as on any connection, sent through libpq in
// pipelines: a round trip per pipeline instead of one per id, which on a busy server took longer
// than reading the rows. As on the plain way a refused insert is passed over (inside the
// caller's transaction it takes the rest with it, as there). False when the connection is none
// of the server's or cannot take a pipeline: then nothing was sent.
bool pipelineHelperInserts(QSqlDatabase db, const QStringList &ids)
{
    PGconn *conn = PgConnection::handle(db);
    if (!conn || PQstatus(conn) != CONNECTION_OK || PQpipelineStatus(conn) != PQ_PIPELINE_OFF
        || PQenterPipelineMode(conn) != 1)
        return false;
    static const char insert[] = "insert into quv_incremental_backup (id) values ($1)";
    bool connected = true;
    for (int from = 0; from < ids.size() && connected; from += kInsertsPerPipeline) {
        const int end = qMin(ids.size(), from + kInsertsPerPipeline);
        int sent = 0;
        for (int i = from; i < end; ++i) {
            const QByteArray id = ids.at(i).toUtf8();
            const char *value = id.constData();
            if (PQsendQueryParams(conn, insert, 1, nullptr, &value, nullptr, nullptr, 0) != 1)
                break;
            ++sent;
        }
        connected = PQpipelineSync(conn) == 1 && PQflush(conn) == 0;
        // Each statement's answer ends with a null result; the sync's answer comes last.
        for (int i = 0; i < sent && connected; ++i) {
            while (PGresult *result = PQgetResult(conn))
                PQclear(result);
            connected = PQstatus(conn) == CONNECTION_OK;
        }
        if (connected) {
            PGresult *result = PQgetResult(conn);
            connected = PQresultStatus(result) == PGRES_PIPELINE_SYNC;
            PQclear(result);
        }
        connected = connected && sent == end - from;
    }
    if (PQexitPipelineMode(conn) != 1)
        qWarning().noquote() << "CSessionBase::incrementalBackup(): the connection is left in a pipeline: "
                + PgConnection::errorText(conn, nullptr);
    return true;
}

QString translated(const char *key, const char *comment)
{
    return QCoreApplication::translate("CSessionBase", key, comment);
}

} // namespace

// The rows of one incremental file.
struct CSessionBase::BackupBundle
{
    QList<BundleEntry> entries;
    QStringList tables;
    qint64 size = 0;
};

int CSessionBase::incrementalBundleLimit()
{
    // A failed query is reported there; a missing row is none.
    QByteArray value;
    if (!readGlobalSetting(kLimitKey, value))
        return kDefaultBundleLimit;
    const int limit = QString::fromUtf8(value).trimmed().toInt();
    // A limit below one byte would close a bundle after every row, or never.
    return limit >= 1 ? limit : kDefaultBundleLimit;
}

bool CSessionBase::collectBundles(const QString &objectTable, const QStringList &archives, int limit,
                                  QList<BackupBundle> *bundles, BackupBundle *current)
{
    const OwnerColumn owner = ownerOf(m_hashBackupFileColumns.value(objectTable));
    qDebug() << "CSessionBase::incrementalBackup(): table" << objectTable << "owner" << owner.table << owner.column;
    const QString length = m_pDriver->sqlText(DatabaseDriver::ByteLengthFunction).toString();
    const QString object = DatabaseDriver::quoteIdentifier(objectTable);
    const QString ownerTable = DatabaseDriver::quoteIdentifier(owner.table);
    const QString stamp = DatabaseDriver::quoteIdentifier(owner.column);
    // Only the binary columns the table has: a layout without one of them still has its size.
    const QSqlRecord layout = m_db.record(objectTable);
    QStringList sizes;
    for (const QString &c : m_hashBlobColumns.value(objectTable)) {
        if (layout.indexOf(c) >= 0 && !length.isEmpty())
            sizes << QStringLiteral("coalesce(%1(%2.%3),0)").arg(length, object, DatabaseDriver::quoteIdentifier(c));
    }
    QString sql = QStringLiteral("select %1.id, %2 from %1").arg(object, sizes.isEmpty() ? QStringLiteral("0") : sizes.join(QLatin1String(" + ")));
    if (!archives.isEmpty()) {
        sql += QStringLiteral(" join %1 on %1.id = %2.id where %1.%3 is null or %1.%3 not in (%4)")
                   .arg(ownerTable, object, stamp, BackupColumns::placeholders(archives.size()));
    }
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    bool ran = q.prepare(sql);
    if (ran) {
        for (const QString &a : archives)
            q.addBindValue(a);
        ran = q.exec();
    }
    if (!ran) {
        setLastError(q, QStringLiteral("incrementalBackup"));
        return false;
    }
    QStringList ids;
    while (q.next()) {
        current->size += q.value(1).toLongLong();
        ids << q.value(0).toString();
        if (current->size >= limit) {
            current->entries << BundleEntry(objectTable, ids);
            current->tables << objectTable;
            qDebug() << "CSessionBase::incrementalBackup(): new bundle; tables " << current->tables << ", count "
                     << current->entries.size();
            *bundles << *current;
            *current = BackupBundle();
            ids.clear();
        }
    }
    if (q.lastError().isValid()) {
        setLastError(q, QStringLiteral("incrementalBackup"));
        return false;
    }
    if (!ids.isEmpty()) {
        current->entries << BundleEntry(objectTable, ids);
        current->tables << objectTable;
    }
    return true;
}

bool CSessionBase::fillIncrementalHelper(const BundleEntry &entry)
{
    const OwnerColumn owner = ownerOf(m_hashBackupFileColumns.value(entry.tableName()));
    const QString ownerTable = DatabaseDriver::quoteIdentifier(owner.table);
    // A helper table left by an interrupted run would make every later run fail.
    if (unqualifiedTables(m_db).contains(kHelperTable, Qt::CaseInsensitive))
        dropTable(kHelperTable, m_pDriver);
    const QString create = m_pDriver->sqlText(DatabaseDriver::SelectIntoTemplate).toString().arg(ownerTable, QStringLiteral("id"), kHelperTable)
        + QStringLiteral(" where %1.id='xxx'").arg(ownerTable);
    QSqlQuery q(m_db);
    if (!q.exec(create)) {
        setLastError(q, QStringLiteral("incrementalBackup"));
        return false;
    }
    // One prepared insert in one transaction: row by row with a commit each would cost a
    // disk flush per id.
    const bool own = beginTransaction();
    if (!pipelineHelperInserts(m_db, entry.ids())) {
        QSqlQuery insert(m_db);
        insert.prepare(QStringLiteral("insert into quv_incremental_backup (id) values (?)"));
        for (const QString &id : entry.ids()) {
            insert.addBindValue(id);
            insert.exec();
        }
    }
    if (own && !commitTransaction()) {
        setLastError(QStringLiteral("the ids of the incremental bundle were not stored"), QStringLiteral("incrementalBackup"));
        return false;
    }
    return true;
}

bool CSessionBase::stampBundle(const BackupBundle &bundle, const QString &fileName)
{
    // All stamps of a file or none: a row stamped with a file that does not hold it is lost at
    // the next restore.
    if (!beginTransaction()) {
        setLastError(QStringLiteral("the stamps of %1 were not written").arg(fileName), QStringLiteral("incrementalBackup"));
        return false;
    }
    for (const BundleEntry &entry : bundle.entries) {
        const OwnerColumn owner = ownerOf(m_hashBackupFileColumns.value(entry.tableName()));
        const QString sql = QStringLiteral("update %1 set %2 = ? where id in (%3)")
                                .arg(DatabaseDriver::quoteIdentifier(owner.table), DatabaseDriver::quoteIdentifier(owner.column));
        const QStringList ids = entry.ids();
        for (int from = 0; from < ids.size(); from += kIdsPerStatement) {
            const QStringList chunk = ids.mid(from, kIdsPerStatement);
            QSqlQuery q(m_db);
            bool ok = q.prepare(sql.arg(BackupColumns::placeholders(chunk.size())));
            if (ok) {
                q.addBindValue(fileName);
                for (const QString &id : chunk)
                    q.addBindValue(id);
                ok = q.exec();
            }
            if (!ok) {
                qWarning().noquote() << "CSessionBase::incrementalBackup(): " + q.lastQuery();
                setLastError(q, QStringLiteral("incrementalBackup"));
                rollbackTransaction();
                return false;
            }
        }
    }
    return commitTransaction();
}

bool CSessionBase::writeBundle(const QString &qsBackupDir, const BackupBundle &bundle, QStringList *taken)
{
    QString name;
    do {
        name = QStringLiteral("backup_%1.dib").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmsszzz")));
        // Two bundles of one run can fall into the same millisecond; the second must not
        // overwrite the first.
    } while (taken->contains(name) || QFileInfo::exists(qsBackupDir + QLatin1Char('/') + name));
    *taken << name;
    // As the main file: the bundle grows under a partial name and takes its own only when whole,
    // so that a run killed half-way leaves no file that the stamps or the next run's archive
    // list would take for a bundle.
    PartialBackupFile partial(qsBackupDir + QLatin1Char('/') + name);
    const QString path = partial.path();
    DataStreamSessionSource file(path);
    if (!file.open(QIODevice::WriteOnly)
        || !QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        qWarning().noquote() << "CSessionBase::incrementalBackup(): failed to open file " + name + " for writing";
        setLastError(QStringLiteral("cannot write %1: %2").arg(path, file.lastError()), QStringLiteral("incrementalBackup"));
        return false;
    }
    file.writeBackupType(kIncrementalType);
    file.writeUnfinishedDatabaseVersion(QUVClient::databaseVersion());
    file.writeTables(bundle.tables);
    m_qslIncompleteTables.clear();
    for (const BundleEntry &entry : bundle.entries) {
        if (!fillIncrementalHelper(entry)) {
            file.close();
            return false;
        }
        const bool backupOk = backupTable(entry.tableName(), &file, m_pDriver, 0, kHelperTable);
        qDebug() << "CSessionBase::incrementalBackup(): backupOk=" << backupOk;
        dropTable(kHelperTable, m_pDriver);
        if (!backupOk) {
            file.close();
            return false;
        }
        StopPoint::reach("bundle-table-written");
    }
    // Stamped only once the file is under its name: a stamp names a file that holds the row.
    return finishBundleFile(&file, &partial, name) && stampBundle(bundle, name);
}

bool CSessionBase::finishBundleFile(DataStreamSessionSource *file, PartialBackupFile *partial, const QString &name)
{
    // The completion record only for a bundle whose every row is in.
    const bool finished = m_qslIncompleteTables.isEmpty() && file->finish();
    const QString finishError = finished ? QString() : file->lastError();
    QString why;
    if (!file->close())
        why = file->lastError();
    else if (!m_qslIncompleteTables.isEmpty())
        why = QStringLiteral("%1 not written completely; its rows stay unarchived").arg(name);
    else if (!finished)
        why = QStringLiteral("%1 was not completed: %2").arg(name, finishError);
    else if (!partial->commit(&why))
        why = QStringLiteral("%1 was not stored: %2").arg(name, why);
    m_qslIncompleteTables.clear();
    if (why.isEmpty())
        return true;
    qWarning().noquote() << "CSessionBase::incrementalBackup(): " + why;
    setLastError(why, QStringLiteral("incrementalBackup"));
    return false;
}

void CSessionBase::recordIncrementalDependencies(const QString &qsBackupDir, CBackupEntry *backupEntry)
{
    const QStringList existing = unqualifiedTables(m_db);
    QMap<QString, int> counts;
    for (auto it = m_hashBackupFileColumns.cbegin(); it != m_hashBackupFileColumns.cend(); ++it) {
        const OwnerColumn owner = ownerOf(it.value());
        if (existing.contains(owner.table, Qt::CaseInsensitive))
            incrementalAggregation(owner.column, owner.table, counts);
    }
    if (!backupEntry)
        return;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() == 0)
            continue;
        if (it.key().isEmpty()) {
            backupEntry->addIncrementalDependency(translated("NOT_ARCHIVED", "Not archived"), it.value(), 0, QDateTime());
            continue;
        }
        const QFileInfo info(qsBackupDir + QLatin1Char('/') + it.key());
        QDateTime created = info.exists() ? info.birthTime() : QDateTime();
        if (info.exists() && !created.isValid())
            created = info.lastModified();
        backupEntry->addIncrementalDependency(it.key(), it.value(), info.exists() ? info.size() : 0, created);
    }
}

bool CSessionBase::incrementalBackup(const QString &qsBackupDir, CBackupEntry *backupEntry, QTime &time)
{
    qDebug() << "CSessionBase::incrementalBackup(): dir " << qsBackupDir;
    if (context()) {
        setLastError(QStringLiteral("backups are not open to scripts"), QStringLiteral("incrementalBackup"));
        return false;
    }
    if (!m_pDriver) {
        qWarning() << "CSessionBase::incrementalBackup(): no driver for " << databaseType();
        return false;
    }
    // quv_incremental_backup and the pages of quv_temp are one run's at a time.
    const BackupLockHold lock(this, m_db, QStringLiteral("incrementalBackup"));
    if (!lock.held())
        return false;
    const RowLaneRun lanes(this);
    const int limit = incrementalBundleLimit();
    QStringList archives = QDir(qsBackupDir).entryList({QStringLiteral("*.dib")}, QDir::Files);
    qDebug() << "CSessionBase::incrementalBackup(): archives" << archives.size();

    const QStringList existing = unqualifiedTables(m_db);
    QList<BackupBundle> bundles;
    BackupBundle current;
    for (auto it = m_hashBackupFileColumns.cbegin(); it != m_hashBackupFileColumns.cend(); ++it) {
        // A database without the object table or its owner has nothing of it to archive.
        if (!existing.contains(it.key(), Qt::CaseInsensitive)
            || !existing.contains(ownerOf(it.value()).table, Qt::CaseInsensitive))
            continue;
        if (!collectBundles(it.key(), archives, limit, &bundles, &current)) {
            if (existing.contains(kHelperTable, Qt::CaseInsensitive))
                dropTable(kHelperTable, m_pDriver);
            return false;
        }
    }
    bundles << current;
    qDebug() << "CSessionBase::incrementalBackup(): bundles" << bundles.size();

    for (const BackupBundle &bundle : qAsConst(bundles)) {
        if (bundle.entries.isEmpty()) {
            qDebug() << "CSessionBase::incrementalBackup(): no entries in bundle";
            continue;
        }
        if (!writeBundle(qsBackupDir, bundle, &archives))
            return false;
        const int elapsed = elapsedSince(time);
        qDebug() << "CSessionBase::incrementalBackup(): time elapsed:" << elapsed / 1000 << "seconds";
        if (elapsed > kTimeLimitMs) {
            qDebug() << "CSessionBase::incrementalBackup(): time elapsed overflow";
            break;
        }
    }
    recordIncrementalDependencies(qsBackupDir, backupEntry);
    qDebug() << "CSessionBase::incrementalBackup(): end";
    return true;
}

bool CSessionBase::incrementalRestore(const QString &qsBackupDir)
{
    qDebug() << "CSessionBase::incrementalRestore(): begin";
    if (context()) {
        setLastError(QStringLiteral("restores are not open to scripts"), QStringLiteral("incrementalRestore"));
        return false;
    }
    const QStringList existing = unqualifiedTables(m_db);
    // Per required file, the ids of the object rows it must bring back: the other rows of the
    // file are in the database already and would only be refused as duplicates.
    QMap<QString, QHash<QString, bool>> required;
    for (auto it = m_hashBackupFileColumns.cbegin(); it != m_hashBackupFileColumns.cend(); ++it) {
        const OwnerColumn owner = ownerOf(it.value());
        if (!existing.contains(owner.table, Qt::CaseInsensitive))
            continue;
        const QString ownerTable = DatabaseDriver::quoteIdentifier(owner.table);
        QString sql = QStringLiteral("select %1, id from %2").arg(DatabaseDriver::quoteIdentifier(owner.column), ownerTable);
        if (existing.contains(it.key(), Qt::CaseInsensitive))
            sql += QStringLiteral(" where id not in ( select id from %1 )").arg(DatabaseDriver::quoteIdentifier(it.key()));
        QSqlQuery q(m_db);
        q.setForwardOnly(true);
        if (!q.exec(sql)) {
            setLastError(q, QStringLiteral("incrementalRestore"));
            return false;
        }
        while (q.next())
            required[q.value(0).toString()].insert(q.value(1).toString(), true);
    }
    const QStringList files = required.keys();
    qDebug() << "CSessionBase::incrementalRestore(): required files " << files;
    QStringList failed;
    for (int i = files.size() - 1; i >= 0; --i) {
        const QString &name = files.at(i);
        bool restored = false;
        if (isBundleFileName(name)) {
            DatabaseSessionSource source(m_db, nullptr);
            source.setAllowedEntries(required.value(name));
            restored = restoreDatabase(qsBackupDir, name, SessionSource::IncrementalBackup, QStringList(), &source);
        }
        if (!restored) {
            failed << (name.isEmpty() ? QStringLiteral("\"\"") : name);
            emit queryError(translated("FAILED_TO_RESTORE_CONTENTS_FROM_INCREMENTAL_BACKUP_IN_FILE_%1",
                                       "Failed to restore documents from incremental backup in file %1!")
                                .arg(name),
                            QString());
        }
        if (m_bCancelled)
            break;
    }
    if (!failed.isEmpty()) {
        setLastError(QStringLiteral("incremental files not restored: ") + failed.join(QStringLiteral(", ")),
                     QStringLiteral("incrementalRestore"));
        return false;
    }
    qDebug() << "CSessionBase::incrementalRestore(): end";
    return !m_bCancelled;
}
