#ifndef QUV_LIGHTLISTORDERMERGER_H
#define QUV_LIGHTLISTORDERMERGER_H

#include "ccriteria.h"

#include <QList>
#include <QPair>
#include <QStringList>
#include <QVariant>
#include <QVector>

class CLightList;

// Merges lists that are each sorted by the same order into one list sorted by that order, as
// one "union all ... order by" over their tables would give it. Rows that compare equal keep
// the order of the lists as they were added, then their order inside their list.
//
// Values compare the way the databases order them: numbers by value, texts by code point (the
// order of SQLite's binary collation and of a PostgreSQL database with the C collation), times
// by instant, bytes as unsigned bytes. A NULL sorts after every value by default (PostgreSQL);
// setNullsLargest(false) puts it before every value (SQLite).
class LightListOrderMerger
{
public:
    // headers and headerTypes name the result's columns and their QVariant types; an order
    // field may be qualified (table.column), only its column part is looked up.
    LightListOrderMerger(const QStringList &headers, const QList<int> &headerTypes, const CSortOrder &order);

    void setNullsLargest(bool on);
    bool nullsLargest() const;

    // Adds one sorted list; it is read, not owned, and must live until merge has run.
    void addData(const CLightList *list);
    // Appends copies of the rows of every added list to result in merged order; a positive
    // limit stops after that many rows, 0 takes them all.
    void merge(CLightList *result, int limit) const;

    // The same merge over rows of values; keyColumns are the indexes of the order's columns
    // inside each row. Gives the merged rows (at most limit when positive).
    static QList<QVariantList> mergeRows(const QList<QList<QVariantList>> &parts, const QList<int> &keyColumns,
                                         const QList<Qt::SortOrder> &directions, const QList<int> &types,
                                         bool nullsLargest, int limit);

    // Order of two values of a column of that type (QVariant::Invalid: the values' own types),
    // ascending: negative, zero or positive.
    static int compareValues(const QVariant &a, const QVariant &b, int type, bool nullsLargest);
    // Code point order of two texts (UTF-16 order differs above U+FFFF).
    static int compareText(const QString &a, const QString &b);

private:
    QStringList m_headers;
    QList<int> m_headerTypes;
    CSortOrder m_order;
    bool m_nullsLargest = true;
    QList<const CLightList *> m_lists;
};

#endif
