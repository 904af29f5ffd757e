#ifndef QUV_SERVERCERTIFICATECHAIN_H
#define QUV_SERVERCERTIFICATECHAIN_H

#include <QByteArray>
#include <QSqlDatabase>

// The chain a TLS listener presents for its server certificate (PEM bytes, usually with the
// key): the certificate, then its issuer, that one's issuer and so on, as PEM certificates only
// (the key never goes into it). Issuers are looked for among the qualified certificates of the
// store (quv_certificate_store rows of type 5) and then the trusted authorities (quv_crlcalist;
// format "der" in any case is DER, anything else PEM). Rows that are no certificate are
// skipped. The walk ends at a certificate without an issuer among them, at one that is its own
// issuer, at an issuer already in the chain (cross-certified authorities) and after
// MaxServerChainDepth issuers. Bytes that are no certificate give an empty chain.
QByteArray serverCertificateChain(QSqlDatabase db, const QByteArray &certificate);

constexpr int MaxServerChainDepth = 16;

#endif
