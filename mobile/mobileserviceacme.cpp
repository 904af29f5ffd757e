// The automatic server certificate: the ACME client is run when the certificate is missing or
// about to expire, its HTTP-01 tokens are served on the plain port, and the new certificate is
// stored, written to the settings and put on the TLS listener.
#include "mobileservice.h"

#include "acmeclientwrapper.h"
#include "ccertificateentry.h"
#include "certificate.h"
#include "databaseentry.h"
#include "inisettingsex.h"
#include "mobileproxyserver.h"
#include "qtservicebase_p.h"

#include <QDir>
#include <QSslCertificate>
#include <QUrl>
#include <QtDebug>

namespace {

// Renewed when fewer days than this are left.
constexpr int RenewalMarginDays = 7;

} // namespace

// A null certificate counts as due, which covers a first start with nothing stored. The comparison
// is strict: at noon UTC on 1 March, an expiry of 11:59 on 8 March is due, while one of exactly
// 12:00 that day is not.
bool MobileService::renewalDue(const Certificate &current, const QDateTime &nowUtc)
{
    return current.isNull() || current.validTo() < nowUtc.addDays(RenewalMarginDays);
}

QString MobileService::renewalDomain(const QString &mobileServer)
{
    const QString host = QUrl(mobileServer, QUrl::TolerantMode).host(QUrl::FullyDecoded);
    return host.isEmpty() ? mobileServer.section(QLatin1Char(':'), 0, 0) : host;
}

void MobileService::renewCertificate()
{
    // Created on first use and then kept, so the signal is connected once and each run ends in one
    // call of renewCertificateFinished.
    if (!m_acmeClient) {
        m_acmeClient = new AcmeClientWrapper(this);
        connect(m_acmeClient, &AcmeClientWrapper::finished, this, &MobileService::renewCertificateFinished);
    }
    const int httpsPort = settingInt(QStringLiteral("mobileHttpsPort"));
    if (httpsPort < 1)
        return;
    // A second pass during a run would find the plain listener already open and set
    // m_acmePlainOpened to false, so the listener opened for the first pass would never be closed.
    if (m_acmeClient->isRunning()) {
        qWarning("MobileService::renewCertificate: a renewal still runs");
        return;
    }
    CCertificateEntry entry;
    // The setting has the form "id|subject name", as renewCertificateFinished writes it; only the
    // id identifies the row.
    entry.setId(setting(QStringLiteral("sslCertificate")).section(QLatin1Char('|'), 0, 0));
    Certificate current;
    // With no id or no matching row, current stays null and the renewal is due.
    if (!entry.id().isEmpty() && DatabaseEntry::findEntry(globalDatabase(), &entry, QStringList{QStringLiteral("id")}))
        current = entry.certificate(true);
    const QString domain = renewalDomain(setting(QStringLiteral("mobileServer")));
    if (!renewalDue(current, QDateTime::currentDateTimeUtc())) {
        qDebug("MobileService::renewCertificate: the certificate is valid long enough");
    } else if (domain.isEmpty()) {
        qWarning("MobileService::renewCertificate: no domain in mobileServer");
    } else if (m_proxyServer) {
        const int httpPort = settingInt(QStringLiteral("mobileHttpPort"));
        // The service may listen there already; only a listener opened here is closed again.
        QString error;
        const bool open = m_proxyServer->isListening(httpPort, QHostAddress::Any, false);
        if (!open && !m_proxyServer->startListen(httpPort, QHostAddress::Any, false, &error)) {
            qWarning().noquote() << "MobileService::renewCertificate: startListen failed " + error;
        } else {
            // Kept in a member because the run outlives this call: renewCertificateFinished reads
            // it to decide whether to close the port.
            m_acmePlainOpened = !open;
            // The token directory and the handler are set up before the client starts, since the
            // challenge may be requested as soon as it runs.
            m_proxyServer->setChallengeDirectory(m_acmeClient->challengeDirectory());
            m_proxyServer->enableHandler(false, QStringLiteral("acme"));
            const QString program = setting(QStringLiteral("acmeClientPath"));
            if (!program.isEmpty())
                m_acmeClient->setProgram(program);
            m_acmeClient->setAcmeSettings(setting(QStringLiteral("acmeDirectoryUrl")), setting(QStringLiteral("acmeEmail")),
                                          setting(QStringLiteral("acmeCaBundle")));
            m_acmeClient->setDomain(domain);
            m_acmeClient->start();
        }
    }
    qDebug("MobileService::renewCertificate: end");
}

