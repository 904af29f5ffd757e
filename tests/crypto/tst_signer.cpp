/*
 * Signs, verifies and tampers with content in both forms QUVSigner handles: an armoured CMS
 * container around a buffer, and a signature element inside an XML document. Each test signs with
 * one object and usually verifies with a fresh one, so what is checked has gone through the signed
 * bytes and not through leftover state. The certificates made in initTestCase are the only state
 * shared between tests, and the data functions use them too, so they must be made first. A failed
 * verification has to leave the object without signatures or data, which several tests check. The
 * last test brings both forms together and checks who signed as well as whether the bytes are
 * intact.
 */
#include "certificate.h"
#include "quvsigner.h"
#include "testpki.h"

#include <QXmlStreamReader>
#include <QtTest>

namespace {

// Child element names of the root, as a reader that walks element by element sees them.
QStringList rootChildren(const QByteArray &xml)
{
    // The first readNextStartElement enters the root, and each later one stops at a direct child.
    // Skipping the child keeps its own children out of the list, and the loop ends at the root's
    // end tag. projectXml gives only Files, since File lies one level deeper. A parse error
    // replaces the whole list, so a partly read document cannot match an expected one.
    QXmlStreamReader reader(xml);
    QStringList names;
    reader.readNextStartElement();
    while (reader.readNextStartElement()) {
        names << reader.name().toString();
        reader.skipCurrentElement();
    }
    return reader.hasError() ? QStringList{"error"} : names;
}

// The tampering rows find their targets by plain text: the name attribute, the code in the CDATA
// section and the two-space indent of the Files tags. Changing any of these here without changing
// the rows would leave those rows with an unaltered document.
const QByteArray projectXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Project name=\"crm\" generation=\"zarn\">\n"
    "  <Files>\n"
    "    <File path=\"main.js\"><![CDATA[function main() { return 1; }]]></File>\n"
    "  </Files>\n"
    "</Project>\n";

} // namespace

class tst_Signer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void signAndVerify();
    void changedByteInvalid_data();
    void changedByteInvalid();
    void secondSignerJoinsContainer_data();
    void secondSignerJoinsContainer();
    void signErrors_data();
    void signErrors();
    void isSignedBuffer_data();
    void isSignedBuffer();
    void xmlSignAndVerify();
    void xmlTampered_data();
    void xmlTampered();
    void xmlSecondSigner();
    void xmlErrors_data();
    void xmlErrors();
    void expectedSigner_data();
    void expectedSigner();

private:
    // Kept as a whole identity, because xmlSecondSigner later passes the authority's certificate
    // along as an extra one.
    TestPki::Identity m_ca;
    Certificate m_first;
    Certificate m_second;
    // Same subject, issuer name and serial as m_first, from an authority of the same name: a
    // container signed with it names the same signer as one of m_first.
    Certificate m_rogue;
};

void tst_Signer::initTestCase()
{
    m_ca = TestPki::makeCa("Test CA");
    m_first = Certificate::loadFromMemory(TestPki::issue(m_ca, "First Signer", 10).pem(), 100);
    m_second = Certificate::loadFromMemory(TestPki::issue(m_ca, "Second Signer", 11).pem(), 100);
    QVERIFY(m_first.hasPrivateKey() && m_second.hasPrivateKey());
    // The authority is made anew and not taken from m_ca. The names and serial 10 repeat, so only
    // the certificates themselves can tell the two signers apart.
    const TestPki::Identity rogueCa = TestPki::makeCa("Test CA");
    m_rogue = Certificate::loadFromMemory(TestPki::issue(rogueCa, "First Signer", 10).pem(), 100);
    QVERIFY(m_rogue.hasPrivateKey());
}

