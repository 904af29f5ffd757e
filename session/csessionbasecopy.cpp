// Copies between databases: tables of the session's connection into any session source or into
// another database, and one table between two given databases.

#include "csessionbase.h"

#include "databasedetail.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databasesessionsource.h"
#include "databaseupdatesessionsource.h"
#include "laneworker.h"
#include "pgconnection.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <future>
#include <memory>

namespace {

const QString kTempTable = QStringLiteral("quv_temp");

// Rows handed to the target per transaction. A target that takes a batch in one bulk load gets
// larger ones, bounded in rows and (about) in bytes so that a table of large values holds no
// more in memory than a batch of the smaller size did: each bulk load, commit and round trip is
// paid per batch, and with batches of 500 they were a third of the target's time.
constexpr int kCopyBatchRows = 500;
constexpr int kBulkBatchRows = 5000;
constexpr qint64 kBulkBatchBytes = 8 << 20;

// About the bytes a row's values take in memory and in the bulk load's text.
qint64 rowBytes(const QVariantList &row)
{
    qint64 bytes = 0;
    for (const QVariant &v : row) {
        switch (v.userType()) {
        case QMetaType::QByteArray:
            bytes += 2 * qint64(v.toByteArray().size()) + 4;
            break;
        case QMetaType::QString:
            bytes += 2 * qint64(v.toString().size()) + 4;
            break;
        default:
            bytes += 16;
        }
    }
    return bytes;
}

// An insert sink on the target connection that stores the rows it is given in batches, one
// transaction and one bulk load (a few multi-row statements where the target has no bulk load)
// each, instead of one statement and one commit per row. A batch the target refuses is rolled
// back and its rows stored one by one, each in a savepoint, so that only the refused rows are
// missing; flush() tells whether any was.
//
// Given the connection the rows are read from, a batch for a server target with a bulk load and
// a connection of its own is stored on a thread of its own while the next batch is read: the
// reading and the writing no longer wait for each other. One batch is on its way at a time, and
// every call but the two that add rows first waits for it, so the target connection is never
// used by two threads at once and what the caller sees after a call is what it saw without the
// thread. Pages read on further connections come with their lines of the bulk load spelled
// there (pageSpeller), so that this thread only sends them: spelling was most of its work.
// Where the target's columns allow, the rows go in the server's binary bulk load.
class BatchedCopySink : public DatabaseSessionSource
{
public:
    explicit BatchedCopySink(QSqlDatabase db, QSqlDatabase source = QSqlDatabase())
        : DatabaseSessionSource(db, nullptr), m_db(db)
    {
        PGconn *target = PgConnection::handle(db);
        m_bBulk = copiesAtOnce();
        setBinaryCopy(m_bBulk);
        if (m_bBulk && source.isValid() && target && target != PgConnection::handle(source))
            m_writer = std::make_unique<LaneWorker>("quv-copywriter");
    }

    ~BatchedCopySink() override { wait(); }

    void setTableName(const QString &name) override
    {
        settle();
        m_iRefused = 0;
        m_qsFirstRefusal.clear();
        DatabaseSessionSource::setTableName(name);
    }

    void setDatabaseTable(const DatabaseTable &table) override
    {
        settle();
        DatabaseSessionSource::setDatabaseTable(table);
    }

    void setRecordsCount(int count) override
    {
        settle();
        DatabaseSessionSource::setRecordsCount(count);
    }

    bool setColumns(const QStringList &columns) override
    {
        settle();
        return DatabaseSessionSource::setColumns(columns);
    }

    void setAllowedEntries(const QHash<QString, bool> &entries) override
    {
        settle();
        DatabaseSessionSource::setAllowedEntries(entries);
    }

    void setAllowedTables(const QStringList &tables) override
    {
        settle();
        DatabaseSessionSource::setAllowedTables(tables);
    }

    void setDefaultValues(const QMap<QString, QVariant> &values) override
    {
        settle();
        DatabaseSessionSource::setDefaultValues(values);
    }

    bool addEntry(const QVariantList &row) override
    {
        m_batch.rows << row;
        if (m_bBulk)
            m_batch.bytes += rowBytes(row);
        storeWhenFull();
        return true;
    }

