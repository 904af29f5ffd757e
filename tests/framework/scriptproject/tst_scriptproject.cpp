/*
 * Tests how ScriptProject reads and writes its XML descriptor, from root attributes and file
 * entries to permissions, nested authorizations, libraries and signatures. Most tests build XML
 * with descriptor() or serialize(), load it into a fresh ScriptProject and compare the getters, so
 * writer and reader are checked against each other as well as against hand-made input. The
 * authorization tests run the stream and the DOM reader side by side, since both must give the
 * same tree. The signing test depends on the certificate that initTestCase makes before any other
 * test runs.
 */
#include "certificate.h"
#include "csignature.h"
#include "quvsigner.h"
#include "scriptproject.h"
#include "testpki.h"
#include "version.h"

#include <QDomDocument>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtTest>

namespace {

// Both arguments are pasted in unescaped, so callers must pass well-formed XML. Without a body the
// root element is simply empty.
QByteArray descriptor(const QByteArray &rootAttributes, const QByteArray &body = QByteArray())
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Project " + rootAttributes + ">" + body
        + "</Project>\n";
}

// The name follows from the id, so def("1.1") is called "1.1 name" and a comparison notices nodes
// that changed places.
ScriptAuthorizationDef def(const QString &id, bool workplace = false, bool person = false, bool chapter = false)
{
    ScriptAuthorizationDef d;
    d.set_id(id);
    d.set_name(id + " name");
    d.set_workplace(workplace);
    d.set_person(person);
    d.set_chapter(chapter);
    return d;
}

// id "1" > "1.1" > "1.1.1", and a sibling "2" with every flag set.
QList<ScriptAuthorizationDef> threeLevels()
{
    ScriptAuthorizationDef top = def("1", true);
    // The tree is built from the leaf up: mid gets "1.1.1" before top gets mid, so top holds all
    // three levels however insertDef keeps its argument. Positions -1 and 0 must both add a child
    // to an empty list, because authorizationForms expects a depth of 3.
    ScriptAuthorizationDef mid = def("1.1", false, true);
    mid.insertDef(def("1.1.1", false, false, true), -1);
    top.insertDef(mid, 0);
    return {top, def("2", true, true, true)};
}

// A chain of nested "Authorization" elements `levels` deep.
QByteArray nestedAuthorizations(int levels)
{
    // All start tags come first and all end tags after them, so each element is the only child of
    // the one before. With levels = 2 the ids are 0 and 1, and "1" sits inside "0".
    QByteArray xml;
    for (int i = 0; i < levels; ++i)
        xml += "<Authorization id=\"" + QByteArray::number(i) + "\">";
    for (int i = 0; i < levels; ++i)
        xml += "</Authorization>";
    return xml;
}

// Follows only the first child at each step and counts the starting node, so a leaf has depth 1
// and threeLevels().first() has depth 3. Siblings do not count.
int depthOf(const ScriptAuthorizationDef &d)
{
    int depth = 1;
    ScriptAuthorizationDef node = d;
    while (!node.subDefs().isEmpty()) {
        node = node.subDefs().first();
        ++depth;
    }
    return depth;
}

} // namespace

class tst_ScriptProject : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void roundTrip();
    void load_data();
    void load();
    void fileAttributes_data();
    void fileAttributes();
    void repeatedPathIndexesLast();
    void permissionsAuthorizationsAndLibrariesAllRead();
    void loadFromFileFailure();
    void signedDescriptorRecordsSigner_data();
    void signedDescriptorRecordsSigner();
    void authorizationForms_data();
    void authorizationForms();
    void authorizationDepthLimit_data();
    void authorizationDepthLimit();
    void authorizationsSerializedWithoutDefinitions();

private:
    // Set once in initTestCase and only read afterwards, so both signing rows use the same
    // certificate.
    Certificate m_signer;
};

