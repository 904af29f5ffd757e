#ifndef QUVPACKAGEDENVELOPE_H
#define QUVPACKAGEDENVELOPE_H

#include <QByteArray>
#include <QExplicitlySharedDataPointer>
#include <QString>

class Certificate;
class QUVPackagedEnvelopeData;

// One packaged document of an envelope, plain or ciphered for one certificate. Copies share one
// immutable record until detach() or copy().
class QUVPackagedEnvelope
{
public:
    QUVPackagedEnvelope();
    QUVPackagedEnvelope(const QString &id, const QString &docType, const QByteArray &envelope);
    // A ciphered document: envelope is the Base64 text of the ciphered bytes, cipherKey the
    // Base64 text of the key blob.
    QUVPackagedEnvelope(const QString &id, const QString &docType, const QString &cipherKey,
                        const QString &cipherCertIssuer, const QString &cipherCertSerial,
                        const QByteArray &envelope);
    QUVPackagedEnvelope(const QUVPackagedEnvelope &other);
    QUVPackagedEnvelope &operator=(const QUVPackagedEnvelope &other);
    ~QUVPackagedEnvelope();

    QUVPackagedEnvelope copy() const;
    void detach();
    // Whether this value and other hold the same record.
    bool sharesRecordWith(const QUVPackagedEnvelope &other) const;

    QString id() const;
    QString docType() const;
    bool ciphered() const;
    QString cipherKey() const;
    QString cipherCertIssuer() const;
    QString cipherCertSerial() const;
    QByteArray envelope() const;

    // The plain bytes: unchanged for a plain document; deciphered with the certificate it was
    // ciphered for; otherwise empty.
    QByteArray decrypt(const Certificate &cert) const;

private:
    QExplicitlySharedDataPointer<QUVPackagedEnvelopeData> d;
};

#endif
