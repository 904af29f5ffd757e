// Restore: the tables of a binary backup file through a destination source.

#include "csessionbase.h"

#include "backupfilereader.h"
#include "databasedriver.h"
#include "databaseprocesssessionsource.h"
#include "databasesessionsource.h"
#include "datastreamsessionsource.h"
#include "exceptionhandler.h"
#include "localsocketurl.h"
#include "restorereadahead.h"
#include "stoppoint.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QDateTime>
#include <QSqlQuery>

#include <memory>

namespace {

const QString kFullType = QStringLiteral("QUV_client_database_backup");
const QString kIncrementalType = QStringLiteral("QUV_client_database_backup_incremental");

QString statusText(const QString &table, int done, int count)
{
    return QCoreApplication::translate("CSessionBase", "%1_%2%3").arg(table).arg(done).arg(count);
}

// Rows the direct restore stores per transaction.
constexpr int kRestoreBatchRows = 100;

// The rows a failed call of the destination refused: the helper's own count where it told one,
// else `told`.
int refusedRows(SessionSource *dest, int told)
{
    auto *helper = dest && dest->classType() == SessionSource::DatabaseProcessSource
        ? static_cast<DatabaseProcessSessionSource *>(dest) : nullptr;
    const int counted = helper ? helper->takeRefusedRows() : 0;
    return counted > 0 ? counted : told;
}

bool isFullTextTable(const QString &name)
{
    return name == QLatin1String("quv_fts") || name == QLatin1String("quv_fts_a")
        || name == QLatin1String("quv_addressbook_fts");
}

} // namespace

bool CSessionBase::restoreDatabase(const QString &qsBackupDir, const QString &qsFileName, int flag)
{
    return restoreDatabase(qsBackupDir, qsFileName, flag, QStringList(), nullptr);
}

bool CSessionBase::restoreDatabase(const QString &qsBackupDir, const QString &qsFileName, int flag,
                                   const QStringList &qslTables)
{
    return restoreDatabase(qsBackupDir, qsFileName, flag, qslTables, nullptr);
}

bool CSessionBase::restoreDatabase(const QString &qsBackupDir, const QString &qsFileName, int flag,
                                   const QStringList &qslTables, SessionSource *dest)
{
    qDebug() << "CSessionBase::restoreDatabase(): begin" << qsFileName;
    if (context()) {
        setLastError(QStringLiteral("restores are not open to scripts"), QStringLiteral("restoreDatabase"));
        return false;
    }
    try {
        QFile file(qsBackupDir + QLatin1Char('/') + qsFileName);
        if (!file.open(QIODevice::ReadOnly)) {
            setLastError(QStringLiteral("Failed to open file for reading!"), QStringLiteral("restoreDatabase"));
            qWarning().noquote() << "CSessionBase::restoreDatabase(): failed to open file " + qsFileName + " for reading";
            return false;
        }
        QDataStream s(&file);
        qint32 version = 0;
        QStringList archived;
        QMap<QString, qint64> positions;
        if (!readRestoreHeader(s, flag, &version, &archived, &positions))
            return false;
        return restoreFromFile(s, qsBackupDir, qsFileName, flag, version, archived, positions, qslTables, dest);
    } catch (...) {
        reportCurrentException(QStringLiteral("CSessionBase::restoreDatabase()"), QStringLiteral("restoreDatabase"));
    }
    return false;
}

bool CSessionBase::restoreFromFile(QDataStream &s, const QString &qsBackupDir, const QString &qsFileName, int flag,
                                   qint32 version, const QStringList &archived, const QMap<QString, qint64> &positions,
                                   const QStringList &qslTables, SessionSource *dest)
{
    m_bCancelled = false;
    m_iRestoreRejected = 0;
    m_bRestoreStreamBroken = false;
    emit totalCount(archived.size() * 10);

    // Only a run's own sink is written in batches; it goes with the run.
    struct DirectSinkReset
    {
        DatabaseSessionSource *&sink;
        DatabaseSessionSource *previous;
        ~DirectSinkReset() { sink = previous; }
    } directSinkReset{m_pDirectSink, m_pDirectSink};
    std::unique_ptr<SessionSource> own;
    if (!dest) {
        own = createRestoreSink(qslTables);
        dest = own.get();
        // Into the session's own database: marked as half-restored until the run is done.
        if (!markRestoreStarted(qsFileName))
            return false;
    }
    int failedTables = 0;
    if (!restoreTables(s, archived, positions, version, qslTables, dest, &failedTables))
        return false;
    const int rejected = m_iRestoreRejected;
    // The object rows that a full backup left to the incremental files. A document that
    // never had contents names no file and fails there too, so the result stays that of
    // the main file; each failed file reaches queryError.
    if (flag & SessionSource::FullBackup)
        incrementalRestore(qsBackupDir);
    emit progressStatus(QString());
    if (failedTables > 0 || rejected > 0) {
        setLastError(QStringLiteral("%1 tables failed, %2 records rejected").arg(failedTables).arg(rejected),
                     QStringLiteral("restoreDatabase"));
        return false;
    }
    if (own && !clearRestoreMark())
        return false;
    qDebug() << "CSessionBase::restoreDatabase(): end";
    return true;
}

