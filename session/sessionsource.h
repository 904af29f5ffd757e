#ifndef QUV_SESSIONSOURCE_H
#define QUV_SESSIONSOURCE_H

#include "databasetable.h"

#include <QHash>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

class SessionSourcePrivate;

// A stream of table rows: the one interface through which every backup, restore and copy of the
// database session moves tables. A header (backup type, database version, table list, table
// positions), then per table its name, definition, records count, columns and rows. What the
// calls mean is the concrete source's business: a file, a database, or only counting.
//
// Failures are a false result and lastError(); nothing throws.
class SessionSource
{
    Q_DECLARE_PRIVATE(SessionSource)
public:
    // What classType() answers; the engine tells the sources apart by these numbers.
    enum ClassType {
        FileSource = 10001,
        DataStreamSource = 1001,
        DatabaseSource = 1002,
        DatabaseUpdateSource = 1003,
        DatabaseProcessSource = 1004,
        StatisticsSource = 1005,
        XmlSource = 1006,
        ZipSource = 1007
    };
    // Bits of the backup flags.
    enum BackupFlag {
        FullBackup = 1,
        IncrementalBackup = 2
    };

    SessionSource();
    virtual ~SessionSource();
    SessionSource(const SessionSource &) = delete;
    SessionSource &operator=(const SessionSource &) = delete;

    virtual int classType() const = 0;
    virtual qint64 position() const;

    virtual QString readBackupType();
    virtual int readDatabaseVersion();
    virtual QStringList readTables(int flags, int version, bool &hasIndex);
    virtual void startReadTable(const QString &name);
    virtual DatabaseTable readDatabaseTable();
    virtual int readRecordsCount();
    virtual QStringList readColumns();
    virtual QVariantList readNextLine();

    virtual void writeBackupType(const QString &type);
    virtual void writeDatabaseVersion(int version);
    virtual void writeTables(const QStringList &tables);
    virtual void writeTablePosition(qint64 position);
    virtual void writeTablePosition(qint64 position, qint64 value);

    virtual void setTableName(const QString &name);
    virtual void setDatabaseTable(const DatabaseTable &table);
    virtual void setRecordsCount(int count);
    virtual bool setColumns(const QStringList &columns);
    virtual void setVersion(int version);
    virtual bool addEntry(const QVariantList &row);
    virtual void setAllowedEntries(const QHash<QString, bool> &entries);
    virtual void setAllowedTables(const QStringList &tables);
    virtual bool flush();
    virtual void setDefaultValues(const QMap<QString, QVariant> &values);

    int recordsCount() const;
    QString lastError() const;
    int version() const;
    QStringList columns() const;

    // The current position under the table's name (replacing an earlier one); 0 for a source
    // that is not a file.
    void savePosition(const QString &tableName);
    qint64 getSavedPosition(const QString &tableName) const;

protected:
    explicit SessionSource(SessionSourcePrivate &dd);
    std::unique_ptr<SessionSourcePrivate> d_ptr;
};

Q_DECLARE_METATYPE(SessionSource *)

#endif