    // The rows of the current table as the bulk load takes them, spelled on whatever thread
    // reads them: as binary tuples where the table takes them, else as lines of text; only for
    // a bulk-loading target that takes every row as given (no filter, no added values).
    PageSpeller pageSpeller() override
    {
        settle();
        m_bPagesBinary = false;
        if (!m_bBulk || !takesRowsAsGiven())
            return PageSpeller();
        if (PageSpeller tuples = tupleSpeller()) {
            m_bPagesBinary = true;
            return tuples;
        }
        const LineSpeller spell = lineSpeller();
        return [spell](const std::vector<QVariantList> &rows, QByteArray *lines, std::vector<int> *ends) {
            ends->reserve(rows.size());
            for (const QVariantList &row : rows) {
                spell(row, lines);
                ends->push_back(lines->size());
            }
        };
    }

    bool addSpelledEntries(std::vector<QVariantList> *rows, int from, int to, const char *lines, int size) override
    {
        // A page the binary rules did not spell comes with no bytes: its rows are spelled
        // where they are stored.
        if (size == 0) {
            for (int i = from; i < to; ++i)
                addEntry((*rows)[size_t(i)]);
            return true;
        }
        // Spelled rows stand for the first rows of a batch only.
        if (m_batch.spelledRows < m_batch.rows.size())
            store();
        for (int i = from; i < to; ++i)
            m_batch.rows << std::move((*rows)[size_t(i)]);
        m_batch.spelled.append(lines, size);
        m_batch.spelledRows += to - from;
        m_batch.binary = m_bPagesBinary;
        // The rows held beside their lines take about as much again.
        m_batch.bytes += 2 * qint64(size);
        storeWhenFull();
        return true;
    }

    // The rows still held go in; false when the target refused any row of the table.
    bool flush() override
    {
        settle();
        return m_iRefused == 0;
    }

    QString firstRefusal() const { return m_qsFirstRefusal; }

private:
    struct Batch
    {
        QList<QVariantList> rows;
        // The lines of the first spelledRows rows, spelled ahead.
        QByteArray spelled;
        int spelledRows = 0;
        // Spelled as tuples of the binary bulk load rather than as lines.
        bool binary = false;
        qint64 bytes = 0;
    };

    void storeWhenFull()
    {
        if (m_batch.rows.size() >= (m_bBulk ? kBulkBatchRows : kCopyBatchRows) || m_batch.bytes >= kBulkBatchBytes)
            store();
    }

    // The batch goes to the target: on the thread when the sink has one, after the batch before
    // it is in.
    void store()
    {
        if (m_batch.rows.isEmpty())
            return;
        wait();
        Batch batch = std::move(m_batch);
        m_batch = Batch();
        if (!m_writer) {
            storeBatch(batch);
            return;
        }
        m_inFlight = m_writer->run<void>([this, batch = std::move(batch)] { storeBatch(batch); });
    }

    // Every row handed over is in the target, or counted as refused.
    void settle()
    {
        store();
        wait();
    }

    void wait()
    {
        if (m_inFlight.valid())
            m_inFlight.get();
    }

    void storeBatch(const Batch &batch)
    {
        int refused = 0;
        if (m_db.transaction()) {
            if (copyEntries(batch.rows, batch.spelled, batch.spelledRows, batch.binary) && m_db.commit())
                return;
            m_db.rollback();
            const bool again = m_db.transaction();
            refused = storeRowByRow(batch.rows);
            if (again && !m_db.commit()) {
                if (m_qsFirstRefusal.isEmpty())
                    m_qsFirstRefusal = QStringLiteral("the copied rows were not committed: ") + m_db.lastError().text();
                m_db.rollback();
                refused = batch.rows.size();
            }
        } else {
            // The target is inside a transaction of its caller's: a refused row must not take
            // the caller's work with it.
            refused = storeRowByRow(batch.rows);
        }
        if (refused > 0) {
            m_iRefused += refused;
            qWarning() << "CSessionBase: copy:" << refused << "of" << batch.rows.size() << "rows of a batch refused by the target";
        }
    }

    // Each row in a savepoint, as an open transaction needs on a server that gives it up at
    // the first error; the number of refused rows.
    int storeRowByRow(const QList<QVariantList> &batch)
    {
        int refused = 0;
        for (const QVariantList &row : batch) {
            QSqlQuery(m_db).exec(QStringLiteral("savepoint quv_copy_row"));
            const bool ok = DatabaseSessionSource::addEntry(row);
            QSqlQuery(m_db).exec(ok ? QStringLiteral("release savepoint quv_copy_row")
                                    : QStringLiteral("rollback to savepoint quv_copy_row"));
            if (!ok && refused++ == 0 && m_iRefused == 0)
                m_qsFirstRefusal = lastError();
        }
        return refused;
    }

