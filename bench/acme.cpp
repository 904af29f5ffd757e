// The certificate store of the ACME renewal benchmark (bench/acme.sh), made in the database the
// service runs on from the definition the services use; the renewal adds its rows there.
// usage: bench_acme DATABASE-URL
#include "ccertificateentry.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_acme DATABASE-URL\n");
        return 2;
    }
    bool ok = false;
    QSqlDatabase db = Database::open(QString::fromLocal8Bit(argv[1]), &ok);
    DatabaseDriver *driver = ok ? DatabaseDriverFactory::driverByName(db.driverName()) : nullptr;
    if (!driver || !driver->updateTable(db, CCertificateEntry::tableDefinition())) {
        std::fprintf(stderr, "bench_acme: the certificate store cannot be made\n");
        return 1;
    }
    return 0;
}
