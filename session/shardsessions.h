#ifndef QUV_SHARDSESSIONS_H
#define QUV_SHARDSESSIONS_H

#include "ccriteria.h"
#include "contentid.h"
#include "sqlthread.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>
#include <QStringList>
#include <QVariant>

class CLightList;
class CObjectLight;
class CSessionBase;
class ISqlResultSink;
class IniSettings;
class QTimer;
class ShardDatabaseSettingsModel;
class SqlQueryMapReduce;

// The tables named by the qualified fields (table.column) of a sort order.
QSet<QString> orderByTables(const CSortOrder &order);

// The shard databases of one database session: the connections listed in the global setting
// "SE_ShardDatabaseConnections" (a connection list in the settings-file layout), each run by
// the map-reduce layer on its own worker thread ("ShardSessionThread"). Operations go to one
// shard or, with an empty shard id, to all of them; inserts without a shard id go to the
// active shard (the connection with status 3). Failures are reported to the session's last
// error. The shard connections close after an idle time (QUV_SHARD_SESSIONS_TIMEOUT
// milliseconds, 15000 by default) and open again on the next operation.
//
// Lives on the session's thread; every operation blocks until the shards have answered.
class ShardSessions : public QObject
{
    Q_OBJECT
public:
    enum JoinType {
        InnerJoin = 0,
        LeftJoin = 1,
        CommaJoin = 2
    };

    // Id under which rows and records carry the id of the shard they came from.
    static const char *const ConnectionIdField;

    explicit ShardSessions(CSessionBase *session);
    ~ShardSessions() override;

    // Reads the shard list and registers its connections anew (replacing what an earlier call
    // registered); with proxify and a session that uses the SQL proxy, each connection is
    // first routed through the proxy.
    void init(bool proxify);
    ShardDatabaseSettingsModel *databaseSettingsModel() const;
    void clear();

    void restartConnectionTimer();
    void stopConnectionTimer();
    // The idle time QUV_SHARD_SESSIONS_TIMEOUT asks for: a positive decimal number of
    // milliseconds, else 15000.
    static int connectionTimeout();

    QString lastError() const;
    QString activeShardId() const;
    int connectionsCount() const;
    bool hasEnabledConnection(const QString &connectionId) const;

    bool beginTransaction(const QString &shardId);
    bool commitTransaction(const QString &shardId);
    bool rollbackTransaction(const QString &shardId);

    bool executeQuery(const QString &sql, QList<QVariantList> &rows, SqlThread::QueryFlags flags,
                      const QString &shardId);
    bool executeQuery(const QString &sql, const QVariantList &values, QList<QVariantList> &rows,
                      SqlThread::QueryFlags flags, const QString &shardId);
    bool executeQuery(const QString &table, const QStringList &fields, const CCriteria &criteria,
                      const CSortOrder &order, int limit, ISqlResultSink *sink, SqlThread::QueryFlags flags,
                      const QString &shardId);
    int executeUpdateOrDelete(const QString &sql, const QVariantList &values, int &affected, const QString &shardId);
    int executeUpdateOrDelete(const QString &sql, int &affected, const QString &shardId);
    int executeDelete(const QString &sql, const QVariantList &values, int &affected, const QString &shardId);
    int executeDelete(const QString &table, const CCriteria &criteria, int &affected, const QString &shardId);
    int updateEntry(const CObjectLight *entry, const QStringList &keys, const QStringList &fields,
                    const QString &shardId, bool addIfMissing);
    int removeEntry(const CObjectLight *entry, const QStringList &keys, const QString &shardId, int *affected);
    bool executeInsert(const QString &sql, const QVariantList &values, const QString &shardId);
    bool executeInsert(const QString &table, const QStringList &fields, const QList<QVariantList> &rows,
                       const QString &shardId);
    bool addEntry(const CObjectLight *entry, const QString &shardId, bool inTransaction);
    bool addEntries(const CLightList *list, const QString &shardId, bool inTransaction, bool stopOnError);
    // Fills the entry from the first shard holding a row whose key columns equal its values.
    bool findEntry(CObjectLight *entry, const QString &keyField, const QString &shardId, bool *notFound);
    bool findEntry(CObjectLight *entry, const QStringList &keys, const QString &shardId, bool *notFound);
    bool executeCount(const QString &table, const QStringList &fields, const CCriteria &criteria,
                      QList<QVariantList> &rows, const QString &shardId);
    bool executeCount(const QString &sql, int &count);

    // Record-list finds over the shards: concatenated in shard order without an order,
    // merged by it with one.
    bool findEntries(const CObjectLight *filter, const QStringList &keys, const CSortOrder &order,
                     CLightList *result, const QString &shardId);
    bool findEntries(const QString &table, const CCriteria &where, CLightList *result, const QString &shardId);
    bool findEntries(const QString &table, const CCriteria &where, CSortOrder order, CLightList *result,
                     const QString &shardId);

    // Appends the main table and a join of every other table (on the id columns) to *from;
    // with a comma join the join conditions come back as criteria instead. Names that are
    // not plain identifiers are left out with a warning.
    CCriteria joinCriteria(const QString &mainTable, QSet<QString> tables, QString *from, int joinType) const;

    // Writes the given texts (null pointers leave their columns alone) into the document's
    // quv_fts row, fills its "texts" from them and marks the document as indexed, all in one
    // transaction of the shard (the active shard for an empty id).
    bool updateSearchIndex(const QString &docId, const QString *contents, const QString *meta,
                           const QString *suppdoc, const QString *comments, const QString &shardId);
    // The shard of every listed document found in quv_documents, asked in batches of 1000.
    QMap<QString, QVariant> getContentIds(const QStringList &ids);

    // The current versions of the documents meeting the criteria, with their shards.
    bool queryContents(const CCriteria &criteria, bool flag, const CSortOrder &order, int limit,
                       QList<ContentId> &contents);
    // The fields of the documents meeting the criteria ("quv_documents.id" first unless the
    // fields name the id), each row ending with its shard id.
    bool queryContents(const CCriteria &criteria, const QStringList &fields, int joinType, bool currentVersions,
                       const CSortOrder &order, int limit, QList<QVariantList> &rows);

    // The tables a criteria's qualified fields name.
    static QSet<QString> criteriaTables(const CCriteria &criteria);

public slots:
    void closeConnections();

private:
    QString targetShard(const QString &shardId) const;
    bool report(bool ok, const char *function) const;
    int report(int code, const char *function) const;
    // updateSearchIndex by phase, inside its transaction; false when it must be rolled back.
    bool writeSearchIndex(const QString &docId, const QStringList &fields, const QVariantList &values, const QString &shard);
    // The row of quv_fts, inserted or updated; *affected as the update left it.
    bool storeSearchRow(const QString &docId, const QStringList &fields, const QVariantList &values, const QString &shard,
                        int *affected);
    bool runContentQuery(const CCriteria &criteria, const QStringList &fields, int joinType, bool currentVersions,
                         const CSortOrder &order, int limit, ISqlResultSink *sink, bool logCriteria);

    QPointer<CSessionBase> m_session;
    ShardDatabaseSettingsModel *m_model = nullptr;
    QSharedPointer<IniSettings> m_ini;
    SqlQueryMapReduce *m_mapReduce;
    QString m_activeShardId;
    QTimer *m_timer;
};

#endif
