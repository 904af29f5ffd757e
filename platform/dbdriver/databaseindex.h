#ifndef QUV_DATABASEINDEX_H
#define QUV_DATABASEINDEX_H

#include <QDataStream>
#include <QMetaType>
#include <QDebug>
#include <QSharedDataPointer>
#include <QString>
#include <QStringList>

class DatabaseIndexData;

// One index of a table definition: a name, the columns it covers (the first column, then the
// further columns of the list), a type and an optional table space.
class DatabaseIndex
{
public:
    enum Type {
        Plain = 0,    // admits repeated values
        Unique = 1
    };

    DatabaseIndex();
    DatabaseIndex(const QString &name, const QString &field = QString(), int type = Plain,
                  const QStringList &moreFields = QStringList());
    DatabaseIndex(const DatabaseIndex &other);
    DatabaseIndex &operator=(const DatabaseIndex &other);
    ~DatabaseIndex();

    QString indexName() const;
    void setIndexName(const QString &name);
    QStringList fields() const;
    void setFields(const QStringList &fields);
    int indexType() const;
    void setIndexType(int type);
    QString tableSpace() const;
    void setTableSpace(const QString &space);

    bool operator==(const DatabaseIndex &other) const;
    bool operator!=(const DatabaseIndex &other) const { return !(*this == other); }

private:
    QSharedDataPointer<DatabaseIndexData> d;
};

// A text list in Qt's stream form whose count is first held against the bytes the stream's
// device has left, so that a damaged count reserves nothing; false (and the stream's status
// set) when the list cannot be read.
bool readStreamTextList(QDataStream &in, QStringList *list);

QDataStream &operator<<(QDataStream &out, const DatabaseIndex &index);
QDataStream &operator>>(QDataStream &in, DatabaseIndex &index);
QDebug operator<<(QDebug dbg, const DatabaseIndex &index);

Q_DECLARE_METATYPE(DatabaseIndex)

#endif
