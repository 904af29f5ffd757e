/*
 * Exercises the trail, an ordered list of audit actions: reading and writing its XML, change
 * states, filters, merges, and use through the generic list interface and Variant. Small builders
 * create trails with fixed ids, types and times, and most checks reduce a trail to its ids or
 * states and compare those lists in order. Actions appended by hand count as new, while those
 * loaded from XML count as unchanged, so tests about changes first pass a trail through XML.
 */
#include "cdocumentactions.h"
#include "certificate.h"
#include "variant.h"

#include <QDomDocument>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtTest>

class TestDocumentActions : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void emptyTrailXml();
    void xmlRoundTripKeepsOrder();
    void fromXmlInputs_data();
    void fromXmlInputs();
    void olderFormFields();
    void setValUnsignedLoadsUnchanged();
    void copyThenAppendMarksOnlyTheNewAction();
    void newerActions_data();
    void newerActions();
    void maxActionTime();
    void unionActions();
    void appendActions();
    void removeActionTypes_data();
    void removeActionTypes();
    void lightListInterface();
    void variantForms_data();
    void variantForms();
};

namespace {

const QDateTime base(QDate(2024, 5, 6), QTime(7, 8, 9));

// Document id and default user are fixed, so two actions made with the same type and time differ
// only in their id. The union test relies on this.
CDocumentAction makeAction(const QString &id, int type, const QDateTime &time, const QString &user = "u")
{
    CDocumentAction action(QStringLiteral("doc"), time, type, user);
    action.setId(id);
    return action;
}

// Gives the same content on each call, so its XML can serve as the expected value for a trail
// loaded from another call.
CDocumentActions threeActions()
{
    CDocumentActions trail;
    trail << makeAction("a", 1, base) << makeAction("b", 2, base.addSecs(60)) << makeAction("c", 66, base.addSecs(120));
    return trail;
}

QStringList ids(const CDocumentActions &trail)
{
    QStringList result;
    for (const CDocumentAction &a : trail)
        result << a.id();
    return result;
}

// A state of 0 goes with an unchanged action, which is what loading from XML is expected to leave.
QList<int> states(const CDocumentActions &trail)
{
    QList<int> result;
    for (const CDocumentAction &a : trail)
        result << a.state();
    return result;
}

} // namespace

// Qt Test calls this before the other test functions. POSIX reverses the sign, so UTC-03 means
// ahead of UTC: 12:00 local time is 09:00 UTC.
void TestDocumentActions::initTestCase()
{
    // Local time three hours east of UTC, so that a UTC reference time and local action times
    // differ in their fields while naming the same instants.
    qputenv("TZ", "UTC-03");
}

// Even without actions the declaration and the versioned root are written, so a stored empty trail
// is not an empty byte array.
void TestDocumentActions::emptyTrailXml()
{
    QCOMPARE(CDocumentActions().toXml(),
             QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?><DocumentActions version=\"2.0\"/>"));
}

void TestDocumentActions::xmlRoundTripKeepsOrder()
{
    CDocumentActions trail = threeActions();
    CDocumentAction withDetails = makeAction("d", 23, base.addSecs(-30));
    withDetails.setData(QStringLiteral("changed"));
    withDetails.addDetail(CDocumentActionDetail(QStringLiteral("F"), QStringLiteral("field")));
    trail.prepend(withDetails);
    const QByteArray xml = trail.toXml();
    QVERIFY(!xml.contains('\n'));
    QVERIFY(xml.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?><DocumentActions version=\"2.0\"><"));

    const CDocumentActions read = CDocumentActions::fromXml(xml);
    QCOMPARE(ids(read), QStringList({"d", "a", "b", "c"}));
    // The actions were new when written, but the state does not travel: they come back as
    // unchanged.
    QCOMPARE(states(read), QList<int>({0, 0, 0, 0}));
    QVERIFY(!read.changed());
    QCOMPARE(read.at(0).type(), 23);
    QCOMPARE(read.at(0).data(), QStringLiteral("changed"));
    QCOMPARE(read.at(0).actionTime(), base.addSecs(-30));
    QCOMPARE(read.at(0).detail(0).detailName(), QStringLiteral("field"));
    QCOMPARE(read.at(3).type(), 66);
    // Writing the loaded trail again gives identical bytes, so loading and saving alone does not
    // alter stored XML.
    QCOMPARE(read.toXml(), xml);
}

