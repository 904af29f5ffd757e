// Full backup: the session's tables through the row-stream sources into one backup file, or
// one file per table.

#include "csessionbase.h"

#include "backupcolumns.h"
#include "backupentry.h"
#include "databaseprocesssessionsource.h"
#include "databasesessionsource.h"
#include "databasedriver.h"
#include "helperprocess.h"
#include "localsocketurl.h"
#include "datastreamsessionsource.h"
#include "quvclientversion.h"
#include "partialbackupfile.h"
#include "schemaupkeep.h"
#include "stoppoint.h"
#include "pgconnection.h"
#include "pgpagereader.h"
#include "pgrowlanes.h"
#include "temppager.h"
#include "wallclock.h"
#include "xmlsessionsource.h"
#include "zipsessionsource.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTime>

#include <algorithm>

#include <libpq-fe.h>
#include <memory>

namespace {

const QString kTempTable = QStringLiteral("quv_temp");
const QString kBackupType = QStringLiteral("QUV_client_database_backup");
// The global setting that holds the password of zip backups.
const QString kZipPasswordKey = QStringLiteral("client_zip_backup_password");

// The further connections that read a table's next pages: QUV_BACKUP_READ_CONNECTIONS from 0
// (none: every page on the session's connection) to 3; 3 when unset or not such a number.
int readConnectionsWanted()
{
    bool ok = false;
    const int value = qgetenv("QUV_BACKUP_READ_CONNECTIONS").toInt(&ok);
    return ok && value >= 0 && value <= 3 ? value : 3;
}

// A limit from the environment: `unset` when the variable is unset or empty, `invalid` when it
// holds no decimal number of at least 1.
int envLimit(const char *name, int unset, int invalid)
{
    const QByteArray text = qgetenv(name);
    if (text.isEmpty())
        return unset;
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok && value >= 1 ? value : invalid;
}

DatabaseTable tempTableDefinition(bool withIndexes = true)
{
    DatabaseTable t(kTempTable);
    t.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 50, false, false, true, false, false, false));
    t.addDatabaseField(DatabaseField(QStringLiteral("table_name"), QVariant::String, 50, false, false, true, false, false, false));
    if (!withIndexes)
        return t;
    t.addDatabaseIndex(DatabaseIndex(QStringLiteral("quv_temp_idx1"), QStringLiteral("id"), DatabaseIndex::Plain,
                                     {QStringLiteral("table_name")}));
    t.addDatabaseIndex(DatabaseIndex(QStringLiteral("quv_temp_idx2"), QStringLiteral("table_name")));
    return t;
}

QString unqualified(const QString &name)
{
    return name.mid(name.lastIndexOf(QLatin1Char('.')) + 1);
}

QStringList connectionTables(QSqlDatabase db)
{
    QStringList names;
    for (const QString &t : db.tables(QSql::Tables))
        names << unqualified(t);
    return names;
}

// Names of a backup file: a plain name, no path.
bool isPlainFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

QString translated(const char *key, const char *comment)
{
    return QCoreApplication::translate("CSessionBase", key, comment);
}

// The drivers hand out time stamps through the local zone; the file and the copy get the clock
// reading itself.
void toClockReadings(QVariantList *row)
{
    for (QVariant &v : *row) {
        if (v.userType() == QMetaType::QDateTime && !v.isNull())
            v = WallClock::reading(v.toDateTime());
    }
}

DataStreamSessionSource *binaryFile(SessionSource *source)
{
    return source && source->classType() == SessionSource::DataStreamSource ? static_cast<DataStreamSessionSource *>(source)
                                                                            : nullptr;
}

} // namespace

QString CSessionBase::zipBackupPassword() const
{
    return m_qsZipBackupPassword;
}

void CSessionBase::setZipBackupPassword(const QString &password)
{
    m_qsZipBackupPassword = password;
    m_bZipBackupPasswordSet = true;
}

// The password a caller set, else the database's global setting, else the built-in default
// that zip backups of every installation have had.
QString CSessionBase::effectiveZipBackupPassword()
{
    if (m_bZipBackupPasswordSet)
        return m_qsZipBackupPassword;
    // A database without the settings table has no setting; a failed read would log an error
    // and, on the server, end a transaction the caller has open.
    QByteArray value;
    if (m_pDriver && m_pDriver->tableExists(m_db, QStringLiteral("quv_global_settings"))
        && readGlobalSetting(kZipPasswordKey, value) && !value.isEmpty())
        return QString::fromUtf8(value);
    return m_qsZipBackupPassword;
}

QStringList CSessionBase::backupTableList(const QStringList &qslOnlyTheseTables, bool *p_bOk)
{
    QStringList tables = connectionTables(m_db);
    std::stable_sort(tables.begin(), tables.end());
    if (!qslOnlyTheseTables.isEmpty()) {
        QStringList selected;
        for (const QString &t : qAsConst(tables)) {
            if (qslOnlyTheseTables.contains(t) || qslOnlyTheseTables.contains(t.toLower())
                || qslOnlyTheseTables.contains(t.toUpper()))
                selected << t;
        }
        tables = selected;
    }
    return filterTablesByPermissions(tables, p_bOk);
}