void tst_Signer::signAndVerify()
{
    // Whole seconds in UTC, as the signing time in a container has no finer resolution; a time
    // with milliseconds would not compare equal below.
    const QDateTime when(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC);
    QUVSigner signer(QByteArray("<CrlObject/>"));
    QCOMPARE(signer.signData(m_first, when, QString(), 0), 0);
    const QByteArray container = signer.getSignedData();
    QVERIFY(container.startsWith("-----BEGIN CMS-----"));
    QVERIFY(QUVSigner::isSignedBuffer(container));

    QUVSigner verifier;
    QVERIFY(verifier.verify(container, 0));
    // The content travels inside the container, so the verifier gets it back without being given
    // it separately.
    QCOMPARE(verifier.getData(), QByteArray("<CrlObject/>"));
    QCOMPARE(verifier.getSignatureCount(), 1);
    QCOMPARE(verifier.getCertificate(0), m_first.certEncoded());
    QCOMPARE(Certificate(verifier.getCertificate(0)).subjectName(), QString("O = Quv Test, CN = First Signer"));
    QCOMPARE(verifier.getSigningTime(0), when);
    QCOMPARE(verifier.getSignatureValidity(0), 1);
    QCOMPARE(verifier.getSignatureHash(0).size(), 64);
    // No digest name was passed to signData, so this also fixes SHA-256 as the default.
    QCOMPARE(verifier.getMessageDigest(0),
             QString(QCryptographicHash::hash("<CrlObject/>", QCryptographicHash::Sha256).toHex()));
    // Index 1 is one past the only signature. An index out of range gives 0 or an empty value, the
    // same as for a signature that is not valid.
    QCOMPARE(verifier.getSignatureValidity(1), 0);
    QVERIFY(verifier.getCertificate(-1).isEmpty());

    // A null time signs with the current time.
    QUVSigner now(QByteArray("x"));
    QCOMPARE(now.signData(m_first, QDateTime()), 0);
    // The signer can report on its own signature straight after signing, with no verify in
    // between. The minute allows for a slow machine.
    QVERIFY(qAbs(now.getSigningTime(0).secsTo(QDateTime::currentDateTimeUtc())) < 60);
}

void tst_Signer::changedByteInvalid_data()
{
    QTest::addColumn<QString>("where");
    QTest::newRow("content") << "content";
    QTest::newRow("signing time") << "time";
    QTest::newRow("signature value") << "signature";
}

// Signs, unpacks the armour, flips the lowest bit of one byte and packs it again, so the armour is
// sound and only the signature check can object. In the content, offset 4 turns the r of
// revocation into s. In the time 240102030405Z, offset 5 turns the day 02 into 03, which is still
// a proper date. Eight bytes from the end lies inside the signature value.
void tst_Signer::changedByteInvalid()
{
    QFETCH(QString, where);
    const QByteArray content = "the revocation list of the authority";
    QUVSigner signer(content);
    QCOMPARE(signer.signData(m_first, QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC)), 0);
    QByteArray der = TestPki::armourToDer(signer.getSignedData());
    int at = -1;
    if (where == "content")
        at = der.indexOf(content) + 4;
    else if (where == "time")
        at = der.indexOf("240102030405Z") + 5;
    else
        at = der.size() - 8;
    QVERIFY(at > 0);
    der[at] = char(der.at(at) ^ 0x01);

    QUVSigner verifier;
    QVERIFY(!verifier.verify(TestPki::derToArmour(der), 0));
    // After a failed verify neither the signer nor the content can be read, so a caller that
    // ignores the result gets nothing to work with.
    QCOMPARE(verifier.getSignatureCount(), 0);
    QVERIFY(verifier.getData().isEmpty());
    // Nothing can be added to a container that did not verify: signing starts afresh over
    // the signer's own (empty) content and fails.
    QCOMPARE(verifier.signData(m_second, QDateTime()), int(QUVSigner::NoContent));
}

void tst_Signer::secondSignerJoinsContainer_data()
{
    QTest::addColumn<bool>("sameCertificate");
    QTest::newRow("another signer") << false;
    QTest::newRow("the same signer again") << true;
}

// Verifying loads the container into the object, and a signData that follows adds a signature to
// it instead of starting a new one. Signatures keep their order, so index 0 stays the first
// signer. The same certificate signing twice counts as two; nothing is merged.
void tst_Signer::secondSignerJoinsContainer()
{
    QFETCH(bool, sameCertificate);
    QUVSigner signer(QByteArray("payload"));
    QCOMPARE(signer.signData(m_first, QDateTime()), 0);

    QUVSigner again;
    QVERIFY(again.verify(signer.getSignedData()));
    const Certificate &next = sameCertificate ? m_first : m_second;
    QCOMPARE(again.signData(next, QDateTime()), 0);
    QCOMPARE(again.getSignatureCount(), 2);

    QUVSigner verifier;
    QVERIFY(verifier.verify(again.getSignedData()));
    QCOMPARE(verifier.getData(), QByteArray("payload"));
    QCOMPARE(verifier.getSignatureCount(), 2);
    QCOMPARE(verifier.getCertificate(0), m_first.certEncoded());
    QCOMPARE(verifier.getCertificate(1), next.certEncoded());
}

