// The automation wrapper XML: what the writer makes of a wrapper and what the reader makes of
// it again, and XML from partners that must not hurt the reader.
#include "automationwrapper.h"
#include "logcapture.h"

#include <QColor>
#include <QDate>
#include <QElapsedTimer>
#include <QtTest>

namespace {

// Drops the result of process(), so callers judge the reading by the wrapper's content or
// isValid(). Cases that need the result call process() themselves.
AutomationWrapper readBack(const QByteArray &xml)
{
    AutomationWrapper w;
    w.process(xml);
    return w;
}

// Puts body and type into the root element as they are, without escaping, so the caller has to
// pass finished markup.
QByteArray wrapperWith(const QByteArray &body, const char *type = "document")
{
    return QByteArray("<?xml version=\"1.0\"?><AutomationWrapper type=\"") + type + "\">" + body + "</AutomationWrapper>";
}

} // namespace

// Most cases build an AutomationWrapper, serialize it, check the text and read it back through
// process(). Others start from XML written by hand, to cover forms the writer does not produce.
// Writing and reading are not always mirror images: references that are no XML, attachments
// without a known encoding and attributes of unnamed types come back changed or not at all, and
// the rows fix which. The last cases feed the reader wrong roots and XML made to cost time or
// memory.
class tst_AutomationWrapper : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void empty();
    void attributes_data();
    void attributes();
    void typeNames_data();
    void typeNames();
    void base64Document();
    void base64Forms_data();
    void base64Forms();
    void embeddedXml();
    void tiff_data();
    void tiff();
    void attachments_data();
    void attachments();
    void nested();
    void bytesThatAreNoText();
    void documentReadsBackAsItCame_data();
    void documentReadsBackAsItCame();
    void nameToType_data();
    void nameToType();
    void wrongRoot();
    void hostileXml_data();
    void hostileXml();
};

// An undefined type is written as an empty type attribute and read back as Undefined. The
// Attributes element is there even without content, and no line break follows the root element.
void tst_AutomationWrapper::empty()
{
    const QByteArray xml = AutomationWrapper().serialize();
    QCOMPARE(xml, QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<AutomationWrapper type=\"\">\n"
                             "  <Attributes/>\n</AutomationWrapper>"));
    const AutomationWrapper back = readBack(xml);
    QCOMPARE(back.type(), AutomationWrapper::Undefined);
    QVERIFY(back.attributes().isEmpty());
    QVERIFY(back.isValid());
}

// Gives each value, the element it must be written as, and the value expected after reading.
// Strings carry no type attribute, the others name their type.
void tst_AutomationWrapper::attributes_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("element");
    QTest::addColumn<QVariant>("read");
    QTest::newRow("string") << QVariant(QStringLiteral("a & b")) << QByteArray("<k>a &amp; b</k>")
                            << QVariant(QStringLiteral("a & b"));
    QTest::newRow("int") << QVariant(42) << QByteArray("<k type=\"int\">42</k>") << QVariant(42);
    QTest::newRow("bool") << QVariant(true) << QByteArray("<k type=\"bool\">true</k>") << QVariant(true);
    QTest::newRow("double") << QVariant(2.5) << QByteArray("<k type=\"double\">2.5</k>") << QVariant(2.5);
    QTest::newRow("date") << QVariant(QDate(2026, 12, 15)) << QByteArray("<k type=\"date\">2026-12-15</k>")
                          << QVariant(QDate(2026, 12, 15));
    // QColor has no name in the wrapper's type list, so its type attribute is empty and only the
    // text is left: it comes back as the string #ff0000.
    QTest::newRow("type without a name") << QVariant(QColor(Qt::red)) << QByteArray("<k type=\"\">#ff0000</k>")
                                         << QVariant(QStringLiteral("#ff0000"));
}

