/*
 * Checks that command and result documents keep their contents when written as XML and read back,
 * and that older layouts, damaged input and failing files are handled as agreed. Most tests fill a
 * CPluginCommand or CPluginResult, or start from a hand-written XML string, then compare the
 * getters or the exact bytes with expected values. Table-driven tests take their rows from a
 * matching _data function, and compareValue judges single values strictly by validity, type and
 * content. The tests share only one temporary directory, which must exist before the file-based
 * ones run. Document objects are built afresh in each test function.
 */
#include "cplugincommand.h"
#include "cpluginresult.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

namespace {

// The offset is 7200 seconds, so this is 14:15:16.170 at UTC+2, or 12:15:16.170 UTC. A format that
// dropped the milliseconds would give a different instant and fail the comparison, and so would
// one that dropped the offset, unless the machine itself runs at UTC+2.
const QDateTime kWhen(QDate(2023, 6, 30), QTime(14, 15, 16, 170), Qt::OffsetFromUTC, 7200);

// Nests a map and a list inside a list inside a map, so a reader or writer that handles only one
// level of containers fails on it. The byte array is built without a length, which works only
// because it holds no zero byte.
QVariantMap sampleMap()
{
    return QVariantMap{{QStringLiteral("count"), 3},
                       {QStringLiteral("when"), kWhen},
                       {QStringLiteral("rows"), QVariantList{QVariantMap{{QStringLiteral("id"), QByteArray("\x01\x02")}},
                                                           QVariantList{true, 1.5}}}};
}

// A failing QCOMPARE records the failure and returns from this helper only, so the calling test
// carries on with its next statement.
void compareValue(const QVariant &got, const QVariant &expected)
{
    QCOMPARE(got.isValid(), expected.isValid());
    // The types are compared first because QVariant's == may convert between types: in Qt 5 an int
    // 1 and the text "1" can count as equal, which would hide a lost type.
    QCOMPARE(got.userType(), expected.userType());
    QCOMPARE(got, expected);
}

// A file that cannot be opened yields an empty array, so comparing it with serialized output,
// which is not empty, fails as a missing file should.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Opening with WriteOnly truncates, so the same path can be reused for each row. An empty array
// succeeds and leaves an empty file, since 0 bytes written equals size 0; an error return of -1
// never matches a size.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

// Qt Test calls the private slots in declaration order, starting with initTestCase. A slot whose
// name ends in _data is not a test itself; it fills the table for the slot with the same base
// name, which then runs once per row.
class tst_PluginDocuments : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void valuesRoundTrip_data();
    void valuesRoundTrip();

    void commandLayout();
    void commandReturnKeys();
    void commandVersionAndId_data();
    void commandVersionAndId();
    void commandParameters();
    void commandLegacy_data();
    void commandLegacy();
    void commandLegacyWithValueChildren();

    void resultLayout();
    void resultVersions_data();
    void resultVersions();
    void resultLegacyAndErrors();

    void malformed_data();
    void malformed();
    void fileFailures();
    void fullDevice();

private:
    // Removed with its contents when the test object is destroyed. Rows reuse the same file names
    // in it, so each row must write its file before reading it.
    QTemporaryDir m_dir;
};

void tst_PluginDocuments::initTestCase()
{
    // If this fails, Qt Test runs none of the test functions, so they can build paths from m_dir
    // without checking it again.
    QVERIFY(m_dir.isValid());
}