bool CSessionBase::failBackup(CBackupEntry *backupEntry, const QString &description)
{
    if (backupEntry) {
        backupEntry->setStatus(CBackupEntry::Failed);
        if (!description.isEmpty())
            backupEntry->setDescription(description);
        backupEntry->setDetails(backupEntry->serialize());
    }
    return false;
}

bool CSessionBase::backupDatabase(const QString &qsBackupDir, const QString &qsFileName, int flag,
                                  CBackupEntry *backupEntry)
{
    return backupDatabase(qsBackupDir, qsFileName, flag, QStringList(), backupEntry);
}

bool CSessionBase::backupDatabase(const QString &qsBackupDir, const QString &qsFileName, int flag,
                                  const QStringList &qslOnlyTheseTables, CBackupEntry *backupEntry)
{
    qDebug() << "CSessionBase::backupDatabase(): begin" << qsFileName;
    QElapsedTimer clock;
    clock.start();
    // The incremental part counts its time limit from the start of the whole backup.
    QTime incrementalClock = QTime::currentTime();
    if (backupEntry) {
        backupEntry->setActionDate(QDateTime::currentDateTime());
        if (flag & 1)
            backupEntry->setAction(CBackupEntry::FullBackup);
        else if (flag & 2)
            backupEntry->setAction(CBackupEntry::IncrementalBackup);
    }
    if (!backupAllowed(qsFileName, backupEntry))
        return false;
    // Taken before the partial file is made: a second run to the same name would remove the
    // first one's file under it.
    const BackupLockHold lock(this, m_db, QStringLiteral("backupDatabase"));
    if (!lock.held())
        return failBackup(backupEntry, lastError());
    const RowLaneRun lanes(this);
    if ((flag & 2) && !incrementalBackup(qsBackupDir, backupEntry, incrementalClock)) {
        qWarning() << "CSessionBase::backupDatabase(): incremental failed";
        return failBackup(backupEntry, QString());
    }

    // The file grows under a name of its own and gets its name only once it is whole: a run
    // killed or failed half-way leaves nothing under the name that a restore would take for a
    // backup.
    const QString path = qsBackupDir + QLatin1Char('/') + qsFileName;
    PartialBackupFile partial(path);
    std::unique_ptr<FileSessionSource> source = openBackupFile(partial.path(), qsFileName, backupEntry);
    if (!source)
        return false;
    m_bCancelled = false;
    m_qslIncompleteTables.clear();
    if (backupEntry)
        backupEntry->setFileName(qsFileName);
    bool listed = true;
    const QStringList tables = startBackupFile(source.get(), qslOnlyTheseTables, &listed);
    if (!listed) {
        source->close();
        return failBackup(backupEntry, lastError());
    }
    if (!writeBackupTables(source.get(), tables, flag))
        return false;
    emit progressStatus(QString());
    return finishBackupFile(source.get(), &partial, backupEntry, clock.elapsed());
}

QStringList CSessionBase::startBackupFile(FileSessionSource *source, const QStringList &qslOnlyTheseTables, bool *p_bOk)
{
    source->writeBackupType(kBackupType);
    // The binary file's completion record: the version stays negated until the file is whole.
    if (auto *binary = binaryFile(source))
        binary->writeUnfinishedDatabaseVersion(QUVClient::databaseVersion());
    else
        source->writeDatabaseVersion(QUVClient::databaseVersion());
    QStringList tables = backupTableList(qslOnlyTheseTables, p_bOk);
    if (!*p_bOk)
        return QStringList();
    emit totalCount(tables.size() * 10);
    if (tables.contains(kTempTable, Qt::CaseInsensitive)) {
        tables.removeAll(kTempTable);
        tables.removeAll(kTempTable.toUpper());
        dropTable(kTempTable, m_pDriver);
    }
    return tables;
}

bool CSessionBase::backupAllowed(const QString &qsFileName, CBackupEntry *backupEntry)
{
    if (context()) {
        setLastError(QStringLiteral("backups are not open to scripts"), QStringLiteral("backupDatabase"));
        return failBackup(backupEntry, lastError());
    }
    // Without a connection no table is listed, and an empty file would pass for a backup.
    if (!isConnected()) {
        setLastError(QStringLiteral("no database connection"), QStringLiteral("backupDatabase"));
        return failBackup(backupEntry, lastError());
    }
    if (!m_pDriver) {
        qWarning() << "CSessionBase::backupDatabase(): no driver for " << databaseType();
        return failBackup(backupEntry, translated("NO_DRIVER_FOR_DATABASE", "No driver for database!"));
    }
    if (!isPlainFileName(qsFileName)) {
        setLastError(QStringLiteral("the backup file name must be a plain name inside the backup folder"),
                     QStringLiteral("backupDatabase"));
        return failBackup(backupEntry, lastError());
    }
    return true;
}

