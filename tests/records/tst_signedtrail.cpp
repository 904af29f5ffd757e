/*
 * Signs a trail of three actions with a certificate made for the test and feeds the bytes back
 * intact, unsigned and damaged. A trail asks its provider function for a certificate when its
 * value is written, and setStoredVal() answers with a code that says how the bytes were taken.
 * After a refusal the trail keeps the actions it had and gives an empty stored form until a sound
 * value is set. The certificates are made in initTestCase(), which the data functions rely on too,
 * as they sign values for their rows.
 */
#include "cdocumentactions.h"
#include "certificate.h"
#include "testpki.h"

#include <QRegularExpression>
#include <QtTest>

// The trail as a signed property: signing with the provider's certificate, the stored form,
// and the values that must be refused rather than taken and signed again.
class TestSignedTrail : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void signedStoredRoundTrip();
    void storedForms_data();
    void storedForms();
    void refusedTrailIsNotSignedAgain();
    void noSigningCertificate_data();
    void noSigningCertificate();
    void setValueTakesBytes();

private:
    CDocumentActions signingTrail() const;
    // The signer in these tests. The second certificate comes from the same CA and serves as
    // someone who did not sign.
    Certificate m_cert;
    Certificate m_otherCert;
};

// Lets the result code be a column type for addColumn() and QFETCH. The macro has to stand outside
// the unnamed namespace.
Q_DECLARE_METATYPE(PrpObjectByteArraySigned::SetResult)

namespace {

// A fixed time makes storedTrail() give the same content at each call, which the comparison of the
// unsigned value with a newly built trail depends on.
const QDateTime base(QDate(2024, 5, 6), QTime(7, 8, 9));

// Gives the actions s0, s1 and s2, one second apart and with the numbers 20, 21 and 22. The ids
// are set by hand so that the tests can name them.
CDocumentActions storedTrail()
{
    CDocumentActions trail;
    for (int i = 0; i < 3; ++i) {
        CDocumentAction action(QStringLiteral("doc"), base.addSecs(i), 20 + i, QStringLiteral("u"));
        action.setId(QStringLiteral("s%1").arg(i));
        trail << action;
    }
    return trail;
}

// A trail holding one action, to show whether a refused value replaced it.
CDocumentActions heldTrail(const CDocumentActions &withProvider)
{
    // Copied and then cleared to keep the certificate provider: storedForms() later has this trail
    // sign its value.
    CDocumentActions trail(withProvider);
    trail.clear();
    CDocumentAction held(1);
    held.setId(QStringLiteral("held"));
    trail << held;
    return trail;
}

// Keeps the order of the trail, so comparing the lists checks order as well as content.
QStringList ids(const CDocumentActions &trail)
{
    QStringList result;
    for (const CDocumentAction &a : trail)
        result << a.id();
    return result;
}

// Loads the private key together with the certificate; a certificate without its key gives no
// signed value, as noSigningCertificate() shows.
Certificate loadIdentity(const TestPki::Identity &id)
{
    return Certificate::loadFromMemory(id.pem(), Certificate::FormatPem | Certificate::ContentPrivateKey);
}

} // namespace

void TestSignedTrail::initTestCase()
{
    const TestPki::Identity ca = TestPki::makeCa(QStringLiteral("Audit test CA"));
    m_cert = loadIdentity(TestPki::issue(ca, QStringLiteral("Audit log"), 2));
    m_otherCert = loadIdentity(TestPki::issue(ca, QStringLiteral("Someone else"), 3));
    // A load that failed stops the run here, as Qt Test skips the tests after a failed
    // initTestCase(), instead of showing up later as empty values.
    QVERIFY(m_cert.hasPrivateKey());
    QVERIFY(m_otherCert.hasPrivateKey());
}

CDocumentActions TestSignedTrail::signingTrail() const
{
    // The lambda holds its own copy of the certificate, so the trail does not refer back to this
    // object.
    const Certificate cert = m_cert;
    return CDocumentActions(QStringLiteral("audit_actions"), [cert] { return cert; });
}

