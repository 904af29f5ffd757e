/*
 * Loads, creates, saves and describes X.509 certificates, with or without a private key, on top of
 * OpenSSL. loadFromMemory settles the encoding, lets the PEM, DER or PKCS#12 reader fill a Loaded,
 * and moves the handles into the certificate only after the last check, so a failed load returns a
 * null certificate. A certificate carries either a parsed X.509 object or just descriptive texts,
 * and the getters choose between the two. The password that opened a key is kept as a hash salted
 * with the serial number and issuer, which checkPassword later compares against.
 */
#include "certificate.h"
#include "certificate_p.h"
#include "certvalidator.h"
#include "cryptoutil_p.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QDebug>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstring>

using namespace QuvCrypto;

namespace {

// Hands OpenSSL the password for an enciphered PEM key; counts how often it was asked,
// so that a wrong password is not mistaken for an unenciphered key.
struct PemPassword
{
    QByteArray utf8;
    int asked = 0;
};

// Writes no terminator, since OpenSSL goes by the returned length. OpenSSL calls this only for an
// enciphered key, which is what makes the count in asked meaningful.
int pemPasswordCb(char *buf, int size, int, void *u)
{
    auto *pw = static_cast<PemPassword *>(u);
    ++pw->asked;
    const int len = qMin(size, pw->utf8.size());
    if (len > 0)
        memcpy(buf, pw->utf8.constData(), size_t(len));
    return len;
}

PkeyPtr readPemKey(const QByteArray &bytes, const QString &password, bool *usedPassword)
{
    PemPassword pw{password.toUtf8(), 0};
    BioPtr bio = memBio(bytes);
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, pemPasswordCb, &pw));
    // A failed read leaves entries in the thread's OpenSSL error queue; they are dropped so that a
    // later error report does not pick them up.
    ERR_clear_error();
    // False for an unenciphered key even if a password was passed in. It is written on failure
    // too, so a second attempt overwrites the first one's answer.
    if (usedPassword)
        *usedPassword = key && pw.asked > 0;
    return key;
}

// Looks for the part that the headers of plain, enciphered and algorithm-specific keys share, as
// in "BEGIN ENCRYPTED PRIVATE KEY-----" and "BEGIN RSA PRIVATE KEY-----".
bool hasPemKeyBlock(const QByteArray &bytes)
{
    return bytes.contains("PRIVATE KEY-----");
}

// Result of one load attempt. The smart pointers free whatever an abandoned attempt leaves behind;
// password is the one that was in use when the key was read, whether passed in or obtained from
// the callback.
struct Loaded
{
    X509Ptr x509;
    PkeyPtr key;
    bool usedPassword = false;
    QString password;
};

