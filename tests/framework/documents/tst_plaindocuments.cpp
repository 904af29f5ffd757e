// The plain XML reader and writer against Qt's: a command document the plain reader takes must
// read exactly as through QXmlStreamReader, every other one is decided by Qt's reader as before,
// from memory and from a file alike, and an answer document must come out byte for byte as
// QXmlStreamWriter writes it.
#include "cauditlogfielddata.h"
#include "cdocumentaction.h"
#include "cnotificationlist.h"
#include "cplugincommand.h"
#include "cpluginresult.h"
#include "localizedstring.h"
#include "messengeruserinfolist.h"
#include "plainxml.h"
#include "pluginparameter.h"
#include "variant.h"

#include <QDateTime>
#include <QDir>
#include <QDomElement>
#include <QRegularExpression>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace {

// Wraps ready-made XML in a command root. Nothing is escaped or checked, so rows can pass broken
// markup. The second argument replaces all root attributes, which is why rows that use it repeat
// the version.
QByteArray command(const QByteArray &parameters, const QByteArray &root = "version=\"2.1\" id=\"4\" cmd=\"c\"")
{
    return "<PluginCommand " + root + ">" + parameters + "</PluginCommand>";
}

// The text goes in raw, so references, stray bytes and faulty markup reach the readers exactly as
// the row spells them.
QByteArray textParameter(const QByteArray &text)
{
    return "<Parameter key=\"t\"><value type=\"QString\">" + text + "</value></Parameter>";
}

// Returns depth + 1 lists inside one another with the number 1 in the innermost, so nested(0) is a
// plain list of one.
QVariantList nested(int depth)
{
    QVariantList list{1};
    // Wrapping the list in a QVariant makes it the single element of the new one. Passed bare it
    // could be taken as the list to copy, and the depth would not grow.
    for (int i = 0; i < depth; ++i)
        list = QVariantList{QVariant(list)};
    return list;
}

// What a reader made of a document, types included: the written form tells a null text from an
// empty one and an int from a text holding digits.
QByteArray contents(const CPluginCommand &cmd)
{
    // Putting the version in front lets one comparison cover it together with the command and its
    // parameters.
    return cmd.version().toUtf8() + '\n' + cmd.serialize();
}

// The answer document as CPluginResult lays it out, through the writer given.
template<typename Writer>
void writeAnswer(Writer &writer, const QString &error, const QVariant &value)
{
    // Both writers need the same formatting, since line breaks and indents are part of the bytes
    // compared.
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(2);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("PluginResult"));
    writer.writeAttribute(QStringLiteral("version"), QStringLiteral("1.1"));
    writer.writeAttribute(QStringLiteral("id"), QStringLiteral("3"));
    // Without an error text, whether null or empty, no Error element is written.
    if (!error.isEmpty()) {
        writer.writeStartElement(QStringLiteral("Error"));
        writer.writeAttribute(QStringLiteral("desc"), error);
        writer.writeEndElement();
    }
    // The id 3 above and this order, command before value, match what writer() sets on its
    // CPluginResult. Changing one without the other breaks the comparison there.
    PluginParameter::write(writer, QStringLiteral("command"), QStringLiteral("noSuchCommand"));
    PluginParameter::write(writer, QStringLiteral("value"), value);
    writer.writeEndElement();
    writer.writeEndDocument();
}

QVariant readDomOnly(const QDomElement &element)
{
    return QVariant(element.text());
}

// Writes nothing, because the tests only read this type; registering the DOM pair still takes a
// writer.
void writeDomOnly(QDomDocument &, QDomElement &, const QVariant &) {}

// Joins the texts of the child elements, so <a>x</a><b>y</b> gives "xy", and text directly between
// the children is dropped. The loop ends on the end tag of the value, where the caller goes on
// reading.
QVariant readTextChild(QXmlStreamReader &reader)
{
    QString text;
    while (reader.readNextStartElement())
        text += reader.readElementText();
    return QVariant(text);
}

// The counterpart of readTextChild() for the plain reader. The two must give the same result for
// the same XML, as a document may go through either.
QVariant readTextChildPlain(PlainXmlReader &reader)
{
    QString text;
    while (reader.readNextStartElement())
        text += reader.readElementText();
    return QVariant(text);
}

void writeNothing(QXmlStreamWriter &, const QVariant &) {}

// A type whose reader reads a command file of its own while the outer document is being read.
QString s_innerFile;

QVariant readInnerFile(QXmlStreamReader &reader)
{
    // The outer reader is first moved to the end of its own element, so it is in a settled place
    // while the other file is read. If that file cannot be read, the value is an invalid QVariant.
    reader.skipCurrentElement();
    CPluginCommand inner;
    return inner.readFromFile(s_innerFile) ? inner.parameter(QStringLiteral("inner")) : QVariant();
}

QVariant readInnerFilePlain(PlainXmlReader &reader)
{
    // Does the same steps as readInnerFile(), so that the outer document reads alike through both
    // readers.
    reader.skipCurrentElement();
    CPluginCommand inner;
    return inner.readFromFile(s_innerFile) ? inner.parameter(QStringLiteral("inner")) : QVariant();
}

