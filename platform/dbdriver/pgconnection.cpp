/*
 * Reaches the libpq connection inside a Qt database object and reads its errors and state;
 * isBroken builds on handle.
 */
#include "pgconnection.h"

#include <QSqlDriver>
#include <QVariant>

#include <libpq-fe.h>

PGconn *PgConnection::handle(const QSqlDatabase &db)
{
    if (db.driverName() != QLatin1String("QPSQL") || !db.driver())
        return nullptr;
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "PGconn*") != 0)
        return nullptr;
    // The variant stores the pointer itself, so its data is a pointer to a PGconn pointer. The
    // driver keeps ownership: callers must not finish it.
    return *static_cast<PGconn *const *>(handle.constData());
}

QString PgConnection::errorText(PGconn *conn, const PGresult *result)
{
    if (!result)
        return QString::fromUtf8(PQerrorMessage(conn)).trimmed();
    const char *state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char *primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    return QStringLiteral("ERROR %1: %2").arg(QString::fromLatin1(state ? state : "?"),
                                               QString::fromUtf8(primary ? primary : PQresultErrorMessage(result)).trimmed());
}

bool PgConnection::isBroken(const QSqlDatabase &db)
{
    PGconn *conn = handle(db);
    // PQstatus reads libpq's local state without asking the server; a null handle gives false.
    return conn && PQstatus(conn) == CONNECTION_BAD;
}
