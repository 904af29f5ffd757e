/*
 * Exercises DataStreamSessionSource as both writer and reader of a backup file, along with
 * BackupFileReader and RestoreReadAhead, which decode the rows. The source takes the header, the
 * table list and the name that opens a table's section. A BackupFileReader built over its stream()
 * then continues from that byte with definition, record count, columns and rows. Both share one
 * read position, so the calls have to follow the order of the bytes. Tests write into temporary
 * directories or read committed fixtures, and damage is done to copies, so the fixtures stay as
 * they are.
 */
#include "backupfilereader.h"
#include "datastreamsessionsource.h"
#include "filesizelimit.h"
#include "restorereadahead.h"
#include "testsupport.h"

#include <QDataStream>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// The binary backup file: what the writer puts there reads back by the format's rules, the
// committed files of older versions read as those versions say, and neither a full disk nor a
// short or corrupt file passes for good.
class tst_BackupFile : public QObject
{
    Q_OBJECT
private slots:
    void roundTrip();
    // Qt Test runs a slot ending in _data before the test of the same name, which then runs once
    // per row added there.
    void versions_data();
    void versions();
    void incrementalHasNoPositions();
    void missingSectionSpoilsIndex();
    void emptyStoredName();
    void writeFailure_data();
    void writeFailure();
    void corruptFile_data();
    void corruptFile();
    void noStream();
    void readAhead_data();
    void readAhead();
};

namespace {

// Stored as UTF-16, these 26 characters take 52 bytes after a 4-byte length. The patch offsets in
// corruptFile_data() count on that.
const QString kFull = QStringLiteral("QUV_client_database_backup");

// The version is part of the file name: 133020 gives backup-133020.bak.
QString fixture(int version)
{
    return QuvTest::sourceDir() + QStringLiteral("/tests/session/data/backup-%1.bak").arg(version);
}

// Declares two of the ten columns in mixedColumns(). The definition and the column list are
// separate records in the file, and the round trip passes without the two agreeing.
DatabaseTable mixedTable()
{
    DatabaseTable t(QStringLiteral("quv_mixed"));
    t.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true, false, false));
    t.addDatabaseField(DatabaseField(QStringLiteral("data"), QVariant::ByteArray));
    return t;
}

// The order matches the values in each row of mixedRows(). A new type needs a name here and a
// value in all three rows, because the size of this list is the row length the reader is given.
QStringList mixedColumns()
{
    return {QStringLiteral("id"), QStringLiteral("i"), QStringLiteral("u"), QStringLiteral("l"), QStringLiteral("d"),
            QStringLiteral("b"), QStringLiteral("dt"), QStringLiteral("day"), QStringLiteral("tm"), QStringLiteral("data")};
}

// Every type the layer stores, NULLs of several types, empty and large byte arrays.
QList<QVariantList> mixedRows()
{
    // Values are picked to show a lossy path: 4000000000 does not fit a signed 32-bit integer, and
    // -9007199254740993 is one step past 2^53 and would be rounded if it went through a double.
    // The second row pairs typed NULLs with an empty but non-null byte array, the third zeros with
    // null strings and dates and an invalid QVariant, so that empty, zero and null cannot be
    // mistaken for each other.
    const QByteArray large(1024 * 1024, 'q');
    return {
        {QStringLiteral("1"), 7, 4000000000u, qlonglong(-9007199254740993LL), 0.1, true,
         QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5, 6)), QDate(1999, 12, 31), QTime(23, 59, 58, 7), large},
        {QStringLiteral("2"), QVariant(QVariant::Int), QVariant(QVariant::UInt), QVariant(QVariant::LongLong),
         QVariant(QVariant::Double), QVariant(QVariant::Bool), QVariant(QVariant::DateTime), QVariant(QVariant::Date),
         QVariant(QVariant::Time), QByteArray("")},
        {QString(), 0, 0u, qlonglong(0), -1e300, false, QDateTime(), QDate(), QTime(), QVariant()},
    };
}

