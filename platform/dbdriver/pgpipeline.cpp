#include "pgpipeline_p.h"

#include "pgconnection.h"

#include <QRegularExpression>
#include <QVariant>

#include <libpq-fe.h>

#include <cstdlib>

namespace {

// Statements of one chunk, sent before their answers are read: their text and answers stay far
// below what the socket buffers hold, so neither side blocks on a full buffer while the other
// writes. It also bounds what a lost connection leaves in doubt.
const int ChunkSize = 64;

// Read back before any statement of a chunk goes out: the chunk can only commit after its id
// reached us, so a lost connection never hides a commit whose transaction we cannot name. A
// server that resets the connection throws away answers it had already sent, so an id that
// followed the statements would not do.
const char TransactionIdQuery[] = "select txid_current()";
const char BeginQuery[] = "begin";
const char CommitQuery[] = "commit";
const char RollbackQuery[] = "rollback";
// One statement's failure undoes that statement alone, as if it had run in a transaction of
// its own.
const char SavepointQuery[] = "savepoint quv_statement";
const char ReleaseQuery[] = "release savepoint quv_statement";
const char RollbackToQuery[] = "rollback to savepoint quv_statement";
// The server refuses the statement inside a transaction block or a savepoint (VACUUM, CREATE
// DATABASE, CREATE INDEX CONCURRENTLY, ALTER SYSTEM, ...); it refuses before doing anything.
const char RefusedInTransactionState[] = "25001";

// What one query of a pipeline answered.
struct Answer
{
    bool ok = true;
    // Not run: a query before it in the same sync failed.
    bool skipped = false;
    QString error;
    QByteArray state;
    qint64 value = 0;
};

Answer readQuery(PGconn *conn)
{
    Answer answer;
    while (PGresult *result = PQgetResult(conn)) {
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_TUPLES_OK && PQntuples(result) > 0 && !PQgetisnull(result, 0, 0))
            answer.value = std::strtoll(PQgetvalue(result, 0, 0), nullptr, 10);
        if (status == PGRES_PIPELINE_ABORTED) {
            answer.ok = false;
            answer.skipped = true;
        } else if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY && answer.ok) {
            answer.ok = false;
            answer.error = PgConnection::errorText(conn, result);
            const char *state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
            answer.state = state ? state : "";
        }
        PQclear(result);
    }
    return answer;
}

// Whether a query ran and failed by itself (not merely skipped after an earlier failure).
bool failedItself(const Answer &answer)
{
    return !answer.ok && !answer.skipped;
}

bool readSync(PGconn *conn)
{
    PGresult *sync = PQgetResult(conn);
    const bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    PQclear(sync);
    return synced;
}

