#include "temppager.h"

#include "backupcolumns.h"
#include "databasedriver.h"
#include "pgconnection.h"

#include <libpq-fe.h>

TempPager::TempPager(QSqlDatabase db, const QString &table, const DatabaseDriver *driver, int limit)
    : m_db(db)
    , m_qsTable(table)
    , m_bKeyset(keysetPages(driver))
    , m_page(db)
    , m_rows(db)
    , m_remove(db)
{
    const QString from = m_bKeyset ? QStringLiteral("quv_temp where table_name = ? and id > ? order by id")
                                   : QStringLiteral("quv_temp where table_name = ?");
    m_qsPageText = driver->sqlText(DatabaseDriver::LimitedSelectText, QVariantList{QStringLiteral("id"), from, limit}).toString();
    m_page.setForwardOnly(true);
    m_rows.setForwardOnly(true);
}

// The server keeps deleted ids as dead rows until a vacuum, so a page taken from the front of
// quv_temp would step over every id already written, once per page: there each page starts
// after the last id read, through the id index. The embedded engine removes deleted rows at
// once, so its first ids are the next page, and an ordered page would make it sort them all.
bool TempPager::keysetPages(const DatabaseDriver *driver)
{
    return driver && driver->name() == QLatin1String("postgresql");
}

void TempPager::prepareTable(QSqlDatabase db, const DatabaseDriver *driver)
{
    // A table filled a moment ago has no statistics; the planner would guess that one table's
    // ids are a small part of it, read them all through the table-name index and sort them for
    // every page.
    // The planner needs little of them: that the table's name is every row's and how the ids
    // spread, which a sample of a tenth of the usual size shows as well (taking and sorting the
    // sample was most of the statement's time). The smaller target holds for the transaction
    // the two statements make together; in a transaction of the caller's it would last to that
    // transaction's end, so there the statistics are taken as before.
    if (!keysetPages(driver))
        return;
    PGconn *conn = PgConnection::handle(db);
    if (conn && PQtransactionStatus(conn) == PQTRANS_IDLE)
        QSqlQuery(db).exec(QStringLiteral("set local default_statistics_target = 10; analyze quv_temp"));
    else
        QSqlQuery(db).exec(QStringLiteral("analyze quv_temp"));
}

bool TempPager::next(QVariantList *page)
{
    page->clear();
    m_last = &m_page;
    if (m_qsPageText.isEmpty())
        return false;
    if (!m_bPagePrepared) {
        if (!m_page.prepare(m_qsPageText))
            return false;
        m_bPagePrepared = true;
    }
    m_page.bindValue(0, m_qsTable);
    m_qsPageStart = m_qsLastId;
    if (m_bKeyset)
        m_page.bindValue(1, m_qsLastId);
    if (!m_page.exec())
        return false;
    while (m_page.next())
        *page << m_page.value(0);
    // An open result would keep the embedded engine's table locked against the deletes.
    m_page.finish();
    if (!page->isEmpty())
        m_qsLastId = page->last().toString();
    return true;
}

bool TempPager::selectRows(const QString &selectText, const QVariantList &page)
{
    m_last = &m_rows;
    if (!m_rows.prepare(selectText + QStringLiteral(" where id in (") + BackupColumns::placeholders(page.size()) + QLatin1Char(')')))
        return false;
    for (int i = 0; i < page.size(); ++i)
        m_rows.bindValue(i, page.at(i));
    return m_rows.exec();
}

bool TempPager::remove(const QVariantList &page)
{
    m_rows.finish();
    m_last = &m_remove;
    if (m_bKeyset) {
        // The page is the ids after the one before it up to its last, in id order: one range
        // of the id index instead of a look-up per id.
        if (!m_bRemovePrepared
            && !(m_bRemovePrepared = m_remove.prepare(
                     QStringLiteral("delete from quv_temp where table_name = ? and id > ? and id <= ?"))))
            return false;
        m_remove.bindValue(0, m_qsTable);
        m_remove.bindValue(1, m_qsPageStart);
        m_remove.bindValue(2, page.isEmpty() ? m_qsPageStart : page.last().toString());
        return m_remove.exec();
    }
    if (!m_remove.prepare(QStringLiteral("delete from quv_temp where table_name = ? and id in (")
                          + BackupColumns::placeholders(page.size()) + QLatin1Char(')')))
        return false;
    m_remove.bindValue(0, m_qsTable);
    for (int i = 0; i < page.size(); ++i)
        m_remove.bindValue(i + 1, page.at(i));
    return m_remove.exec();
}
