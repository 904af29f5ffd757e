// The backup sources against the plain Qt code that does the same work, in turns:
// - rows of mixed types (every tenth with a 10 KB binary value) written into a binary backup file
//   through DataStreamSessionSource and read back through the checked reader, against a plain
//   QDataStream loop writing and reading the same rows into a file of the same layout;
// - rows inserted through DatabaseSessionSource against a plain prepared QSqlQuery binding the
//   same values, one transaction each, on SQLite and PostgreSQL.
// usage: bench_sessionsource [FILE_ROWS [DB_ROWS [ROUNDS]]]   (defaults 1,000,000, 100,000, 3;
// PostgreSQL from QUV_TEST_PG_URL, left out when unset). Files go to QUV_BENCH_DIR or the current
// folder's temporary place.

#include "benchcompare.h"

#include "backupfilereader.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databasesessionsource.h"
#include "datastreamsessionsource.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdio>

namespace {

// Times the backup classes against plain Qt code in two parts, a binary backup file and inserts
// into a database. For the file, both writers cycle through one pool of rows and each reader then
// reads the file of its own writer, so the write rounds have to come first. For the database,
// timedInserts gives both sides a fresh table and one transaction, and only the code that inserts
// differs. The timed functions return milliseconds, or -1 on failure. The order of these columns
// is shared by the row builders, the table definition and the plain insert statement.
const QStringList kColumns{QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("amount"),
                           QStringLiteral("price"), QStringLiteral("created"), QStringLiteral("active"),
                           QStringLiteral("data")};

// A pool of distinct rows that the sides cycle through: every side gets the same values, and the
// memory stays small (the binary value is shared).
QVector<QVariantList> rowPool(int size)
{
    // QByteArray shares its data between copies, so a pool of 10,000 rows holds this 10 KB block
    // once although 1,000 of its rows refer to it.
    const QByteArray blob(10 * 1024, 'b');
    const QDateTime base(QDate(2024, 1, 1), QTime(0, 0));
    QVector<QVariantList> pool;
    pool.reserve(size);
    for (int i = 0; i < size; ++i) {
        // Values stand in the order of kColumns. Row 10 is "row-10", "name 10", 10, 2.5, ten
        // seconds past midnight, true and the blob; row 11 ends in a null value of type ByteArray.
        pool << QVariantList{QStringLiteral("row-%1").arg(i), QStringLiteral("name %1").arg(i % 1000), i,
                             i * 0.25, base.addSecs(i), i % 2 == 0,
                             i % 10 == 0 ? QVariant(blob) : QVariant(QVariant::ByteArray)};
    }
    return pool;
}

double msSince(const QElapsedTimer &t)
{
    return t.nsecsElapsed() / 1e6;
}

// --- binary file ---

double writeOurs(const QString &path, const QVector<QVariantList> &pool, int rows)
{
    // The clock starts before the file is opened and is read after it is closed, so opening and
    // flushing count; writePlain measures the same span.
    QElapsedTimer t;
    t.start();
    DataStreamSessionSource out(path);
    if (!out.open(QIODevice::WriteOnly))
        return -1;
    // These calls have to keep this order, because the file has no other structure than the
    // sequence of its fields: type, version, table list, position, table name, row count, columns,
    // then the rows. writePlain writes the same sequence by hand.
    out.writeBackupType(QStringLiteral("QUV_client_database_backup"));
    out.writeDatabaseVersion(133042);
    out.writeTables({QStringLiteral("bench_rows")});
    out.writeTablePosition(0);
    out.setTableName(QStringLiteral("bench_rows"));
    out.setRecordsCount(rows);
    if (!out.setColumns(kColumns))
        return -1;
    for (int i = 0; i < rows; ++i) {
        // Row 10,000 takes pool entry 0 again, so the number of rows written does not depend on
        // the size of the pool.
        if (!out.addEntry(pool.at(i % pool.size())))
            return -1;
    }
    // close() runs before the time is taken, and its failure fails the round.
    return out.close() ? msSince(t) : -1;
}

double writePlain(const QString &path, const QVector<QVariantList> &pool, int rows)
{
    QElapsedTimer t;
    t.start();
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return -1;
    QDataStream s(&file);
    // The casts fix the width of the numbers in the file: 4 bytes for version and row count, 8 for
    // the position. A plain int literal for the position would shift what follows it.
    s << QStringLiteral("QUV_client_database_backup") << qint32(133042) << QStringList{QStringLiteral("bench_rows")}
      << qint64(0) << QStringLiteral("bench_rows") << qint32(rows) << kColumns;
    for (int i = 0; i < rows; ++i)
        s << pool.at(i % pool.size());
    file.close();
    // A QDataStream keeps its first error status, so one check at the end covers the whole loop.
    return s.status() == QDataStream::Ok ? msSince(t) : -1;
}

double readOurs(const QString &path, int rows)
{
    QElapsedTimer t;
    t.start();
    DataStreamSessionSource in(path);
    if (!in.open(QIODevice::ReadOnly))
        return -1;
    // The header is consumed in the order it was written; each call leaves the stream where the
    // next one has to begin.
    in.readBackupType();
    const int version = in.readDatabaseVersion();
    bool hasIndex = false;
    in.readTables(DataStreamSessionSource::FullBackup, version, hasIndex);
    in.startReadTable(QStringLiteral("bench_rows"));
    // Works on the stream of the source, which startReadTable has left just before the row count.
    // The source therefore has to stay open for as long as the reader is used.
    BackupFileReader reader(in.stream());
    qint32 count = 0;
    QStringList columns;
    // A count that differs from what was asked for means a file from other settings or a damaged
    // one, and its time would not be comparable.
    if (!reader.readInt32(&count, "records count") || !reader.readTextList(&columns, "columns") || count != rows)
        return -1;
    QVariantList row;
    qint64 bytes = 0;
    for (int i = 0; i < count; ++i) {
        if (!reader.readRow(&row, columns.size()))
            return -1;
        // Adds the number of values per row, 7 each, not their size in bytes. The total is above 0
        // once a row has been read, so a round over 0 rows counts as failed.
        bytes += row.size();
    }
    return bytes > 0 ? msSince(t) : -1;
}

double readPlain(const QString &path, int rows)
{
    QElapsedTimer t;
    t.start();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    QDataStream s(&file);
    QString type, name;
    qint32 version = 0, count = 0;
    QStringList tables, columns;
    qint64 position = 0;
    // The variables' types have to match what writePlain streamed, field by field, since the
    // numbers carry no type mark in the file.
    s >> type >> version >> tables >> position >> name >> count >> columns;
    QVariantList row;
    qint64 bytes = 0;
    for (int i = 0; i < count; ++i) {
        s >> row;
        bytes += row.size();
    }
    return s.status() == QDataStream::Ok && count == rows && bytes > 0 ? msSince(t) : -1;
}

bool benchFile(const QString &dir, int rows, int rounds)
{
    // With the default of 1,000,000 rows the pool is used 100 times over, and the 100,000 rows
    // with a blob alone make up about 1 GB of file.
    const QVector<QVariantList> pool = rowPool(10000);
    const QString ours = dir + QStringLiteral("/ours.bak");
    const QString plain = dir + QStringLiteral("/plain.bak");
    BenchCompare write;
    const int plainWrite = write.addSide("plain QDataStream write", [&] { return writePlain(plain, pool, rows); });
    const int oursWrite = write.addSide("DataStreamSessionSource write", [&] { return writeOurs(ours, pool, rows); });
    BenchCompare read;
    const int plainRead = read.addSide("plain QDataStream read", [&] { return readPlain(plain, rows); });
    const int oursRead = read.addSide("BackupFileReader read", [&] { return readOurs(ours, rows); });
    // Reading uses the files that the last write round left, hence this order; when writing fails,
    // reading is not tried.
    if (!write.run(rounds) || !read.run(rounds))
        return false;
    std::printf("binary backup file: %d rows (7 columns, every tenth with 10 KB of bytes), %.0f MB, in %s\n", rows,
                QFile(ours).size() / 1e6, qPrintable(dir));
    write.printSides();
    write.printRatio(oursWrite, plainWrite, 1.2);
    read.printSides();
    read.printRatio(oursRead, plainRead, 1.2);
    // After a failed run the files stay until main's temporary folder is removed with its
    // contents.
    QFile::remove(ours);
    QFile::remove(plain);
    return true;
}

// --- database sink ---

DatabaseTable benchTable()
{
    DatabaseTable t(QStringLiteral("bench_rows"));
    t.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true, false, false));
    t.addDatabaseField(DatabaseField(QStringLiteral("name"), QVariant::String, 255));
    t.addDatabaseField(DatabaseField(QStringLiteral("amount"), QVariant::Int));
    t.addDatabaseField(DatabaseField(QStringLiteral("price"), QVariant::Double));
    t.addDatabaseField(DatabaseField(QStringLiteral("created"), QVariant::DateTime));
    t.addDatabaseField(DatabaseField(QStringLiteral("active"), QVariant::Bool));
    t.addDatabaseField(DatabaseField(QStringLiteral("data"), QVariant::ByteArray));
    return t;
}

