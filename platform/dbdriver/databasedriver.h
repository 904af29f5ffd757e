#ifndef QUV_DATABASEDRIVER_H
#define QUV_DATABASEDRIVER_H

#include "ccriteria.h"
#include "databasetable.h"

#include <QObject>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QStringList>
#include <QVariant>

class QSqlRecord;

// The SQL dialect of one kind of database: statement builders, numbered texts, feature bits,
// schema reading and the upkeep of tables. Builders give an empty text when the dialect has no
// such statement or when a name is not a plain identifier (lastError then says which).
//
// Every table, column, index and sequence name that reaches SQL text must match
// [A-Za-z_][A-Za-z0-9_]* and is quoted by the dialect; values are always bound.
class DatabaseDriver : public QObject
{
    Q_OBJECT
public:
    enum Feature {
        FullTextSearch = 1,
        NewestRowsSelect = 64,      // sqlText(LimitedSelectText) can select the newest rows
        RecreatePrimaryKey = 256,
        ReverseConnection = 4096
    };
    enum SqlText {
        ByteLengthFunction = 0,
        CompactStatement = 1,
        LowerFunction = 2,
        BinarySelectExpression = 4,
        LimitedSelectText = 6,      // args: [column, from-clause, count]
        SelectIntoTemplate = 9,     // %1 source table, %2 column, %3 new table
        ColumnLengthQuery = 14,     // args: [table, column]
        StoredIndexName = 15,
        LockedTablesQuery = 28,
        ConnectOptionsText = 29,    // args: map with "timeout", "application_name"
        JoinText = 32,
        DateRange = 45,
        DefaultDate = 46
    };
    enum ErrorVerdict {
        OtherError = 0,
        ConnectionLost = 1
    };

    explicit DatabaseDriver(QObject *parent = nullptr);
    ~DatabaseDriver() override;

    // Internal type name ("sqlite", "postgresql").
    virtual QString name() const = 0;
    virtual QString qtDriverName() const = 0;
    // A new driver of the same kind, owned by the caller.
    virtual DatabaseDriver *clone() const = 0;

    QSqlError lastError() const;
    virtual void setDatabase(const QSqlDatabase &db);
    QSqlDatabase database() const;

    virtual QVariant sqlText(int code, const QVariant &args = QVariant()) const;
    virtual bool hasFeature(int feature) const;
    // What a failure text means for the connection.
    virtual int errorVerdict(const QString &errorText) const;
    // Reaction to a failed statement on db: a lost connection is closed, so that the owner's
    // connection check opens it again.
    virtual void handleQueryError(QSqlDatabase db, const QSqlError &error);
    virtual void handleQueryError(QSqlDatabase db, const QString &errorText);
    // The same for callers without a driver object: the connection's kind decides.
    static void handleDatabaseError(QSqlDatabase db, const QString &errorText);
    static void handleDatabaseError(QSqlDatabase db, const QSqlError &error);

    static bool isValidIdentifier(const QString &name);
    // The quoted identifier, or empty when the name is not a plain identifier. Table, index,
    // sequence and role names go through here: a dotted name such as "pg_catalog.pg_authid"
    // would reach another schema, so it is refused.
    static QString quoteIdentifier(const QString &name);
    // For a place that takes a qualified column (table.column, as in conditions, orders and
    // column lists): a dotted name is checked and quoted part by part.
    static QString quoteQualifiedIdentifier(const QString &name);
    // SQL text of a condition, its values appended to *values; empty text for an empty condition.
    // False (with *error) for a bad identifier or relation.
    bool conditionText(const CCriteria &criteria, QString *text, QVariantList *values, QString *error) const;
    // " order by ..." for a sort order, or empty; false (with *error) for a bad identifier.
    bool orderText(const CSortOrder &order, QString *text, QString *error) const;