// Receivers and notifications with every field the records write.
CPluginCommand recordCommand()
{
    MessengerUserInfo full;
    full.setId(QStringLiteral("r1"));
    full.setUserId(QStringLiteral("u1"));
    full.setUserName(QStringLiteral("Ana \"Novak\" <ana>"));
    full.setUserLang(QStringLiteral("sl_SI"));
    full.setEmailSend(MessengerUserInfo::AlwaysSendEmail);
    full.setEmail(QStringLiteral("ana@corp.example"));
    // One address is a text and the other a number, so the map has to keep the type of each entry.
    full.setMessaginAddress({{QStringLiteral("mail"), QStringLiteral("ana@mail.example")}, {QStringLiteral("sms"), 386}});
    full.setNotificationStatus(2);
    full.setMailStatus(5);
    full.setPriority(1);
    full.setReplacement(true);
    CNotification n;
    n.setId(QStringLiteral("n1"));
    n.setDocId(QStringLiteral("doc-1"));
    // The 7 ms are there to show a loss of milliseconds or of their leading zeros.
    n.setNotificationTime(QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58, 7), Qt::UTC));
    n.setMessage(QByteArray("stored text"));
    n.setNotificationType(3);
    // The second account is null, not empty, a difference the written form has to keep.
    n.setMessageAccounts({QStringLiteral("acct"), QString()});
    n.setMessageSubject(QStringLiteral("Rok poteče"));
    n.setMessageSubjectTranslations({QVariantMap{{QStringLiteral("locale"), QStringLiteral("en")},
                                                 {QStringLiteral("translation"), QStringLiteral("Due")}}});
    // Markup and a carriage return in one text: the first needs escaping, and a raw carriage
    // return would not survive XML's line end rules.
    n.setMessageBody(QStringLiteral("<p>a\r\nb</p>"));
    n.setReceivers({QStringLiteral("u1"), QStringLiteral("u2")});
    n.setDocData({{QStringLiteral("_SOURCE_NAME"), QStringLiteral("Invoices")}, {QStringLiteral("_SOURCE_ID"), 17}});
    CDocumentAction action;
    action.setType(66);
    action.setDocId(QStringLiteral("doc-1"));
    action.setDetails(CDocumentActionDetails() << CDocumentActionDetail(std::make_shared<CAuditLogFieldData>(
                          QStringLiteral("to"), QStringLiteral("TO"), CAuditLogFieldValue(QStringLiteral("u1")))));

    CPluginCommand c;
    c.setCommand(QStringLiteral("sendNotificationMessages"));
    // Each list pairs a filled record with a default-constructed one, so fields that were never
    // set are written and read too.
    c.addParameter(QStringLiteral("receivers"), QVariant::fromValue(MessengerUserInfoList({full, MessengerUserInfo()})));
    CNotificationList warnings;
    warnings << n << CNotification();
    c.addParameter(QStringLiteral("warnings"), QVariant::fromValue(warnings));
    c.addParameter(QStringLiteral("empty"), QVariant::fromValue(CNotificationList()));
    // The same records once more, now as plain values inside a map and a list, not in their own
    // list types.
    c.addParameter(QStringLiteral("inside"), QVariantMap{{QStringLiteral("user"), QVariant::fromValue(full)},
                                                         {QStringLiteral("list"), QVariantList{QVariant::fromValue(n)}}});
    c.addParameter(QStringLiteral("action"), QVariant::fromValue(action));
    return c;
}

// The value argument brings its own value elements, so a row can pass several for the one key r.
QByteArray recordParameter(const QByteArray &value)
{
    return command("<Parameter key=\"r\">" + value + "</Parameter>");
}

} // namespace

// Runs each document or value through Qt's class, the plain class and the command or result object
// that chooses between them. Qt's outcome is computed on the spot as the reference, so the tables
// only say whether the plain side must manage alone.
class tst_PlainDocuments : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this once before the first table is filled, so the types are known when the
    // rows build and read records.
    void initTestCase();
    void reader_data();
    void reader();
    void writer_data();
    void writer();
    void replacedStreamReader();
    void typeKnownLater();
    void keptAttributes();
    void unusualFiles_data();
    void unusualFiles();
    void fileReadWhileReadingOne();
};

void tst_PlainDocuments::initTestCase()
{
    // Registered as the programs register them: by their first use.
    MessengerUserInfoList();
    CNotificationList();
    CDocumentAction();
    LocalizedString();
    // Gives this type DOM functions only, so that a row can show the plain reader giving up on it.
    Variant::registerDomOperators("PlainTestDomOnly", writeDomOnly, readDomOnly);
}