void tst_AutomationWrapper::attributes()
{
    QFETCH(QVariant, value);
    QFETCH(QByteArray, element);
    QFETCH(QVariant, read);
    AutomationWrapper w(AutomationWrapper::Document);
    w.setAttribute(QStringLiteral("k"), value);
    // An attribute with an invalid QVariant is left out of the XML altogether.
    w.setAttribute(QStringLiteral("ignored"), QVariant());
    const QByteArray xml = w.serialize();
    QVERIFY2(xml.contains(element), xml.constData());
    QVERIFY(!xml.contains("ignored"));
    const QVariant back = readBack(xml).attribute(QStringLiteral("k"));
    // The type is compared on its own, since comparing two QVariants may convert one to the type
    // of the other and hide a difference.
    QCOMPARE(back.userType(), read.userType());
    QCOMPARE(back, read);
}

// The position in the list gives the type number: bool is 1, int is 2 and reg_exp is 27. The order
// of the names therefore must not change.
void tst_AutomationWrapper::typeNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("read");
    const char *names[] = {"bool", "int", "uint", "qlonglong", "qulonglong", "double", "char", "map", "value_list",
                           "string", "string_list", "byte_array", "bit_array", "date", "time", "date_time", "url",
                           "locale", "rect", "rectf", "size", "sizef", "line", "linef", "point", "pointf", "reg_exp"};
    // Qt turns the text into these types; the others have no text form and read back invalid.
    const QList<int> fromText{1, 2, 3, 4, 5, 6, 10, 11, 12, 14, 15, 16, 17};
    // For "date" i is 13, so the type is 14, which is in fromText and is read back as 14. For
    // "char" the type is 7, which is not in it, so 0 is expected.
    for (int i = 0; i < 27; ++i)
        QTest::newRow(names[i]) << QString::fromLatin1(names[i]) << i + 1 << (fromText.contains(i + 1) ? i + 1 : 0);
    QTest::newRow("unknown") << "integer" << 0 << 0;
    QTest::newRow("case-sensitive") << "Int" << 0 << 0;
}

void tst_AutomationWrapper::typeNames()
{
    QFETCH(QString, name);
    QFETCH(int, type);
    const AutomationWrapper w = readBack(wrapperWith("<Attributes><k type=\"" + name.toLatin1() + "\">1</k></Attributes>"));
    // The attribute is present even where its type is unknown or cannot be made from text; only
    // its value is invalid then.
    QVERIFY(w.hasAttribute(QStringLiteral("k")));
    // The text is "1" for every type, so only the resulting type is checked, not a sensible value.
    QTEST(w.attribute(QStringLiteral("k")).userType(), "read");
    // Checks the way back from number to name; 0 has no name and gives an empty string.
    QCOMPARE(QString::fromLatin1(AutomationWrapper::valueTypeName(type)), type ? name : QString());
}

void tst_AutomationWrapper::base64Document()
{
    // The length 14 is made up of three escaped bytes, ten characters and the closing zero of the
    // literal, so the data has a zero byte at both ends.
    const QByteArray bytes("\x00\x01\xff not xml <", 14);
    AutomationWrapper w(bytes, QStringLiteral("base64"), AutomationWrapper::Document);
    const QByteArray xml = w.serialize();
    QVERIFY2(xml.contains("<Document encoding=\"base64\">" + bytes.toBase64() + "</Document>"), xml.constData());
    AutomationWrapper back = readBack(xml);
    QCOMPARE(back.wrappedXmlDocument(), bytes);
    // Reading decodes the data and does not keep the encoding, so the wrapper now holds plain
    // bytes.
    QCOMPARE(back.dataEncoding(), QString());
    QCOMPARE(back.type(), AutomationWrapper::Document);
    // Written again without the encoding, the bytes are no XML: text, after a warning.
    back.setData("plain text");
    QuvTest::LogCapture log;
    QVERIFY(back.serialize().contains("<Document>plain text</Document>"));
    QVERIFY(log.contains(QStringLiteral("AutomationWrapper::serialize(): failed to parse original document (code ")));
}

