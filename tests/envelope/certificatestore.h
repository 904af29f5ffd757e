#ifndef ENVELOPE_TEST_CERTIFICATESTORE_H
#define ENVELOPE_TEST_CERTIFICATESTORE_H

#include "ccertificateentry.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "dbfixture.h"

#include <QSqlDatabase>
#include <QString>

// The fixture's database with the store's table made from the definition the services use;
// an invalid database with the reason in *error when that fails.
inline QSqlDatabase openCertificateStore(const QuvTest::DbFixture &fixture, QString *error)
{
    bool ok = false;
    QSqlDatabase db = Database::open(fixture.url(), &ok);
    if (!ok) {
        *error = Database::lastError();
        return QSqlDatabase();
    }
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(db.driverName());
    if (!driver || !driver->updateTable(db, CCertificateEntry::tableDefinition())) {
        *error = driver ? driver->lastError().text() : QStringLiteral("no driver");
        return QSqlDatabase();
    }
    return db;
}

#define QUV_OPEN_CERTIFICATE_STORE(db, fixture)                                     \
    QString db##Error;                                                              \
    QSqlDatabase db = openCertificateStore(fixture, &db##Error);                   \
    QVERIFY2(db.isOpen(), qPrintable(db##Error))

#endif