void tst_PlainDocuments::reader_data()
{
    // The plain column says whether PlainXmlReader must take the document on its own. What is read
    // needs no column, as reader() compares it with Qt's result.
    QTest::addColumn<QByteArray>("doc");
    QTest::addColumn<bool>("plain");

    CPluginCommand written;
    written.setCommandId(12);
    written.setCommand(QStringLiteral("sendMessage"));
    written.setReturnKeys({QStringLiteral("status"), QString()});
    written.addParameter(QStringLiteral("text"), QStringLiteral("Grüße <b>&amp;</b> \"quoted\"\tand\nlines 😀"));
    // A raw carriage return makes the plain reader give up, as a later row shows, so this document
    // passes only if the writer puts it in another form.
    written.addParameter(QStringLiteral("crlf"), QStringLiteral("a\r\nb"));
    written.addParameter(QStringLiteral("empty"), QStringLiteral(""));
    written.addParameter(QStringLiteral("null"), QString());
    // The length is given because the first byte is zero, and without it the array would end up
    // empty.
    written.addParameter(QStringLiteral("bytes"), QByteArray("\x00\xff", 2));
    // The offset of 7200 s, two hours ahead of UTC, must come back as such and not be turned into
    // UTC or local time.
    written.addParameter(QStringLiteral("when"),
                         QDateTime(QDate(2023, 6, 30), QTime(14, 15, 16, 170), Qt::OffsetFromUTC, 7200));
    // Map keys are written as attributes, where tabs and line breaks have to become references to
    // survive reading.
    written.addParameter(QStringLiteral("map"),
                         QVariantMap{{QStringLiteral("k \"<&>\"\t\n"), QVariantList{true, 1.5, -3}},
                                     {QStringLiteral("list"), QStringList{QStringLiteral("a"), QString()}}});
    written.addParameter(QStringLiteral("invalid"), QVariant());
    // The largest 64-bit unsigned number, 2^64 - 1, which a detour through a signed type or a
    // double would change.
    written.addParameter(QStringLiteral("number"), qulonglong(18446744073709551615ULL));
    // The nesting limit lies between the two depths used here: 150 must pass, while 201 in the
    // command below must be left to Qt.
    written.addParameter(QStringLiteral("deep"), nested(150));
    const QByteArray writtenDoc = written.serialize();
    CPluginCommand deep;
    deep.addParameter(QStringLiteral("d"), nested(201));

    // Taken by the plain reader.
    QTest::newRow("written by the writer") << writtenDoc << true;
    // Blanks are allowed before the root because there is no declaration. With one, as in a later
    // row, the same blank is an error.
    QTest::newRow("no declaration, own spacing") << QByteArray("\n <PluginCommand version='2.1'  cmd = \"c\"\tid=\"5\" >"
                                                               "<Parameter key=\"k\" ><value type=\"int\"> 7 </value ></Parameter>"
                                                               "</PluginCommand >") << true;
    QTest::newRow("lower-case encoding") << "<?xml version='1.0' encoding='utf-8' ?>" + command(textParameter("x")) << true;
    QTest::newRow("references") << command(textParameter("&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#x1F600;&#9;&#10;&#13;"),
                                           "version=\"2.1\" cmd=\"&lt;&#x43;&quot;&apos;&#9;&#10;&#13;\"") << true;
    QTest::newRow("skipped elements and text") << command("text <Other a=\"1\"><x/>more</Other>"
                                                          "<Parameter key=\"k\"><junk>j</junk><value type=\"int\">1</value>"
                                                          "<value type=\"QString\">last</value>tail</Parameter>") << true;
    QTest::newRow("empty and null values") << command("<Parameter key=\"a\"><value type=\"QString\"/></Parameter>"
                                                      "<Parameter key=\"b\"><value type=\"QString\"></value></Parameter>"
                                                      "<Parameter key=\"c\"><value type=\"int\" null=\"true\"/></Parameter>"
                                                      "<Parameter key=\"d\"><value/></Parameter><Parameter key=\"e\"/>"
                                                      "<Parameter><value type=\"bool\"> true </value></Parameter>")
                                           << true;
    // A text that does not convert is no fault of the document. Both readers go on, and must end
    // up with the same value for it.
    QTest::newRow("values that do not convert") << command("<Parameter key=\"a\"><value type=\"int\">4x</value></Parameter>"
                                                           "<Parameter key=\"b\"><value type=\"QDateTime\">never</value></Parameter>"
                                                           "<Parameter key=\"c\"><value type=\"QByteArray\">!!</value></Parameter>")
                                                << true;
    QTest::newRow("base64 text") << command("<Parameter key=\"a\"><value type=\"QString\" encoding=\"base64\">YQ1i</value>"
                                            "</Parameter>") << true;
    // Neither the name of the root nor its attributes are required for a command to be accepted.
    QTest::newRow("other root, no attributes") << QByteArray("<Whatever/>") << true;
    // Reading ends with the end tag of the root, so faulty markup after it goes unnoticed. Invalid
    // UTF-8 there is another matter: a later row expects the plain reader to refuse it.
    QTest::newRow("what follows the root is not read") << command("", "version=\"2.1\"") + " tail <unclosed &nope;"
                                                       << true;
    QTest::newRow("characters beyond the basic plane")
        << command(textParameter("\xef\xb7\x90 \xf4\x8f\xbf\xbd \xc2\x85 \x7f")) << true;
    // Attribute entries are reused from element to element, texts are decoded when read.
    QTest::newRow("attributes shorter, longer, with references, one after another")
        << command("<Parameter key=\"a rather long key\"><value type=\"QVariantMap\"><value key=\"k\" type=\"int\">1</value>"
                   "<value key=\"x&amp;y&#65;\" type=\"QString\">t</value><value key=\"\" type=\"QString\"/>"
                   "<value key=\"longer than all before it\" type=\"QString\">u</value></value></Parameter>"
                   "<Parameter key=\"b\"><value type=\"QString\">v</value></Parameter>") << true;
    QTest::newRow("letters beyond ASCII without references")
        << command("<Parameter key=\"klju\xc4\x8d\"><value type=\"QString\">Gr\xc3\xbc\xc3\x9f"
                   "e \xf0\x9f\x98\x80 ab</value></Parameter>") << true;
    QTest::newRow("text in the same element with and without references")
        << command("<Parameter key=\"t\"><value type=\"QStringList\"> <value type=\"QString\">a&lt;b</value>\n"
                   " <value type=\"QString\">  plain  </value>tail</value></Parameter>") << true;

    // Written once here and used twice below, whole and cut off after two thirds of its bytes.
    const QByteArray recordDoc = recordCommand().serialize();
    // The deep list sits in the address map of a record, so its levels must count towards the
    // limit there as well.
    MessengerUserInfo deepAddresses;
    deepAddresses.setMessaginAddress({{QStringLiteral("mail"), nested(201)}});
    CPluginCommand deepRecord;
    deepRecord.addParameter(QStringLiteral("r"), QVariant::fromValue(MessengerUserInfoList({deepAddresses})));
    QTest::newRow("records written by the writer") << recordDoc << true;
    // Covers what a record reader must pass over or settle as Qt's does: unknown elements, loose
    // text, a field given twice and a number that does not convert.
    QTest::newRow("record fields unknown, repeated, with text")
        << recordParameter("<value type=\"MessengerUserInfo\">lead<other a=\"1\"><x/></other>"
                           "<user_id type=\"QString\">a</user_id>mid<user_id type=\"QString\">b</user_id>"
                           "<priority type=\"int\">x</priority><email_send type=\"QString\">AlwaysSendEmail</email_send>"
                           "</value>") << true;
    // Items of another type, untyped ones and foreign elements stand beside one real item. Both
    // readers must agree on which of them end up in the list.
    QTest::newRow("list items that hold no item")
        << recordParameter("<value type=\"MessengerUserInfoList\"><value type=\"int\">3</value><value/>"
                           "<other/><value type=\"MessengerUserInfo\"/></value>") << true;
    QTest::newRow("record marked null") << recordParameter("<value type=\"CNotification\" null=\"true\"/>") << true;
    QTest::newRow("record beside later values")
        << recordParameter("<value type=\"CNotificationList\"><value type=\"CNotification\"><docid type=\"QString\">"
                           "d</docid></value></value><value type=\"QString\">last wins</value>") << true;

    // Left to Qt's reader, which takes some and refuses others.
    QTest::newRow("registered type without plain reader")
        << recordParameter("<value type=\"LocalizedString\"><source type=\"QString\">s</source></value>") << false;
    // With no plain reader registered for the type, the plain side cannot know what the content
    // means and has to hand the document over.
    QTest::newRow("registered type with a DOM reader only")
        << recordParameter("<value type=\"PlainTestDomOnly\"><a>x</a>y</value>") << false;
    QTest::newRow("unknown type inside a record")
        << recordParameter("<value type=\"MessengerUserInfo\"><user_id type=\"NoSuchType\">a</user_id></value>")
        << false;
    QTest::newRow("comment inside a record")
        << recordParameter("<value type=\"MessengerUserInfo\"><!-- c --><user_id type=\"QString\">a</user_id></value>")
        << false;
    QTest::newRow("mismatched tags inside a record")
        << recordParameter("<value type=\"CNotificationList\"><value type=\"CNotification\"></valu></value>") << false;
    QTest::newRow("record list nested too deep") << deepRecord.serialize() << false;
    QTest::newRow("record truncated") << recordDoc.left(recordDoc.size() * 2 / 3) << false;
    // This layout has the type on Parameter itself and no value element. The plain reader leaves
    // it to Qt's.
    QTest::newRow("older layout") << QByteArray("<PluginCommand cmd=\"old\"><Parameter key=\"p\" type=\"int\">12</Parameter>"
                                                "</PluginCommand>") << false;
    // A document that declares its own entities is left to Qt's reader, whether they are internal
    // or, as in the next row, external.
    QTest::newRow("internal entity") << "<!DOCTYPE PluginCommand [<!ENTITY e \"expanded\">]>"
                                            + command("", "version=\"2.1\" cmd=\"&e;\"") << false;
    QTest::newRow("external entity") << "<!DOCTYPE PluginCommand [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
                                            + command(textParameter("&e;")) << false;
    QTest::newRow("comment") << command("<!-- c -->" + textParameter("x")) << false;
    QTest::newRow("CDATA") << command(textParameter("<![CDATA[<x>]]>")) << false;
    QTest::newRow("processing instruction") << "<?xml version=\"1.0\"?><?pi x?>" + command("") << false;
    QTest::newRow("namespace") << QByteArray("<q:PluginCommand xmlns:q=\"urn:q\" version=\"2.1\" cmd=\"c\"/>") << false;
    QTest::newRow("default namespace") << command("", "xmlns=\"urn:q\" version=\"2.1\" cmd=\"c\"") << false;
    QTest::newRow("undeclared prefix") << command("<a:Parameter key=\"k\"/>") << false;
    // XML turns \r\n in text into \n, and a raw tab in an attribute into a blank. The plain reader
    // gives up on both instead of converting them.
    QTest::newRow("carriage return") << command(textParameter("a\r\nb")) << false;
    QTest::newRow("tab in an attribute") << command("", "version=\"2.1\" cmd=\"a\tb\"") << false;
    // The byte in the text is valid in the declared encoding but not as UTF-8, so the declaration
    // cannot simply be ignored.
    QTest::newRow("latin-1 declaration") << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + command(textParameter("\xe9"))
                                         << false;
    QTest::newRow("standalone declaration") << "<?xml version=\"1.0\" standalone=\"yes\"?>" + command("") << false;
    QTest::newRow("version 1.1") << "<?xml version=\"1.1\"?>" + command("") << false;
    QTest::newRow("byte order mark") << "\xef\xbb\xbf" + command("") << false;
    QTest::newRow("space before the declaration") << " <?xml version=\"1.0\"?>" + command("") << false;
    QTest::newRow("reserved names") << command("<XMLthing xml-a=\"1\"/>") << false;
    QTest::newRow("non-ASCII name") << command("<Parämeter key=\"k\"/>") << false;
    QTest::newRow("unknown type") << command("<Parameter key=\"k\"><value type=\"NoSuchType\">1</value></Parameter>") << false;
    QTest::newRow("gui type") << command("<Parameter key=\"k\"><value type=\"QPixmap\" null=\"true\"/></Parameter>") << false;
    // The same limit as for records, reached here through ordinary lists.
    QTest::newRow("nested too deep") << deep.serialize() << false;
    QTest::newRow("invalid UTF-8") << command(textParameter("\xc3\x28")) << false;
    QTest::newRow("overlong UTF-8") << command(textParameter("\xc0\xbc")) << false;
    QTest::newRow("encoded surrogate") << command(textParameter("\xed\xa0\x80")) << false;
    QTest::newRow("U+FFFE") << command(textParameter("\xef\xbf\xbe")) << false;
    QTest::newRow("control character") << command(textParameter("\x01")) << false;
    QTest::newRow("invalid UTF-8 after the root") << command("") + "\xff" << false;
    QTest::newRow("undeclared entity") << command(textParameter("&nope;")) << false;
    QTest::newRow("bare ampersand") << command(textParameter("a & b")) << false;
    QTest::newRow("reference to a null character") << command(textParameter("&#0;")) << false;
    QTest::newRow("reference beyond Unicode") << command(textParameter("&#x110000;")) << false;
    // XML forbids this sequence in any character data. The three rows place it in a text, beside a
    // reference and between elements, since each may be scanned by a different route.
    QTest::newRow("]]> in text") << command(textParameter("a]]>b")) << false;
    QTest::newRow("]]> in text beside a reference") << command(textParameter("&amp;]]>")) << false;
    QTest::newRow("]]> in the spacing between elements") << command(" ]]> " + textParameter("a")) << false;
    QTest::newRow("less-than in an attribute") << command("", "version=\"2.1\" cmd=\"a<b\"") << false;
    QTest::newRow("attribute given twice") << command("", "version=\"2.1\" cmd=\"a\" cmd=\"b\"") << false;
    QTest::newRow("attributes without space") << command("", "version=\"2.1\"cmd=\"a\"") << false;
    QTest::newRow("attribute without value") << command("", "version=\"2.1\" cmd") << false;
    QTest::newRow("unquoted attribute") << command("", "version=2.1") << false;
    QTest::newRow("mismatched tags") << command("<Parameter key=\"a\"></Param>") << false;
    // An int holds text only, so a child element inside it is an error and not something to skip.
    QTest::newRow("child in a scalar") << command("<Parameter key=\"a\"><value type=\"int\">1<b/></value></Parameter>")
                                       << false;
    // Half of the bytes is a cut somewhere inside the parameters, so some have been read before
    // the fault. They must match what Qt's reader had by then.
    QTest::newRow("truncated") << writtenDoc.left(writtenDoc.size() / 2) << false;
    QTest::newRow("truncated in a tag") << QByteArray("<PluginCommand version=\"2.1\"") << false;
    QTest::newRow("no element") << QByteArray("<?xml version=\"1.0\"?>just text") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

// Reads the row's document with Qt's reader, with the plain one, through deserialize() and from a
// file, and measures all of them against the first.
void tst_PlainDocuments::reader()
{
    QFETCH(QByteArray, doc);
    QFETCH(bool, plain);

    // Reading goes into an object that already holds a parameter, which stays.
    CPluginCommand byQt;
    byQt.addParameter(QStringLiteral("earlier"), 1);
    // Copied after the earlier parameter is added, so all three start from the same content.
    CPluginCommand byPlain = byQt;
    CPluginCommand byDeserialize = byQt;

    QXmlStreamReader qt(doc);
    // process() expects the reader to stand on the root's start tag. If there is no root it is not
    // called, and the object stays as it was.
    const bool qtTook = qt.readNextStartElement() && byQt.process(qt);
    PlainXmlReader plainReader(doc);
    const bool plainTook = plainReader.readNextStartElement() && byPlain.process(plainReader);

    QCOMPARE(plainTook, plain);
    // The plain reader may refuse what Qt accepts, but must not accept what Qt refuses. After a
    // refusal byPlain may be half filled, so it is not compared.
    if (plainTook) {
        QVERIFY(qtTook);
        QCOMPARE(contents(byPlain), contents(byQt));
    }
    // Whoever reads it, the outcome is Qt's, down to what was read before a fault.
    QCOMPARE(byDeserialize.deserialize(doc), qtTook);
    // Compared after failures as well. Whatever the plain reader had stored before giving up must
    // leave no trace beyond what Qt's reader stores itself.
    QCOMPARE(contents(byDeserialize), contents(byQt));

    // The same from a file.
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("command.xml")));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(doc) == doc.size());
    // Closing writes out the buffered bytes, without which the read below could find an incomplete
    // file.
    file.close();
    CPluginCommand byFile;
    byFile.addParameter(QStringLiteral("earlier"), 1);
    QCOMPARE(byFile.readFromFile(file.fileName()), qtTook);
    // The file route also starts with the earlier parameter, so the same reference holds for it.
    QCOMPARE(contents(byFile), contents(byQt));
}

