#include "servercertificatechain.h"

#include "ccertificateentry.h"
#include "ccertificatelist.h"
#include "ccriteria.h"
#include "ccrl.h"
#include "ccrllist.h"
#include "certificate.h"
#include "databaseentry.h"

#include <QList>
#include <QtDebug>

namespace {

constexpr int QualifiedCertificate = 5;
// The server's bytes carry its private key too; the chain is sent to every client, so it holds
// certificates only.
constexpr int CertificateOnly = Certificate::FormatPem | Certificate::ContentCertificate;

QList<Certificate> issuerCandidates(QSqlDatabase db)
{
    QList<Certificate> candidates;
    CCertificateList stored;
    DatabaseEntry::findEntries(db, QStringLiteral("quv_certificate_store"),
                               CCriteria(QStringLiteral("type"), CCriteria::Equal, QualifiedCertificate), &stored);
    for (int i = 0; i < stored.count(); ++i) {
        const CCertificateEntry *row = stored.getItem(i);
        const Certificate candidate = Certificate::loadFromMemory(row->certificate(), Certificate::FormatPem);
        // A row that does not load is skipped; its bytes stay out of the log.
        if (candidate.isNull()) {
            qDebug().noquote() << "serverCertificateChain: row " + row->id() + " does not load";
            continue;
        }
        qDebug().noquote() << "serverCertificateChain: candidate " + candidate.subjectName() + " row " + row->id();
        candidates.append(candidate);
    }
    CCrlList authorities;
    DatabaseEntry::findEntries(db, QStringLiteral("quv_crlcalist"), CCriteria(), &authorities);
    for (const CCrl &row : qAsConst(authorities)) {
        const int format = row.format().toUpper() == QLatin1String("DER") ? Certificate::FormatDer : Certificate::FormatPem;
        const Certificate candidate = Certificate::loadFromMemory(row.caCert(), format);
        if (!candidate.isNull())
            candidates.append(candidate);
    }
    return candidates;
}

} // namespace

QByteArray serverCertificateChain(QSqlDatabase db, const QByteArray &certificate)
{
    Certificate current = Certificate::loadFromMemory(certificate, Certificate::FormatPem);
    qDebug("serverCertificateChain: server certificate null=%d", current.isNull());
    QByteArray chain;
    if (current.isNull())
        return chain;
    current.saveToMemory(chain, CertificateOnly);

    const QList<Certificate> candidates = issuerCandidates(db);
    // A self-signed root is its own issuer and cross-certified authorities issue each other: a
    // certificate already in the chain is never taken again, so the walk always ends.
    QList<Certificate> inChain{current};
    while (inChain.size() <= MaxServerChainDepth) {
        const Certificate *issuer = nullptr;
        for (const Certificate &candidate : candidates) {
            if (current.isIssuedByCA(candidate) && !inChain.contains(candidate)) {
                issuer = &candidate;
                break;
            }
        }
        if (!issuer)
            break;
        QByteArray pem;
        if (issuer->saveToMemory(pem, CertificateOnly))
            chain += pem;
        current = *issuer;
        inChain.append(current);
    }
    return chain;
}
