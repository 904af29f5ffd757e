/*
 * Holds a filter condition as a tree: a leaf tests one field against values, and a group joins its
 * children with AND or OR. Trees are built with the constructors, raw, allOf, anyOf and add, and
 * can be turned into a QVariantMap and back. isEmpty, serialize, deserialize, toString and the
 * comparison all walk the tree by recursion. The text from toString shows placeholders, with the
 * values kept apart in values().
 */
#include "ccriteria.h"

#include <QHash>

#include <QSharedData>
#include <QStringList>

class CCriteriaData : public QSharedData
{
public:
    CCriteria::Kind kind = CCriteria::Empty;
    QString field;
    CCriteria::Relation relation = CCriteria::NoRelation;
    QVariantList values;
    QList<CCriteria> children;
};

CCriteria::CCriteria()
    : d(new CCriteriaData)
{
}

CCriteria::CCriteria(const QString &field, Relation relation, const QVariant &value1, const QVariant &value2)
    : d(new CCriteriaData)
{
    d->kind = Test;
    d->field = field;
    d->relation = relation;
    // Between stores both values even if one is invalid, so value1 and value2 keep their places.
    // The null tests store none. Other relations store the first value, and the second if it is
    // valid.
    if (relation == Between) {
        d->values << value1 << value2;
    } else if (relation != IsNull && relation != IsNotNull) {
        d->values << value1;
        if (value2.isValid())
            d->values << value2;
    }
}

// Defaulted below the definition of CCriteriaData, because copying and releasing the shared data
// needs its full type.
CCriteria::CCriteria(const CCriteria &other) = default;
CCriteria &CCriteria::operator=(const CCriteria &other) = default;
CCriteria::~CCriteria() = default;

CCriteria CCriteria::raw(const QString &text, const QVariantList &values)
{
    CCriteria c;
    c.d->kind = Test;
    c.d->field = text;
    c.d->relation = Raw;
    c.d->values = values;
    return c;
}

int CCriteria::relationFromKey(const QString &key)
{
    static const QHash<QString, int> relations{
        {QStringLiteral("Less"), Less},          {QStringLiteral("LessOrEqual"), LessOrEqual},
        {QStringLiteral("Equal"), Equal},        {QStringLiteral("GreaterOrEqual"), GreaterOrEqual},
        {QStringLiteral("Greater"), Greater},    {QStringLiteral("Contains"), Contains},
        {QStringLiteral("StartsWith"), StartsWith}, {QStringLiteral("EndsWith"), EndsWith},
        {QStringLiteral("Between"), Between},    {QStringLiteral("In"), In},
        {QStringLiteral("NotIn"), NotIn},        {QStringLiteral("NotEqual"), NotEqual},
        {QStringLiteral("DoesntContain"), DoesntContain}};
    return relations.value(key, NoRelation);
}

CCriteria CCriteria::allOf(const QList<CCriteria> &children)
{
    CCriteria c;
    c.d->kind = And;
    c.d->children = children;
    return c;
}

CCriteria CCriteria::anyOf(const QList<CCriteria> &children)
{
    CCriteria c;
    c.d->kind = Or;
    c.d->children = children;
    return c;
}

CCriteria::Kind CCriteria::kind() const { return d->kind; }

bool CCriteria::isEmpty() const
{
    // A test counts as content even with an empty field name, while a group made up of empty
    // groups counts as empty.
    if (d->kind == Test)
        return false;
    for (const CCriteria &child : d->children) {
        if (!child.isEmpty())
            return false;
    }
    return true;
}

QString CCriteria::field() const { return d->field; }
CCriteria::Relation CCriteria::relation() const { return d->relation; }
QVariantList CCriteria::values() const { return d->values; }
QVariant CCriteria::value1() const { return d->values.value(0); }
QVariant CCriteria::value2() const { return d->values.value(1); }
QList<CCriteria> CCriteria::children() const { return d->children; }