std::unique_ptr<FileSessionSource> CSessionBase::openBackupFile(const QString &path, const QString &qsFileName,
                                                               CBackupEntry *backupEntry)
{
    std::unique_ptr<FileSessionSource> source;
    if (qsFileName.endsWith(QLatin1String(".xml")))
        source.reset(new XmlSessionSource(path));
    else if (qsFileName.endsWith(QLatin1String(".zip")))
        source.reset(new ZipSessionSource(path, effectiveZipBackupPassword().toUtf8()));
    else
        source.reset(new DataStreamSessionSource(path));
    // The file holds the whole database: only its owner reads it, whatever the umask. The
    // permissions are set before the first byte goes in.
    const bool opened = source->open(QIODevice::WriteOnly)
        && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!opened) {
        qWarning().noquote() << "CSessionBase::backupDatabase(): failed to open file " + qsFileName + " for writing "
                                    + source->lastError();
        setLastError(QStringLiteral("cannot write %1: %2").arg(path, source->lastError()), QStringLiteral("backupDatabase"));
        failBackup(backupEntry, translated("FAILED_TO_OPEN_FILE_FOR_WRITING", "Failed to open file for writing!"));
        return nullptr;
    }
    return source;
}

bool CSessionBase::finishBackupFile(FileSessionSource *source, PartialBackupFile *partial, CBackupEntry *backupEntry,
                                    qint64 elapsed)
{
    // Only a file whose every table is whole gets its completion record; without it no restore
    // takes the file for a backup, under whatever name it is later put.
    DataStreamSessionSource *binary = binaryFile(source);
    const bool finished = !binary || (m_qslIncompleteTables.isEmpty() && binary->finish());
    const QString finishError = finished ? QString() : source->lastError();
    const bool closed = source->close();
    // Taken before the file moves to its name, under which the source no longer finds it.
    const qint64 size = source->fileSize();
    QString why;
    if (!closed)
        why = source->lastError();
    else if (!m_qslIncompleteTables.isEmpty())
        // Some sections hold fewer rows than the tables had.
        why = QStringLiteral("tables not written completely: ") + m_qslIncompleteTables.join(QStringLiteral(", "));
    else if (!finished)
        why = QStringLiteral("the backup file was not completed: ") + finishError;
    else if (!partial->commit(&why))
        why = QStringLiteral("the backup file was not stored: ") + why;
    if (backupEntry) {
        backupEntry->setFileSize(size);
        backupEntry->setDuration(int(elapsed));
    }
    if (!why.isEmpty()) {
        qWarning().noquote() << "CSessionBase::backupDatabase(): " + why;
        setLastError(why, QStringLiteral("backupDatabase"));
        return failBackup(backupEntry, why);
    }
    if (backupEntry) {
        backupEntry->setStatus(CBackupEntry::Success);
        backupEntry->setDetails(backupEntry->serialize());
    }
    qDebug() << "CSessionBase::backupDatabase(): end";
    return true;
}

bool CSessionBase::writeBackupTables(SessionSource *source, const QStringList &tables, int flag)
{
    source->writeTables(tables);
    QMap<QString, qint64> placeholders;
    for (const QString &t : tables) {
        placeholders.insert(t, source->position());
        source->writeTablePosition(0);
    }
    int written = 0;
    for (const QString &t : tables) {
        if (t == kTempTable)
            continue;
        if ((flag & 2) && m_hashBackupFileColumns.contains(t)) {
            qDebug() << "CSessionBase::backupDatabase(): skip the table; not included in incremental backup";
            continue;
        }
        backupTable(m_db, t, source, m_pDriver, written, QString(), QString());
        ++written;
        StopPoint::reach("backup-table-written");
        emit recordCount(written * 10);
        if (m_bProcess)
            QCoreApplication::processEvents();
        if (m_bCancelled) {
            qDebug() << "CSessionBase::backupDatabase(): process cancelled";
            if (auto *file = dynamic_cast<FileSessionSource *>(source))
                file->close();
            return false;
        }
    }
    for (auto it = placeholders.cbegin(); it != placeholders.cend(); ++it) {
        const qint64 position = source->getSavedPosition(it.key());
        if (position != 0)
            source->writeTablePosition(it.value(), position);
    }
    return true;
}

bool CSessionBase::backupDatabase(const QString &qsBackupDir, const QString &qsFileName, int flag,
                                  const QStringList &qslOnlyTheseTables, bool bSplit)
{
    if (!bSplit)
        return backupDatabase(qsBackupDir, qsFileName, flag, qslOnlyTheseTables, static_cast<CBackupEntry *>(nullptr));
    if (context()) {
        setLastError(QStringLiteral("backups are not open to scripts"), QStringLiteral("backupDatabase"));
        return false;
    }
    // The files of one split run are one run: no other backup gets in between two of them.
    const BackupLockHold lock(this, m_db, QStringLiteral("backupDatabase"));
    if (!lock.held())
        return false;
    bool listed = true;
    QStringList tables = backupTableList(qslOnlyTheseTables, &listed);
    if (!listed)
        return false;
    if (tables.contains(kTempTable, Qt::CaseInsensitive)) {
        tables.removeAll(kTempTable);
        tables.removeAll(kTempTable.toUpper());
    }
    const QFileInfo info(qsFileName);
    for (const QString &t : qAsConst(tables)) {
        const QString name = info.completeBaseName() + QLatin1Char('_') + t + QStringLiteral("_.") + info.suffix();
        if (!backupDatabase(qsBackupDir, name, flag, QStringList{t}, static_cast<CBackupEntry *>(nullptr)))
            return false;
    }
    return true;
}

