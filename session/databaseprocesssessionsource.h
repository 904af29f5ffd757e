#ifndef QUV_DATABASEPROCESSSESSIONSOURCE_H
#define QUV_DATABASEPROCESSSESSIONSOURCE_H

#include "sessionsource.h"

class DatabaseProcessSessionSourcePrivate;

// A sink that hands the rows to the helper program quvdbpump, which inserts them in a process of
// its own: the helper is started on the first table, told the database, each table's columns
// and the rows in batches over loopback HTTP, and restarted after a number of rows. The database
// URL and a per-run token go to the helper on its standard input; every request carries the
// token. QUV_COMMIT_COUNT rows go in one batch (100 unless a positive number), the helper is
// restarted after more than QUV_RESET__COUNT rows (3000 unless a positive number).
class DatabaseProcessSessionSource : public SessionSource
{
    Q_DECLARE_PRIVATE(DatabaseProcessSessionSource)
public:
    explicit DatabaseProcessSessionSource(const QString &connectionUrl);
    ~DatabaseProcessSessionSource() override;

    int classType() const override;

    // The helper: quvdbpump in the application's folder, by absolute path (no search of PATH).
    static QString programPath();
    bool processFileExists() const;
    // The rows the helpers said they refused since the last call: a failed call may stand for
    // many rows, of this load and of loads stored meanwhile.
    int takeRefusedRows();
    void setLogFile(const QString &path);
    // Each start of the helper logs into this file's name with "_part<n>" added.
    void setBaseLogFile(const QString &path);

    void setTableName(const QString &name) override;
    void setDatabaseTable(const DatabaseTable &table) override;
    bool setColumns(const QStringList &columns) override;
    bool addEntry(const QVariantList &row) override;
    bool flush() override;
    void setAllowedEntries(const QHash<QString, bool> &entries) override;
    void setAllowedTables(const QStringList &tables) override;

protected:
    explicit DatabaseProcessSessionSource(DatabaseProcessSessionSourcePrivate &dd);
};

#endif
