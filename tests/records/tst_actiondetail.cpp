/*
 * Checks one audit detail record and the profile stored beside it: how a detail is filled from a
 * value object, and how it survives JSON, column access, map and XML forms. Slots ending in _data
 * run first and fill a table, and the slot of the same name then runs once per row and fetches its
 * columns. The detail tests build their own objects and share nothing. The two profile tests
 * depend on the process-wide application name, so they set it before constructing the profile
 * whose name they check.
 */
#include "cauditlogfielddata.h"
#include "cdocumentactiondetail.h"
#include "cdocumentactionprofile.h"
#include "json.h"
#include "variant.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtTest>

class TestActionDetail : public QObject
{
    Q_OBJECT
private slots:
    void fromValueDetail();
    void valueJsonAsGenericWriter_data();
    void valueJsonAsGenericWriter();
    void columns();
    void mapForm();
    void xmlRoundTrip_data();
    void xmlRoundTrip();
    void constructorsAndSharing();
    void profileRoundTrip();
    void profileCopiesTakeProcessName();
};

void TestActionDetail::fromValueDetail()
{
    auto value = std::make_shared<CAuditLogFieldData>(QStringLiteral("from"), QStringLiteral("FROM"),
                                                      CAuditLogFieldValue(QStringLiteral("a@b.c")));
    CDocumentActionDetail detail(value);
    QCOMPARE(detail.detailId(), QStringLiteral("FROM"));
    // The caption "FROM" became the detail id, while the field id "from" travels only inside the
    // JSON. The name is left empty by this constructor.
    QCOMPARE(detail.detailName(), QString());
    bool ok = false;
    const QVariantMap parsed = JSon::read(detail.detailData(), &ok).toMap();
    QVERIFY(ok);
    QCOMPARE(parsed, value->toMap());
    QCOMPARE(parsed.value("fieldId").toString(), QStringLiteral("from"));
}

// The value detail writes its JSON without the generic map-and-document way; the stored bytes
// must stay those of the generic writer, escapes and key order included.
void TestActionDetail::valueJsonAsGenericWriter_data()
{
    QTest::addColumn<QString>("fieldId");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QVariantList>("values");

    // The explicit length matters: without it fromUtf16 stops at the first zero unit, and the
    // "other controls" row holds one as its second of five units.
    const auto text = [](const char16_t *units, int size) { return QString::fromUtf16(units, size); };
    QTest::newRow("plain") << "from" << "FROM" << QVariantList{QStringLiteral("desk@corp.example")};
    QTest::newRow("quotes and backslashes") << "sub\"ject" << "A\\B" << QVariantList{QStringLiteral("say \"hi\" \\ / bye")};
    QTest::newRow("named controls") << "body" << "Body" << QVariantList{QStringLiteral("a\bb\fc\nd\re\tf")};
    QTest::newRow("other controls") << "body" << "\x1f" << QVariantList{text(u"\x01\x00x\x1f\x7f", 5)};
    QTest::newRow("html") << "body" << "Body" << QVariantList{QStringLiteral("<p><b>x</b> &amp; y</p>\n<hr/>")};
    QTest::newRow("non-ASCII") << "subject" << QString::fromUtf8("Zadeva č") << QVariantList{QString::fromUtf8("Število opozoril: ä€中")};
    QTest::newRow("surrogate pair") << "subject" << "S" << QVariantList{QString::fromUtf8("mail \xF0\x9F\x93\xA7 sent")};
    // The literal is split because "b" is a hex digit and would otherwise be taken into the escape
    // before it.
    QTest::newRow("lone high surrogate") << "subject" << "S" << QVariantList{text(u"a\xD83D" u"b", 3)};
    QTest::newRow("lone low surrogate at the end") << "subject" << text(u"\xDC00", 1) << QVariantList{text(u"a\xDCA7", 2)};
    QTest::newRow("empty text") << "account" << "" << QVariantList{QStringLiteral("")};
    QTest::newRow("null text") << QString() << QString() << QVariantList{QString()};
    // An invalid variant still counts as one value, unlike the next row, where the list itself is
    // empty. The two must stay distinct in the JSON.
    QTest::newRow("no value") << "to" << "TO" << QVariantList{QVariant()};
    QTest::newRow("no values at all") << "to" << "TO" << QVariantList{};
    QTest::newRow("two texts") << "to" << "TO" << QVariantList{QStringLiteral("a"), QStringLiteral("b\"")};
    QTest::newRow("integer") << "n" << "N" << QVariantList{42};
    // This is 9007199254740992, the limit up to which a double holds every integer exactly, so a
    // detour through double or exponent notation would show here.
    QTest::newRow("large integer") << "n" << "N" << QVariantList{qint64(1) << 53};
    QTest::newRow("real") << "n" << "N" << QVariantList{0.1};
    QTest::newRow("boolean") << "b" << "B" << QVariantList{true};
    QTest::newRow("date") << "d" << "D" << QVariantList{QDate(2026, 12, 16)};
    QTest::newRow("date and time") << "d" << "D" << QVariantList{QDateTime(QDate(2026, 12, 16), QTime(1, 2, 3, 4))};
    QTest::newRow("nested") << "m" << "M" << QVariantList{QVariantMap{{"k", QVariantList{1, "\"x\""}}, {"e", QVariantMap()}}};
    QTest::newRow("text and number") << "m" << "M" << QVariantList{QStringLiteral("t"), 7};
}

