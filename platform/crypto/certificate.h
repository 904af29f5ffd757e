#ifndef QUV_CERTIFICATE_H
#define QUV_CERTIFICATE_H

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QSharedDataPointer>
#include <QString>
#include <QVariantMap>

class CertificatePrivate;

// An X.509 certificate, optionally with its private key, plus the password data that the
// certificate store attaches to it. Implicitly shared: copies share, setters detach.
//
// Format codes of loadFromMemory, loadFromFile and saveToMemory are bit sets:
//   encoding  1 any (detect DER, PEM or PKCS#12), 2 DER, 4 PEM, 8 PKCS#12 (load only)
//   content   32 the certificate only, 64 the certificate with its private key (required);
//             neither bit: the certificate and, when there is one, its private key.
// So 34 is a DER certificate, 36 a PEM certificate, 97 a certificate with key in any form,
// 100 a PEM certificate with key (the key enciphered with the password when one is given)
// and 4 PEM with whatever the object holds.
class Certificate
{
public:
    enum FormatBits {
        FormatAny = 1,
        FormatDer = 2,
        FormatPem = 4,
        FormatPkcs12 = 8,
        ContentCertificate = 32,
        ContentPrivateKey = 64
    };

    // Results of validity().
    enum Validity {
        ValidityUnknown = 0,    // no certificate, or the authority certificate is unreadable
        Valid = 1,
        Revoked = 2,
        OutsideValidity = 3,    // the time lies outside the certificate's or the authority's validity
        NotIssuedByCa = 4,
        CrlNotTrusted = 5,      // unreadable, not signed by the authority, or not yet in force
        CrlExpired = 6,         // past its next update
        CrlMissing = 7
    };

    // Results of checkPassword().
    enum PasswordCheck { PasswordAccepted = 0, PasswordWrong = 1, PasswordNotSet = 2 };

    // Asked for the password when the given one does not open a key or PKCS#12 container;
    // fills the password and returns true, or returns false to give up.
    typedef bool (*PasswordCallback)(QString *password);

    Certificate();
    // A certificate from DER or PEM bytes (no private key); null when they are no certificate.
    explicit Certificate(const QByteArray &encoded);
    // A certificate known only by its descriptive fields (a store row without certificate bytes).
    Certificate(const QString &subjectName, const QString &issuerName, const QDateTime &validTo,
                const QString &certHash, const QString &serialNumber);
    Certificate(const Certificate &other);
    Certificate &operator=(const Certificate &other);
    ~Certificate();

    // Equal when both hold the same encoded certificate (or are both null).
    bool operator==(const Certificate &other) const;
    bool operator!=(const Certificate &other) const { return !(*this == other); }

    static Certificate loadFromMemory(const QByteArray &bytes, int format,
                                      const QString &password = QString(),
                                      PasswordCallback callback = nullptr);
    static Certificate loadFromFile(const QString &path, int format,
                                    const QString &password = QString(),
                                    PasswordCallback callback = nullptr);
    bool saveToMemory(QByteArray &bytes, int format, const QString &password = QString()) const;

    // A new RSA key and a self-signed certificate for it, valid from the start of validFrom
    // (UTC) for validityYears years; null on failure.
    static Certificate createSelfSignedCertificate(const QList<QPair<QString, QString>> &subject,
                                                   int keyBits, const QDate &validFrom,
                                                   int validityYears);

    bool isNull() const;
    bool hasPrivateKey() const;

    QByteArray certEncoded() const;     // DER
    QString id() const;                 // lower-case hex SHA-1 of the DER form
    QString certHash() const;           // lower-case hex SHA-256 of the DER form
    QString subjectName() const;        // "CN = Name, O = Org"
    QString issuerName() const;
    // Identifier of the issuing authority: lower-case hex SHA-1 of the DER form of the issuer
    // name. It is the "id" of the authority's row in quv_crlcalist.
    QString issuer() const;
    // The same identifier computed from this certificate's own subject: for a CA certificate,
    // the id its row carries.
    QString subjectId() const;
    QString serialNumber() const;       // upper-case hex, no separators
    QDateTime validFrom() const;        // UTC
    QDateTime validTo() const;          // UTC

    // 0 when the password matches the stored password hash, 1 when it does not, 2 when the
    // certificate has no password hash. With bHashGiven the text is already the hash.
    int checkPassword(const QString &password, bool bHashGiven = false) const;
    // The stored form of a password for this certificate: MD5 hex of (MD5 hex of the password)
    // followed by the salt, the serial number and issuer name without white space, lower case,
    // cut to 60 characters.
    QString passwordHash(const QString &password) const;

    // Validity at the given time for the authority certificate and its revocation list
    // (DER or PEM each); one of Validity. errorText, when given, receives the reason.
    int validity(const QByteArray &crl, const QByteArray &caCert, const QDateTime &time,
                 QString *errorText = nullptr) const;
    // True when ca's key signed this certificate and ca's subject is this certificate's issuer.
    bool isIssuedByCA(const Certificate &ca) const;

    // Password data that the certificate store hands on.
    QString passwordHashHex() const;
    void setPasswordHashHex(const QString &hash);
    int type() const;
    void setType(int type);
    int passwordFlag() const;
    void setPasswordFlag(int flag);
    QVariantMap passwordCheckData() const;
    void setPasswordCheckData(const QVariantMap &data);
    QVariantMap passwordChangeData() const;
    void setPasswordChangeData(const QVariantMap &data);
    QString oldId() const;
    void setOldId(const QString &id);

private:
    friend class QUVSigner;
    friend class QUVCrypt;
    friend class CertValidator;
    void *x509Handle() const;          // X509*, owned by the certificate
    void *privateKeyHandle() const;    // EVP_PKEY*, owned by the certificate, may be null

    QSharedDataPointer<CertificatePrivate> d;
};

Q_DECLARE_METATYPE(Certificate)

#endif
