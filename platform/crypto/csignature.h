#ifndef QUV_CSIGNATURE_H
#define QUV_CSIGNATURE_H

#include <QByteArray>
#include <QDateTime>
#include <QMetaType>
#include <QSharedDataPointer>
#include <QString>

class CSignatureData;

// What a verification found out about one signer of a signed document: the signer's
// certificate and its description, the signature's time, hash and digest, and two verdicts:
// validSig (the signature matches the content) and validCert (1 the certificate is valid for
// its authority, -1 it is not, 0 not judged). Type 1 is a record of a signed XML document;
// signature type 1 is the enveloped signature. Implicitly shared.
class CSignature
{
public:
    CSignature();
    CSignature(const CSignature &other);
    CSignature &operator=(const CSignature &other);
    ~CSignature();

    // True for a record that was never filled.
    bool isEmpty() const;

    int type() const;
    void setType(int type);
    QByteArray cert() const;
    void setCert(const QByteArray &cert);
    QString certHash() const;
    void setCertHash(const QString &hash);
    QString certSubjectName() const;
    void setCertSubjectName(const QString &name);
    QString certIssuerName() const;
    void setCertIssuerName(const QString &name);
    QDateTime certValidFrom() const;
    void setCertValidFrom(const QDateTime &time);
    QDateTime certValidTo() const;
    void setCertValidTo(const QDateTime &time);
    QString name() const;
    void setName(const QString &name);
    QDateTime dateVerified() const;
    void setDateVerified(const QDateTime &time);
    QDateTime signDate() const;
    void setSignDate(const QDateTime &time);
    QString signHash() const;
    void setSignHash(const QString &hash);
    QString messageDigest() const;
    void setMessageDigest(const QString &digest);
    bool validSig() const;
    void setValidSig(bool valid);
    int validCert() const;
    void setValidCert(int state);
    int signatureType() const;
    void setSignatureType(int type);

private:
    QSharedDataPointer<CSignatureData> d;
};

Q_DECLARE_METATYPE(CSignature)

#endif
