/*
 * Gives the common driver interface its PostgreSQL dialect. The create, alter and reindex builders
 * return statement text for the caller to run, and report a name they cannot quote through
 * setLastError and an empty result. The catalogue readers and the two key methods run their
 * statements on the connection passed in.
 */
#ifndef QUV_POSTGRESQLDRIVER_H
#define QUV_POSTGRESQLDRIVER_H

#include "databasedriver.h"

// The database server: users, databases, sequences, column alteration and primary-key changes.
// Everything lives in the connection's current schema.
class PostgresqlDriver : public DatabaseDriver
{
    Q_OBJECT
public:
    explicit PostgresqlDriver(QObject *parent = nullptr);

    QString name() const override;
    QString qtDriverName() const override;
    DatabaseDriver *clone() const override;

    QVariant sqlText(int code, const QVariant &args = QVariant()) const override;
    bool hasFeature(int feature) const override;
    int errorVerdict(const QString &errorText) const override;
    QString columnType(const DatabaseField &field) const override;
    QVariant bindValue(const QVariant &value) const override;

    QString createUserQuery(const QString &user, const QString &password, const QString &passwordAlgorithm,
                            int flags) const override;
    QString createDatabaseQuery(const QString &name, const QString &owner, const QString &encoding,
                                const QString &tableSpace) const override;
    QString createSequenceQuery(const DatabaseField &field, int start, QSqlDatabase db) const override;
    // Type and nullability change in one statement; a primary field is set not null even when it
    // is marked nilable.
    QString alterColumnQuery(const QString &table, const DatabaseField &field) const override;
    QString rebuildIndexQuery(const DatabaseIndex &index) const override;
    QStringList addIndexQueries(const DatabaseTable &table, const DatabaseIndex &index) const override;

    QVariant indexList(QSqlDatabase db) const override;
    QStringList tableIndexes(QSqlDatabase db, const QString &table) const override;
    QStringList sequenceList(QSqlDatabase db) const override;
    DatabaseTable readTableDefinition(QSqlDatabase db, const QString &table) const override;
    // The answer follows the catalogue's order, not the request's, and leaves out names that are
    // invalid or not found, so match tables by name and not by position.
    QList<DatabaseTable> readTableDefinitions(QSqlDatabase db, const QStringList &tables,
                                              QVariant *indexList = nullptr) const override;

    bool setPrimaryKey(QSqlDatabase db, const DatabaseTable &table) override;
    // A table without a primary key counts as success.
    bool dropPrimaryKey(QSqlDatabase db, const DatabaseTable &table) override;

    // Flags of createUserQuery.
    enum UserFlag {
        // Bits to be combined: 2 | 16 = 18 gives "login inherit".
        UserSuperuser = 1,
        UserLogin = 2,
        UserCreateDb = 4,
        UserCreateRole = 8,
        UserInherit = 16
    };

protected:
    QString columnDefinition(const DatabaseField &field, bool inCreate) const override;
};

#endif
