#ifndef QUV_CCRITERIA_H
#define QUV_CCRITERIA_H

#include <QList>
#include <QMetaType>
#include <QPair>
#include <QSharedDataPointer>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

class CCriteriaData;

// A query condition: one test of a column (field, relation, values), or an AND / OR of conditions.
// Values always travel as bound parameters; the database layer turns the field into a checked,
// quoted identifier. A default-constructed criteria is empty and matches every row.
class CCriteria
{
public:
    enum Relation {
        NoRelation = 0,
        Less = 1,
        LessOrEqual = 2,
        Equal = 3,          // a null or invalid value tests for NULL
        GreaterOrEqual = 4,
        Greater = 5,
        NotEqual = 6,
        Like = 7,
        NotLike = 8,
        Between = 9,        // two values
        In = 10,            // first value is a QVariantList
        NotIn = 11,
        IsNotNull = 12,
        LikeNoCase = 13,
        Raw = 14,           // the field text is the whole condition, '?' marks take the values in order
        IsNull = 15,
        // Text relations of the web-service query vocabulary; a query turns them into patterns
        // before they reach the database, which refuses them as they stand.
        Contains = 16,
        StartsWith = 17,
        EndsWith = 18,
        DoesntContain = 19
    };
    enum Kind { Empty = 0, Test = 1, And = 2, Or = 3 };

    CCriteria();
    // One test. The relation is required so that a braced column list never reads as a criteria.
    CCriteria(const QString &field, Relation relation, const QVariant &value1 = QVariant(),
              const QVariant &value2 = QVariant());
    CCriteria(const CCriteria &other);
    CCriteria &operator=(const CCriteria &other);
    ~CCriteria();

    // A condition text written by the program itself, never by outside input: the values are bound.
    static CCriteria raw(const QString &text, const QVariantList &values = QVariantList());
    // The relation of a key of the web-service vocabulary ("Less", "LessOrEqual", "Equal",
    // "GreaterOrEqual", "Greater", "Contains", "StartsWith", "EndsWith", "Between", "In",
    // "NotIn", "NotEqual", "DoesntContain"; exact case); 0 for any other key.
    static int relationFromKey(const QString &key);
    static CCriteria allOf(const QList<CCriteria> &children);
    static CCriteria anyOf(const QList<CCriteria> &children);

    Kind kind() const;
    bool isEmpty() const;
    QString field() const;
    Relation relation() const;
    QVariantList values() const;
    QVariant value1() const;
    QVariant value2() const;
    QList<CCriteria> children() const;
    // Adds a child to an AND or OR criteria; an empty criteria becomes an AND first.
    void add(const CCriteria &child);

    void serialize(QVariantMap &map) const;
    void deserialize(const QVariantMap &map);
    // Text form for log lines: fields and relations, values shown as '?'.
    QString toString() const;

    bool operator==(const CCriteria &other) const;
    bool operator!=(const CCriteria &other) const { return !(*this == other); }

private:
    QSharedDataPointer<CCriteriaData> d;
};

// Sort order of a query: (column, direction) pairs; a column may be qualified as table.column.
using CSortOrder = QList<QPair<QString, Qt::SortOrder>>;

Q_DECLARE_METATYPE(CCriteria)

#endif