// Each failing row breaks one condition and keeps the others good, so the status can only come
// from that condition. The SHA-512 row is the counterpart that must succeed and shows that a
// digest can be chosen by name.
void tst_Signer::signErrors_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("which");     // 0 with key, 1 certificate only, 2 null
    QTest::addColumn<QString>("digest");
    QTest::addColumn<int>("encoding");
    QTest::addColumn<int>("status");
    QTest::newRow("no private key") << QByteArray("x") << 1 << QString() << 0 << int(QUVSigner::NoPrivateKey);
    QTest::newRow("null certificate") << QByteArray("x") << 2 << QString() << 0 << int(QUVSigner::NoCertificate);
    QTest::newRow("no content") << QByteArray() << 0 << QString() << 0 << int(QUVSigner::NoContent);
    QTest::newRow("unknown digest") << QByteArray("x") << 0 << "NOSUCH" << 0 << int(QUVSigner::UnknownDigest);
    QTest::newRow("other encoding") << QByteArray("x") << 0 << QString() << 1 << int(QUVSigner::UnsupportedEncoding);
    QTest::newRow("SHA-512") << QByteArray("x") << 0 << "SHA512" << 0 << 0;
}

void tst_Signer::signErrors()
{
    QFETCH(QByteArray, content);
    QFETCH(int, which);
    QFETCH(QString, digest);
    QFETCH(int, encoding);
    QFETCH(int, status);
    // Rebuilding a certificate from its encoded form leaves the private key behind, which gives
    // the certificate without a key.
    const Certificate cert = which == 0 ? m_first : which == 1 ? Certificate(m_first.certEncoded()) : Certificate();
    QUVSigner signer(content);
    QCOMPARE(signer.signData(cert, QDateTime(), digest, encoding), status);
    // Output exists exactly when the status is 0; a failed signing leaves nothing that could be
    // stored by mistake.
    QCOMPARE(signer.getSignedData().isEmpty(), status != 0);
    if (status == 0)
        QVERIFY(QUVSigner().verify(signer.getSignedData()));
}

void tst_Signer::isSignedBuffer_data()
{
    QUVSigner signer(QByteArray("data"));
    signer.signData(m_first, QDateTime());
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("isSigned");
    QTest::newRow("container") << signer.getSignedData() << true;
    QTest::newRow("container after blank lines") << "\n\n" + signer.getSignedData() << true;
    QTest::newRow("plain xml") << QByteArray("<CrlObject/>") << false;
    QTest::newRow("empty") << QByteArray() << false;
    // The armour lines alone are not enough: what is between them has to be a container.
    QTest::newRow("armour of nothing") << QByteArray("-----BEGIN CMS-----\nAAAA\n-----END CMS-----\n") << false;
    // The same container without its armour is not recognised, so callers holding DER must wrap it
    // first.
    QTest::newRow("DER") << TestPki::armourToDer(signer.getSignedData()) << false;
}

void tst_Signer::isSignedBuffer()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, isSigned);
    QCOMPARE(QUVSigner::isSignedBuffer(bytes), isSigned);
    // No row may pass for signed XML either, so that a caller can choose the verifier by these two
    // checks.
    QCOMPARE(QUVSigner::isSignedXml(bytes), false);
}

void tst_Signer::xmlSignAndVerify()
{
    QUVSigner signer(projectXml);
    // Local time with milliseconds on purpose; the last comparison shows that it comes back in UTC
    // and cut to whole seconds.
    const QDateTime when = QDateTime::currentDateTime();
    QCOMPARE(signer.xmlSignData(m_first, 1, when, false, QStringList()), 0);
    const QByteArray signedXml = signer.getSignedData();
    QVERIFY(QUVSigner::isSignedXml(signedXml));
    QVERIFY(!QUVSigner::isSignedXml(projectXml));
    QVERIFY(!QUVSigner::isSignedBuffer(signedXml));
    // Readers of the root see one more element, which they skip like any unknown one.
    QCOMPARE(rootChildren(signedXml), QStringList({"Files", "QuvSignature"}));

    QUVSigner verifier;
    QVERIFY(verifier.xmlVerify(signedXml));
    // The signature element is taken out again and the rest returned byte for byte, declaration
    // and white space included.
    QCOMPARE(verifier.getData(), projectXml);
    QCOMPARE(verifier.getSignatureCount(), 1);
    QCOMPARE(verifier.getSignatureValidity(0), 1);
    QCOMPARE(verifier.getCertificate(0), m_first.certEncoded());
    QCOMPARE(verifier.getSigningTime(0), QDateTime::fromSecsSinceEpoch(when.toSecsSinceEpoch(), Qt::UTC));
}

