// The certificate rows of the mobile TLS benchmark (bench/mobiletls.sh): the server certificate
// with its key and its intermediate as qualified certificates of the store, in the database the
// service runs on. Prints the server certificate's id, the value of "sslCertificate".
// usage: bench_mobiletls DATABASE-URL SERVER-PEM INTERMEDIATE-PEM
#include "ccertificateentry.h"
#include "certificate.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databaseentry.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

namespace {

QByteArray readAll(const char *path)
{
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool addRow(QSqlDatabase db, const Certificate &certificate)
{
    QByteArray bytes;
    certificate.saveToMemory(bytes, Certificate::FormatPem);
    CCertificateEntry row;
    row.setId(certificate.id());
    row.setType(5);
    row.setSubjectName(certificate.subjectName());
    row.setIssuerName(certificate.issuerName());
    row.setCertificate(bytes);
    return DatabaseEntry::addEntry(db, &row);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_mobiletls DATABASE-URL SERVER-PEM INTERMEDIATE-PEM\n");
        return 2;
    }
    bool ok = false;
    QSqlDatabase db = Database::open(QString::fromLocal8Bit(argv[1]), &ok);
    DatabaseDriver *driver = ok ? DatabaseDriverFactory::driverByName(db.driverName()) : nullptr;
    if (!driver || !driver->updateTable(db, CCertificateEntry::tableDefinition())) {
        std::fprintf(stderr, "bench_mobiletls: the certificate store cannot be made\n");
        return 1;
    }
    DatabaseEntry::setCompressBlobs(true);
    const Certificate server = Certificate::loadFromMemory(readAll(argv[2]), 100);
    const Certificate intermediate = Certificate::loadFromMemory(readAll(argv[3]), 36);
    if (server.isNull() || intermediate.isNull() || !addRow(db, server) || !addRow(db, intermediate)) {
        std::fprintf(stderr, "bench_mobiletls: the certificates cannot be stored\n");
        return 1;
    }
    std::printf("%s\n", server.id().toLatin1().constData());
    return 0;
}
