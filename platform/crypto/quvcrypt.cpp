/*
 * Enciphers data with a fresh random session key and wraps that key with the RSA key of a
 * certificate; decrypting unwraps it with the certificate's private key and then deciphers the
 * data. The caller must keep the key blob together with the ciphered bytes, since both are needed
 * to get the data back. Both directions share oaepContext, so the padding settings cannot drift
 * apart.
 */
#include "quvcrypt.h"
#include "certificate.h"
#include "cryptoutil_p.h"
#include "quvsymetriccrypt.h"

#include <QDebug>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

using namespace QuvCrypto;

namespace {

// 32 bytes are 256 bits, the key length of AES-256.
const int sessionKeySize = 32;

PkeyCtxPtr oaepContext(EVP_PKEY *key, bool encrypt)
{
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx)
        return nullptr;
    const int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
    // Both digests are set explicitly because OpenSSL's default for OAEP is SHA-1; blobs wrapped
    // with other settings would not open.
    if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1
        || EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1
        || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1)
        return nullptr;
    return ctx;
}

QByteArray setError(QString *errorText, const QString &text)
{
    if (errorText)
        *errorText = text;
    qWarning() << "QUVCrypt::encrypt:" << text;
    return QByteArray();
}

} // namespace

QByteArray QUVCrypt::encrypt(const QByteArray &data, const Certificate &cert, QByteArray &keyBlob,
                             QString *errorText)
{
    X509 *x509 = static_cast<X509 *>(cert.x509Handle());
    if (!x509)
        return setError(errorText, QStringLiteral("no certificate"));
    // The key is borrowed from the certificate and must not be freed here.
    EVP_PKEY *publicKey = X509_get0_pubkey(x509);
    if (!publicKey || EVP_PKEY_get_base_id(publicKey) != EVP_PKEY_RSA)
        return setError(errorText, QStringLiteral("the certificate has no RSA key"));
    QByteArray sessionKey(sessionKeySize, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(sessionKey.data()), sessionKeySize) != 1)
        return setError(errorText, QStringLiteral("no random bytes"));
    PkeyCtxPtr ctx = oaepContext(publicKey, true);
    size_t len = 0;
    // The call without an output buffer only reports the size needed. For a 2048-bit key that is
    // 256 bytes; OAEP with SHA-256 uses 66 of them, which leaves 190 for the 32-byte session key.
    if (!ctx
        || EVP_PKEY_encrypt(ctx.get(), nullptr, &len,
                            reinterpret_cast<const unsigned char *>(sessionKey.constData()),
                            size_t(sessionKey.size())) != 1)
        return setError(errorText, lastError());
    QByteArray blob(int(len), Qt::Uninitialized);
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char *>(blob.data()), &len,
                         reinterpret_cast<const unsigned char *>(sessionKey.constData()),
                         size_t(sessionKey.size())) != 1)
        return setError(errorText, lastError());
    blob.resize(int(len));
    const QByteArray ciphered = QUVSymetricCrypt::encrypt(data, sessionKey);
    if (ciphered.isEmpty())
        return setError(errorText, QStringLiteral("cipher failed"));
    // The caller's blob is replaced only once both steps have succeeded, so a failure leaves it as
    // it was.
    keyBlob = blob;
    if (errorText)
        errorText->clear();
    return ciphered;
}

QByteArray QUVCrypt::decrypt(const QByteArray &data, const Certificate &cert,
                             const QByteArray &keyBlob, const QString &password)
{
    Q_UNUSED(password)
    EVP_PKEY *key = static_cast<EVP_PKEY *>(cert.privateKeyHandle());
    if (!key || keyBlob.isEmpty())
        return QByteArray();
    PkeyCtxPtr ctx = oaepContext(key, false);
    size_t len = 0;
    if (!ctx
        || EVP_PKEY_decrypt(ctx.get(), nullptr, &len,
                            reinterpret_cast<const unsigned char *>(keyBlob.constData()),
                            size_t(keyBlob.size())) != 1) {
        // Called for its side effect of emptying the error queue; the text is dropped.
        lastError();
        return QByteArray();
    }
    QByteArray sessionKey(int(len), Qt::Uninitialized);
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char *>(sessionKey.data()), &len,
                         reinterpret_cast<const unsigned char *>(keyBlob.constData()),
                         size_t(keyBlob.size())) != 1) {
        lastError();
        return QByteArray();
    }
    // The first call reported an upper limit, which can be the full RSA size such as 256; the
    // second sets the true length, normally 32.
    sessionKey.resize(int(len));
    // A blob can unwrap correctly and still hold something that is not a session key of this form.
    if (sessionKey.size() != sessionKeySize)
        return QByteArray();
    return QUVSymetricCrypt::decrypt(data, sessionKey);
}