// Writes a full backup of one table the way the engine drives a file.
bool writeFullBackup(const QString &path, const QStringList &tables, const QStringList &written, int version = 133042)
{
    // Tables named in tables but not in written are listed without a section. Returns false as
    // soon as opening, the columns or a row fails, and otherwise gives the result of close(),
    // where buffered data may still fail to be written.
    DataStreamSessionSource out(path);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.writeBackupType(kFull);
    out.writeDatabaseVersion(version);
    out.writeTables(tables);
    // The positions come before the sections they point to, so zeros are written first and their
    // offsets remembered. The last loop overwrites them once the sections exist.
    QList<qint64> placeholders;
    for (int i = 0; i < tables.size(); ++i) {
        placeholders << out.position();
        out.writeTablePosition(0);
    }
    for (const QString &name : written) {
        // Has to come before setTableName(): the saved position must be that of the stored name,
        // since startReadTable() reads the name from where it seeks to.
        out.savePosition(name);
        out.setTableName(name);
        out.setDatabaseTable(mixedTable());
        out.setRecordsCount(mixedRows().size());
        if (!out.setColumns(mixedColumns()))
            return false;
        for (const QVariantList &row : mixedRows()) {
            if (!out.addEntry(row))
                return false;
        }
    }
    // The placeholders run parallel to tables, not to written, hence the index over the full list.
    // A table without a section keeps its 0.
    for (int i = 0; i < tables.size(); ++i) {
        if (written.contains(tables.at(i)))
            out.writeTablePosition(placeholders.at(i), out.getSavedPosition(tables.at(i)));
    }
    return out.close();
}

} // namespace

void tst_BackupFile::roundTrip()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("db.bak"));
    const QStringList tables{QStringLiteral("quv_first"), QStringLiteral("quv_mixed")};
    QVERIFY(writeFullBackup(path, tables, tables));

    DataStreamSessionSource in(path);
    QVERIFY(in.open(QIODevice::ReadOnly));
    QCOMPARE(in.readBackupType(), kFull);
    QCOMPARE(in.readDatabaseVersion(), 133042);
    // Starts false so that the check below proves readTables() set it.
    bool hasIndex = false;
    QCOMPARE(in.readTables(DataStreamSessionSource::FullBackup, 133042, hasIndex), tables);
    QVERIFY(hasIndex);
    // Straight to the second table's section.
    in.startReadTable(QStringLiteral("quv_mixed"));
    QCOMPARE(in.tableName(), QStringLiteral("quv_mixed"));
    // Works on the source's own stream, which now stands just after the table name. From here the
    // reads must repeat the writer's order: definition, count, columns, rows.
    BackupFileReader reader(in.stream());
    DatabaseTable definition;
    qint32 count = 0;
    QStringList columns;
    QVERIFY(reader.readDefinition(&definition));
    QCOMPARE(definition, mixedTable());
    QVERIFY(reader.readInt32(&count, "records count"));
    QCOMPARE(count, 3);
    QVERIFY(reader.readTextList(&columns, "columns"));
    QCOMPARE(columns, mixedColumns());
    const QList<QVariantList> expected = mixedRows();
    for (const QVariantList &want : expected) {
        QVariantList row;
        QVERIFY2(reader.readRow(&row, columns.size()), qPrintable(reader.lastError()));
        QCOMPARE(row.size(), want.size());
        for (int i = 0; i < want.size(); ++i) {
            // Comparing two QVariants can convert between types, so an int read back as text could
            // still compare equal. Type and null state are therefore checked on their own before
            // the value.
            QCOMPARE(row.at(i).userType(), want.at(i).userType());
            QCOMPARE(row.at(i).isNull(), want.at(i).isNull());
            QCOMPARE(row.at(i), want.at(i));
        }
    }
    // The last table's rows end the file, so any byte left over means that writer and reader
    // disagree on the layout.
    QVERIFY(in.stream()->atEnd());
}

