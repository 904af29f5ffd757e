#ifndef QUV_DATABASESESSIONSOURCE_H
#define QUV_DATABASESESSIONSOURCE_H

#include "sessionsource.h"

#include <QSqlDatabase>

#include <functional>
#include <vector>

class DatabaseDriver;
class DatabaseSessionSourcePrivate;
class QSqlQuery;

// Writes the rows it is given into the table of the same name: one prepared insert per table,
// every value bound, names quoted by the dialect. A name that is not a plain identifier fails
// its table before any statement runs. Each row is executed at once; the caller owns the
// transaction. A lost connection is opened again and the row retried once.
//
// A rejected row is reported by its number, the column names and each value's type and size,
// never by the values: they may be password hashes or keys.
class DatabaseSessionSource : public SessionSource
{
    Q_DECLARE_PRIVATE(DatabaseSessionSource)
public:
    explicit DatabaseSessionSource(const QString &connectionUrl);
    // The connection stays the caller's; the driver (may be null) gives the accepted date range.
    DatabaseSessionSource(QSqlDatabase db, DatabaseDriver *driver);
    ~DatabaseSessionSource() override;

    int classType() const override;

    bool open();
    bool isOpen() const;

    void setTableName(const QString &name) override;
    void setDatabaseTable(const DatabaseTable &table) override;
    bool setColumns(const QStringList &columns) override;
    bool addEntry(const QVariantList &row) override;
    // Rows of the current table in multi-row statements, filtered as addEntry filters them;
    // false at the first refused statement (rows before it may be in; lastError() says why).
    // For a caller that runs them in a transaction of its own and rolls back on false.
    bool addEntriesAtOnce(const QList<QVariantList> &rows);
    // The same through the server's bulk load where the connection offers one (PostgreSQL): one
    // statement that takes all rows or none, so that no transaction of the caller's is needed;
    // elsewhere addEntriesAtOnce. copiesAtOnce() tells which.
    bool copiesAtOnce() const;
    // The rows go to the server in pieces as they are spelled, so that it stores the first rows
    // while the last are written.
    bool copyEntries(const QList<QVariantList> &rows);
    // The line of the text bulk load for a row, as copyEntries spells it now (the binding rules
    // taken at this call): a function that may run on any thread, so that rows are spelled where
    // they are read while the sink stores the rows before them.
    using LineSpeller = std::function<void(const QVariantList &row, QByteArray *lines)>;
    LineSpeller lineSpeller() const;
    // copyEntries with the first spelledRows rows spelled ahead: as lines by a lineSpeller, or
    // with `binary` as tuples by a tupleSpeller, made for this table. Used only while
    // takesRowsAsGiven(), else the rows are spelled again as copyEntries spells them.
    bool copyEntries(const QList<QVariantList> &rows, const QByteArray &spelled, int spelledRows, bool binary = false);
    // Whole pages of rows spelled ahead for a sink that takes them (see addSpelledEntries), with
    // where each row's line ends; empty for a sink that spells its rows as it stores them.
    using PageSpeller = std::function<void(const std::vector<QVariantList> &rows, QByteArray *lines, std::vector<int> *ends)>;
    virtual PageSpeller pageSpeller();
    // The server's binary bulk load instead of its text one, for a caller that asks (the copy):
    // no value spelled as text and escaped, less for the server to parse. Taken by a table whose
    // columns all have a binary form in the target (read at setColumns) and whose rows go as
    // given; a batch with a value the binary rules do not spell goes as text, with the same
    // result or the same refusal.
    void setBinaryCopy(bool on);
    // Pages spelled as tuples of the binary bulk load, on any thread; empty when the table does
    // not take them. A page with a value the binary rules do not spell comes back with no bytes
    // and every end 0: its rows are spelled where they are stored.
    PageSpeller tupleSpeller() const;
    // Rows [from, to) of *rows, spelled by pageSpeller into size bytes at lines; taken as
    // addEntry takes each (here: by it). The rows may be moved from.
    virtual bool addSpelledEntries(std::vector<QVariantList> *rows, int from, int to, const char *lines, int size);
    // For a caller that stores the current table's rows through a bulk load of its own: whether
    // every row given goes to the table as it is (no filter, no added values, the insert
    // prepared), and the rows so stored, counted so that a row refused later is still named by
    // its number in the table.
    bool takesRowsAsGiven() const;
    void countRowsStored(int rows);
    // The rows one by one through addEntry; with bSavepoints each inside a savepoint, as an open
    // transaction needs on a server that gives it up at the first error. Returns the number of
    // refused rows; lastError() tells of the first.
    int addEntries(const QList<QVariantList> &rows, bool bSavepoints);
    void setAllowedEntries(const QHash<QString, bool> &entries) override;
    void setAllowedTables(const QStringList &tables) override;
    virtual void setUpdateTable(bool on);

protected:
    explicit DatabaseSessionSource(DatabaseSessionSourcePrivate &dd);
};

#endif
