// The server certificate of the mobile service: its one-shot install from a file and the chain
// the HTTPS listener presents.
#include "mobileservice.h"

#include "ccertificateentry.h"
#include "certificate.h"
#include "databaseentry.h"
#include "servercertificatechain.h"

#include <QtDebug>

#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int QualifiedCertificate = 5;
const char Red[] = "\x1b[31m";
const char Green[] = "\x1b[32m";
const char Reset[] = "\x1b[0m";

void print(const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
}

// Terminal echo off for as long as the object lives (nothing to do when input is no terminal).
class NoEcho
{
public:
    NoEcho()
    {
        if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &m_saved) == 0) {
            termios quiet = m_saved;
            quiet.c_lflag &= tcflag_t(~(ECHO | ECHONL));
            m_active = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
        }
    }
    ~NoEcho()
    {
        if (m_active)
            ::tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
    }
    NoEcho(const NoEcho &) = delete;
    NoEcho &operator=(const NoEcho &) = delete;

private:
    termios m_saved{};
    bool m_active = false;
};

// Asked by the crypto library when the file does not open without a password. The password
// lives only in the text the library hands in: it is never logged, stored or passed on.
bool askPassword(QString *password)
{
    {
        // Echo goes off before the prompt shows, so that nothing typed after it is echoed.
        NoEcho quiet;
        print("\nEnter certificate's password: ");
        for (;;) {
            unsigned char c = 0;
            const ssize_t n = ::read(STDIN_FILENO, &c, 1);
            if (n <= 0 || c == '\r' || c == '\n')
                break;
            password->append(QChar(ushort(c)));
        }
    }
    print("\n");
    return true;
}

} // namespace

bool MobileService::installHttpCertificate(const QString &path)
{
    loadSettingsCommon();
    loadSettings();
    QString error;
    if (!connectToDatabase(&error)) {
        print("Failed to connect to database: " + error.toLocal8Bit() + "\n");
        return false;
    }
    const Certificate certificate = Certificate::loadFromFile(
        path, Certificate::FormatAny | Certificate::ContentCertificate | Certificate::ContentPrivateKey, QString(), askPassword);
    if (certificate.isNull()) {
        print(QByteArray(Red) + "Failed to load certificate!" + Reset + "\n");
        return false;
    }
    QByteArray bytes;
    certificate.saveToMemory(bytes, Certificate::FormatPem);

    CCertificateEntry row;
    fillServerCertificateRow(&row, certificate, bytes);
    DatabaseEntry::setCompressBlobs(true);
    if (!DatabaseEntry::addEntry(globalDatabase(), &row)) {
        print(QByteArray(Red) + "Failed to insert certificate to database!" + Reset + "\n\n"
              + DatabaseEntry::lastError().toLocal8Bit() + "\n");
        return false;
    }
    qInfo().noquote() << "MobileService::installHttpCertificate: added certificate " + certificate.id();
    print(QByteArray(Green) + "Insert OK! Certificate id: " + certificate.id().toLatin1() + Reset + "\n");
    return true;
}

void MobileService::fillServerCertificateRow(CCertificateEntry *row, const Certificate &certificate, const QByteArray &bytes)
{
    row->setId(certificate.id());
    row->setType(QualifiedCertificate);
    row->setIssuer(certificate.issuer());
    row->setIssuerName(certificate.issuerName());
    row->setSubjectName(certificate.subjectName());
    row->setSerial(certificate.serialNumber());
    row->setValidFrom(certificate.validFrom());
    row->setValidTo(certificate.validTo());
    row->setCertHash(certificate.certHash());
    row->setCertificate(bytes);
}

QByteArray MobileService::getCertificateChain(const QByteArray &qbaCert)
{
    return serverCertificateChain(globalDatabase(), qbaCert);
}