// YWJj stands for abc, ZGVm for def and Zw== for g, so the row with line breaks gives abcdefg.
// YWJjZA lacks its two padding signs and still gives abcd.
void tst_AutomationWrapper::base64Forms_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("two padding") << QByteArray("YQ==") << QByteArray("a");
    QTest::newRow("one padding") << QByteArray("YWI=") << QByteArray("ab");
    QTest::newRow("no padding") << QByteArray("YWJj") << QByteArray("abc");
    QTest::newRow("zero bytes") << QByteArray("AAAA") << QByteArray(3, '\0');
    QTest::newRow("line breaks") << QByteArray("YWJj\nZGVm\r\nZw==") << QByteArray("abcdefg");
    QTest::newRow("padding left out") << QByteArray("YWJjZA") << QByteArray("abcd");
    // The comment splits the text into two nodes, and the reader has to take both.
    QTest::newRow("in pieces") << QByteArray("YWJj<!-- c -->ZGVm") << QByteArray("abcdef");
}

// Partners write base64 in one run, broken into lines, or short of its padding.
void tst_AutomationWrapper::base64Forms()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, bytes);
    // The same text serves as document and as attachment, because both have to accept the same
    // forms of base64.
    const AutomationWrapper w = readBack(wrapperWith("<Attributes/><Document encoding=\"base64\">" + text
                                                     + "</Document><Attachment name=\"a\" encoding=\"base64\">" + text
                                                     + "</Attachment>"));
    QCOMPARE(w.wrappedXmlDocument(), bytes);
    QCOMPARE(w.attachment(0).attachment(), bytes);
}

void tst_AutomationWrapper::embeddedXml()
{
    // This data parses as XML, so it is written as an element inside Document and not as escaped
    // text. Its own declaration cannot go along, as XML allows one only at the very start.
    AutomationWrapper w(QByteArray("<?xml version=\"1.0\"?><inv no=\"7\"><line>1</line></inv>"), AutomationWrapper::Document);
    w.addReference("<ref><id>R1</id></ref>");
    // This does not parse, so the writer warns and stores it as text.
    w.addReference("not xml");
    QuvTest::LogCapture log;
    const QByteArray xml = w.serialize();
    QVERIFY(log.contains(QStringLiteral("failed to parse original reference")));
    QVERIFY2(xml.contains("<Document>\n    <inv no=\"7\">"), xml.constData());
    QVERIFY(xml.contains("<Reference>\n    <ref>"));
    QVERIFY(xml.contains("<Reference>not xml</Reference>"));
    const AutomationWrapper back = readBack(xml);
    // The reader puts this declaration in front of embedded XML, whatever declaration the original
    // had.
    const QByteArray declaration("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    QVERIFY(back.wrappedXmlDocument().startsWith(declaration + "<inv no=\"7\">"));
    QVERIFY(back.wrappedXmlDocument().contains("<line>1</line>"));
    // Two references were written, but only the one with an element inside is read back.
    QCOMPARE(back.referenceCount(), 1);
    QVERIFY(back.reference(0).startsWith(declaration + "<ref>"));
    // An index past the end gives an empty array.
    QCOMPARE(back.reference(5), QByteArray());
    // The copies stand alone: written again they give the same elements.
    QCOMPARE(AutomationWrapper(back).serialize().count("<inv no=\"7\">"), 1);
}

// The order of the elements matters. If content_type says tiff before the document is read, the
// data stays in base64; if the attributes come later, the document has already been decoded.
void tst_AutomationWrapper::tiff_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("data");
    const QByteArray document = "<Document encoding=\"base64\">" + QByteArray("TIFFDATA").toBase64() + "</Document>";
    const QByteArray attributes = "<Attributes><content_type>tiff</content_type></Attributes>";
    QTest::newRow("attributes first") << attributes + document << QByteArray("TIFFDATA").toBase64();
    QTest::newRow("document first") << document + attributes << QByteArray("TIFFDATA");
}

void tst_AutomationWrapper::tiff()
{
    QFETCH(QByteArray, body);
    QTEST(readBack(wrapperWith(body)).wrappedXmlDocument(), "data");
}

