/*
 * Stores the findings about one signature as a plain record behind an implicitly shared pointer.
 * The getters read the shared data; a setter detaches it from other copies, marks the record as
 * filled and stores the value. Nothing is checked or derived here, so the fields agree with one
 * another only as far as the caller sets them so.
 */
#include "csignature.h"

#include <QSharedData>

class CSignatureData : public QSharedData
{
public:
    // Set by the setters and not reset by them: storing a default value, such as type 0, still
    // makes the record non-empty.
    bool filled = false;
    int type = 0;
    QByteArray cert;
    QString certHash;
    QString certSubjectName;
    QString certIssuerName;
    QDateTime certValidFrom;
    QDateTime certValidTo;
    QString name;
    QDateTime dateVerified;
    QDateTime signDate;
    QString signHash;
    QString messageDigest;
    bool validSig = false;
    int validCert = 0;
    int signatureType = 0;
};

// The special members are defined here because QSharedDataPointer needs the complete
// CSignatureData to copy or delete it.
CSignature::CSignature() : d(new CSignatureData) {}
CSignature::CSignature(const CSignature &other) = default;
CSignature &CSignature::operator=(const CSignature &other) = default;
CSignature::~CSignature() = default;

bool CSignature::isEmpty() const { return !d->filled; }

// Defines a getter and setter pair for types passed by const reference. The int and bool fields
// are written out below because their setters take the value itself.
#define QUV_CSIGNATURE_FIELD(Type, getter, setter, member) \
    Type CSignature::getter() const { return d->member; } \
    void CSignature::setter(const Type &value) { d->filled = true; d->member = value; }

QUV_CSIGNATURE_FIELD(QByteArray, cert, setCert, cert)
QUV_CSIGNATURE_FIELD(QString, certHash, setCertHash, certHash)
QUV_CSIGNATURE_FIELD(QString, certSubjectName, setCertSubjectName, certSubjectName)
QUV_CSIGNATURE_FIELD(QString, certIssuerName, setCertIssuerName, certIssuerName)
QUV_CSIGNATURE_FIELD(QDateTime, certValidFrom, setCertValidFrom, certValidFrom)
QUV_CSIGNATURE_FIELD(QDateTime, certValidTo, setCertValidTo, certValidTo)
QUV_CSIGNATURE_FIELD(QString, name, setName, name)
QUV_CSIGNATURE_FIELD(QDateTime, dateVerified, setDateVerified, dateVerified)
QUV_CSIGNATURE_FIELD(QDateTime, signDate, setSignDate, signDate)
QUV_CSIGNATURE_FIELD(QString, signHash, setSignHash, signHash)
QUV_CSIGNATURE_FIELD(QString, messageDigest, setMessageDigest, messageDigest)

#undef QUV_CSIGNATURE_FIELD

int CSignature::type() const { return d->type; }
void CSignature::setType(int type) { d->filled = true; d->type = type; }
bool CSignature::validSig() const { return d->validSig; }
void CSignature::setValidSig(bool valid) { d->filled = true; d->validSig = valid; }
int CSignature::validCert() const { return d->validCert; }
void CSignature::setValidCert(int state) { d->filled = true; d->validCert = state; }
int CSignature::signatureType() const { return d->signatureType; }
void CSignature::setSignatureType(int type) { d->filled = true; d->signatureType = type; }