void TestDocumentActions::fromXmlInputs_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QStringList>("docIds");
    QTest::addColumn<QList<int>>("types");
    QTest::newRow("empty bytes") << QByteArray() << QStringList() << QList<int>();
    QTest::newRow("not xml") << QByteArray("\x01\x02 plain bytes") << QStringList() << QList<int>();
    // The unknown child is not skipped. It takes a place as a default action with type 0 and no
    // document id, giving three entries instead of two.
    QTest::newRow("child that is no action")
        << QByteArray("<DocumentActions version=\"2.0\"><value type=\"CDocumentAction\"><Type type=\"int\">4</Type>"
                      "<DocId type=\"QString\">d1</DocId></value><junk>x</junk>"
                      "<value type=\"CDocumentAction\"><Type type=\"int\">5</Type></value></DocumentActions>")
        << QStringList({"d1", "", ""}) << QList<int>({4, 0, 5});
    // The input ends inside the third start tag. The two actions completed before that point are
    // kept.
    QTest::newRow("broken after two actions")
        << QByteArray("<DocumentActions version=\"2.0\"><value type=\"CDocumentAction\"><Type type=\"int\">4</Type>"
                      "</value><value type=\"CDocumentAction\"><Type type=\"int\">5</Type></value><value")
        << QStringList({"", ""}) << QList<int>({4, 5});
    // Without a version the children of Action are the actions, whatever their tag, with the
    // fields in attributes. The data element nested in the second one does not become an action.
    QTest::newRow("older form")
        << QByteArray("<DocumentActions><Action><data type=\"2\" docId=\"d2\">signed it</data>"
                      "<other type=\"3\" docId=\"d3\"><data>not read</data></other></Action></DocumentActions>")
        << QStringList({"d2", "d3"}) << QList<int>({2, 3});
    // Only groups named Action are read, so type 7 under Skipped is ignored. The type x is no
    // number and becomes 0.
    QTest::newRow("older form, other version")
        << QByteArray("<DocumentActions version=\"1.0\"><Skipped><data type=\"7\"/></Skipped>"
                      "<Action><data type=\"x\" docId=\"d4\"/></Action></DocumentActions>")
        << QStringList({"d4"}) << QList<int>({0});
    // The version attribute chooses the way of reading, not the shape of the children: this value
    // element would be an action under version 2.0 but is ignored here.
    QTest::newRow("older form, no Action children")
        << QByteArray("<DocumentActions><value type=\"CDocumentAction\"><Type type=\"int\">4</Type></value>"
                      "</DocumentActions>")
        << QStringList() << QList<int>();
}

void TestDocumentActions::fromXmlInputs()
{
    QFETCH(QByteArray, xml);
    QFETCH(QStringList, docIds);
    QFETCH(QList<int>, types);
    // Starts from a filled trail, so the rows with an empty result also show that reading replaces
    // the old content.
    CDocumentActions trail = threeActions();
    // The result is true even for bytes that are not XML, so it does not tell a caller whether
    // actions were read.
    QVERIFY(trail.deserializeXml(xml));
    QStringList readDocIds;
    QList<int> readTypes;
    for (const CDocumentAction &a : trail) {
        readDocIds << a.docId();
        readTypes << a.type();
        QCOMPARE(a.state(), 0);
    }
    QCOMPARE(readDocIds, docIds);
    QCOMPARE(readTypes, types);
}

void TestDocumentActions::olderFormFields()
{
    const CDocumentActions trail = CDocumentActions::fromXml(
        "<?xml version=\"1.0\"?><DocumentActions version=\"1.9\"><Action ignored=\"1\">"
        "<data type=\"11\" docId=\"d\" packageId=\"p\" time=\"2021-02-03T04:05:06\" userId=\"u\" userName=\"n\">"
        "  sent text  </data>"
        "<data type=\"12\" time=\"3.2.2021 04:05\"/>"
        "<info type=\"13\" time=\"2021-02-03T04:05:06\">no data here</info>"
        "</Action></DocumentActions>");
    QCOMPARE(trail.size(), 3);
    const CDocumentAction &first = trail.at(0);
    QCOMPARE(first.type(), 11);
    QCOMPARE(first.docId(), QStringLiteral("d"));
    QCOMPARE(first.packageId(), QStringLiteral("p"));
    QCOMPARE(first.actionTime(), QDateTime(QDate(2021, 2, 3), QTime(4, 5, 6)));
    QCOMPARE(first.userId(), QStringLiteral("u"));
    QCOMPARE(first.userName(), QStringLiteral("n"));
    // Leading and trailing blanks of the text are part of the value and must not be trimmed.
    QCOMPARE(first.data(), QStringLiteral("  sent text  "));
    // The time 3.2.2021 04:05 is not in ISO form. It leaves the time invalid, while the action
    // itself is kept.
    QVERIFY(!trail.at(1).actionTime().isValid());
    QCOMPARE(trail.at(1).userId(), QString());
    // An element with another tag than data still becomes an action, but its text is not taken as
    // data.
    QCOMPARE(trail.at(2).data(), QString());
    QCOMPARE(trail.at(2).type(), 13);
}

