/*
 * Moves one page of a table's rows into a backup file: the pager yields the waiting ids, their
 * rows are selected and appended through QDataStream, and the ids are removed only once the write
 * has succeeded. A page that yields no rows is removed too, and the next one is tried at once.
 */
#include "backuppart.h"

#include "backupcolumns.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "temppager.h"

#include <QDataStream>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// Distinct from -1 (failure) and 0 (no ids left), the two results that end the loop in
// appendBackupPart.
const int kPageWithoutRows = -2;

int appendRows(QSqlDatabase db, const QString &path, const QString &table, int limit, QString *error)
{
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(db.driverName());
    const QString quoted = DatabaseDriver::quoteIdentifier(table);
    if (!driver || quoted.isEmpty()) {
        *error = QStringLiteral("no driver, or the table name is no plain identifier");
        return -1;
    }
    TempPager pager(db, table, driver, limit);
    QVariantList page;
    if (!pager.next(&page)) {
        *error = pager.lastQuery().lastError().text();
        return -1;
    }
    if (page.isEmpty())
        return 0;

    BackupColumns layout;
    if (!layout.read(db, table, driver->readTableDefinition(db, table), driver)) {
        *error = layout.error();
        return -1;
    }
    if (!pager.selectRows(layout.selectText(quoted), page)) {
        *error = pager.rows().lastError().text();
        return -1;
    }
    QSqlQuery &rows = pager.rows();
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        *error = file.errorString();
        return -1;
    }
    QDataStream out(&file);
    out.setVersion(QDataStream::Qt_5_15);
    int appended = 0;
    while (rows.next()) {
        out << layout.row(rows);
        ++appended;
    }
    file.close();
    // Checked after close(), which flushes the buffer, so that a failed last write is noticed
    // while the ids still wait.
    if (out.status() != QDataStream::Ok || file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("write failed: ") + file.errorString();
        return -1;
    }
    // next() returns false at an error as well as at the end.
    if (rows.lastError().isValid()) {
        *error = rows.lastError().text();
        return -1;
    }
    if (!pager.remove(page)) {
        *error = pager.lastQuery().lastError().text();
        return -1;
    }
    // A page whose rows are all gone is no end: 0 would tell the engine that no ids are left.
    return appended == 0 ? kPageWithoutRows : appended;
}

} // namespace

int appendBackupPart(const QString &url, const QString &file, const QString &table, int limit, QString *error)
{
    bool ok = false;
    QSqlDatabase db = Database::open(url, &ok);
    if (!ok) {
        *error = Database::lastError();
        Database::close(db);
        return -1;
    }
    int result = kPageWithoutRows;
    // With a limit of 100, a first page whose rows are all gone gives -2, and a second with 40
    // rows left ends the loop with 40.
    while (result == kPageWithoutRows)
        result = appendRows(db, file, table, limit, error);
    Database::close(db);
    return result;
}
