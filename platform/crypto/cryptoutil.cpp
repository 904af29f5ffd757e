/*
 * Wraps the OpenSSL calls that the crypto classes share: memory BIOs, conversion of times and
 * names to Qt types, digests, and reading certificates and revocation lists from DER or PEM.
 * Failures come back as null pointers or empty values. The two readers clear OpenSSL's error
 * queue, while lastError() empties it into text.
 */
#include "cryptoutil_p.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <ctime>

namespace QuvCrypto {

BioPtr memBio(const QByteArray &bytes)
{
    return BioPtr(BIO_new_mem_buf(bytes.constData(), bytes.size()));
}

BioPtr newMemBio()
{
    return BioPtr(BIO_new(BIO_s_mem()));
}

QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    if (len <= 0 || !data)
        return QByteArray();
    // The memory belongs to the BIO, so the bytes are copied before the BIO goes away.
    return QByteArray(data, int(len));
}

bool looksLikePem(const QByteArray &bytes)
{
    // PEM may have text before its first marker, so the marker is sought within the first 4096
    // bytes and not just at position 0.
    return bytes.left(4096).contains("-----BEGIN ");
}

QDateTime toDateTime(const ASN1_TIME *time)
{
    // ASN1_TIME_to_tm takes null as the current time; without this test a revocation list lacking
    // a next update would appear to have one.
    if (!time)
        return QDateTime();
    struct tm tm = {};
    if (ASN1_TIME_to_tm(time, &tm) != 1)
        return QDateTime();
    // The tm structure counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 is
    // January 2024.
    return QDateTime(QDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
                     QTime(tm.tm_hour, tm.tm_min, tm.tm_sec), Qt::UTC);
}

QString nameText(const X509_NAME *name)
{
    if (!name)
        return QString();
    BioPtr bio = newMemBio();
    // One line, "=" with blanks around it, non-ASCII text kept as UTF-8 rather than escaped.
    const unsigned long flags = (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;
    X509_NAME_print_ex(bio.get(), name, 0, flags);
    return QString::fromUtf8(bioBytes(bio.get()));
}

QString nameId(const X509_NAME *name)
{
    if (!name)
        return QString();
    // Given a null pointer, i2d_X509_NAME allocates the buffer itself, and it must be released
    // with OPENSSL_free.
    unsigned char *der = nullptr;
    const int len = i2d_X509_NAME(name, &der);
    if (len <= 0)
        return QString();
    const QByteArray bytes(reinterpret_cast<const char *>(der), len);
    OPENSSL_free(der);
    return hexLower(digest(EVP_sha1(), bytes));
}

QByteArray digest(const EVP_MD *md, const QByteArray &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), out, &len, md, nullptr) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(out), int(len));
}

QString hexLower(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

X509Ptr readX509(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return X509Ptr();
    BioPtr bio = memBio(bytes);
    X509Ptr x509(looksLikePem(bytes) ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                     : d2i_X509_bio(bio.get(), nullptr));
    // Bytes that are no certificate are an ordinary outcome here, so their parse errors must not
    // linger for a later lastError().
    ERR_clear_error();
    return x509;
}

CrlPtr readCrl(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return CrlPtr();
    BioPtr bio = memBio(bytes);
    CrlPtr crl(looksLikePem(bytes) ? PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr)
                                   : d2i_X509_CRL_bio(bio.get(), nullptr));
    ERR_clear_error();
    return crl;
}

QByteArray x509Der(X509 *x509)
{
    if (!x509)
        return QByteArray();
    unsigned char *der = nullptr;
    const int len = i2d_X509(x509, &der);
    if (len <= 0)
        return QByteArray();
    QByteArray bytes(reinterpret_cast<const char *>(der), len);
    OPENSSL_free(der);
    return bytes;
}

bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    // Differing lengths return early, so the length is not concealed, only the position of the
    // first differing byte.
    if (a.size() != b.size())
        return false;
    if (a.isEmpty())
        return true;
    return CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

QString lastError()
{
    QString text;
    unsigned long code = 0;
    // ERR_get_error removes the entry it returns, oldest first, so the loop ends with an empty
    // queue. Some callers drop the text and want just that effect.
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof(buf));
        if (!text.isEmpty())
            text += QLatin1String("; ");
        text += QString::fromLatin1(buf);
    }
    return text;
}

} // namespace QuvCrypto
