#include "pgpipeline_p.h"

#include "pgconnection.h"

#include <QVariant>

#include <libpq-fe.h>

#include <cstdlib>

namespace {

// Statements sent before their answers are read: their text and answers stay far below what the
// socket buffers hold, so neither side blocks on a full buffer while the other writes.
const int ChunkSize = 64;

// Every statement is followed in its implicit transaction by this, whose answer the server sends
// at once (a flush request follows it) and before the sync that commits: a lost connection then
// tells a statement whose commit cannot have been done (no id came) from one whose commit may be
// done (the id came, the sync did not). After the statement, not before it: a statement that
// commits by itself (VACUUM, CREATE DATABASE) must be the first of its implicit transaction.
const char TransactionIdQuery[] = "select txid_current()";

// Reads the results of one query up to its end; the first failure lands in `failure`, the first
// column of a returned row in `value`.
void readQuery(PGconn *conn, QString *failure, qint64 *value)
{
    while (PGresult *result = PQgetResult(conn)) {
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_TUPLES_OK && value && PQntuples(result) > 0 && !PQgetisnull(result, 0, 0))
            *value = std::strtoll(PQgetvalue(result, 0, 0), nullptr, 10);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY && failure->isEmpty())
            *failure = PgConnection::errorText(conn, result);
        PQclear(result);
    }
}

// Reads the answers of `count` statements that start at `first`; false when the connection
// broke, with `lost` naming the first statement whose sync did not come.
bool readAnswers(PGconn *conn, int first, int count, QStringList *errors, PgPipeline::Lost *lost)
{
    for (int i = 0; i < count; ++i) {
        QString failure;
        qint64 transaction = 0;
        readQuery(conn, &failure, nullptr);
        // Skipped by the server after a failed statement; its failure is the statement's.
        QString idFailure;
        readQuery(conn, &idFailure, &transaction);
        if (failure.isEmpty() && transaction == 0)
            failure = idFailure;
        // The sync that closes the statement's own transaction.
        PGresult *sync = PQgetResult(conn);
        const bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
        PQclear(sync);
        if (!synced) {
            lost->at = first + i;
            lost->transaction = transaction;
            return false;
        }
        if (!failure.isEmpty())
            *errors << QStringLiteral("statement %1: %2").arg(first + i + 1).arg(failure);
    }
    return true;
}

bool sendStatement(PGconn *conn, const QString &statement)
{
    const QByteArray text = statement.toUtf8();
    return PQsendQueryParams(conn, text.constData(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1
        && PQsendQueryParams(conn, TransactionIdQuery, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1
        && PQsendFlushRequest(conn) == 1 && PQpipelineSync(conn) == 1;
}

} // namespace

bool PgPipeline::run(QSqlDatabase &db, const QStringList &statements, QStringList *errors, Lost *lost)
{
    PGconn *conn = PgConnection::handle(db);
    if (!conn || PQlibVersion() < 140000 || PQstatus(conn) != CONNECTION_OK
        || PQtransactionStatus(conn) != PQTRANS_IDLE || PQpipelineStatus(conn) != PQ_PIPELINE_OFF)
        return false;
    if (PQenterPipelineMode(conn) != 1)
        return false;
    *lost = Lost();
    for (int first = 0; first < statements.size(); first += ChunkSize) {
        const int count = qMin(ChunkSize, statements.size() - first);
        int sent = 0;
        while (sent < count && sendStatement(conn, statements.at(first + sent)))
            ++sent;
        const bool flushed = PQflush(conn) == 0;
        // A statement whose sending failed half-way may still have reached the server: it is read
        // like the others, and its missing sync makes it the first one lost.
        const bool answered = readAnswers(conn, first, qMin(count, sent + 1), errors, lost);
        if (!answered || sent < count || !flushed) {
            if (lost->at < 0)
                lost->at = first + sent;
            errors->append(QStringLiteral("statement %1: %2").arg(lost->at + 1).arg(PgConnection::errorText(conn, nullptr)));
            break;
        }
    }
    // Left in pipeline mode the connection would refuse the driver's next statement; a broken one
    // is closed, so that the thread opens it again for the next request.
    if (lost->at >= 0 || PQstatus(conn) != CONNECTION_OK || PQexitPipelineMode(conn) != 1)
        db.close();
    return true;
}

int PgPipeline::committed(QSqlDatabase &db, qint64 transaction, QString *error)
{
    PGconn *conn = PgConnection::handle(db);
    if (!conn) {
        *error = QStringLiteral("not a PostgreSQL connection");
        return -1;
    }
    const QByteArray id = QByteArray::number(transaction);
    const char *values[] = {id.constData()};
    PGresult *result = PQexecParams(conn, "select txid_status($1::bigint)", 1, nullptr, values, nullptr, nullptr, 0);
    int answer = -1;
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1) {
        const QByteArray status = PQgetisnull(result, 0, 0) ? QByteArray() : QByteArray(PQgetvalue(result, 0, 0));
        // No status: the id is older than what the server keeps, long since ended either way; one
        // from before a new cluster was made is refused as "in the future" below.
        answer = status == "committed" ? 1 : status == "in progress" ? -1 : 0;
        if (answer < 0)
            *error = QStringLiteral("transaction %1 is still in progress").arg(transaction);
    } else if (PQstatus(conn) == CONNECTION_OK) {
        const char *state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        // The id belongs to no transaction of this server.
        if (state && qstrcmp(state, "22023") == 0)
            answer = 0;
        *error = PgConnection::errorText(conn, result);
    } else {
        *error = PgConnection::errorText(conn, result);
    }
    PQclear(result);
    if (PQstatus(conn) != CONNECTION_OK)
        db.close();
    return answer;
}
