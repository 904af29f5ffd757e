#ifndef QUV_CERTVALIDATOR_H
#define QUV_CERTVALIDATOR_H

#include <QByteArray>
#include <QDateTime>
#include <QString>

class Certificate;

// Checks of certificates against an authority and its revocation list.
class CertValidator
{
public:
    // Reads the this-update and next-update times of a CRL (DER or PEM) into the two dates;
    // both become null when the bytes are no CRL (false is returned then). A CRL without a
    // next update gives a null nextUpdate.
    static bool updates(const QByteArray &crl, QDateTime &lastUpdate, QDateTime &nextUpdate);

    // The work of Certificate::validity: one of Certificate::Validity.
    // The CRL must be signed by the authority and in force now (this update not in the future,
    // next update not passed); the certificate must be issued by the authority, lie within its
    // and the authority's validity at the given time, and not be listed as revoked.
    static int validate(const Certificate &cert, const QByteArray &crl, const QByteArray &caCert,
                        const QDateTime &time, QString *errorText = nullptr);
};

#endif
