#ifndef QUV_QUVSIGNER_H
#define QUV_QUVSIGNER_H

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QScopedPointer>
#include <QString>
#include <QStringList>

class Certificate;
class QUVSignerPrivate;

// Signature containers over bytes and over XML documents.
//
// Buffer container (encoding 0): a CMS SignedData that carries the content, DER encoded and
// ASCII armoured as PEM ("-----BEGIN CMS-----"), so that it survives text columns and XML text.
// Every signer adds one SignerInfo with the signed attributes content type, message digest
// and signing time.
//
// Signed XML (kind 1, enveloped): the document with one element
//   <QuvSignature xmlns="urn:quvzarn:signature">Base64 of a detached CMS SignedData</QuvSignature>
// inserted as the last child of the root element, right before the root's end tag. The CMS
// covers the document bytes without that element, exactly as they were, so no canonical form
// is needed; readers of the root skip the element like any element they do not know.
//
// A container that does not verify leaves the signer empty (no signers, no content), so a
// signature is never added to a container whose existing signatures are broken.
class QUVSigner : public QObject
{
    Q_OBJECT
public:
    // Results of signData and xmlSignData besides 0 (success).
    enum Status {
        Ok = 0,
        NoContent = 11,
        NoCertificate = 12,
        NoPrivateKey = 13,
        UnknownDigest = 14,
        UnsupportedEncoding = 15,   // an encoding other than 0, or a signature kind other than 1
        ContainerNotVerified = 16,  // the signed XML to add to does not verify
        NotXml = 17,                // not well-formed, or the root element has no end tag
        SigningFailed = 18,
        BadCertificate = 19         // an extra certificate of xmlSignData is unreadable
    };

    explicit QUVSigner(QObject *parent = nullptr);
    // A signer over the content to sign (bytes, or an XML document for xmlSignData).
    QUVSigner(const QByteArray &data, QObject *parent = nullptr);
    ~QUVSigner() override;

    static bool isSignedBuffer(const QByteArray &bytes);
    static bool isSignedXml(const QByteArray &bytes);

    // True when the container carries at least one signature and every signature matches the
    // content; the getters then describe the container.
    bool verify(const QByteArray &signedData, int encoding = 0);
    // The same for a signed XML document; getData then gives the document without signature.
    bool xmlVerify(const QByteArray &xml);
    // Integrity alone says nothing about who signed: a caller that trusts a signer names the
    // certificates it expects (DER or PEM each). True only when the container verifies and
    // every signature was made by one of them; otherwise false and the signer stays empty.
    // *matched, when given, receives the index in expected of signer 0's certificate (-1 when
    // the container was refused).
    bool verify(const QByteArray &signedData, const QList<QByteArray> &expected, int *matched = nullptr);
    bool xmlVerify(const QByteArray &xml, const QList<QByteArray> &expected, int *matched = nullptr);
    // Index in expected of the certificate that made signature `index` of the verified
    // container, or -1 when it is none of them.
    int signerIndexIn(const QList<QByteArray> &expected, int index = 0) const;

    // Adds a signature to the verified container, or starts a new container over the content.
    // A null time signs with the current time. digestName names the digest (empty: SHA-256).
    int signData(const Certificate &cert, const QDateTime &time, const QString &digestName = QString(),
                 int encoding = 0);
    // Signs the XML content (kind 1). With replace false a signed document keeps its signatures
    // and gets one more; with replace true they are dropped. extraCertificates are PEM or
    // Base64 DER certificates carried along, such as the signer's chain.
    int xmlSignData(const Certificate &cert, int kind, const QDateTime &time, bool replace,
                    const QStringList &extraCertificates);

    QByteArray getData() const;
    QByteArray getSignedData() const;
    int getSignatureCount() const;
    QByteArray getCertificate(int index) const;     // DER
    QDateTime getSigningTime(int index) const;      // UTC
    QString getSignatureHash(int index) const;      // hex SHA-256 of the signature value
    QString getMessageDigest(int index) const;      // hex content digest the signer signed
    int getSignatureValidity(int index) const;      // 1 valid, 0 not valid or no such signer

private:
    bool acceptSigners(const QList<QByteArray> &expected, int *matched);

    QScopedPointer<QUVSignerPrivate> d;
};

#endif