void tst_BackupFile::versions_data()
{
    // The versions form two pairs around the format changes: 131843 and 131844 for definitions,
    // 133019 and 133020 for positions.
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("positions");
    QTest::addColumn<bool>("definitions");
    QTest::newRow("131843") << 131843 << false << false;
    QTest::newRow("131844") << 131844 << false << true;
    QTest::newRow("133019") << 133019 << false << true;
    QTest::newRow("133020") << 133020 << true << true;
}

// The committed files: positions only above 133019, definitions from 131844; a zero position of
// the paging table leaves the index usable.
void tst_BackupFile::versions()
{
    QFETCH(int, version);
    QFETCH(bool, positions);
    QFETCH(bool, definitions);
    DataStreamSessionSource in(fixture(version));
    QVERIFY(in.open(QIODevice::ReadOnly));
    QCOMPARE(in.readBackupType(), kFull);
    QCOMPARE(in.readDatabaseVersion(), version);
    bool hasIndex = true;
    const QStringList tables = in.readTables(DataStreamSessionSource::FullBackup, version, hasIndex);
    QCOMPARE(tables, (QStringList{QStringLiteral("quv_a"), QStringLiteral("quv_temp"), QStringLiteral("quv_b")}));
    QCOMPARE(in.tablePositions().isEmpty(), !positions);
    // Without positions the caller's value stays.
    QVERIFY(hasIndex);

    if (positions) {
        // The paging table has no section of its own, so its zero does not clear hasIndex, unlike
        // the ordinary table in missingSectionSpoilsIndex().
        QCOMPARE(in.tablePositions().value(QStringLiteral("quv_temp")), qint64(0));
        in.startReadTable(QStringLiteral("quv_b"));
    } else {
        // Without positions startReadTable() cannot jump. It takes the next name in the stream, so
        // all of quv_a, down to its last row, has to be read before quv_b can be reached.
        in.startReadTable(QStringLiteral("quv_a"));
        QCOMPARE(in.tableName(), QStringLiteral("quv_a"));
        BackupFileReader skip(in.stream());
        DatabaseTable t;
        qint32 count = 0;
        QStringList columns;
        QVariantList row;
        // Files before 131844 have the record count right after the table name. Reading a
        // definition there would consume the count and the columns as something else.
        if (definitions)
            QVERIFY(skip.readDefinition(&t));
        QVERIFY(skip.readInt32(&count, "records count"));
        QVERIFY(skip.readTextList(&columns, "columns"));
        for (int i = 0; i < count; ++i)
            QVERIFY2(skip.readRow(&row, columns.size()), qPrintable(skip.lastError()));
        // After the loop row still holds the last row read, so this checks the end of the section.
        QCOMPARE(row, (QVariantList{QStringLiteral("2"), QString(), 7}));
        in.startReadTable(QStringLiteral("quv_b"));
    }
    QCOMPARE(in.tableName(), QStringLiteral("quv_b"));
    BackupFileReader reader(in.stream());
    DatabaseTable definition;
    if (definitions) {
        QVERIFY(reader.readDefinition(&definition));
        QCOMPARE(definition.tableName(), QStringLiteral("quv_b"));
        QCOMPARE(definition.find(QStringLiteral("data")).fieldType(), int(QVariant::ByteArray));
    }
    qint32 count = 0;
    QStringList columns;
    QVariantList row;
    QVERIFY(reader.readInt32(&count, "records count"));
    QCOMPARE(count, 1);
    QVERIFY(reader.readTextList(&columns, "columns"));
    QVERIFY(reader.readRow(&row, columns.size()));
    // The explicit length of 3 is needed because the first byte is zero, where the constructor
    // would otherwise end the array.
    QCOMPARE(row, (QVariantList{QStringLiteral("x"), QByteArray("\x00\x01\xff", 3)}));
    QVERIFY(in.stream()->atEnd());
}

