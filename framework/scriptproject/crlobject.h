#ifndef QUV_CRLOBJECT_H
#define QUV_CRLOBJECT_H

#include "dataobject.h"
#include "quvdata.h"

#include <QString>

struct ns__CRListData;

// One authority's revocation list and certificate with its name, the certificate's format and
// a hash, as a small XML document ("CrlObject") that may travel inside a signature container.
class CrlObject : public QUVData
{
public:
    CrlObject();
    // The bytes may be a signature container or the plain document.
    explicit CrlObject(const QByteArray &data);
    ~CrlObject() override;

    QByteArray serialize() override;
    bool deserialize() override;
    bool process() override;

    void setWhat(const QString &what);
    QString getWhat() const;
    void setCA(const QString &ca);
    QString getCA() const;
    void setFormat(const QString &format);
    QString getFormat() const;
    void setHash(const QString &hash);
    QString getHash() const;
    void setCrl(const QByteArray &crl);
    QByteArray getCrl() const;
    void setCACert(const QByteArray &cert);
    QByteArray getCACert() const;

    // The web-service form carries nothing of it.
    void putToWsCRListData(ns__CRListData &data) const;
    void takeFromWsCRListData(ns__CRListData &data);

private:
    QString m_what;
    QString m_ca;
    QString m_format;
    QString m_hash;
    DataObject m_crl;
    DataObject m_caCert;
};

#endif