// An empty encoding is written as base64 content, and an unknown one gives an element without
// content. The reader keeps neither of them; it keeps attachments marked base64 or raw.
void tst_AutomationWrapper::attachments_data()
{
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QByteArray>("element");   // as written
    QTest::addColumn<bool>("kept");            // read back
    QTest::newRow("base64") << "base64" << QByteArray("<Attachment name=\"a.pdf\" encoding=\"base64\">") + QByteArray("%PDF-1.4").toBase64() + "</Attachment>" << true;
    QTest::newRow("empty is base64") << "" << QByteArray("<Attachment name=\"a.pdf\" encoding=\"\">") + QByteArray("%PDF-1.4").toBase64() + "</Attachment>" << false;
    QTest::newRow("raw") << "raw" << QByteArray("<Attachment name=\"a.pdf\" encoding=\"raw\">%PDF-1.4</Attachment>") << true;
    QTest::newRow("unknown") << "zip" << QByteArray("<Attachment name=\"a.pdf\" encoding=\"zip\"/>") << false;
}

void tst_AutomationWrapper::attachments()
{
    QFETCH(QString, encoding);
    QFETCH(QByteArray, element);
    QFETCH(bool, kept);
    AutomationWrapper w(AutomationWrapper::Document);
    WrapperAttachment a;
    a.setName(QStringLiteral("a.pdf"));
    a.setEncoding(encoding);
    a.setAttachment("%PDF-1.4");
    w.addAttachment(a);
    const QByteArray xml = w.serialize();
    QVERIFY2(xml.contains(element), xml.constData());
    QuvTest::LogCapture log;
    const AutomationWrapper back = readBack(xml);
    QCOMPARE(back.attachmentCount(), kept ? 1 : 0);
    if (kept) {
        QCOMPARE(back.attachment(0).name(), QStringLiteral("a.pdf"));
        QCOMPARE(back.attachment(0).encoding(), encoding);
        QCOMPARE(back.attachment(0).attachment(), QByteArray("%PDF-1.4"));
        // The file name is not part of the written element, so it is empty after reading.
        QCOMPARE(back.attachment(0).filename(), QString());
    } else {
        // A dropped attachment must leave a line in the log that names it.
        QVERIFY(log.contains(QStringLiteral("AutomationWrapper::process(): attachment a.pdf is empty")));
    }
    // An index past the end gives a blank attachment.
    QCOMPARE(back.attachment(3).name(), QString());
}

// Built from the inside out, so each wrapper is complete when it is added to the next. The levels
// 1 and 2 show that attributes stay with their own wrapper and do not end up in the parent.
void tst_AutomationWrapper::nested()
{
    AutomationWrapper inner(AutomationWrapper::Status);
    inner.setAttribute(QStringLiteral("level"), 2);
    AutomationWrapper middle(AutomationWrapper::Confirmation);
    middle.setAttribute(QStringLiteral("level"), 1);
    middle.addChild(inner);
    AutomationWrapper outer(AutomationWrapper::Request);
    outer.addChild(middle);
    outer.addChild(AutomationWrapper(AutomationWrapper::Rejection));
    const QByteArray xml = outer.serialize();
    QVERIFY(!xml.endsWith('\n'));
    AutomationWrapper back;
    // The data comes from memory; the path is only kept as the file name of the outer wrapper, and
    // the children have none.
    QVERIFY(back.readFromMemory(xml, QStringLiteral("/some/folder/w.xml")));
    QCOMPARE(back.fileName(), QStringLiteral("/some/folder/w.xml"));
    QCOMPARE(back.type(), AutomationWrapper::Request);
    QCOMPARE(back.childCount(), 2);
    AutomationWrapper &first = back.childAt(0);
    QCOMPARE(first.type(), AutomationWrapper::Confirmation);
    QCOMPARE(first.fileName(), QString());
    QCOMPARE(first.attribute(QStringLiteral("level")), QVariant(1));
    QCOMPARE(first.childCount(), 1);
    QCOMPARE(first.childAt(0).attribute(QStringLiteral("level")), QVariant(2));
    QCOMPARE(back.childAt(1).type(), AutomationWrapper::Rejection);
    // Reading again replaces the children.
    QVERIFY(back.process(xml));
    QCOMPARE(back.childCount(), 2);
}