// A bundle carries no position block, whatever its version; hasIndex stays as the caller set it.
void tst_BackupFile::incrementalHasNoPositions()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("b.dib"));
    {
        // The version is high enough for positions in a full backup, so their absence here comes
        // from the backup type alone. The inner block ends the writer before the file is read.
        DataStreamSessionSource out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.writeBackupType(QStringLiteral("QUV_client_database_backup_incremental"));
        out.writeDatabaseVersion(133042);
        out.writeTables({QStringLiteral("quv_documents_objects")});
        out.setTableName(QStringLiteral("quv_documents_objects"));
        QVERIFY(out.close());
    }
    DataStreamSessionSource in(path);
    QVERIFY(in.open(QIODevice::ReadOnly));
    in.readBackupType();
    QCOMPARE(in.readDatabaseVersion(), 133042);
    bool hasIndex = true;
    QCOMPARE(in.readTables(DataStreamSessionSource::IncrementalBackup, 133042, hasIndex).size(), 1);
    QVERIFY(hasIndex);
    QVERIFY(in.tablePositions().isEmpty());
    // With no positions there is nothing to look the asked name up in, and the name stored in the
    // file wins.
    in.startReadTable(QStringLiteral("other"));
    QCOMPARE(in.tableName(), QStringLiteral("quv_documents_objects"));
}

// A listed table that got no section keeps position 0, and then the positions cannot be
// trusted for seeking.
void tst_BackupFile::missingSectionSpoilsIndex()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("db.bak"));
    QVERIFY(writeFullBackup(path, {QStringLiteral("quv_mixed"), QStringLiteral("quv_skipped")}, {QStringLiteral("quv_mixed")}));
    DataStreamSessionSource in(path);
    QVERIFY(in.open(QIODevice::ReadOnly));
    in.readBackupType();
    in.readDatabaseVersion();
    // Starts true, the opposite of roundTrip(), so that the check proves the zero position cleared
    // it.
    bool hasIndex = true;
    in.readTables(DataStreamSessionSource::FullBackup, 133042, hasIndex);
    QVERIFY(!hasIndex);
    QCOMPARE(in.tablePositions().value(QStringLiteral("quv_skipped")), qint64(0));
    QVERIFY(in.tablePositions().value(QStringLiteral("quv_mixed")) > 0);
}

void tst_BackupFile::emptyStoredName()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("b.bak"));
    {
        DataStreamSessionSource out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        // The file holds nothing but this empty name. On reading, startReadTable() falls back to
        // the name it was asked for and reports no error.
        out.setTableName(QString());
        QVERIFY(out.close());
    }
    DataStreamSessionSource in(path);
    QVERIFY(in.open(QIODevice::ReadOnly));
    in.startReadTable(QStringLiteral("quv_asked"));
    QCOMPARE(in.tableName(), QStringLiteral("quv_asked"));
    QVERIFY(in.lastError().isEmpty());
}

void tst_BackupFile::writeFailure_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("rowBytes");
    QTest::addColumn<bool>("rowFails");
    // Rows larger than the file buffer go out at once; small ones wait in the buffer until the
    // close, whose write is then the one that fails.
    QTest::newRow("during the rows") << 64 * 1024 << 20 * 1024 << true;
    // Forty rows of 100 bytes are at least 4000 bytes, twice the limit, yet little enough to stay
    // buffered until close().
    QTest::newRow("only at close") << 2000 << 100 << false;
}

