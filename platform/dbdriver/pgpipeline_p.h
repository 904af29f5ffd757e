#ifndef QUV_PGPIPELINE_P_H
#define QUV_PGPIPELINE_P_H

#include <QSqlDatabase>
#include <QStringList>

namespace PgPipeline {

// Where a run lost its connection: the first statement not known to have run, and, when the
// server may have committed the statements from there, the id of the transaction that holds
// them (else 0) and how many of them it holds: all of them ran when it committed, none did when
// it did not.
struct Lost
{
    int at = -1;
    qint64 transaction = 0;
    int count = 0;
};

// Runs the statements on a PostgreSQL connection the way one client session sends them one after
// the other, a failing one changing nothing for the others, but without waiting for each answer
// before the next statement goes out (libpq's pipeline mode). They run in chunks, each in one
// transaction whose id is read back before any of its statements is sent, each statement in a
// savepoint of its own; a statement the server refuses inside a transaction block, or one that
// ends or opens a transaction itself, runs alone in a transaction of its own. A lost connection
// then leaves at most one chunk in doubt, which its transaction's status settles.
// False when the connection cannot be used this way (another driver, a libpq before 14, a
// connection inside a transaction): nothing was sent then and the caller runs them itself.
// Otherwise true, with one "statement N: error" text per failed statement in `errors`; when the
// connection broke, `lost` says from where the statements did not run (those after the break are
// not reported in `errors`), and the connection is closed.
bool run(QSqlDatabase &db, const QStringList &statements, QStringList *errors, Lost *lost);

// Whether the statement must not share the transaction of a chunk: it opens, ends or marks a
// transaction itself.
bool runsAlone(const QString &statement);

// Whether the transaction of an earlier connection committed, asked of the server: 1 yes, 0 no,
// -1 not known yet (the connection failed too, or the transaction still runs), with the reason.
int committed(QSqlDatabase &db, qint64 transaction, QString *error);

} // namespace PgPipeline

#endif
