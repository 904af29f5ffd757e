#ifndef QUV_STATEMENTCACHE_P_H
#define QUV_STATEMENTCACHE_P_H

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

// Prepared statements kept per thread and connection, so that repeated entry operations do not
// prepare (and on a server, plan) the same text again. Entries die with Database::close of
// their connection, when the connection's driver went away, or when the cache grows too big.
namespace StatementCache {

// The cached query for that text, prepared on db; null with *error set when preparing failed.
// *fresh tells whether it was prepared just now.
QSqlQuery *acquire(const QSqlDatabase &db, const QString &sql, QString *error, bool *fresh);
// Drops a query that failed, so that the next use prepares it afresh.
void discard(const QSqlDatabase &db, const QString &sql);
// Forgets every query of that connection on this thread.
void releaseConnection(const QString &connectionName);

} // namespace StatementCache

#endif