void tst_PluginDocuments::valuesRoundTrip_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::newRow("int") << QVariant(-123456);
    QTest::newRow("bool") << QVariant(true);
    QTest::newRow("double") << QVariant(3.141592653589793);
    // XML parsers turn a literal CR LF into LF, so the \r comes back only if the writer escapes
    // it. The text &amp; must also return as those five characters, not as a single ampersand.
    QTest::newRow("text") << QVariant(QStringLiteral("Grüße <b>&amp;</b>\r\nnext line"));
    QTest::newRow("empty text") << QVariant(QStringLiteral(""));
    QTest::newRow("date-time") << QVariant(kWhen);
    // The length is given because the first byte is zero; without it the array would end there and
    // be empty.
    QTest::newRow("bytes") << QVariant(QByteArray("\x00\xff\x10 binary", 10));
    // The bar inside "a|b" and the empty middle entry would not survive if the list were stored as
    // one text joined with bars; three entries must come back.
    QTest::newRow("text list") << QVariant(QStringList{QStringLiteral("a|b"), QString(), QStringLiteral("c")});
    QTest::newRow("nested list") << QVariant(QVariantList{1, QStringLiteral("two"), QVariantList{false, sampleMap()}});
    QTest::newRow("map") << QVariant(sampleMap());
    // An invalid variant still has to keep its key, so the test can find the entry and see that it
    // holds no value.
    QTest::newRow("invalid") << QVariant();
}

// Every typed value survives the command and the result document, in memory and through a file.
void tst_PluginDocuments::valuesRoundTrip()
{
    QFETCH(QVariant, value);

    CPluginCommand cmd;
    cmd.setCommandId(77);
    cmd.setCommand(QStringLiteral("sendMessage"));
    cmd.setReturnKeys({QStringLiteral("status"), QStringLiteral("id")});
    cmd.addParameter(QStringLiteral("value"), value);
    // A second key, added later but sorting earlier, makes the expected order "other", "value"
    // show that parameters() is sorted and does not follow insertion.
    cmd.addParameter(QStringLiteral("other"), 1);

    CPluginResult res;
    res.setCommandId(77);
    res.setError(QStringLiteral("partly failed"));
    res.addResult(QStringLiteral("value"), value);

    const QString cmdFile = m_dir.filePath(QStringLiteral("cmd.xml"));
    const QString resFile = m_dir.filePath(QStringLiteral("res.xml"));
    QString error;
    QVERIFY(cmd.serializeToFile(cmdFile, &error));
    QVERIFY(res.serializeToFile(resFile, &error));
    QVERIFY(error.isEmpty());
    // Both ways of writing must give identical bytes, so layout checks made on serialize() hold
    // for files too.
    QCOMPARE(fileBytes(cmdFile), cmd.serialize());
    QCOMPARE(fileBytes(resFile), res.serialize());

    // The first pass reads from memory and the second from the files. The reading objects are
    // created inside the loop so that no value from the first pass can satisfy the second.
    for (bool fromFile : {false, true}) {
        CPluginCommand c;
        QVERIFY(fromFile ? c.readFromFile(cmdFile) : c.deserialize(cmd.serialize()));
        QCOMPARE(c.commandId(), 77);
        QCOMPARE(c.command(), QStringLiteral("sendMessage"));
        QCOMPARE(c.version(), QStringLiteral("2.1"));
        QCOMPARE(c.returnKeys(), cmd.returnKeys());
        QCOMPARE(c.parameters(), QStringList({"other", "value"}));
        compareValue(c.parameter(QStringLiteral("value")), value);

        CPluginResult r;
        QVERIFY(fromFile ? r.readFromFile(resFile) : r.deserialize(res.serialize()));
        QCOMPARE(r.commandId(), 77);
        QCOMPARE(r.version(), QStringLiteral("1.1"));
        QCOMPARE(r.error(), QStringLiteral("partly failed"));
        QVERIFY(r.hasValue(QStringLiteral("value")));
        compareValue(r.value(QStringLiteral("value")), value);
    }
}

