/*
 * Checks loading, saving, passwords, validity and encryption of certificates against identities
 * generated at run time. initTestCase() issues them from two authorities, and Qt Test calls it
 * before the other slots and their tables, which all build on those members. The tables pin the
 * numeric format and result codes that callers rely on. Later tests only read the identities, so
 * they do not depend on each other's order.
 */
#include "certificate.h"
#include "certvalidator.h"
#include "quvcrypt.h"
#include "testpki.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {
// The callback is a free function without access to the test object, so its calls are counted
// here. load() sets the counter back to 0 for each row.
int g_callbackCalls = 0;
// Supplies the password that load_data() gives to makePkcs12(), so the row that passes no password
// can still open the container.
bool rightPassword(QString *password)
{
    ++g_callbackCalls;
    *password = QStringLiteral("p12 secret");
    return true;
}
} // namespace

class tst_Certificate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void load_data();
    void load();
    void fields();
    void saveAndLoad_data();
    void saveAndLoad();
    void checkPassword();
    void validity_data();
    void validity();
    void crlDates();
    void isIssuedByCA();
    void selfSigned();
    void cipherForCertificate();

private:
    // The first authority issues the three certificates below; the second exists for the cases
    // where issuer, CRL or signing key must not match.
    TestPki::Identity m_ca;
    TestPki::Identity m_otherCa;
    TestPki::Identity m_signer;
    TestPki::Identity m_revoked;
    TestPki::Identity m_expired;
};

void tst_Certificate::initTestCase()
{
    m_ca = TestPki::makeCa("Test CA");
    m_otherCa = TestPki::makeCa("Other CA");
    // The serial number is repeated elsewhere: fields() expects it as "0A1B" and the salt in
    // checkPassword() starts with it in lower case.
    m_signer = TestPki::issue(m_ca, "Signer", 0x0A1B);
    // Serial 77 is the one that validity_data() puts on its revocation list; the two must stay
    // equal.
    m_revoked = TestPki::issue(m_ca, "Revoked", 77);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The period runs from 30 days ago to yesterday, so the same certificate is expired now but
    // was valid ten days ago. validity_data() uses both moments.
    m_expired = TestPki::issue(m_ca, "Expired", 78, now.addDays(-30), now.addDays(-1));
}

// The rows pin what each format takes: 34 DER, 36 PEM with a key ignored, 4 PEM with an optional
// key, 100 PEM with a required key, 97 PKCS#12 or PEM with a required key. A load that fails must
// give a null certificate without a key.
void tst_Certificate::load_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("useCallback");
    QTest::addColumn<bool>("loads");
    QTest::addColumn<bool>("withKey");

    QTest::newRow("34 DER") << m_signer.certDer << 34 << QString() << false << true << false;
    QTest::newRow("36 PEM") << m_signer.certPem << 36 << QString() << false << true << false;
    QTest::newRow("36 PEM ignores key") << m_signer.pem() << 36 << QString() << false << true << false;
    // Format 34 does not fall back to PEM, although the Certificate constructor used in fields()
    // accepts both encodings.
    QTest::newRow("34 given PEM") << m_signer.certPem << 34 << QString() << false << false << false;
    QTest::newRow("4 PEM with key") << m_signer.pem() << 4 << QString() << false << true << true;
    QTest::newRow("4 PEM without key") << m_signer.certPem << 4 << QString() << false << true << false;
    QTest::newRow("100 key first") << m_signer.keyPem + m_signer.certPem << 100 << QString() << false << true << true;
    // A certificate and a key that do not belong together are refused as a whole; the certificate
    // is not loaded without the key.
    QTest::newRow("100 key of another certificate") << m_ca.certPem + m_signer.keyPem << 100 << QString() << false << false << false;
    QTest::newRow("100 without key") << m_signer.certPem << 100 << QString() << false << false << false;
    const QByteArray p12 = TestPki::makePkcs12(m_signer, "p12 secret");
    QTest::newRow("97 PKCS#12") << p12 << 97 << "p12 secret" << false << true << true;
    QTest::newRow("97 PKCS#12 wrong password") << p12 << 97 << "wrong" << false << false << false;
    // The password is empty and a callback is given, so the loader has to ask for it.
    QTest::newRow("97 PKCS#12 asks") << p12 << 97 << QString() << true << true << true;
    QTest::newRow("97 PEM with key") << m_signer.pem() << 97 << QString() << false << true << true;
    QTest::newRow("97 DER has no key") << m_signer.certDer << 97 << QString() << false << false << false;
    QTest::newRow("garbage") << QByteArray("not a certificate") << 1 << QString() << false << false << false;
    QTest::newRow("empty") << QByteArray() << 97 << QString() << false << false << false;
}