// Certificates of the PEM text in order; with a key, the one that matches it.
bool loadPem(const QByteArray &bytes, bool wantKey, bool needKey, const QString &password,
             Certificate::PasswordCallback callback, Loaded &out)
{
    PkeyPtr key;
    if (wantKey && hasPemKeyBlock(bytes)) {
        key = readPemKey(bytes, password, &out.usedPassword);
        out.password = password;
        // The callback is asked once at most, and only after the given password has failed.
        if (!key && callback) {
            QString asked;
            if (callback(&asked)) {
                key = readPemKey(bytes, asked, &out.usedPassword);
                out.password = asked;
            }
        }
        // A key block that is present but unreadable fails the load even when the key was
        // optional, so the caller does not take the result for a certificate that came without a
        // key.
        if (!key) {
            qWarning() << "Certificate::loadFromMemory: private key could not be read";
            return false;
        }
    }
    if (needKey && !key)
        return false;

    BioPtr bio = memBio(bytes);
    X509Ptr chosen;
    // With a key, a text holding an authority first and the end certificate second yields the
    // second; without one, the first certificate wins. The loop ends on a failed read at the end
    // of the text, which, like a key mismatch, leaves errors to clear below.
    while (X509Ptr x{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        if (!chosen && (!key || X509_check_private_key(x.get(), key.get()) == 1))
            chosen = std::move(x);
    }
    ERR_clear_error();
    if (!chosen)
        return false;
    out.x509 = std::move(chosen);
    out.key = std::move(key);
    return true;
}

bool parsePkcs12(PKCS12 *p12, const QString &password, Loaded &out)
{
    const QByteArray utf8 = password.toUtf8();
    // An empty password may have been written either as no password or as "".
    const char *pass = utf8.constData();
    // The MAC check tells which form of the password fits before anything is parsed: for an empty
    // one null is tried first, then a zero-length string.
    if (password.isEmpty() && PKCS12_verify_mac(p12, nullptr, 0) == 1)
        pass = nullptr;
    else if (PKCS12_verify_mac(p12, pass, utf8.size()) != 1)
        return false;
    EVP_PKEY *rawKey = nullptr;
    X509 *rawX509 = nullptr;
    STACK_OF(X509) *rawCa = nullptr;
    const int ok = PKCS12_parse(p12, pass, &rawKey, &rawX509, &rawCa);
    // The raw results get owners before ok is looked at, so the early return frees them as well.
    // Additional certificates in ca are released on return and do not reach out.
    PkeyPtr key(rawKey);
    X509Ptr x509(rawX509);
    const X509StackPtr ca(rawCa);
    ERR_clear_error();
    if (ok != 1 || !x509)
        return false;
    out.x509 = std::move(x509);
    out.key = std::move(key);
    out.usedPassword = true;
    out.password = password;
    return true;
}

bool loadPkcs12(const QByteArray &bytes, const QString &password,
                Certificate::PasswordCallback callback, Loaded &out)
{
    BioPtr bio = memBio(bytes);
    const Pkcs12Ptr p12(d2i_PKCS12_bio(bio.get(), nullptr));
    ERR_clear_error();
    // Bytes that are no PKCS#12 structure fail without a warning, because loadFromMemory also
    // comes here when it is merely trying encodings.
    if (!p12)
        return false;
    // parsePkcs12 writes to out only on success, so the second attempt starts from the same state
    // as the first.
    bool ok = parsePkcs12(p12.get(), password, out);
    if (!ok && callback) {
        QString asked;
        if (callback(&asked))
            ok = parsePkcs12(p12.get(), asked, out);
    }
    if (!ok)
        qWarning() << "Certificate::loadFromMemory: PKCS#12 container could not be opened";
    return ok;
}

QString md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// With no cipher the key is written unenciphered and no password is needed. Otherwise the password
// bytes are passed directly, which keeps OpenSSL from asking for one.
bool writePemKey(BIO *bio, EVP_PKEY *key, const QString &password)
{
    if (password.isEmpty())
        return PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    QByteArray utf8 = password.toUtf8();
    return PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), utf8.data(), utf8.size(),
                                         nullptr, nullptr) == 1;
}

} // namespace

Certificate::Certificate()
    : d(new CertificatePrivate)
{
}

Certificate::Certificate(const QByteArray &encoded)
    : d(new CertificatePrivate)
{
    d->x509 = readX509(encoded).release();
}

Certificate::Certificate(const QString &subjectName, const QString &issuerName,
                         const QDateTime &validTo, const QString &certHash,
                         const QString &serialNumber)
    : d(new CertificatePrivate)
{
    d->subjectName = subjectName;
    d->issuerName = issuerName;
    d->validTo = validTo;
    d->certHash = certHash;
    d->serialNumber = serialNumber;
    // Any single filled-in value makes this a descriptive certificate; with all of them empty or
    // invalid, isNull stays true.
    d->descriptive = !subjectName.isEmpty() || !issuerName.isEmpty() || !certHash.isEmpty()
                     || !serialNumber.isEmpty() || validTo.isValid();
}

Certificate::Certificate(const Certificate &other) = default;
Certificate &Certificate::operator=(const Certificate &other) = default;
Certificate::~Certificate() = default;

bool Certificate::operator==(const Certificate &other) const
{
    if (d == other.d)
        return true;
    // Once either side has an X.509 object, both need one. A description therefore never equals a
    // parsed certificate, even if all their texts agree.
    if (d->x509 || other.d->x509)
        return d->x509 && other.d->x509 && X509_cmp(d->x509, other.d->x509) == 0;
    return d->descriptive == other.d->descriptive && d->certHash == other.d->certHash
           && d->serialNumber == other.d->serialNumber && d->issuerName == other.d->issuerName
           && d->subjectName == other.d->subjectName;
}

