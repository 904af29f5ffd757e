#ifndef QUV_QUVCRYPT_H
#define QUV_QUVCRYPT_H

#include <QByteArray>
#include <QString>

class Certificate;

// Enciphers data for the holder of a certificate: the data under a fresh AES-256-GCM key (in
// the form of QUVSymetricCrypt), the key wrapped with the certificate's RSA key (OAEP, SHA-256)
// as the key blob. Only the private key of that certificate recovers the data.
class QUVCrypt
{
public:
    // The ciphered bytes (empty on failure); keyBlob receives the wrapped key.
    static QByteArray encrypt(const QByteArray &data, const Certificate &cert, QByteArray &keyBlob,
                              QString *errorText = nullptr);
    // The plain bytes, empty on failure. The certificate must hold its private key; it was
    // opened when the certificate was loaded, so the password is not needed and not used.
    static QByteArray decrypt(const QByteArray &data, const Certificate &cert,
                              const QByteArray &keyBlob, const QString &password = QString());
};

#endif