    QSqlDatabase m_db;
    bool m_bBulk = false;
    // The current table's pages come spelled as binary tuples.
    bool m_bPagesBinary = false;
    Batch m_batch;
    // The thread that stores the batches while the next is read; null when they are stored
    // where they are given.
    std::unique_ptr<LaneWorker> m_writer;
    // The batch on its way on the thread; its fields below are the thread's until it is in.
    std::future<void> m_inFlight;
    int m_iRefused = 0;
    QString m_qsFirstRefusal;
};

// One table's reading in one transaction of an SQLite source, when the caller has none open:
// paging writes and deletes helper rows a page at a time, and each of those would otherwise be
// a synced write of the file. The rows are only read, so the end is a commit whatever happened.
// (A server that gives up a transaction at its first error would also lose the whole-table
// reading that follows a failed paging set-up, so other engines read as before.)
class ReadingTransaction
{
public:
    ReadingTransaction(QSqlDatabase db, bool callerHasOne)
        : m_db(db), m_own(!callerHasOne && db.driverName() == QLatin1String("QSQLITE") && db.transaction())
    {
    }
    ~ReadingTransaction()
    {
        if (m_own && !m_db.commit())
            m_db.rollback();
    }
    ReadingTransaction(const ReadingTransaction &) = delete;
    ReadingTransaction &operator=(const ReadingTransaction &) = delete;

private:
    QSqlDatabase m_db;
    bool m_own;
};

QString unqualified(const QString &name)
{
    return name.mid(name.lastIndexOf(QLatin1Char('.')) + 1);
}

// The connection's tables proper, each without its schema prefix.
QStringList sessionTables(QSqlDatabase db)
{
    QStringList names;
    const QStringList tables = db.tables(QSql::Tables);
    for (const QString &t : tables)
        names << unqualified(t);
    return names;
}

} // namespace

bool CSessionBase::copyDatabase(SessionSource *destination, const QStringList &tables)
{
    qDebug() << "CSessionBase::copyDatabase(): begin";
    if (!m_pDriver) {
        qWarning().noquote() << "CSessionBase::copyDatabase(): no driver for " + databaseType();
        return false;
    }
    if (!destination) {
        setLastError(QStringLiteral("no destination"), QStringLiteral("copyDatabase"));
        return false;
    }
    const BackupLockHold lock(this, m_db, QStringLiteral("copyDatabase"));
    if (!lock.held())
        return false;
    m_bCancelled = false;
    const RowLaneRun lanes(this);
    QStringList all = sessionTables(m_db);
    std::stable_sort(all.begin(), all.end());
    qDebug().noquote() << "CSessionBase::copyDatabase(): all tables\n" + all.join(QLatin1Char('\n'));
    // The list only selects among the connection's own names: no name of it reaches SQL.
    bool listed = true;
    QStringList copied = backupTableList(tables, &listed);
    if (!listed)
        return false;
    emit totalCount(copied.size() * 10);
    qDebug().noquote() << "CSessionBase::copyDatabase(): tables to copy\n" + copied.join(QLatin1Char('\n'));
    if (copied.contains(kTempTable, Qt::CaseInsensitive)) {
        copied.removeAll(kTempTable);
        copied.removeAll(kTempTable.toUpper());
    }
    bool result = true;
    int index = 0;
    for (const QString &table : qAsConst(copied)) {
        qDebug().noquote() << "CSessionBase::copyDatabase(): next table " + table;
        m_qslIncompleteTables.clear();
        {
            ReadingTransaction reading(m_db, inTransaction());
            result = backupTable(m_db, table, destination, m_pDriver, index, QString(), QString())
                && !m_qslIncompleteTables.contains(table);
        }
        emit recordCount(index * 10 + 10);
        if (m_bProcess)
            QCoreApplication::processEvents();
        if (m_bCancelled) {
            qDebug() << "CSessionBase::copyDatabase(): process cancelled";
            return false;
        }
        if (!result) {
            setLastError(QStringLiteral("table %1 not copied: %2").arg(table, lastError()), QStringLiteral("copyDatabase"));
            break;
        }
        ++index;
    }
    emit progressStatus(QString());
    qDebug() << "CSessionBase::copyDatabase(): end";
    return result;
}