bool CSessionBase::backupTable(const QString &qsTableName, SessionSource *destination, const DatabaseDriver *driver,
                               int iCount, const QString &qsDomainTable)
{
    return backupTable(m_db, qsTableName, destination, driver, iCount, qsDomainTable, QString());
}

void CSessionBase::backupProgress(const QString &qsTableName, int done, int count, int iCount)
{
    const int value = count != 0 ? (done * 10 + 10) / count + iCount * 10 : 0;
    if (count != 0)
        emit recordCount(value);
    const QString status = QCoreApplication::translate("CSessionBase", "%1_%2%3").arg(qsTableName).arg(done + 1).arg(count);
    emit progressStatus(status);
    emit recordCount(value, status);
    if (m_bProcess)
        QCoreApplication::processEvents();
}

bool CSessionBase::fillTempTable(QSqlDatabase db, const QString &qsTableName, const QString &qsDomainTable,
                                 const DatabaseDriver *driver, const QString &qsWhere, PgRowLanes *lanes)
{
    // A table made here is empty: its indexes are built once the ids are in, which costs the
    // server a fraction of keeping both up to date row by row during the fill.
    const bool created = !connectionTables(db).contains(kTempTable, Qt::CaseInsensitive);
    if (created && !updateDatabaseTable(db, tempTableDefinition(false)))
        return false;
    QSqlQuery del(db);
    del.prepare(QStringLiteral("delete from quv_temp where table_name = ?"));
    del.addBindValue(qsTableName);
    if (!del.exec()) {
        setLastError(del, QStringLiteral("backupTable"));
        return false;
    }
    const QString from = DatabaseDriver::quoteIdentifier(qsDomainTable.isEmpty() ? qsTableName : qsDomainTable);
    QSqlQuery fill(db);
    // The pages hold only the rows the count took: those of the where clause.
    // A NULL id names no row of a page (and quv_temp takes none): those rows are read apart.
    QString select = QStringLiteral("insert into quv_temp (id, table_name) select id, ? from ") + from
        + QStringLiteral(" where id is not null");
    if (qsDomainTable.isEmpty() && !qsWhere.isEmpty())
        select += QStringLiteral(" and (") + qsWhere + QLatin1Char(')');
    fill.prepare(select);
    fill.addBindValue(qsTableName);
    const bool filled = fill.exec();
    // Also after a failed fill: a table left behind without its indexes would page slowly later.
    const bool indexed = !created || indexTempTable(db, driver, lanes);
    if (!filled) {
        setLastError(fill, QStringLiteral("backupTable"));
        return false;
    }
    if (!indexed)
        return false;
    TempPager::prepareTable(db, driver);
    return true;
}

// With further connections the second index is built on one of them while the first is built
// here: the server builds both in the time of the larger, from the statements the schema code
// would send one after the other. Whatever did not come about so is left to the schema code.
bool CSessionBase::indexTempTable(QSqlDatabase db, const DatabaseDriver *driver, PgRowLanes *lanes)
{
    const DatabaseTable definition = tempTableDefinition();
    QStringList statements;
    for (auto it = definition.index_begin(); lanes && it != definition.index_end(); ++it)
        statements << driver->addIndexQueries(definition, *it);
    if (statements.size() != 2)
        return updateDatabaseTable(db, definition);
    std::future<QString> second = lanes->exec(0, statements.at(1).toUtf8());
    QSqlQuery first(db);
    const bool made = first.exec(statements.at(0));
    const QString error = second.get();
    if (made && error.isEmpty())
        return true;
    qDebug().noquote() << "CSessionBase::backupTable(): quv_temp's indexes left to the schema code: "
                              + (made ? error : first.lastError().text());
    return updateDatabaseTable(db, definition);
}

bool CSessionBase::backupTable(QSqlDatabase db, const QString &qsTableName, SessionSource *destination,
                               const DatabaseDriver *driver, int iCount, const QString &qsDomainTable,
                               const QString &qsWhere)
{
    qDebug() << "CSessionBase::backupTable(): begin" << qsTableName;
    const RowLaneRun lanes(this);
    if (context()) {
        setLastError(QStringLiteral("backups are not open to scripts"), QStringLiteral("backupTable"));
        return false;
    }
    QString table;
    QString domain;
    if (!backupTableNames(qsTableName, destination, driver, qsDomainTable, &table, &domain))
        return false;
    const BackupLockHold lock(this, db, QStringLiteral("backupTable"));
    if (!lock.held())
        return false;
    const int docLimit = envLimit("QUV_BACKUP_DOC_LIMIT", 200, 200);
    const int recordLimit = envLimit("QUV_BACKUP_RECORD_LIMIT", 2500, 250000);

    destination->savePosition(qsTableName);
    destination->setTableName(qsTableName);
    const DatabaseTable definition = driver->readTableDefinition(db, qsTableName);
    qDebug() << "CSessionBase::backupTable(): definition" << definition;
    destination->setDatabaseTable(definition);

    const int count = countBackupRows(db, domain.isEmpty() ? table : domain, domain.isEmpty() ? qsWhere : QString());
    emit nextTable(qsTableName, count);
    auto *file = destination->classType() == SessionSource::DataStreamSource
        ? static_cast<DataStreamSessionSource *>(destination) : nullptr;
    const qint64 countPosition = file ? file->position() : -1;
    destination->setRecordsCount(count);

    bool split = false;
    bool paged = pagingWanted(db, qsTableName, !domain.isEmpty(), count, docLimit, recordLimit, &split);
    // The further connections are opened here when the pages will want them: they build an
    // index of quv_temp too.
    PgRowLanes *further = paged ? rowLanesFor(db, docLimit, count) : nullptr;
    if (paged && !fillTempTable(db, qsTableName, qsDomainTable, driver, qsWhere, further))
        paged = false;

    BackupColumns layout;
    if (!layout.read(db, qsTableName, definition, driver)) {
        setLastError(layout.error(), QStringLiteral("backupTable"));
        m_qslIncompleteTables << qsTableName;
        return true;
    }
    const QStringList columns = layout.columns();
    destination->setColumns(columns);

    if (split && paged && file && qgetenv("QUV_RESTORE_DIRECT").toLower() == "false")
        return backupTableByHelper(db, qsTableName, file, layout, domain.isEmpty(), docLimit, count, iCount,
                                   countPosition);

    return backupTableDirect(db, qsTableName, qsWhere, destination, file, countPosition, layout, driver, docLimit, paged,
                             !domain.isEmpty(), count, iCount);
}