// A full disk gives a false result and "write failed: " with the device's text, never a short
// file that looks complete.
void tst_BackupFile::writeFailure()
{
    QFETCH(int, limit);
    QFETCH(int, rowBytes);
    QFETCH(bool, rowFails);
    QTemporaryDir dir;
    DataStreamSessionSource out(dir.filePath(QStringLiteral("db.bak")));
    QVERIFY(out.open(QIODevice::WriteOnly));
    bool rowsOk = true;
    {
        // The limit lives as long as this block. close() has to be called inside it, or the
        // buffered rows would reach the disk without meeting the limit.
        QuvTest::FileSizeLimit full(limit);
        out.writeBackupType(kFull);
        out.writeDatabaseVersion(133042);
        out.writeTables({QStringLiteral("quv_t")});
        out.setTableName(QStringLiteral("quv_t"));
        out.setRecordsCount(40);
        QVERIFY(out.setColumns({QStringLiteral("data")}));
        for (int i = 0; i < 40 && rowsOk; ++i)
            rowsOk = out.addEntry({QByteArray(rowBytes, 'x')});
        QCOMPARE(!rowsOk, rowFails);
        // Must be false in both cases: a row that failed earlier is not forgotten by a close that
        // has little left to write.
        QVERIFY(!out.close());
    }
    QVERIFY2(out.lastError().startsWith(QStringLiteral("write failed: ")), qPrintable(out.lastError()));
    QVERIFY(out.lastError().size() > QStringLiteral("write failed: ").size());
    // Once writing has failed, further rows are refused.
    QVERIFY(!out.addEntry({QByteArray("late")}));
}

void tst_BackupFile::corruptFile_data()
{
    QTest::addColumn<int>("cut");      // bytes kept from the end of the good file; -1 keeps all
    QTest::addColumn<int>("patchAt");  // offset of a 32-bit value to overwrite; -1 none
    QTest::addColumn<quint32>("patch");
    QTest::addColumn<QString>("item");
    // Offsets within the 133020 fixture: header 4+52+4, table list count at 60.
    QTest::newRow("ends in the table list") << 70 << -1 << 0u << "table list";
    // The three names end at 112, so byte 120 lies in the position block behind them.
    QTest::newRow("ends in the positions") << 120 << -1 << 0u << "table positions";
    QTest::newRow("table count beyond the file") << -1 << 60 << 0x10000000u << "table list";
    QTest::newRow("ends in a row") << 560 << -1 << 0u << "row";
    // The first row of quv_a begins at 339: its value count, then the first value's type id.
    QTest::newRow("row of another length") << -1 << 339 << 2u << "row";
    QTest::newRow("row count beyond the file") << -1 << 339 << 0x7fffffffu << "row";
    QTest::newRow("value of a list type") << -1 << 343 << quint32(QMetaType::QVariantList) << "row";
}

// Reads the whole 133020 fixture as the restore walks it, after damaging it.
void tst_BackupFile::corruptFile()
{
    QFETCH(int, cut);
    QFETCH(int, patchAt);
    QFETCH(quint32, patch);
    QFETCH(QString, item);
    QFile good(fixture(133020));
    QVERIFY(good.open(QIODevice::ReadOnly));
    QByteArray bytes = good.readAll();
    if (cut >= 0)
        bytes.truncate(cut);
    // QDataStream stores integers big-endian by default, so the patch is written that way whatever
    // the host's byte order.
    if (patchAt >= 0)
        qToBigEndian(patch, bytes.data() + patchAt);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bad.bak"));
    QFile bad(path);
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write(bytes);
    bad.close();

    DataStreamSessionSource in(path);
    QVERIFY(in.open(QIODevice::ReadOnly));
    in.readBackupType();
    in.readDatabaseVersion();
    bool hasIndex = false;
    const QStringList tables = in.readTables(DataStreamSessionSource::FullBackup, 133020, hasIndex);
    // Header and table list errors are kept by the source, those of definitions and rows by the
    // reader. The sections are walked only if the first part gave no error, and then the reader's
    // text is the one to check.
    QString error = in.lastError();
    if (error.isEmpty()) {
        BackupFileReader reader(in.stream());
        for (const QString &table : tables) {
            // The paging table is listed with position 0 and has no section to read.
            if (table == QLatin1String("quv_temp"))
                continue;
            in.startReadTable(table);
            DatabaseTable t;
            qint32 count = 0;
            QStringList columns;
            QVariantList row;
            bool ok = reader.readDefinition(&t) && reader.readInt32(&count, "records count")
                && reader.readTextList(&columns, "columns");
            // Stops at the first failure, so the error text names the item that broke.
            for (int i = 0; ok && i < count; ++i)
                ok = reader.readRow(&row, columns.size());
            if (!ok)
                break;
        }
        error = reader.lastError();
    }
    QVERIFY2(error.contains(QStringLiteral("short or corrupt at the ") + item), qPrintable(error));
}

