/*
 * Checks one certificate store row from several sides: written to and read from a database, turned
 * into a map and back, asked whether a password fits, and turned into a Certificate. initTestCase
 * makes one CA and one user certificate, and fill copies the user certificate's values into an
 * entry for the store and map tests. The key file settings are static and therefore shared by the
 * tests, so init points both at absent files before a test sets its own. Tests that look at
 * messages create a MessageLog just before the calls they watch, and compare what it caught with
 * the hashes, public forms and keys that must not appear there.
 */
#include "ccertificateentry.h"
#include "ccertificatelist.h"
#include "certificatestore.h"
#include "databaseentry.h"
#include "quvsymetriccrypt.h"
#include "secretfile.h"
#include "testpki.h"
#include "warnings.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

namespace {

// Translates one type text, and only in the entry's own context.
class TypeTranslator : public QTranslator
{
public:
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        if (qstrcmp(context, "CCertificateEntry") == 0 && qstrcmp(sourceText, "ROOT_CERTIFICATE") == 0)
            return QStringLiteral("Stammzertifikat");
        // A null string tells Qt that this translator has no text, so the lookup goes on and ends
        // with the source text. That is why type 5 still reads QUALIFIED_CERTIFICATE while type 1
        // is translated.
        return QString();
    }
    // A translator without loaded data counts as empty by default, and installTranslator then
    // returns false, which would fail the check in initTestCase.
    bool isEmpty() const override { return false; }
};

} // namespace

// The certificate store row: its stored forms, its password check and the certificate it builds.
class tst_CertificateEntry : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void storeRoundTrip_data() { QuvTest::addEngineRows(); }
    void storeRoundTrip();
    void plainCertificateRowReads_data() { QuvTest::addEngineRows(); }
    void plainCertificateRowReads();
    void passwordColumn_data();
    void passwordColumn();
    void passwordColumnReadWhole_data();
    void passwordColumnReadWhole();
    void isPasswordValid_data();
    void isPasswordValid();
    void publicForm();
    void publicFormWithoutKey_data();
    void publicFormWithoutKey();
    void certificateForce_data();
    void certificateForce();
    void typeName_data();
    void typeName();
    void mapForm();
    void requireChangeIsPasswordFlag();

private:
    void fill(CCertificateEntry &entry) const;
    QString writeKeyFile(const QString &name, const QByteArray &content);

    // Holds the key files the tests write; the directory is removed together with the test object.
    QTemporaryDir m_dir;
    TypeTranslator m_translator;
    TestPki::Identity m_ca;
    TestPki::Identity m_user;
};

namespace {

// Gives 32 lower-case hex digits. The case matters because the digits themselves are hashed again
// in storedHash and compared as text.
QString md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// The stored hash as the peers compute it: written out here, not taken from the code under test.
QString storedHash(const QString &password, const QString &salt)
{
    // The inner digest goes in as its 32 hex digits, not as 16 raw bytes, with the salt directly
    // behind it. Hashing the raw bytes would give a different value, and the passwords tried in
    // isPasswordValid would no longer fit.
    return md5Hex(md5Hex(password.toUtf8()).toUtf8() + salt.toUtf8());
}

// Searches warnings and debug lines for the text anywhere in a line. An empty text is contained in
// any line, so callers must pass a non-empty one for a negative answer to mean something.
bool logHolds(const MessageLog &log, const QString &text)
{
    for (const QString &line : log.warnings() + log.debugLines()) {
        if (line.contains(text))
            return true;
    }
    return false;
}

} // namespace

void tst_CertificateEntry::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Installed before the type texts are first used, which is when they are translated.
    QVERIFY(QCoreApplication::installTranslator(&m_translator));
    m_ca = TestPki::makeCa(QStringLiteral("Store CA"));
    m_user = TestPki::issue(m_ca, QStringLiteral("Store User"), 0x1234);
}

// Qt Test runs this before each test function and again before each data row, so a key file set by
// one row does not reach the next. With the cipher's key file absent, encrypting and decrypting
// still work, as the round trips show; with the public form's key file absent, the public form is
// refused, as publicFormWithoutKey shows.
void tst_CertificateEntry::init()
{
    QUVSymetricCrypt::setKeyFile(m_dir.filePath(QStringLiteral("absent-crypt.key")));
    CCertificateEntry::setPublicFormKeyFile(m_dir.filePath(QStringLiteral("absent-public.key")));
}

