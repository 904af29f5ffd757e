#ifndef QUV_PRPOBJECTBYTEARRAYSIGNED_H
#define QUV_PRPOBJECTBYTEARRAYSIGNED_H

#include "prpobjectbytearray.h"

#include <QByteArray>
#include <QList>
#include <functional>

class Certificate;

// A byte-array property whose value travels signed: val() is the subclass's plain value
// (valUnsigned) in a signature container made with the provider's certificate, and setVal
// verifies such a container before its content reaches setValUnsigned.
//
// A value that is signed but does not verify, a plain value where only signed ones are taken,
// and a damaged stored form are refused: the object keeps what it held, the refusal is
// reported (warning, result, onInvalidSignature) and val() signs nothing until a later setVal
// succeeds. So a broken stored value is never replaced by a freshly signed one by accident.
//
// Stored form (storedVal, setStoredVal): the signed value compressed as qCompress does (four
// bytes big-endian length, then a zlib stream). setStoredVal also takes values stored without
// compression (XML text or a signature container) and tells them from compressed ones before
// anything is decompressed.
class PrpObjectByteArraySigned : public PrpObjectByteArray
{
public:
    using CertificateProvider = std::function<Certificate()>;

    // Results of setVal, setValUnsigned and setStoredVal.
    enum SetResult {
        SetFailed = 0,          // the object could not take the value
        SetSigned = 1,          // a verified container; its content was taken
        SetUnsigned = 2,        // taken as given, without a signature
        SetInvalidSignature = 3,// a container whose signature does not match; nothing taken
        SetNotSigned = 4,       // a plain value without AcceptUnsigned; nothing taken
        SetCorrupt = 5,         // a stored form that is neither plain nor sound compressed data
        SetForeignSigner = 6    // a sound container signed by a certificate not trusted; nothing taken
    };

    // Bound of a decompressed stored value.
    static constexpr int MaxStoredSize = 256 * 1024 * 1024;

    explicit PrpObjectByteArraySigned(const QString &name = QString(),
                                      const CertificateProvider &provider = CertificateProvider());
    PrpObjectByteArraySigned(const PrpObjectByteArraySigned &other);
    PrpObjectByteArraySigned &operator=(const PrpObjectByteArraySigned &other);
    ~PrpObjectByteArraySigned() override;

    CertificateProvider certificateProvider() const { return m_provider; }

    void setValue(const QVariant &value) override;

    // The signed value; empty when there is no provider or certificate with key, when signing
    // fails, or when the last setVal was refused.
    virtual QByteArray val() const;
    virtual SetResult setVal(const QByteArray &bytes);
    virtual QByteArray valUnsigned() const = 0;
    virtual SetResult setValUnsigned(const QByteArray &bytes) = 0;
    // Called after a value was refused (the warning is already written).
    virtual void onInvalidSignature();

    // val() compressed; empty when val() is.
    QByteArray storedVal() const;
    // Unpacks the stored form and hands it to setVal; an empty stored value is a null value.
    SetResult setStoredVal(const QByteArray &stored);

    // The certificates (DER or PEM) whose signatures setVal takes. Empty: any signature that
    // verifies is taken, which proves integrity only; a holder that trusts a signer names it.
    void setTrustedSigners(const QList<QByteArray> &certificates) { m_trusted = certificates; }
    QList<QByteArray> trustedSigners() const { return m_trusted; }

    // True after a refused setVal or setStoredVal, until one succeeds.
    bool isRefused() const { return m_refused; }
    // DER of the first signer's certificate of the value last taken signed; empty otherwise.
    QByteArray signerCertificate() const { return m_signer; }

    // True when the bytes are a signature container (after leading white space).
    static bool isSignedValue(const QByteArray &bytes);
    // The stored form of a value, and back: false (with a warning) when the bytes are neither
    // a plain value nor sound compressed data of at most MaxStoredSize bytes.
    static QByteArray packStored(const QByteArray &value);
    static bool unpackStored(const QByteArray &stored, QByteArray *value);

private:
    SetResult take(const QByteArray &content, SetResult onSuccess);
    SetResult refuse(SetResult reason);

    CertificateProvider m_provider;
    QList<QByteArray> m_trusted;
    QByteArray m_signer;
    bool m_refused = false;
};

#endif
