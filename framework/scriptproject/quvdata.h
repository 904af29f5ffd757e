#ifndef QUV_QUVDATA_H
#define QUV_QUVDATA_H

#include "quvsignature.h"

#include <QByteArray>
#include <QDateTime>
#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QString>

class Certificate;
class QUVSigner;

// Base of the XML documents that travel plain or inside a signature container. It keeps the
// plain bytes, the container, a DOM of the plain bytes and the signers; a subclass writes its
// fields (serialize) and reads them from the DOM (process).
class QUVData
{
public:
    enum Signed {
        DetectSigned = 0,
        IsSigned = 1,
        NotSigned = 2
    };

    QUVData();
    QUVData(const QByteArray &data, Signed mode);
    virtual ~QUVData();

    // Writes the subclass's fields as XML into m_buffer and returns them.
    virtual QByteArray serialize() = 0;
    virtual bool deserialize();
    virtual void setData(const QByteArray &data);
    // Serialises and signs with the signer's own choice of time; true on success.
    virtual bool sign(const Certificate &cert, const QString &text = QString());
    // 0 on success (and for a null certificate, which signs nothing), 2 without plain content,
    // else the signer's code.
    virtual int sign(const Certificate &cert, const QDateTime &time, const QString &text,
                     bool bSerialize);
    virtual QByteArray signedData() const;
    // Reads the subclass's fields from m_doc.
    virtual bool process() = 0;

    void verify();
    QUVSignature signer(int i) const;
    int signerCount() const;
    bool isValid() const;

protected:
    QDomElement addChild(QDomElement &parent, const QString &tag, const QString &text);
    QDomElement addCDataChild(QDomElement &parent, const QString &tag, const QString &text);

    QDomDocument m_doc;
    QByteArray m_buffer;
    QByteArray m_signedBuffer;
    bool m_valid = false;
    QList<QUVSignature> m_signers;
    QString m_errorMsg;
    int m_errorLine = 0;
    int m_errorColumn = 0;
    QUVSigner *m_signer = nullptr;

private:
    QUVData(const QUVData &) = delete;
    QUVData &operator=(const QUVData &) = delete;
    void readSigners(const QUVSigner &from);
};

#endif
