#ifndef QUV_PGPIPELINE_P_H
#define QUV_PGPIPELINE_P_H

#include <QSqlDatabase>
#include <QStringList>

namespace PgPipeline {

// Runs the statements on a PostgreSQL connection the way one client session sends them one after
// the other, each in a transaction of its own (a failing one changes nothing for the others),
// but without waiting for each answer before the next statement goes out: libpq's pipeline mode,
// a sync after every statement, in chunks whose answers are read before the next chunk is sent.
// False when the connection cannot be used this way (another driver, a libpq before 14, a
// connection inside a transaction): nothing was sent then and the caller runs them itself.
// Otherwise true, with one "statement N: error" text per failed statement in `errors`.
bool run(QSqlDatabase &db, const QStringList &statements, QStringList *errors);

} // namespace PgPipeline

#endif
