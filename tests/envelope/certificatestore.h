#ifndef ENVELOPE_TEST_CERTIFICATESTORE_H
#define ENVELOPE_TEST_CERTIFICATESTORE_H

#include "ccertificateentry.h"
#include "certificate.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databaseentry.h"
#include "dbfixture.h"

#include <QList>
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

// One row of the certificate store with its certificate bytes.
inline bool addStoreRow(QSqlDatabase db, const QString &id, int type, const QByteArray &certificate)
{
    CCertificateEntry row;
    row.setId(id);
    row.setType(type);
    row.setCertificate(certificate);
    return DatabaseEntry::addEntry(db, &row);
}

// The PEM certificate blocks of a chain, in order, and a certificate's own block as the chain
// writes it.
inline QList<QByteArray> certificateBlocks(const QByteArray &chain)
{
    QList<QByteArray> result;
    const QByteArray end = "-----END CERTIFICATE-----";
    int at = 0;
    for (int stop = chain.indexOf(end); stop >= 0; stop = chain.indexOf(end, at)) {
        result.append(chain.mid(at, stop + end.size() - at).trimmed());
        at = stop + end.size();
    }
    return result;
}
inline QByteArray certificateBlock(const QByteArray &pem)
{
    QByteArray out;
    Certificate::loadFromMemory(pem, Certificate::FormatPem).saveToMemory(out, Certificate::FormatPem);
    return out.trimmed();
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
