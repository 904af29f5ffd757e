/*
 * Holds a table definition, its name with ordered lists of columns and indexes, as a value whose
 * copies share data until one is changed. Column lookups go through fieldIndex, which ignores
 * letter case and takes the first match. The stream form begins with a magic number and a version,
 * then nests the stream forms of DatabaseField and DatabaseIndex behind a count for each list.
 * Reading builds a separate table and hands it over only when all of it was read, so the target
 * ends up either complete or empty.
 */
#include "databasetable.h"

#include <QSharedData>

namespace {
// Stream form: magic, version, name, columns, indexes. Stored in backup files, so kept stable.
const quint32 StreamMagic = 0x51555654; // "QUVT"
// The reader accepts this exact number only. The columns and indexes carry no version of their
// own, so a change to their stream form also has to be told apart by this one.
const quint16 StreamVersion = 1;
// A definition read from a damaged stream must not allocate without bound.
const qint32 MaxStreamItems = 100000;
}

class DatabaseTableData : public QSharedData
{
public:
    QString name;
    QList<DatabaseField> fields;
    QList<DatabaseIndex> indexes;
};

DatabaseTable::DatabaseTable()
    : d(new DatabaseTableData)
{
}

DatabaseTable::DatabaseTable(const QString &name)
    : d(new DatabaseTableData)
{
    d->name = name;
}

DatabaseTable::DatabaseTable(const DatabaseTable &other) = default;
DatabaseTable &DatabaseTable::operator=(const DatabaseTable &other) = default;
DatabaseTable::~DatabaseTable() = default;

QString DatabaseTable::tableName() const { return d->name; }
void DatabaseTable::setTableName(const QString &name) { d->name = name; }
int DatabaseTable::fieldCount() const { return d->fields.size(); }
// i must lie within 0 to fieldCount() - 1. The reference points into the table's list, so it must
// not be used after the table has been changed or destroyed.
const DatabaseField &DatabaseTable::at(int i) const { return d->fields.at(i); }
QList<DatabaseField> DatabaseTable::fields() const { return d->fields; }

