#ifndef QUV_PGPIPELINE_P_H
#define QUV_PGPIPELINE_P_H

#include <QSqlDatabase>
#include <QStringList>

namespace PgPipeline {

// Where a run lost its connection: the first statement not known to have run, and the id of
// that statement's transaction when the server had begun it (its commit may have been done with
// its answer lost), else 0.
struct Lost
{
    int at = -1;
    qint64 transaction = 0;
};

// Runs the statements on a PostgreSQL connection the way one client session sends them one after
// the other, each in a transaction of its own (a failing one changes nothing for the others),
// but without waiting for each answer before the next statement goes out: libpq's pipeline mode,
// a sync after every statement, in chunks whose answers are read before the next chunk is sent.
// False when the connection cannot be used this way (another driver, a libpq before 14, a
// connection inside a transaction): nothing was sent then and the caller runs them itself.
// Otherwise true, with one "statement N: error" text per failed statement in `errors`; when the
// connection broke, `lost` says from where the statements did not run (those after the break are
// not reported in `errors`), and the connection is closed.
bool run(QSqlDatabase &db, const QStringList &statements, QStringList *errors, Lost *lost);

// Whether the transaction of an earlier connection committed, asked of the server: 1 yes, 0 no,
// -1 not known yet (the connection failed too, or the transaction still runs), with the reason.
int committed(QSqlDatabase &db, qint64 transaction, QString *error);

} // namespace PgPipeline

#endif