bool send(PGconn *conn, const char *text)
{
    return PQsendQueryParams(conn, text, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
}

bool send(PGconn *conn, const QString &statement)
{
    return send(conn, statement.toUtf8().constData());
}

// A statement alone, in an implicit transaction of its own, followed there by the transaction id
// (after it: a statement that commits by itself must be the first of its implicit transaction).
// Its id is not known before it commits, but those that run alone do no harm when run again
// after a lost answer (a vacuum, an index built concurrently) or fail the second time (a
// database made or dropped); inside a transaction the list opened itself, the id of that
// transaction, read after its begin, settles the statements in it.
bool sendAlone(PGconn *conn, const QString &statement)
{
    return send(conn, statement) && send(conn, TransactionIdQuery) && PQsendFlushRequest(conn) == 1
        && PQpipelineSync(conn) == 1;
}

// Reads the answer of a statement sent with sendAlone, with the id of its transaction in
// `transaction`; false when the connection broke, with `lost` naming it and the transaction it
// may have committed in.
bool readAlone(PGconn *conn, int index, QStringList *errors, PgPipeline::Lost *lost, qint64 *transaction)
{
    const Answer statement = readQuery(conn);
    const Answer id = readQuery(conn);
    *transaction = id.value;
    if (!readSync(conn)) {
        *lost = PgPipeline::Lost{index, id.value, id.value != 0 ? 1 : 0};
        return false;
    }
    const QString failure = !statement.ok ? statement.error : id.value == 0 ? id.error : QString();
    if (!failure.isEmpty())
        *errors << QStringLiteral("statement %1: %2").arg(index + 1).arg(failure);
    return true;
}

// The statements of a list, chunk by chunk, on a connection in pipeline mode.
class ChunkRunner
{
public:
    ChunkRunner(PGconn *conn, const QStringList &statements, QStringList *errors, PgPipeline::Lost *lost)
        : m_conn(conn)
        , m_statements(statements)
        , m_errors(errors)
        , m_lost(lost)
    {
    }

    // False when the connection broke; `lost` says where.
    bool runAll();

private:
    enum Outcome { Committed, CommitFailed, Refused, Broken };
    struct Chunk
    {
        int first = 0;
        int end = 0;
        qint64 transaction = 0;
        // The statement at `end` was refused inside the chunk and runs alone next.
        bool aloneNext = false;
        QStringList errors;
    };
    // What one round of a chunk answered.
    struct Round
    {
        int failedAt = -1;
        Answer failure;
        // A savepoint of ours failed or was refused: what the server said.
        QString bookkeepingError;
        Answer commit;
    };

    int chunkEnd(int first, int limit) const;
    bool runAlone(int index);
    Outcome runChunk(Chunk *chunk);
    Outcome beginChunk(Chunk *chunk);
    bool sendRound(const Chunk &chunk, int from, bool rollbackFirst);
    bool readRound(const Chunk &chunk, int from, bool rollbackFirst, Round *round);
    Outcome abandon(const Chunk &chunk);
    Outcome lose(const Chunk &chunk);

    PGconn *m_conn;
    const QStringList &m_statements;
    QStringList *m_errors;
    PgPipeline::Lost *m_lost;
    // A statement of the list opened a transaction of its own (begin) that is still open: the
    // statements up to its end run alone inside it, as in a session, and go back from its
    // beginning when the connection breaks (the server rolled all of it back unless it
    // committed).
    int m_openedAt = -1;
    qint64 m_opened = 0;
};

bool ChunkRunner::runAll()
{
    int at = 0;
    // After a failed commit the statements of that chunk run again one chunk each, so that the
    // one whose commit fails (a deferred check) fails alone.
    int singlyUntil = 0;
    while (at < m_statements.size()) {
        if (m_openedAt >= 0 || PgPipeline::runsAlone(m_statements.at(at))) {
            if (!runAlone(at))
                return false;
            ++at;
            continue;
        }
        Chunk chunk;
        chunk.first = at;
        chunk.end = chunkEnd(at, at < singlyUntil ? 1 : ChunkSize);
        const Outcome outcome = runChunk(&chunk);
        if (outcome == Broken)
            return false;
        if (outcome == CommitFailed && chunk.end - chunk.first > 1) {
            singlyUntil = chunk.end;
            continue;
        }
        *m_errors << chunk.errors;
        at = chunk.end;
        if (chunk.aloneNext) {
            if (!runAlone(at))
                return false;
            ++at;
        }
    }
    return true;
}

int ChunkRunner::chunkEnd(int first, int limit) const
{
    int end = first + 1;
    while (end < m_statements.size() && end - first < limit && !PgPipeline::runsAlone(m_statements.at(end)))
        ++end;
    return end;
}

bool ChunkRunner::runAlone(int index)
{
    // A statement whose sending failed half-way may still have reached the server: it is read
    // like the others, and its missing sync makes it lost.
    if (sendAlone(m_conn, m_statements.at(index)))
        PQflush(m_conn);
    qint64 transaction = 0;
    if (!readAlone(m_conn, index, m_errors, m_lost, &transaction)) {
        if (m_openedAt >= 0)
            *m_lost = PgPipeline::Lost{m_openedAt, m_opened, index - m_openedAt + 1};
        return false;
    }
    const PGTransactionStatusType status = PQtransactionStatus(m_conn);
    if (status != PQTRANS_INTRANS && status != PQTRANS_INERROR) {
        m_openedAt = -1;
    } else if (m_openedAt < 0) {
        m_openedAt = index;
        m_opened = transaction;
    }
    return true;
}

ChunkRunner::Outcome ChunkRunner::runChunk(Chunk *chunk)
{
    const Outcome begun = beginChunk(chunk);
    if (begun != Committed)
        return begun;
    int from = chunk->first;
    bool rollbackFirst = false;
    for (;;) {
        Round round;
        const bool sent = sendRound(*chunk, from, rollbackFirst);
        if (!readRound(*chunk, from, rollbackFirst, &round) || !sent)
            return lose(*chunk);
        // Either way nothing of the chunk is committed; a chunk of one statement reports it
        // as that statement's failure, a longer one runs again statement by statement.
        if (!round.bookkeepingError.isEmpty() || (round.failedAt < 0 && !round.commit.ok)) {
            const QString error = round.bookkeepingError.isEmpty() ? round.commit.error : round.bookkeepingError;
            chunk->errors = QStringList{QStringLiteral("statement %1: %2").arg(chunk->first + 1).arg(error)};
            if (round.bookkeepingError.isEmpty() && PQtransactionStatus(m_conn) == PQTRANS_IDLE)
                return CommitFailed;
            return abandon(*chunk);
        }
        if (round.failedAt < 0)
            return Committed;
        // The transaction waits in its failed state at the failed statement's savepoint; the
        // statements after it were skipped and go out again behind the rollback to it.
        rollbackFirst = true;
        from = round.failedAt + 1;
        if (round.failure.state == RefusedInTransactionState) {
            chunk->end = round.failedAt;
            chunk->aloneNext = true;
            from = chunk->end;
        } else {
            chunk->errors << QStringLiteral("statement %1: %2").arg(round.failedAt + 1).arg(round.failure.error);
        }
    }
}

// Opens the chunk's transaction and reads its id back. A server that cannot give the id (a
// standby) fails the chunk's statements with its answer, as it would fail them one by one.
ChunkRunner::Outcome ChunkRunner::beginChunk(Chunk *chunk)
{
    const bool sent = send(m_conn, BeginQuery) && send(m_conn, TransactionIdQuery) && PQpipelineSync(m_conn) == 1
        && PQflush(m_conn) == 0;
    const Answer begin = readQuery(m_conn);
    const Answer id = readQuery(m_conn);
    if (!readSync(m_conn) || !sent || PQstatus(m_conn) != CONNECTION_OK) {
        // Nothing of the chunk was sent: it did not run.
        *m_lost = PgPipeline::Lost{chunk->first, 0, 0};
        return Broken;
    }
    chunk->transaction = id.value;
    if (begin.ok && id.ok && id.value != 0)
        return Committed;
    const QString error = !begin.ok ? begin.error : id.error;
    if (abandon(*chunk) == Broken)
        return Broken;
    chunk->errors.clear();
    for (int i = chunk->first; i < chunk->end; ++i)
        chunk->errors << QStringLiteral("statement %1: %2").arg(i + 1).arg(error);
    return Refused;
}

bool ChunkRunner::sendRound(const Chunk &chunk, int from, bool rollbackFirst)
{
    bool ok = !rollbackFirst || (send(m_conn, RollbackToQuery) && send(m_conn, ReleaseQuery));
    for (int i = from; ok && i < chunk.end; ++i)
        ok = send(m_conn, SavepointQuery) && send(m_conn, m_statements.at(i)) && send(m_conn, ReleaseQuery);
    return ok && send(m_conn, CommitQuery) && PQpipelineSync(m_conn) == 1 && PQflush(m_conn) == 0;
}

// False when the connection broke under the round.
bool ChunkRunner::readRound(const Chunk &chunk, int from, bool rollbackFirst, Round *round)
{
    if (rollbackFirst) {
        const Answer rollback = readQuery(m_conn);
        const Answer release = readQuery(m_conn);
        if (!rollback.ok || !release.ok)
            round->bookkeepingError = !rollback.ok ? rollback.error : release.error;
    }
    for (int i = from; i < chunk.end; ++i) {
        const Answer savepoint = readQuery(m_conn);
        const Answer statement = readQuery(m_conn);
        const Answer release = readQuery(m_conn);
        if (round->failedAt < 0 && savepoint.ok && failedItself(statement)) {
            round->failedAt = i;
            round->failure = statement;
        }
        if (round->bookkeepingError.isEmpty() && (failedItself(savepoint) || failedItself(release)))
            round->bookkeepingError = failedItself(savepoint) ? savepoint.error : release.error;
    }
    round->commit = readQuery(m_conn);
    return readSync(m_conn) && PQstatus(m_conn) == CONNECTION_OK;
}

// Rolls the chunk's transaction back after a failure of our own statements around it; the
// chunk then runs again statement by statement.
ChunkRunner::Outcome ChunkRunner::abandon(const Chunk &chunk)
{
    const bool sent = send(m_conn, RollbackQuery) && PQpipelineSync(m_conn) == 1 && PQflush(m_conn) == 0;
    readQuery(m_conn);
    if (!readSync(m_conn) || !sent || PQtransactionStatus(m_conn) != PQTRANS_IDLE)
        return lose(chunk);
    return CommitFailed;
}

ChunkRunner::Outcome ChunkRunner::lose(const Chunk &chunk)
{
    *m_lost = PgPipeline::Lost{chunk.first, chunk.transaction, chunk.transaction != 0 ? chunk.end - chunk.first : 0};
    return Broken;
}

} // namespace