void tst_ScriptProject::initTestCase()
{
    // The signer is issued by a test CA and loaded from PEM text that must also carry the private
    // key, because xmlSignData signs with it. If the check below fails, Qt Test runs none of the
    // test functions.
    const TestPki::Identity ca = TestPki::makeCa("Project CA");
    m_signer = Certificate::loadFromMemory(TestPki::issue(ca, "Project Signer", 7).pem(), 100);
    QVERIFY(m_signer.hasPrivateKey());
}

void tst_ScriptProject::roundTrip()
{
    // Nearly every field gets a value of its own, so a field that is dropped or swapped on the way
    // through serialize() and the parsing constructor shows up in a comparison. The caption and
    // description hold <, >, & and quotes to exercise XML escaping.
    ScriptProject p(ScriptProject::MessagingPlugin);
    p.setName("crm");
    p.setCaption("Customer <relations> & more");
    p.setLoadFlags(6);
    p.setProjectVersion("2.4.1");
    p.setMinimalClientVersion(Version(2, 1));
    p.setDescription("desc \"quoted\"");
    p.setAuthor("someone");
    p.setEncrypted(true);
    p.setDefaultMainFunction("main()");
    p.setMainFunction(2, "serverMain()");
    // Nothing else in this project uses the load flag 8, so the search for load_flag="8" in the
    // written XML can only hit this entry.
    p.setMainFunction(8, QString());
    QImage icon(4, 3, QImage::Format_ARGB32);
    icon.fill(qRgba(10, 20, 30, 255));
    // One pixel differs from the fill, and the image is not square, so a flat, turned or resized
    // picture would not compare equal.
    icon.setPixel(1, 1, qRgba(200, 100, 50, 255));
    p.setIcon(icon);
    ScriptProjectFile code("js/main.js", ScriptProjectFile::Code, true);
    code.setLoadFlags(3);
    code.setAlias("main");
    code.setHash("abc");
    p.addFile(code);
    p.addFile(ScriptProjectFile("tr/de.qm", ScriptProjectFile::TranslationQm, false));
    // The explicit lengths matter: built from the bare literal, the first key would end at its
    // zero byte and keep only \x02. Keys are raw bytes, not text, so the descriptor has to encode
    // them.
    p.setPermissions(QByteArray("\x02\x00\x01", 3), ScriptProject::Permissions(QFlag(4)));
    p.setPermissions(QByteArray("\x01\xff", 2), ScriptProject::Permissions(QFlag(0)));
    p.setAuthorizations(threeLevels());
    p.setLibraries({ScriptProjectLibrary("base", "libs/base", 2), ScriptProjectLibrary("plain", QString(), 0)});

    const QByteArray xml = p.serialize();
    QVERIFY(xml.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    QVERIFY2(!xml.contains("load_flag=\"8\""), "a main with an empty name is not written");

    ScriptProject back(xml);
    QCOMPARE(back.error(), ScriptProject::NoError);
    QCOMPARE(back.type(), ScriptProject::MessagingPlugin);
    QVERIFY(back.isPlugin());
    QCOMPARE(back.name(), p.name());
    QCOMPARE(back.caption(), p.caption());
    QCOMPARE(back.loadFlags(), 6);
    QCOMPARE(back.projectVersion(), p.projectVersion());
    QCOMPARE(back.minimalClientVersion(), Version(2, 1));
    QCOMPARE(back.description(), p.description());
    QCOMPARE(back.author(), p.author());
    QCOMPARE(back.encrypted(), true);
    QCOMPARE(back.isSigned(), false);
    QCOMPARE(back.defaultMainFunction(), p.defaultMainFunction());
    QCOMPARE(back.mainFunction(2), QString("serverMain()"));
    // Nothing was set for flag 4. The result is empty, not the default main function "main()", so
    // a caller that wants the default must ask for it.
    QCOMPARE(back.mainFunction(4), QString());
    // The icon may come back in another pixel format, and QImage compares images of different
    // formats as unequal, hence the conversion.
    QCOMPARE(back.icon().convertToFormat(QImage::Format_ARGB32), icon);
    QCOMPARE(back.files(), p.files());
    QCOMPARE(back.permissions(), p.permissions());
    QCOMPARE(back.authorizations(), p.authorizations());
    QCOMPARE(back.libraries(), p.libraries());
}

void tst_ScriptProject::load_data()
{
    // In the failing rows, error 4 goes with an absent or different generation and error 1 with a
    // wrong root element or broken XML. A firstFileFlags of -1 means that no file is expected. The
    // loadFlags, main2 and firstFileFlags values of failing rows are not compared, because load()
    // returns before it reaches them.
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("loadFlags");
    QTest::addColumn<QString>("main2");
    QTest::addColumn<int>("firstFileFlags");

    const QByteArray file = "<Files><File path=\"a.js\" type=\"code\"/></Files>";
    QTest::newRow("no generation") << descriptor("version=\"2.0\" name=\"x\"") << false << 4 << 1 << 0 << "" << -1;
    QTest::newRow("no generation, legacy") << descriptor("version=\"1.0\" name=\"x\"") << false << 4 << 1 << 0 << "" << -1;
    // The generation is compared with case: "Zarn" is refused where "zarn" loads.
    QTest::newRow("other generation") << descriptor("version=\"2.0\" generation=\"Zarn\"") << false << 4 << 1 << 0 << "" << -1;
    QTest::newRow("root in lower case") << QByteArray("<project version=\"2.0\" generation=\"zarn\"/>") << false << 1 << 1 << 0 << "" << -1;
    QTest::newRow("not xml") << QByteArray("just text") << false << 1 << 1 << 0 << "" << -1;
    QTest::newRow("empty") << QByteArray() << false << 1 << 1 << 0 << "" << -1;
    QTest::newRow("plugin") << descriptor("version=\"2.0\" generation=\"zarn\" project_type=\"Plugin\"") << true << 0 << 32 << 0 << "" << -1;
    // load() constructs the project as ClientScript, so type 1 here is the constructor's value
    // left in place.
    QTest::newRow("unknown type keeps default") << descriptor("version=\"2.0\" generation=\"zarn\" project_type=\"Gadget\"") << true << 0 << 1 << 0 << "" << -1;
    QTest::newRow("non-numeric load flags") << descriptor("version=\"2.0\" generation=\"zarn\" load_flag=\"x1\"") << true << 0 << 1 << 0 << "" << -1;
    // Without a load_flag attribute a file gets 0 in version 2.0, while the same file in the
    // version 1.0 rows below gets 0xffff.
    QTest::newRow("2.0 keeps file flags 0") << descriptor("version=\"2.0\" generation=\"zarn\"", file) << true << 0 << 1 << 0 << "" << 0;
    // A version 1.0 automation script is read as an ordinary project of type 1 with load flag 2,
    // and its main_function_server becomes the main function for flag 2.
    QTest::newRow("legacy automation script")
        << descriptor("version=\"1.0\" generation=\"zarn\" project_type=\"AutomationScript\" main_function_server=\"srv()\"", file)
        << true << 0 << 1 << 2 << "srv()" << 0xffff;
    // The old ClientScript type adds bit 1 to the flags given: 4 | 1 = 5.
    QTest::newRow("legacy client script")
        << descriptor("version=\"1.0\" generation=\"zarn\" project_type=\"ClientScript\" load_flag=\"4\"", file)
        << true << 0 << 1 << 5 << "" << 0xffff;
    // The first file is complete when the text breaks off, yet the load as a whole must fail.
    QTest::newRow("truncated in the file list")
        << QByteArray("<?xml version=\"1.0\"?><Project version=\"2.0\" generation=\"zarn\"><Files><File path=\"a.js\"/><Fi")
        << false << 1 << 1 << 0 << "" << 0;
    // Each child element is closed and only the root's end tag is absent, so a reader that stopped
    // after the last known element would miss the error.
    QTest::newRow("truncated after the last element")
        << QByteArray("<Project version=\"2.0\" generation=\"zarn\"><Files/>") << false << 1 << 1 << 0 << "" << -1;
    // The Files element lies inside an unknown one. The whole unknown subtree has to be skipped,
    // or "no.js" would end up in the file list.
    QTest::newRow("unknown elements skipped")
        << descriptor("version=\"2.0\" generation=\"zarn\"", "<Extra><Files><File path=\"no.js\"/></Files></Extra>")
        << true << 0 << 1 << 0 << "" << -1;
}

void tst_ScriptProject::load()
{
    QFETCH(QByteArray, xml);
    QFETCH(bool, ok);
    QFETCH(int, error);
    QFETCH(int, type);
    QFETCH(int, loadFlags);
    QFETCH(QString, main2);
    QFETCH(int, firstFileFlags);

    // The starting type is fixed here because some rows expect it to survive the load.
    ScriptProject p(ScriptProject::ClientScript);
    QCOMPARE(p.load(xml), ok);
    QCOMPARE(int(p.error()), error);
    // The error text must be empty exactly when the error code is 0.
    QCOMPARE(p.errorString().isEmpty(), error == 0);
    QCOMPARE(int(p.type()), type);
    if (!ok)
        return;
    QCOMPARE(p.loadFlags(), loadFlags);
    QCOMPARE(p.mainFunction(2), main2);
    QCOMPARE(p.files().isEmpty(), firstFileFlags < 0);
    // A file list is expected only for rows with flags of 0 or more, so first() is not called on
    // an empty list.
    if (firstFileFlags >= 0)
        QCOMPARE(p.files().first().loadFlags(), firstFileFlags);
}

void tst_ScriptProject::fileAttributes_data()
{
    // "rewritten" is the exact output of the writer, attribute order included. The path and hash
    // are written even when the hash is empty, while an empty alias, a load flag of 0 and a false
    // preprocess are left out.
    QTest::addColumn<QByteArray>("element");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("preprocess");
    QTest::addColumn<int>("loadFlags");
    QTest::addColumn<QByteArray>("rewritten");

    // Type names are matched with case, so "Form" is not the form type 3 but falls back to code,
    // type 2, and is written back as "code".
    QTest::newRow("capitalised type is code") << QByteArray("<File path=\"f\" type=\"Form\"/>") << 2 << false << 0
                                              << QByteArray("<File path=\"f\" hash=\"\" type=\"code\"/>");
    QTest::newRow("no type is code") << QByteArray("<File path=\"f\"/>") << 2 << false << 0
                                     << QByteArray("<File path=\"f\" hash=\"\" type=\"code\"/>");
    // Only the lower-case "true" switches preprocessing on.
    QTest::newRow("preprocess in capitals") << QByteArray("<File path=\"f\" type=\"form\" preprocess=\"TRUE\"/>") << 3
                                            << false << 0 << QByteArray("<File path=\"f\" hash=\"\" type=\"form\"/>");
    QTest::newRow("all attributes")
        << QByteArray("<File path=\"f\" alias=\"x\" hash=\"h\" load_flag=\"7\" type=\"web_code\" preprocess=\"true\"/>")
        << 13 << true << 7
        << QByteArray("<File path=\"f\" hash=\"h\" alias=\"x\" load_flag=\"7\" type=\"web_code\" preprocess=\"true\"/>");
    // A number with trailing text is refused as a whole: "3x" gives 0, not 3, and the attribute
    // then disappears on writing.
    QTest::newRow("bad load flag") << QByteArray("<File path=\"f\" load_flag=\"3x\" type=\"icon\"/>") << 5 << false << 0
                                   << QByteArray("<File path=\"f\" hash=\"\" type=\"icon\"/>");
}

void tst_ScriptProject::fileAttributes()
{
    QFETCH(QByteArray, element);
    QFETCH(int, type);
    QFETCH(bool, preprocess);
    QFETCH(int, loadFlags);
    QFETCH(QByteArray, rewritten);

    QXmlStreamReader reader(element);
    // The constructor reads from the element the reader stands on, so the reader has to be moved
    // to the File start tag first.
    QVERIFY(reader.readNextStartElement());
    const ScriptProjectFile file(reader);
    QCOMPARE(file.type(), type);
    QCOMPARE(file.preprocess(), preprocess);
    QCOMPARE(file.loadFlags(), loadFlags);

    QByteArray out;
    // No document start is written, so the output is the bare element and can be compared byte for
    // byte.
    QXmlStreamWriter writer(&out);
    file.serialize(writer);
    QCOMPARE(out, rewritten);

    // A type without a descriptor name is written without "type" and reads back as code.
    QByteArray unnamedOut;
    QXmlStreamWriter unnamedWriter(&unnamedOut);
    ScriptProjectFile("g", 11, false).serialize(unnamedWriter);
    QCOMPARE(unnamedOut, QByteArray("<File path=\"g\" hash=\"\"/>"));
}

void tst_ScriptProject::repeatedPathIndexesLast()
{
    ScriptProject p(descriptor("version=\"2.0\" generation=\"zarn\"",
                               "<Files><File path=\"a.js\" alias=\"first\"/><File path=\"a.js\" alias=\"second\"/>"
                               "<File path=\"b.js\"/></Files>"));
    // Both "a.js" entries stay in the list; only the lookup by path has to choose, and it picks
    // the later one at index 1.
    QCOMPARE(p.files().size(), 3);
    bool found = false;
    int index = -1;
    QCOMPARE(p.findFile("a.js", &found, &index).alias(), QString("second"));
    QVERIFY(found);
    QCOMPARE(index, 1);
    // The marker 42 shows that a failed lookup leaves the index argument alone. "A.js" fails
    // because paths are matched with case.
    index = 42;
    QCOMPARE(p.findFile("A.js", &found, &index).path(), QString());
    QVERIFY(!found);
    QCOMPARE(index, 42);
    // Addresses are compared here: a miss returns the one shared nullFile() object, so look at
    // found before changing what findFileRef returns.
    QVERIFY(&p.findFileRef("nope", &found) == &ScriptProjectFile::nullFile());
    // A hit refers to the entry inside the project, so the new alias is visible through files().
    p.findFileRef("b.js").setAlias("changed");
    QCOMPARE(p.files().at(2).alias(), QString("changed"));
}

void tst_ScriptProject::permissionsAuthorizationsAndLibrariesAllRead()
{
    // Foreign elements stand between and inside the known ones: Other between two certificates,
    // Inner inside a library. Skipping them must not end the list early, or the second certificate
    // or "l2" would be lost. The text of each certificate is base64 and becomes the key of its
    // permission value once decoded.
    const QByteArray body =
        "<Permissions>"
        "<Certificate permissions=\"4\">" + QByteArray("cert-one").toBase64() + "</Certificate>"
        "<Other/>"
        "<Certificate permissions=\"1\">" + QByteArray("cert-two").toBase64() + "</Certificate>"
        "</Permissions>"
        "<ScriptAuthorizations projectName=\"ignored\">"
        "<Authorization id=\"a\"><Authorization id=\"a1\"/></Authorization><Authorization id=\"b\"/>"
        "</ScriptAuthorizations>"
        "<Libraries><Library name=\"l1\" build_type=\"3\"><Inner/></Library><Library name=\"l2\"/></Libraries>";
    ScriptProject p(descriptor("version=\"2.0\" generation=\"zarn\"", body));
    QCOMPARE(p.error(), ScriptProject::NoError);
    QCOMPARE(p.permissions().keys(), QList<QByteArray>() << "cert-one" << "cert-two");
    QCOMPARE(int(p.permissions().value("cert-one")), 4);
    // Only "a" and "b" count at the top level; "a1" belongs to "a".
    QCOMPARE(p.authorizations().size(), 2);
    QCOMPARE(p.authorizations().first().subDefs().size(), 1);
    QCOMPARE(p.libraries().size(), 2);
    QCOMPARE(p.libraries().first().buildType(), 3);
    QCOMPARE(p.libraries().last().name(), QString("l2"));
}

void tst_ScriptProject::loadFromFileFailure()
{
    QTemporaryDir dir;
    ScriptProject p;
    // A failed load must leave this name in place; the successful load further down replaces it
    // with the new path.
    p.setFileName("kept.xml");
    QVERIFY(!p.loadFromFile(dir.filePath("missing.xml")));
    QCOMPARE(p.error(), ScriptProject::NotAProject);
    QVERIFY(p.errorString().startsWith("FAILED_TO_READ_PROJECT "));
    QCOMPARE(p.fileName(), QString("kept.xml"));

    const QString path = dir.filePath("p.xml");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(descriptor("version=\"2.0\" generation=\"zarn\" name=\"ondisk\""));
    // Closing writes out the buffered text before loadFromFile opens the same path.
    f.close();
    QVERIFY(p.loadFromFile(path));
    QCOMPARE(p.fileName(), path);
    QCOMPARE(p.name(), QString("ondisk"));
}

void tst_ScriptProject::signedDescriptorRecordsSigner_data()
{
    QTest::addColumn<bool>("tamper");
    QTest::newRow("intact") << false;
    QTest::newRow("changed after signing") << true;
}

void tst_ScriptProject::signedDescriptorRecordsSigner()
{
    QFETCH(bool, tamper);
    const Certificate &signerCert = m_signer;

    ScriptProject p;
    p.setName("signedproject");
    QUVSigner signer(p.serialize());
    // The signer works on the serialized bytes and reports success as 0.
    QCOMPARE(signer.xmlSignData(signerCert, 1, QDateTime::currentDateTime(), false, QStringList()), 0);
    QByteArray signedXml = signer.getSignedData();
    // The replacement changes a single letter of the name, so the XML stays well formed and only
    // the signed content no longer matches.
    if (tamper)
        signedXml.replace("signedproject", "signedprojecx");

    ScriptProject back;
    // The altered text still loads and still counts as signed. The mismatch appears only in
    // validSig(), so callers that depend on the content must ask for it.
    QVERIFY(back.load(signedXml));
    QVERIFY(back.isSigned());
    QCOMPARE(back.name(), tamper ? QString("signedprojecx") : QString("signedproject"));
    const CSignature sig = back.signature();
    QCOMPARE(sig.validSig(), !tamper);
    // The certificate result is separate from the content check and is 0 in both rows.
    QCOMPARE(sig.validCert(), 0);
    QCOMPARE(sig.type(), 1);
    QCOMPARE(sig.signatureType(), 1);
    if (!tamper) {
        QCOMPARE(sig.cert(), signerCert.certEncoded());
        QCOMPARE(sig.name(), signerCert.subjectName());
        QCOMPARE(sig.certIssuerName(), signerCert.issuerName());
        QVERIFY(sig.signDate().isValid());
    }

    // An unsigned load replaces the flag.
    QVERIFY(back.load(p.serialize()));
    QVERIFY(!back.isSigned());
}

void tst_ScriptProject::authorizationForms_data()
{
    QTest::addColumn<bool>("dom");
    QTest::newRow("stream") << false;
    QTest::newRow("dom") << true;
}

void tst_ScriptProject::authorizationForms()
{
    QFETCH(bool, dom);
    // The first top-level node is the one with three levels; its sibling "2" has no children.
    const ScriptAuthorizationDef tree = threeLevels().first();
    // Written and read back in one form, then a hand-made element with a foreign wrapper, an
    // attribute-less child and a flag in the wrong case.
    const QByteArray foreign =
        "<Authorization id=\"r\" workplace=\"True\" person=\"true\">"
        "<Wrapper><Authorization id=\"hidden\"/></Wrapper><!-- note --><Authorization/>"
        "</Authorization>";
    ScriptAuthorizationDef back;
    ScriptAuthorizationDef other;
    if (dom) {
        QDomDocument doc;
        QDomElement root = doc.createElement("Root");
        doc.appendChild(root);
        // serialize() adds the new element below the node it is given, so the tree is read back
        // from the first child of root.
        QVERIFY(tree.serialize(root));
        QVERIFY(back.deserialize(root.firstChildElement()));
        // The element passed in must itself be an Authorization; Root is refused even though it
        // contains one.
        QVERIFY(!ScriptAuthorizationDef().deserialize(root));
        QDomDocument foreignDoc;
        QVERIFY(foreignDoc.setContent(foreign));
        QVERIFY(other.deserialize(foreignDoc.documentElement()));
    } else {
        QByteArray out;
        QXmlStreamWriter writer(&out);
        tree.serialize(writer);
        QXmlStreamReader reader(out);
        // The stream form also expects the reader to stand on the start tag already.
        QVERIFY(reader.readNextStartElement());
        QVERIFY(back.deserialize(reader));
        QXmlStreamReader foreignReader(foreign);
        QVERIFY(foreignReader.readNextStartElement());
        QVERIFY(other.deserialize(foreignReader));
    }
    QCOMPARE(back, tree);
    QCOMPARE(depthOf(back), 3);
    QCOMPARE(back.subDefs().first().person(), true);
    QCOMPARE(back.subDefs().first().subDefs().first().chapter(), true);

    // Flags count only when written as "true", so "True" leaves workplace off.
    QCOMPARE(other.workplace(), false);
    QCOMPARE(other.person(), true);
    // Of the three inner nodes only the bare Authorization is a child. The comment is passed over,
    // and "hidden" is not lifted out of its wrapper.
    QCOMPARE(other.subDefs().size(), 1);
    QCOMPARE(other.subDefs().first(), ScriptAuthorizationDef());
}

void tst_ScriptProject::authorizationDepthLimit_data()
{
    QTest::addColumn<int>("levels");
    QTest::addColumn<bool>("ok");
    // The first two rows are derived from maxDepth(), so they follow the limit if it changes.
    QTest::newRow("at the limit") << ScriptAuthorizationDef::maxDepth() << true;
    QTest::newRow("one past") << ScriptAuthorizationDef::maxDepth() + 1 << false;
    QTest::newRow("far past") << 3000 << false;
}

void tst_ScriptProject::authorizationDepthLimit()
{
    QFETCH(int, levels);
    QFETCH(bool, ok);
    const QByteArray chain = nestedAuthorizations(levels);

    QXmlStreamReader reader(chain);
    QVERIFY(reader.readNextStartElement());
    ScriptAuthorizationDef streamed;
    QCOMPARE(streamed.deserialize(reader), ok);

    QDomDocument doc;
    QVERIFY(doc.setContent(chain));
    ScriptAuthorizationDef fromDom;
    QCOMPARE(fromDom.deserialize(doc.documentElement()), ok);
    // Comparing depths shows that an accepted chain was read in full and not cut at some level.
    if (ok) {
        QCOMPARE(depthOf(streamed), levels);
        QCOMPARE(depthOf(fromDom), levels);
    }

    // Inside a descriptor a refused tree fails the load.
    ScriptProject p;
    QCOMPARE(p.load(descriptor("version=\"2.0\" generation=\"zarn\"",
                               "<ScriptAuthorizations>" + chain + "</ScriptAuthorizations>")),
             ok);
}

void tst_ScriptProject::authorizationsSerializedWithoutDefinitions()
{
    ScriptProject p;
    p.setName("n&1");
    // Even with no definitions there is a root element, carrying the project name as its single
    // attribute.
    QXmlStreamReader reader(p.authorizationsSerialized());
    QVERIFY(reader.readNextStartElement());
    QCOMPARE(reader.name().toString(), QString("ScriptAuthorizations"));
    QCOMPARE(reader.attributes().size(), 1);
    QCOMPARE(reader.attributes().value("projectName").toString(), QString("n&1"));
    // False means that the root has no child element, but a parse error gives false as well, so
    // hasError() is checked next.
    QVERIFY(!reader.readNextStartElement());
    QVERIFY(!reader.hasError());

    p.setAuthorizations(threeLevels());
    ScriptProject back(p.serialize());
    QCOMPARE(back.authorizations(), threeLevels());
}

// QImage works without a GUI application, so the core one is enough here.
QTEST_GUILESS_MAIN(tst_ScriptProject)
#include "tst_scriptproject.moc"