// Pins the exact output, including indentation, attribute order and the final newline, so any
// change to the writer's format shows up here.
void tst_PluginDocuments::commandLayout()
{
    CPluginCommand cmd;
    // The version set here does not reach the output: the expected root carries 2.1, the layout
    // that is actually written.
    cmd.setVersion(QStringLiteral("9.9"));
    cmd.setCommandId(-7);
    cmd.setCommand(QStringLiteral("ping"));
    cmd.addReturnKey(QStringLiteral("a"));
    // Return keys form a list, not a set, so the repeated key is kept and written as a|a.
    cmd.addReturnKey(QStringLiteral("a"));
    cmd.addParameter(QStringLiteral("b"), 2);
    // Keys sort by character code without folding case: B is 66, a is 97 and b is 98, which gives
    // B, a, b although they were added as b, B, a.
    cmd.addParameter(QStringLiteral("B"), QStringLiteral("x"));
    cmd.addParameter(QStringLiteral("a"), true);
    const QByteArray expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<PluginCommand version=\"2.1\" id=\"-7\" cmd=\"ping\" returnKeys=\"a|a\">\n"
        "  <Parameter key=\"B\">\n"
        "    <value type=\"QString\">x</value>\n"
        "  </Parameter>\n"
        "  <Parameter key=\"a\">\n"
        "    <value type=\"bool\">true</value>\n"
        "  </Parameter>\n"
        "  <Parameter key=\"b\">\n"
        "    <value type=\"int\">2</value>\n"
        "  </Parameter>\n"
        "</PluginCommand>\n";
    QCOMPARE(cmd.serialize(), expected);
    QCOMPARE(cmd.parameters(), QStringList({"B", "a", "b"}));
}

void tst_PluginDocuments::commandReturnKeys()
{
    CPluginCommand cmd;
    cmd.setCommand(QStringLiteral("x"));
    // With no return keys the attribute is left out altogether, not written as empty.
    QVERIFY(!cmd.serialize().contains("returnKeys"));

    CPluginCommand back(cmd.serialize());
    // Reading a document without the attribute gives a list with one empty key, as splitting an
    // empty string does. An empty key list is therefore not preserved by a round trip.
    QCOMPARE(back.returnKeys(), QStringList{QString()});
    QVERIFY(back.hasReturnKey(QString()));
    // Because of that one empty key, writing the object again now produces the attribute with an
    // empty value.
    QVERIFY(back.serialize().contains("returnKeys=\"\""));

    // The empty key in the middle must keep its place: joined with bars the keys become k1||k2,
    // which has to split into three entries again.
    back.setReturnKeys({QStringLiteral("k1"), QString(), QStringLiteral("k2")});
    QCOMPARE(CPluginCommand(back.serialize()).returnKeys(), back.returnKeys());
    back.clearReturnKeys();
    QVERIFY(back.returnKeys().isEmpty());
}

// Each row is a bare root element with the values the getters must report. The plain string
// literals match the QString columns because Qt Test converts const char* row data to QString.
void tst_PluginDocuments::commandVersionAndId_data()
{
    QTest::addColumn<QByteArray>("root");
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("command");

    QTest::newRow("current") << QByteArray("<PluginCommand version=\"2.1\" id=\"42\" cmd=\"run\"/>") << "2.1" << 42 << "run";
    QTest::newRow("negative id") << QByteArray("<PluginCommand version=\"2.1\" id=\"-7\"/>") << "2.1" << -7 << "";
    // An id has to be numeric as a whole: 4x gives 0, not 4, and the document still counts as
    // readable.
    QTest::newRow("non-numeric id") << QByteArray("<PluginCommand version=\"2.1\" id=\"4x\"/>") << "2.1" << 0 << "";
    // A command without a version is taken as 2.0, and the next row shows that an empty version
    // attribute is treated the same way.
    QTest::newRow("no id, no version") << QByteArray("<PluginCommand cmd=\"c\"/>") << "2.0" << 0 << "c";
    QTest::newRow("empty version") << QByteArray("<PluginCommand version=\"\" id=\"1\"/>") << "2.0" << 1 << "";
    QTest::newRow("other version") << QByteArray("<PluginCommand version=\"3.0\"/>") << "3.0" << 0 << "";
    // The root element's name is not checked; its attributes are read whatever it is called.
    QTest::newRow("other root name") << QByteArray("<Whatever version=\"2.1\" id=\"5\" cmd=\"z\"/>") << "2.1" << 5 << "z";
}

