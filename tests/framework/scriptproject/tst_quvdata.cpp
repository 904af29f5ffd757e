/*
 * Tests the signed-data base class through two documents derived from it, the CRL object and a
 * minimal one defined here. The usual path is to fill an object, sign it, take the container bytes
 * and build a second object from them, which must verify, name its signers and return the same
 * content. Other tests damage the bytes, change the content between two signatures or sign with an
 * unusable certificate, and check that the object then reports itself invalid or drops the old
 * signer. Certificates are issued once, before the data functions run.
 */
#include "certificate.h"
#include "crlobject.h"
#include "quvsigner.h"
#include "testpki.h"

#include <QtTest>

namespace {

// The smallest document on the signed-data base: one text element.
class Note : public QUVData
{
public:
    Note() = default;
    // The base constructor cannot reach process() of this class through a virtual call, so it is
    // called here. It runs only if the base has accepted the data; after a failed check the text
    // stays empty.
    Note(const QByteArray &data, Signed mode) : QUVData(data, mode) { m_valid = m_valid && process(); }
    QByteArray serialize() override
    {
        // Starts from a new document each time, as a second call would otherwise add a second root
        // element to the old one.
        m_doc = QDomDocument();
        QDomElement root = m_doc.createElement("Note");
        m_doc.appendChild(root);
        addChild(root, "Text", text);
        m_buffer = m_doc.toByteArray(1);
        return m_buffer;
    }
    bool process() override
    {
        // Only the root tag decides. A missing Text element gives an empty text and still counts
        // as success.
        if (m_doc.documentElement().tagName() != "Note")
            return false;
        text = m_doc.documentElement().firstChildElement("Text").text();
        return true;
    }
    // This and buffer() open protected state of the base, so that modes() can check that it is
    // emptied after a refusal.
    bool docIsNull() const { return m_doc.isNull(); }
    QByteArray buffer() const { return m_buffer; }
    QString text;
};

} // namespace

class tst_QUVData : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void crlObjectRoundTrip_data();
    void crlObjectRoundTrip();
    void crlObjectEmptyDocument();
    void crlObjectRejects_data();
    void crlObjectRejects();
    void signThenVerify();
    void changedByteIsInvalid();
    void signingVerifiedObjectAddsSigner();
    void changedContentGetsNewContainer();
    void modes_data();
    void modes();
    void setDataTwiceKeepsOneEntryPerSigner();
    void signErrors();
    void signWithoutUsableCertificate_data();
    void signWithoutUsableCertificate();

private:
    TestPki::Identity m_ca;
    Certificate m_first;
    Certificate m_second;
};

void tst_QUVData::initTestCase()
{
    m_ca = TestPki::makeCa("Test CA");
    // Loaded from PEM so that the certificate has its private key.
    // Certificate(m_first.certEncoded()), used further down, is the same certificate without a
    // key.
    m_first = Certificate::loadFromMemory(TestPki::issue(m_ca, "First Signer", 10).pem(), 100);
    m_second = Certificate::loadFromMemory(TestPki::issue(m_ca, "Second Signer", 11).pem(), 100);
}

void tst_QUVData::crlObjectRoundTrip_data()
{
    QTest::addColumn<bool>("signIt");
    QTest::addColumn<QByteArray>("crl");
    QTest::newRow("plain, DER list") << false << TestPki::makeCrl(m_ca, {3});
    QTest::newRow("signed, DER list") << true << TestPki::makeCrl(m_ca, {3});
    // A list that is a signed container in its own right. The object has to carry it unchanged and
    // hand back the container, not the text inside it.
    QUVSigner inner(QByteArray("list inside a container"));
    inner.signData(m_first, QDateTime());
    QTest::newRow("list that is itself a container") << false << inner.getSignedData();
}

void tst_QUVData::crlObjectRoundTrip()
{
    QFETCH(bool, signIt);
    QFETCH(QByteArray, crl);
    CrlObject out;
    out.setWhat("refresh");
    out.setCA("Test CA");
    out.setFormat("DER");
    out.setHash("ab12");
    out.setCrl(crl);
    out.setCACert(m_ca.certDer);
    // The plain form is what is read back unless signIt is set. Both forms must load through the
    // same constructor and differ only in the signer count.
    QByteArray bytes = out.serialize();
    if (signIt) {
        QVERIFY(out.sign(m_first, QString()));
        bytes = out.signedData();
        QVERIFY(QUVSigner::isSignedBuffer(bytes));
    }
    if (QUVSigner::isSignedBuffer(crl))
        QVERIFY(bytes.contains(crl.left(40)));    // carried verbatim, not as Base64

    const CrlObject in(bytes);
    QVERIFY(in.isValid());
    QCOMPARE(in.signerCount(), signIt ? 1 : 0);
    QCOMPARE(in.getWhat(), QString("refresh"));
    QCOMPARE(in.getCA(), QString("Test CA"));
    QCOMPARE(in.getFormat(), QString("DER"));
    QCOMPARE(in.getHash(), QString("ab12"));
    QCOMPARE(in.getCrl(), crl);
    QCOMPARE(in.getCACert(), m_ca.certDer);
}