void tst_Certificate::load()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, format);
    QFETCH(QString, password);
    QFETCH(bool, useCallback);
    QFETCH(bool, loads);
    QFETCH(bool, withKey);
    g_callbackCalls = 0;
    const Certificate cert = Certificate::loadFromMemory(bytes, format, password,
                                                         useCallback ? rightPassword : nullptr);
    QCOMPARE(!cert.isNull(), loads);
    QCOMPARE(cert.hasPrivateKey(), withKey);
    // The callback must run exactly once when it is given, and the password it returns must be
    // enough to open the container.
    QCOMPARE(g_callbackCalls, useCallback ? 1 : 0);
    // Whatever the input format, the encoded form must be the same DER bytes.
    if (loads)
        QCOMPARE(cert.certEncoded(), m_signer.certDer);
}

void tst_Certificate::fields()
{
    const Certificate cert(m_signer.certDer);
    const Certificate ca(m_ca.certPem);
    QVERIFY(!cert.isNull());
    QCOMPARE(cert.subjectName(), QString("O = Quv Test, CN = Signer"));
    QCOMPARE(cert.issuerName(), QString("O = Quv Test, CN = Test CA"));
    // Upper-case hex that keeps the leading zero.
    QCOMPARE(cert.serialNumber(), QString("0A1B"));
    // The authority id of a certificate is the id its authority computes from its own subject.
    QCOMPARE(cert.issuer().size(), 40);
    QCOMPARE(cert.issuer(), ca.subjectId());
    QVERIFY(cert.issuer() != Certificate(m_otherCa.certDer).subjectId());
    QCOMPARE(cert.id().size(), 40);
    QCOMPARE(cert.certHash().size(), 64);
    QVERIFY(cert.validFrom() < QDateTime::currentDateTimeUtc());
    QVERIFY(cert.validTo() > QDateTime::currentDateTimeUtc());
    // Equality ignores the encoding the certificate was read from.
    QCOMPARE(Certificate(m_signer.certPem), cert);
    QVERIFY(ca != cert);
    QVERIFY(Certificate().isNull());
    QVERIFY(Certificate("junk").isNull());
    // A certificate can also be described by its text fields alone. It is not null but has no
    // encoded bytes, so code that needs those must check certEncoded() and not just isNull().
    const Certificate described("CN = X", "CN = Y", QDateTime(QDate(2030, 1, 1), QTime()), "ab", "01");
    QVERIFY(!described.isNull());
    QCOMPARE(described.subjectName(), QString("CN = X"));
    QVERIFY(described.certEncoded().isEmpty());
}

// Formats 36 and 34 drop the private key on saving, 4 and 100 keep it. The last row writes 100 and
// reads 97, so the output of one must stay readable by the other.
void tst_Certificate::saveAndLoad_data()
{
    QTest::addColumn<int>("saveFormat");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("loadFormat");
    QTest::addColumn<bool>("withKey");
    QTest::newRow("4 then 4") << 4 << QString() << 4 << true;
    QTest::newRow("36 then 36") << 36 << QString() << 36 << false;
    QTest::newRow("34 then 34") << 34 << QString() << 34 << false;
    QTest::newRow("100 with password") << 100 << "key password" << 100 << true;
    QTest::newRow("100 without password") << 100 << QString() << 97 << true;
}

void tst_Certificate::saveAndLoad()
{
    QFETCH(int, saveFormat);
    QFETCH(QString, password);
    QFETCH(int, loadFormat);
    QFETCH(bool, withKey);
    // Starts from a certificate that holds its key, so a key absent after the round trip was left
    // out by the save format.
    const Certificate cert = Certificate::loadFromMemory(m_signer.pem(), 100);
    QByteArray bytes;
    QVERIFY(cert.saveToMemory(bytes, saveFormat, password));
    const Certificate back = Certificate::loadFromMemory(bytes, loadFormat, password);
    QCOMPARE(back, cert);
    QCOMPARE(back.hasPrivateKey(), withKey);
    if (!password.isEmpty()) {
        // An encrypted key has the header BEGIN ENCRYPTED PRIVATE KEY, which does not contain this
        // text, so finding it would mean the key was written in the clear.
        QVERIFY(!bytes.contains("BEGIN PRIVATE KEY"));
        QVERIFY(Certificate::loadFromMemory(bytes, loadFormat, "wrong").isNull());
    }
}