// Unlike the pool for the files, these rows are all distinct, because id serves as the key of the
// table. They are built before timing. The 32 bytes hold the low byte of the row number, so row
// 256 has the same bytes as row 0.
QVector<QVariantList> smallRows(int count)
{
    const QDateTime base(QDate(2024, 1, 1), QTime(0, 0));
    QVector<QVariantList> rows;
    rows.reserve(count);
    for (int i = 0; i < count; ++i)
        rows << QVariantList{QStringLiteral("row-%1").arg(i), QStringLiteral("name %1").arg(i % 1000), i, i * 0.25,
                             base.addSecs(i), i % 2 == 0, QByteArray(32, char(i))};
    return rows;
}

// Runs one insert side under equal conditions: the table is dropped and made anew outside the
// timing, then the clock covers the transaction from its start to the commit. The insert callback
// returns false to fail the round.
template <typename Insert>
double timedInserts(QSqlDatabase &db, DatabaseDriver *driver, Insert insert)
{
    QSqlQuery drop(db);
    drop.exec(QStringLiteral("drop table if exists bench_rows"));
    if (!driver->updateTable(db, benchTable()))
        return -1;
    QElapsedTimer t;
    t.start();
    if (!db.transaction())
        return -1;
    if (!insert())
        return -1;
    return db.commit() ? msSince(t) : -1;
}

