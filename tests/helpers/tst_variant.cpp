/*
 * Sends QVariant values through each of the forms Variant stores them in and checks that they come
 * back unchanged: XML by stream reader and writer, XML by DOM, and QDataStream bytes. One table of
 * values, values(), feeds all three round trips, and compareValues() judges their results. The
 * stored-form rows fix the exact XML text, and the rows with broken input fix what a reader
 * reports and where it stops. initTestCase() has to run before the rows are used, since it
 * registers the two record types, their comparators and their read and write functions.
 */
#include "variant.h"

#include <QDataStream>
#include <QDate>
#include <QDateTime>
#include <QDomDocument>
#include <QTest>
#include <QTime>
#include <QTimeZone>
#include <QUrl>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cmath>
#include <limits>

// Two small record types: one registers only the stream pair, the other only the DOM pair, so that
// both bridges between the forms are exercised.
struct StreamRecord
{
    int number = 0;
    QString label;
    // QVariant equality gets here through the comparator registered in initTestCase(). QString
    // equality makes no difference between null and empty, so a null label equals an empty one.
    bool operator==(const StreamRecord &o) const { return number == o.number && label == o.label; }
};
// QVariant::fromValue() and value<>() need this declaration, which has to stand at global scope,
// outside the namespace below.
Q_DECLARE_METATYPE(StreamRecord)

struct DomRecord
{
    QStringList tags;
    bool operator==(const DomRecord &o) const { return tags == o.tags; }
};
Q_DECLARE_METATYPE(DomRecord)

namespace {

// Writes child elements only and opens no element for the record itself; readStreamRecord()
// likewise starts inside one.
void writeStreamRecord(QXmlStreamWriter &w, const QVariant &v)
{
    const StreamRecord r = v.value<StreamRecord>();
    w.writeTextElement(QStringLiteral("number"), QString::number(r.number));
    // The label goes through writeVariant() rather than writeTextElement() so that text XML cannot
    // carry as it stands survives, such as the "\r\n" that ends the label in the "stream record"
    // row.
    Variant::writeVariant(w, QVariant(r.label), QStringLiteral("label"));
}

QVariant readStreamRecord(QXmlStreamReader &r)
{
    StreamRecord rec;
    // The loop ends at the record's own end tag. That works only because every branch consumes its
    // child up to the child's end tag; a branch that did not would make the loop end early or take
    // a grandchild for a field.
    while (r.readNextStartElement()) {
        if (r.name() == QLatin1String("number"))
            rec.number = r.readElementText().toInt();
        else if (r.name() == QLatin1String("label"))
            rec.label = Variant::readVariant(r, QStringLiteral("label")).toString();
        else
            r.skipCurrentElement();
    }
    return QVariant::fromValue(rec);
}

void writeDomRecord(QDomDocument &doc, QDomElement &e, const QVariant &v)
{
    // An empty list appends nothing, and readDomRecord() turns an element without tags back into
    // an empty list.
    for (const QString &t : v.value<DomRecord>().tags) {
        QDomElement tag = doc.createElement(QStringLiteral("tag"));
        tag.appendChild(doc.createTextNode(t));
        e.appendChild(tag);
    }
}

QVariant readDomRecord(const QDomElement &e)
{
    DomRecord rec;
    // Walks only the "tag" children, in document order, so the list keeps its order and other
    // children are passed over.
    for (QDomElement t = e.firstChildElement(QStringLiteral("tag")); !t.isNull();
         t = t.nextSiblingElement(QStringLiteral("tag")))
        rec.tags.append(t.text());
    return QVariant::fromValue(rec);
}

// Wraps the value in a root element and puts a sibling behind it, which lets streamRoundTrip() see
// whether reading the value consumed too much or too little.
QByteArray writeInRoot(const QVariant &value, const QString &name = QString())
{
    QByteArray bytes;
    QXmlStreamWriter w(&bytes);
    // Indentation puts white space between elements, so the reader has to cope with blanks around
    // nested values.
    w.setAutoFormatting(true);
    w.setAutoFormattingIndent(2);
    w.writeStartDocument();
    w.writeStartElement(QStringLiteral("root"));
    Variant::writeVariant(w, value, name);
    w.writeEmptyElement(QStringLiteral("after"));
    w.writeEndElement();
    w.writeEndDocument();
    return bytes;
}

} // namespace