// Builds rows that fail for two different reasons. isSignedXml looks at where the signature
// stands, not whether it holds, so changed content still looks signed and fails only in xmlVerify.
// A signature that is not at the end of the root, or a document with something after the root,
// does not look signed at all.
void tst_Signer::xmlTampered_data()
{
    QUVSigner signer(projectXml);
    signer.xmlSignData(m_first, 1, QDateTime(), false, QStringList());
    const QByteArray good = signer.getSignedData();
    const int sigStart = good.indexOf("<QuvSignature");
    const int sigEnd = good.indexOf("</QuvSignature>") + int(strlen("</QuvSignature>"));
    const QByteArray element = good.mid(sigStart, sigEnd - sigStart);

    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<bool>("looksSigned");
    QByteArray code = good;
    code.replace("return 1;", "return 2;");
    QTest::newRow("changed code") << code << true;
    QByteArray attr = good;
    attr.replace("name=\"crm\"", "name=\"crn\"");
    QTest::newRow("changed attribute") << attr << true;
    QByteArray blank = good;
    // One more space means the same to an XML parser, but the signature covers the bytes, so
    // reformatting a signed document breaks it.
    blank.replace("  <Files>", "   <Files>");
    QTest::newRow("changed white space") << blank << true;
    // The same signature moved into the code text: removing it again would give the signed
    // bytes, but the document would carry it as code.
    QByteArray moved = projectXml;
    moved.replace("return 1;", "return 1;" + element);
    QTest::newRow("signature moved into CDATA") << moved << false;
    QByteArray nested = projectXml;
    nested.replace("  </Files>", element + "  </Files>");
    QTest::newRow("signature moved into a child") << nested << false;
    QByteArray trailing = good;
    // A comment after the root is legal XML and would be harmless to most readers, yet it lies
    // outside the signed form and is refused.
    trailing.replace("</Project>", "</Project><!-- -->");
    QTest::newRow("text after the root") << trailing << false;
}

void tst_Signer::xmlTampered()
{
    QFETCH(QByteArray, xml);
    QFETCH(bool, looksSigned);
    QCOMPARE(QUVSigner::isSignedXml(xml), looksSigned);
    QUVSigner verifier;
    QVERIFY(!verifier.xmlVerify(xml));
    QCOMPARE(verifier.getSignatureCount(), 0);
}

// With the replace flag false the second signer joins the existing container, giving two
// signatures; with it true the earlier one is dropped, giving one. Either way the signed content
// stays projectXml, without the first signature in it.
void tst_Signer::xmlSecondSigner()
{
    QUVSigner first(projectXml);
    QCOMPARE(first.xmlSignData(m_first, 1, QDateTime(), false, QStringList()), 0);

    QUVSigner second(first.getSignedData());
    // The authority's certificate goes along as an extra one and does not count as a signer: the
    // total below is 2, not 3.
    QCOMPARE(second.xmlSignData(m_second, 1, QDateTime(), false, QStringList{QString(m_ca.certPem)}), 0);
    QUVSigner verifier;
    QVERIFY(verifier.xmlVerify(second.getSignedData()));
    QCOMPARE(verifier.getSignatureCount(), 2);
    QCOMPARE(verifier.getCertificate(1), m_second.certEncoded());
    QCOMPARE(verifier.getData(), projectXml);
    // The second signature goes into the same element, so signing again does not add elements to
    // the document.
    QCOMPARE(second.getSignedData().count("<QuvSignature"), 1);

    QUVSigner replaced(first.getSignedData());
    QCOMPARE(replaced.xmlSignData(m_second, 1, QDateTime(), true, QStringList()), 0);
    // The verifier is used a second time here. Its count falling from 2 to 1 shows that each run
    // replaces the earlier results.
    QVERIFY(verifier.xmlVerify(replaced.getSignedData()));
    QCOMPARE(verifier.getSignatureCount(), 1);
    QCOMPARE(verifier.getCertificate(0), m_second.certEncoded());
}

void tst_Signer::xmlErrors_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("status");
    QTest::newRow("not xml") << QByteArray("plain text") << 1 << QStringList() << int(QUVSigner::NotXml);
    QTest::newRow("not well-formed") << QByteArray("<a><b></a>") << 1 << QStringList() << int(QUVSigner::NotXml);
    // Well-formed, but the root has no end tag of its own for a signature to stand before, and it
    // gets the same status as text that is not XML.
    QTest::newRow("empty root element") << QByteArray("<a/>") << 1 << QStringList() << int(QUVSigner::NotXml);
    QTest::newRow("other kind") << projectXml << 2 << QStringList() << int(QUVSigner::UnsupportedEncoding);
    QTest::newRow("bad extra certificate") << projectXml << 1 << QStringList{"junk"} << int(QUVSigner::BadCertificate);
    // Empty input is reported as missing content, not as bad XML.
    QTest::newRow("no content") << QByteArray() << 1 << QStringList() << int(QUVSigner::NoContent);
}