void tst_PluginDocuments::commandVersionAndId()
{
    QFETCH(QByteArray, root);
    QFETCH(QString, version);
    QFETCH(int, id);
    QFETCH(QString, command);
    CPluginCommand cmd;
    QVERIFY(cmd.deserialize(root));
    QCOMPARE(cmd.version(), version);
    QCOMPARE(cmd.commandId(), id);
    QCOMPARE(cmd.command(), command);
}

void tst_PluginDocuments::commandParameters()
{
    // Packs the special cases of the 2.1 layout into one document: a nested parameter, a repeated
    // key, several values, no value, no key, a lower-case element name and GUI types.
    const QByteArray doc =
        "<PluginCommand version=\"2.1\" id=\"1\" cmd=\"c\">"
        "<Ignored><Parameter key=\"hidden\"><value type=\"int\">1</value></Parameter></Ignored>"
        "<Parameter key=\"dup\"><value type=\"int\">1</value></Parameter>"
        "<Parameter key=\"dup\"><value type=\"int\">2</value></Parameter>"
        "<Parameter key=\"last\"><value type=\"int\">1</value><other/><value type=\"QString\">won</value></Parameter>"
        "<Parameter key=\"empty\"/>"
        "<Parameter><value type=\"bool\">true</value></Parameter>"
        "<parameter key=\"lower\"><value type=\"int\">1</value></parameter>"
        "<Parameter key=\"pixmap\"><value type=\"QPixmap\" null=\"true\"/></Parameter>"
        "<Parameter key=\"cursor\"><value type=\"QCursor\">3</value></Parameter>"
        "</PluginCommand>";
    CPluginCommand cmd;
    // This key is expected in the list after reading, which shows that deserialize() adds to the
    // parameters already present. Callers that reuse an object must call clearParameters() first
    // if they want only the new ones.
    cmd.addParameter(QStringLiteral("kept"), 5);
    QVERIFY(cmd.deserialize(doc));
    // A parameter without a key attribute is stored under the empty key. The keys hidden and lower
    // are missing because only direct children of the root named exactly Parameter count.
    QCOMPARE(cmd.parameters(), QStringList({"", "cursor", "dup", "empty", "kept", "last", "pixmap"}));
    // The GUI types are not built, so both parameters come back invalid, yet their keys stay
    // listed and the document still counts as readable.
    QVERIFY(!cmd.parameter(QStringLiteral("pixmap")).isValid());
    QVERIFY(!cmd.parameter(QStringLiteral("cursor")).isValid());
    // For a repeated key the later element replaces the earlier one, so 2 wins over 1. Within one
    // parameter the last value element wins too, and the unknown element between the two values is
    // skipped.
    QCOMPARE(cmd.parameter(QStringLiteral("dup")), QVariant(2));
    QCOMPARE(cmd.parameter(QStringLiteral("last")), QVariant(QStringLiteral("won")));
    // parameter() returns an invalid variant both for a key stored without a value and for an
    // absent key; only hasParameter() tells them apart.
    QVERIFY(cmd.hasParameter(QStringLiteral("empty")));
    QVERIFY(cmd.containsParameter(QStringLiteral("empty")));
    QVERIFY(!cmd.parameter(QStringLiteral("empty")).isValid());
    QCOMPARE(cmd.parameter(QString()), QVariant(true));
    QVERIFY(!cmd.hasParameter(QStringLiteral("hidden")));
    QVERIFY(!cmd.parameter(QStringLiteral("absent")).isValid());
    cmd.clearParameters();
    QVERIFY(cmd.parameters().isEmpty());
}