bool benchDatabase(const char *label, const QString &url, int count, int rounds)
{
    bool ok = false;
    QSqlDatabase db = Database::open(url, &ok);
    if (!ok) {
        std::fprintf(stderr, "%s: cannot open: %s\n", label, qPrintable(Database::lastError()));
        return false;
    }
    // Chosen by the Qt driver name of the open connection, so the same code serves SQLite and
    // PostgreSQL.
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(db.driverName());
    const QVector<QVariantList> rows = smallRows(count);
    // Filled by the callbacks, since a round can only return a number; it stays empty when the
    // failure was in preparing the table, the statement or the columns.
    QString failure;
    auto plain = [&] {
        return timedInserts(db, driver, [&] {
            QSqlQuery q(db);
            // Preparing is part of the timed span, as creating the sink and setting its columns is
            // on the other side.
            if (!q.prepare(QStringLiteral("insert into bench_rows (id,name,amount,price,created,active,data) values(?,?,?,?,?,?,?)")))
                return false;
            for (const QVariantList &row : rows) {
                for (int i = 0; i < row.size(); ++i)
                    q.bindValue(i, row.at(i));
                if (!q.exec()) {
                    failure = q.lastError().text();
                    return false;
                }
            }
            return true;
        });
    };
    auto ours = [&] {
        return timedInserts(db, driver, [&] {
            // Lives inside the callback, so it is destroyed before timedInserts commits.
            DatabaseSessionSource sink(db, driver);
            sink.setTableName(QStringLiteral("bench_rows"));
            if (!sink.setColumns(kColumns))
                return false;
            for (const QVariantList &row : rows) {
                if (!sink.addEntry(row)) {
                    failure = sink.lastError();
                    return false;
                }
            }
            return true;
        });
    };
    BenchCompare compare;
    const int plainSide = compare.addSide("plain prepared QSqlQuery", plain);
    const int oursSide = compare.addSide("DatabaseSessionSource", ours);
    const bool ran = compare.run(rounds);
    if (ran) {
        std::printf("%s: %d rows of 7 columns in one transaction per round\n", label, count);
        compare.printSides();
        compare.printRatio(oursSide, plainSide, 1.2);
    } else {
        std::fprintf(stderr, "%s: insert failed: %s\n", label, qPrintable(failure));
    }
    Database::close(db);
    return ran;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Only warnings and critical messages produce text, which keeps debug and info output out of
    // the figures.
    qSetMessagePattern(QStringLiteral("%{if-warning}%{message}%{endif}%{if-critical}%{message}%{endif}"));
    const int fileRows = argc > 1 ? QByteArray(argv[1]).toInt() : 1000000;
    const int dbRows = argc > 2 ? QByteArray(argv[2]).toInt() : 100000;
    const int rounds = argc > 3 ? qMax(1, QByteArray(argv[3]).toInt()) : 3;
    bool ok = true;

    const QString base = qEnvironmentVariable("QUV_BENCH_DIR");
    // The X's are replaced by a unique suffix, so parallel runs do not share a folder. The folder
    // and what is in it are deleted when dir goes out of scope.
    QTemporaryDir dir(base.isEmpty() ? QDir::tempPath() + QStringLiteral("/quvbench-XXXXXX") : base + QStringLiteral("/quvbench-XXXXXX"));
    // The call stands left of "&& ok", so a part still runs after an earlier one has failed.
    ok = benchFile(dir.path(), fileRows, rounds) && ok;

    ok = benchDatabase("sqlite", QStringLiteral("sqlite://") + dir.filePath(QStringLiteral("bench.db")), dbRows, rounds) && ok;
    const QString pg = qEnvironmentVariable("QUV_TEST_PG_URL");
    if (pg.isEmpty()) {
        std::printf("postgresql: skipped (QUV_TEST_PG_URL not set)\n");
    } else {
        bool opened = false;
        QSqlDatabase admin = Database::open(pg, &opened);
        const QString name = QStringLiteral("quvbench_%1").arg(QCoreApplication::applicationPid());
        QSqlQuery q(admin);
        if (!opened || !q.exec(QStringLiteral("create database %1").arg(name))) {
            std::fprintf(stderr, "postgresql: cannot create the bench database\n");
            ok = false;
        } else {
            QUrl u(pg);
            u.setPath(QLatin1Char('/') + name);
            ok = benchDatabase("postgresql", u.toString(), dbRows, rounds) && ok;
            // Runs whether or not the benchmark succeeded; "with (force)" ends sessions still
            // connected to the database.
            q.exec(QStringLiteral("drop database if exists %1 with (force)").arg(name));
        }
        // Releases the query's hold on the connection before that connection is closed.
        q.finish();
        Database::close(admin);
    }
    return ok ? 0 : 1;
}
