#ifndef QUV_CRYPTOUTIL_P_H
#define QUV_CRYPTOUTIL_P_H

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>

// Small pieces shared by the classes of the crypto library; not part of its interface.
namespace QuvCrypto {

struct BioFree { void operator()(BIO *b) const { BIO_free_all(b); } };
struct X509Free { void operator()(X509 *x) const { X509_free(x); } };
struct CrlFree { void operator()(X509_CRL *c) const { X509_CRL_free(c); } };
struct PkeyFree { void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); } };
struct Pkcs12Free { void operator()(PKCS12 *p) const { PKCS12_free(p); } };
struct BnFree { void operator()(BIGNUM *b) const { BN_free(b); } };
struct Asn1TimeFree { void operator()(ASN1_TIME *t) const { ASN1_TIME_free(t); } };
struct X509StackFree { void operator()(STACK_OF(X509) *s) const { sk_X509_pop_free(s, X509_free); } };
struct OpensslStringFree { void operator()(char *s) const { OPENSSL_free(s); } };

using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using CrlPtr = std::unique_ptr<X509_CRL, CrlFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Free>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, Asn1TimeFree>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using OpensslStringPtr = std::unique_ptr<char, OpensslStringFree>;

// A read-only memory BIO over the bytes; the bytes must outlive the BIO.
BioPtr memBio(const QByteArray &bytes);
BioPtr newMemBio();
QByteArray bioBytes(BIO *bio);

// True when the bytes look like PEM text (a "-----BEGIN " line somewhere near the start).
bool looksLikePem(const QByteArray &bytes);

QDateTime toDateTime(const ASN1_TIME *time);
// The name as one line, "CN = Test CA, O = X", UTF-8.
QString nameText(const X509_NAME *name);
// Lower-case hex of the SHA-1 digest of the DER form of the name.
QString nameId(const X509_NAME *name);
QByteArray digest(const EVP_MD *md, const QByteArray &data);
QString hexLower(const QByteArray &bytes);

// Certificate and CRL readers that accept DER or PEM.
X509Ptr readX509(const QByteArray &bytes);
CrlPtr readCrl(const QByteArray &bytes);
QByteArray x509Der(X509 *x509);

// Compares two secrets in time that depends only on their lengths.
bool constantTimeEquals(const QByteArray &a, const QByteArray &b);

// The text of OpenSSL's error queue (emptied), for log lines.
QString lastError();

} // namespace QuvCrypto

#endif