// The results are 0 for a match, 1 for a mismatch and 2 when the certificate has no password to
// compare with. With true as second argument the first one is taken as a finished hash.
void tst_Certificate::checkPassword()
{
    const Certificate opened =
        Certificate::loadFromMemory(TestPki::makePkcs12(m_signer, "p12 secret"), 97, "p12 secret");
    QCOMPARE(opened.checkPassword("p12 secret", false), 0);
    QCOMPARE(opened.checkPassword("p12 secreT", false), 1);
    QCOMPARE(opened.checkPassword(QString(), false), 1);
    QCOMPARE(opened.checkPassword(opened.passwordHash("p12 secret"), true), 0);

    // Loaded from bare DER, the certificate knows no password until a hash is set, hence 2 first
    // and then 0 or 1.
    Certificate fromStore(m_signer.certDer);
    QCOMPARE(fromStore.checkPassword("anything", false), 2);
    fromStore.setPasswordHashHex(fromStore.passwordHash("store password"));
    QCOMPARE(fromStore.checkPassword("store password", false), 0);
    QCOMPARE(fromStore.checkPassword("store passwort", false), 1);

    // The store's password form: MD5 hex over (MD5 hex of the password) + the salt.
    const QString h1 = QCryptographicHash::hash("pw", QCryptographicHash::Md5).toHex();
    // The salt is the serial number followed by the issuer name, both in lower case and the name
    // without blanks: 0A1B and "O = Quv Test, CN = Test CA" give this text. The inner hash enters
    // as its 32 hex characters, not as raw bytes. Changing either detail would make stored hashes
    // stop matching.
    const QByteArray salt = "0a1bo=quvtest,cn=testca";
    QCOMPARE(fromStore.passwordHash("pw"),
             QString(QCryptographicHash::hash(h1.toUtf8() + salt, QCryptographicHash::Md5).toHex()));
}

// The rows pin the result codes: 1 valid, 2 revoked, 3 outside the certificate's period, 4 not
// issued by the given authority, 5 CRL unusable, 6 CRL past its next update, 7 no CRL, 0 no
// authority.
void tst_Certificate::validity_data()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QTest::addColumn<QByteArray>("cert");
    QTest::addColumn<QByteArray>("crl");
    QTest::addColumn<QByteArray>("caCert");
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<int>("expected");

    const QByteArray crl = TestPki::makeCrl(m_ca, {77});
    QTest::newRow("valid") << m_signer.certDer << crl << m_ca.certDer << now << 1;
    QTest::newRow("valid, PEM authority") << m_signer.certDer << crl << m_ca.certPem << now << 1;
    QTest::newRow("revoked") << m_revoked.certDer << crl << m_ca.certDer << now << 2;
    QTest::newRow("signed when expired") << m_expired.certDer << crl << m_ca.certDer << now << 3;
    // The period is judged at the time passed in and not at the current time: ten days ago lies
    // between day -30 and day -1, so the result is 1 where the row above gives 3.
    QTest::newRow("signed while valid") << m_expired.certDer << crl << m_ca.certDer << now.addDays(-10) << 1;
    // The CRL and the authority agree with each other here; only the signer comes from elsewhere,
    // which isolates code 4.
    QTest::newRow("other authority") << m_signer.certDer << TestPki::makeCrl(m_otherCa)
                                     << m_otherCa.certDer << now << 4;
    QTest::newRow("crl past next update")
        << m_signer.certDer << TestPki::makeCrl(m_ca, {}, now.addDays(-10), now.addDays(-1))
        << m_ca.certDer << now << 6;
    QTest::newRow("crl not yet in force")
        << m_signer.certDer << TestPki::makeCrl(m_ca, {}, now.addDays(1), now.addDays(2))
        << m_ca.certDer << now << 5;
    // The list is made for the right authority but signed with the other one's key, so comparing
    // issuer names alone would not catch it.
    QTest::newRow("crl signed by another key")
        << m_signer.certDer << TestPki::makeCrl(m_ca, {}, now.addSecs(-60), now.addDays(1), m_otherCa.keyPem)
        << m_ca.certDer << now << 5;
    QTest::newRow("crl of another authority") << m_signer.certDer << TestPki::makeCrl(m_otherCa)
                                              << m_ca.certDer << now << 5;
    QTest::newRow("no crl") << m_signer.certDer << QByteArray() << m_ca.certDer << now << 7;
    // Unreadable bytes count as an unusable list (5), while an empty array counts as none (7).
    QTest::newRow("crl garbage") << m_signer.certDer << QByteArray("xx") << m_ca.certDer << now << 5;
    QTest::newRow("no authority") << m_signer.certDer << crl << QByteArray() << now << 0;
    // The signer's certificate is passed as its own authority and must be refused as an issuer.
    QTest::newRow("authority is no CA") << m_signer.certDer << crl << m_signer.certDer << now << 4;
}

