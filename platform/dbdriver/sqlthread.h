#ifndef QUV_SQLTHREAD_H
#define QUV_SQLTHREAD_H

#include "ccriteria.h"
#include "connectiondesc.h"
#include "sqlfuture.h"

#include <QFlags>
#include <QObject>
#include <QSqlDatabase>
#include <QStringList>
#include <QVariant>

#include <functional>

class CLightList;
class CObjectLight;
class SqlWorker;

// One worker thread that runs database work in the order it was queued. A QSqlDatabase
// belongs to the thread that opened it, so the thread opens its own connection for every
// connection id it is given work for, from the URL registered process-wide with
// setDatabaseParameters, keeps it open between requests and opens it again when it was closed
// (closeConnections, or a lost server connection). Transactions are counted per connection:
// a nested begin only counts, the outermost commit commits, a rollback ends the whole
// transaction.
//
// Every operation returns at once with a future; the caller waits on it. Work that reads or
// writes the caller's objects (record lists) does so on this thread until the future is
// finished, so the caller keeps them alive and untouched until then.
class SqlThread : public QObject
{
    Q_OBJECT
public:
    enum QueryFlag {
        NoQueryFlags = 0,
        // Keep the prepared statement of this text for the next request on the connection.
        CachedStatement = 1
    };
    Q_DECLARE_FLAGS(QueryFlags, QueryFlag)

    // The body of one request, run on the thread with the connection open.
    using Work = std::function<bool(QSqlDatabase &db, SqlQueryData &data)>;

    // defaultConnection is the connection id used where a request names none.
    explicit SqlThread(const QString &threadName, const QString &defaultConnection = QString(),
                       QObject *parent = nullptr);
    // Finishes the queued work, closes this thread's connections and ends the thread.
    ~SqlThread() override;

    // Process-wide record of which URL a connection id opens. The URL may hold a password and
    // is never logged. An empty URL removes the record.
    static void setDatabaseParameters(const QString &url, const QString &connectionName);
    static QString databaseParameters(const QString &connectionName);
    // Process-wide record of the connections that belong to a query domain (the shard
    // sessions register theirs under domain 7); a second description with the same id
    // replaces the first.
    static void addQueryDomainConnection(int domain, const ConnectionDesc &desc);
    static QList<ConnectionDesc> queryDomainConnections(int domain);
    static void removeQueryDomainConnection(int domain, const QString &connectionId);
    // The process-wide thread of a domain and connection name, created on first use and kept
    // until the process ends.
    static SqlThread *instance(int domain, const QString &connectionName);

    QString threadName() const;
    QString defaultConnection() const;

    // Queues work on the connection (the default connection for an empty id).
    SqlFuture run(const QString &connectionId, const Work &work);

    // Fills list with the rows of the filter's table whose key columns equal the filter's
    // values, in the given order. The filter is read before this returns. With a non-empty
    // idField every row read gets the connection id as that property.
    SqlFuture findEntries(const QVariant &user, const QString &connectionId, const CObjectLight *filter,
                          const QStringList &keys, const CSortOrder &order, CLightList *list,
                          const QString &idField = QString());
    SqlFuture findEntries(const QVariant &user, const QString &connectionId, const QString &table,
                          const CCriteria &where, const CSortOrder &order, CLightList *list,
                          const QString &idField = QString());
    // Runs one statement with bound values. Its rows land in the query data; with a non-empty
    // idColumn each row gets the connection id appended and the headers end with idColumn.
    SqlFuture executeQuery(const QVariant &user, const QString &connectionId, const QString &sql,
                           const QVariantList &values, QueryFlags flags, const QString &idColumn = QString());
    // Runs statements on the default connection, in one transaction when inTransaction is set
    // (the first failure rolls it back), otherwise one by one (a failure does not stop the
    // others; on PostgreSQL each in a transaction of its own, sent without waiting for the
    // answer of the one before, DDL included). A receiver gets the result through its slot
    // queriesExecuted(QVariant user, bool ok, QString error), queued to its own thread.
    // When the connection breaks under statements run outside a transaction, the result's
    // lostAt names the first one not known to have run (those before it did, well or not), and
    // lostTransaction and lostCount those from there that the server may have committed.
    SqlFuture executeQueries(const QStringList &statements, QObject *receiver, const QVariant &user,
                             bool inTransaction, QueryFlags flags);
    // Statements handed back after a lost connection, run as executeQueries runs them without a
    // transaction; when the lost run had begun the first `firstCount` of them in the transaction
    // `firstTransaction` (its lostTransaction and lostCount), those are left out if the server
    // committed it.
    SqlFuture resumeQueries(const QStringList &statements, qint64 firstTransaction, int firstCount = 1);

    SqlFuture beginTransaction(const QString &connectionId);
    SqlFuture commitTransaction(const QString &connectionId);
    SqlFuture rollbackTransaction(const QString &connectionId);

    // Queues the closing of this thread's connections; without force a connection inside a
    // transaction stays open. The next request opens a closed connection again.
    void closeConnections(bool force);

    // Qt connection name prefix of this layer's connections for a connection id; the thread
    // appends its own id (Database::threadConnectionName).
    static QString connectionNamePrefix(const QString &connectionId);

private:
    SqlFuture runQueries(const QStringList &statements, QObject *receiver, const QVariant &user, bool inTransaction,
                         QueryFlags flags, qint64 firstTransaction, int firstCount);

    SqlWorker *m_worker;
    QString m_threadName;
    QString m_defaultConnection;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SqlThread::QueryFlags)

#endif
