// Full backup: the session's tables through the row-stream sources into one backup file, or
// one file per table.

#include "csessionbase.h"

#include "backupcolumns.h"
#include "backupentry.h"
#include "databaseprocesssessionsource.h"
#include "databasedriver.h"
#include "helperprocess.h"
#include "datastreamsessionsource.h"
#include "quvclientversion.h"
#include "schemaupkeep.h"
#include "pgpagereader.h"
#include "temppager.h"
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
#include <memory>

namespace {

const QString kTempTable = QStringLiteral("quv_temp");
const QString kBackupType = QStringLiteral("QUV_client_database_backup");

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

} // namespace

QString CSessionBase::zipBackupPassword() const
{
    return m_qsZipBackupPassword;
}

void CSessionBase::setZipBackupPassword(const QString &password)
{
    m_qsZipBackupPassword = password;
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
    if ((flag & 2) && !incrementalBackup(qsBackupDir, backupEntry, incrementalClock)) {
        qWarning() << "CSessionBase::backupDatabase(): incremental failed";
        return failBackup(backupEntry, QString());
    }

    const QString path = qsBackupDir + QLatin1Char('/') + qsFileName;
    std::unique_ptr<FileSessionSource> source;
    if (qsFileName.endsWith(QLatin1String(".xml")))
        source.reset(new XmlSessionSource(path));
    else if (qsFileName.endsWith(QLatin1String(".zip")))
        source.reset(new ZipSessionSource(path, m_qsZipBackupPassword.toUtf8()));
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
        return failBackup(backupEntry, translated("FAILED_TO_OPEN_FILE_FOR_WRITING", "Failed to open file for writing!"));
    }
    m_bCancelled = false;
    m_qslIncompleteTables.clear();
    if (backupEntry)
        backupEntry->setFileName(qsFileName);
    source->writeBackupType(kBackupType);
    source->writeDatabaseVersion(QUVClient::databaseVersion());

    bool listed = true;
    QStringList tables = backupTableList(qslOnlyTheseTables, &listed);
    if (!listed) {
        source->close();
        return failBackup(backupEntry, lastError());
    }
    emit totalCount(tables.size() * 10);
    if (tables.contains(kTempTable, Qt::CaseInsensitive)) {
        tables.removeAll(kTempTable);
        tables.removeAll(kTempTable.toUpper());
        dropTable(kTempTable, m_pDriver);
    }
    if (!writeBackupTables(source.get(), tables, flag))
        return false;
    emit progressStatus(QString());

    const bool closed = source->close();
    if (!closed || !m_qslIncompleteTables.isEmpty()) {
        // The file on disk is short, or some sections hold fewer rows than the tables had.
        const QString why = !closed ? source->lastError()
                                    : QStringLiteral("tables not written completely: ") + m_qslIncompleteTables.join(QStringLiteral(", "));
        qWarning().noquote() << "CSessionBase::backupDatabase(): " + why;
        setLastError(why, QStringLiteral("backupDatabase"));
        if (backupEntry) {
            backupEntry->setFileSize(source->fileSize());
            backupEntry->setDuration(int(clock.elapsed()));
        }
        return failBackup(backupEntry, why);
    }
    if (backupEntry) {
        backupEntry->setFileSize(source->fileSize());
        backupEntry->setStatus(CBackupEntry::Success);
        backupEntry->setDuration(int(clock.elapsed()));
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
                                 const DatabaseDriver *driver, const QString &qsWhere)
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
    QString select = QStringLiteral("insert into quv_temp (id, table_name) select id, ? from ") + from;
    if (qsDomainTable.isEmpty() && !qsWhere.isEmpty())
        select += QStringLiteral(" where ") + qsWhere;
    fill.prepare(select);
    fill.addBindValue(qsTableName);
    const bool filled = fill.exec();
    // Also after a failed fill: a table left behind without its indexes would page slowly later.
    const bool indexed = !created || updateDatabaseTable(db, tempTableDefinition());
    if (!filled) {
        setLastError(fill, QStringLiteral("backupTable"));
        return false;
    }
    if (!indexed)
        return false;
    TempPager::prepareTable(db, driver);
    return true;
}

