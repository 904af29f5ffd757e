/*
 * Checks the list of audit details: lookups by detail id, the collected names, conversion to maps,
 * the XML form and the generic list interface. Nearly all of it works on one five-item sample,
 * built afresh for each use, so a test may change its list freely. Both XML readers are fed the
 * same stream-written bytes and must agree on the result.
 */
#include "cdocumentactiondetails.h"
#include "variant.h"

#include <QDomDocument>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtTest>

class TestActionDetailList : public QObject
{
    Q_OBJECT
private slots:
    void lookups_data();
    void lookups();
    void names();
    void toList();
    void xmlRoundTrip_data();
    void xmlRoundTrip();
    void listInterface();
};

namespace {

CDocumentActionDetail makeDetail(const QString &detailId, const QString &name, const QByteArray &data)
{
    CDocumentActionDetail detail(detailId, name);
    detail.setDetailData(data);
    return detail;
}

// The order and gaps are deliberate, and tests rely on the positions. "F" occurs twice, "G" at
// index 1 has no name, index 3 has an empty id, and "H" at index 4 repeats a name and has no data.
CDocumentActionDetails sample()
{
    CDocumentActionDetails list;
    list << makeDetail("F", "first", "1") << makeDetail("G", "", "2") << makeDetail("F", "second", "3")
         << makeDetail("", "anonymous", "4") << makeDetail("H", "first", QByteArray());
    return list;
}

} // namespace

void TestActionDetailList::lookups_data()
{
    QTest::addColumn<bool>("withEmptyId");
    QTest::addColumn<QString>("detailId");
    QTest::addColumn<bool>("contained");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("data");
    // With two items of id "F", the lookups return the name and data of the earlier one.
    QTest::newRow("first of two") << true << "F" << true << "first" << QByteArray("1");
    // An empty name does not mean the id is missing, so only containsId can tell this row from the
    // next.
    QTest::newRow("no name") << true << "G" << true << "" << QByteArray("2");
    QTest::newRow("case differs") << true << "f" << false << "" << QByteArray();
    // An empty id is matched like any other id, and is found only while an item really has it.
    QTest::newRow("empty id present") << true << "" << true << "anonymous" << QByteArray("4");
    QTest::newRow("empty id absent") << false << "" << false << "" << QByteArray();
}

void TestActionDetailList::lookups()
{
    QFETCH(bool, withEmptyId);
    QFETCH(QString, detailId);
    QFETCH(bool, contained);
    QFETCH(QString, name);
    QFETCH(QByteArray, data);
    CDocumentActionDetails list = sample();
    // Index 3 is the sample's item with the empty id.
    if (!withEmptyId)
        list.removeAt(3);
    QCOMPARE(list.containsId(detailId), contained);
    QCOMPARE(list.nameForId(detailId), name);
    QCOMPARE(list.dataForId(detailId), data);
}

void TestActionDetailList::names()
{
    // Five items give four names: the empty one is skipped, while order and the repeated "first"
    // are kept.
    QCOMPARE(sample().names(), QStringList({"first", "second", "anonymous", "first"}));
    QVERIFY(CDocumentActionDetails().names().isEmpty());
}

void TestActionDetailList::toList()
{
    QCOMPARE(CDocumentActionDetails().toList(), QVariantList());
    const QVariantList maps = sample().toList();
    QCOMPARE(maps.size(), 5);
    QCOMPARE(maps.at(2).toMap().value("DetailName").toString(), QStringLiteral("second"));
    QVERIFY(!maps.at(4).toMap().contains("DetailData"));
}

void TestActionDetailList::xmlRoundTrip_data()
{
    QTest::addColumn<bool>("stream");
    QTest::newRow("dom") << false;
    QTest::newRow("stream") << true;
}

void TestActionDetailList::xmlRoundTrip()
{
    QFETCH(bool, stream);
    CDocumentActionDetails list = sample();
    list[1].setIsContext(true);
    list[1].setActionId(QStringLiteral("act"));
    // Set so that the reading side can show the shard id is not written.
    list[1].setShardId(QStringLiteral("shard"));
    QByteArray bytes;
    {
        // The writer's scope ends before the bytes it writes into are edited.
        QXmlStreamWriter writer(&bytes);
        Variant::writeVariant(writer, QVariant::fromValue(list), QStringLiteral("Details"), false);
    }
    // A stranger among the items reads as a default detail at its place.
    bytes.replace("</Details>", "<value type=\"int\">3</value></Details>");

    CDocumentActionDetails read;
    if (stream) {
        QXmlStreamReader reader(bytes);
        reader.readNextStartElement();
        read = Variant::readVariant(reader, QStringLiteral("Details")).value<CDocumentActionDetails>();
    } else {
        QDomDocument doc;
        QVERIFY(doc.setContent(bytes));
        read = Variant::readVariant(doc.documentElement(), QStringLiteral("Details")).value<CDocumentActionDetails>();
    }
    // Five written items plus the inserted stranger. The loop below runs over the original five,
    // and index 5 is checked on its own.
    QCOMPARE(read.size(), 6);
    for (int i = 0; i < list.size(); ++i) {
        QCOMPARE(read.at(i).detailId(), list.at(i).detailId());
        QCOMPARE(read.at(i).detailName(), list.at(i).detailName());
        QCOMPARE(read.at(i).detailData(), list.at(i).detailData());
    }
    QCOMPARE(read.at(1).isContext(), true);
    QCOMPARE(read.at(1).actionId(), QStringLiteral("act"));
    QCOMPARE(read.at(1).shardId(), QString());
    QCOMPARE(read.at(5).detailId(), QString());
    QCOMPARE(read.at(5).detailData(), QByteArray());
}

void TestActionDetailList::listInterface()
{
    CDocumentActionDetails list = sample();
    CLightList &rows = list;
    // Indexes just outside both ends, -1 and 5, are ignored and leave the count at five.
    rows.removeObject(-1);
    rows.removeObject(rows.getCount());
    QCOMPARE(rows.getCount(), 5);
    rows.removeObject(0);
    QCOMPARE(list.first().detailId(), QStringLiteral("G"));
    // The new object is already appended to the list, and the returned pointer refers to that
    // element, since a property set through it shows up in last(). With one item removed before,
    // the count is five again.
    QVERIFY(rows.createObject()->setProperty("detail_id", QStringLiteral("new")));
    QCOMPARE(list.last().detailId(), QStringLiteral("new"));
    // The clone and the new list belong to the caller, hence the scoped pointers.
    QScopedPointer<CLightList> clone(rows.clone());
    QCOMPARE(clone->getCount(), 5);
    QScopedPointer<CLightList> fresh(rows.newList());
    // newList() gives an empty list of the same concrete class, even when called through the base
    // interface.
    QVERIFY(dynamic_cast<CDocumentActionDetails *>(fresh.data()));
    QCOMPARE(fresh->getCount(), 0);
    rows.clearList();
    QVERIFY(list.isEmpty());
    QCOMPARE(CDocumentActionDetails(sample()).size(), 5);
}

QTEST_GUILESS_MAIN(TestActionDetailList)
#include "tst_actiondetaillist.moc"
