/*
 * Holds one index definition as a value whose copies share their data until a setter changes one,
 * and streams it for table definitions. The columns are one ordered list, with the leading column
 * first. Reading goes through readStreamTextList in place of Qt's own list reading, which ties the
 * claimed count to the bytes at hand; after a failed read the index is empty and the stream's
 * status tells why.
 */
#include "databaseindex.h"

#include <QIODevice>
#include <QSharedData>

class DatabaseIndexData : public QSharedData
{
public:
    QString name;
    QStringList fields;
    int type = DatabaseIndex::Plain;
    QString tableSpace;
};

DatabaseIndex::DatabaseIndex()
    : d(new DatabaseIndexData)
{
}

DatabaseIndex::DatabaseIndex(const QString &name, const QString &field, int type, const QStringList &moreFields)
    : d(new DatabaseIndexData)
{
    d->name = name;
    // An empty field is skipped, so an index made from a name alone has no columns and not one
    // blank column. With field "a" and moreFields "b", "c" the list is a, b, c.
    if (!field.isEmpty())
        d->fields << field;
    d->fields << moreFields;
    d->type = type;
}

DatabaseIndex::DatabaseIndex(const DatabaseIndex &other) = default;
DatabaseIndex &DatabaseIndex::operator=(const DatabaseIndex &other) = default;
DatabaseIndex::~DatabaseIndex() = default;

QString DatabaseIndex::indexName() const { return d->name; }
void DatabaseIndex::setIndexName(const QString &name) { d->name = name; }
QStringList DatabaseIndex::fields() const { return d->fields; }
void DatabaseIndex::setFields(const QStringList &fields) { d->fields = fields; }
int DatabaseIndex::indexType() const { return d->type; }
void DatabaseIndex::setIndexType(int type) { d->type = type; }
QString DatabaseIndex::tableSpace() const { return d->tableSpace; }
void DatabaseIndex::setTableSpace(const QString &space) { d->tableSpace = space; }

bool DatabaseIndex::operator==(const DatabaseIndex &o) const
{
    // The lists are compared in order, so an index on (a, b) differs from one on (b, a).
    return d->name == o.d->name && d->fields == o.d->fields && d->type == o.d->type
        && d->tableSpace == o.d->tableSpace;
}

QDataStream &operator<<(QDataStream &out, const DatabaseIndex &index)
{
    out << index.indexName() << index.fields() << qint32(index.indexType()) << index.tableSpace();
    return out;
}

bool readStreamTextList(QDataStream &in, QStringList *list)
{
    // On failure the list keeps the texts read so far; a caller has to go by the result.
    list->clear();
    quint32 count = 0;
    in >> count;
    if (in.status() != QDataStream::Ok)
        return false;
    // Qt's own reading reserves room for the count before it reads a text: a damaged count had
    // it reserve gigabytes for what the stream does not hold. Every text takes its four length
    // bytes at least; the texts themselves are read in steps as the stream backs them.
    const QIODevice *device = in.device();
    // The count is widened first: 0x40000000 * 4 would wrap to 0 in 32 bits and pass. A sequential
    // device knows only the bytes that have arrived, so there the check is left out and the loop
    // stops at the first text that fails.
    if (device && !device->isSequential() && qint64(count) * 4 > device->bytesAvailable()) {
        in.setStatus(QDataStream::ReadCorruptData);
        return false;
    }
    for (quint32 i = 0; i < count; ++i) {
        QString text;
        in >> text;
        if (in.status() != QDataStream::Ok)
            return false;
        list->append(text);
    }
    return true;
}

QDataStream &operator>>(QDataStream &in, DatabaseIndex &index)
{
    QString name, tableSpace;
    QStringList fields;
    qint32 type = 0;
    in >> name;
    if (in.status() == QDataStream::Ok)
        readStreamTextList(in, &fields);
    in >> type >> tableSpace;
    // Reset before the check, so a failed read leaves no old definition behind. An error from the
    // list is still seen here, because QDataStream keeps its first error through later reads.
    index = DatabaseIndex();
    if (in.status() != QDataStream::Ok)
        return in;
    index.setIndexName(name);
    index.setFields(fields);
    index.setIndexType(type);
    index.setTableSpace(tableSpace);
    return in;
}

QDebug operator<<(QDebug dbg, const DatabaseIndex &index)
{
    QDebugStateSaver saver(dbg);
    dbg.nospace() << "DatabaseIndex(" << index.indexName() << ", " << index.fields() << ", type "
                  << index.indexType() << ')';
    return dbg;
}