// The settings are static and outlive this object, so they are taken off the paths inside the
// temporary directory before that directory goes.
void tst_CertificateEntry::cleanupTestCase()
{
    QUVSymetricCrypt::setKeyFile(QString());
    CCertificateEntry::setPublicFormKeyFile(QString());
}

// Returns the path even when the file could not be made. The failure shows as a printed warning
// and then as a failed check in the calling test.
QString tst_CertificateEntry::writeKeyFile(const QString &name, const QByteArray &content)
{
    const QString path = m_dir.filePath(name);
    // Rows of publicFormWithoutKey reuse the names good.key and bad.key, so the earlier file is
    // removed first and neither its content nor its permissions carry over.
    QFile::remove(path);
    QString error;
    if (!SecretFile::create(path, content, &error))
        qWarning() << "key file not made:" << error;
    return path;
}

// Gives sixteen members a value, so that one lost on the way through the store shows up as a
// difference. Thirteen of them are part of the map form counted in mapForm; the two password maps
// and the old id are not.
void tst_CertificateEntry::fill(CCertificateEntry &entry) const
{
    const Certificate cert(m_user.certPem);
    entry.setId(cert.id());
    // storeRoundTrip searches by this code and stores its second entry under type 1, so changing
    // the value here means changing the filter there.
    entry.setType(5);
    entry.setIssuer(cert.issuer());
    entry.setIssuerName(cert.issuerName());
    entry.setSubjectName(cert.subjectName());
    entry.setSerial(cert.serialNumber());
    entry.setValidFrom(cert.validFrom());
    entry.setValidTo(cert.validTo());
    entry.setCertHash(cert.certHash());
    entry.setCertificate(m_user.certPem);
    // The hash is made by the certificate, while the entry checks a password with its own serial
    // and issuer name. Both come from the same certificate above, so "secret" is accepted later
    // only if the two classes derive the same salt.
    entry.setPasswordHashHex(cert.passwordHash(QStringLiteral("secret")));
    // Both kinds of quote are in the text so that a statement built without proper quoting would
    // fail or change it.
    entry.setExtraData(QStringLiteral("it's \"extra\""));
    entry.setPasswordFlag(2);
    entry.setPasswordCheckData(QStringLiteral("tries"), 3);
    // A map with a nested time has to come back as equal values, so the stored form must keep the
    // date and time as well as plain text. The time is given in UTC, which keeps the comparison
    // independent of the machine's time zone.
    entry.setPasswordChangeData(QVariantMap{{QStringLiteral("by"), QStringLiteral("admin")},
                                            {QStringLiteral("at"), QDateTime(QDate(2026, 1, 2), QTime(3, 4), Qt::UTC)}});
    entry.setOldId(QStringLiteral("0123abcd"));
}

