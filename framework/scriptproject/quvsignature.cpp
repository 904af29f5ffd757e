/*
 * Holds the shared record behind QUVSignature, a value class whose copies point to one record
 * until a setter is called on one of them.
 */
#include "quvsignature.h"

#include <QSharedData>

class QUVSignatureData : public QSharedData
{
public:
    QByteArray certificate;
    QString signatureHash;
    QDateTime sigDate;
    QString signerName;
};

QUVSignature::QUVSignature() : d(new QUVSignatureData) {}
// The copy members and the destructor are defaulted here because QSharedDataPointer needs the
// complete QUVSignatureData, which the header only declares.
QUVSignature::QUVSignature(const QUVSignature &other) = default;
QUVSignature &QUVSignature::operator=(const QUVSignature &other) = default;
QUVSignature::~QUVSignature() = default;

QByteArray QUVSignature::certificate() const { return d->certificate; }
void QUVSignature::setCertificate(const QByteArray &certificate) { d->certificate = certificate; }
QString QUVSignature::signatureHash() const { return d->signatureHash; }
void QUVSignature::setSignatureHash(const QString &hash) { d->signatureHash = hash; }
QDateTime QUVSignature::sigDate() const { return d->sigDate; }
void QUVSignature::setSignatureDate(const QDateTime &date) { d->sigDate = date; }
QString QUVSignature::signerName() const { return d->signerName; }
void QUVSignature::setSignerName(const QString &name) { d->signerName = name; }