void CSessionBase::reportCurrentException(const QString &where, const QString &function)
{
    QString text;
    try {
        throw;
    } catch (const std::bad_alloc &e) {
        text = QStringLiteral("***** Bad Allocation Exception %1 - %2").arg(where, QString::fromLocal8Bit(e.what()));
    } catch (const std::exception &e) {
        text = QStringLiteral("***** Standard Exception %1 - %2").arg(where, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        text = QStringLiteral("***** Generic Exception %1").arg(where);
    }
    ExceptionHandler::instance()->handleException(text);
    setLastError(QStringLiteral("the run stopped on an error it could not handle: ") + text, function);
}

bool CSessionBase::readRestoreHeader(QDataStream &s, int flag, qint32 *version, QStringList *archived,
                                     QMap<QString, qint64> *positions)
{
    BackupFileReader reader(&s);
    QString type;
    const bool headerRead = reader.readText(&type, "backup type");
    const bool full = flag & SessionSource::FullBackup;
    const bool incremental = !full && (flag & SessionSource::IncrementalBackup);
    if ((full && type != kFullType) || (incremental && type != kIncrementalType)) {
        setLastError(full ? QCoreApplication::translate("CSessionBase", "SELECTED_FILE_IS_NOT_A_DATABASE_BACKUP_FILE",
                                                        "File is not a database backup file!")
                          : QCoreApplication::translate("CSessionBase", "SELECTED_FILE_IS_NOT_AN_INCREMENTAL_DATABASE_BACKUP_FILE",
                                                        "File is not an incremental database backup file!"),
                     QStringLiteral("restoreDatabase"));
        return false;
    }
    if (!headerRead || !reader.readDatabaseVersion(version) || !reader.readTextList(archived, "table list")) {
        setLastError(reader.lastError(), QStringLiteral("restoreDatabase"));
        return false;
    }
    qDebug() << "CSessionBase::restoreDatabase(): backup client version" << *version;
    qDebug() << "CSessionBase::restoreDatabase(): tables" << *archived;
    if (!full || *version <= DataStreamSessionSource::LastVersionWithoutPositions)
        return true;
    for (const QString &t : qAsConst(*archived)) {
        qint64 position = 0;
        if (!reader.readInt64(&position, "table positions")) {
            setLastError(reader.lastError(), QStringLiteral("restoreDatabase"));
            return false;
        }
        positions->insert(t, position);
    }
    return tablePositionsValid(*archived, *positions, s.device()->pos(), s.device()->size());
}

std::unique_ptr<SessionSource> CSessionBase::createRestoreSink(const QStringList &qslTables)
{
    std::unique_ptr<SessionSource> own;
    // Compared exactly: "TRUE" picks the helper.
    if (qgetenv("QUV_RESTORE_DIRECT") == "true") {
        qDebug() << "CSessionBase::restoreDatabase(): restore direct";
    } else {
        // The helpers (hundreds of starts for a large restore) log in through the server's
        // socket where it is on this machine.
        auto *helper = new DatabaseProcessSessionSource(LocalSocketUrl::forHelper(m_db, helperConnectionUrl()).toString());
        helper->setLogFile(QDir::tempPath() + QStringLiteral("/quvdbpump.log"));
        if (helper->processFileExists()) {
            qDebug() << "CSessionBase::restoreDatabase(): restore with extern process";
            own.reset(helper);
        } else {
            qDebug() << "CSessionBase::restoreDatabase(): fallback to direct restore";
            delete helper;
        }
    }
    if (!own) {
        auto *direct = new DatabaseSessionSource(m_db, nullptr);
        m_pDirectSink = direct;
        own.reset(direct);
    }
    own->setAllowedTables(qslTables);
    return own;
}

namespace {

const QString kRestoreMarkTable = QStringLiteral("quv_restore_state");

DatabaseTable restoreMarkDefinition()
{
    DatabaseTable t(kRestoreMarkTable);
    t.addDatabaseField(DatabaseField(QStringLiteral("file_name"), QVariant::String, 255));
    t.addDatabaseField(DatabaseField(QStringLiteral("started"), QVariant::String, 30));
    return t;
}

} // namespace

bool CSessionBase::markRestoreStarted(const QString &qsFileName)
{
    // Stored before the first row, and committed on its own: a run killed at any later point
    // leaves the row, and only a restore that completes takes it away again.
    if (!updateDatabaseTable(m_db, restoreMarkDefinition()))
        return false;
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("insert into quv_restore_state (file_name, started) values (?, ?)"));
    q.addBindValue(qsFileName);
    q.addBindValue(QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    if (!q.exec()) {
        setLastError(q, QStringLiteral("restoreDatabase"));
        return false;
    }
    return true;
}

bool CSessionBase::clearRestoreMark()
{
    // A completed restore is the whole file: the marks of earlier runs that did not finish go
    // with it, and so does the table.
    if (!dropTable(kRestoreMarkTable, m_pDriver)) {
        setLastError(QStringLiteral("the restore completed, but its mark \"%1\" could not be removed").arg(kRestoreMarkTable),
                     QStringLiteral("restoreDatabase"));
        return false;
    }
    return true;
}

bool CSessionBase::tablePositionsValid(const QStringList &archived, const QMap<QString, qint64> &positions,
                                       qint64 firstSection, qint64 fileSize)
{
    // A writer patches the positions only after its last table: a zero, or a position outside
    // the sections, is a file whose backup never finished (or that was cut short). Restoring
    // the tables that have a section would report success for a part of the database. Only
    // the object tables that a backup with incremental files leaves to those files keep a zero.
    qint64 previous = firstSection - 1;
    for (const QString &t : archived) {
        const qint64 position = positions.value(t, 0);
        if (position == 0 && (t.compare(QLatin1String("quv_temp"), Qt::CaseInsensitive) == 0 || m_hashBackupFileColumns.contains(t)))
            continue;
        QString why;
        if (position == 0)
            why = QStringLiteral("table %1 has no section").arg(t);
        else if (position <= previous || position >= fileSize)
            why = QStringLiteral("the section of table %1 lies at %2, outside %3 to %4").arg(t).arg(position).arg(previous + 1).arg(fileSize);
        if (!why.isEmpty()) {
            setLastError(QStringLiteral("the backup file is incomplete (%1 tables listed): %2; nothing restored")
                             .arg(archived.size()).arg(why),
                         QStringLiteral("restoreDatabase"));
            qWarning().noquote() << "CSessionBase::restoreDatabase(): " + lastError();
            return false;
        }
        previous = position;
    }
    return true;
}

bool CSessionBase::restoreTables(QDataStream &s, const QStringList &archived, const QMap<QString, qint64> &positions,
                                 int version, const QStringList &qslTables, SessionSource *dest, int *failedTables)
{
    const QStringList existing = m_db.tables(QSql::Tables);
    QSet<QString> wanted(qslTables.begin(), qslTables.end());
    const bool indexed = !positions.isEmpty();
    BackupFileReader reader(&s);
    int c = 0;
    for (const QString &archivedName : archived) {
        const bool selected = qslTables.isEmpty() || qslTables.contains(archivedName, Qt::CaseInsensitive);
        if (indexed) {
            const qint64 position = positions.value(archivedName, 0);
            if (!selected || position == 0)
                continue;
            if (!s.device()->seek(position)) {
                setLastError(QStringLiteral("cannot seek to table %1").arg(archivedName), QStringLiteral("restoreDatabase"));
                return false;
            }
        }
        QString name;
        if (!reader.readText(&name, "table name")) {
            setLastError(reader.lastError(), QStringLiteral("restoreDatabase"));
            return false;
        }
        if (name.isEmpty())
            name = archivedName;
        const bool tableSelected = qslTables.isEmpty() || qslTables.contains(name, Qt::CaseInsensitive);
        if (!restoreTable(name, existing, version, m_pDriver, s, dest, c, tableSelected) && !m_bCancelled)
            ++*failedTables;
        if (m_bRestoreStreamBroken)
            return false;
        reportTableRead(name, dest->recordsCount(), c);
        StopPoint::reach("restore-table-done");
        const bool wasEmpty = wanted.isEmpty();
        wanted.remove(name);
        if (!qslTables.isEmpty() && (wanted.isEmpty() || wasEmpty))
            break;
        if (m_bCancelled)
            return false;
    }
    return !m_bCancelled;
}

bool CSessionBase::restoreTable(const QString &qsTableName, const QStringList &qslExistingTables, int iVersion,
                                const DatabaseDriver *driver, QDataStream &s, SessionSource *dest, int iCount,
                                bool bUpdateTable)
{
    qDebug() << "CSessionBase::restoreTable(): begin" << qsTableName;
    if (context()) {
        setLastError(QStringLiteral("restores are not open to scripts"), QStringLiteral("restoreTable"));
        return false;
    }
    BackupFileReader reader(&s);
    const bool insert = !(bUpdateTable && isFullTextTable(qsTableName)) || (driver && driver->hasFeature(DatabaseDriver::FullTextSearch));
    dest->setTableName(qsTableName);
    bool outcome = true;
    if (iVersion >= DataStreamSessionSource::FirstVersionWithDefinitions
        && !restoreTableDefinition(&reader, qsTableName, qslExistingTables, driver, dest, bUpdateTable, &outcome))
        return false;
    qint32 count = 0;
    QStringList columns;
    if (!readRestoredSection(&reader, qsTableName, &count, &columns))
        return false;
    emit nextTable(qsTableName, count);
    const int columnCount = columns.size();
    int removed = columns.indexOf(QStringLiteral("idxfti"));
    if (removed < 0)
        removed = columns.indexOf(QStringLiteral("IDXFTI"));
    if (removed >= 0)
        columns.removeAt(removed);
    if (!dest->setColumns(columns))
        qWarning().noquote() << "CSessionBase::restoreTable(): failed to set columns " + dest->lastError();
    emit bytesRead(s.device()->pos());
    if (!restoreRows(qsTableName, s, dest, iCount, count, removed, columnCount, insert && outcome))
        return false;
    if (!dest->flush()) {
        m_iRestoreRejected += refusedRows(dest, 0);
        setLastError(dest->lastError(), QStringLiteral("restoreTable"));
        qWarning().noquote() << "CSessionBase::restoreTable(): failed to flush entries; error=" + dest->lastError();
        outcome = false;
    }
    qDebug() << "CSessionBase::restoreTable(): end" << qsTableName;
    return outcome;
}

// The section's definition read and, for a run that updates tables, applied; false when the
// stream broke, *outcome false when the table cannot be restored as the section says.
bool CSessionBase::restoreTableDefinition(BackupFileReader *reader, const QString &qsTableName,
                                          const QStringList &qslExistingTables, const DatabaseDriver *driver,
                                          SessionSource *dest, bool bUpdateTable, bool *outcome)
{
    DatabaseTable definition;
    if (!reader->readDefinition(&definition)) {
        setLastError(reader->lastError(), QStringLiteral("restoreTable"));
        m_bRestoreStreamBroken = true;
        return false;
    }
    qDebug() << "CSessionBase::restoreTable(): definition" << definition;
    if (!definition.tableName().isEmpty() && definition.fieldCount() > 0) {
        definition.removeField(QStringLiteral("idxfti"));
        // A definition changes only the table it was written for.
        if (definition.tableName().compare(qsTableName, Qt::CaseInsensitive) != 0) {
            setLastError(QStringLiteral("Failed to restore table %1!").arg(qsTableName), QStringLiteral("restoreTable"));
            *outcome = false;
        } else if (driver && bUpdateTable
                   && !updateDatabaseTable(m_db, definition, qslExistingTables, QVariant(QStringList()), QStringList(),
                                           const_cast<DatabaseDriver *>(driver), false, nullptr)) {
            setLastError(QStringLiteral("Failed to restore table %1!").arg(qsTableName), QStringLiteral("restoreTable"));
            *outcome = false;
        }
    } else if (!qslExistingTables.contains(qsTableName, Qt::CaseInsensitive)) {
        setLastError(QStringLiteral("Table %1 does not exist!").arg(qsTableName), QStringLiteral("restoreTable"));
        *outcome = !bUpdateTable;
    }
    dest->setDatabaseTable(definition);
    return true;
}

// The section's records count and columns; false, the stream marked broken, when they cannot be
// read or the count is negative.
bool CSessionBase::readRestoredSection(BackupFileReader *reader, const QString &qsTableName, qint32 *count,
                                       QStringList *columns)
{
    if (!reader->readInt32(count, "records count") || !reader->readTextList(columns, "columns")) {
        setLastError(reader->lastError(), QStringLiteral("restoreTable"));
        m_bRestoreStreamBroken = true;
        return false;
    }
    if (*count < 0) {
        setLastError(QStringLiteral("backup file corrupt at the records count of %1: %2").arg(qsTableName).arg(*count),
                     QStringLiteral("restoreTable"));
        m_bRestoreStreamBroken = true;
        return false;
    }
    qDebug() << "CSessionBase::restoreTable(): count" << *count;
    return true;
}

bool CSessionBase::restoreRows(const QString &qsTableName, QDataStream &s, SessionSource *dest, int iCount, int count,
                               int removedColumn, int columnCount, bool insert)
{
    // The rows are decoded ahead on a thread of their own while the destination stores the
    // rows before them.
    RestoreReadAhead reader(&s, count, columnCount);
    const int step = count / 10 == 0 ? 1 : (count / 10 < 10 ? 10 : 100);
    DatabaseSessionSource *batched = dest == m_pDirectSink ? m_pDirectSink : nullptr;
    QList<QVariantList> batch;
    QVariantList row;
    qint64 position = 0;
    for (int number = 1; number <= count; ++number) {
        // A section that ends early or holds something else than rows leaves the stream at no
        // table boundary: nothing after it can be read.
        if (!reader.next(&row, &position)) {
            storeRestoredBatch(batched, &batch);
            setLastError(reader.error(), QStringLiteral("restoreTable"));
            m_bRestoreStreamBroken = true;
            return false;
        }
        if (removedColumn >= 0 && removedColumn < row.size())
            row.removeAt(removedColumn);
        if (insert && batched) {
            batch << row;
            if (batch.size() >= kRestoreBatchRows)
                storeRestoredBatch(batched, &batch);
        } else if (insert && !dest->addEntry(row)) {
            m_iRestoreRejected += refusedRows(dest, 1);
            setLastError(dest->lastError(), QStringLiteral("restoreTable"));
            // The destination's error names the row's types and sizes; the values stay out.
            qWarning() << "CSessionBase::restoreTable(): insert failed on record" << number - 1;
        }
        if (step == 1 || number % step == 0) {
            const int value = iCount * 10 + number * 10 / count;
            const QString status = statusText(qsTableName, number, count);
            emit recordCount(value);
            emit progressStatus(status);
            emit recordCount(value, status);
            emit bytesRead(position);
            if (m_bProcess)
                QCoreApplication::processEvents();
        }
        if (m_bCancelled) {
            storeRestoredBatch(batched, &batch);
            return false;
        }
    }
    storeRestoredBatch(batched, &batch);
    return true;
}

void CSessionBase::storeRestoredBatch(DatabaseSessionSource *sink, QList<QVariantList> *batch)
{
    if (!sink || batch->isEmpty())
        return;
    // One bulk load that takes all rows or none where the server has one, else one transaction
    // and a few multi-row statements per batch, instead of a statement and a commit per row.
    // When the database refuses them, the rows are tried alone, each inside a savepoint, so that
    // only the refused rows fail. Inside a caller's transaction the rows go one by one, each
    // inside a savepoint.
    int rejected = 0;
    const bool atomic = sink->copiesAtOnce();
    if (!inTransaction() && atomic) {
        if (!sink->copyEntries(*batch)) {
            const bool again = m_db.transaction();
            rejected = sink->addEntries(*batch, again);
            if (again && !m_db.commit()) {
                m_db.rollback();
                rejected = batch->size();
            }
        }
    } else if (!inTransaction() && m_db.transaction()) {
        if (sink->addEntriesAtOnce(*batch)) {
            if (!m_db.commit()) {
                m_db.rollback();
                rejected = batch->size();
                setLastError(QStringLiteral("the restored rows were not committed: ") + m_db.lastError().text(),
                             QStringLiteral("restoreTable"));
            }
        } else {
            m_db.rollback();
            const bool again = m_db.transaction();
            rejected = sink->addEntries(*batch, again);
            if (again && !m_db.commit()) {
                m_db.rollback();
                rejected = batch->size();
            }
        }
    } else {
        rejected = sink->addEntries(*batch, true);
    }
    if (rejected > 0) {
        m_iRestoreRejected += rejected;
        setLastError(sink->lastError(), QStringLiteral("restoreTable"));
        qWarning() << "CSessionBase::restoreTable():" << rejected << "of" << batch->size() << "records of a batch refused";
    }
    batch->clear();
}

void CSessionBase::reportTableRead(const QString &table, int records, int &step)
{
    const QString status = statusText(table, records, records);
    emit progressStatus(status);
    emit recordCount(step * 10 + 10);
    emit recordCount(step * 10 + 20, status);
    step += 2;
    if (m_bProcess)
        QCoreApplication::processEvents();
}