// Unset values are written as empty elements, and reading them back gives a valid object. Empty
// content is thus no error, unlike the empty input in crlObjectRejects_data.
void tst_QUVData::crlObjectEmptyDocument()
{
    CrlObject empty;
    const QByteArray xml = empty.serialize();
    QVERIFY(xml.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    QVERIFY(xml.contains("<CRL/>"));
    QVERIFY(xml.contains("<CaCert/>"));
    const CrlObject back(xml);
    QVERIFY(back.isValid());
    QVERIFY(back.getCrl().isEmpty());
}

void tst_QUVData::crlObjectRejects_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // XML names are case-sensitive, so this tag is a foreign root like the one in the next row.
    QTest::newRow("tag in other case") << QByteArray("<crlobject CA=\"x\"/>");
    QTest::newRow("other root") << QByteArray("<Project CA=\"x\"/>");
    QTest::newRow("not xml") << QByteArray("CA=x");
    QTest::newRow("null bytes") << QByteArray();
    QTest::newRow("empty bytes") << QByteArray("");
}

void tst_QUVData::crlObjectRejects()
{
    QFETCH(QByteArray, bytes);
    const CrlObject object(bytes);
    QVERIFY(!object.isValid());
    QVERIFY(object.getCA().isEmpty());
}

void tst_QUVData::signThenVerify()
{
    Note note;
    note.text = "signed text";
    QVERIFY(note.sign(m_first, QString()));
    QCOMPARE(note.signerCount(), 1);

    const Note read(note.signedData(), QUVData::DetectSigned);
    QVERIFY(read.isValid());
    QCOMPARE(read.text, QString("signed text"));
    QCOMPARE(read.signerCount(), 1);
    QCOMPARE(read.signer(0).signerName(), QString("O = Quv Test, CN = First Signer"));
    QCOMPARE(read.signer(0).certificate(), m_first.certEncoded());
    QVERIFY(read.signer(0).sigDate().isValid());
    QVERIFY(!read.signer(0).signatureHash().isEmpty());
    // With one signer, 0 is the only index in range. Both -1 and 1 must give an empty entry.
    QVERIFY(read.signer(-1).certificate().isEmpty());
    QVERIFY(read.signer(1).sigDate().isNull());
}

void tst_QUVData::changedByteIsInvalid()
{
    CrlObject out;
    out.setCA("Test CA");
    out.setCrl(TestPki::makeCrl(m_ca));
    QVERIFY(out.sign(m_first, QString()));
    const QByteArray changed = TestPki::flipInContainer(out.signedData(), "Test CA");
    // Empty bytes are invalid as well, so without this check the test could pass although nothing
    // had been changed inside a real container.
    QVERIFY(!changed.isEmpty());
    const CrlObject in(changed);
    QVERIFY(!in.isValid());
    // A refused container must leave nothing behind, neither a signer nor content, so that a
    // caller who forgets isValid() does not pick up unverified values.
    QCOMPARE(in.signerCount(), 0);
    QVERIFY(in.getCA().isEmpty());
    QVERIFY(in.getCrl().isEmpty());
}

void tst_QUVData::signingVerifiedObjectAddsSigner()
{
    CrlObject out;
    out.setCA("Test CA");
    out.setCACert(m_ca.certDer);
    QVERIFY(out.sign(m_first, QString()));

    CrlObject again(out.signedData());
    QVERIFY(again.isValid());
    // This form of sign returns a code, 0 for success, where the two-argument form returns a bool.
    // The content has not changed since it was read, so the first signature still covers it and
    // the second is added after it.
    QCOMPARE(again.sign(m_second, QDateTime(), QString(), true), 0);
    QCOMPARE(again.signerCount(), 2);

    const CrlObject read(again.signedData());
    QVERIFY(read.isValid());
    QCOMPARE(read.signerCount(), 2);
    QCOMPARE(read.signer(0).signerName(), QString("O = Quv Test, CN = First Signer"));
    QCOMPARE(read.signer(1).signerName(), QString("O = Quv Test, CN = Second Signer"));
    QCOMPARE(read.getCA(), QString("Test CA"));
}

// Counterpart of signingVerifiedObjectAddsSigner: there the unchanged content keeps its first
// signer, while here setCA comes between reading and signing, and only the second signer may
// remain.
void tst_QUVData::changedContentGetsNewContainer()
{
    CrlObject out;
    out.setCA("Old CA");
    QVERIFY(out.sign(m_first, QString()));

    // Read, change, sign: the old signature does not cover the new content, so it must not
    // stand beside it, and the new content must be what the container carries.
    CrlObject changed(out.signedData());
    changed.setCA("New CA");
    QVERIFY(changed.sign(m_second, QString()));
    const CrlObject read(changed.signedData());
    QVERIFY(read.isValid());
    QCOMPARE(read.getCA(), QString("New CA"));
    QCOMPARE(read.signerCount(), 1);
    QCOMPARE(read.signer(0).signerName(), QString("O = Quv Test, CN = Second Signer"));
}

