#ifndef QUV_SQLITEDRIVER_H
#define QUV_SQLITEDRIVER_H

#include "databasedriver.h"

// The embedded database: one file, no users, no sequences, no column alteration.
class SqliteDriver : public DatabaseDriver
{
    Q_OBJECT
public:
    explicit SqliteDriver(QObject *parent = nullptr);

    QString name() const override;
    QString qtDriverName() const override;
    DatabaseDriver *clone() const override;

    QVariant sqlText(int code, const QVariant &args = QVariant()) const override;
    QString columnType(const DatabaseField &field) const override;

    QVariant indexList(QSqlDatabase db) const override;
    QStringList tableIndexes(QSqlDatabase db, const QString &table) const override;
    DatabaseTable readTableDefinition(QSqlDatabase db, const QString &table) const override;
    QHash<QString, int> readTypes(QSqlDatabase db, const QString &table) const override;

protected:
    QString columnDefinition(const DatabaseField &field, bool inCreate) const override;

private:
    // The table's indexes, and the unique marks of its columns; false when they cannot be read.
    bool readIndexes(QSqlDatabase db, const QString &realName, QList<DatabaseField> *fields,
                     QList<DatabaseIndex> *indexes) const;
};

#endif