// In the older layout the type is an attribute of Parameter and the value is its direct text, with
// no value element inside.
void tst_PluginDocuments::commandLegacy_data()
{
    QTest::addColumn<QByteArray>("parameter");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("text list") << QByteArray("<Parameter key=\"p\" type=\"QStringList\">x||y</Parameter>")
                               << QVariant(QStringList{"x", "y"});
    // The text is Base64 for four bytes, 00 01 and the letters hi. The expected array states its
    // length because it starts with a zero byte.
    QTest::newRow("bytes") << QByteArray("<Parameter key=\"p\" type=\"QByteArray\">AAFoaQ==</Parameter>")
                           << QVariant(QByteArray("\x00\x01hi", 4));
    QTest::newRow("int") << QByteArray("<Parameter key=\"p\" type=\"int\">12</Parameter>") << QVariant(12);
    // QVariant(QVariant::Int) is a null variant of type int, so unreadable number text must keep
    // its type but hold no value.
    QTest::newRow("bad int") << QByteArray("<Parameter key=\"p\" type=\"int\">twelve</Parameter>")
                             << QVariant(QVariant::Int);
    QTest::newRow("bool") << QByteArray("<Parameter key=\"p\" type=\"bool\">true</Parameter>") << QVariant(true);
    QTest::newRow("double") << QByteArray("<Parameter key=\"p\" type=\"double\">2.5</Parameter>") << QVariant(2.5);
    // The text carries no offset and is read as local time. The expected value is built in local
    // time as well, so the row does not depend on the machine's time zone.
    QTest::newRow("date-time") << QByteArray("<Parameter key=\"p\" type=\"QDateTime\">2023-06-30T14:15:16</Parameter>")
                               << QVariant(QDateTime(QDate(2023, 6, 30), QTime(14, 15, 16)));
    QTest::newRow("text") << QByteArray("<Parameter key=\"p\" type=\"QString\">a &amp; b</Parameter>")
                          << QVariant(QStringLiteral("a & b"));
    QTest::newRow("unknown type") << QByteArray("<Parameter key=\"p\" type=\"NoSuchType\">1</Parameter>") << QVariant();
    // Building a GUI value, even a null one, aborts a process without a GUI application.
    QTest::newRow("gui type") << QByteArray("<Parameter key=\"p\" type=\"QPixmap\">x</Parameter>") << QVariant();
    // The result reader accepts this type name as text, as the rows of resultVersions_data show;
    // for commands it must give an invalid value.
    QTest::newRow("QCString is no command type") << QByteArray("<Parameter key=\"p\" type=\"QCString\">1</Parameter>")
                                                 << QVariant();
}

void tst_PluginDocuments::commandLegacy()
{
    QFETCH(QByteArray, parameter);
    QFETCH(QVariant, expected);
    // A missing version and an explicit 2.0 must lead to the same reading, so each row runs with
    // both roots.
    for (const QByteArray &root : {QByteArray("<PluginCommand id=\"3\" cmd=\"old\">"),
                                   QByteArray("<PluginCommand version=\"2.0\" id=\"3\" cmd=\"old\">")}) {
        CPluginCommand cmd;
        // The unknown element with a child of its own comes first, so the reader has to skip a
        // whole subtree before it can reach the parameter.
        QVERIFY(cmd.deserialize(root + "<Other><x/></Other>" + parameter + "</PluginCommand>"));
        QCOMPARE(cmd.version(), QStringLiteral("2.0"));
        QCOMPARE(cmd.parameters(), QStringList{"p"});
        compareValue(cmd.parameter(QStringLiteral("p")), expected);
        // Equality alone could let the unreadable int pass as a plain 0; comparing isNull() keeps
        // the two apart.
        QCOMPARE(cmd.parameter(QStringLiteral("p")).isNull(), expected.isNull());
    }
}

