/*
 * Both merges reduce their rows to vectors of key values, let mergeOrder pick positions from
 * those, and copy the rows only at the end. merge reads the keys as properties of row objects,
 * mergeRows as cells of value lists, and compareValues decides the order for both. Each input must
 * already be sorted by the same keys, directions and NULL placement, because only the front rows
 * are compared. Lists and NULL placement are set before merge, which changes no member.
 */
#include "lightlistordermerger.h"

#include "clightlist.h"

#include <QDateTime>

#include <cstring>

namespace {

// Kept apart from the floating types so that compareValues can compare integers in 64 bits: as
// doubles, 9007199254740993 and 9007199254740992 would be equal.
bool isInteger(int type)
{
    switch (type) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

bool isNumber(int type)
{
    return isInteger(type) || type == QMetaType::Double || type == QMetaType::Float;
}

template <typename T>
int sign(const T &a, const T &b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Moves surrogates above the rest of the basic plane, so UTF-16 units compare as code points.
inline ushort codePointRank(ushort c)
{
    // Units 0xE000 to 0xFFFF move down to 0xD800 to 0xF7FF, surrogates up to 0xF800 to 0xFFFF.
    // U+FFFF then ranks 0xF7FF, below the 0xF800 of U+10000's first unit, though the raw units
    // 0xFFFF and 0xD800 compare the other way.
    return c >= 0xD800 ? ushort(c + (c >= 0xE000 ? -0x800 : 0x2000)) : c;
}

// k-way merge of sorted sequences given their key values; returns (sequence, index) pairs.
QVector<QPair<int, int>> mergeOrder(const QVector<QVector<QVector<QVariant>>> &keys, const QList<Qt::SortOrder> &dirs,
                                    const QList<int> &types, bool nullsLargest, int limit)
{
    const int k = keys.size();
    QVector<int> pos(k, 0);
    int total = 0;
    for (const auto &seq : keys)
        total += seq.size();
    // Sequences of 3 and 5 rows give 8 picks; a limit of 4 cuts them to 4, while 0 or a negative
    // limit keeps all 8.
    if (limit > 0 && limit < total)
        total = limit;
    QVector<QPair<int, int>> out;
    out.reserve(total);
    auto less = [&](int a, int b) {
        const QVector<QVariant> &ka = keys.at(a).at(pos.at(a));
        const QVector<QVariant> &kb = keys.at(b).at(pos.at(b));
        for (int i = 0; i < ka.size(); ++i) {
            int c = LightListOrderMerger::compareValues(ka.at(i), kb.at(i), types.value(i, QVariant::Invalid),
                                                        nullsLargest);
            // Negating the result moves NULLs too: with nullsLargest they come last ascending and
            // first descending. A missing direction counts as ascending.
            if (dirs.value(i) == Qt::DescendingOrder)
                c = -c;
            if (c != 0)
                return c < 0;
        }
        return false; // equal keys: the earlier sequence goes first
    };
    while (out.size() < total) {
        int best = -1;
        for (int s = 0; s < k; ++s) {
            // A used-up sequence must be skipped before less runs, which reads the key at pos
            // without a check.
            if (pos.at(s) >= keys.at(s).size())
                continue;
            // Only a strictly smaller front row replaces best: fronts 5, 3, 3 pick sequence 1, not
            // 2.
            if (best < 0 || less(s, best))
                best = s;
        }
        if (best < 0)
            break;
        out.append(qMakePair(best, pos.at(best)));
        ++pos[best];
    }
    return out;
}

QString columnPart(const QString &field)
{
    // The last dot counts, so "a.b.name" gives "name".
    const int dot = field.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? field : field.mid(dot + 1);
}

} // namespace

LightListOrderMerger::LightListOrderMerger(const QStringList &headers, const QList<int> &headerTypes,
                                           const CSortOrder &order)
    : m_headers(headers)
    , m_headerTypes(headerTypes)
    , m_order(order)
{
}

void LightListOrderMerger::setNullsLargest(bool on)
{
    m_nullsLargest = on;
}

bool LightListOrderMerger::nullsLargest() const
{
    return m_nullsLargest;
}

void LightListOrderMerger::addData(const CLightList *list)
{
    // A null list is dropped here, so merge can use each stored pointer unchecked.
    if (list)
        m_lists.append(list);
}

void LightListOrderMerger::merge(CLightList *result, int limit) const
{
    if (!result)
        return;
    QList<QByteArray> names;
    QList<Qt::SortOrder> dirs;
    QList<int> types;
    for (const auto &o : m_order) {
        const QString column = columnPart(o.first);
        names << column.toLatin1();
        dirs << o.second;
        // The match is exact and case-sensitive. Without one the type stays invalid and
        // compareValues goes by the values' own types; the key is still read from the row by name.
        const int at = m_headers.indexOf(column);
        types << (at < 0 ? int(QVariant::Invalid) : m_headerTypes.value(at, QVariant::Invalid));
    }
    // Each row's key values are read once; a comparison then touches no row object.
    QVector<QVector<QVector<QVariant>>> keys(m_lists.size());
    for (int s = 0; s < m_lists.size(); ++s) {
        const CLightList *list = m_lists.at(s);
        const int n = list->getCount();
        keys[s].resize(n);
        for (int i = 0; i < n; ++i) {
            const CObjectLight *row = list->getObject(i);
            QVector<QVariant> &k = keys[s][i];
            k.reserve(names.size());
            for (const QByteArray &name : names)
                k.append(row->property(name.constData()));
        }
    }
    const auto order = mergeOrder(keys, dirs, types, m_nullsLargest, limit);
    // Rows go behind whatever result already holds; it is not cleared first.
    for (const auto &p : order)
        result->appendObject(*m_lists.at(p.first)->getObject(p.second));
}

QList<QVariantList> LightListOrderMerger::mergeRows(const QList<QList<QVariantList>> &parts,
                                                    const QList<int> &keyColumns,
                                                    const QList<Qt::SortOrder> &directions, const QList<int> &types,
                                                    bool nullsLargest, int limit)
{
    QVector<QVector<QVector<QVariant>>> keys(parts.size());
    for (int s = 0; s < parts.size(); ++s) {
        const QList<QVariantList> &rows = parts.at(s);
        keys[s].resize(rows.size());
        for (int i = 0; i < rows.size(); ++i) {
            QVector<QVariant> &k = keys[s][i];
            k.reserve(keyColumns.size());
            // An index outside the row gives an invalid QVariant, which sorts as NULL.
            for (int c : keyColumns)
                k.append(rows.at(i).value(c));
        }
    }
    QList<QVariantList> out;
    const auto order = mergeOrder(keys, directions, types, nullsLargest, limit);
    out.reserve(order.size());
    for (const auto &p : order)
        out.append(parts.at(p.first).at(p.second));
    return out;
}

int LightListOrderMerger::compareText(const QString &a, const QString &b)
{
    const int n = qMin(a.size(), b.size());
    const ushort *pa = a.utf16();
    const ushort *pb = b.utf16();
    for (int i = 0; i < n; ++i) {
        // Different units have different ranks, so this never has to report equality.
        if (pa[i] != pb[i])
            return codePointRank(pa[i]) < codePointRank(pb[i]) ? -1 : 1;
    }
    // With a common prefix the shorter text goes first: "ab" before "abc".
    return sign(a.size(), b.size());
}

int LightListOrderMerger::compareValues(const QVariant &a, const QVariant &b, int type, bool nullsLargest)
{
    const bool an = a.isNull();
    const bool bn = b.isNull();
    if (an || bn) {
        if (an && bn)
            return 0;
        // NULL against 7 gives 1 with nullsLargest and -1 without.
        return (an ? 1 : -1) * (nullsLargest ? 1 : -1);
    }
    const int ta = a.userType();
    const int tb = b.userType();
    if (isNumber(ta) && isNumber(tb)) {
        if (isInteger(ta) && isInteger(tb)) {
            if (ta == QMetaType::ULongLong || tb == QMetaType::ULongLong)
                return sign(a.toULongLong(), b.toULongLong());
            return sign(a.toLongLong(), b.toLongLong());
        }
        return sign(a.toDouble(), b.toDouble());
    }
    // The column's type counts only when the two values differ in type; if it is invalid, the
    // first value's type decides.
    const int t = ta == tb ? ta : (type != QVariant::Invalid ? type : ta);
    switch (t) {
    case QMetaType::QDateTime:
        return sign(a.toDateTime(), b.toDateTime());
    case QMetaType::QDate:
        return sign(a.toDate(), b.toDate());
    case QMetaType::QTime:
        return sign(a.toTime(), b.toTime());
    case QMetaType::QByteArray: {
        const QByteArray x = a.toByteArray();
        const QByteArray y = b.toByteArray();
        // memcmp compares unsigned bytes, so 0x80 sorts after 0x7F even where char is signed.
        const int c = std::memcmp(x.constData(), y.constData(), size_t(qMin(x.size(), y.size())));
        return c != 0 ? (c < 0 ? -1 : 1) : sign(x.size(), y.size());
    }
    default:
        // Reached when just one value is numeric, or neither: text "10" against the number 9 in a
        // numeric column compares as 10 and 9, where text order would put "10" first.
        if (isNumber(t))
            return sign(a.toDouble(), b.toDouble());
        return compareText(a.toString(), b.toString());
    }
}
