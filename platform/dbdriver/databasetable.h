#ifndef QUV_DATABASETABLE_H
#define QUV_DATABASETABLE_H

#include "databasefield.h"
#include "databaseindex.h"

#include <QDataStream>
#include <QMetaType>
#include <QDebug>
#include <QList>
#include <QSet>
#include <QSharedDataPointer>
#include <QString>

class DatabaseTableData;

// A table definition: name, ordered columns and indexes. Implicitly shared: copies are
// independent once changed.
class DatabaseTable
{
public:
    using const_iterator = QList<DatabaseField>::const_iterator;
    using index_const_iterator = QList<DatabaseIndex>::const_iterator;

    DatabaseTable();
    explicit DatabaseTable(const QString &name);
    DatabaseTable(const DatabaseTable &other);
    DatabaseTable &operator=(const DatabaseTable &other);
    ~DatabaseTable();

    QString tableName() const;
    // Keeps the columns and indexes.
    void setTableName(const QString &name);

    int fieldCount() const;
    const DatabaseField &at(int i) const;
    QList<DatabaseField> fields() const;
    // The column of that name, compared without regard to case; a null field when there is none.
    DatabaseField find(const QString &name, bool *found = nullptr) const;
    int fieldIndex(const QString &name) const;
    void addDatabaseField(const DatabaseField &field);
    // Removes the column of that name (any letter case); false when there was none.
    bool removeField(const QString &name);
    QList<DatabaseField> primaryFields() const;
    const_iterator begin() const;
    const_iterator end() const;

    int indexCount() const;
    QList<DatabaseIndex> indexes() const;
    const DatabaseIndex &indexAt(int i) const;
    void addDatabaseIndex(const DatabaseIndex &index);
    // The first index whose first column is that column (any letter case).
    DatabaseIndex findIndexForColumn(const QString &column, bool *found = nullptr) const;
    QSet<QString> indexesNamesSet() const;
    index_const_iterator index_begin() const;
    index_const_iterator index_end() const;

    // Empties name, columns and indexes.
    void clear();
    // Drops the indexes only.
    void clearIndexes();

    bool operator==(const DatabaseTable &other) const;
    bool operator!=(const DatabaseTable &other) const { return !(*this == other); }

private:
    QSharedDataPointer<DatabaseTableData> d;
};

QDataStream &operator<<(QDataStream &out, const DatabaseTable &table);
QDataStream &operator>>(QDataStream &in, DatabaseTable &table);
QDebug operator<<(QDebug dbg, const DatabaseTable &table);

Q_DECLARE_METATYPE(DatabaseTable)

#endif