void tst_Certificate::validity()
{
    QFETCH(QByteArray, cert);
    QFETCH(QByteArray, crl);
    QFETCH(QByteArray, caCert);
    QFETCH(QDateTime, time);
    QFETCH(int, expected);
    QString reason;
    QCOMPARE(Certificate(cert).validity(crl, caCert, time, &reason), expected);
    // A reason must be given for every result but 1, and none for 1.
    QCOMPARE(reason.isEmpty(), expected == 1);
}

void tst_Certificate::crlDates()
{
    // Fixed UTC times in whole seconds, because the dates in a CRL carry no fractions and are
    // compared for equality below.
    const QDateTime thisUpdate(QDate(2024, 3, 1), QTime(10, 0), Qt::UTC);
    const QDateTime nextUpdate(QDate(2024, 3, 8), QTime(10, 0), Qt::UTC);
    QDateTime last;
    QDateTime next;
    QVERIFY(CertValidator::updates(TestPki::makeCrl(m_ca, {5}, thisUpdate, nextUpdate), last, next));
    QCOMPARE(last, thisUpdate);
    QCOMPARE(next, nextUpdate);
    QVERIFY(!CertValidator::updates("not a crl", last, next));
    // Both still hold the dates of the successful call above, so this shows that a failure clears
    // them and leaves no stale values behind.
    QVERIFY(last.isNull() && next.isNull());
}

void tst_Certificate::isIssuedByCA()
{
    const Certificate ca(m_ca.certDer);
    QVERIFY(Certificate(m_signer.certDer).isIssuedByCA(ca));
    // A self-signed authority counts as its own issuer, so code that walks up a chain needs this
    // as its stopping condition.
    QVERIFY(ca.isIssuedByCA(ca));
    QVERIFY(!Certificate(m_signer.certDer).isIssuedByCA(Certificate(m_otherCa.certDer)));
    QVERIFY(!ca.isIssuedByCA(Certificate(m_signer.certDer)));
    QVERIFY(!Certificate().isIssuedByCA(ca));
}

void tst_Certificate::selfSigned()
{
    // Read once, so that the expected end date stays the same if the test runs past midnight.
    const QDate today = QDate::currentDate();
    const Certificate cert = Certificate::createSelfSignedCertificate({{"CN", "Audit log"}}, 2048, today, 5);
    QVERIFY(!cert.isNull());
    QVERIFY(cert.hasPrivateKey());
    QCOMPARE(cert.subjectName(), QString("CN = Audit log"));
    // The term is counted in calendar years and not in blocks of 365 days.
    QCOMPARE(cert.validTo().date(), today.addYears(5));
    QVERIFY(cert.isIssuedByCA(cert));
    QByteArray stored;
    QVERIFY(cert.saveToMemory(stored, 100, "deployment password"));
    QCOMPARE(Certificate::loadFromMemory(stored, 100, "deployment password"), cert);
    // An unknown subject field makes the whole call fail; it is not silently left out.
    QVERIFY(Certificate::createSelfSignedCertificate({{"NoSuchField", "x"}}, 2048, today, 5).isNull());
}

// Encrypting needs only the recipient's certificate and fills the blob; decrypting needs the
// private key and that same blob. Failures show up as an empty result, which callers have to check
// for.
void tst_Certificate::cipherForCertificate()
{
    const Certificate holder = Certificate::loadFromMemory(m_signer.pem(), 100);
    // The same certificate as holder but without the key, so the failure below is due to the key
    // alone.
    const Certificate publicOnly(m_signer.certDer);
    QByteArray blob;
    const QByteArray ciphered = QUVCrypt::encrypt("packaged document", publicOnly, blob);
    QVERIFY(!ciphered.isEmpty());
    QVERIFY(!blob.isEmpty());
    QCOMPARE(QUVCrypt::decrypt(ciphered, holder, blob), QByteArray("packaged document"));
    QVERIFY(QUVCrypt::decrypt(ciphered, publicOnly, blob).isEmpty());
    const Certificate other = Certificate::loadFromMemory(m_ca.pem(), 100);
    QVERIFY(QUVCrypt::decrypt(ciphered, other, blob).isEmpty());
    QByteArray changed = ciphered;
    // Flips the lowest bit of one byte; the change must be detected and not come out as garbled
    // text. Index 20 lies past the 17 characters of the plain text, so this relies on the
    // ciphertext being longer than its input.
    changed[20] = char(changed.at(20) ^ 1);
    QVERIFY(QUVCrypt::decrypt(changed, holder, blob).isEmpty());
    QVERIFY(QUVCrypt::encrypt("x", Certificate(), blob).isEmpty());
}

// Creates a core application object but no GUI one, so the test runs without a display.
QTEST_GUILESS_MAIN(tst_Certificate)
#include "tst_certificate.moc"