Certificate Certificate::loadFromMemory(const QByteArray &bytes, int format,
                                        const QString &password, PasswordCallback callback)
{
    Certificate cert;
    if (bytes.isEmpty())
        return cert;
    // Zero means that the caller named no content: a key is then taken along if found but its
    // absence is no failure.
    const int content = format & (ContentCertificate | ContentPrivateKey);
    const bool needKey = content & ContentPrivateKey;
    const bool wantKey = needKey || content == 0;
    int encoding = format & (FormatAny | FormatDer | FormatPem | FormatPkcs12);
    if (encoding == 0 || (encoding & FormatAny)) {
        if (looksLikePem(bytes))
            encoding = FormatPem;
        else
            encoding = FormatDer | FormatPkcs12;
    }

    Loaded loaded;
    bool ok = false;
    if (encoding & FormatPem)
        ok = loadPem(bytes, wantKey, needKey, password, callback, loaded);
    // A DER certificate cannot hold a key, so this attempt is pointless when one is required.
    if (!ok && (encoding & FormatDer) && !needKey) {
        BioPtr bio = memBio(bytes);
        loaded.x509.reset(d2i_X509_bio(bio.get(), nullptr));
        ERR_clear_error();
        ok = loaded.x509 != nullptr;
    }
    if (!ok && (encoding & FormatPkcs12))
        ok = loadPkcs12(bytes, password, callback, loaded);
    if (!ok)
        return cert;
    // The PKCS#12 reader delivers the key unasked. Dropping it here also keeps the password hash
    // from being set below.
    if (!wantKey)
        loaded.key.reset();
    if (loaded.key && X509_check_private_key(loaded.x509.get(), loaded.key.get()) != 1) {
        qWarning() << "Certificate::loadFromMemory: private key does not belong to the certificate";
        ERR_clear_error();
        return cert;
    }
    // Must be read before release() empties loaded.key.
    const bool withKey = loaded.key != nullptr;
    // The X.509 object has to be in place before passwordHash runs below, which takes its salt
    // from the serial number and issuer name.
    cert.d->x509 = loaded.x509.release();
    cert.d->key = loaded.key.release();
    // The password that opened the key becomes the certificate's password, so that
    // checkPassword answers for it as it does for certificates from the store.
    if (withKey && loaded.usedPassword && !loaded.password.isEmpty())
        cert.d->passwordHashHex = cert.passwordHash(loaded.password);
    return cert;
}

// A file that cannot be opened gives the same null certificate as unusable content.
Certificate Certificate::loadFromFile(const QString &path, int format, const QString &password,
                                      PasswordCallback callback)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "Certificate::loadFromFile: cannot open" << path << file.errorString();
        return Certificate();
    }
    return loadFromMemory(file.readAll(), format, password, callback);
}

bool Certificate::saveToMemory(QByteArray &bytes, int format, const QString &password) const
{
    if (!d->x509)
        return false;
    const int content = format & (ContentCertificate | ContentPrivateKey);
    const bool needKey = content & ContentPrivateKey;
    // When no content is named the key is written if there is one; asking for it explicitly makes
    // a missing key an error.
    const bool withKey = needKey || (content == 0 && d->key);
    if (needKey && !d->key)
        return false;
    const int encoding = format & (FormatAny | FormatDer | FormatPem | FormatPkcs12);

    if (encoding == FormatDer) {
        if (withKey)
            return false;       // DER carries one object only
        bytes = certEncoded();
        return !bytes.isEmpty();
    }
    // The encoding is compared as a whole, so PKCS#12 and combinations such as DER with PEM are
    // refused. With no encoding named, PEM is written.
    if (encoding != FormatPem && encoding != FormatAny && encoding != 0)
        return false;

    BioPtr bio = newMemBio();
    if (PEM_write_bio_X509(bio.get(), d->x509) != 1)
        return false;
    if (withKey && !writePemKey(bio.get(), d->key, password)) {
        qWarning() << "Certificate::saveToMemory: private key could not be written" << lastError();
        return false;
    }
    // Assigned last, so a failed PEM export leaves the caller's array as it was.
    bytes = bioBytes(bio.get());
    return !bytes.isEmpty();
}

namespace {

// A random positive 128-bit serial number.
bool setRandomSerial(X509 *x509)
{
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof(serial)) != 1)
        return false;
    // A set top bit would read as a negative DER integer: 0xff becomes 0x7f here, which leaves 127
    // random bits.
    serial[0] &= 0x7f;      // a positive number
    const BnPtr bn(BN_bin2bn(serial, sizeof(serial), nullptr));
    return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x509));
}

