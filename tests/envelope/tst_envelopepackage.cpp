/*
 * Checks how QUVEnvelopeData packages further envelopes, plain or ciphered for a certificate
 * holder, and how QUVPackagedEnvelope gives them back. initTestCase() creates the certificates
 * once; the tests then add entries to a fresh envelope, read them through the iterator and, for
 * the round trip, pass them through serialize() and a second envelope. Refused calls are checked
 * through the warning they log and through what they return or leave unchanged.
 */
#include "certificate.h"
#include "quvenvelopedata.h"
#include "testpki.h"
#include "warnings.h"

#include <QtTest>

class tst_EnvelopePackage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void emptyBytesAddNothing();
    void emptyIdListedWithoutId();
    void cipheredRoundTrip();
    void decryptRefusesOtherCertificates_data();
    void decryptRefusesOtherCertificates();
    void nullCertificateLeavesEnvelope();
    void decryptOfPlainDocument();
    void copiesShareUntilDetach();

private:
    TestPki::Identity m_ca;
    Certificate m_holder;
    // Shares issuer and subject name with m_holder and differs in the serial number, 21 against
    // 20, so decrypt() has to compare the serial too.
    Certificate m_sameIssuerOtherSerial;
};

void tst_EnvelopePackage::initTestCase()
{
    m_ca = TestPki::makeCa(QStringLiteral("Test CA"));
    m_holder = Certificate::loadFromMemory(TestPki::issue(m_ca, QStringLiteral("Cipher Holder"), 20).pem(), 100);
    m_sameIssuerOtherSerial =
        Certificate::loadFromMemory(TestPki::issue(m_ca, QStringLiteral("Cipher Holder"), 21).pem(), 100);
    QVERIFY(!m_holder.isNull());
    // If the issuers differed, the wrong-certificate row would pass without the serial number
    // having to be compared.
    QCOMPARE(m_holder.issuer(), m_sameIssuerOtherSerial.issuer());
}

void tst_EnvelopePackage::emptyBytesAddNothing()
{
    QUVEnvelopeData envelope(QUVData::NotSigned);
    MessageLog log;
    envelope.addEnvelopeToPackage(QByteArray(), QStringLiteral("id-1"), QStringLiteral("invoice"));
    QCOMPARE(envelope.countEnvelopesInPackage(), 0);
    QVERIFY(envelope.envelopesInPackage().isEmpty());
    QCOMPARE(log.warnings(),
             QStringList {QStringLiteral("QUVEnvelopeData::addEnvelopeToPackage(): envelope is empty; not added")});
}

// An empty ID does not keep an entry out: it counts, and the iterator returns it in the order
// added, but envelopesInPackage() omits it. The ID list can therefore be shorter than the package.
void tst_EnvelopePackage::emptyIdListedWithoutId()
{
    QUVEnvelopeData envelope(QUVData::NotSigned);
    envelope.addEnvelopeToPackage("first", QString(), QStringLiteral("t"));
    envelope.addEnvelopeToPackage("second", QStringLiteral("id-2"), QStringLiteral("t"));
    QCOMPARE(envelope.countEnvelopesInPackage(), 2);
    QCOMPARE(envelope.envelopesInPackage(), QStringList {QStringLiteral("id-2")});
    QStringList order;
    for (const QUVPackagedEnvelope &packaged : envelope)
        order << QString::fromLatin1(packaged.envelope());
    QCOMPARE(order, (QStringList {"first", "second"}));
    QVERIFY(!envelope.ciphered());
}

void tst_EnvelopePackage::cipheredRoundTrip()
{
    // The explicit length carries the array past the zero byte at offset 39; without it the
    // constructor would stop after "more".
    const QByteArray plain("confidential <packaged> document & more\0with a zero byte", 55);
    QUVEnvelopeData envelope(QUVData::NotSigned);
    QVERIFY(envelope.addCipheredEnvelopeToPackage(plain, QStringLiteral("doc-7"), QStringLiteral("order"), m_holder));
    QVERIFY(envelope.ciphered());
    QCOMPARE(envelope.envelopesInPackage(), QStringList {QStringLiteral("doc-7")});
    const QUVPackagedEnvelope stored = *envelope.begin();
    // The plain bytes are nowhere in the envelope.
    QVERIFY(!stored.envelope().contains("confidential"));

    const QByteArray xml = envelope.serialize();
    QVERIFY(!xml.contains("confidential"));
    QUVEnvelopeData back(xml, QUVData::NotSigned);
    QVERIFY(back.isValid());
    QCOMPARE(back.countEnvelopesInPackage(), 1);
    QCOMPARE(back.envelopesInPackage(), QStringList {QStringLiteral("doc-7")});
    const QUVPackagedEnvelope read = *back.begin();
    QVERIFY(read.ciphered());
    QCOMPARE(read.id(), QStringLiteral("doc-7"));
    QCOMPARE(read.docType(), QStringLiteral("order"));
    // Issuer and serial number have to travel with the entry, because decrypt() needs them to tell
    // whether a certificate is the right one.
    QCOMPARE(read.cipherCertIssuer(), m_holder.issuer());
    QCOMPARE(read.cipherCertSerial(), m_holder.serialNumber());
    QCOMPARE(read.decrypt(m_holder), plain);
}