// QtTest calls initTestCase() first, then each _data slot before its test, and runs the test once
// per row. The three round trips share their rows by calling values() from their _data slots.
class tst_Variant : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void streamRoundTrip_data() { values(); }
    void streamRoundTrip();
    void domRoundTrip_data() { values(); }
    void domRoundTrip();
    void bytesRoundTrip_data() { values(); }
    void bytesRoundTrip();
    void storedForm_data();
    void storedForm();
    void badElements_data();
    void badElements();
    void bytesArePlainDataStream();
    void badBytes_data();
    void badBytes();

private:
    void values();
    static void compareValues(const QVariant &got, const QVariant &expected);
};

void tst_Variant::initTestCase()
{
    qRegisterMetaType<StreamRecord>("StreamRecord");
    qRegisterMetaType<DomRecord>("DomRecord");
    // Without these comparators QVariant would not call the records' operator==, and a record read
    // back could not equal its original.
    QMetaType::registerEqualsComparator<StreamRecord>();
    QMetaType::registerEqualsComparator<DomRecord>();
    Variant::registerStreamOperators("StreamRecord", writeStreamRecord, readStreamRecord);
    Variant::registerDomOperators("DomRecord", writeDomRecord, readDomRecord);
}

void tst_Variant::values()
{
    QTest::addColumn<QVariant>("value");

    const QDateTime local(QDate(2024, 2, 29), QTime(23, 59, 58, 7));
    // The offset is 5400 seconds, or +01:30, so this is 1999-12-30T23:32:03.450 in UTC: an offset
    // lost or cut to whole hours changes the result, and the date differs too.
    const QDateTime offset(QDate(1999, 12, 31), QTime(1, 2, 3, 450), Qt::OffsetFromUTC, 5400);

    QTest::newRow("invalid") << QVariant();
    QTest::newRow("int") << QVariant(42);
    QTest::newRow("int min") << QVariant(std::numeric_limits<int>::min());
    // This is -(2^53 + 1), which a double cannot hold; a detour through double would give
    // -9007199254740992.
    QTest::newRow("longlong") << QVariant(qlonglong(-9007199254740993LL));
    // The largest 64-bit value, 2^64 - 1, does not fit a signed qlonglong.
    QTest::newRow("ulonglong") << QVariant(qulonglong(18446744073709551615ULL));
    QTest::newRow("uint") << QVariant(4000000000u);
    QTest::newRow("bool true") << QVariant(true);
    QTest::newRow("bool false") << QVariant(false);
    QTest::newRow("double") << QVariant(0.1);
    QTest::newRow("double tiny") << QVariant(4.9406564584124654e-324);
    QTest::newRow("double infinity") << QVariant(-std::numeric_limits<double>::infinity());
    QTest::newRow("text") << QVariant(QStringLiteral("Grüße, 世界 😀"));
    QTest::newRow("text markup") << QVariant(QStringLiteral("<a href=\"x\">&amp;</a> ]]> '"));
    QTest::newRow("text blanks") << QVariant(QStringLiteral("  two  \n\tlines  "));
    // An XML parser turns "\r\n" and a lone "\r" into "\n", so written as plain text this would
    // come back as "line1\nline2\n".
    QTest::newRow("text crlf") << QVariant(QStringLiteral("line1\r\nline2\r"));
    // U+0001, U+0000 and U+FFFF are not allowed in XML 1.0, not even as character references, so
    // the string needs an encoding of its own.
    QTest::newRow("text control") << QVariant(QString::fromUtf16(u"a\u0001b", 3) + QChar(0) + QChar(0xFFFF));
    QTest::newRow("text empty") << QVariant(QStringLiteral(""));
    QTest::newRow("text null") << QVariant(QString());
    QTest::newRow("date-time local") << QVariant(local);
    QTest::newRow("date-time utc") << QVariant(local.toUTC());
    QTest::newRow("date-time offset") << QVariant(offset);
    QTest::newRow("date-time null") << QVariant(QDateTime());
    QTest::newRow("date") << QVariant(QDate(2001, 9, 11));
    QTest::newRow("time") << QVariant(QTime(7, 8, 9, 10));
    QTest::newRow("url") << QVariant(QUrl(QStringLiteral("https://example.org/a?b=c#d")));
    // The length is given because the first byte is a NUL, at which a QByteArray made from the
    // literal alone would end.
    QTest::newRow("bytes") << QVariant(QByteArray("\x00\x01\xff<>&", 6));
    QTest::newRow("bytes empty") << QVariant(QByteArray(""));
    QTest::newRow("text list") << QVariant(QStringList{QStringLiteral("a"), QString(), QStringLiteral("|"),
                                                       QStringLiteral("x\r\ny")});
    QTest::newRow("text list empty") << QVariant(QStringList());
    QVariantMap inner;
    inner.insert(QStringLiteral("when"), local);
    // An empty key is still a key, and its invalid value must come back as an entry rather than
    // vanish.
    inner.insert(QStringLiteral(""), QVariant());
    inner.insert(QStringLiteral("list"), QVariantList{1, QStringLiteral("two"), QVariantList{true, 2.5}});
    QTest::newRow("nested list") << QVariant(QVariantList{QVariant(1), QVariant(QStringLiteral("a")),
                                                           QVariant(QVariantList{QVariant(false), QVariant(inner)}),
                                                           QVariant(QVariantList())});
    QVariantMap map;
    map.insert(QStringLiteral("b"), QByteArray("zz"));
    map.insert(QStringLiteral("B"), QStringList{QStringLiteral("q")});
    // Keys are stored in an attribute, as the "map" row of storedForm_data() shows, so quotes,
    // ampersands and angle brackets must be escaped there.
    map.insert(QStringLiteral("key with \"quotes\" & <tags>"), inner);
    QTest::newRow("map") << QVariant(map);
    QVariantHash hash;
    hash.insert(QStringLiteral("n"), 3);
    hash.insert(QStringLiteral("m"), map);
    QTest::newRow("hash") << QVariant(hash);
    QTest::newRow("stream record") << QVariant::fromValue(StreamRecord{7, QStringLiteral("seven\r\n")});
    QTest::newRow("dom record") << QVariant::fromValue(DomRecord{{QStringLiteral("x"), QStringLiteral("y & z")}});
    QTest::newRow("records in a map")
        << QVariant(QVariantMap{{QStringLiteral("s"), QVariant::fromValue(StreamRecord{-1, QString()})},
                                {QStringLiteral("d"), QVariant(QVariantList{QVariant::fromValue(DomRecord{})})}});
}

