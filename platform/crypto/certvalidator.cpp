/*
 * Judges a certificate against an authority certificate and that authority's revocation list, and
 * reads the dates of such a list. The checks run from issuer to validity period to revocation
 * list, and the first one that fails decides the result code and the reason text. The list is
 * consulted for the certificate only after its signer and its dates have been accepted.
 */
#include "certvalidator.h"
#include "certificate.h"
#include "cryptoutil_p.h"

#include <QDebug>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

using namespace QuvCrypto;

namespace {

// Returns the code it is given, so that a check can record its reason and leave the method in one
// statement.
int fail(int code, const QString &reason, QString *errorText)
{
    if (errorText)
        *errorText = reason;
    qDebug() << "CertValidator::validate:" << reason;
    return code;
}

// Both ends count as inside. A null end makes the result false, so an unreadable validity date is
// refused rather than taken as unlimited.
bool within(const QDateTime &time, const QDateTime &from, const QDateTime &to)
{
    return from.isValid() && to.isValid() && time >= from && time <= to;
}

} // namespace

bool CertValidator::updates(const QByteArray &crl, QDateTime &lastUpdate, QDateTime &nextUpdate)
{
    const CrlPtr c = readCrl(crl);
    if (!c) {
        lastUpdate = QDateTime();
        nextUpdate = QDateTime();
        return false;
    }
    lastUpdate = toDateTime(X509_CRL_get0_lastUpdate(c.get()));
    nextUpdate = toDateTime(X509_CRL_get0_nextUpdate(c.get()));
    return true;
}

int CertValidator::validate(const Certificate &cert, const QByteArray &crl,
                            const QByteArray &caCert, const QDateTime &time, QString *errorText)
{
    X509 *x509 = static_cast<X509 *>(cert.x509Handle());
    if (!x509)
        return fail(Certificate::ValidityUnknown, QStringLiteral("no certificate"), errorText);
    const Certificate ca(caCert);
    X509 *caX509 = static_cast<X509 *>(ca.x509Handle());
    if (!caX509)
        return fail(Certificate::ValidityUnknown, QStringLiteral("authority certificate unreadable"),
                    errorText);
    // X509_check_ca has several non-zero results for the kinds of CA it recognises, so the test is
    // for 0 alone.
    if (X509_check_ca(caX509) == 0)
        return fail(Certificate::NotIssuedByCa, QStringLiteral("authority certificate is no CA"),
                    errorText);
    if (!cert.isIssuedByCA(ca))
        return fail(Certificate::NotIssuedByCa, QStringLiteral("not issued by the authority"),
                    errorText);
    // An invalid time stands for the present moment.
    const QDateTime at = time.isValid() ? time.toUTC() : QDateTime::currentDateTimeUtc();
    if (!within(at, cert.validFrom(), cert.validTo()) || !within(at, ca.validFrom(), ca.validTo()))
        return fail(Certificate::OutsideValidity, QStringLiteral("outside the validity period"),
                    errorText);

    if (crl.isEmpty())
        return fail(Certificate::CrlMissing, QStringLiteral("no revocation list"), errorText);
    const CrlPtr c = readCrl(crl);
    if (!c)
        return fail(Certificate::CrlNotTrusted, QStringLiteral("revocation list unreadable"),
                    errorText);
    // X509_CRL_verify checks the signature but not the issuer name, so the name is compared
    // separately.
    const bool signedByCa = X509_NAME_cmp(X509_CRL_get_issuer(c.get()),
                                          X509_get_subject_name(caX509)) == 0
                            && X509_CRL_verify(c.get(), X509_get0_pubkey(caX509)) == 1;
    // A failed verification leaves entries in OpenSSL's error queue, which a later lastError()
    // would report as its own.
    ERR_clear_error();
    if (!signedByCa)
        return fail(Certificate::CrlNotTrusted,
                    QStringLiteral("revocation list not signed by the authority"), errorText);
    // Revocation status is what the list says now, so its freshness is judged now as well.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime thisUpdate = toDateTime(X509_CRL_get0_lastUpdate(c.get()));
    const QDateTime nextUpdate = toDateTime(X509_CRL_get0_nextUpdate(c.get()));
    if (!thisUpdate.isValid() || thisUpdate > now)
        return fail(Certificate::CrlNotTrusted, QStringLiteral("revocation list not yet in force"),
                    errorText);
    // A list without a next update has a null date here and does not expire.
    if (nextUpdate.isValid() && nextUpdate < now)
        return fail(Certificate::CrlExpired, QStringLiteral("revocation list past its next update"),
                    errorText);

    X509_REVOKED *revoked = nullptr;
    // The result 2 means the entry takes the certificate off the list again, so only 1 counts as
    // revoked. The entry's revocation date is not compared with the requested time.
    if (X509_CRL_get0_by_cert(c.get(), &revoked, x509) == 1)
        return fail(Certificate::Revoked, QStringLiteral("certificate revoked"), errorText);
    if (errorText)
        errorText->clear();
    return Certificate::Valid;
}