bool CSessionBase::backupTable(QSqlDatabase db, const QString &qsTableName, SessionSource *destination,
                               const DatabaseDriver *driver, int iCount, const QString &qsDomainTable,
                               const QString &qsWhere)
{
    qDebug() << "CSessionBase::backupTable(): begin" << qsTableName;
    if (context()) {
        setLastError(QStringLiteral("backups are not open to scripts"), QStringLiteral("backupTable"));
        return false;
    }
    if (!destination || !driver) {
        setLastError(QStringLiteral("no destination or no driver"), QStringLiteral("backupTable"));
        return false;
    }
    const int docLimit = envLimit("QUV_BACKUP_DOC_LIMIT", 200, 200);
    const int recordLimit = envLimit("QUV_BACKUP_RECORD_LIMIT", 2500, 250000);
    const QString table = DatabaseDriver::quoteIdentifier(qsTableName);
    const QString domain = qsDomainTable.isEmpty() ? QString() : DatabaseDriver::quoteIdentifier(qsDomainTable);
    if (table.isEmpty() || (!qsDomainTable.isEmpty() && domain.isEmpty())) {
        setLastError(QStringLiteral("invalid table name \"%1\"").arg(qsDomainTable.isEmpty() ? qsTableName : qsDomainTable),
                     QStringLiteral("backupTable"));
        return false;
    }

    destination->savePosition(qsTableName);
    destination->setTableName(qsTableName);
    const DatabaseTable definition = driver->readTableDefinition(db, qsTableName);
    qDebug() << "CSessionBase::backupTable(): definition" << definition;
    destination->setDatabaseTable(definition);

    int count = 0;
    {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        QString sql = QStringLiteral("select count(*) from ") + (domain.isEmpty() ? table : domain);
        if (domain.isEmpty() && !qsWhere.isEmpty())
            sql += QStringLiteral(" where ") + qsWhere;
        if (!q.exec(sql))
            setLastError(q, QStringLiteral("backupTable"));
        else if (q.next())
            count = q.value(0).toInt();
    }
    emit nextTable(qsTableName, count);
    auto *file = destination->classType() == SessionSource::DataStreamSource
        ? static_cast<DataStreamSessionSource *>(destination) : nullptr;
    const qint64 countPosition = file ? file->position() : -1;
    destination->setRecordsCount(count);

    bool split = false;
    bool large = recordLimit < count;
    bool paged = large;
    if (!domain.isEmpty()) {
        paged = split = true;
    } else if (docLimit < count) {
        split = m_qslLargeTables.contains(qsTableName);
        paged = split || large;
    }
    qDebug() << "CSessionBase::backupTable(): bSplit=" << split << "bLarge=" << large << "bChunks=" << paged;
    if (paged && !fillTempTable(db, qsTableName, qsDomainTable, driver, qsWhere))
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
        return backupTableByHelper(db, qsTableName, file, docLimit, count, iCount, countPosition);

    int done = 0;       // rows read, for the progress and the pages
    int written = 0;    // rows the destination took
    int rejected = 0;
    bool complete = true;
    const int step = count / 10 == 0 ? 1 : (count / 10 < 10 ? 10 : 100);
    // False once a cancel was asked for.
    auto take = [&](const QVariantList &row) {
        if (destination->addEntry(row)) {
            ++written;
        } else {
            // The first refusal says why; a destination that refuses one row (a full disk)
            // mostly refuses the rest, which are counted instead of logged one by one.
            if (rejected++ == 0)
                setLastError(destination->lastError(), QStringLiteral("backupTable"));
            complete = false;
        }
        if (step == 1 || (done + 2) % step == 0)
            backupProgress(qsTableName, done, count, iCount);
        ++done;
        return !m_bCancelled;
    };
    auto noIdsLeft = [&] {
        setLastError(QStringLiteral("no ids left in quv_temp for %1 after %2 of %3 rows").arg(qsTableName).arg(done).arg(count),
                     QStringLiteral("backupTable"));
    };
    const QStringList plain = layout.plainSelect();
    std::unique_ptr<PgPageReader> fast = paged && !plain.isEmpty() ? PgPageReader::create(db, table, plain) : nullptr;
    if (fast) {
        switch (fast->readPages(qsTableName, docLimit, count, take)) {
        case PgPageReader::Finished:
            break;
        case PgPageReader::Stopped:
            qDebug() << "CSessionBase::backupTable(): cancelled";
            tryDropTempTable(this, db, qsTableName, m_pDriver);
            return false;
        case PgPageReader::NoIdsLeft:
            noIdsLeft();
            complete = false;
            break;
        case PgPageReader::Failed:
            setLastError(fast->error(), QStringLiteral("backupTable"));
            qWarning().noquote() << "CSessionBase::backupTable(): reading the pages of " + qsTableName + " failed: " + fast->error();
            complete = false;
            break;
        }
    }
    TempPager pager(db, qsTableName, driver, docLimit);
    QVariantList page;
    if (paged && !fast && !pager.next(&page)) {
        setLastError(pager.lastQuery(), QStringLiteral("backupTable"));
        qWarning() << "CSessionBase::backupTable(): last query " << pager.lastQuery().lastQuery();
    }
    QSqlQuery whole(db);
    whole.setForwardOnly(true);
    while (!fast) {
        bool ran = false;
        if (paged) {
            ran = !page.isEmpty() && pager.selectRows(layout.selectText(table), page);
        } else {
            QString sql = layout.selectText(table);
            if (!qsWhere.isEmpty())
                sql += QStringLiteral(" where ") + qsWhere;
            ran = whole.exec(sql);
        }
        QSqlQuery &q = paged ? pager.rows() : whole;
        if (!ran) {
            if (paged && page.isEmpty())
                noIdsLeft();
            else
                setLastError(q, QStringLiteral("backupTable"));
            qWarning().noquote() << "CSessionBase::backupTable(): query failed " + q.lastQuery();
            complete = false;
            break;
        }
        while (q.next()) {
            if (!take(layout.row(q))) {
                qDebug() << "CSessionBase::backupTable(): cancelled";
                q.finish();
                if (paged)
                    tryDropTempTable(this, db, qsTableName, m_pDriver);
                return false;
            }
        }
        if (q.lastError().isValid()) {
            setLastError(q, QStringLiteral("backupTable"));
            complete = false;
            break;
        }
        if (!paged || done >= count)
            break;
        if (!pager.remove(page)) {
            setLastError(pager.lastQuery(), QStringLiteral("backupTable"));
            qWarning() << "CSessionBase::backupTable(): last query=" << pager.lastQuery().lastQuery();
            complete = false;
            break;
        }
        if (!pager.next(&page)) {
            setLastError(pager.lastQuery(), QStringLiteral("backupTable"));
            qWarning() << "CSessionBase::backupTable(): last query " << pager.lastQuery().lastQuery();
        }
    }
    pager.rows().finish();
    whole.finish();
    if (paged)
        tryDropTempTable(this, db, qsTableName, m_pDriver);
    // The section must hold as many rows as it announced, or every later section of the file is
    // read wrong: the count is made to match, and the run reports the table as incomplete.
    // Rows that came or went between the count and the select change the number too; they are
    // no failure of the backup.
    if (written != count && file && countPosition >= 0)
        file->rewriteRecordsCount(countPosition, written);
    if (rejected > 1)
        setLastError(QStringLiteral("%1 rows of %2 rejected").arg(rejected).arg(qsTableName), QStringLiteral("backupTable"));
    if (!complete) {
        m_qslIncompleteTables << qsTableName;
        qWarning() << "CSessionBase::backupTable():" << qsTableName << "wrote" << written << "of" << count << "rows";
    }
    qDebug() << "CSessionBase::backupTable(): end" << qsTableName;
    return true;
}