bool CSessionBase::backupTableNames(const QString &qsTableName, SessionSource *destination, const DatabaseDriver *driver,
                                    const QString &qsDomainTable, QString *table, QString *domain)
{
    if (!destination || !driver) {
        setLastError(QStringLiteral("no destination or no driver"), QStringLiteral("backupTable"));
        return false;
    }
    *table = DatabaseDriver::quoteIdentifier(qsTableName);
    *domain = qsDomainTable.isEmpty() ? QString() : DatabaseDriver::quoteIdentifier(qsDomainTable);
    if (table->isEmpty() || (!qsDomainTable.isEmpty() && domain->isEmpty())) {
        setLastError(QStringLiteral("invalid table name \"%1\"").arg(qsDomainTable.isEmpty() ? qsTableName : qsDomainTable),
                     QStringLiteral("backupTable"));
        return false;
    }
    return true;
}

int CSessionBase::countBackupRows(QSqlDatabase db, const QString &quotedTable, const QString &qsWhere)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    QString sql = QStringLiteral("select count(*) from ") + quotedTable;
    if (!qsWhere.isEmpty())
        sql += QStringLiteral(" where ") + qsWhere;
    if (!q.exec(sql))
        setLastError(q, QStringLiteral("backupTable"));
    else if (q.next())
        return q.value(0).toInt();
    return 0;
}

bool CSessionBase::pagingWanted(QSqlDatabase db, const QString &qsTableName, bool domain, int count, int docLimit,
                                int recordLimit, bool *split)
{
    const bool large = recordLimit < count;
    bool paged = large;
    *split = false;
    if (domain) {
        paged = *split = true;
    } else if (docLimit < count) {
        *split = m_qslLargeTables.contains(qsTableName);
        paged = *split || large;
    }
    // Pages are made of ids: a table without an id column is read whole, as a failed fill of
    // quv_temp would have it read, but without the failed statements in the log.
    if (paged && !domain && db.record(qsTableName).indexOf(QStringLiteral("id")) < 0) {
        qDebug() << "CSessionBase::backupTable(): no id column, read whole" << qsTableName;
        paged = *split = false;
    }
    qDebug() << "CSessionBase::backupTable(): bSplit=" << *split << "bLarge=" << large << "bChunks=" << paged;
    return paged;
}

CSessionBase::TableRows::TableRows(CSessionBase *session, const QString &table, SessionSource *destination,
                                   DataStreamSessionSource *file, int count, int iCount)
    : m_session(session)
    , m_table(table)
    , m_destination(destination)
    , m_file(file)
    , m_sink(destination && destination->classType() == SessionSource::DatabaseSource
                 ? static_cast<DatabaseSessionSource *>(destination) : nullptr)
    , m_count(count)
    , m_iCount(iCount)
    , m_step(count / 10 == 0 ? 1 : (count / 10 < 10 ? 10 : 100))
{
}

// The first refusal says why; a destination that refuses one row (a full disk) mostly refuses
// the rest, which are counted instead of logged one by one.
void CSessionBase::TableRows::stored(bool ok, int rows)
{
    if (ok) {
        written += rows;
        return;
    }
    if (rejected == 0)
        m_session->setLastError(m_destination->lastError(), QStringLiteral("backupTable"));
    rejected += rows;
    complete = false;
}

bool CSessionBase::TableRows::progressDue() const
{
    return m_step == 1 || (done + 2) % m_step == 0;
}

int CSessionBase::TableRows::take(QVariantList row)
{
    toClockReadings(&row);
    stored(m_destination->addEntry(row), 1);
    if (progressDue())
        m_session->backupProgress(m_table, done, m_count, m_iCount);
    ++done;
    return m_session->m_bCancelled ? -1 : done;
}

