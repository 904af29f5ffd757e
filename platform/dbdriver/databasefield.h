#ifndef QUV_DATABASEFIELD_H
#define QUV_DATABASEFIELD_H

#include <QDataStream>
#include <QMetaType>
#include <QDebug>
#include <QSharedDataPointer>
#include <QString>
#include <QVariant>

class DatabaseFieldData;

// One column of a table definition. The type is a Qt variant type id (QVariant::Int, ::String, ...);
// maxLen is the maximum length of a String column (0: unbounded text) and 0 for every other type.
// Flags: primary (part of the key), unique, nilable (NULL allowed), identity (integer that the
// database numbers itself), fromSequence (default taken from the named sequence), and a spare
// flag that the layer carries and streams but that changes no statement.
class DatabaseField
{
public:
    DatabaseField();
    DatabaseField(const QString &name, int type, int maxLen = 0, bool primary = false,
                  bool unique = false, bool nilable = true, bool identity = false,
                  bool fromSequence = false, bool spare = false);
    DatabaseField(const DatabaseField &other);
    DatabaseField &operator=(const DatabaseField &other);
    ~DatabaseField();

    bool isNull() const;
    QString fieldName() const;
    void setFieldName(const QString &name);
    int fieldType() const;
    void setFieldType(int type);
    int maxLen() const;
    void setMaxLen(int len);
    bool primary() const;
    void setPrimary(bool on);
    bool unique() const;
    void setUnique(bool on);
    bool nilable() const;
    void setNilable(bool on);
    bool identity() const;
    void setIdentity(bool on);
    bool fromSequence() const;
    void setFromSequence(bool on);
    bool spare() const;
    void setSpare(bool on);
    // Name of the sequence that feeds the column, empty for none.
    QString sequence() const;
    void setSequence(const QString &name);
    // SQL expression that fills a newly added column: only the program's own definitions have
    // one. Reading a definition from a stream keeps a plain number or quoted text as the init
    // value (bound when the column is filled) and drops any other expression.
    QString initField() const;
    void setInitField(const QString &expression);
    // Value that fills a newly added column; invalid for none.
    QVariant initValue() const;
    void setInitValue(const QVariant &value);

    bool operator==(const DatabaseField &other) const;
    bool operator!=(const DatabaseField &other) const { return !(*this == other); }

private:
    QSharedDataPointer<DatabaseFieldData> d;
};

QDataStream &operator<<(QDataStream &out, const DatabaseField &field);
QDataStream &operator>>(QDataStream &in, DatabaseField &field);
QDebug operator<<(QDebug dbg, const DatabaseField &field);

Q_DECLARE_METATYPE(DatabaseField)

#endif
