#ifndef QUV_TEMPPAGER_H
#define QUV_TEMPPAGER_H

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

class DatabaseDriver;

// The pages of a table's ids waiting in quv_temp, as the backup reads a large table, and the
// statements on them. The statements with fixed parameters are prepared once; the row statement,
// whose bound ids change, anew for each page, so the server plans it for the ids it gets.
class TempPager
{
public:
    TempPager(QSqlDatabase db, const QString &table, const DatabaseDriver *driver, int limit);

    // After quv_temp was filled: what the dialect needs to read its pages cheaply.
    static void prepareTable(QSqlDatabase db, const DatabaseDriver *driver);

    // The next page (empty when no ids are left); false when the statement failed, which
    // lastQuery() then holds.
    bool next(QVariantList *page);
    // The rows of the page: selectText (the columns and the quoted table) with the ids bound.
    // False when the statement failed; rows() holds it either way.
    bool selectRows(const QString &selectText, const QVariantList &page);
    QSqlQuery &rows() { return m_rows; }
    // Takes the page's ids out of quv_temp.
    bool remove(const QVariantList &page);
    const QSqlQuery &lastQuery() const { return *m_last; }

private:
    static bool keysetPages(const DatabaseDriver *driver);

    QSqlDatabase m_db;
    QString m_qsTable;
    bool m_bKeyset;
    QString m_qsPageText;
    QString m_qsLastId = QStringLiteral("");
    // The id before the current page.
    QString m_qsPageStart = QStringLiteral("");
    bool m_bPagePrepared = false;
    bool m_bRemovePrepared = false;
    QSqlQuery m_page;
    QSqlQuery m_rows;
    QSqlQuery m_remove;
    const QSqlQuery *m_last = &m_page;
};

#endif