void CCriteria::add(const CCriteria &child)
{
    // An empty criterion becomes an AND group, and an existing group keeps its kind: adding c to
    // (a or b) gives (a or b or c), not (a or b) and c.
    if (d->kind == Empty)
        d->kind = And;
    if (d->kind == Test) {
        // A single test grows into an AND of itself and the new child.
        const CCriteria self = *this;
        *this = allOf({self, child});
        return;
    }
    d->children.append(child);
}

void CCriteria::serialize(QVariantMap &map) const
{
    map.clear();
    // Kind and relation are written as plain numbers, so renumbering either enum changes the
    // meaning of maps saved earlier.
    map.insert(QStringLiteral("kind"), int(d->kind));
    if (d->kind == Test) {
        map.insert(QStringLiteral("field"), d->field);
        map.insert(QStringLiteral("relation"), int(d->relation));
        map.insert(QStringLiteral("values"), d->values);
    } else if (d->kind != Empty) {
        QVariantList list;
        for (const CCriteria &child : d->children) {
            QVariantMap m;
            child.serialize(m);
            list.append(m);
        }
        map.insert(QStringLiteral("children"), list);
    }
}

void CCriteria::deserialize(const QVariantMap &map)
{
    // Starting from new data leaves nothing of the old criterion behind and does not touch copies
    // that share it. A kind that is no test, AND or OR stays Empty.
    d = new CCriteriaData;
    const int kind = map.value(QStringLiteral("kind")).toInt();
    if (kind == Test) {
        d->kind = Test;
        d->field = map.value(QStringLiteral("field")).toString();
        const int rel = map.value(QStringLiteral("relation")).toInt();
        // An unknown number becomes NoRelation, because toString uses the relation as an index
        // into its table of names.
        d->relation = (rel >= NoRelation && rel <= IsNull) ? Relation(rel) : NoRelation;
        d->values = map.value(QStringLiteral("values")).toList();
    } else if (kind == And || kind == Or) {
        d->kind = Kind(kind);
        const QVariantList list = map.value(QStringLiteral("children")).toList();
        for (const QVariant &v : list) {
            CCriteria child;
            child.deserialize(v.toMap());
            d->children.append(child);
        }
    }
}

QString CCriteria::toString() const
{
    switch (d->kind) {
    case Empty:
        return QString();
    case Test: {
        if (d->relation == Raw)
            return QLatin1Char('(') + d->field + QLatin1Char(')');
        // Indexed by the Relation value, so the order must follow the enum, and a new relation
        // needs its name at the matching place.
        static const char *const names[] = {"?", "<", "<=", "=", ">=", ">", "<>", "like", "not like",
                                            "between", "in", "not in", "is not null", "like (no case)",
                                            "raw", "is null"};
        QString text = d->field + QLatin1Char(' ') + QLatin1String(names[d->relation]);
        if (d->relation != IsNull && d->relation != IsNotNull)
            text += d->relation == Between ? QStringLiteral(" ? and ?") : QStringLiteral(" ?");
        return text;
    }
    case And:
    case Or: {
        QStringList parts;
        for (const CCriteria &child : d->children) {
            const QString t = child.toString();
            // Empty children are left out so that no stray joining word appears. The parentheses
            // keep the grouping when groups are nested: (a = ? and (b = ? or c = ?)).
            if (!t.isEmpty())
                parts << t;
        }
        if (parts.isEmpty())
            return QString();
        return QLatin1Char('(') + parts.join(d->kind == And ? QStringLiteral(" and ") : QStringLiteral(" or "))
            + QLatin1Char(')');
    }
    }
    return QString();
}

bool CCriteria::operator==(const CCriteria &other) const
{
    // Compares structure, not meaning: the same children in another order differ, and so do an AND
    // group without children and an Empty criterion, though isEmpty is true for both.
    return d->kind == other.d->kind && d->field == other.d->field && d->relation == other.d->relation
        && d->values == other.d->values && d->children == other.d->children;
}