// Both ends lie at midnight UTC. A start on 29 February plus one year ends on 28 February, as
// addYears falls back to the nearest valid day.
void setValidity(X509 *x509, const QDate &validFrom, int validityYears)
{
    const QDateTime from(validFrom, QTime(0, 0), Qt::UTC);
    const QDateTime to = from.addYears(validityYears);
    ASN1_TIME_set(X509_getm_notBefore(x509), time_t(from.toSecsSinceEpoch()));
    ASN1_TIME_set(X509_getm_notAfter(x509), time_t(to.toSecsSinceEpoch()));
}

// The subject, which is the issuer as well; false at a field name OpenSSL does not know.
bool setSubject(X509 *x509, const QList<QPair<QString, QString>> &subject)
{
    // This pointer refers to the name inside x509, so the entries added below change the
    // certificate directly.
    X509_NAME *name = X509_get_subject_name(x509);
    for (const auto &pair : subject) {
        const QByteArray field = pair.first.toUtf8();
        const QByteArray value = pair.second.toUtf8();
        if (X509_NAME_add_entry_by_txt(name, field.constData(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char *>(value.constData()),
                                       value.size(), -1, 0) != 1) {
            qWarning() << "Certificate::createSelfSignedCertificate: unknown name field" << pair.first;
            ERR_clear_error();
            return false;
        }
    }
    // Copies the name as it stands, so it has to follow the loop.
    X509_set_issuer_name(x509, name);
    return true;
}

bool addEndEntityExtensions(X509 *x509)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is its own issuer in this context. The "hash" identifier is computed from
    // its public key, so the key must be set before this function is called.
    X509V3_set_ctx(&ctx, x509, x509, nullptr, nullptr, 0);
    const char *extensions[][2] = {
        {"basicConstraints", "critical,CA:FALSE"},
        {"keyUsage", "critical,digitalSignature,nonRepudiation,keyEncipherment"},
        {"subjectKeyIdentifier", "hash"},
    };
    for (const auto &ext : extensions) {
        const std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> e(
            X509V3_EXT_conf(nullptr, &ctx, ext[0], ext[1]), &X509_EXTENSION_free);
        if (!e)
            return false;
        // Adds a copy, so e can free its extension at the end of each turn.
        X509_add_ext(x509, e.get(), -1);
    }
    return true;
}

} // namespace

Certificate Certificate::createSelfSignedCertificate(const QList<QPair<QString, QString>> &subject,
                                                     int keyBits, const QDate &validFrom,
                                                     int validityYears)
{
    Certificate cert;
    if (subject.isEmpty() || !validFrom.isValid() || validityYears < 1)
        return cert;
    // Smaller requests are raised: 1024 becomes 2048, while 3072 stays.
    PkeyPtr key(EVP_RSA_gen(unsigned(qMax(keyBits, 2048))));
    X509Ptr x509(X509_new());
    if (!key || !x509)
        return cert;

    // The version number counts from zero, so 2 means version 3, which extensions require.
    X509_set_version(x509.get(), 2);
    if (!setRandomSerial(x509.get()))
        return cert;
    setValidity(x509.get(), validFrom, validityYears);
    if (!setSubject(x509.get(), subject))
        return cert;
    X509_set_pubkey(x509.get(), key.get());
    if (!addEndEntityExtensions(x509.get()))
        return cert;
    // The signature covers all the fields set above, so nothing in the certificate may change
    // after this.
    if (X509_sign(x509.get(), key.get(), EVP_sha256()) <= 0) {
        qWarning() << "Certificate::createSelfSignedCertificate: signing failed" << lastError();
        return cert;
    }
    cert.d->x509 = x509.release();
    cert.d->key = key.release();
    return cert;
}

bool Certificate::isNull() const
{
    return !d->x509 && !d->descriptive;
}

bool Certificate::hasPrivateKey() const
{
    return d->key != nullptr;
}

QByteArray Certificate::certEncoded() const
{
    return x509Der(d->x509);
}

// Unlike certHash, this has no stored text to fall back on: a purely descriptive certificate has
// an empty id.
QString Certificate::id() const
{
    if (!d->x509)
        return QString();
    return hexLower(digest(EVP_sha1(), certEncoded()));
}

QString Certificate::certHash() const
{
    if (!d->x509)
        return d->certHash;
    return hexLower(digest(EVP_sha256(), certEncoded()));
}

QString Certificate::subjectName() const
{
    return d->x509 ? nameText(X509_get_subject_name(d->x509)) : d->subjectName;
}

QString Certificate::issuerName() const
{
    return d->x509 ? nameText(X509_get_issuer_name(d->x509)) : d->issuerName;
}

