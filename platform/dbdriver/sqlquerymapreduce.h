#ifndef QUV_SQLQUERYMAPREDUCE_H
#define QUV_SQLQUERYMAPREDUCE_H

#include "ccriteria.h"
#include "connectiondesc.h"
#include "sqlfuture.h"
#include "sqlthread.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QStringList>
#include <QVariant>

#include <functional>

class CLightList;
class CObjectLight;
class ISqlResultSink;

// Runs queries and writes over a set of registered connections (shards) in parallel on a
// fixed set of worker threads and combines their answers. Each connection is served by one
// worker thread (connections are spread over the threads in the order they were registered),
// so a connection's transaction and its statements always meet on the same thread and the
// same QSqlDatabase.
//
// A shard id names one connection; an empty shard id means every registered connection,
// except for inserts, which need the shard to write to. Results of several shards come back
// in registration order, or merged by the sort order where one is given; rows and records are
// tagged with the id of the shard that produced them under connectionIdField.
//
// The calls block the calling thread until every shard involved has answered. A failure of
// any shard fails the call: lastError names each failing shard, and outputs are left as they
// were. Integer results: Success (0), Failure (1), NoRowAffected (2, the statement ran and
// changed nothing); 0 and 2 are both success.
//
// The last argument of the operations, the thread selection number, picks the worker of each
// connection; 0 (the only value in use) means the connection's own worker.
class SqlQueryMapReduce : public QObject
{
    Q_OBJECT
public:
    enum ResultCode {
        Success = 0,
        Failure = 1,
        NoRowAffected = 2
    };

    struct Target
    {
        SqlThread *thread = nullptr;
        QString connectionId;
    };

    // owner is the object on whose thread the layer is called; the layer keeps a guarded
    // pointer to it and does not act on it.
    SqlQueryMapReduce(int threadCount, const QString &threadName, QObject *owner, QObject *parent);
    ~SqlQueryMapReduce() override;

    void setConnectionIdField(const QString &field);
    QString connectionIdField() const;

    // Forgets every registered connection (their open connections are closed).
    void clear();
    void addConnection(const ConnectionDesc &desc);
    bool hasConnection(const QString &connectionId) const;
    int connectionsCount() const;
    QList<ConnectionDesc> connections() const;
    // Closes the open connections of every worker (without force, those inside a transaction
    // stay open); later calls open them again.
    void closeConnections(bool force);

    QString lastError() const;

    // The workers and connections a call goes to: all registered connections for an empty
    // shard id, else that one. With registeredOnly false an unregistered id whose URL is
    // known to SqlThread is served too. A non-empty names list keeps only those ids.
    QList<Target> selectThreads(int n, const QString &shardId, bool registeredOnly,
                                const QStringList &names = QStringList()) const;
    // Waits for every future (never leaves one running); false when any failed.
    bool waitForFutures(const QList<SqlFuture> &futures, const char *function);

    bool beginTransaction(const QString &shardId, int n);
    bool commitTransaction(const QString &shardId, int n);
    bool rollbackTransaction(const QString &shardId, int n);

    // Rows of a statement over the shards, each with its shard id appended; appended to rows.
    bool executeQuery(const QString &sql, QList<QVariantList> &rows, SqlThread::QueryFlags flags,
                      const QString &shardId, int n);
    bool executeQuery(const QString &sql, const QVariantList &values, QList<QVariantList> &rows,
                      SqlThread::QueryFlags flags, const QString &shardId, int n);
    // select fields from table where criteria order by order limit limit, over the shards,
    // merged in order and cut to the limit, each row with its shard id appended, handed to
    // the sink. table is a table name or a FROM text the program built from checked names.
    bool executeQuery(const QString &table, const QStringList &fields, const CCriteria &criteria,
                      const CSortOrder &order, int limit, ISqlResultSink *sink, SqlThread::QueryFlags flags,
                      const QString &shardId, int n);

    int executeUpdate(const QString &sql, const QVariantList &values, int &affected, const QString &shardId, int n);
    int executeUpdate(const QString &table, const QStringList &fields, const QVariantList &values,
                      const CCriteria &where, int &affected, const QString &shardId, int n);
    int executeDelete(const QString &sql, const QVariantList &values, int &affected, const QString &shardId, int n);
    int executeDelete(const QString &table, const CCriteria &criteria, int &affected, const QString &shardId, int n);
    // Sets the entry's fields (its non-key properties for an empty list) on the rows whose
    // keys equal the entry's; with addIfMissing a shard where no row matched gets the entry
    // inserted (only a single target shard).
    int updateEntry(const CObjectLight *entry, const QStringList &keys, const QStringList &fields,
                    const QString &shardId, int n, bool addIfMissing);
    int removeEntry(const CObjectLight *entry, const QStringList &keys, const QString &shardId, int n,
                    int *affected);

    bool executeInsert(const QString &shardId, const QString &sql, const QVariantList &values);
    // All rows land or none: they go in inside one transaction unless one is already open.
    bool executeInsert(const QString &shardId, const QString &table, const QStringList &fields,
                       const QList<QVariantList> &rows);
    bool addEntry(const QString &shardId, const CObjectLight *entry, bool inTransaction);
    bool addEntries(const QString &shardId, const CLightList *list, bool inTransaction, bool stopOnError);

    // Fills entry from the first shard (in registration order) holding a row whose keys equal
    // the entry's values; *notFound tells whether none did.
    bool findEntry(CObjectLight *entry, const QStringList &keys, const QString &shardId, bool *notFound, int n);

    // select fields, count(*) ... group by fields; the counts of equal groups of all shards
    // are added up. rows get one row per group: the field values, then the count.
    bool executeCount(const QString &table, const QStringList &fields, const CCriteria &criteria,
                      QList<QVariantList> &rows, const QString &shardId, int n);
    // The first value of the statement's first row, added up over all shards.
    bool executeCount(const QString &sql, int &count, const QVariantList &values, int n);

    // Fills the target fields of table's row with that id from the source fields of the
    // source table's row with the same id, joined by single blanks (NULLs left out).
    bool updateFtsDataFromSelect(const QString &table, const QVariant &id, const QString &sourceTable,
                                 const QStringList &sourceFields, const QStringList &targetFields, int &affected,
                                 const QString &shardId);

    // Record-list finds. Every shard fills a list of its own (newList of result); with an
    // empty order the lists are appended in shard order, otherwise merged in order. The
    // per-shard lists are released in every case; on failure result is left as it was.
    bool findEntries(const CObjectLight *filter, const QStringList &keys, const CSortOrder &order,
                     CLightList *result, const QString &shardId, int n);
    bool findEntries(const QString &table, const CCriteria &where, const CSortOrder &order, CLightList *result,
                     const QString &shardId, int n);

private:
    using Starter = std::function<SqlFuture(const Target &)>;
    // Starts the call on every selected connection and waits; false when none was selected or
    // one failed.
    bool runAll(const char *function, const QString &shardId, int n, const Starter &start,
                QList<SqlFuture> *futures);
    int runWrite(const char *function, const QString &shardId, int n, const SqlThread::Work &work, int &affected);
    bool runSingle(const char *function, const QString &shardId, const Starter &start);
    bool findLists(const char *function, const QString &table, const CCriteria &where, const CSortOrder &order,
                   CLightList *result, const QString &shardId, int n);
    void setLastError(const QString &text);

    QList<SqlThread *> m_threads;
    QList<ConnectionDesc> m_connections;
    QString m_connectionIdField;
    QString m_lastError;
    QPointer<QObject> m_owner;
};

#endif