// A failing QCOMPARE returns from this function only, so the calling test runs on after the
// failure is recorded. Type and null state are compared before equality because QVariant equality
// may convert between number types and QString equality ignores null. Both checks see the
// outermost value only: a null string inside a list that came back empty would pass.
void tst_Variant::compareValues(const QVariant &got, const QVariant &expected)
{
    QCOMPARE(got.isValid(), expected.isValid());
    QCOMPARE(got.userType(), expected.userType());
    QCOMPARE(got.isNull(), expected.isNull());
    QCOMPARE(got, expected);
    // Equal date-times may still differ in how they keep their zone; a stored value should not.
    if (expected.userType() == QMetaType::QDateTime)
        QCOMPARE(got.toDateTime().offsetFromUtc(), expected.toDateTime().offsetFromUtc());
}

void tst_Variant::streamRoundTrip()
{
    QFETCH(QVariant, value);
    // Each value is written twice: an empty name gives the default tag "value", the other the tag
    // "field".
    for (const QString &name : {QString(), QStringLiteral("field")}) {
        const QByteArray doc = writeInRoot(value, name);
        QXmlStreamReader r(doc);
        // The first call enters the root, the second stops on the value's start tag, where
        // readVariant() expects the reader.
        QVERIFY(r.readNextStartElement());
        QVERIFY(r.readNextStartElement());
        QCOMPARE(r.name().toString(), name.isEmpty() ? QStringLiteral("value") : name);
        const QVariant read = Variant::readVariant(r, name);
        QVERIFY2(!r.hasError(), qPrintable(r.errorString() + "\n" + doc));
        compareValues(read, value);
        // The next sibling must be the caller's to find.
        QVERIFY(r.readNextStartElement());
        QCOMPARE(r.name().toString(), QStringLiteral("after"));
    }
}

