#ifndef QUV_AUTOMATIONFIXTURE_H
#define QUV_AUTOMATIONFIXTURE_H

// Settings and tables for the automation program's tests: the settings file as an install
// writes it, naming a database of the database fixture, and the shared tables that the
// services create in that database.

#include "ccertificateentry.h"
#include "certificate.h"
#include "databaseentry.h"
#include "clientbasetables.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "dbfixture.h"
#include "frameworktables.h"

#include <QFile>
#include <QProcess>
#include <QScopedPointer>
#include <QSqlError>
#include <QSqlQuery>
#include <QtDebug>
#include <QString>

namespace AutomationTest {

inline QByteArray settingsText(const QString &url, const QByteArray &extra = QByteArray())
{
    return "companiesCount = 1\nconnectionName = Main\nconnectionId = main\n" + QuvTest::connectionSettings(url)
        + extra;
}

// A database that refuses at once: nothing listens on port 1.
inline QString closedPortUrl()
{
    return QStringLiteral("postgresql://quv:pw@127.0.0.1:1/nothing");
}

inline bool writeFile(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// The shared tables of that name, created as the services create them.
inline bool createTables(QSqlDatabase db, const QString &engine, const QStringList &names, QString *error)
{
    QScopedPointer<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(engine));
    if (!driver) {
        *error = QStringLiteral("no driver for ") + engine;
        return false;
    }
    driver->setDatabase(db);
    const QMap<QString, DatabaseTable> tables = frameworkTables();
    for (const QString &name : names) {
        if (!driver->updateTable(db, tables.value(name), false)) {
            *error = name + QStringLiteral(": ") + driver->lastError().text();
            return false;
        }
    }
    return true;
}

// The tables that a login reads (the client base's, the certificate store, the settings rows),
// as the layer defines them.
inline bool createLoginTables(QSqlDatabase db, const QString &engine)
{
    QScopedPointer<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(engine));
    driver->setDatabase(db);
    for (const DatabaseTable &table : clientBaseTables().values() + QList<DatabaseTable>{CCertificateEntry::tableDefinition()}) {
        if (!driver->updateTable(db, table, false)) {
            qWarning() << table.tableName() << driver->lastError().text();
            return false;
        }
    }
    QString error;
    if (!createTables(db, engine, {QStringLiteral("quv_ini_settings")}, &error)) {
        qWarning() << error;
        return false;
    }
    return true;
}

inline bool exec(QSqlDatabase db, const QString &sql, const QVariantList &values = {});

// A user row with its certificate in the certificate store, whose password is "s3cret"; the
// stored certificate bytes are the identity's unless given.
inline bool addCertificateUser(QSqlDatabase db, const QString &userId, const QString &userName, const QString &companyId,
                               const QByteArray &certPem, const QByteArray &storedCert = QByteArray())
{
    const Certificate cert(certPem);
    CCertificateEntry entry;
    entry.setId(cert.id());
    entry.setType(4);
    entry.setIssuerName(cert.issuerName());
    entry.setSubjectName(cert.subjectName());
    entry.setSerial(cert.serialNumber());
    entry.setValidTo(cert.validTo());
    entry.setCertHash(cert.certHash());
    entry.setCertificate(storedCert.isNull() ? certPem : storedCert);
    entry.setPasswordHashHex(cert.passwordHash(QStringLiteral("s3cret")));
    return DatabaseEntry::addEntry(db, &entry)
           && exec(db, "INSERT INTO quv_users_ex (user_id, user_name, company_id, cert_hash) VALUES (?, ?, ?, ?)",
                   {userId, userName, companyId, cert.certHash()});
}

inline bool exec(QSqlDatabase db, const QString &sql, const QVariantList &values)
{
    QSqlQuery q(db);
    bool ok = false;
    if (values.isEmpty()) {
        ok = q.exec(sql);
    } else {
        q.prepare(sql);
        for (const QVariant &v : values)
            q.addBindValue(v);
        ok = q.exec();
    }
    if (!ok)
        qWarning().noquote() << "AutomationTest::exec: " + q.lastError().text();
    return ok;
}

#ifdef QUV_AUTOMATION_PROGRAM
// One run of the built program to its end, with "quvautomation.ini" and "run.log" of the folder,
// which is also its working and temporary folder.
struct ProgramRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray log;
};

inline ProgramRun runProgram(const QString &folder, const QStringList &arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), folder);
    env.remove(QStringLiteral("QUV_LOGIN"));
    env.remove(QStringLiteral("QUV_DIAGNOSTICS_PARAMETERS"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral(QUV_AUTOMATION_PROGRAM),
                  arguments + QStringList{"-ini", folder + QStringLiteral("/quvautomation.ini"), "-log",
                                          folder + QStringLiteral("/run.log")});
    ProgramRun result;
    if (!process.waitForStarted(10000) || !process.waitForFinished(60000))
        return result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    QFile log(folder + QStringLiteral("/run.log"));
    if (log.open(QIODevice::ReadOnly))
        result.log = log.readAll();
    return result;
}
#endif

} // namespace AutomationTest

#endif
