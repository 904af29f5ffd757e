#ifndef QUV_QUVSIGNATURE_H
#define QUV_QUVSIGNATURE_H

#include <QByteArray>
#include <QDateTime>
#include <QSharedDataPointer>
#include <QString>

class QUVSignatureData;

// One signer of signed data: the signer's certificate (DER), the signature hash, the signing
// time and the subject name of the certificate. Implicitly shared.
class QUVSignature
{
public:
    QUVSignature();
    QUVSignature(const QUVSignature &other);
    QUVSignature &operator=(const QUVSignature &other);
    ~QUVSignature();

    QByteArray certificate() const;
    void setCertificate(const QByteArray &certificate);
    QString signatureHash() const;
    void setSignatureHash(const QString &hash);
    QDateTime sigDate() const;
    void setSignatureDate(const QDateTime &date);
    QString signerName() const;
    void setSignerName(const QString &name);

private:
    QSharedDataPointer<QUVSignatureData> d;
};

#endif