void tst_QUVData::modes_data()
{
    Note note;
    note.text = "x";
    note.sign(m_first, QString());
    // After signing, the buffer still holds the plain XML and the container is kept apart in
    // signedData(). One object thus supplies the bytes for both kinds of rows.
    const QByteArray plain = note.buffer();
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("signers");
    QTest::newRow("plain, detect") << plain << int(QUVData::DetectSigned) << true << 0;
    QTest::newRow("plain, not signed") << plain << int(QUVData::NotSigned) << true << 0;
    // IsSigned demands a container, so the XML that passes in the two other modes is refused here.
    QTest::newRow("plain in signed mode") << plain << int(QUVData::IsSigned) << false << 0;
    QTest::newRow("signed, detect") << note.signedData() << int(QUVData::DetectSigned) << true << 1;
    QTest::newRow("signed, is signed") << note.signedData() << int(QUVData::IsSigned) << true << 1;
    QTest::newRow("null, detect") << QByteArray() << int(QUVData::DetectSigned) << false << 0;
    QTest::newRow("empty, detect") << QByteArray("") << int(QUVData::DetectSigned) << false << 0;
}

void tst_QUVData::modes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, mode);
    QFETCH(bool, valid);
    QFETCH(int, signers);
    const Note note(bytes, QUVData::Signed(mode));
    QCOMPARE(note.isValid(), valid);
    QCOMPARE(note.signerCount(), signers);
    // After a refusal in signed mode neither the raw bytes nor the parsed document may remain, or
    // unverified content could still be read from the object.
    if (mode == QUVData::IsSigned && !valid) {
        QVERIFY(note.buffer().isEmpty());
        QVERIFY(note.docIsNull());
    }
}

// A second setData replaces the signer list instead of adding to it: the same container loaded
// twice gives one signer, not two.
void tst_QUVData::setDataTwiceKeepsOneEntryPerSigner()
{
    CrlObject out;
    out.setCA("Test CA");
    QVERIFY(out.sign(m_first, QString()));
    CrlObject target;
    target.setData(out.signedData());
    target.setData(out.signedData());
    QVERIFY(target.isValid());
    QCOMPARE(target.signerCount(), 1);
    QCOMPARE(target.getCA(), QString("Test CA"));
}

void tst_QUVData::signErrors()
{
    Note empty;
    // The certificate is usable, so the 2 is due to the object, which has neither been serialized
    // nor loaded from data.
    QCOMPARE(empty.sign(m_first, QDateTime(), QString(), false), 2);
    Note note;
    note.text = "x";
    QCOMPARE(note.sign(Certificate(m_first.certEncoded()), QDateTime(), QString(), true),
             int(QUVSigner::NoPrivateKey));
    QVERIFY(!note.isValid());
    // Nothing was signed before the failure, so there is no container. After an earlier success
    // the old one is kept, as signWithoutUsableCertificate shows.
    QVERIFY(note.signedData().isEmpty());
}

void tst_QUVData::signWithoutUsableCertificate_data()
{
    QTest::addColumn<bool>("crlObject");
    // Selects which unusable certificate is taken, and neither of them can sign: false gives a
    // null certificate and the code NoCertificate, true gives one built from its encoded bytes
    // alone and the code NoPrivateKey.
    QTest::addColumn<bool>("withKey");
    QTest::addColumn<int>("code");
    for (const bool crl : {false, true}) {
        const char *kind = crl ? "CrlObject" : "plain data";
        QTest::addRow("%s, null certificate", kind) << crl << false << int(QUVSigner::NoCertificate);
        QTest::addRow("%s, certificate without key", kind) << crl << true << int(QUVSigner::NoPrivateKey);
    }
}

void tst_QUVData::signWithoutUsableCertificate()
{
    QFETCH(bool, crlObject);
    QFETCH(bool, withKey);
    QFETCH(int, code);
    const Certificate cert = withKey ? Certificate(m_first.certEncoded()) : Certificate();
    Note note;
    note.text = "x";
    CrlObject crl;
    crl.setCA("Test CA");
    // Working through the base reference sends both kinds of object through the same calls and
    // expectations.
    QUVData &data = crlObject ? static_cast<QUVData &>(crl) : note;
    // An object that was valid before must not stay so after the failed signing.
    QVERIFY(data.sign(m_first, QString()));
    QVERIFY(data.isValid());
    const QByteArray before = data.signedData();

    QVERIFY(!data.sign(cert, QString()));
    QVERIFY(!data.isValid());
    QCOMPARE(data.sign(cert, QDateTime(), QString(), true), code);
    QVERIFY(!data.isValid());
    // A failed signing leaves the earlier container in place, so signedData() being filled does
    // not show that the last signing worked. The result of sign or isValid() tells that.
    QCOMPARE(data.signedData(), before);
}

QTEST_GUILESS_MAIN(tst_QUVData)
#include "tst_quvdata.moc"
