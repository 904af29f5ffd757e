#include "databaseindex.h"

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
    return d->name == o.d->name && d->fields == o.d->fields && d->type == o.d->type
        && d->tableSpace == o.d->tableSpace;
}

QDataStream &operator<<(QDataStream &out, const DatabaseIndex &index)
{
    out << index.indexName() << index.fields() << qint32(index.indexType()) << index.tableSpace();
    return out;
}

QDataStream &operator>>(QDataStream &in, DatabaseIndex &index)
{
    QString name, tableSpace;
    QStringList fields;
    qint32 type = 0;
    in >> name >> fields >> type >> tableSpace;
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