void tst_PlainDocuments::writer_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("error");
    // False in this column means that PlainXmlWriter has to report an error, upon which
    // CPluginResult must still deliver Qt's bytes.
    QTest::addColumn<bool>("plain");

    // A null text stands for no error, so these rows have no Error element.
    const QString ok;
    QTest::newRow("text") << QVariant(QStringLiteral("noSuchCommand")) << ok << true;
    QTest::newRow("escaped text") << QVariant(QStringLiteral("<b>&amp;</b> \"q\" 'a' >\t\n")) << ok << true;
    // As a value such text is still written by the plain writer. The control character in a map
    // key, further down, makes it give up, since a key becomes an attribute.
    QTest::newRow("text XML cannot carry") << QVariant(QStringLiteral("a\r\nb\x01")) << ok << true;
    QTest::newRow("other letters") << QVariant(QStringLiteral("Grüße 😀 ") + QChar(0x85) + QChar(0x7f) + QChar(0xFDD0)) << ok << true;
    QTest::newRow("empty text") << QVariant(QStringLiteral("")) << ok << true;
    QTest::newRow("null text") << QVariant(QString()) << ok << true;
    QTest::newRow("invalid") << QVariant() << ok << true;
    QTest::newRow("int") << QVariant(-5) << ok << true;
    QTest::newRow("bool") << QVariant(true) << ok << true;
    QTest::newRow("double") << QVariant(2.5) << ok << true;
    QTest::newRow("bytes") << QVariant(QByteArray("\x00\xff", 2)) << ok << true;
    QTest::newRow("date-time") << QVariant(QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5, 6), Qt::UTC)) << ok << true;
    QTest::newRow("empty list") << QVariant(QVariantList()) << ok << true;
    // A null and an empty text side by side, which have to stay different in the output.
    QTest::newRow("text list") << QVariant(QStringList{QStringLiteral("a"), QString(), QStringLiteral("")}) << ok << true;
    // Combines an empty key, an empty map and keys full of reserved characters. The hash has a
    // single entry, so its undefined order cannot affect the output.
    QTest::newRow("nested") << QVariant(QVariantMap{{QStringLiteral("k \"<&>\"\t\n\r"), QVariantList{1, QVariantMap()}},
                                                    {QStringLiteral(""), QVariantHash{{QStringLiteral("h"), 2}}}})
                            << ok << true;
    // The error text becomes an attribute, so quotes, line breaks and tabs need escaping that
    // element text would not.
    QTest::newRow("error text") << QVariant(1) << QStringLiteral("it \"failed\"\n\tat <1> & 'a'") << true;

    // Left to Qt's writer.
    QTest::newRow("control character in a key") << QVariant(QVariantMap{{QStringLiteral("a\x01"), 1}}) << ok << false;
    QTest::newRow("unpaired surrogate in a key") << QVariant(QVariantMap{{QString(QChar(0xD800)), 1}}) << ok << false;
    QTest::newRow("U+FFFF in an error") << QVariant(1) << QString(QChar(0xFFFF)) << false;
    // A type that cannot be written as an element, for which the plain writer has to report an
    // error too.
    QTest::newRow("value of no element form") << QVariant::fromValue(QObjectList()) << ok << false;
}

