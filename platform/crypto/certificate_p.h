/*
 * Holds the state that copies of a certificate share: an OpenSSL certificate and key, the
 * descriptive fields that stand in when there is no encoded certificate, and the password data.
 * When a shared handle is about to change, the copy constructor duplicates the state and takes its
 * own OpenSSL references, which the destructor gives back.
 */
#ifndef QUV_CERTIFICATE_P_H
#define QUV_CERTIFICATE_P_H

#include <QSharedData>
#include <QString>
#include <QDateTime>
#include <QVariantMap>

#include <openssl/evp.h>
#include <openssl/x509.h>

class CertificatePrivate : public QSharedData
{
public:
    CertificatePrivate() = default;
    CertificatePrivate(const CertificatePrivate &other)
        : QSharedData(other), x509(other.x509), key(other.key),
          subjectName(other.subjectName), issuerName(other.issuerName), validTo(other.validTo),
          certHash(other.certHash), serialNumber(other.serialNumber), descriptive(other.descriptive),
          passwordHashHex(other.passwordHashHex), type(other.type), passwordFlag(other.passwordFlag),
          passwordCheckData(other.passwordCheckData), passwordChangeData(other.passwordChangeData),
          oldId(other.oldId)
    {
        // The pointers were copied as bare addresses above; without a reference of its own, the
        // copy's destructor would release an object the original still uses. Unlike the free
        // functions, the up_ref functions do not take null.
        if (x509)
            X509_up_ref(x509);
        if (key)
            EVP_PKEY_up_ref(key);
    }
    ~CertificatePrivate()
    {
        X509_free(x509);
        EVP_PKEY_free(key);
    }
    // A memberwise assignment would overwrite the two pointers without releasing or taking a
    // reference.
    CertificatePrivate &operator=(const CertificatePrivate &) = delete;

    X509 *x509 = nullptr;
    EVP_PKEY *key = nullptr;

    // Fields of a certificate known only by its description (no x509).
    QString subjectName;
    QString issuerName;
    QDateTime validTo;
    QString certHash;
    QString serialNumber;
    bool descriptive = false;

    QString passwordHashHex;
    int type = 0;
    int passwordFlag = 0;
    QVariantMap passwordCheckData;
    QVariantMap passwordChangeData;
    QString oldId;
};

#endif
