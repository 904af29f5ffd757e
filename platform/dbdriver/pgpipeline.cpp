#include "pgpipeline_p.h"

#include "pgconnection.h"

#include <QVariant>

#include <libpq-fe.h>

namespace {

// Statements sent before their answers are read: their text and answers stay far below what the
// socket buffers hold, so neither side blocks on a full buffer while the other writes.
const int ChunkSize = 64;

// Reads the answers of `count` statements that start at `first`; false when the connection
// broke (the statements without an answer are reported failed).
bool readAnswers(PGconn *conn, int first, int count, QStringList *errors)
{
    for (int i = 0; i < count; ++i) {
        QString failure;
        // The statement's results, then the end of its result set.
        while (PGresult *result = PQgetResult(conn)) {
            const ExecStatusType status = PQresultStatus(result);
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY
                && failure.isEmpty())
                failure = PgConnection::errorText(conn, result);
            PQclear(result);
        }
        // The sync that closes the statement's own transaction.
        PGresult *sync = PQgetResult(conn);
        const bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
        PQclear(sync);
        if (!failure.isEmpty())
            *errors << QStringLiteral("statement %1: %2").arg(first + i + 1).arg(failure);
        if (!synced) {
            for (int j = i + (failure.isEmpty() ? 0 : 1); j < count; ++j)
                *errors << QStringLiteral("statement %1: %2").arg(first + j + 1).arg(PgConnection::errorText(conn, nullptr));
            return false;
        }
    }
    return true;
}

} // namespace

bool PgPipeline::run(QSqlDatabase &db, const QStringList &statements, QStringList *errors)
{
    PGconn *conn = PgConnection::handle(db);
    if (!conn || PQlibVersion() < 140000 || PQstatus(conn) != CONNECTION_OK
        || PQtransactionStatus(conn) != PQTRANS_IDLE || PQpipelineStatus(conn) != PQ_PIPELINE_OFF)
        return false;
    if (PQenterPipelineMode(conn) != 1)
        return false;
    for (int first = 0; first < statements.size(); first += ChunkSize) {
        const int count = qMin(ChunkSize, statements.size() - first);
        int sent = 0;
        while (sent < count) {
            const QByteArray text = statements.at(first + sent).toUtf8();
            if (PQsendQueryParams(conn, text.constData(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1
                || PQpipelineSync(conn) != 1)
                break;
            ++sent;
        }
        const bool flushed = PQflush(conn) == 0;
        const bool answered = readAnswers(conn, first, sent, errors);
        if (sent < count || !flushed || !answered) {
            // The connection broke: what was not sent did not run.
            for (int j = first + sent; j < statements.size(); ++j)
                *errors << QStringLiteral("statement %1: %2").arg(j + 1).arg(PgConnection::errorText(conn, nullptr));
            break;
        }
    }
    // Left in pipeline mode the connection would refuse the driver's next statement; a broken one
    // is closed, so that the thread opens it again for the next request.
    if (PQstatus(conn) != CONNECTION_OK || PQexitPipelineMode(conn) != 1)
        db.close();
    return true;
}