void TestSignedTrail::signedStoredRoundTrip()
{
    CDocumentActions trail = signingTrail();
    trail << storedTrail();
    const QByteArray stored = trail.storedVal();
    QVERIFY(!stored.isEmpty());
    // The stored form is qCompress of the signed value, which carries the plain trail.
    const QByteArray signedValue = qUncompress(stored);
    QVERIFY(PrpObjectByteArraySigned::isSignedValue(signedValue));

    CDocumentActions read = signingTrail();
    QCOMPARE(read.setStoredVal(stored), PrpObjectByteArraySigned::SetSigned);
    QCOMPARE(ids(read), QStringList({"s0", "s1", "s2"}));
    // Taking a stored value is not an edit: the trail counts as loaded and unchanged.
    QVERIFY(!read.changed());
    QVERIFY(read.isLoaded());
    QVERIFY(!read.isRefused());
    QCOMPARE(read.signerCertificate(), m_cert.certEncoded());
    QCOMPARE(read.valUnsigned(), storedTrail().toXml());
}

// The last column tells what the trail holds afterwards: the three stored actions when the value
// was taken, "held" when it was refused, or nothing for an empty value.
void TestSignedTrail::storedForms_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("acceptUnsigned");
    QTest::addColumn<PrpObjectByteArraySigned::SetResult>("result");
    QTest::addColumn<QStringList>("ids");

    CDocumentActions trail = signingTrail();
    trail << storedTrail();
    const QByteArray plain = trail.toXml();
    const QByteArray signedValue = trail.val();
    const QStringList all{"s0", "s1", "s2"};
    const QStringList held{"held"};
    using R = PrpObjectByteArraySigned;

    QTest::newRow("compressed signed") << qCompress(signedValue) << false << R::SetSigned << all;
    QTest::newRow("uncompressed signed") << signedValue << false << R::SetSigned << all;
    QTest::newRow("uncompressed plain, upgrade allowed") << plain << true << R::SetUnsigned << all;
    QTest::newRow("compressed plain, upgrade allowed") << qCompress(plain) << true << R::SetUnsigned << all;
    QTest::newRow("plain, only signed taken") << plain << false << R::SetNotSigned << held;
    // Nothing stored is taken even where signatures are demanded, and it empties the trail instead
    // of leaving "held" in place.
    QTest::newRow("nothing stored") << QByteArray() << false << R::SetUnsigned << QStringList();
    QTest::newRow("empty compressed") << qCompress(QByteArray()) << false << R::SetUnsigned << QStringList();

    // A changed byte inside the signed content: the container reads, the signature does not match.
    const QByteArray tampered = TestPki::flipInContainer(signedValue, "s1");
    // An empty result would turn the next rows into the "nothing stored" case.
    QVERIFY(!tampered.isEmpty());
    QTest::newRow("tampered, compressed") << qCompress(tampered) << true << R::SetInvalidSignature << held;
    QTest::newRow("tampered, plain allowed") << tampered << true << R::SetInvalidSignature << held;
    // A damaged container is not mistaken for a plain (unsigned) value.
    QTest::newRow("unreadable container")
        << qCompress(QByteArray("-----BEGIN CMS-----\nnot base64 at all\n-----END CMS-----\n")) << true
        << R::SetInvalidSignature << held;

    QByteArray flipped = qCompress(signedValue);
    // Flips one bit in the middle byte, past the length prefix and inside the compressed data.
    flipped[flipped.size() / 2] = char(flipped.at(flipped.size() / 2) ^ 0x40);
    QTest::newRow("damaged compressed stream") << flipped << true << R::SetCorrupt << held;
    const QByteArray whole = qCompress(signedValue);
    QTest::newRow("truncated compressed stream") << whole.left(whole.size() - 9) << true << R::SetCorrupt << held;
    QByteArray longer = whole;
    // qCompress puts the uncompressed length in the first four bytes, highest byte first. Changing
    // the fourth makes the announced length disagree with the stream behind it.
    longer[3] = char(longer.at(3) + 1);
    QTest::newRow("length prefix too large") << longer << true << R::SetCorrupt << held;
    QByteArray huge = whole;
    // The highest byte of the prefix: 0x7f here announces at least 0x7f000000 bytes, about 2 GB,
    // so the value has to be turned down without making room for that much.
    huge[0] = char(0x7f);
    QTest::newRow("length prefix beyond the bound") << huge << true << R::SetCorrupt << held;
    // The length is given because the bytes begin with zeros: 7 escaped bytes and 7 letters make
    // 14.
    QTest::newRow("random bytes") << QByteArray("\x00\x00\x01\x00\x11\x22\x33garbage", 14) << true
                                  << R::SetCorrupt << held;
}