void tst_Variant::domRoundTrip()
{
    QFETCH(QVariant, value);
    QDomDocument doc;
    QDomElement root = doc.createElement(QStringLiteral("root"));
    doc.appendChild(root);
    // writeVariant() returns the new element without placing it in the tree, so the caller appends
    // it.
    root.appendChild(Variant::writeVariant(doc, value, QString()));
    const QDomElement element = root.firstChildElement();
    QCOMPARE(element.tagName(), QStringLiteral("value"));
    compareValues(Variant::readVariant(element, QString()), value);

    // DOM and stream writers give the same document, so either reader takes the other's output.
    QDomDocument parsed;
    QVERIFY(parsed.setContent(doc.toByteArray(2)));
    QXmlStreamReader r(doc.toByteArray(2));
    QVERIFY(r.readNextStartElement());
    QVERIFY(r.readNextStartElement());
    compareValues(Variant::readVariant(r, QString()), value);
}

void tst_Variant::bytesRoundTrip()
{
    QFETCH(QVariant, value);
    const QByteArray bytes = Variant::variantToByteArrayStream(value, QString());
    // Even an invalid QVariant must produce bytes.
    QVERIFY(!bytes.isEmpty());
    compareValues(Variant::byteArrayToVariantStream(bytes), value);
}

// Stored documents depend on this form; these rows pin it down.
void tst_Variant::storedForm_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("element");

    QTest::newRow("int") << QVariant(-5) << "<value type=\"int\">-5</value>";
    QTest::newRow("bool") << QVariant(true) << "<value type=\"bool\">true</value>";
    QTest::newRow("double") << QVariant(2.5) << "<value type=\"double\">2.5</value>";
    QTest::newRow("text") << QVariant(QStringLiteral("a&b")) << "<value type=\"QString\">a&amp;b</value>";
    // The three bytes 61 0D 0A become "YQ0K", with no padding. The encoding attribute marks the
    // text as base64; the "text" row above has none.
    QTest::newRow("text base64") << QVariant(QStringLiteral("a\r\n"))
                                 << "<value type=\"QString\" encoding=\"base64\">YQ0K</value>";
    QTest::newRow("null text") << QVariant(QString()) << "<value type=\"QString\" null=\"true\"/>";
    QTest::newRow("invalid") << QVariant() << "<value/>";
    QTest::newRow("date-time")
        << QVariant(QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5, 6), Qt::UTC))
        << "<value type=\"QDateTime\">2020-01-02T03:04:05.006Z</value>";
    // Byte arrays are base64 by type and carry no encoding attribute: 00 FF gives "AP8=".
    QTest::newRow("bytes") << QVariant(QByteArray("\x00\xff", 2)) << "<value type=\"QByteArray\">AP8=</value>";
    QTest::newRow("text list") << QVariant(QStringList{QStringLiteral("x"), QString()})
                               << "<value type=\"QStringList\"><value type=\"QString\">x</value>"
                                  "<value type=\"QString\" null=\"true\"/></value>";
    QTest::newRow("map") << QVariant(QVariantMap{{QStringLiteral("k"), QVariantList{1}}})
                         << "<value type=\"QVariantMap\"><value key=\"k\" type=\"QVariantList\">"
                            "<value type=\"int\">1</value></value></value>";
}