// Every member comes back from the row, found by key and by type, and the secret columns are
// enciphered in the row itself.
void tst_CertificateEntry::storeRoundTrip()
{
    // The first macro names the fixture and the second opens db from it, so their order is fixed.
    QUV_TEST_DATABASE(fixture);
    QUV_OPEN_CERTIFICATE_STORE(db, fixture);

    CCertificateEntry stored;
    fill(stored);
    QVERIFY2(DatabaseEntry::addEntry(db, &stored), qPrintable(DatabaseEntry::lastError()));
    // A second row of another type makes the searches below meaningful: without it, a query that
    // ignored its condition would still find the right entry.
    CCertificateEntry other;
    other.setId(QStringLiteral("other"));
    other.setType(1);
    QVERIFY2(DatabaseEntry::addEntry(db, &other), qPrintable(DatabaseEntry::lastError()));

    // The check macros return from the enclosing function, which here is the lambda. A mismatch is
    // recorded as a failure, but the test body goes on after the call, so the list's entries are
    // still deleted.
    auto compare = [&stored](const CCertificateEntry *read) {
        QVERIFY(read);
        QCOMPARE(read->id(), stored.id());
        QCOMPARE(read->type(), stored.type());
        QCOMPARE(read->issuer(), stored.issuer());
        QCOMPARE(read->issuerName(), stored.issuerName());
        QCOMPARE(read->subjectName(), stored.subjectName());
        QCOMPARE(read->serial(), stored.serial());
        QCOMPARE(read->validFrom(), stored.validFrom());
        QCOMPARE(read->validTo(), stored.validTo());
        QCOMPARE(read->certHash(), stored.certHash());
        QCOMPARE(read->certificate(), stored.certificate());
        QCOMPARE(read->passwordHashHex(), stored.passwordHashHex());
        QCOMPARE(read->extraData(), stored.extraData());
        QCOMPARE(read->passwordFlag(), stored.passwordFlag());
        QCOMPARE(read->passwordCheckData(), stored.passwordCheckData());
        QCOMPARE(read->passwordChangeData(), stored.passwordChangeData());
        QCOMPARE(read->oldId(), stored.oldId());
        QVERIFY(read->isPasswordValid(QStringLiteral("secret")));
    };

    CCertificateEntry byId;
    byId.setId(stored.id());
    // Starts as true, so the check after the search passes only if findEntry has cleared it.
    bool notFound = true;
    QVERIFY2(DatabaseEntry::findEntry(db, &byId, {QStringLiteral("id")}, &notFound), qPrintable(DatabaseEntry::lastError()));
    QVERIFY(!notFound);
    compare(&byId);

    CCertificateEntry filter;
    filter.setType(5);
    CCertificateList list;
    QVERIFY2(DatabaseEntry::findEntries(db, &filter, {QStringLiteral("type")}, &list), qPrintable(DatabaseEntry::lastError()));
    // Must come before list.first(), which may not be called on an empty list. A count of 2 would
    // mean that the type 1 row was matched too.
    QCOMPARE(list.size(), 1);
    compare(list.first());
    // The list does not own its entries, so the ones the search created are deleted here.
    qDeleteAll(list);

    // Reads the columns as raw values, without a CCertificateEntry that would decipher them, to
    // see what the row really holds.
    const QList<QVariantMap> rows = DatabaseEntry::findEntries(
        db, stored.tableName(), {QStringLiteral("certificate"), QStringLiteral("password"), QStringLiteral("password_check"),
                                QStringLiteral("password_change")},
        CCriteria(QStringLiteral("id"), CCriteria::Equal, stored.id()));
    QCOMPARE(rows.size(), 1);
    const QByteArray certColumn = rows.first().value(QStringLiteral("certificate")).toByteArray();
    // The word stands in the plain PEM header, so finding it would mean the column was stored
    // unenciphered. The next check then shows that deciphering gives back the exact bytes.
    QVERIFY(!certColumn.contains("CERTIFICATE"));
    QCOMPARE(QUVSymetricCrypt::decrypt(certColumn), m_user.certPem);
    QVERIFY(!rows.first().value(QStringLiteral("password")).toString().contains(stored.passwordHashHex()));
    // The cipher authenticates what it deciphers, so a column it opens was enciphered.
    for (const char *column : {"password_check", "password_change"})
        QVERIFY2(!QUVSymetricCrypt::decrypt(rows.first().value(QLatin1String(column)).toByteArray()).isEmpty(), column);
}

// Rows written before the certificate column was enciphered keep working.
void tst_CertificateEntry::plainCertificateRowReads()
{
    QUV_TEST_DATABASE(fixture);
    QUV_OPEN_CERTIFICATE_STORE(db, fixture);
    // The row is written as a plain map, past the entry class, because storing it through an entry
    // would encipher the certificate. Columns left out here must read back as empty values, not as
    // errors.
    const QVariantMap row{{QStringLiteral("id"), QStringLiteral("plain")},
                          {QStringLiteral("type"), 4},
                          {QStringLiteral("certificate"), m_user.certPem}};
    QVERIFY2(DatabaseEntry::addEntry(db, QStringLiteral("quv_certificate_store"), row, QStringLiteral("id")),
             qPrintable(DatabaseEntry::lastError()));
    CCertificateEntry entry;
    entry.setId(QStringLiteral("plain"));
    QVERIFY(DatabaseEntry::findEntry(db, &entry, {QStringLiteral("id")}));
    QCOMPARE(entry.certificate(), m_user.certPem);
    QCOMPARE(entry.type(), 4);
    QVERIFY(entry.passwordHashHex().isEmpty());
    QVERIFY(entry.passwordCheckData().isEmpty());
}

