#ifndef QUV_DATASTREAMSESSIONSOURCE_H
#define QUV_DATASTREAMSESSIONSOURCE_H

#include "filesessionsource.h"

#include <QByteArray>
#include <QDataStream>
#include <QVariant>

#include <functional>
#include <vector>

class DataStreamSessionSourcePrivate;

// The binary backup file, the engine's own format and the only one it restores: a QDataStream
// (Qt 5.15 settings, big-endian) holding the backup type, the database version, the table list,
// for full backups one int64 position per table, then per table its name, definition (from
// version 131844), records count, columns and rows. The version is negative until the writer
// has finished the file (the completion record). See docs/architecture.md.
//
// Every write is checked: once the device refuses bytes (a full disk), the source's results are
// false and its last error is "write failed: " with the device's text.
class DataStreamSessionSource : public FileSessionSource
{
    Q_DECLARE_PRIVATE(DataStreamSessionSource)
public:
    // The first version whose sections carry table definitions, and the last one whose full
    // backups carry no position block.
    static constexpr int FirstVersionWithDefinitions = 131844;
    static constexpr int LastVersionWithoutPositions = 133019;

    explicit DataStreamSessionSource(const QString &fileName);
    DataStreamSessionSource();

    int classType() const override;

    // Opens the file; the stream is made by the first successful open and kept by later ones,
    // so a file closed for the helper program to append to goes on at its end when reopened.
    bool open(QIODevice::OpenMode mode) override;
    bool close() override;

    QString readBackupType() override;
    int readDatabaseVersion() override;
    // The table list and, for a full backup (flag bit 0) of a version above 133019, the
    // positions: hasIndex then tells whether every table but "quv_temp" has one. A short or
    // corrupt header gives an empty list and the reason in lastError().
    QStringList readTables(int flags, int version, bool &hasIndex) override;
    // Seeks to the table's section when the positions are usable, then reads its name (an empty
    // stored name takes the requested one); tableName() gives it.
    void startReadTable(const QString &name) override;

    void writeBackupType(const QString &type) override;
    void writeDatabaseVersion(int version) override;
    // The format's completion record: the writer puts the version in negated while the file
    // grows, and finish() writes it in its place as the file's last write, once the caller
    // knows every table is whole. A reader takes a negative version for a backup that did not
    // finish (failed, cancelled or killed), whatever the file is called.
    void writeUnfinishedDatabaseVersion(int version);
    // Syncs what was written to the disk, then the version over its placeholder; false, with
    // the last error, when a step failed or no placeholder was written: the file then stays
    // unfinished.
    bool finish();
    static bool isUnfinishedVersion(int version) { return version < 0; }
    void writeTables(const QStringList &tables) override;
    void writeTablePosition(qint64 position) override;
    void writeTablePosition(qint64 position, qint64 value) override;

    void setTableName(const QString &name) override;
    void setDatabaseTable(const DatabaseTable &table) override;
    void setRecordsCount(int count) override;
    bool setColumns(const QStringList &columns) override;
    bool addEntry(const QVariantList &row) override;
    // The bytes addEntry writes for each of the rows, made apart from the file and on any
    // thread, with the stream's version, byte order and precision as they are now; ends gets
    // where each row's bytes end.
    using RowEncoder = std::function<void(const std::vector<QVariantList> &rows, QByteArray *bytes, std::vector<int> *ends)>;
    RowEncoder rowEncoder() const;
    // Rows so encoded, written as addEntry writes them; false as addEntry gives it.
    bool addEncodedEntries(const char *data, int size);
    // Hands the buffered bytes to the file; false when it refused them.
    bool flush() override;

    // Overwrites the records count stored at that offset and goes back to the end of the file:
    // a section whose rows fell short of the count it announced would make every later section
    // unreadable.
    bool rewriteRecordsCount(qint64 position, int count);

    // Opens the closed file again for writing at its end (after the helper program appended to
    // it), keeping the stream; false with the last error when it cannot.
    bool reopenForAppend();

    QString tableName() const;
    // The positions read by readTables, by table name.
    QMap<QString, qint64> tablePositions() const;
    // The stream on the file, for the engine's readers and writers of sections; null before
    // the first successful open.
    QDataStream *stream() const;

protected:
    explicit DataStreamSessionSource(DataStreamSessionSourcePrivate &dd);
};

#endif