int DatabaseTable::fieldIndex(const QString &name) const
{
    for (int i = 0; i < d->fields.size(); ++i) {
        if (d->fields.at(i).fieldName().compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

DatabaseField DatabaseTable::find(const QString &name, bool *found) const
{
    const int i = fieldIndex(name);
    if (found)
        *found = i >= 0;
    // A missing column gives a null field. The result is a copy, so changing it leaves the table
    // as it was.
    return i >= 0 ? d->fields.at(i) : DatabaseField();
}

// Names are not checked for repeats: a second column of the same name is stored, but fieldIndex,
// find and removeField reach only the first.
void DatabaseTable::addDatabaseField(const DatabaseField &field) { d->fields.append(field); }

bool DatabaseTable::removeField(const QString &name)
{
    const int i = fieldIndex(name);
    if (i < 0)
        return false;
    // Only the column list changes; indexes that name the column stay as they are.
    d->fields.removeAt(i);
    return true;
}

QList<DatabaseField> DatabaseTable::primaryFields() const
{
    // The fields come in the order of the table's columns, not in an order of the key's own.
    QList<DatabaseField> list;
    for (const DatabaseField &f : d->fields) {
        if (f.primary())
            list << f;
    }
    return list;
}

// begin and end cover the columns, which lets a range-based for run over a table as the stream
// operators do; the indexes have index_begin and index_end.
DatabaseTable::const_iterator DatabaseTable::begin() const { return d->fields.constBegin(); }
DatabaseTable::const_iterator DatabaseTable::end() const { return d->fields.constEnd(); }
int DatabaseTable::indexCount() const { return d->indexes.size(); }
QList<DatabaseIndex> DatabaseTable::indexes() const { return d->indexes; }
const DatabaseIndex &DatabaseTable::indexAt(int i) const { return d->indexes.at(i); }
void DatabaseTable::addDatabaseIndex(const DatabaseIndex &index) { d->indexes.append(index); }

DatabaseIndex DatabaseTable::findIndexForColumn(const QString &column, bool *found) const
{
    for (const DatabaseIndex &index : d->indexes) {
        const QStringList f = index.fields();
        // Only the leading column counts: an index on (a, b) is found for "a" but not for "b". An
        // index without columns is skipped, as first() needs an entry.
        if (!f.isEmpty() && f.first().compare(column, Qt::CaseInsensitive) == 0) {
            if (found)
                *found = true;
            return index;
        }
    }
    if (found)
        *found = false;
    return DatabaseIndex();
}

QSet<QString> DatabaseTable::indexesNamesSet() const
{
    // Names that repeat fall together, so the set can be smaller than indexCount(); letter case is
    // kept and tells names apart.
    QSet<QString> names;
    for (const DatabaseIndex &index : d->indexes)
        names.insert(index.indexName());
    return names;
}

DatabaseTable::index_const_iterator DatabaseTable::index_begin() const { return d->indexes.constBegin(); }
DatabaseTable::index_const_iterator DatabaseTable::index_end() const { return d->indexes.constEnd(); }

void DatabaseTable::clear()
{
    d->name.clear();
    d->fields.clear();
    d->indexes.clear();
}

void DatabaseTable::clearIndexes() { d->indexes.clear(); }

bool DatabaseTable::operator==(const DatabaseTable &o) const
{
    // Order counts: the same columns in another sequence make a different table.
    return d->name == o.d->name && d->fields == o.d->fields && d->indexes == o.d->indexes;
}

QDataStream &operator<<(QDataStream &out, const DatabaseTable &table)
{
    // The counts are written as qint32 whatever the list's own size type is, because the reader
    // expects that width.
    out << StreamMagic << StreamVersion << table.tableName() << qint32(table.fieldCount());
    for (const DatabaseField &f : table)
        out << f;
    out << qint32(table.indexCount());
    for (auto it = table.index_begin(); it != table.index_end(); ++it)
        out << *it;
    return out;
}

QDataStream &operator>>(QDataStream &in, DatabaseTable &table)
{
    // Emptied first, so each early return below leaves an empty table.
    table = DatabaseTable();
    quint32 magic = 0;
    quint16 version = 0;
    in >> magic >> version;
    if (in.status() != QDataStream::Ok)
        return in;
    if (magic != StreamMagic || version != StreamVersion) {
        in.setStatus(QDataStream::ReadCorruptData);
        return in;
    }
    QString name;
    qint32 count = 0;
    in >> name >> count;
    // A negative count is refused here, as the loop would otherwise take it for an empty list. If
    // the stream has already failed, setStatus does not replace the earlier error.
    if (in.status() != QDataStream::Ok || count < 0 || count > MaxStreamItems) {
        in.setStatus(QDataStream::ReadCorruptData);
        return in;
    }
    DatabaseTable result(name);
    for (qint32 i = 0; i < count; ++i) {
        DatabaseField f;
        in >> f;
        if (in.status() != QDataStream::Ok)
            return in;
        // The list grows as columns arrive and nothing is reserved from the count, so a false
        // count within the limit ends at the first failed read.
        result.addDatabaseField(f);
    }
    in >> count;
    // count is used again, now for the indexes, with the same limits.
    if (in.status() != QDataStream::Ok || count < 0 || count > MaxStreamItems) {
        in.setStatus(QDataStream::ReadCorruptData);
        return in;
    }
    for (qint32 i = 0; i < count; ++i) {
        DatabaseIndex index;
        in >> index;
        if (in.status() != QDataStream::Ok)
            return in;
        result.addDatabaseIndex(index);
    }
    // Reached only after the last index was read without an error.
    table = result;
    return in;
}

QDebug operator<<(QDebug dbg, const DatabaseTable &table)
{
    QDebugStateSaver saver(dbg);
    dbg.nospace() << "DatabaseTable(" << table.tableName() << ", fields:";
    for (const DatabaseField &f : table)
        dbg << ' ' << f;
    dbg << ", indexes:";
    for (auto it = table.index_begin(); it != table.index_end(); ++it)
        dbg << ' ' << *it;
    dbg << ')';
    return dbg;
}