// A current-layout body under a root without version is read by the older rules: the first
// parameter arrives without value and the document is reported as unreadable.
void tst_PluginDocuments::commandLegacyWithValueChildren()
{
    CPluginCommand cmd;
    const bool ok = cmd.deserialize("<PluginCommand id=\"1\" cmd=\"c\">"
                                    "<Parameter key=\"a\"><value type=\"int\">1</value></Parameter>"
                                    "<Parameter key=\"b\"><value type=\"int\">2</value></Parameter>"
                                    "</PluginCommand>");
    QVERIFY(!ok);
    // Reading stops at the first parameter, so b is never stored. What was read before the error
    // stays in the object, including the command name from the root, so callers must look at the
    // return value.
    QCOMPARE(cmd.parameters(), QStringList{"a"});
    QVERIFY(!cmd.parameter(QStringLiteral("a")).isValid());
    QCOMPARE(cmd.command(), QStringLiteral("c"));
}

void tst_PluginDocuments::resultLayout()
{
    CPluginResult res;
    res.setCommandId(9);
    // As with commands, the version set by the caller is not written; the output says 1.1.
    res.setVersion(QStringLiteral("anything"));
    res.addResult(QStringLiteral("z"), 1);
    res.addResult(QStringLiteral("a"), QStringLiteral("t"));
    // An invalid value is written as an empty value element without a type, which keeps the key in
    // the document.
    res.addResult(QStringLiteral("m"), QVariant());
    res.setError(QStringLiteral("it \"failed\""));
    const QByteArray expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<PluginResult version=\"1.1\" id=\"9\">\n"
        "  <Error desc=\"it &quot;failed&quot;\"/>\n"
        "  <Parameter key=\"a\">\n"
        "    <value type=\"QString\">t</value>\n"
        "  </Parameter>\n"
        "  <Parameter key=\"m\">\n"
        "    <value/>\n"
        "  </Parameter>\n"
        "  <Parameter key=\"z\">\n"
        "    <value type=\"int\">1</value>\n"
        "  </Parameter>\n"
        "</PluginResult>\n";
    QCOMPARE(res.serialize(), expected);

    // An empty error text means no error, so the whole element disappears and the reader reports
    // an empty text.
    res.setError(QString());
    QVERIFY(!res.serialize().contains("<Error"));
    CPluginResult back(res.serialize());
    QVERIFY(back.error().isEmpty());
    QVERIFY(back.hasValue(QStringLiteral("m")));
    QVERIFY(!back.value(QStringLiteral("m")).isValid());
    back.clearResults();
    QVERIFY(!back.hasValue(QStringLiteral("a")));
}

void tst_PluginDocuments::resultVersions_data()
{
    QTest::addColumn<QByteArray>("doc");
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QVariantMap>("results");

    // Of several Error elements directly under the root, the last one supplies the text, so the
    // expected error is last and not first.
    const QByteArray legacyBody = "<Parameter key=\"s\" type=\"QCString\">abc</Parameter>"
                                  "<Parameter key=\"l\" type=\"QStringList\">a||b</Parameter>"
                                  "<Error desc=\"first\"/><Skip><Error desc=\"inner\"/></Skip><Error desc=\"last\"/>";
    // The older type name QCString must arrive as an ordinary QString, and a||b as two list
    // entries.
    const QVariantMap legacy{{QStringLiteral("s"), QStringLiteral("abc")},
                             {QStringLiteral("l"), QStringList{"a", "b"}}};
    // A result without a version counts as 1.0, whereas a command without one counts as 2.0.
    QTest::newRow("no version") << QByteArray("<PluginResult id=\"4\">" + legacyBody + "</PluginResult>") << "1.0" << 4
                                << "last" << legacy;
    QTest::newRow("1.0") << QByteArray("<PluginResult version=\"1.0\" id=\"4\">" + legacyBody + "</PluginResult>")
                         << "1.0" << 4 << "last" << legacy;
    // This version is accepted and its id is read, but the error and the parameters in the body
    // are ignored while deserialize() still returns true.
    QTest::newRow("2.0 yields the id only")
        << QByteArray("<PluginResult version=\"2.0\" id=\"8\"><Error desc=\"e\"/>"
                      "<Parameter key=\"k\"><value type=\"int\">1</value></Parameter></PluginResult>")
        << "2.0" << 8 << "" << QVariantMap();
    // Combines a non-numeric id that becomes 0, two values of which the last one, 2, is kept, a
    // parameter without a value, and an error placed after the parameters.
    QTest::newRow("1.1")
        << QByteArray("<PluginResult version=\"1.1\" id=\"x\"><Parameter key=\"k\"><value type=\"int\">1</value>"
                      "<value type=\"int\">2</value></Parameter><Parameter key=\"n\"/><Error desc=\"e\"/>"
                      "</PluginResult>")
        << "1.1" << 0 << "e" << QVariantMap{{QStringLiteral("k"), 2}, {QStringLiteral("n"), QVariant()}};
}

