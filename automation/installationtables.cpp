#include "installationtables.h"

#include "ccertificateentry.h"
#include "clientbasetables.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "documentbuffers.h"
#include "quvautomationtables.h"
#include "quvservices.h"

#include <QMap>
#include <QScopedPointer>
#include <QSet>
#include <QSqlError>

QList<DatabaseTable> installationTables()
{
    QList<DatabaseTable> all = QUVServices::allTables();
    all += clientBaseTables().values();
    all += documentStoreTables().values();
    all << CCertificateEntry::tableDefinition();
    all += QUVAutomationTables::tables();
    all += productReadTables().values();
    // The first definition of a name wins: the catalogue's over any later list's.
    QSet<QString> names;
    QList<DatabaseTable> tables;
    for (const DatabaseTable &table : qAsConst(all)) {
        if (!names.contains(table.tableName().toLower())) {
            names.insert(table.tableName().toLower());
            tables << table;
        }
    }
    return tables;
}

bool prepareInstallationTables(QSqlDatabase db, const QString &databaseType, QString *error)
{
    QScopedPointer<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(databaseType));
    if (!driver) {
        *error = QStringLiteral("no driver for ") + databaseType;
        return false;
    }
    driver->setDatabase(db);
    // One transaction: a first preparation makes some forty tables, each of them a sync of its
    // own otherwise; and a preparation that fails half-way leaves the database as it was.
    const bool inTransaction = db.transaction();
    for (const DatabaseTable &table : installationTables()) {
        if (!driver->updateTable(db, table, false)) {
            *error = table.tableName() + QStringLiteral(": ") + driver->lastError().text();
            if (inTransaction)
                db.rollback();
            return false;
        }
    }
    if (inTransaction && !db.commit()) {
        *error = db.lastError().text();
        return false;
    }
    return true;
}