void tst_CertificateEntry::passwordColumn_data()
{
    QTest::addColumn<QString>("hash");
    QTest::addColumn<QString>("oldId");
    QTest::addColumn<int>("length");
    const QString hash = md5Hex("pw");
    // Enciphering the 32 digits of the hash gives 61 bytes, which are 122 hex digits; the
    // separator "x" makes 123 even when no old id follows.
    QTest::newRow("hash, no old id") << hash << QString() << 123;
    // The old id adds two characters for each of its own: "ab12cd" has 6, so 12 more, 135 in
    // total.
    QTest::newRow("hash and old id") << hash << QStringLiteral("ab12cd") << 123 + 12;
    // An old id alone writes nothing: without a hash the column is null, and the old id is not
    // stored.
    QTest::newRow("no hash") << QString() << QStringLiteral("ab12cd") << 0;
}

void tst_CertificateEntry::passwordColumn()
{
    QFETCH(QString, hash);
    QFETCH(QString, oldId);
    QFETCH(int, length);
    CCertificateEntry written;
    written.setPasswordHashHex(hash);
    written.setOldId(oldId);
    const QString column = written.passwordCiphered();
    QCOMPARE(column.size(), length);
    if (hash.isEmpty()) {
        QVERIFY(column.isNull());
        return;
    }
    // Index 122 is the 123rd character, directly behind the enciphered hash.
    QCOMPARE(column.at(122), QLatin1Char('x'));
    CCertificateEntry read;
    // A value set beforehand shows whether reading touches the old id. A column that ends at the
    // separator leaves "kept" in place, while one with digits behind it replaces it.
    read.setOldId(QStringLiteral("kept"));
    read.setPasswordCiphered(column);
    QCOMPARE(read.passwordHashHex(), hash);
    QCOMPARE(read.oldId(), oldId.isEmpty() ? QStringLiteral("kept") : oldId);
}

void tst_CertificateEntry::passwordColumnReadWhole_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<bool>("hashReads");
    QTest::newRow("exactly 122") << QString() << true;
    // The digits after the "y" would be a readable old id behind an "x". Here the whole text is
    // taken as the hash, cannot be deciphered and gives an empty one.
    QTest::newRow("123rd is y") << QStringLiteral("y6162") << false;
}

// Only an "x" at the 123rd place separates an old id; anything else is part of the hash text.
void tst_CertificateEntry::passwordColumnReadWhole()
{
    QFETCH(QString, suffix);
    QFETCH(bool, hashReads);
    const QString hash = md5Hex("pw");
    const QString ciphered = QString::fromLatin1(QUVSymetricCrypt::encrypt(hash.toUtf8()).toHex());
    // Guards the premise of the rows: if the cipher's output changed length, the suffix would no
    // longer begin at the 123rd place.
    QCOMPARE(ciphered.size(), 122);
    CCertificateEntry entry;
    entry.setOldId(QStringLiteral("kept"));
    entry.setPasswordCiphered(ciphered + suffix);
    QCOMPARE(entry.passwordHashHex(), hashReads ? hash : QString());
    QCOMPARE(entry.oldId(), QStringLiteral("kept"));
}

void tst_CertificateEntry::isPasswordValid_data()
{
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("issuerName");
    QTest::addColumn<QString>("salt");
    QTest::addColumn<QString>("hashedPassword");
    QTest::addColumn<QString>("tried");
    QTest::addColumn<bool>("valid");
    const QString issuer = QStringLiteral("CN = Test CA, O = X");
    // The salt is the serial followed by the issuer name, in lower case and without spaces: "0A1B"
    // and "CN = Test CA, O = X" become "0a1bcn=testca,o=x".
    const QString salt = QStringLiteral("0a1bcn=testca,o=x");
    QTest::newRow("right password") << "0A1B" << issuer << salt << "geheim" << "geheim" << true;
    QTest::newRow("wrong password") << "0A1B" << issuer << salt << "geheim" << "Geheim" << false;
    QTest::newRow("empty password tried") << "0A1B" << issuer << salt << "geheim" << "" << false;
    // A null hashed password means the entry gets no hash at all. Trying an empty password against
    // it must fail, or an entry without a password would accept a blank login.
    QTest::newRow("no hash") << "0A1B" << issuer << salt << QString() << "" << false;
    const QString longSerial = QStringLiteral("ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789");
    // The serial has 48 characters and the issuer part 13, together 61, so the cut at 60 drops
    // just the final "x". A check that used the uncut salt would fail this row.
    QTest::newRow("salt cut at 60")
        << longSerial << issuer << (longSerial.toLower() + QStringLiteral("cn=testca,o=x")).left(60) << "pw" << "pw" << true;
}

