#ifndef QUV_CCRL_H
#define QUV_CCRL_H

#include "cobjectlight.h"
#include "crlinterface.h"

#include <QByteArray>
#include <QDateTime>
#include <QSharedDataPointer>
#include <QString>

class CCrlData;
class CrlObject;

// One row of quv_crlcalist: a certificate authority the system trusts, with its certificate,
// its current revocation list and the signed transfer object they arrived in. Setting the
// "object" column verifies and unpacks the object into the row (validate).
class CCrl : public CObjectLight, public CrlInterface
{
public:
    // Results of validate().
    enum Validity {
        NotValidated = 0,
        NotValid = 1,       // container does not verify, is no CrlObject, or is unsigned and not allowed
        ValidTaken = 2,     // valid; the row took the container's differing CA name or format
        ValidMatching = 3
    };

    CCrl();
    CCrl(const CCrl &other);
    CCrl &operator=(const CCrl &other);
    ~CCrl() override;

    // Equal only when both share one data block.
    bool operator==(const CCrl &other) const;

    QString tableName() const override;
    bool setProperty(const char *name, const QVariant &value) override;
    QVariant property(const char *name) const override;

    QByteArray crl() const override;
    QByteArray caCert() const override;

    QString id() const;
    QString ca() const;
    QString format() const;
    QString hash() const;
    QString certUrl() const;
    QString crlUrl() const;
    QDateTime dateLastUpdate() const;
    QDateTime dateNextUpdate() const;
    QByteArray signedData() const;
    QDateTime dateLastRefresh() const;
    QString error() const;
    int validity() const;
    int flag() const;

    void setId(const QString &id);
    void setCa(const QString &ca);
    void setFormat(const QString &format);
    void setHash(const QString &hash);
    void setCertUrl(const QString &url);
    void setCrlUrl(const QString &url);
    void setCaCert(const QByteArray &cert);
    void setDateLastRefresh(const QDateTime &time);
    void setError(const QString &error);
    void setValidity(int validity);
    void setFlag(int flag);
    // Stores the list and reads its this-update and next-update times from it.
    void setCrl(const QByteArray &crl);
    void setSignedData(const QByteArray &data);
    int validate(const QByteArray &data);

    CrlObject *createCrlObject() const;
    void writeToCrlObject(CrlObject *object) const;
    void readFromCrlObject(CrlObject *object);

    // A transfer object without signature is taken as a trust anchor only when this process
    // setting allows it; off by default.
    static void setUnsignedObjectsAccepted(bool accepted);
    static bool unsignedObjectsAccepted();

private:
    bool carrierMatchesColumns() const;
    friend uint qHash(const CCrl &row, uint seed);
    QSharedDataPointer<CCrlData> d;
};

uint qHash(const CCrl &row, uint seed = 0);

#endif