void TestActionDetail::valueJsonAsGenericWriter()
{
    QFETCH(QString, fieldId);
    QFETCH(QString, caption);
    QFETCH(QVariantList, values);
    auto value = std::make_shared<CAuditLogFieldData>(fieldId, caption);
    // An empty list appends nothing, so that row compares the JSON of a detail without values.
    for (const QVariant &v : values)
        value->values().append(CAuditLogFieldValue(v));
    // Rows with one value also get a display text built from the caption, so its special
    // characters plus a newline pass through the escaping of a second text. For "quotes and
    // backslashes" the display is A\B followed by a newline.
    if (values.size() == 1)
        value->values()[0].setDisplay(caption + QStringLiteral("\n"));
    // The generic writer's bytes are the reference. They are compared as bytes, not as parsed
    // JSON, because parsing would hide differences in key order or escaping.
    const QByteArray generic = JSon::writeToByteArray(value->toMap());
    QCOMPARE(value->toJson(), generic);
    QCOMPARE(CDocumentActionDetail(value).detailData(), generic);
}

void TestActionDetail::columns()
{
    CDocumentActionDetail detail;
    QCOMPARE(detail.tableName(), QStringLiteral("quv_audit_log_details"));
    QCOMPARE(detail.properties(),
             QStringList({"id", "action_id", "detail_id", "detail_name", "detail_data"}));
    // is_context can be set by name although properties() does not list it. The integer 1 reads
    // back as true.
    QVERIFY(detail.setProperty("is_context", 1));
    QCOMPARE(detail.property("is_context").toBool(), true);
    // Text given for the data column is converted and comes back as bytes.
    QVERIFY(detail.setProperty("detail_data", QStringLiteral("bytes")));
    QCOMPARE(detail.property("detail_data").toByteArray(), QByteArray("bytes"));
    // The expected warning has to be announced before the call that emits it, and its text must
    // match exactly. If it is not emitted, the test fails.
    QTest::ignoreMessage(QtWarningMsg, "CDocumentActionDetail::setProperty(): no property 'shard_id'");
    QVERIFY(!detail.setProperty("shard_id", "x"));
    // Column names are case-sensitive: "id" is listed above, "ID" is unknown and gives an invalid
    // variant.
    QTest::ignoreMessage(QtWarningMsg, "CDocumentActionDetail::property(): no property 'ID'");
    QVERIFY(!detail.property("ID").isValid());
}

void TestActionDetail::mapForm()
{
    CDocumentActionDetail detail(QStringLiteral("d"), QStringLiteral("n"));
    QVariantMap map = detail.toMap();
    // Empty data leaves its key out of the map altogether, while IsContext is written even when
    // false.
    QVERIFY(!map.contains("DetailData"));
    QCOMPARE(map.value("IsContext"), QVariant(false));
    detail.setDetailData(QByteArray("{}"));
    QCOMPARE(detail.toMap().value("DetailData").toByteArray(), QByteArray("{}"));
}

void TestActionDetail::xmlRoundTrip_data()
{
    QTest::addColumn<bool>("stream");
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("dom") << false << QByteArray("{\"k\":\"v\"}");
    QTest::newRow("stream") << true << QByteArray("{\"k\":\"v\"}");
    QTest::newRow("dom, no data") << false << QByteArray();
    QTest::newRow("stream, no data") << true << QByteArray();
}