void tst_CertificateEntry::isPasswordValid()
{
    QFETCH(QString, serial);
    QFETCH(QString, issuerName);
    QFETCH(QString, salt);
    QFETCH(QString, hashedPassword);
    QFETCH(QString, tried);
    QFETCH(bool, valid);
    CCertificateEntry entry;
    entry.setSerial(serial);
    entry.setIssuerName(issuerName);
    if (!hashedPassword.isNull())
        entry.setPasswordHashHex(storedHash(hashedPassword, salt));
    MessageLog log;
    QCOMPARE(entry.isPasswordValid(tried), valid);
    // Skipped for the row without a hash, because an empty text would be found in any logged line.
    if (!hashedPassword.isNull())
        QVERIFY(!logHolds(log, entry.passwordHashHex()));
}

// Peers log in with the public form; it is made and read with the shared key only.
void tst_CertificateEntry::publicForm()
{
    const QByteArray key = QByteArray::fromHex("00112233445566778899aabbccddeeff0011223344556677");
    // The key's 24 bytes are written as 48 hex digits with a newline behind them, so reading must
    // accept a line end after the digits.
    CCertificateEntry::setPublicFormKeyFile(writeKeyFile(QStringLiteral("public.key"), key.toHex() + '\n'));
    CCertificateEntry entry;
    entry.setSerial(QStringLiteral("0A1B"));
    entry.setIssuerName(QStringLiteral("CN = Test CA, O = X"));
    entry.setPasswordHashHex(storedHash(QStringLiteral("pw"), QStringLiteral("0a1bcn=testca,o=x")));

    MessageLog log;
    const QString publicForm = entry.publicPasswordHex();
    QVERIFY(!publicForm.isEmpty());
    QCOMPARE(CCertificateEntry::fromPublicPasswordHex(publicForm), entry.passwordHashHex());
    QVERIFY(entry.isPasswordValid(publicForm));
    QVERIFY(entry.isPasswordValid(QStringLiteral("pw")));
    // The stored hash itself must not log in; otherwise reading the store would be enough to use a
    // password.
    QVERIFY(!entry.isPasswordValid(entry.passwordHashHex()));
    // Another key's form is no login.
    const QString foreign = QString::fromLatin1(QUVSymetricCrypt::encrypt(entry.passwordHashHex().toUtf8(), "other").toHex());
    QVERIFY(!entry.isPasswordValid(foreign));
    QVERIFY(CCertificateEntry::publicPasswordHex(QString()).isNull());
    QVERIFY(log.warnings().isEmpty());
    QVERIFY(!logHolds(log, publicForm));
    QVERIFY(!logHolds(log, entry.passwordHashHex()));
}

void tst_CertificateEntry::publicFormWithoutKey_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("openToOthers");
    // Empty content means no file is written, and the path stays at absent.key.
    QTest::newRow("missing file") << QByteArray() << false;
    QTest::newRow("too short") << QByteArray("00112233") << false;
    QTest::newRow("not hex") << QByteArray(48, 'z') << false;
    // The content is the same as that of the good key, so only the permission can be the reason
    // for refusing it.
    QTest::newRow("readable by others") << QByteArray(48, 'a') << true;
}