void tst_EnvelopePackage::decryptRefusesOtherCertificates_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<QString>("warning");
    QTest::newRow("same issuer, other serial") << 0 << "QUVPackagedEnvelope::decrypt(): wrong certificate!!";
    QTest::newRow("null certificate") << 1 << "QUVPackagedEnvelope::decrypt(): no cert";
}

void tst_EnvelopePackage::decryptRefusesOtherCertificates()
{
    QFETCH(int, which);
    QFETCH(QString, warning);
    QUVEnvelopeData envelope(QUVData::NotSigned);
    QVERIFY(envelope.addCipheredEnvelopeToPackage("secret", QStringLiteral("d"), QString(), m_holder));
    const QUVPackagedEnvelope packaged = *envelope.begin();
    MessageLog log;
    QVERIFY(packaged.decrypt(which == 0 ? m_sameIssuerOtherSerial : Certificate()).isEmpty());
    // contains() leaves room for further warnings. The two refusals differ in their text, while
    // both return empty bytes.
    QVERIFY(log.warnings().contains(warning));
}

// The plain entry comes first to show that a refusal leaves an existing package alone: there is
// still one entry, and ciphered() does not switch on.
void tst_EnvelopePackage::nullCertificateLeavesEnvelope()
{
    QUVEnvelopeData envelope(QUVData::NotSigned);
    envelope.addEnvelopeToPackage("plain", QStringLiteral("p"), QString());
    MessageLog log;
    QVERIFY(!envelope.addCipheredEnvelopeToPackage("secret", QStringLiteral("c"), QString(), Certificate()));
    QCOMPARE(envelope.countEnvelopesInPackage(), 1);
    QCOMPARE(envelope.envelopesInPackage(), QStringList {QStringLiteral("p")});
    QVERIFY(!envelope.ciphered());
    QCOMPARE(log.warnings(), QStringList {QStringLiteral("QUVEnvelopeData::addCipheredEnvelopeToPackage(): no cert")});
}

// An entry built without cipher data is returned as it is, whichever certificate is passed: a null
// one works as well as the holder's, although a ciphered entry refuses it.
void tst_EnvelopePackage::decryptOfPlainDocument()
{
    const QUVPackagedEnvelope plain(QStringLiteral("id"), QStringLiteral("t"), QByteArray("as it is"));
    QVERIFY(!plain.ciphered());
    QCOMPARE(plain.decrypt(m_holder), QByteArray("as it is"));
    QCOMPARE(plain.decrypt(Certificate()), QByteArray("as it is"));
}

// Copying shares one record between the objects until detach() gives the copy its own; copy()
// returns an object that is separate from the start. In both cases the field values must stay
// equal.
void tst_EnvelopePackage::copiesShareUntilDetach()
{
    const QUVPackagedEnvelope original(QStringLiteral("id"), QStringLiteral("t"), QStringLiteral("key"),
                                       QStringLiteral("issuer"), QStringLiteral("serial"), QByteArray("bytes"));
    QUVPackagedEnvelope copy = original;
    QVERIFY(copy.sharesRecordWith(original));
    copy.detach();
    QVERIFY(!copy.sharesRecordWith(original));
    QCOMPARE(copy.cipherKey(), original.cipherKey());
    QCOMPARE(copy.envelope(), original.envelope());

    const QUVPackagedEnvelope deep = original.copy();
    QVERIFY(!deep.sharesRecordWith(original));
    QCOMPARE(deep.id(), original.id());
    QCOMPARE(deep.docType(), original.docType());
    QCOMPARE(deep.ciphered(), true);
    QCOMPARE(deep.cipherCertIssuer(), original.cipherCertIssuer());
    QCOMPARE(deep.cipherCertSerial(), original.cipherCertSerial());
}

QTEST_GUILESS_MAIN(tst_EnvelopePackage)
#include "tst_envelopepackage.moc"