void tst_Signer::xmlErrors()
{
    QFETCH(QByteArray, xml);
    QFETCH(int, kind);
    QFETCH(QStringList, extra);
    QFETCH(int, status);
    QUVSigner signer(xml);
    QCOMPARE(signer.xmlSignData(m_first, kind, QDateTime(), false, extra), status);
    QVERIFY(signer.getSignedData().isEmpty());
}

// Six cases, each built for the buffer and the XML form, so both verifiers must follow the same
// rules. matched is the position in the expected list: with second and first expected and first
// signing, it is 1. Refused rows give -1.
void tst_Signer::expectedSigner_data()
{
    QTest::addColumn<bool>("xml");
    QTest::addColumn<QStringList>("signers");   // who signs, in order
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("matched");
    for (const bool xml : {false, true}) {
        const char *form = xml ? "xml" : "buffer";
        QTest::addRow("%s: the expected signer", form) << xml << QStringList{"first"} << QStringList{"first"} << true << 0;
        QTest::addRow("%s: one of a set", form) << xml << QStringList{"first"} << QStringList{"second", "first"} << true << 1;
        QTest::addRow("%s: another signer", form) << xml << QStringList{"second"} << QStringList{"first"} << false << -1;
        QTest::addRow("%s: look-alike of the expected signer", form)
            << xml << QStringList{"rogue"} << QStringList{"first"} << false << -1;
        // One known signer is not enough; a single signer outside the list refuses the whole
        // container.
        QTest::addRow("%s: expected signer plus a foreign one", form)
            << xml << QStringList{"first", "second"} << QStringList{"first"} << false << -1;
        // An empty list accepts nobody. It does not mean that any signer will do.
        QTest::addRow("%s: nothing expected", form) << xml << QStringList{"first"} << QStringList{} << false << -1;
    }
}

void tst_Signer::expectedSigner()
{
    QFETCH(bool, xml);
    QFETCH(QStringList, signers);
    QFETCH(QStringList, expected);
    QFETCH(bool, accepted);
    QFETCH(int, matched);
    const QMap<QString, Certificate> certs{{"first", m_first}, {"second", m_second}, {"rogue", m_rogue}};

    QByteArray container = xml ? projectXml : QByteArray("audit list");
    // Each signer signs what the one before produced, so two names end up in one container.
    for (const QString &name : signers) {
        QUVSigner signer(container);
        // A signed buffer has to be verified first so that signData adds to it; in the first round
        // the container is still plain content and there is nothing to verify. XML needs no such
        // step, since xmlSignData finds the signature in the document.
        if (!xml)
            QVERIFY(container == "audit list" || signer.verify(container, 0));
        const int status = xml ? signer.xmlSignData(certs[name], 1, QDateTime(), false, QStringList())
                               : signer.signData(certs[name], QDateTime());
        QCOMPARE(status, 0);
        container = signer.getSignedData();
    }
    // Starts as DER throughout, then the last entry is turned into PEM. In the row with two
    // expected signers the list is mixed, and the match is the PEM entry at index 1.
    QList<QByteArray> wanted;
    for (const QString &name : expected)
        wanted << certs[name].certEncoded();
    // PEM serves as well as DER.
    if (!wanted.isEmpty())
        QVERIFY(certs[expected.last()].saveToMemory(wanted.last(), Certificate::FormatPem | Certificate::ContentCertificate));

    QUVSigner check;
    // Neither an index nor -1, so the comparison below shows that the call sets the value even
    // when it refuses.
    int which = -2;
    const bool ok = xml ? check.xmlVerify(container, wanted, &which) : check.verify(container, wanted, &which);
    QCOMPARE(ok, accepted);
    QCOMPARE(which, matched);
    QCOMPARE(check.getSignatureCount(), accepted ? signers.size() : 0);
    QCOMPARE(check.getData().isEmpty(), !accepted);
    if (accepted)
        QCOMPARE(check.getCertificate(0), certs[signers.first()].certEncoded());
    // Integrity alone still holds for the foreign signer: only the signer is refused.
    QUVSigner integrity;
    QVERIFY(xml ? integrity.xmlVerify(container) : integrity.verify(container, 0));
    // This looks up the first signature only. For an expected signer followed by a foreign one it
    // gives 0, although the check above refused the container, so it cannot stand in for verifying
    // against the list.
    QCOMPARE(integrity.signerIndexIn(wanted), int(expected.indexOf(signers.first())));
}

QTEST_GUILESS_MAIN(tst_Signer)
#include "tst_signer.moc"