void tst_PluginDocuments::resultVersions()
{
    QFETCH(QByteArray, doc);
    QFETCH(QString, version);
    QFETCH(int, id);
    QFETCH(QString, error);
    QFETCH(QVariantMap, results);
    CPluginResult res;
    QVERIFY(res.deserialize(doc));
    QCOMPARE(res.version(), version);
    QCOMPARE(res.commandId(), id);
    QCOMPARE(res.error(), error);
    // Walks over the expected entries only, so additional entries in the result would not be
    // noticed here.
    for (auto it = results.cbegin(); it != results.cend(); ++it) {
        QVERIFY(res.hasValue(it.key()));
        compareValue(res.value(it.key()), it.value());
    }
    // With an empty expected map the loop above checks nothing, so the key used in the 2.0
    // document is tested for absence directly.
    if (results.isEmpty())
        QVERIFY(!res.hasValue(QStringLiteral("k")));
}

void tst_PluginDocuments::resultLegacyAndErrors()
{
    // A current-layout value under a root without version is an error of the older layout.
    CPluginResult res;
    QVERIFY(!res.deserialize("<PluginResult id=\"1\"><Parameter key=\"a\"><value type=\"int\">1</value>"
                             "</Parameter></PluginResult>"));
    // The failed parameter leaves its key behind with an invalid value, the same partial state
    // that the command reader leaves.
    QVERIFY(res.hasValue(QStringLiteral("a")));
    QVERIFY(!res.value(QStringLiteral("a")).isValid());
}

// Truncated or broken documents are reported as unreadable by both readers, from bytes and files.
void tst_PluginDocuments::malformed_data()
{
    QTest::addColumn<QByteArray>("doc");

    CPluginCommand cmd;
    cmd.setCommand(QStringLiteral("c"));
    cmd.addParameter(QStringLiteral("m"), sampleMap());
    // A correct document serves as the source of the truncated rows, so those fail because of the
    // cut alone.
    const QByteArray whole = cmd.serialize();
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("no element") << QByteArray("<?xml version=\"1.0\"?>just text");
    QTest::newRow("truncated in a value") << whole.left(whole.indexOf("QDateTime") + 20);
    // The output ends with the root's closing tag and a newline. Dropping five bytes leaves
    // </PluginComm, so all the data is present but the document never closes.
    QTest::newRow("truncated before the end") << whole.left(whole.size() - 5);
    QTest::newRow("mismatched tags") << QByteArray("<PluginCommand version=\"2.1\"><Parameter key=\"a\"></Param>"
                                                   "</PluginCommand>");
    QTest::newRow("bad entity") << QByteArray("<PluginResult version=\"1.1\"><Error desc=\"&nope;\"/></PluginResult>");
    // This is well-formed XML; it has to be refused because an int value may hold only text, not a
    // child element.
    QTest::newRow("child in scalar") << QByteArray("<PluginResult version=\"1.1\"><Parameter key=\"a\">"
                                                   "<value type=\"int\">1<b/></value></Parameter></PluginResult>");
    // A version whose body is not evaluated must still be read to its end, otherwise the missing
    // closing tags would go unnoticed.
    QTest::newRow("unknown version, truncated") << QByteArray("<PluginResult version=\"7\"><Parameter>");
    QTest::newRow("binary") << QByteArray("\x00\x01\x02<\xff", 5);
}

