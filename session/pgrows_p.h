#ifndef QUV_PGROWS_P_H
#define QUV_PGROWS_P_H

#include <QByteArray>
#include <QList>
#include <QSqlDatabase>
#include <QVariant>
#include <QVector>

#include <vector>

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

// What the page readers share: the rows of a result as Qt's driver makes them, and the text
// form of an array of ids that the row statement takes as its one parameter.
namespace PgRows {

std::vector<QVariantList> decode(const PGresult *result, const QVector<int> &kinds, const QVector<int> &types, int policy);
// Each id quoted, its quotes and backslashes escaped.
QByteArray idArray(const QList<QByteArray> &ids);

// The server plans a prepared statement anew at every execution as long as its generic plan
// looks dearer than the custom ones, which for the page statements it always does (it guesses
// more rows for a range or an array it does not see) although both are the same index scans:
// that planning is server time on every page's path. Sets the session's plan_cache_mode so that
// the generic plan is used; the setting before, empty when the server has no such setting or it
// was not changed.
QByteArray forceGenericPlans(PGconn *conn);
// Sets plan_cache_mode back to what forceGenericPlans found (nothing for an empty one).
void restorePlanCacheMode(PGconn *conn, const QByteArray &before);

// A reading's session plans generically while this lives, and then gets back what it had; a
// reading that closed the connection leaves nothing to give back.
class GenericPlans
{
public:
    GenericPlans(const QSqlDatabase &db, PGconn *conn)
        : m_db(db)
        , m_conn(conn)
        , m_before(forceGenericPlans(conn))
    {
    }
    ~GenericPlans()
    {
        if (m_db.isOpen())
            restorePlanCacheMode(m_conn, m_before);
    }
    GenericPlans(const GenericPlans &) = delete;
    GenericPlans &operator=(const GenericPlans &) = delete;

private:
    const QSqlDatabase m_db;
    PGconn *const m_conn;
    const QByteArray m_before;
};

} // namespace PgRows

#endif