bool CSessionBase::copyDatabase(QSqlDatabase destDB)
{
    return copyDatabase(destDB, QStringList());
}

bool CSessionBase::copyDatabase(QSqlDatabase destDB, const QStringList &qslExcludeTables)
{
    // The target is named by its connection name only: its URL carries the password.
    qDebug().noquote() << "CSessionBase::copyDatabase(): begin, into " + destDB.connectionName();
    if (!m_pDriver) {
        qWarning().noquote() << "CSessionBase::copyDatabase(): no driver for " + databaseType();
        return false;
    }
    const BackupLockHold lock(this, m_db, QStringLiteral("copyDatabase"));
    if (!lock.held())
        return false;
    m_bCancelled = false;
    const RowLaneRun lanes(this);
    const QStringList tables = sessionTables(m_db);
    BatchedCopySink sink(destDB, m_db);
    QStringList failed;
    int index = 0;
    for (const QString &table : tables) {
        qDebug().noquote() << "CSessionBase::copyDatabase(): next table " + table;
        if (qslExcludeTables.contains(table, Qt::CaseInsensitive))
            continue;
        // A table that fails is passed over; the others are still copied.
        m_qslIncompleteTables.clear();
        bool read = false;
        {
            ReadingTransaction reading(m_db, inTransaction());
            read = backupTable(table, &sink, m_pDriver, index, QString());
        }
        const bool stored = sink.flush();
        if (!read || !stored || m_qslIncompleteTables.contains(table)) {
            failed << table;
            if (!stored)
                setLastError(sink.firstRefusal(), QStringLiteral("copyDatabase"));
        }
        emit recordCount(index * 10 + 10);
        if (m_bProcess)
            QCoreApplication::processEvents();
        if (m_bCancelled) {
            qDebug() << "CSessionBase::copyDatabase(): process cancelled";
            return false;
        }
        ++index;
    }
    emit progressStatus(QString());
    if (!failed.isEmpty()) {
        setLastError(QStringLiteral("tables not copied: ") + failed.join(QStringLiteral(", ")), QStringLiteral("copyDatabase"));
        return false;
    }
    qDebug() << "CSessionBase::copyDatabase(): end";
    return true;
}

namespace {

// A driver of the connection's kind, owned by the caller; null when the layer knows no such kind.
DatabaseDriver *driverFor(QSqlDatabase db)
{
    const DatabaseDetail *detail = DatabaseDetail::findDatabaseByName(db.driverName());
    return detail ? DatabaseDriverFactory::createDriver(detail->internal()) : nullptr;
}

} // namespace

bool CSessionBase::copyOneTable(QSqlDatabase sourceDB, const QString &qsTableName, SessionSource *sink,
                                const QString &qsWhere, const char *function)
{
    std::unique_ptr<DatabaseDriver> driver(driverFor(sourceDB));
    if (!driver) {
        qWarning().noquote() << QStringLiteral("CSessionBase::%1(): no driver for ").arg(QLatin1String(function)) + sourceDB.driverName();
        return false;
    }
    m_bCancelled = false;
    m_qslIncompleteTables.clear();
    const bool read = backupTable(sourceDB, qsTableName, sink, driver.get(), 0, QString(), qsWhere);
    if (!sink->flush()) {
        setLastError(sink->lastError(), QString::fromLatin1(function));
        return false;
    }
    return read && !m_qslIncompleteTables.contains(qsTableName);
}

bool CSessionBase::copyTable(QSqlDatabase sourceDB, QSqlDatabase destDB, const QString &qsTableName,
                             const QMap<QString, QVariant> &p_mapDefaultValues, const QString &qsWhere)
{
    BatchedCopySink sink(destDB, sourceDB);
    sink.setDefaultValues(p_mapDefaultValues);
    return copyOneTable(sourceDB, qsTableName, &sink, qsWhere, "copyTable");
}

bool CSessionBase::copyTableWithUpdate(QSqlDatabase sourceDB, QSqlDatabase destDB, const QString &qsTableName,
                                       const QStringList &qslIdFields, const QString &qsWhere)
{
    DatabaseUpdateSessionSource sink(destDB);
    sink.setIdFields(qslIdFields);
    return copyOneTable(sourceDB, qsTableName, &sink, qsWhere, "copyTableWithUpdate");
}
