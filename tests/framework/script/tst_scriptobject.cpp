/*
 * Exercises CScriptObject's paths, child lookup, virtual children, visibility and method ids, plus
 * the signal a CScriptTrigger sends, under Qt Test. Each private slot of the test class is a case
 * that builds its own objects, so no state passes between cases. Slots ending in _data fill a
 * table, and the slot with the matching name runs once per row.
 */
#include "cscriptobject.h"
#include "cscripttrigger.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// The parent owns the returned node. An omitted or empty name falls back to the id, so this helper
// can't make a node that has an id but no name.
CScriptObject *node(const QString &id, QObject *parent, const QString &name = QString())
{
    auto *n = new CScriptObject(nullptr, parent);
    n->setObjectId(id);
    n->setObjectName(name.isEmpty() ? id : name);
    return n;
}

// Supplies a signal and a slot declared below CScriptObject for the scriptId lookups; only their
// meta-object entries matter, and neither is run.
class SignalNode : public CScriptObject
{
    Q_OBJECT
public:
    using CScriptObject::CScriptObject;
signals:
    void changed(int value);
public slots:
    void apply(const QString &text) { Q_UNUSED(text) }
};

} // namespace

class tst_ScriptObject : public QObject
{
    Q_OBJECT

private slots:
    void fullPath();
    void findChildByPath_data();
    void findChildByPath();
    void virtualChildren();
    void visibilityOfNonWidgetTarget();
    void scriptId_data();
    void scriptId();
    void castsAndTrigger();
};

void tst_ScriptObject::fullPath()
{
    // A plain QObject adds no segment, so paths start at "a". An empty id still keeps its
    // separator, giving "a.".
    QObject root;
    CScriptObject *a = node("a", &root);
    CScriptObject *b = node("b", a);
    CScriptObject *c = node("c", b);
    CScriptObject *empty = node("", a, "empty");
    QCOMPARE(c->fullPath(), QString("a.b.c"));
    QCOMPARE(empty->fullPath(), QString("a."));
    QCOMPARE(a->fullPath(), QString("a"));
}

void tst_ScriptObject::findChildByPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("found");
    QTest::newRow("deep head, then deep rest") << "x.y" << "y-under-x";
    QTest::newRow("single name anywhere below") << "y" << "y-elsewhere";
    QTest::newRow("trailing dot looks for an empty name") << "x." << "unnamed-under-x";
    QTest::newRow("missing") << "x.z" << "";
    QTest::newRow("names, not ids") << "idx.y" << "";
}

void tst_ScriptObject::findChildByPath()
{
    QFETCH(QString, path);
    QFETCH(QString, found);

    CScriptObject top(nullptr, nullptr);
    CScriptObject *level = node("l1", &top);
    node("y-elsewhere", level, "y");
    CScriptObject *x = node("idx", node("l2", level), "x");
    node("y-under-x", node("between", x), "y");
    // Built by hand because its object name must stay empty: "x." leaves an empty name to find
    // below x.
    auto *unnamed = new CScriptObject(nullptr, x);
    unnamed->setObjectId("unnamed-under-x");

    CScriptObject *result = top.findChildByPath(path);
    // A missing node becomes an empty string, which is what the "missing" rows expect.
    QCOMPARE(result ? result->objectId() : QString(), found);
}

void tst_ScriptObject::virtualChildren()
{
    CScriptObject n(nullptr, nullptr);
    QObject first;
    QObject second;
    QObject third;
    n.addVirtualChild(&first, true);
    n.addVirtualChild(&second, false);
    n.addVirtualChild(nullptr, true);
    // Null entries are ignored and duplicates kept, so the list grows from first, second to first,
    // first, second, and then third goes in at index 3.
    n.insertVirtualChild(0, &first);
    n.insertVirtualChild(1, nullptr);
    n.insertVirtualChild(3, &third);
    QCOMPARE(n.virtualChildren(false), QList<QObject *>() << &first << &first << &second << &third);
    QCOMPARE(n.virtualChildren(true), QList<QObject *>() << &first << &first << &third);

    // Removing one entry of first also drops its remaining duplicate from the filtered list, while
    // the full list still holds it.
    QCOMPARE(n.removeVirtualChild(0), &first);
    QCOMPARE(n.virtualChildren(false), QList<QObject *>() << &first << &second << &third);
    QCOMPARE(n.virtualChildren(true), QList<QObject *>() << &third);
    // Three entries remain, so index 3 is just past the end.
    QCOMPARE(n.removeVirtualChild(3), static_cast<QObject *>(nullptr));
    QCOMPARE(n.removeVirtualChild(-1), static_cast<QObject *>(nullptr));
    QCOMPARE(n.virtualChildren(false).size(), 3);
}

void tst_ScriptObject::visibilityOfNonWidgetTarget()
{
    QObject target;
    target.setProperty("visible", true);
    CScriptObject n(&target, nullptr);
    QVERIFY(!n.isVisible());
    n.setVisible(false);
    QCOMPARE(target.property("visible").toBool(), true);
    // QObject::setProperty returns true only for a declared property, yet the value read back
    // stays false without a widget target.
    QVERIFY(n.setProperty("visible", true));
    QVERIFY(!n.property("visible").toBool());
    CScriptObject noTarget(nullptr, nullptr);
    QVERIFY(!noTarget.isVisible());
}

void tst_ScriptObject::scriptId_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("expected");
    // The leading digit is the code that SIGNAL (2) and SLOT (1) put before a signature.
    QTest::newRow("own signal") << "2changed(int)" << "n.changed(int)";
    QTest::newRow("own slot") << "1apply(QString)" << "n.apply(QString)";
    QTest::newRow("slot of the base class") << "1blockSignals(bool)" << "n.";
    QTest::newRow("unknown") << "1nothing()" << "n.";
}

void tst_ScriptObject::scriptId()
{
    QFETCH(QString, method);
    QFETCH(QString, expected);
    SignalNode n(nullptr, nullptr);
    n.setObjectId("n");
    QCOMPARE(n.scriptId(method), expected);
}

void tst_ScriptObject::castsAndTrigger()
{
    CScriptObject n(nullptr, nullptr);
    QVERIFY(n.qt_metacast("QScriptable") == static_cast<QScriptable *>(&n));
    QCOMPARE(QString(n.metaObject()->classInfo(n.metaObject()->indexOfClassInfo("ScriptSkip")).value()), QString("true"));
    // Starts without a parent, so the parent check below proves that addChild set it; n then
    // deletes the child.
    CScriptObject *child = node("c", nullptr);
    QVERIFY(n.addChild(child));
    QCOMPARE(child->parent(), &n);

    CScriptTrigger trigger("nightly");
    QSignalSpy spy(&trigger, &CScriptTrigger::trigger);
    // Invoking by name succeeds only if runTrigger is known to the meta-object system.
    QVERIFY(QMetaObject::invokeMethod(&trigger, "runTrigger"));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QString("nightly"));
}

QTEST_GUILESS_MAIN(tst_ScriptObject)
#include "tst_scriptobject.moc"
