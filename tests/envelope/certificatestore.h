#ifndef ENVELOPE_TEST_CERTIFICATESTORE_H
#define ENVELOPE_TEST_CERTIFICATESTORE_H

#include "ccertificateentry.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "dbfixture.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QtDebug>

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

// One trusted authority in quv_crlcalist (the table made with the columns the services read when
// it is missing), its certificate in the given format ("der", "PEM", ...).
inline bool addAuthorityRow(QSqlDatabase db, const QString &engine, const QString &id, const QString &format,
                            const QByteArray &certificate)
{
    QSqlQuery q(db);
    if (!db.tables().contains(QStringLiteral("quv_crlcalist"))
        && !q.exec(QStringLiteral("create table quv_crlcalist (id varchar(64) primary key, ca varchar(255),"
                                  " format varchar(16), hash varchar(255), cert_url varchar(1024),"
                                  " crl_url varchar(1024), crl %1, \"caCert\" %1, object text,"
                                  " last_refresh timestamp, last_update timestamp, next_update timestamp,"
                                  " error text)").arg(QuvTest::blobType(engine)))) {
        qWarning() << q.lastError().text();
        return false;
    }
    q.prepare(QStringLiteral("insert into quv_crlcalist (id, ca, format, \"caCert\") values (?, 'Root', ?, ?)"));
    q.addBindValue(id);
    q.addBindValue(format);
    q.addBindValue(certificate);
    return q.exec();
}

#define QUV_OPEN_CERTIFICATE_STORE(db, fixture)                                     \
    QString db##Error;                                                              \
    QSqlDatabase db = openCertificateStore(fixture, &db##Error);                   \
    QVERIFY2(db.isOpen(), qPrintable(db##Error))

#endif