void tst_PlainDocuments::writer()
{
    QFETCH(QVariant, value);
    QFETCH(QString, error);
    QFETCH(bool, plain);

    // Filled in a block of its own, so Qt's writer is gone before its bytes serve as the
    // reference.
    QByteArray byQt;
    {
        QXmlStreamWriter qt(&byQt);
        writeAnswer(qt, error, value);
    }
    QByteArray byPlain;
    // This writer is still alive when its output is compared, so the document must be complete
    // after writeEndDocument() and not only on destruction.
    PlainXmlWriter plainWriter(&byPlain);
    writeAnswer(plainWriter, error, value);

    // The bytes are compared only without an error, because a writer that gave up may leave a
    // partial document behind.
    QCOMPARE(!plainWriter.hasError(), plain);
    if (plain)
        QCOMPARE(byPlain, byQt);

    // Checked in every row: with either writer at work, the caller must get exactly what Qt's
    // writer would have produced.
    CPluginResult result;
    result.setCommandId(3);
    result.setError(error);
    result.addResult(QStringLiteral("command"), QStringLiteral("noSuchCommand"));
    result.addResult(QStringLiteral("value"), value);
    QCOMPARE(result.serialize(), byQt);
}

// A type whose stream pair is registered again without a plain reader loses its old one, which
// would no longer read what the new stream reader reads.
void tst_PlainDocuments::replacedStreamReader()
{
    const QByteArray doc = recordParameter("<value type=\"PlainTestReplaced\"><a>x</a><b>y</b></value>");
    // The last argument is the plain reader, which is optional. Registrations last for the whole
    // program, so each test uses a type name of its own.
    Variant::registerStreamOperators("PlainTestReplaced", writeNothing, readTextChild, readTextChildPlain);
    CPluginCommand first;
    PlainXmlReader plain(doc);
    // Shows that the plain reader was really in use before, without which the refusal below would
    // prove nothing.
    QVERIFY(plain.readNextStartElement() && first.process(plain));
    QCOMPARE(first.parameter(QStringLiteral("r")), QVariant(QStringLiteral("xy")));

    Variant::registerStreamOperators("PlainTestReplaced", writeNothing, readTextChild);
    CPluginCommand second;
    PlainXmlReader again(doc);
    // The name was already looked up for the first document, so a remembered plain reader must be
    // dropped when the type is registered again.
    QVERIFY(!(again.readNextStartElement() && second.process(again)));
    // Goes into the object the refused attempt has already used, and Qt's reader must still
    // deliver the value.
    QVERIFY(second.deserialize(doc));
    QCOMPARE(second.parameter(QStringLiteral("r")), QVariant(QStringLiteral("xy")));
}