void tst_Variant::storedForm()
{
    QFETCH(QVariant, value);
    QFETCH(QString, element);
    QByteArray bytes;
    QXmlStreamWriter w(&bytes);
    // No auto-formatting and no XML declaration here, since the output is compared character for
    // character, attribute order included.
    Variant::writeVariant(w, value, QString());
    QCOMPARE(QString::fromUtf8(bytes), element);
    QXmlStreamReader r(element);
    QVERIFY(r.readNextStartElement());
    compareValues(Variant::readVariant(r, QString()), value);
}

void tst_Variant::badElements_data()
{
    QTest::addColumn<QByteArray>("xml");
    // False means the element is refused but skipped cleanly, so its siblings can still be read;
    // true means the reader itself must end in error.
    QTest::addColumn<bool>("readerError");

    QTest::newRow("unknown type") << QByteArray("<r><value type=\"NoSuchType\"><x/></value></r>") << false;
    QTest::newRow("no type") << QByteArray("<r><value>12</value></r>") << false;
    QTest::newRow("gui type") << QByteArray("<r><value type=\"QPixmap\" null=\"true\"/></r>") << false;
    QTest::newRow("child in scalar") << QByteArray("<r><value type=\"int\">1<x/></value></r>") << true;
    QTest::newRow("truncated list") << QByteArray("<r><value type=\"QVariantList\"><value type=\"int\">1</value>")
                                    << true;
    QTest::newRow("truncated text") << QByteArray("<r><value type=\"QString\">abc") << true;
    QByteArray deep = "<r>";
    // The bounds are inclusive, so this opens maxDepth() + 2 lists: 12 if the limit were 10.
    for (int i = 0; i <= Variant::maxDepth() + 1; ++i)
        deep += "<value type=\"QVariantList\">";
    QTest::newRow("nested too deep") << deep << true;
}

void tst_Variant::badElements()
{
    QFETCH(QByteArray, xml);
    QFETCH(bool, readerError);
    QXmlStreamReader r(xml);
    QVERIFY(r.readNextStartElement());
    QVERIFY(r.readNextStartElement());
    const QVariant v = Variant::readVariant(r, QString());
    QCOMPARE(r.hasError(), readerError);
    if (!readerError) {
        QVERIFY(!v.isValid());
        // The reader must stand on the refused element's end tag, so the next call meets the
        // root's end and finds no sibling, without an error.
        QVERIFY(r.isEndElement());
        QVERIFY(!r.readNextStartElement());
        QVERIFY(!r.hasError());
    }
}

// Settings written by plain QDataStream code and by this class are interchangeable.
void tst_Variant::bytesArePlainDataStream()
{
    const QVariantMap map{{QStringLiteral("__plugin_name__"), QStringLiteral("email")},
                          {QStringLiteral("port"), 587}};
    QByteArray plain;
    {
        QDataStream s(&plain, QIODevice::WriteOnly);
        s << QVariant(map);
    }
    QCOMPARE(Variant::byteArrayToVariantStream(plain), QVariant(map));
    // Comparing bytes works because QVariantMap is ordered by key; a hash could write its entries
    // in another order. Both sides must also use the same stream version.
    QCOMPARE(Variant::variantToByteArrayStream(QVariant(map)), plain);
}

void tst_Variant::badBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray();
    // Explicit lengths keep the NUL bytes; these literals start with one, so without a length each
    // row would be the empty array again.
    QTest::newRow("short") << QByteArray("\x00\x00", 2);
    QTest::newRow("truncated text") << QByteArray("\x00\x00\x00\x0a\x00\x00\x00\x00\x10\x00\x41", 11);
    QTest::newRow("unknown user type") << QByteArray("\x00\x00\x00\x7f\x00\x00\x00\x04Nope\x00", 13);
}

void tst_Variant::badBytes()
{
    QFETCH(QByteArray, bytes);
    // Failure shows only as an invalid QVariant, which is also what a stored invalid value reads
    // back as, so a caller cannot tell the two apart.
    QVERIFY(!Variant::byteArrayToVariantStream(bytes).isValid());
}

QTEST_GUILESS_MAIN(tst_Variant)
#include "tst_variant.moc"