// Bytes that are no UTF-8, as document text, raw attachment and reference, still give a
// document that reads back.
void tst_AutomationWrapper::bytesThatAreNoText()
{
    // FF and FE do not occur in UTF-8. Below, C3 and E2 each announce a longer character, but the
    // "(" that follows, 28 in hex, cannot continue it.
    AutomationWrapper w(QByteArray("\xff\xfe not xml"), AutomationWrapper::Document);
    WrapperAttachment a;
    a.setName(QStringLiteral("r"));
    a.setEncoding(QStringLiteral("raw"));
    a.setAttachment("\xc3(raw");
    w.addAttachment(a);
    w.addReference("\xe2\x28\xa1");
    AutomationWrapper back;
    QVERIFY(back.process(w.serialize()));
    // Only the readable tail is compared here; documentReadsBackAsItCame() checks the exact bytes.
    QVERIFY(back.wrappedXmlDocument().endsWith(" not xml"));
    QCOMPARE(back.attachmentCount(), 1);
}

// A wrapper read and written again reads back with the same document bytes: what no XML text
// carries unchanged is written as base64, plain text stays text.
void tst_AutomationWrapper::documentReadsBackAsItCame_data()
{
    // Lists bytes that XML text cannot carry and one text that it can.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("asText");
    // XML 1.0 does not allow these characters, not even as character references; the same goes for
    // NUL below.
    QTest::newRow("control bytes") << QByteArray("\x01\x02\x03", 3) << false;
    QTest::newRow("invalid UTF-8") << QByteArray("\xff\xfe not xml") << false;
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << false;
    // An XML parser turns a carriage return with line feed into a line feed alone, so as text the
    // document would come back one byte shorter.
    QTest::newRow("carriage return") << QByteArray("line\r\nnext") << false;
    // Markup characters are no obstacle, since they can be escaped.
    QTest::newRow("plain text") << QByteArray("plain <text> & more") << true;
}

void tst_AutomationWrapper::documentReadsBackAsItCame()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, asText);
    // Base64 brings any bytes into the wrapper unchanged. After that the wrapper holds them
    // without an encoding, so serialize() has to choose the form itself.
    AutomationWrapper first = readBack("<AutomationWrapper><Document encoding=\"base64\">" + bytes.toBase64()
                                       + "</Document></AutomationWrapper>");
    QCOMPARE(first.wrappedXmlDocument(), bytes);
    const QByteArray xml = first.serialize();
    QCOMPARE(xml.contains("<Document encoding=\"base64\">"), !asText);
    AutomationWrapper again;
    QVERIFY2(again.process(xml), xml.constData());
    QCOMPARE(again.wrappedXmlDocument(), bytes);
}

// The position in the list gives the type number, from document as 1 to request as 9. Names are
// case-sensitive, and unknown, empty or null names give 0.
void tst_AutomationWrapper::nameToType_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("type");
    const char *names[] = {"document", "response_status", "rejection", "cancellation", "liquidation",
                           "addressbookentry", "status", "confirmation", "request"};
    for (int i = 0; i < 9; ++i)
        QTest::newRow(names[i]) << QByteArray(names[i]) << i + 1;
    QTest::newRow("case") << QByteArray("Document") << 0;
    QTest::newRow("empty") << QByteArray("") << 0;
    QTest::newRow("null") << QByteArray() << 0;
}