void TestActionDetail::xmlRoundTrip()
{
    QFETCH(bool, stream);
    QFETCH(QByteArray, data);
    // A shard id is set here only so that the last check can show that the XML does not carry it.
    CDocumentActionDetail detail(QStringLiteral("det"), QStringLiteral("name"), QStringLiteral("shard-1"));
    detail.setId(QStringLiteral("id1"));
    detail.setActionId(QStringLiteral("act1"));
    detail.setDetailData(data);
    detail.setIsContext(true);

    QByteArray bytes;
    CDocumentActionDetail read;
    if (stream) {
        QXmlStreamWriter writer(&bytes);
        Variant::writeVariant(writer, QVariant::fromValue(detail), QStringLiteral("detail"), false);
        QXmlStreamReader reader(bytes);
        // The reader starts before the root element, so it has to be moved onto it before the
        // variant can be read.
        reader.readNextStartElement();
        read = Variant::readVariant(reader, QStringLiteral("detail")).value<CDocumentActionDetail>();
    } else {
        QDomDocument doc;
        doc.appendChild(Variant::writeVariant(doc, QVariant::fromValue(detail), QStringLiteral("detail"), false));
        bytes = doc.toByteArray();
        // Empty data writes no DetailData element at all, yet must still read back as empty data
        // below.
        QCOMPARE(doc.documentElement().elementsByTagName("DetailData").size(), data.isEmpty() ? 0 : 1);
        // This branch reads from the tree just built, so the bytes taken from it serve only the
        // IsContext check.
        read = Variant::readVariant(doc.documentElement(), QStringLiteral("detail")).value<CDocumentActionDetail>();
    }
    QVERIFY(bytes.contains("IsContext"));
    QCOMPARE(read.id(), QStringLiteral("id1"));
    QCOMPARE(read.actionId(), QStringLiteral("act1"));
    QCOMPARE(read.detailId(), QStringLiteral("det"));
    QCOMPARE(read.detailName(), QStringLiteral("name"));
    QCOMPARE(read.detailData(), data);
    QCOMPARE(read.isContext(), true);
    QCOMPARE(read.shardId(), QString());
}

void TestActionDetail::constructorsAndSharing()
{
    CDocumentActionDetail detail(QStringLiteral("d"), QStringLiteral("n"), QStringLiteral("s"));
    QCOMPARE(detail.shardId(), QStringLiteral("s"));
    QVERIFY(detail.detailData().isEmpty());
    CDocumentActionDetail copy = detail;
    QVERIFY(copy == detail);
    // The name set is the one the copy already has, and still the two become unequal. Equality
    // thus tells whether two details share their data, not whether their contents match, which is
    // also why two default details differ.
    copy.setDetailName(QStringLiteral("n"));
    QVERIFY(copy != detail);
    QVERIFY(CDocumentActionDetail() != CDocumentActionDetail());
}

void TestActionDetail::profileRoundTrip()
{
    QCoreApplication::setApplicationName(QStringLiteral("writer"));
    const CDocumentActionProfile profile(CDocumentActionProfile::Caller(3));
    const QByteArray xml = profile.toXml();
    // The name changes between writing and reading to show that the profile read back takes the
    // name of the reading process, while the caller number 3 comes from the XML.
    QCoreApplication::setApplicationName(QStringLiteral("reader"));
    const CDocumentActionProfile read = CDocumentActionProfile::fromXml(xml);
    QCOMPARE(int(read.caller()), 3);
    QCOMPARE(read.processName(), QStringLiteral("reader"));

    // Input that is no profile raises no error: it yields caller 0 with the current process name.
    const CDocumentActionProfile fallback = CDocumentActionProfile::fromXml(QByteArray("no profile here"));
    QCOMPARE(int(fallback.caller()), 0);
    QCOMPARE(fallback.processName(), QStringLiteral("reader"));
}

void TestActionDetail::profileCopiesTakeProcessName()
{
    QCoreApplication::setApplicationName(QStringLiteral("old"));
    const CDocumentActionProfile older;
    QCoreApplication::setApplicationName(QStringLiteral("new"));
    // Copy construction takes the application name of the moment, whereas the assignment below
    // carries over the name held by its source. Code that must keep the recorded name therefore
    // has to assign.
    const CDocumentActionProfile copied(older);
    CDocumentActionProfile assigned;
    assigned = older;
    QCOMPARE(copied.processName(), QStringLiteral("new"));
    QCOMPARE(assigned.processName(), QStringLiteral("old"));
    QCOMPARE(older.processName(), QStringLiteral("old"));
}

QTEST_GUILESS_MAIN(TestActionDetail)
#include "tst_actiondetail.moc"