bool PgPipeline::runsAlone(const QString &statement)
{
    // Leading blanks and comments, then a word that opens, ends or marks a transaction; inside a
    // chunk it would end or undo the chunk's transaction, or be swallowed by it.
    static const QRegularExpression control(
        QStringLiteral("^(?:\\s+|--[^\\n]*(?:\\n|$)|/\\*.*?\\*/)*"
                       "(?:begin|start|commit|end|rollback|abort|savepoint|release|prepare\\s+transaction)\\b"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    return control.match(statement).hasMatch();
}

bool PgPipeline::run(QSqlDatabase &db, const QStringList &statements, QStringList *errors, Lost *lost)
{
    PGconn *conn = PgConnection::handle(db);
    if (!conn || PQlibVersion() < 140000 || PQstatus(conn) != CONNECTION_OK
        || PQtransactionStatus(conn) != PQTRANS_IDLE || PQpipelineStatus(conn) != PQ_PIPELINE_OFF)
        return false;
    if (PQenterPipelineMode(conn) != 1)
        return false;
    *lost = Lost();
    if (!ChunkRunner(conn, statements, errors, lost).runAll()) {
        if (lost->at < 0)
            lost->at = 0;
        errors->append(QStringLiteral("statement %1: %2").arg(lost->at + 1).arg(PgConnection::errorText(conn, nullptr)));
    }
    // Left in pipeline mode the connection would refuse the driver's next statement; a broken one
    // is closed, so that the thread opens it again for the next request.
    if (lost->at >= 0 || PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE
        || PQexitPipelineMode(conn) != 1)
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
