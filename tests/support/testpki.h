/*
 * Builds X.509 certificates, revocation lists and PKCS#12 files with OpenSSL and hands them over
 * as plain byte arrays. makeCa() gives a self-signed Identity, which issue(), crossCertify() and
 * makeCrl() take to sign with. Keys and certificates are read back from the bytes when needed, so
 * no OpenSSL object has to be kept between calls. The last functions convert between DER and its
 * armoured text form and alter a single bit.
 */
#ifndef QUV_TESTPKI_H
#define QUV_TESTPKI_H

// A small certificate authority made at test time: authorities, certificates they issue,
// revocation lists with chosen times, PKCS#12 files. Header only, so that only the tests that
// include it need OpenSSL; they link quv_crypto, which brings it.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace TestPki {

struct Identity
{
    QByteArray certPem;
    QByteArray certDer;
    QByteArray keyPem;
    // Certificate and unenciphered key, as one PEM text.
    QByteArray pem() const { return certPem + keyPem; }
};

namespace detail {

inline QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own buffer; the bytes are copied here because callers free
    // the BIO next.
    return QByteArray(data, int(len));
}

// The caller owns the returned key and frees it with EVP_PKEY_free(); readCert() likewise hands
// over a certificate for X509_free().
inline EVP_PKEY *readKey(const QByteArray &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

inline X509 *readCert(const QByteArray &der)
{
    // d2i_X509() moves the pointer it is given past the bytes it read, so it gets a local one.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    return d2i_X509(nullptr, &p, der.size());
}

inline void setTime(ASN1_TIME *t, const QDateTime &when)
{
    ASN1_TIME_set(t, time_t(when.toSecsSinceEpoch()));
}

inline void addExt(X509 *cert, X509 *issuer, const char *name, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells values such as "hash" which certificate to read, so cert needs its public
    // key before such a call. A "critical," in front of the value marks the extension critical.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf(nullptr, &ctx, name, value);
    // X509_add_ext() stores a copy, at the end (-1), so ext is still freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

inline Identity finish(X509 *cert, EVP_PKEY *key)
{
    Identity id;
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    id.certPem = bioBytes(bio);
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    id.keyPem = bioBytes(bio);
    BIO_free(bio);
    unsigned char *der = nullptr;
    // With a null pointer given, i2d_X509() allocates the buffer itself, hence the OPENSSL_free().
    const int len = i2d_X509(cert, &der);
    id.certDer = QByteArray(reinterpret_cast<const char *>(der), len);
    OPENSSL_free(der);
    return id;
}

// Makes a fresh key and a certificate for it, signed by ca, or by that same key when ca is null.
// The order matters: the subject name must be set before it is copied as the issuer of a
// self-signed certificate, the public key before the key identifier is hashed, and the signature
// comes last because it covers everything else.
inline Identity make(const Identity *ca, const QString &commonName, long serial,
                     const QDateTime &from, const QDateTime &to, bool isCa)
{
    EVP_PKEY *key = EVP_RSA_gen(2048);
    X509 *cert = X509_new();
    // Versions count from 0: 2 means X.509 v3, which extensions need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    setTime(X509_getm_notBefore(cert), from);
    setTime(X509_getm_notAfter(cert), to);
    const QByteArray cn = commonName.toUtf8();
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>("Quv Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(cn.constData()), -1, -1, 0);
    X509_set_pubkey(cert, key);
    // Without a ca these are the same objects as cert and key, which is why the extra frees below
    // happen only when ca is given.
    X509 *issuerCert = ca ? readCert(ca->certDer) : cert;
    EVP_PKEY *issuerKey = ca ? readKey(ca->keyPem) : key;
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
    addExt(cert, issuerCert, "basicConstraints", isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExt(cert, issuerCert, "keyUsage",
           isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    addExt(cert, issuerCert, "subjectKeyIdentifier", "hash");
    X509_sign(cert, issuerKey, EVP_sha256());
    Identity id = finish(cert, key);
    if (ca) {
        X509_free(issuerCert);
        EVP_PKEY_free(issuerKey);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return id;
}

} // namespace detail

// A self-signed authority valid a year before and after now.
inline Identity makeCa(const QString &commonName)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return detail::make(nullptr, commonName, 1, now.addYears(-1), now.addYears(1), true);
}

// A certificate the authority issues; valid a year before and after now unless given.
inline Identity issue(const Identity &ca, const QString &commonName, long serial,
                      QDateTime from = QDateTime(), QDateTime to = QDateTime())
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return detail::make(&ca, commonName, serial, from.isValid() ? from : now.addYears(-1),
                        to.isValid() ? to : now.addYears(1), false);
}

// The authority's own name and key again, now certified by another authority (cross-certified
// authorities issue each other).
inline Identity crossCertify(const Identity &subject, const Identity &issuer, long serial = 100)
{
    // Name and key are the subject's, so certificates it issued chain through this one as well as
    // through its self-signed one. The issuer lends its name and signature.
    X509 *source = detail::readCert(subject.certDer);
    X509 *issuerCert = detail::readCert(issuer.certDer);
    EVP_PKEY *key = detail::readKey(subject.keyPem);
    EVP_PKEY *issuerKey = detail::readKey(issuer.keyPem);
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    detail::setTime(X509_getm_notBefore(cert), now.addYears(-1));
    detail::setTime(X509_getm_notAfter(cert), now.addYears(1));
    X509_set_subject_name(cert, X509_get_subject_name(source));
    X509_set_pubkey(cert, key);
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
    detail::addExt(cert, issuerCert, "basicConstraints", "critical,CA:TRUE");
    detail::addExt(cert, issuerCert, "keyUsage", "critical,keyCertSign,cRLSign");
    X509_sign(cert, issuerKey, EVP_sha256());
    Identity id = detail::finish(cert, key);
    X509_free(cert);
    X509_free(source);
    X509_free(issuerCert);
    EVP_PKEY_free(key);
    EVP_PKEY_free(issuerKey);
    return id;
}

// A DER revocation list of the authority listing the serial numbers; signed with signerKeyPem
// when given (to make a list the authority did not sign).
inline QByteArray makeCrl(const Identity &ca, const QList<long> &revoked,
                          const QDateTime &thisUpdate, const QDateTime &nextUpdate,
                          const QByteArray &signerKeyPem = QByteArray())
{
    X509 *caCert = detail::readCert(ca.certDer);
    EVP_PKEY *key = detail::readKey(signerKeyPem.isEmpty() ? ca.keyPem : signerKeyPem);
    X509_CRL *crl = X509_CRL_new();
    // Versions count from 0 here too: 1 means version 2 of the list format.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(caCert));
    ASN1_TIME *t = ASN1_TIME_new();
    detail::setTime(t, thisUpdate);
    // The set1 call copies the time, which lets t be filled again for the next field.
    X509_CRL_set1_lastUpdate(crl, t);
    detail::setTime(t, nextUpdate);
    X509_CRL_set1_nextUpdate(crl, t);
    for (long serial : revoked) {
        X509_REVOKED *r = X509_REVOKED_new();
        ASN1_INTEGER *s = ASN1_INTEGER_new();
        ASN1_INTEGER_set(s, serial);
        X509_REVOKED_set_serialNumber(r, s);
        detail::setTime(t, thisUpdate);
        X509_REVOKED_set_revocationDate(r, t);
        // add0 hands r over to the list, so it is not freed here, unlike s, which was copied into
        // r.
        X509_CRL_add0_revoked(crl, r);
        ASN1_INTEGER_free(s);
    }
    ASN1_TIME_free(t);
    // Sorting and signing follow the last entry, since the signature covers the entries in their
    // order.
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, key, EVP_sha256());
    unsigned char *der = nullptr;
    const int len = i2d_X509_CRL(crl, &der);
    const QByteArray bytes(reinterpret_cast<const char *>(der), len);
    OPENSSL_free(der);
    X509_CRL_free(crl);
    EVP_PKEY_free(key);
    X509_free(caCert);
    return bytes;
}

// A current revocation list (issued an hour ago, next update in a day).
inline QByteArray makeCrl(const Identity &ca, const QList<long> &revoked = {})
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return makeCrl(ca, revoked, now.addSecs(-3600), now.addDays(1));
}

inline QByteArray makePkcs12(const Identity &id, const QString &password)
{
    X509 *cert = detail::readCert(id.certDer);
    EVP_PKEY *key = detail::readKey(id.keyPem);
    const QByteArray pw = password.toUtf8();
    // No further certificates go in, and the zeros leave ciphers, iteration counts and key type to
    // OpenSSL's defaults.
    PKCS12 *p12 = PKCS12_create(pw.constData(), "test", key, cert, nullptr, 0, 0, 0, 0, 0);
    unsigned char *der = nullptr;
    const int len = i2d_PKCS12(p12, &der);
    const QByteArray bytes(reinterpret_cast<const char *>(der), len);
    OPENSSL_free(der);
    PKCS12_free(p12);
    EVP_PKEY_free(key);
    X509_free(cert);
    return bytes;
}

// The DER inside an ASCII-armoured (PEM) container, and back.
inline QByteArray armourToDer(const QByteArray &armoured)
{
    // Trimming first keeps a final newline from adding an empty last line, which would be dropped
    // in place of the END line. The first and last lines are cut unread, whatever their label.
    QList<QByteArray> lines = armoured.trimmed().split('\n');
    if (lines.size() < 2)
        return QByteArray();
    lines.removeFirst();
    lines.removeLast();
    return QByteArray::fromBase64(lines.join());
}

inline QByteArray derToArmour(const QByteArray &der, const QByteArray &label = "CMS")
{
    QByteArray out = "-----BEGIN " + label + "-----\n";
    const QByteArray b64 = der.toBase64();
    // 100 bytes of DER give 136 Base64 characters: lines of 64, 64 and 8.
    for (int i = 0; i < b64.size(); i += 64)
        out += b64.mid(i, 64) + '\n';
    return out + "-----END " + label + "-----\n";
}

// The container with one bit changed in the first occurrence of inside (plus offset) in its
// DER form; empty when inside does not occur.
inline QByteArray flipInContainer(const QByteArray &armoured, const QByteArray &inside, int offset = 0)
{
    QByteArray der = armourToDer(armoured);
    const int at = der.indexOf(inside);
    // The changed byte must lie inside the DER: a match at 10 with offset 5 needs at least 16
    // bytes.
    if (at < 0 || at + offset >= der.size())
        return QByteArray();
    der[at + offset] = char(der.at(at + offset) ^ 0x01);
    // The result carries the label "CMS", whatever the input had.
    return derToArmour(der);
}

} // namespace TestPki

#endif
