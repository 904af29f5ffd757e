// The request and result records of the document web services: the map form of a result,
// the readers of the SOAP and REST request maps and their refusals.
#include "ccriteria.h"
#include "wsrecords.h"

#include <QtTest>

Q_DECLARE_METATYPE(WS::Result)

class tst_WsRecords : public QObject
{
    Q_OBJECT
private slots:
    void resultToMap_data();
    void resultToMap();
    void queryRequest_data();
    void queryRequest();
    void getRequest_data();
    void getRequest();
    void relationFromKey_data();
    void relationFromKey();
    void toSetKeepsEachElementOnce();
};

// Empty data, error and id leave no key in the map, so the expected maps list just the filled
// members. Status 0 is written as OK and 1 as ERROR.
void tst_WsRecords::resultToMap_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("data");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QVariantMap>("expected");
    QTest::newRow("ok alone") << 0 << QStringList() << QString() << QString() << QVariantMap{{"Status", "OK"}};
    QTest::newRow("error without data or id") << 1 << QStringList() << "Bad" << QString()
                                             << QVariantMap{{"Status", "ERROR"}, {"Error", "Bad"}};
    QTest::newRow("ok with data and id") << 0 << QStringList{"a", "b"} << QString() << "D1"
                                        << QVariantMap{{"Status", "OK"}, {"Data", QStringList{"a", "b"}}, {"Id", "D1"}};
    // A status with no text of its own leaves out the Status key; the error is still reported.
    QTest::newRow("status outside 0 and 1") << 7 << QStringList() << "x" << QString() << QVariantMap{{"Error", "x"}};
}

void tst_WsRecords::resultToMap()
{
    QFETCH(int, status);
    QFETCH(QStringList, data);
    QFETCH(QString, error);
    QFETCH(QString, id);
    QFETCH(QVariantMap, expected);
    WS::Result r;
    r.status = status;
    r.data = data;
    r.error = error;
    r.id = id;
    QCOMPARE(r.toMap(false), expected);
    QCOMPARE(r.toMap(true), (QVariantMap{{"Result", expected}}));
    // Converting a result to QVariant gives the wrapped form, the same as toMap(true), with the
    // outer Result key.
    QCOMPARE(QVariant(r), QVariant(QVariantMap{{"Result", expected}}));
}

// The three counts are checked after a refusal too, so for the error rows they state how much was
// read before the exception.
void tst_WsRecords::queryRequest_data()
{
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("criteria");
    QTest::addColumn<int>("orderBy");
    QTest::addColumn<int>("limit");
    const QVariantMap good{{"Field", "Id"}, {"Relation", "Equal"}, {"Value", "D1"}};
    QTest::newRow("no lists") << QVariantMap() << QString() << 0 << 0 << 0;
    // Limit arrives as text and is converted: "25" becomes 25. In the next row "many" cannot be
    // converted and gives 0, the same as no limit, without a refusal.
    QTest::newRow("full") << QVariantMap{{"CriteriaList", QVariantList{good, QVariantMap{{"Field", "CreationDate"}, {"Relation", "Between"}, {"Value", "a"}, {"Value2", "b"}}}},
                                         {"OrderByList", QVariantList{QVariantMap{{"Field", "Id"}, {"Order", "Descending"}}}},
                                         {"Limit", "25"}}
                          << QString() << 2 << 1 << 25;
    QTest::newRow("limit not a number") << QVariantMap{{"Limit", "many"}} << QString() << 0 << 0 << 0;
    // A missing field is accepted in a criterion and read as an empty string, whereas an order
    // entry without a field is refused.
    QTest::newRow("criterion without field") << QVariantMap{{"CriteriaList", QVariantList{QVariantMap{{"Relation", "Less"}}}}}
                                             << QString() << 1 << 0 << 0;
    // The first criterion is valid and already stored when the second one is refused, hence an
    // error together with a count of 1.
    QTest::newRow("missing relation") << QVariantMap{{"CriteriaList", QVariantList{good, QVariantMap{{"Field", "Id"}}}}}
                                      << "Missing criteria relation!" << 1 << 0 << 0;
    QTest::newRow("unknown relation") << QVariantMap{{"CriteriaList", QVariantList{QVariantMap{{"Field", "Id"}, {"Relation", "Like"}}}}}
                                      << "Invalid criteria relation Like!" << 0 << 0 << 0;
    // Both keys are missing, but the field is checked first, so its message is the one thrown.
    QTest::newRow("order without field and order") << QVariantMap{{"OrderByList", QVariantList{QVariantMap()}}}
                                                   << "Missing order by field!" << 0 << 0 << 0;
    QTest::newRow("order without order") << QVariantMap{{"OrderByList", QVariantList{QVariantMap{{"Field", "Id"}}}}}
                                         << "Missing sort order!" << 0 << 0 << 0;
}

