/*
 * Keeps one document, and what is needed to decipher it, in a reference-counted record that copies
 * of the value share. Only the constructors write the fields, so the sharing does not show to
 * readers, and copy() or detach() gives a value a record of its own. decrypt() tests the ciphered
 * flag and the certificate before it decodes any Base64 and hands the bytes to QUVCrypt.
 */
#include "quvpackagedenvelope.h"

#include "certificate.h"
#include "quvcrypt.h"

#include <QSharedData>
#include <QtDebug>

class QUVPackagedEnvelopeData : public QSharedData
{
public:
    QString id;
    QString docType;
    // Set only by the constructor that takes a key. decrypt() goes by this flag and not by an
    // empty cipherKey.
    bool ciphered = false;
    QString cipherKey;
    QString cipherCertIssuer;
    QString cipherCertSerial;
    QByteArray envelope;
};

QUVPackagedEnvelope::QUVPackagedEnvelope() : d(new QUVPackagedEnvelopeData) {}

QUVPackagedEnvelope::QUVPackagedEnvelope(const QString &id, const QString &docType, const QByteArray &envelope)
    : d(new QUVPackagedEnvelopeData)
{
    d->id = id;
    d->docType = docType;
    d->envelope = envelope;
}

QUVPackagedEnvelope::QUVPackagedEnvelope(const QString &id, const QString &docType, const QString &cipherKey,
                                         const QString &cipherCertIssuer, const QString &cipherCertSerial,
                                         const QByteArray &envelope)
    : QUVPackagedEnvelope(id, docType, envelope)
{
    d->ciphered = true;
    d->cipherKey = cipherKey;
    d->cipherCertIssuer = cipherCertIssuer;
    d->cipherCertSerial = cipherCertSerial;
}

QUVPackagedEnvelope::QUVPackagedEnvelope(const QUVPackagedEnvelope &other) = default;
QUVPackagedEnvelope &QUVPackagedEnvelope::operator=(const QUVPackagedEnvelope &other) = default;
QUVPackagedEnvelope::~QUVPackagedEnvelope() = default;

QUVPackagedEnvelope QUVPackagedEnvelope::copy() const
{
    // This only adds a reference; the detach() after it makes the separate record, whose strings
    // and bytes Qt still shares until one of them is written.
    QUVPackagedEnvelope result(*this);
    result.detach();
    return result;
}

void QUVPackagedEnvelope::detach()
{
    // An explicitly shared pointer never clones by itself, not even on a write, so the record is
    // duplicated only here. A record with a single owner is left as it is.
    d.detach();
}

bool QUVPackagedEnvelope::sharesRecordWith(const QUVPackagedEnvelope &other) const
{
    // Compares the pointers and not the contents: two envelopes built from equal arguments give
    // false.
    return d == other.d;
}

QString QUVPackagedEnvelope::id() const { return d->id; }
QString QUVPackagedEnvelope::docType() const { return d->docType; }
bool QUVPackagedEnvelope::ciphered() const { return d->ciphered; }
QString QUVPackagedEnvelope::cipherKey() const { return d->cipherKey; }
QString QUVPackagedEnvelope::cipherCertIssuer() const { return d->cipherCertIssuer; }
QString QUVPackagedEnvelope::cipherCertSerial() const { return d->cipherCertSerial; }
QByteArray QUVPackagedEnvelope::envelope() const { return d->envelope; }

QByteArray QUVPackagedEnvelope::decrypt(const Certificate &cert) const
{
    qDebug("QUVPackagedEnvelope::decrypt(): begin");
    if (!d->ciphered) {
        qWarning("QUVPackagedEnvelope::decrypt(): it is not ciphered");
        return d->envelope;
    }
    if (cert.isNull()) {
        qWarning("QUVPackagedEnvelope::decrypt(): no cert");
        return QByteArray();
    }
    // Both have to match, because a serial number is unique only within one issuer. The texts are
    // compared exactly, so another spelling of the same issuer name is refused.
    if (d->cipherCertIssuer != cert.issuer() || d->cipherCertSerial != cert.serialNumber()) {
        qWarning("QUVPackagedEnvelope::decrypt(): wrong certificate!!");
        return QByteArray();
    }
    const QByteArray keyBlob = QByteArray::fromBase64(d->cipherKey.toUtf8());
    const QByteArray ciphered = QByteArray::fromBase64(d->envelope);
    qDebug("QUVPackagedEnvelope::decrypt(): doc count %d, key count %d", ciphered.size(), keyBlob.size());
    const QByteArray plain = QUVCrypt::decrypt(ciphered, cert, keyBlob, QString());
    if (plain.isEmpty())
        qWarning("QUVPackagedEnvelope::decrypt(): decipher failed");
    qDebug("QUVPackagedEnvelope::decrypt(): end");
    return plain;
}