// A type name nobody knows is looked up again on the next document: it may have been made known
// in between.
void tst_PlainDocuments::typeKnownLater()
{
    const QByteArray doc = recordParameter("<value type=\"PlainTestLater\">later</value>");
    CPluginCommand before;
    // Announced before reading, as the warning comes from within deserialize(). If the name were
    // not looked up, the warning would be missing and the test would fail.
    QTest::ignoreMessage(QtWarningMsg, "Variant::readVariant: unknown type PlainTestLater");
    QVERIFY(before.deserialize(doc));
    // An unknown type does not make the document fail; only the parameter ends up without a valid
    // value.
    QVERIFY(!before.parameter(QStringLiteral("r")).isValid());

    // Makes the name an alias of QString, so the very same document now yields a text.
    qRegisterMetaType<QString>("PlainTestLater");
    CPluginCommand after;
    QVERIFY(after.deserialize(doc));
    QCOMPARE(after.parameter(QStringLiteral("r")), QVariant(QStringLiteral("later")));
}

// The reader's attributes serve until it reads on; a copy keeps what it saw, also when the
// reader then fills the same entries with other values.
void tst_PlainDocuments::keptAttributes()
{
    // The second element has fewer attributes and a shorter value than the first, so leftovers of
    // the first would show.
    const QByteArray doc("<a x=\"a long first value\" y=\"1\"><b x=\"s\"/></a>");
    PlainXmlReader reader(doc);
    QVERIFY(reader.readNextStartElement());
    // The copy shares the reader's entries at first, so the reader must not overwrite them while
    // the copy is held.
    const PlainXmlReader::Attributes copy = reader.attributes();
    const QString shared = reader.attributes().value(QStringLiteral("x")).toString();
    QVERIFY(reader.readNextStartElement());
    QCOMPARE(reader.name(), QLatin1String("b"));
    // Two entries were filled before. The unused one must not count, nor be found by its name
    // below.
    QCOMPARE(reader.attributes().size(), 1);
    QCOMPARE(reader.attributes().value(QStringLiteral("x")), QLatin1String("s"));
    QVERIFY(!reader.attributes().hasAttribute(QStringLiteral("y")));
    QCOMPARE(copy.size(), 2);
    QCOMPARE(copy.value(QStringLiteral("x")), QLatin1String("a long first value"));
    QCOMPARE(copy.value(QStringLiteral("y")), QLatin1String("1"));
    QCOMPARE(shared, QStringLiteral("a long first value"));

    // Without a copy held the entries are refilled in place.
    PlainXmlReader again(doc);
    QVERIFY(again.readNextStartElement());
    // Only the text is held here and not the attributes, so the entries may be reused. The text
    // needs characters of its own to outlast that.
    const QString first = again.attributes().value(QStringLiteral("x")).toString();
    QVERIFY(again.readNextStartElement());
    QCOMPARE(again.attributes().value(QStringLiteral("x")), QLatin1String("s"));
    QCOMPARE(first, QStringLiteral("a long first value"));
}