void tst_BackupFile::noStream()
{
    // Built without a path, so there is no stream: writing calls return false and set the error,
    // reading calls return an empty string or 0.
    DataStreamSessionSource source;
    QVERIFY(!source.setColumns({QStringLiteral("id")}));
    QVERIFY(!source.addEntry({1}));
    QCOMPARE(source.lastError(), QStringLiteral("No data source set!"));
    QCOMPARE(source.readBackupType(), QString());
    QCOMPARE(source.readDatabaseVersion(), 0);
}

void tst_BackupFile::readAhead_data()
{
    QTest::addColumn<int>("cutAt");
    QTest::addColumn<int>("taken");
    // 250 rows: three pieces; rows of 1 MB end pieces by their size too.
    QTest::newRow("whole section") << -1 << 250;
    QTest::newRow("cut in the third piece") << 230 << 230;
    QTest::newRow("cut in the first row") << 0 << 0;
    // Stops at 120 of 250 rows, so the object is destroyed with rows still to come.
    QTest::newRow("left early") << -1 << 120;
}

// The rows read ahead are those of a plain reading, in order, each with the position a plain
// reading stands at after it; a short section fails at the same row with the same text, and a
// reader left before the end does not hang.
void tst_BackupFile::readAhead()
{
    QFETCH(int, cutAt);
    QFETCH(int, taken);
    const int count = 250;
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_15);
        for (int i = 0; i < count; ++i)
            out << QVariantList{QStringLiteral("r%1").arg(i), i, QByteArray(i % 50 == 0 ? 1024 * 1024 : 10, char(i))};
    }
    // The plain reading of the undamaged bytes is the reference for rows and positions.
    QList<QVariantList> plainRows;
    QList<qint64> plainPositions;
    QString plainError;
    {
        QDataStream in(bytes);
        in.setVersion(QDataStream::Qt_5_15);
        BackupFileReader reader(&in);
        QVariantList row;
        for (int i = 0; i < count && reader.readRow(&row, 3); ++i) {
            plainRows << row;
            plainPositions << in.device()->pos();
        }
        plainError = reader.lastError();
    }
    QCOMPARE(plainRows.size(), count);
    if (cutAt >= 0) {
        // Keeps cutAt whole rows plus 5 bytes of the next: its 4-byte value count and one byte of
        // the first type id. With 230, rows 0 to 229 survive and row 230 breaks off. Zero is
        // handled apart because there is no row before it to take a position from.
        const qint64 end = cutAt == 0 ? 5 : plainPositions.at(cutAt - 1) + 5;
        bytes.truncate(int(end));
        QDataStream in(bytes);
        in.setVersion(QDataStream::Qt_5_15);
        BackupFileReader reader(&in);
        QVariantList row;
        // Runs one read past the cutAt good rows, because that failing read sets the error text to
        // compare with.
        for (int i = 0; i <= cutAt; ++i)
            reader.readRow(&row, 3);
        plainError = reader.lastError();
        QVERIFY(!plainError.isEmpty());
    }
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_5_15);
    // Is told 250 rows even when the bytes were cut, so it has to find the shortage itself.
    // Declared after the stream it reads, it is destroyed before it.
    RestoreReadAhead ahead(&in, count, 3);
    QVariantList row;
    qint64 position = 0;
    for (int i = 0; i < taken; ++i) {
        QVERIFY2(ahead.next(&row, &position), qPrintable(ahead.error()));
        QCOMPARE(row, plainRows.at(i));
        QCOMPARE(position, plainPositions.at(i));
    }
    if (cutAt >= 0) {
        // The rows before the cut were all delivered above; the failure shows up at the broken row
        // and not earlier, even though reading runs ahead.
        QVERIFY(!ahead.next(&row, &position));
        QCOMPARE(ahead.error(), plainError);
    }
}

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_BackupFile)
#include "tst_backupfile.moc"