bool CSessionBase::backupTableByHelper(QSqlDatabase db, const QString &qsTableName, DataStreamSessionSource *file,
                                       int docLimit, int count, int iCount, qint64 countPosition)
{
    const QString program = DatabaseProcessSessionSource::programPath();
    qDebug() << "CSessionBase::backupTable(): bNotDirect=" << true << program;
    const QString path = file->fileName();
    bool complete = file->close();
    int done = 0;
    while (complete) {
        // Spawned, not forked: a fork of the backing-up program per page would make it pay a
        // copy-on-write fault for each page it writes next.
        HelperProcess helper;
        // The URL holds the password: on standard input, never on the command line.
        if (helper.start(program, {QStringLiteral("-backup_part"), QStringLiteral("-file"), path, QStringLiteral("-table"),
                                   qsTableName, QStringLiteral("-limit"), QString::number(docLimit)})) {
            helper.write(helperConnectionUrl().toString().toUtf8() + '\n');
            helper.closeWriteChannel();
            helper.waitForFinished(-1);
        }
        bool ok = false;
        // The rows appended come on standard output: an exit code would be cut to 0-255.
        const int appended = helper.readAllStandardOutput().trimmed().toInt(&ok);
        qDebug() << "CSessionBase::backupTable(): helper appended" << appended;
        if (helper.exitStatus() != QProcess::NormalExit || helper.exitCode() != 0 || !ok || appended < 0) {
            setLastError(QStringLiteral("the dump helper failed on %1 after %2 of %3 rows").arg(qsTableName).arg(done).arg(count),
                         QStringLiteral("backupTable"));
            complete = false;
            break;
        }
        if (appended == 0)
            break;
        done += appended;
        const int value = count != 0 ? done * 10 / count + iCount * 10 : 0;
        if (count != 0)
            emit recordCount(value);
        const QString status = QCoreApplication::translate("CSessionBase", "%1_%2%3").arg(qsTableName).arg(done).arg(count);
        emit progressStatus(status);
        emit recordCount(value, status);
        if (m_bProcess)
            QCoreApplication::processEvents();
    }
    // A helper that reports the end while ids wait in quv_temp left rows out of the file.
    if (complete && done < count) {
        setLastError(QStringLiteral("the dump helper ended %1 after %2 of %3 rows").arg(qsTableName).arg(done).arg(count),
                     QStringLiteral("backupTable"));
        complete = false;
    }
    tryDropTempTable(this, db, qsTableName, m_pDriver);
    if (!file->reopenForAppend()) {
        setLastError(file->lastError(), QStringLiteral("backupTable"));
        m_qslIncompleteTables << qsTableName;
        return true;
    }
    if (done != count)
        file->rewriteRecordsCount(countPosition, done);
    if (!complete)
        m_qslIncompleteTables << qsTableName;
    qDebug() << "CSessionBase::backupTable(): end" << qsTableName;
    return true;
}