void tst_CertificateEntry::publicFormWithoutKey()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, openToOthers);
    // Made with the key of a good file first, so that refusing is what the setting changes.
    const QByteArray key(48, 'a');
    CCertificateEntry::setPublicFormKeyFile(writeKeyFile(QStringLiteral("good.key"), key));
    CCertificateEntry entry;
    entry.setPasswordHashHex(md5Hex("stored"));
    const QString publicForm = entry.publicPasswordHex();
    QVERIFY(!publicForm.isEmpty());

    QString path = m_dir.filePath(QStringLiteral("absent.key"));
    if (!content.isEmpty())
        path = writeKeyFile(QStringLiteral("bad.key"), content);
    if (openToOthers)
        QVERIFY(QFile::setPermissions(path, QFile::permissions(path) | QFile::ReadOther));
    CCertificateEntry::setPublicFormKeyFile(path);
    MessageLog log;
    // The public form was valid under the good key, so these refusals in both directions come from
    // the new setting. Four calls run into the unusable key, yet one warning is expected: it is
    // given once per setting, not per call.
    QVERIFY(entry.publicPasswordHex().isNull());
    QVERIFY(CCertificateEntry::fromPublicPasswordHex(publicForm).isNull());
    QVERIFY(!entry.isPasswordValid(publicForm));
    QVERIFY(!entry.isPasswordValid(publicForm));
    QCOMPARE(log.warnings().size(), 1);
    QVERIFY(log.warnings().first().contains(QStringLiteral("QUV_PUBLIC_FORM_KEY_FILE")));
    // Even a key that is refused must not be quoted in a message.
    QVERIFY(!logHolds(log, QString::fromLatin1(key)));
}

void tst_CertificateEntry::certificateForce_data()
{
    QTest::addColumn<bool>("force");
    QTest::addColumn<bool>("withHash");
    QTest::addColumn<QString>("bytes");   // "pem", "garbage" or none
    QTest::addColumn<bool>("descriptive");
    QTest::addColumn<bool>("loads");
    // The rows follow one decision: loading is tried when force is set or a hash is present.
    // Stored bytes are then used if there are any, and the descriptive fields only if there are
    // none.
    QTest::newRow("no force, no hash") << false << false << "pem" << true << false;
    QTest::newRow("hash, stored bytes") << false << true << "pem" << false << true;
    QTest::newRow("force, stored bytes") << true << false << "pem" << false << true;
    QTest::newRow("force, descriptive fields") << true << false << "" << true << true;
    QTest::newRow("force, nothing to load") << true << false << "" << false << false;
    // Descriptive fields are set as well, yet the result is null: bytes that cannot be read do not
    // fall back to the fields.
    QTest::newRow("hash, bytes no certificate") << false << true << "garbage" << true << false;
}

void tst_CertificateEntry::certificateForce()
{
    QFETCH(bool, force);
    QFETCH(bool, withHash);
    QFETCH(QString, bytes);
    QFETCH(bool, descriptive);
    QFETCH(bool, loads);
    const Certificate real(m_user.certPem);
    CCertificateEntry entry;
    entry.setType(5);
    entry.setPasswordFlag(1);
    entry.setPasswordCheckData(QStringLiteral("k"), 1);
    entry.setPasswordChangeData(QStringLiteral("c"), 2);
    entry.setOldId(QStringLiteral("old"));
    if (withHash)
        entry.setPasswordHashHex(md5Hex("h"));
    if (bytes == QLatin1String("pem"))
        entry.setCertificate(m_user.certPem);
    else if (bytes == QLatin1String("garbage"))
        entry.setCertificate("not a certificate");
    if (descriptive) {
        entry.setSubjectName(QStringLiteral("CN = Described"));
        entry.setIssuerName(QStringLiteral("CN = Describing CA"));
        entry.setValidTo(QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC));
        entry.setCertHash(QStringLiteral("abcd"));
        entry.setSerial(QStringLiteral("0F"));
    }

    MessageLog log;
    const Certificate cert = entry.certificate(force);
    QCOMPARE(!cert.isNull(), loads);
    const bool failedLine = log.debugLines().contains(QStringLiteral("CCertificateEntry::certificate(): failed to load certificate"));
    // The failure line belongs to an attempt that gave nothing. Without force and without a hash
    // nothing is tried, so the certificate is null but no line is written, which the next check
    // confirms for the whole log.
    QCOMPARE(failedLine, (force || withHash) && !loads);
    if (!force && !withHash)
        QVERIFY(log.debugLines().isEmpty() && log.warnings().isEmpty());
    if (!loads)
        return;
    if (bytes == QLatin1String("pem")) {
        QCOMPARE(cert.id(), real.id());
    } else {
        // With no stored bytes, the certificate can get its values only from the entry's fields,
        // so those are compared instead of an id.
        QCOMPARE(cert.subjectName(), entry.subjectName());
        QCOMPARE(cert.issuerName(), entry.issuerName());
        QCOMPARE(cert.validTo(), entry.validTo());
        QCOMPARE(cert.certHash(), entry.certHash());
        QCOMPARE(cert.serialNumber(), entry.serial());
    }
    // The password data, type and old id belong to the store row and not to the certificate bytes,
    // so they must be carried over whichever way the certificate was loaded.
    QCOMPARE(cert.passwordHashHex(), entry.passwordHashHex());
    QCOMPARE(cert.type(), 5);
    QCOMPARE(cert.passwordFlag(), 1);
    QCOMPARE(cert.passwordCheckData(), entry.passwordCheckData());
    QCOMPARE(cert.passwordChangeData(), entry.passwordChangeData());
    QCOMPARE(cert.oldId(), QStringLiteral("old"));
    // The PEM header line with its newline takes 28 characters, so these 40 come from the encoded
    // body and would show up if the certificate were logged.
    QVERIFY(!logHolds(log, QString::fromLatin1(m_user.certPem.mid(30, 40))));
}