void tst_PlainDocuments::unusualFiles_data()
{
    // The warning column holds the reason QFile gives. It is empty for the file that opens but has
    // no content, whose message is matched separately, and for the large one, which reads without
    // any.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("warning");

    QTest::newRow("missing") << "missing" << "No such file or directory";
    QTest::newRow("folder") << "folder" << "file to open is a directory";
    QTest::newRow("empty") << "empty" << QString();
    QTest::newRow("large") << "large" << QString();
}

// Files read as they always were: what cannot be opened or read gives QFile's own texts, a file
// larger than any one read comes in whole.
void tst_PlainDocuments::unusualFiles()
{
    QFETCH(QString, kind);
    QFETCH(QString, warning);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("c.xml"));
    QByteArray doc;
    // A folder takes the place of the file, under the same name, while for the missing kind
    // nothing is created.
    if (kind == QLatin1String("folder")) {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("c.xml")));
    } else if (kind != QLatin1String("missing")) {
        if (kind == QLatin1String("large")) {
            CPluginCommand big;
            // 300000 letters are followed by some that take two bytes in UTF-8 and by another
            // parameter, so a piece lost or cut at a read boundary would change the result.
            big.addParameter(QStringLiteral("text"), QString(300000, QLatin1Char('x')) + QStringLiteral("Grüße"));
            big.addParameter(QStringLiteral("after"), 7);
            doc = big.serialize();
        }
        QFile file(path);
        // For the empty kind doc has no bytes, so this creates a file of length 0.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(doc) == doc.size());
    }
    if (!warning.isEmpty()) {
        // The message has to be announced before the read, with the full path as part of it.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("CPluginCommand::readFromFile(): failed to read file ")
                                                      + path + QLatin1Char(' ') + warning));
    } else if (doc.isEmpty()) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("not a well-formed document")));
    }
    CPluginCommand byFile;
    const bool read = byFile.readFromFile(path);
    CPluginCommand fromMemory;
    // In three of the four kinds doc is empty, so false is expected and the memory route is not
    // even tried.
    QCOMPARE(read, !doc.isEmpty() && fromMemory.deserialize(doc));
    if (read)
        QCOMPARE(contents(byFile), contents(fromMemory));
}

