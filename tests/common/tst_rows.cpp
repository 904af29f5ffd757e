/*
 * Checks rows, lists of rows and query criteria on small in-memory data, with no database behind
 * them. Pair is a row type with two columns and PairList a list of such rows. The list test works
 * through the CLightList base, as code that does not know the row type would. The criteria test
 * turns a condition into text, and into a map and back.
 */
#include "ccriteria.h"
#include "clightlist.h"
#include "cobjectlight.h"

#include <QtTest>

namespace {
// A row type with two columns, as row types are written.
class Pair : public CObjectLight
{
public:
    QString tableName() const override { return QStringLiteral("pairs"); }
    // The order counts, as propertyByPos(1) gives the value column. The names must be spelled as
    // in setProperty and property, which compare them exactly.
    QStringList properties() const override { return {QStringLiteral("key"), QStringLiteral("value")}; }
    // Returns false only for an unknown name. Text that is no number becomes 0 in the value column
    // and still counts as set, since toInt is not asked whether it succeeded.
    bool setProperty(const char *name, const QVariant &v) override
    {
        if (qstrcmp(name, "key") == 0) m_key = v.toString();
        else if (qstrcmp(name, "value") == 0) m_value = v.toInt();
        else return false;
        return true;
    }
    QVariant property(const char *name) const override
    {
        if (qstrcmp(name, "key") == 0) return m_key;
        if (qstrcmp(name, "value") == 0) return m_value;
        return QVariant();
    }

private:
    QString m_key;
    int m_value = 0;
};

// Naming the list's own type as the second argument is what lets clone() give a PairList, as the
// end of listOperations checks.
class PairList : public CLightListOf<Pair, PairList>
{
};
}

class tst_Rows : public QObject
{
    Q_OBJECT
private slots:
    void baseOperations();
    void listOperations();
    void criteriaRoundTrip_data();
    void criteriaRoundTrip();
};

void tst_Rows::baseOperations()
{
    Pair p;
    QCOMPARE(p.state(), int(CObjectLight::New));
    QVERIFY(p.readFromMap({{QStringLiteral("key"), QStringLiteral("k")}, {QStringLiteral("value"), 7}}));
    QCOMPARE(p.toMap(), QVariantMap({{QStringLiteral("key"), QStringLiteral("k")}, {QStringLiteral("value"), 7}}));
    QCOMPARE(p.propertyByPos(1), QVariant(7));
    // With two columns the positions are 0 and 1; outside them an invalid QVariant comes back.
    QVERIFY(!p.propertyByPos(2).isValid());
    QVERIFY(!p.propertyByPos(-1).isValid());
    // An unknown column is refused, the known ones are still taken.
    QVERIFY(!p.readFromMap({{QStringLiteral("nope"), 1}, {QStringLiteral("value"), 8}}));
    QCOMPARE(p.property("value"), QVariant(8));

    // A copy takes the values but starts as New, whatever state its source is in.
    p.setState(CObjectLight::Unchanged);
    const Pair copy(p);
    QCOMPARE(copy.state(), int(CObjectLight::New));
    QCOMPARE(copy.property("key"), QVariant(QStringLiteral("k")));
}

void tst_Rows::listOperations()
{
    PairList list;
    CLightList &base = list;
    QCOMPARE(base.tableName(), QStringLiteral("pairs"));
    QCOMPARE(base.properties(), QStringList({QStringLiteral("key"), QStringLiteral("value")}));
    // createObject puts the row into the list, which keeps it; the pointer only serves to fill it.
    // The values become 0, 1 and 2.
    for (int i = 0; i < 3; ++i)
        base.createObject()->setProperty("value", i);
    QCOMPARE(base.getCount(), 3);
    // Three rows sit at 0 to 2, so 3 and -1 lie just outside and must change nothing.
    base.removeObject(3);
    base.removeObject(-1);
    QCOMPARE(base.getCount(), 3);
    // The rows behind the removed one move down, leaving the values 1 and 2 at positions 0 and 1.
    base.removeObject(0);
    QCOMPARE(base.getObject(0)->property("value"), QVariant(1));

    // newList and clone hand over a list that the caller has to delete, hence the scoped pointers.
    QScopedPointer<CLightList> empty(base.newList());
    QCOMPARE(empty->getCount(), 0);
    empty->appendObject(*base.getObject(1));
    QCOMPARE(empty->getObject(0)->property("value"), QVariant(2));
    // Cloned before clearList, so the two rows it still has afterwards show that it holds its own.
    QScopedPointer<CLightList> copy(base.clone());
    base.clearList();
    QCOMPARE(base.getCount(), 0);
    QCOMPARE(copy->getCount(), 2);
    QVERIFY(dynamic_cast<PairList *>(copy.data()));
}

void tst_Rows::criteriaRoundTrip_data()
{
    QTest::addColumn<CCriteria>("criteria");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << CCriteria() << QString();
    // The text has a ? in place of the value, so the quote in it needs no escaping.
    QTest::newRow("equal") << CCriteria(QStringLiteral("id"), CCriteria::Equal, QStringLiteral("x'y")) << QStringLiteral("id = ?");
    QTest::newRow("between") << CCriteria(QStringLiteral("t.n"), CCriteria::Between, 1, 5) << QStringLiteral("t.n between ? and ?");
    // Groups and raw text get parentheses, and In has a single ? for its whole list of two values.
    QTest::newRow("tree") << CCriteria::allOf({CCriteria(QStringLiteral("a"), CCriteria::IsNull),
                                               CCriteria::anyOf({CCriteria(QStringLiteral("b"), CCriteria::In, QVariantList{1, 2}),
                                                                 CCriteria::raw(QStringLiteral("c > ?"), {3})})})
                          << QStringLiteral("(a is null and (b in ? or (c > ?)))");
}

void tst_Rows::criteriaRoundTrip()
{
    QFETCH(CCriteria, criteria);
    QFETCH(QString, text);
    QCOMPARE(criteria.toString(), text);
    QVariantMap map;
    criteria.serialize(map);
    // Starts as a different condition, so deserialize has to replace it; in the "empty" row
    // nothing of it may remain.
    CCriteria back(QStringLiteral("other"), CCriteria::Less, 1);
    back.deserialize(map);
    QCOMPARE(back, criteria);
    QCOMPARE(back.isEmpty(), text.isEmpty());
}

// Nothing here needs a window system, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(tst_Rows)
#include "tst_rows.moc"