// The rows reach the file in runs that end where a row's progress is due or a cancel was asked
// for, so that both come after the same rows as row by row.
int CSessionBase::TableRows::takePage(std::vector<QVariantList> *rows, const QByteArray &bytes, const std::vector<int> &ends)
{
    const int count = int(rows->size());
    int from = 0;
    int first = 0;
    for (int i = 0; i < count; ++i) {
        const bool progress = progressDue();
        if (progress || m_session->m_bCancelled || i == count - 1) {
            stored(storeRun(rows, first, i, bytes, from, ends[size_t(i)]), i - first + 1);
            from = ends[size_t(i)];
            first = i + 1;
        }
        if (progress)
            m_session->backupProgress(m_table, done, m_count, m_iCount);
        ++done;
        if (m_session->m_bCancelled)
            return -1;
    }
    return done;
}

bool CSessionBase::TableRows::storeRun(std::vector<QVariantList> *rows, int first, int last, const QByteArray &bytes,
                                       int from, int to)
{
    if (m_file)
        return m_file->addEncodedEntries(bytes.constData() + from, to - from);
    return m_sink->addSpelledEntries(rows, first, last + 1, bytes.constData() + from, to - from);
}

bool CSessionBase::TableRows::pageTaker(PageTaker *taker)
{
    DataStreamSessionSource::RowEncoder encodeRows = m_file ? m_file->rowEncoder() : DataStreamSessionSource::RowEncoder();
    if (!encodeRows && m_sink && !m_file)
        encodeRows = m_sink->pageSpeller();
    if (!encodeRows)
        return false;
    taker->encode = [encodeRows](std::vector<QVariantList> *rows, QByteArray *bytes, std::vector<int> *ends) {
        for (QVariantList &row : *rows)
            toClockReadings(&row);
        encodeRows(*rows, bytes, ends);
    };
    taker->take = [this](std::vector<QVariantList> *rows, const QByteArray &bytes, const std::vector<int> &ends) {
        return takePage(rows, bytes, ends);
    };
    return true;
}

bool CSessionBase::backupTableDirect(QSqlDatabase db, const QString &qsTableName, const QString &qsWhere,
                                     SessionSource *destination, DataStreamSessionSource *file, qint64 countPosition,
                                     const BackupColumns &layout, const DatabaseDriver *driver, int docLimit, bool paged,
                                     bool domain, int count, int iCount)
{
    TableRows rows(this, qsTableName, destination, file, count, iCount);
    PageTaker pageTaker;
    const auto read = readBackupRows(db, qsTableName, qsWhere, layout, driver, docLimit, paged, domain, count,
                                     [&](const QVariantList &row) { return rows.take(row); },
                                     rows.pageTaker(&pageTaker) ? &pageTaker : nullptr);
    if (paged)
        tryDropTempTable(this, db, qsTableName, m_pDriver);
    if (read == RowsCancelled) {
        qDebug() << "CSessionBase::backupTable(): cancelled";
        return false;
    }
    if (read == RowsFailed)
        rows.complete = false;
    // The section must hold as many rows as it announced, or every later section of the file is
    // read wrong: the count is made to match, and the run reports the table as incomplete.
    // Rows that came or went between the count and the select change the number too; they are
    // no failure of the backup.
    if (rows.written != count && file && countPosition >= 0)
        file->rewriteRecordsCount(countPosition, rows.written);
    if (rows.rejected > 1)
        setLastError(QStringLiteral("%1 rows of %2 rejected").arg(rows.rejected).arg(qsTableName), QStringLiteral("backupTable"));
    if (!rows.complete) {
        m_qslIncompleteTables << qsTableName;
        qWarning() << "CSessionBase::backupTable():" << qsTableName << "wrote" << rows.written << "of" << count << "rows";
    }
    qDebug() << "CSessionBase::backupTable(): end" << qsTableName;
    return true;
}

CSessionBase::RowsRead CSessionBase::readBackupRows(QSqlDatabase db, const QString &qsTableName, const QString &qsWhere,
                                                    const BackupColumns &layout, const DatabaseDriver *driver,
                                                    int docLimit, bool paged, bool domain, int count, const RowTaker &take,
                                                    const PageTaker *pageTaker)
{
    int done = 0;
    auto takeAll = [&](QSqlQuery &q) {
        while (q.next()) {
            done = take(layout.row(q));
            if (done < 0) {
                q.finish();
                return RowsCancelled;
            }
        }
        if (q.lastError().isValid()) {
            setLastError(q, QStringLiteral("backupTable"));
            return RowsFailed;
        }
        return RowsDone;
    };
    const QString table = DatabaseDriver::quoteIdentifier(qsTableName);
    QSqlQuery whole(db);
    whole.setForwardOnly(true);
    if (!paged) {
        QString sql = layout.selectText(table);
        if (!qsWhere.isEmpty())
            sql += QStringLiteral(" where ") + qsWhere;
        if (!whole.exec(sql)) {
            setLastError(whole, QStringLiteral("backupTable"));
            qWarning().noquote() << "CSessionBase::backupTable(): query failed " + whole.lastQuery();
            return RowsFailed;
        }
        return takeAll(whole);
    }
    RowsRead read = readBackupPages(db, qsTableName, layout, driver, docLimit, count, take, pageTaker, &done);
    // The pages hold only the rows that have an id; the others are read on their own, once.
    // With a domain table the domain's ids name the rows, and a row without one is none of them.
    if (read == RowsDone && !domain) {
        QString sql = layout.selectText(table) + QStringLiteral(" where id is null");
        if (!qsWhere.isEmpty())
            sql += QStringLiteral(" and (") + qsWhere + QLatin1Char(')');
        if (!whole.exec(sql)) {
            setLastError(whole, QStringLiteral("backupTable"));
            qWarning().noquote() << "CSessionBase::backupTable(): query failed " + whole.lastQuery();
            return RowsFailed;
        }
        read = takeAll(whole);
    }
    if (read == RowsDone && done < count) {
        setLastError(QStringLiteral("no ids left in quv_temp for %1 after %2 of %3 rows").arg(qsTableName).arg(done).arg(count),
                     QStringLiteral("backupTable"));
        return RowsFailed;
    }
    return read;
}