    // Statement builders.
    virtual QString createUserQuery(const QString &user, const QString &password,
                                    const QString &passwordAlgorithm, int flags) const;
    virtual QString createDatabaseQuery(const QString &name, const QString &owner,
                                        const QString &encoding, const QString &tableSpace) const;
    virtual QString createTableQuery(const DatabaseTable &table) const;
    virtual QString createSequenceQuery(const DatabaseField &field, int start, QSqlDatabase db) const;
    virtual QString addColumnQuery(const QString &table, const DatabaseField &field) const;
    virtual QStringList addIndexQueries(const DatabaseTable &table, const DatabaseIndex &index) const;
    virtual QString alterColumnQuery(const QString &table, const DatabaseField &field) const;
    virtual QString dropTableQuery(const QString &table) const;
    virtual QString dropColumnQuery(const QString &table, const QString &column) const;
    virtual QString dropIndexQuery(const DatabaseTable &table, const DatabaseIndex &index, bool ifExists) const;
    virtual QString rebuildIndexQuery(const DatabaseIndex &index) const;
    // The column's type in the dialect, empty for a type the layer does not store.
    virtual QString columnType(const DatabaseField &field) const = 0;

    // Schema reading.
    // Existing indexes of the database: a map from index name to its list of columns.
    virtual QVariant indexList(QSqlDatabase db) const = 0;
    virtual QStringList tableIndexes(QSqlDatabase db, const QString &table) const = 0;
    virtual QStringList sequenceList(QSqlDatabase db) const;
    // The table as it exists; the empty definition when it does not.
    virtual DatabaseTable readTableDefinition(QSqlDatabase db, const QString &table) const = 0;
    // The same for several tables at once, each as readTableDefinition gives it; tables that do
    // not exist are left out. Dialects on a server read them in a few statements for all. With
    // indexList, what indexList() gives is stored there too, from the same reading.
    virtual QList<DatabaseTable> readTableDefinitions(QSqlDatabase db, const QStringList &tables,
                                                      QVariant *indexList = nullptr) const;
    // Variant type of each column by lower-case name, where the stored values need converting
    // to the declared type when read; empty when the Qt driver already gives typed values.
    virtual QHash<QString, int> readTypes(QSqlDatabase db, const QString &table) const;
    bool tableExists(QSqlDatabase db, const QString &table) const;
    // A value as it is bound in a statement of this dialect.
    virtual QVariant bindValue(const QVariant &value) const;

    virtual bool updateIndex(QSqlDatabase db, const DatabaseTable &table, const DatabaseIndex &index,
                             const QStringList &existingColumns);
    virtual bool setPrimaryKey(QSqlDatabase db, const DatabaseTable &table);
    virtual bool dropPrimaryKey(QSqlDatabase db, const DatabaseTable &table);

    // Creates the table with its sequences and indexes, or brings an existing one up to the
    // definition: missing columns are added (and filled from initField / initValue), missing
    // indexes created; with dropColumns, columns the definition lacks are dropped. A table that
    // is already in line gets no statement. False when a statement failed (lastError says which).
    bool updateTable(QSqlDatabase db, const DatabaseTable &table, bool dropColumns = false);
    bool updateTable(const DatabaseTable &table, bool dropColumns = false);

signals:
    void queryError(const QString &error, const QString &query);

protected:
    void setLastError(const QString &text, QSqlError::ErrorType type = QSqlError::StatementError) const;
    void setLastError(const QSqlError &error) const;
    // Runs one statement (DDL or a fill) and reports a failure.
    bool exec(QSqlDatabase db, const QString &sql, const QVariantList &values = QVariantList());
    // Column definition as used in CREATE TABLE and ADD COLUMN.
    virtual QString columnDefinition(const DatabaseField &field, bool inCreate) const;
    // SQL string literal for the rare statements that cannot bind (DDL).
    static QString quoteLiteral(const QString &text);

private:
    // conditionText of one test on a column, whose name is quoted already.
    bool relationText(const CCriteria &criteria, const QString &column, QString *text, QVariantList *values,
                      QString *error) const;
    // The phases of updateTable: a new table with its sequences and indexes, or the columns and
    // indexes an existing one lacks and, when asked, the columns it should not have.
    bool createTable(QSqlDatabase db, const DatabaseTable &table);
    bool addMissingColumns(QSqlDatabase db, const DatabaseTable &table, const QSqlRecord &record);
    bool dropExtraColumns(QSqlDatabase db, const DatabaseTable &table, const QSqlRecord &record);
    bool addMissingIndexes(QSqlDatabase db, const DatabaseTable &table, const QSet<QString> &existing);

    QSqlDatabase m_db;
    mutable QSqlError m_lastError;
};

#endif
