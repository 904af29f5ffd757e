#ifndef QUV_PGCONNECTION_H
#define QUV_PGCONNECTION_H

#include <QSqlDatabase>
#include <QString>

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

// The libpq connection under a connection of Qt's PostgreSQL driver, for what that driver does
// not offer (pipelines, bulk loads).
namespace PgConnection {

// Null for another driver or a connection without handle.
PGconn *handle(const QSqlDatabase &db);
// "ERROR <state>: <primary message>" of a failed result (the connection's message without
// one): libpq's full text may quote a statement or a row of data, which must not reach a log.
QString errorText(PGconn *conn, const PGresult *result);
// Whether a PostgreSQL connection is known to be gone (libpq has seen its server leave). Qt's
// driver still calls such a connection open; a server that left while the connection idled is
// only seen at the next statement.
bool isBroken(const QSqlDatabase &db);

} // namespace PgConnection

#endif