// A file read while another is being read leaves the outer one's bytes alone, also when Qt's
// reader takes the outer document up again after the plain one gave up on it.
void tst_PlainDocuments::fileReadWhileReadingOne()
{
    Variant::registerStreamOperators("PlainTestInnerFile", writeNothing, readInnerFile, readInnerFilePlain);
    QTemporaryDir dir;
    // Set before any document is read, because the type's readers open this path while the outer
    // reading is still going on.
    s_innerFile = dir.filePath(QStringLiteral("inner.xml"));
    CPluginCommand inner;
    // Long enough to overwrite the outer document's bytes if both files were read into one buffer.
    inner.addParameter(QStringLiteral("inner"), QString(5000, QLatin1Char('i')));
    QVERIFY(inner.serializeToFile(s_innerFile));
    // The comment after the value sends the outer document to Qt's reader.
    const QByteArray doc = recordParameter("<value type=\"PlainTestInnerFile\"/>")
                               .replace("</PluginCommand>", "<!-- c -->" + textParameter("outer") + "</PluginCommand>");
    const QString outerFile = dir.filePath(QStringLiteral("outer.xml"));
    QFile file(outerFile);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(doc) == doc.size());
    file.close();

    CPluginCommand byFile;
    // The plain reader takes the first value, which reads the inner file, and then stops at the
    // comment. Qt's reader begins the outer document anew and reads the inner file a second time.
    QVERIFY(byFile.readFromFile(outerFile));
    QCOMPARE(byFile.parameter(QStringLiteral("r")), QVariant(QString(5000, QLatin1Char('i'))));
    // This parameter comes after the inner file was read, so it is right only if the outer bytes
    // are still intact.
    QCOMPARE(byFile.parameter(QStringLiteral("t")), QVariant(QStringLiteral("outer")));
    CPluginCommand fromMemory;
    // Here only the outer document is in memory. Its value still opens the inner file, so the
    // temporary folder must live until the end.
    QVERIFY(fromMemory.deserialize(doc));
    QCOMPARE(contents(byFile), contents(fromMemory));
}

QTEST_GUILESS_MAIN(tst_PlainDocuments)
#include "tst_plaindocuments.moc"