// Fills server and row for the caller, which needs the id and subject name for the settings. Only
// a missing certificate or a failed insert of the server's own row gives false; trouble with an
// issuer is just logged.
bool MobileService::storeRenewedCertificate(const QByteArray &bytes, Certificate *server, CCertificateEntry *row)
{
    *server = Certificate::loadFromMemory(bytes, Certificate::FormatPem | Certificate::ContentCertificate
                                                     | Certificate::ContentPrivateKey);
    if (server->isNull()) {
        qWarning("MobileService::renewCertificateFinished: the client left no certificate with its key");
        return false;
    }
    fillServerCertificateRow(row, *server, bytes);
    if (!DatabaseEntry::addEntry(globalDatabase(), row)) {
        qWarning().noquote() << "MobileService::renewCertificateFinished: the certificate cannot be stored: "
                + DatabaseEntry::lastError();
        return false;
    }
    // Each issuer once, however many server certificates it signs.
    for (const QSslCertificate &member : QSslCertificate::fromData(m_acmeClient->certificateChain(), QSsl::Pem)) {
        const Certificate issuer(member.toDer());
        // The chain may contain the server certificate itself, whose row has just been added with
        // its key.
        if (issuer.isNull() || issuer.id() == server->id())
            continue;
        CCertificateEntry known;
        known.setId(issuer.id());
        if (DatabaseEntry::findEntry(globalDatabase(), &known, QStringList{QStringLiteral("id")}))
            continue;
        CCertificateEntry issuerRow;
        fillServerCertificateRow(&issuerRow, issuer, member.toPem());
        if (!DatabaseEntry::addEntry(globalDatabase(), &issuerRow))
            qWarning().noquote() << "MobileService::renewCertificateFinished: an issuer cannot be stored: "
                    + DatabaseEntry::lastError();
    }
    return true;
}

void MobileService::renewCertificateFinished(bool ok)
{
    const int httpPort = settingInt(QStringLiteral("mobileHttpPort"));
    const int httpsPort = settingInt(QStringLiteral("mobileHttpsPort"));
    // Taken before clear() below, because the same bytes are still needed for the listener.
    const QByteArray bytes = ok ? m_acmeClient->certificate() : QByteArray();
    Certificate server;
    CCertificateEntry row;
    // The gateway is tested before storing, so without one neither the database nor the settings
    // change.
    if (ok && m_proxyServer && storeRenewedCertificate(bytes, &server, &row)) {
        m_acmeClient->clear();
        const QString value = server.id() + QLatin1Char('|') + row.subjectName();
        if (specialIni()) {
            specialIni()->setValue(QStringLiteral("sslCertificate"), value);
            // A restart must find the new row, not the old one that was about to expire.
            if (!specialIni()->writeToFile())
                qWarning().noquote() << "MobileService::renewCertificateFinished: cannot write " + specialIni()->filename();
        }
        // The chain is built from the certificate store, so the issuers must have been stored by
        // now.
        const bool installed = m_proxyServer->setServerCertificate(bytes, QString(), getCertificateChain(bytes));
        qDebug() << "MobileService::renewCertificateFinished: setServerCertificate=" << installed;
        // A running TLS listener takes the new identity for its next handshakes.
        QString error;
        if (!m_proxyServer->isListening(httpsPort, QHostAddress::Any, true)
            && !m_proxyServer->startListen(httpsPort, QHostAddress::Any, true, &error)) {
            qWarning("MobileService::renewCertificateFinished: Multiplexer start failed!");
            serviceMessage(ServiceError::PortListenFailed, QStringLiteral("Multiplexer failed to start! %1").arg(error));
            // The whole service ends, as a stop from outside ends it: its own stop alone would
            // leave the process running without its lock and registration.
            serviceBasePrivate()->stopService();
            return;
        }
        // Must precede the cleanup below, which switches the "acme" handler off again.
        m_proxyServer->enableAllHandlers();
    }
    // Reached after success and failure alike, so a failed run also gives up its port and handler.
    if (m_proxyServer) {
        if (m_acmePlainOpened)
            m_proxyServer->stopListen(httpPort, QHostAddress::Any);
        m_acmePlainOpened = false;
        m_proxyServer->disableHandler(QStringLiteral("acme"));
    }
    qDebug("MobileService::renewCertificateFinished: end");
}