CSessionBase::RowsRead CSessionBase::readBackupPages(QSqlDatabase db, const QString &qsTableName,
                                                     const BackupColumns &layout, const DatabaseDriver *driver,
                                                     int docLimit, int count, const RowTaker &take,
                                                     const PageTaker *pageTaker, int *done)
{
    const QString table = DatabaseDriver::quoteIdentifier(qsTableName);
    const QStringList plain = layout.plainSelect();
    std::unique_ptr<PgPageReader> fast = !plain.isEmpty() ? PgPageReader::create(db, table, plain) : nullptr;
    if (fast)
        return readPgPages(fast.get(), db, qsTableName, docLimit, count, take, pageTaker, done);
    TempPager pager(db, qsTableName, driver, docLimit);
    QVariantList page;
    auto nextPage = [&] {
        if (pager.next(&page))
            return true;
        setLastError(pager.lastQuery(), QStringLiteral("backupTable"));
        qWarning() << "CSessionBase::backupTable(): last query " << pager.lastQuery().lastQuery();
        return false;
    };
    if (!nextPage())
        return RowsFailed;
    while (!page.isEmpty()) {
        QSqlQuery &q = pager.rows();
        if (!pager.selectRows(layout.selectText(table), page)) {
            setLastError(q, QStringLiteral("backupTable"));
            qWarning().noquote() << "CSessionBase::backupTable(): query failed " + q.lastQuery();
            return RowsFailed;
        }
        while (q.next()) {
            *done = take(layout.row(q));
            if (*done < 0) {
                q.finish();
                return RowsCancelled;
            }
        }
        if (q.lastError().isValid()) {
            setLastError(q, QStringLiteral("backupTable"));
            return RowsFailed;
        }
        if (!pager.remove(page)) {
            setLastError(pager.lastQuery(), QStringLiteral("backupTable"));
            qWarning() << "CSessionBase::backupTable(): last query=" << pager.lastQuery().lastQuery();
            return RowsFailed;
        }
        if (!nextPage())
            return RowsFailed;
    }
    pager.rows().finish();
    return RowsDone;
}

CSessionBase::RowsRead CSessionBase::readPgPages(PgPageReader *reader, QSqlDatabase db, const QString &qsTableName,
                                                 int docLimit, int count, const RowTaker &take,
                                                 const PageTaker *pageTaker, int *done)
{
    auto sink = [&](const QVariantList &row) {
        *done = take(row);
        return *done >= 0;
    };
    auto pageSink = [&](std::vector<QVariantList> *rows, const QByteArray &bytes, const std::vector<int> &ends) {
        *done = pageTaker->take(rows, bytes, ends);
        return *done >= 0;
    };
    PgRowLanes *lanes = reader->overlapping() ? rowLanesFor(db, docLimit, count) : nullptr;
    PgPageReader::Outcome outcome;
    if (lanes && pageTaker)
        outcome = reader->readEncodedPagesOnLanes(lanes, qsTableName, docLimit, count, pageTaker->encode, pageSink);
    else if (lanes)
        outcome = reader->readPagesOnLanes(lanes, qsTableName, docLimit, count, sink);
    else
        outcome = reader->readPages(qsTableName, docLimit, count, sink);
    switch (outcome) {
    case PgPageReader::Finished:
    case PgPageReader::NoIdsLeft:
        return RowsDone;
    case PgPageReader::Stopped:
        return RowsCancelled;
    case PgPageReader::Failed:
        break;
    }
    setLastError(reader->error(), QStringLiteral("backupTable"));
    qWarning().noquote() << "CSessionBase::backupTable(): reading the pages of " + qsTableName + " failed: " + reader->error();
    return RowsFailed;
}

CSessionBase::RowLaneRun::~RowLaneRun()
{
    if (--m_session->m_iRowLaneRuns == 0) {
        m_session->m_pRowLanes.reset();
        m_session->m_pRowLanesRefused = nullptr;
    }
}