void TestDocumentActions::setValUnsignedLoadsUnchanged()
{
    CDocumentActions trail;
    // The extra action marks the trail as changed, so the load below has to replace the content
    // and clear the mark as well.
    trail << makeAction("x", 9, base);
    QVERIFY(trail.changed());
    QCOMPARE(int(trail.setValUnsigned(threeActions().toXml())), 2);
    QCOMPARE(ids(trail), QStringList({"a", "b", "c"}));
    QCOMPARE(states(trail), QList<int>({0, 0, 0}));
    QVERIFY(!trail.changed());
    QCOMPARE(trail.valUnsigned(), threeActions().toXml());
}

void TestDocumentActions::copyThenAppendMarksOnlyTheNewAction()
{
    // The stored trail must come from XML. Built by appending, its actions would all count as new
    // and the check below could not single out one.
    const CDocumentActions stored = CDocumentActions::fromXml(threeActions().toXml());
    CDocumentActions copy = stored;
    copy.append(makeAction("new", 66, base.addSecs(300)));
    QCOMPARE(ids(copy.newActions()), QStringList({"new"}));
    QVERIFY(copy.changed());
    QVERIFY(!stored.changed());
    // Commit ends the new status, so afterwards the trail lists no new actions.
    copy.commit();
    QVERIFY(!copy.changed());
    QVERIFY(copy.newActions().isEmpty());
}

void TestDocumentActions::newerActions_data()
{
    QTest::addColumn<QDateTime>("reference");
    QTest::addColumn<bool>("wholeSeconds");
    QTest::addColumn<QStringList>("expected");
    const QDateTime t0(QDate(2024, 1, 1), QTime(12, 0, 0, 0));
    // Without a valid reference nothing is filtered out, not even the action that has no time.
    QTest::newRow("invalid reference") << QDateTime() << true << QStringList({"same", "half", "next", "none"});
    // Newer is strict, and milliseconds are dropped: 12:00:00.500 counts as 12:00:00 and is not
    // newer than the reference.
    QTest::newRow("whole seconds") << t0 << true << QStringList({"next"});
    QTest::newRow("milliseconds count") << t0 << false << QStringList({"half", "next"});
    // The reference is shortened too: 12:00:00.700 becomes 12:00:00, so only the action at
    // 12:00:01 is newer.
    QTest::newRow("reference with milliseconds") << t0.addMSecs(700) << true << QStringList({"next"});
    // The reference reads 09:00 in UTC. Comparing clock fields instead of instants would wrongly
    // make the actions at 12:00 newer.
    QTest::newRow("reference in UTC") << t0.toUTC() << true << QStringList({"next"});
}

void TestDocumentActions::newerActions()
{
    QFETCH(QDateTime, reference);
    QFETCH(bool, wholeSeconds);
    QFETCH(QStringList, expected);
    // Must stay equal to the time in the table function, since the expected ids depend on the
    // distance between the two.
    const QDateTime t0(QDate(2024, 1, 1), QTime(12, 0, 0, 0));
    CDocumentActions trail;
    trail << makeAction("same", 1, t0) << makeAction("half", 1, t0.addMSecs(500))
          << makeAction("next", 1, t0.addSecs(1)) << makeAction("none", 1, QDateTime());
    QCOMPARE(ids(trail.newerActions(reference, wholeSeconds)), expected);
}

void TestDocumentActions::maxActionTime()
{
    QVERIFY(!CDocumentActions().maxActionTime().isValid());
    CDocumentActions trail;
    // The latest time stands in the middle, behind an action without a time, so neither the first
    // nor the last entry gives the right answer.
    trail << makeAction("a", 1, QDateTime()) << makeAction("b", 1, base) << makeAction("c", 1, base.addSecs(-5));
    QCOMPARE(trail.maxActionTime(), base);
}

void TestDocumentActions::unionActions()
{
    CDocumentActions here = threeActions();
    CDocumentActions other;
    other << makeAction("other-id", 2, base.addSecs(60))    // same as "b" but for the id
          << makeAction("e", 2, base.addSecs(60), "someone else")
          << makeAction("f", 5, base) << makeAction("f", 5, base);
    const CDocumentActions joined = here.unionActions(other);
    // The twin of b is dropped because the id is not compared, and e stays because its user
    // differs. Both f entries remain, so the added actions are not compared with each other.
    QCOMPARE(ids(joined), QStringList({"a", "b", "c", "e", "f", "f"}));
    QCOMPARE(ids(here), QStringList({"a", "b", "c"}));
}