void tst_PluginDocuments::malformed()
{
    QFETCH(QByteArray, doc);
    const QString path = m_dir.filePath(QStringLiteral("broken.xml"));
    QVERIFY(writeBytes(path, doc));

    CPluginCommand cmd;
    // Both classes get the same input whatever its root is called, so a row must be unreadable
    // under the rules of either reader.
    QVERIFY(!cmd.deserialize(doc));
    QVERIFY(!CPluginCommand().readFromFile(path));
    CPluginResult res;
    QVERIFY(!res.deserialize(doc));
    QVERIFY(!CPluginResult().readFromFile(path));
}

void tst_PluginDocuments::fileFailures()
{
    // The directories in this path are never created, so opening the file fails for writing as
    // well as for reading.
    const QString missingDir = m_dir.filePath(QStringLiteral("no/such/dir/doc.xml"));
    CPluginCommand cmd;
    cmd.setCommand(QStringLiteral("keep"));
    CPluginResult res;
    res.setError(QStringLiteral("keep"));

    QString error;
    QVERIFY(!cmd.serializeToFile(missingDir, &error));
    QVERIFY(!error.isEmpty());
    error.clear();
    QVERIFY(!res.serializeToFile(missingDir, &error));
    QVERIFY(!error.isEmpty());
    // The error pointer is optional: a failed write with nullptr must return false without
    // touching it.
    QVERIFY(!cmd.serializeToFile(missingDir, nullptr));

    QVERIFY(!cmd.readFromFile(missingDir));
    // A file that cannot be opened must leave the object as it was, unlike broken content, which
    // can leave it partly filled.
    QCOMPARE(cmd.command(), QStringLiteral("keep"));
    QVERIFY(!res.readFromFile(missingDir));
    QCOMPARE(res.error(), QStringLiteral("keep"));
}

// A device that accepts no bytes must not be taken for a stored document.
void tst_PluginDocuments::fullDevice()
{
    // On Linux this device can be opened for writing, but writes to it fail as if the disk were
    // full. Where it cannot be opened the test is skipped.
    QFile full(QStringLiteral("/dev/full"));
    if (!full.open(QIODevice::WriteOnly))
        QSKIP("/dev/full is not writable here");
    full.close();

    CPluginCommand cmd;
    cmd.setCommand(QStringLiteral("store"));
    // The two sizes matter with buffered output: 64 KiB is likely to reach the device during the
    // write itself, while the 16-byte result can sit in a buffer and fail only when that is
    // flushed.
    cmd.addParameter(QStringLiteral("body"), QByteArray(64 * 1024, 'x'));
    CPluginResult res;
    res.addResult(QStringLiteral("body"), QByteArray(16, 'y'));

    QString error;
    // Must come before the call that logs the warning. Qt Test also fails the test if the
    // announced message never appears, so this checks the wording too; the optional minus sign
    // admits a byte count of -1.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^CPluginCommand::serializeToFile: write failed /dev/full; size=\\d+ wrote bytes=-?\\d+$"));
    QVERIFY(!cmd.serializeToFile(full.fileName(), &error));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^CPluginResult::serializeToFile: write failed /dev/full; size=\\d+ wrote bytes=-?\\d+$"));
    QVERIFY(!res.serializeToFile(full.fileName(), &error));
}

QTEST_GUILESS_MAIN(tst_PluginDocuments)
#include "tst_plugindocuments.moc"
