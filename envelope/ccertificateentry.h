#ifndef CCERTIFICATEENTRY_H
#define CCERTIFICATEENTRY_H

#include "certificate.h"
#include "cobjectlight.h"
#include "databasetable.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariantMap>

// One row of the certificate store. The properties are the table's columns and the meta-object
// names the table, so the database layer reads and writes the row through them alone. Four
// columns hold a stored form that differs from the value kept here: the certificate bytes and
// the two password maps are enciphered, and the password column carries the enciphered hash
// together with the certificate's previous id.
class CCertificateEntry : public QObject, public CObjectLight
{
    Q_OBJECT
    Q_PROPERTY(QString id READ id WRITE setId)
    Q_PROPERTY(int type READ type WRITE setType)
    Q_PROPERTY(QString issuer READ issuer WRITE setIssuer)
    Q_PROPERTY(QString issuer_name READ issuerName WRITE setIssuerName)
    Q_PROPERTY(QString subject_name READ subjectName WRITE setSubjectName)
    Q_PROPERTY(QString serial READ serial WRITE setSerial)
    Q_PROPERTY(QDateTime valid_from READ validFrom WRITE setValidFrom)
    Q_PROPERTY(QDateTime valid_to READ validTo WRITE setValidTo)
    Q_PROPERTY(QString cert_hash READ certHash WRITE setCertHash)
    Q_PROPERTY(QString extra_data READ extraData WRITE setExtraData)
    Q_PROPERTY(QByteArray certificate READ certCiphered WRITE setCertCiphered)
    Q_PROPERTY(QString password READ passwordCiphered WRITE setPasswordCiphered)
    Q_PROPERTY(int require_change READ passwordFlag WRITE setPasswordFlag)
    Q_PROPERTY(int password_flag READ passwordFlag WRITE setPasswordFlag)
    Q_PROPERTY(QByteArray password_check READ passwordCheckCiphered WRITE setPasswordCheckCiphered)
    Q_PROPERTY(QByteArray password_change READ passwordChangeCiphered WRITE setPasswordChangeCiphered)

public:
    enum TableName { quv_certificate_store = 0 };
    Q_ENUM(TableName)

    explicit CCertificateEntry(QObject *parent = nullptr);
    ~CCertificateEntry() override;

    // The definition of the store's table, which the services using the store add to theirs.
    static DatabaseTable tableDefinition();

    // The row as the database layer sees it, taken from the meta-object.
    QString tableName() const override;
    QStringList properties() const override;
    // Only the columns: a name that is no column is refused and never becomes a dynamic property.
    bool setProperty(const char *name, const QVariant &value) override;
    QVariant property(const char *name) const override;

    QString id() const { return m_id; }
    int type() const { return m_type; }
    QString issuer() const { return m_issuer; }
    QString issuerName() const { return m_issuerName; }
    QString subjectName() const { return m_subjectName; }
    QString serial() const { return m_serial; }
    QDateTime validFrom() const { return m_validFrom; }
    QDateTime validTo() const { return m_validTo; }
    QString certHash() const { return m_certHash; }
    QByteArray certificate() const { return m_certificate; }
    QString passwordHashHex() const { return m_passwordHashHex; }
    QString extraData() const { return m_extraData; }
    int passwordFlag() const { return m_passwordFlag; }
    QString passwordChangeEmail() const { return m_passwordChangeEmail; }
    QString oldId() const { return m_oldId; }
    int flag() const { return m_flag; }
    void setFlag(int flag) { m_flag = flag; }

    QVariantMap passwordCheckData() const { return m_passwordCheckData; }
    QVariant passwordCheckData(const QString &qsKey) const { return m_passwordCheckData.value(qsKey); }
    QVariantMap passwordChangeData() const { return m_passwordChangeData; }
    QVariant passwordChangeData(const QString &qsKey) const { return m_passwordChangeData.value(qsKey); }

    QByteArray certCiphered() const;
    QString passwordCiphered() const;
    QByteArray passwordCheckCiphered() const;
    QByteArray passwordChangeCiphered() const;

    bool isPasswordValid(const QString &password) const;
    // The public form: the hash enciphered with the shared public-form key, as hex digits. It
    // is a password equivalent: whoever holds it logs in. Null without a configured key.
    QString publicPasswordHex() const;
    static QString publicPasswordHex(const QString &hash);
    static QString fromPublicPasswordHex(const QString &hex);

    // The secret file holding the public-form key (48 hex digits, 24 bytes): set here, else
    // QUV_PUBLIC_FORM_KEY_FILE, else "/etc/quvzarn/publicform.key"; an empty path restores that.
    // Without a usable file the public form is neither made nor accepted.
    static void setPublicFormKeyFile(const QString &path);
    static QString publicFormKeyFile();

    Certificate certificate(bool force) const;
    QString typeName() const;

    QVariantMap serialize() const;
    void deserialize(const QVariantMap &map);

public slots:
    void setId(const QString &id) { m_id = id; }
    void setType(int type) { m_type = type; }
    void setIssuer(const QString &issuer) { m_issuer = issuer; }
    void setIssuerName(const QString &issuerName) { m_issuerName = issuerName; }
    void setSubjectName(const QString &subjectName) { m_subjectName = subjectName; }
    void setSerial(const QString &serial) { m_serial = serial; }
    void setValidFrom(const QDateTime &validFrom) { m_validFrom = validFrom; }
    void setValidTo(const QDateTime &validTo) { m_validTo = validTo; }
    void setCertHash(const QString &certHash) { m_certHash = certHash; }
    void setCertificate(const QByteArray &certificate) { m_certificate = certificate; }
    void setPasswordHashHex(const QString &hash) { m_passwordHashHex = hash; }
    void setExtraData(const QString &extraData) { m_extraData = extraData; }
    void setCertCiphered(const QByteArray &stored);
    void setPasswordCiphered(const QString &stored);
    void setPasswordFlag(int flag) { m_passwordFlag = flag; }
    void setPasswordCheckCiphered(const QByteArray &stored);
    void setPasswordChangeCiphered(const QByteArray &stored);
    void setPasswordCheckData(const QVariantMap &data) { m_passwordCheckData = data; }
    void setPasswordCheckData(const QString &qsKey, const QVariant &data) { m_passwordCheckData.insert(qsKey, data); }
    void setPasswordChangeData(const QVariantMap &data) { m_passwordChangeData = data; }
    void setPasswordChangeData(const QString &qsKey, const QVariant &data) { m_passwordChangeData.insert(qsKey, data); }
    void setPasswordChangeEmail(const QString &qsEmailBody) { m_passwordChangeEmail = qsEmailBody; }
    void setOldId(const QString &oldId) { m_oldId = oldId; }
    void setPassword(const QString &hash) { m_passwordHashHex = hash; }

private:
    Q_DISABLE_COPY(CCertificateEntry)

    QString m_id;
    int m_type = 0;
    QString m_issuer;
    QString m_issuerName;
    QString m_subjectName;
    QString m_serial;
    QDateTime m_validFrom;
    QDateTime m_validTo;
    QString m_certHash;
    QByteArray m_certificate;
    QString m_passwordHashHex;
    QString m_extraData;
    int m_passwordFlag = 0;
    QVariantMap m_passwordCheckData;
    QVariantMap m_passwordChangeData;
    QString m_passwordChangeEmail;
    QString m_oldId;
    int m_flag = 0;
};

#endif