void TestSignedTrail::storedForms()
{
    QFETCH(QByteArray, stored);
    QFETCH(bool, acceptUnsigned);
    QFETCH(PrpObjectByteArraySigned::SetResult, result);
    QFETCH(QStringList, ids);

    CDocumentActions trail = heldTrail(signingTrail());
    trail.setFlag(PrpBase::AcceptUnsigned, acceptUnsigned);
    // Two of the codes mean that the value was taken; the others count as refusals and have to
    // leave isRefused() set and isLoaded() unset.
    const bool refused = result != PrpObjectByteArraySigned::SetSigned && result != PrpObjectByteArraySigned::SetUnsigned;
    QCOMPARE(trail.setStoredVal(stored), result);
    // The fetched column hides the helper function of the same name, hence the leading colons.
    QCOMPARE(::ids(trail), ids);
    QCOMPARE(trail.isRefused(), refused);
    QCOMPARE(trail.isLoaded(), !refused);
    if (!refused) {
        QVERIFY(!trail.changed());
        QCOMPARE(trail.isNull(), ids.isEmpty());
        // A value taken without signature is signed on the next write.
        QVERIFY(PrpObjectByteArraySigned::isSignedValue(trail.val()));
    }
}

void TestSignedTrail::refusedTrailIsNotSignedAgain()
{
    CDocumentActions source = signingTrail();
    source << storedTrail();
    const QByteArray stored = qCompress(TestPki::flipInContainer(source.val(), "s2"));

    CDocumentActions trail = signingTrail();
    QCOMPARE(trail.setStoredVal(stored), PrpObjectByteArraySigned::SetInvalidSignature);
    QVERIFY(trail.isRefused());
    // The edit is made on purpose: even with a new action in it, the refused trail must not give a
    // stored form.
    trail << CDocumentAction(66);

    // Writing back now would replace the broken trail by a freshly signed one-action trail.
    QVERIFY(trail.storedVal().isEmpty());

    // A sound value later makes the property usable again.
    QCOMPARE(trail.setStoredVal(source.storedVal()), PrpObjectByteArraySigned::SetSigned);
    QVERIFY(!trail.isRefused());
    QVERIFY(!trail.storedVal().isEmpty());
}

void TestSignedTrail::noSigningCertificate_data()
{
    // 0 leaves the provider empty, 1 gives a null certificate, 2 gives one without a private key.
    // The first has a warning of its own; the other two share one.
    QTest::addColumn<int>("provider");
    QTest::addColumn<QString>("warning");
    QTest::newRow("no provider") << 0 << "PrpObjectByteArraySigned::val: (unnamed) has no certificate provider";
    QTest::newRow("null certificate") << 1 << "PrpObjectByteArraySigned::val: no signing certificate for (unnamed)";
    QTest::newRow("certificate without key")
        << 2 << "PrpObjectByteArraySigned::val: no signing certificate for (unnamed)";
}

void TestSignedTrail::noSigningCertificate()
{
    QFETCH(int, provider);
    QFETCH(QString, warning);
    // Built from the encoded certificate alone, so it carries no private key.
    const Certificate publicOnly(m_otherCert.certEncoded());
    PrpObjectByteArraySigned::CertificateProvider give;
    if (provider == 1)
        give = [] { return Certificate(); };
    else if (provider == 2)
        give = [publicOnly] { return publicOnly; };
    // The empty name is what the warnings print as "(unnamed)".
    CDocumentActions trail(QString(), give);
    trail << storedTrail();
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    QVERIFY(trail.val().isEmpty());
}

void TestSignedTrail::setValueTakesBytes()
{
    CDocumentActions source = signingTrail();
    source << storedTrail();
    const Certificate other = m_otherCert;
    // This trail would sign with the other certificate, so the signer reported below must come
    // from the bytes and not from the provider.
    CDocumentActions trail(QStringLiteral("t"), [other] { return other; });
    trail.setValue(source.val());
    QCOMPARE(ids(trail), QStringList({"s0", "s1", "s2"}));
    // Any sound signature verifies; the signer is there for the caller to check.
    QCOMPARE(trail.signerCertificate(), m_cert.certEncoded());
    QVERIFY(trail.signerCertificate() != other.certEncoded());
}

QTEST_GUILESS_MAIN(TestSignedTrail)
#include "tst_signedtrail.moc"