void tst_AutomationWrapper::nameToType()
{
    QFETCH(QByteArray, name);
    QFETCH(int, type);
    // constData() of a null QByteArray still points to an empty string, so nullptr has to be
    // passed explicitly to cover the null case.
    QCOMPARE(int(AutomationWrapper::nameToType(name.isNull() ? nullptr : name.constData())), type);
    if (type)
        QCOMPARE(QByteArray(AutomationWrapper::typeToName(AutomationWrapper::WrapperType(type))), name);
    QVERIFY(!AutomationWrapper::typeToName(AutomationWrapper::Undefined));
    // The highest type is 9, so 10 is the first number past the end and must give no name.
    QVERIFY(!AutomationWrapper::typeToName(AutomationWrapper::WrapperType(10)));
}

void tst_AutomationWrapper::wrongRoot()
{
    AutomationWrapper w;
    QuvTest::LogCapture log;
    // The XML is well-formed but has the wrong root, which makes process() return false and also
    // marks the wrapper as invalid.
    QVERIFY(!w.process(QByteArray("<?xml version=\"1.0\"?><Wrapper type=\"document\"/>")));
    QVERIFY(!w.isValid());
    QVERIFY(log.contains(QStringLiteral("AutomationWrapper::process(): wrong tag 'Wrapper'")));
    AutomationWrapper untouched;
    // Text that cannot be parsed, or no text, makes process() return false but leaves isValid()
    // true. Callers therefore have to look at the return value as well.
    QVERIFY(!untouched.process(QByteArray("<unclosed")));
    QVERIFY(!untouched.process(QByteArray()));
    QVERIFY(untouched.isValid());
}

void tst_AutomationWrapper::hostileXml_data()
{
    QTest::addColumn<QByteArray>("xml");
    QByteArray bomb = "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY a0 \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\">";
    // Each entity repeats the one before it ten times: a1 is ten times a0, and a11 comes to 10 to
    // the power of 11 copies. Fully expanded it would not fit into memory.
    for (int i = 1; i < 12; ++i)
        bomb += QStringLiteral("<!ENTITY a%1 \"&a%2;&a%2;&a%2;&a%2;&a%2;&a%2;&a%2;&a%2;&a%2;&a%2;\">").arg(i).arg(i - 1).toLatin1();
    bomb += "]><AutomationWrapper type=\"document\"><Attributes><k>&a11;</k></Attributes>"
            "<Document>&a11;</Document></AutomationWrapper>";
    QTest::newRow("entity expansion") << bomb;
    // If the entity were resolved, the content of a local file would land in attribute k.
    QTest::newRow("external entity")
        << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
                      "<AutomationWrapper type=\"document\"><Attributes><k>&e;</k></Attributes></AutomationWrapper>");
    // The document names an external DTD; an attempt to fetch it would count against the time
    // limit.
    QTest::newRow("external DTD")
        << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE w SYSTEM \"http://127.0.0.1:1/x.dtd\">"
                      "<AutomationWrapper type=\"document\"><Attributes><k>v</k></Attributes></AutomationWrapper>");
    // A hundred thousand elements inside each other would exhaust the stack of a reader that goes
    // down by recursion without a limit.
    QTest::newRow("too deep") << wrapperWith(QByteArray("<a>").repeated(100000) + QByteArray("</a>").repeated(100000));
}

// Each finishes at once with no more than the text the document itself holds.
void tst_AutomationWrapper::hostileXml()
{
    QFETCH(QByteArray, xml);
    QElapsedTimer clock;
    clock.start();
    AutomationWrapper w;
    // The result is left open: the reader may refuse the text or read part of it. What counts is
    // the time taken and the size of what it keeps.
    w.process(xml);
    QVERIFY(clock.elapsed() < 5000);
    // Far above the single letter a row writes out for k, far below an expanded entity.
    QVERIFY(w.attribute(QStringLiteral("k")).toString().size() < 64);
    // Account files on Unix usually have a line that begins with this text, so it would give away
    // that the external entity was read.
    QVERIFY(!w.attribute(QStringLiteral("k")).toString().contains(QStringLiteral("root:")));
    QVERIFY(w.wrappedXmlDocument().size() < 1024);
}

QTEST_GUILESS_MAIN(tst_AutomationWrapper)
#include "tst_automationwrapper.moc"