void TestDocumentActions::appendActions()
{
    CDocumentActions trail = threeActions();
    CDocumentActions other;
    other << makeAction("b", 9, base) << makeAction("n", 9, base) << makeAction("n", 8, base)
          << makeAction("", 7, base) << makeAction("", 6, base);
    trail.appendActions(other);
    // Here the id alone decides: b is skipped although its type and time differ. Repeats within
    // the added trail are dropped too, the first one winning, and an empty id is treated like any
    // other.
    QCOMPARE(ids(trail), QStringList({"a", "b", "c", "n", ""}));
    QCOMPARE(trail.at(3).type(), 9);
    QCOMPARE(trail.at(4).type(), 7);
}

void TestDocumentActions::removeActionTypes_data()
{
    QTest::addColumn<QList<int>>("types");
    QTest::addColumn<int>("removed");
    QTest::addColumn<QStringList>("left");
    QTest::newRow("none") << QList<int>() << 0 << QStringList({"a", "b", "c"});
    QTest::newRow("one type") << QList<int>({2}) << 1 << QStringList({"a", "c"});
    // Type 40 does not occur in the trail, so the result is 2: it counts removed actions, not
    // requested types.
    QTest::newRow("two types") << QList<int>({66, 1, 40}) << 2 << QStringList({"b"});
}

void TestDocumentActions::removeActionTypes()
{
    QFETCH(QList<int>, types);
    QFETCH(int, removed);
    QFETCH(QStringList, left);
    CDocumentActions trail = threeActions();
    QCOMPARE(trail.removeActionTypes(types), removed);
    QCOMPARE(ids(trail), left);
}

void TestDocumentActions::lightListInterface()
{
    const CDocumentActions source = threeActions();
    const CLightList &list = source;
    // The caller owns the list returned by newList, so the scoped pointer deletes it.
    QScopedPointer<CLightList> filled(list.newList());
    QVERIFY(dynamic_cast<CDocumentActions *>(filled.data()));
    for (int i = 0; i < list.getCount(); ++i)
        filled->appendObject(*list.getObject(i));
    // The new row already belongs to the list: the id set through the pointer shows up as the
    // fourth entry, and the test does not delete the row.
    CObjectLight *row = filled->createObject();
    QVERIFY(row->setProperty("id", QStringLiteral("made")));
    // Removing at -1 or at the count itself, here 4, has no effect.
    filled->removeObject(-1);
    filled->removeObject(filled->getCount());
    QCOMPARE(filled->getCount(), 4);
    QCOMPARE(ids(*static_cast<CDocumentActions *>(filled.data())), QStringList({"a", "b", "c", "made"}));

    const CDocumentActions named(QStringLiteral("audit_actions"), [] { return Certificate(); });
    QScopedPointer<CLightList> cloned(static_cast<const CLightList &>(named).clone());
    auto *copy = dynamic_cast<CDocumentActions *>(cloned.data());
    QVERIFY(copy);
    QCOMPARE(copy->name(), QStringLiteral("audit_actions"));
    // Checks only that the clone carries a provider along with the name; the provider is not
    // called.
    QVERIFY(bool(copy->certificateProvider()));
}

void TestDocumentActions::variantForms_data()
{
    QTest::addColumn<bool>("stream");
    QTest::newRow("dom") << false;
    QTest::newRow("stream") << true;
}

void TestDocumentActions::variantForms()
{
    QFETCH(bool, stream);
    const QVariant value = QVariant::fromValue(threeActions());
    CDocumentActions read;
    if (stream) {
        QByteArray bytes;
        QXmlStreamWriter writer(&bytes);
        Variant::writeVariant(writer, value, QStringLiteral("trail"), false);
        // Inside a variant the trail uses the general element form, without the DocumentActions
        // root that toXml writes.
        QVERIFY(!bytes.contains("<DocumentActions"));
        QXmlStreamReader reader(bytes);
        reader.readNextStartElement();
        read = Variant::readVariant(reader, QStringLiteral("trail")).value<CDocumentActions>();
    } else {
        QDomDocument doc;
        doc.appendChild(Variant::writeVariant(doc, value, QStringLiteral("trail"), false));
        read = Variant::readVariant(doc.documentElement(), QStringLiteral("trail")).value<CDocumentActions>();
    }
    QCOMPARE(ids(read), QStringList({"a", "b", "c"}));
    QCOMPARE(read.at(2).actionTime(), base.addSecs(120));
}

QTEST_GUILESS_MAIN(TestDocumentActions)
#include "tst_documentactions.moc"