QString Certificate::issuer() const
{
    return d->x509 ? nameId(X509_get_issuer_name(d->x509)) : QString();
}

QString Certificate::subjectId() const
{
    return d->x509 ? nameId(X509_get_subject_name(d->x509)) : QString();
}

QString Certificate::serialNumber() const
{
    if (!d->x509)
        return d->serialNumber;
    const BnPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(d->x509), nullptr));
    if (!bn)
        return QString();
    // Gives upper-case digits in whole bytes, so 10 becomes "0A". The text feeds the salt in
    // passwordHash, so a different format would invalidate stored hashes.
    const OpensslStringPtr hex(BN_bn2hex(bn.get()));
    return hex ? QString::fromLatin1(hex.get()) : QString();
}

QDateTime Certificate::validFrom() const
{
    return d->x509 ? toDateTime(X509_get0_notBefore(d->x509)) : QDateTime();
}

QDateTime Certificate::validTo() const
{
    return d->x509 ? toDateTime(X509_get0_notAfter(d->x509)) : d->validTo;
}

int Certificate::checkPassword(const QString &password, bool bHashGiven) const
{
    // Tested before comparing, so that an empty candidate cannot match a hash that was never set.
    if (d->passwordHashHex.isEmpty())
        return PasswordNotSet;
    // With bHashGiven the caller passes the finished hash, which must have the exact form that
    // passwordHash produces.
    const QString candidate = bHashGiven ? password : passwordHash(password);
    return constantTimeEquals(candidate.toUtf8(), d->passwordHashHex.toUtf8()) ? PasswordAccepted
                                                                                : PasswordWrong;
}

QString Certificate::passwordHash(const QString &password) const
{
    static const QRegularExpression blanks(QStringLiteral("\\s*"));
    QString salt = serialNumber() + issuerName();
    // Blanks go before the cut, so the 60 characters are all non-blank. Serial "0A1B" with issuer
    // "CN=Test CA" gives "0a1bcn=testca".
    salt.remove(blanks);
    salt = salt.toLower().left(60);
    const QString h1 = md5Hex(password.toUtf8());
    // The second round takes the hex text of the first, not its raw bytes. Changing any step here
    // makes existing hashes unmatchable.
    return md5Hex(h1.toUtf8() + salt.toUtf8());
}

int Certificate::validity(const QByteArray &crl, const QByteArray &caCert, const QDateTime &time,
                          QString *errorText) const
{
    return CertValidator::validate(*this, crl, caCert, time, errorText);
}

bool Certificate::isIssuedByCA(const Certificate &ca) const
{
    if (!d->x509 || !ca.d->x509)
        return false;
    // The names and the signature decide; whether ca may act as an authority is the
    // validator's question, so a self-signed end certificate counts as its own issuer.
    const bool issued = X509_NAME_cmp(X509_get_issuer_name(d->x509),
                                      X509_get_subject_name(ca.d->x509)) == 0
                        && X509_verify(d->x509, X509_get0_pubkey(ca.d->x509)) == 1;
    // A signature that does not verify leaves errors in the queue, although it is an ordinary
    // answer here.
    ERR_clear_error();
    return issued;
}

QString Certificate::passwordHashHex() const { return d->passwordHashHex; }
// Stored as given and compared as text by checkPassword; an empty string brings back
// PasswordNotSet.
void Certificate::setPasswordHashHex(const QString &hash) { d->passwordHashHex = hash; }
int Certificate::type() const { return d->type; }
void Certificate::setType(int type) { d->type = type; }
int Certificate::passwordFlag() const { return d->passwordFlag; }
void Certificate::setPasswordFlag(int flag) { d->passwordFlag = flag; }
QVariantMap Certificate::passwordCheckData() const { return d->passwordCheckData; }
void Certificate::setPasswordCheckData(const QVariantMap &data) { d->passwordCheckData = data; }
QVariantMap Certificate::passwordChangeData() const { return d->passwordChangeData; }
void Certificate::setPasswordChangeData(const QVariantMap &data) { d->passwordChangeData = data; }
QString Certificate::oldId() const { return d->oldId; }
void Certificate::setOldId(const QString &id) { d->oldId = id; }

// The handle is lent, not handed over: d keeps it, so the caller must not free it. It is null for
// a descriptive certificate.
void *Certificate::x509Handle() const
{
    return d->x509;
}

// Lent in the same way as x509Handle, and null when hasPrivateKey is false.
void *Certificate::privateKeyHandle() const
{
    return d->key;
}