void tst_WsRecords::queryRequest()
{
    QFETCH(QVariantMap, map);
    QFETCH(QString, error);
    QFETCH(int, criteria);
    QFETCH(int, orderBy);
    QFETCH(int, limit);
    WS::QueryRequest r;
    // Stays empty when nothing is thrown, so a single comparison covers the rows that succeed and
    // the ones that are refused.
    QString thrown;
    try {
        r.readFromSOAP(map);
    } catch (const WS::Result &result) {
        QCOMPARE(result.status, 1);
        QVERIFY(result.data.isEmpty());
        QVERIFY(result.id.isEmpty());
        thrown = result.error;
    }
    QCOMPARE(thrown, error);
    QCOMPARE(r.criteria.size(), criteria);
    QCOMPARE(r.orderBy.size(), orderBy);
    QCOMPARE(r.limit, limit);
    // The codes are those of relationFromKey(): 3 for Equal and 9 for Between. Indexing is
    // possible because the size checks above have already returned from the test on a mismatch.
    if (QTest::currentDataTag() == QByteArray("full")) {
        QCOMPARE(r.criteria[0].field, QString("Id"));
        QCOMPARE(r.criteria[0].relation, 3);
        QCOMPARE(r.criteria[0].value, QVariant("D1"));
        // An absent Value2 stays an invalid QVariant, which can be told apart from an empty value.
        QVERIFY(!r.criteria[0].value2.isValid());
        QCOMPARE(r.criteria[1].relation, 9);
        QCOMPARE(r.criteria[1].value2, QVariant("b"));
        QCOMPARE(r.orderBy[0].order, QString("Descending"));
    }
    if (QTest::currentDataTag() == QByteArray("criterion without field"))
        QCOMPARE(r.criteria[0].field, QString());
}

void tst_WsRecords::getRequest_data()
{
    QTest::addColumn<bool>("rest");
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("xmlData");
    QTest::addColumn<bool>("attachments");
    // The same map holds Id and DocId with different values, so the result shows which key was
    // read: SOAP takes Id and gives D1, REST takes DocId and gives D2.
    QTest::newRow("soap") << false << QVariantMap{{"Id", "D1"}, {"DocId", "D2"}, {"ReturnXmlData", true}} << "D1" << true << false;
    QTest::newRow("rest reads DocId") << true << QVariantMap{{"Id", "D1"}, {"DocId", "D2"}, {"ReturnXmlData", "true"}}
                                      << "D2" << true << false;
    // REST flags are texts. "false" and "0" count as false, and "yes" in the next row as true,
    // which matches how QVariant turns strings into bool.
    QTest::newRow("rest false texts") << true << QVariantMap{{"DocId", "D2"}, {"ReturnXmlData", "false"}, {"ReturnAttachments", "0"}}
                                      << "D2" << false << false;
    QTest::newRow("rest other text") << true << QVariantMap{{"ReturnAttachments", "yes"}} << QString() << false << true;
}

void tst_WsRecords::getRequest()
{
    QFETCH(bool, rest);
    QFETCH(QVariantMap, map);
    QFETCH(QString, id);
    QFETCH(bool, xmlData);
    QFETCH(bool, attachments);
    WS::GetRequest r;
    // Every member is overwritten, so what an earlier read left does not survive.
    r.returnXmlData = !xmlData;
    // None of the rows supplies a schema, so the old text can disappear only if the reader resets
    // the member.
    r.schema = QStringLiteral("old");
    rest ? r.readFromREST(map) : r.readFromSOAP(map);
    QCOMPARE(r.id, id);
    QCOMPARE(r.returnXmlData, xmlData);
    QCOMPARE(r.returnAttachments, attachments);
    QCOMPARE(r.schema, QString());
}

// Code 0 stands for a key that is not known. The match is case-sensitive, so "equal" gives 0 while
// "Equal" gives 3. The query reader refuses Like, which has code 0 here.
void tst_WsRecords::relationFromKey_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("code");
    QTest::newRow("Equal") << "Equal" << 3;
    QTest::newRow("Between") << "Between" << 9;
    QTest::newRow("Less") << "Less" << 1;
    QTest::newRow("NotIn") << "NotIn" << 11;
    QTest::newRow("Like") << "Like" << 0;
    QTest::newRow("lower case") << "equal" << 0;
    QTest::newRow("empty") << "" << 0;
}

void tst_WsRecords::relationFromKey()
{
    QFETCH(QString, key);
    QFETCH(int, code);
    QCOMPARE(CCriteria::relationFromKey(key), code);
}

void tst_WsRecords::toSetKeepsEachElementOnce()
{
    // QSet has no order, so the comparison depends only on which elements are present: b, a, b
    // leaves two.
    QCOMPARE(toSet(QList<QString>{"b", "a", "b"}), (QSet<QString>{"a", "b"}));
    QCOMPARE(toSet(QList<int>()), QSet<int>());
}

QTEST_MAIN(tst_WsRecords)
#include "tst_wsrecords.moc"