// The further connections of a backup or copy, opened at its first table of several pages and
// kept for its others. Pages read whole only: a page that comes row by row is the limit's
// way of keeping one page in memory at a time.
PgRowLanes *CSessionBase::rowLanesFor(QSqlDatabase db, int docLimit, int count)
{
    const int wanted = readConnectionsWanted();
    PGconn *conn = PgConnection::handle(db);
    if (wanted == 0 || docLimit > 1000 || count <= 2 * docLimit || !conn || PQtransactionStatus(conn) != PQTRANS_IDLE)
        return nullptr;
    if (m_pRowLanes && m_pRowLanes->source() == conn && m_pRowLanes->usable() && m_pRowLanes->size() <= wanted)
        return m_pRowLanes.get();
    m_pRowLanes.reset();
    if (m_pRowLanesRefused == conn)
        return nullptr;
    QString why;
    m_pRowLanes = PgRowLanes::open(conn, wanted, &why);
    if (!m_pRowLanes) {
        m_pRowLanesRefused = conn;
        qDebug().noquote() << "CSessionBase::backupTable(): the pages are read on one connection: " + why;
    }
    return m_pRowLanes.get();
}

bool CSessionBase::appendNullIdRows(QSqlDatabase db, const QString &qsTableName, const BackupColumns &layout,
                                    DataStreamSessionSource *file, int *done)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.exec(layout.selectText(DatabaseDriver::quoteIdentifier(qsTableName)) + QStringLiteral(" where id is null"))) {
        setLastError(q, QStringLiteral("backupTable"));
        return false;
    }
    while (q.next()) {
        if (!file->addEntry(layout.row(q))) {
            setLastError(file->lastError(), QStringLiteral("backupTable"));
            return false;
        }
        ++*done;
    }
    if (q.lastError().isValid()) {
        setLastError(q, QStringLiteral("backupTable"));
        return false;
    }
    return true;
}

bool CSessionBase::backupTableByHelper(QSqlDatabase db, const QString &qsTableName, DataStreamSessionSource *file,
                                       const BackupColumns &layout, bool domainless, int docLimit, int count,
                                       int iCount, qint64 countPosition)
{
    const QString path = file->fileName();
    int done = 0;
    bool complete = file->close() && runDumpHelpers(db, qsTableName, path, docLimit, count, iCount, &done);
    tryDropTempTable(this, db, qsTableName, m_pDriver);
    if (!file->reopenForAppend()) {
        setLastError(file->lastError(), QStringLiteral("backupTable"));
        m_qslIncompleteTables << qsTableName;
        return true;
    }
    // The helper pages quv_temp, which holds no NULL id: those rows follow from here.
    if (complete && domainless)
        complete = appendNullIdRows(db, qsTableName, layout, file, &done);
    // A helper that reports the end while ids wait in quv_temp left rows out of the file.
    if (complete && done < count) {
        setLastError(QStringLiteral("the dump helper ended %1 after %2 of %3 rows").arg(qsTableName).arg(done).arg(count),
                     QStringLiteral("backupTable"));
        complete = false;
    }
    if (done != count)
        file->rewriteRecordsCount(countPosition, done);
    if (!complete)
        m_qslIncompleteTables << qsTableName;
    qDebug() << "CSessionBase::backupTable(): end" << qsTableName;
    return true;
}

// The dump helper started again and again, each run appending a page of the table to the closed
// file, until one appends nothing; false when a run failed. *done counts the rows appended.
bool CSessionBase::runDumpHelpers(QSqlDatabase db, const QString &qsTableName, const QString &path, int docLimit,
                                  int count, int iCount, int *done)
{
    const QString program = DatabaseProcessSessionSource::programPath();
    qDebug() << "CSessionBase::backupTable(): bNotDirect=" << true << program;
    const QByteArray url = LocalSocketUrl::forHelper(db, helperConnectionUrl()).toString().toUtf8();
    for (;;) {
        // Spawned, not forked: a fork of the backing-up program per page would make it pay a
        // copy-on-write fault for each page it writes next.
        HelperProcess helper;
        // The URL holds the password: on standard input, never on the command line.
        if (helper.start(program, {QStringLiteral("-backup_part"), QStringLiteral("-file"), path, QStringLiteral("-table"),
                                   qsTableName, QStringLiteral("-limit"), QString::number(docLimit)})) {
            helper.write(url + '\n');
            helper.closeWriteChannel();
            helper.waitForFinished(-1);
        }
        bool ok = false;
        // The rows appended come on standard output: an exit code would be cut to 0-255.
        const int appended = helper.readAllStandardOutput().trimmed().toInt(&ok);
        qDebug() << "CSessionBase::backupTable(): helper appended" << appended;
        if (helper.exitStatus() != QProcess::NormalExit || helper.exitCode() != 0 || !ok || appended < 0) {
            setLastError(QStringLiteral("the dump helper failed on %1 after %2 of %3 rows").arg(qsTableName).arg(*done).arg(count),
                         QStringLiteral("backupTable"));
            return false;
        }
        if (appended == 0)
            return true;
        *done += appended;
        const int value = count != 0 ? *done * 10 / count + iCount * 10 : 0;
        if (count != 0)
            emit recordCount(value);
        const QString status = QCoreApplication::translate("CSessionBase", "%1_%2%3").arg(qsTableName).arg(*done).arg(count);
        emit progressStatus(status);
        emit recordCount(value, status);
        if (m_bProcess)
            QCoreApplication::processEvents();
    }
}