void tst_CertificateEntry::typeName_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    // Codes 0, 9 and -1 lie just outside the named range of 1 to 8 and must give an empty name
    // instead of reading beyond it.
    QTest::newRow("0") << 0 << QString();
    QTest::newRow("1, translated") << 1 << "Stammzertifikat";
    QTest::newRow("5") << 5 << "QUALIFIED_CERTIFICATE";
    QTest::newRow("8") << 8 << "ENCRYPTION_KEY_PAIR";
    QTest::newRow("9") << 9 << QString();
    QTest::newRow("-1") << -1 << QString();
}

void tst_CertificateEntry::typeName()
{
    QFETCH(int, type);
    QFETCH(QString, name);
    CCertificateEntry entry;
    entry.setType(type);
    QCOMPARE(entry.typeName(), name);
}

void tst_CertificateEntry::mapForm()
{
    CCertificateEntry source;
    fill(source);
    const QVariantMap map = source.serialize();
    QCOMPARE(map.size(), 13);
    CCertificateEntry copy;
    copy.deserialize(map);
    // Comparing the two maps covers the thirteen values at once, whatever their types.
    QCOMPARE(copy.serialize(), map);
    // The password maps and the old id are not part of the map form.
    QVERIFY(copy.passwordCheckData().isEmpty());
    QVERIFY(copy.oldId().isEmpty());

    // The copy still holds the values from above, so this shows that a missing key resets its
    // member to that of a fresh entry and does not leave the old value.
    copy.deserialize(QVariantMap());
    CCertificateEntry fresh;
    QCOMPARE(copy.serialize(), fresh.serialize());
    QCOMPARE(copy.type(), 0);
    QVERIFY(!copy.validFrom().isValid());
    QVERIFY(copy.id().isNull());
    QVERIFY(copy.certificate().isEmpty());
}

void tst_CertificateEntry::requireChangeIsPasswordFlag()
{
    CCertificateEntry entry;
    // Writing require_change must reach the same value as password_flag; setProperty returns true
    // only for a declared property.
    QVERIFY(entry.setProperty("require_change", 3));
    QCOMPARE(entry.property("password_flag").toInt(), 3);
    QCOMPARE(entry.passwordFlag(), 3);
    // A plain QObject would keep an unknown name as a dynamic property, still returning false.
    // Here nothing may be kept, so a misspelled column cannot pass unnoticed as an extra property.
    QVERIFY(!entry.setProperty("no_such_column", 1));
    QVERIFY(entry.dynamicPropertyNames().isEmpty());
    QCOMPARE(entry.tableName(), QStringLiteral("quv_certificate_store"));
    QStringList columns;
    for (const DatabaseField &field : CCertificateEntry::tableDefinition())
        columns << field.fieldName();
    // The order counts as well as the names: the property list has to follow the table definition
    // column by column.
    QCOMPARE(entry.properties(), columns);
}

// Creates a QCoreApplication without a GUI, which installTranslator needs. The moc file is
// included below because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(tst_CertificateEntry)
#include "tst_certificateentry.moc"
